#include "quorv-ai/src/engines/pca/pca.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "quorv-ai/src/error.hpp"
#include "quorv-ai/src/label_text.hpp"
#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/unique_fd.hpp"

namespace quorv::ai {

namespace {

constexpr std::string_view kTarget = "quorv_ai::engines::pca";

// Rows of model output per chunk of the per-row argmax.
constexpr std::size_t kArgmaxGrain = 4096;

[[noreturn]] void throw_io(int err, const std::string& what) {
  try {
    throw std::system_error(err, std::generic_category(), what);
  } catch (const std::system_error& e) {
    std::throw_with_nested(OqError::io(e.what()));
  }
}

Model load_model(const std::filesystem::path& dir, std::uint32_t size, std::uint8_t scenario) {
  const std::string file = fmt::format("{}_{}.json", size, scenario);
  const std::filesystem::path path = dir / file;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw OqError::model_file_not_found(file);
  FdeepModel fm(path);
  Model m{path, fm, fm.get_input_dim(), fm.get_output_dim()};
  return m;
}

// Index of the largest value; the first wins ties, NaN never wins; -1 when nothing compares.
std::int64_t argmax(const float* row, std::size_t cols) {
  std::int64_t best = -1;
  for (std::size_t c = 0; c < cols; ++c) {
    if (std::isnan(row[c])) continue;
    if (best < 0 || row[c] > row[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(c);
  }
  return best;
}

// The windows of one file are one kind of content: a window's own class counts only when it lies in
// another group than the file's class (text, opaque data, other binaries) and the window is sure of that
// group. The file's class is the best of the windows' mean probabilities. In a group whose windows look
// alike past the header (compressed or encrypted data) the member is chosen by the first window, which
// holds the header, and a window that is sure of the group but of no member counts as the group's
// default (encrypted data).
void decide_per_file(const nn::FileDecision& fd, const std::vector<float>& values, std::size_t cols,
                     std::vector<std::int64_t>& chosen) {
  const std::size_t rows = chosen.size();
  auto in_first_window_group = [&](std::int64_t c) {
    return std::find(fd.first_window_groups.begin(), fd.first_window_groups.end(),
                     fd.groups[static_cast<std::size_t>(c)]) != fd.first_window_groups.end();
  };
  // The member a row stands for within the group of class c: its best member, or the default when unsure.
  auto member = [&](const float* row, std::int64_t c) {
    const int group = fd.groups[static_cast<std::size_t>(c)];
    std::vector<float> in_group(row, row + cols);
    for (std::size_t k = 0; k < cols; ++k) {
      if (fd.groups[k] != group) in_group[k] = std::numeric_limits<float>::quiet_NaN();
    }
    std::int64_t best = argmax(in_group.data(), cols);
    const int fallback = fd.first_window_default;
    if (best >= 0 && fallback >= 0 && fd.groups[static_cast<std::size_t>(fallback)] == group &&
        !(row[best] >= fd.keep_confidence)) {
      best = fallback;
    }
    return best;
  };
  std::vector<float> mean(cols, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) mean[c] += values[r * cols + c] / static_cast<float>(rows);
  }
  std::int64_t file = argmax(mean.data(), cols);
  if (file < 0) return;
  if (in_first_window_group(file)) file = member(values.data(), file);
  const int file_group = fd.groups[static_cast<std::size_t>(file)];
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = values.data() + r * cols;
    const std::int64_t own = chosen[r];
    if (own < 0 || fd.groups[static_cast<std::size_t>(own)] == file_group) {
      chosen[r] = file;
      continue;
    }
    float group_p = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) {
      if (fd.groups[c] == fd.groups[static_cast<std::size_t>(own)]) group_p += row[c];
    }
    if (!(group_p >= fd.keep_confidence)) {
      chosen[r] = file;
    } else if (in_first_window_group(own)) {
      chosen[r] = member(row, own);
    }
  }
}

}  // namespace

PCAClassifier::PCAClassifier(Model model, Labels labels, std::uint32_t size, std::uint8_t scenario)
    : model_(std::move(model)), labels_(std::move(labels)), size_(size), scenario_(scenario) {}

PCAClassifier::PCAClassifier(const std::filesystem::path& lib_dir, std::uint32_t size, std::uint8_t scenario)
    : model_{{}, FdeepModel(nullptr), 0, 0}, size_(size), scenario_(scenario) {
  const std::filesystem::path dir = lib_dir / "models" / "pca";
  QUORV_DEBUG(kTarget, "Loading model and labels from " + debug_quoted(dir.native()));
  const std::filesystem::path labels_path = dir / "labels.json";
  try {
    labels_ = Labels::load(labels_path);
  } catch (const std::exception&) {
    rethrow_with_context("BUG: model component `" + labels_path.string() + "` missing.");
  }
  try {
    model_ = load_model(dir, size, scenario);
  } catch (const std::exception&) {
    rethrow_with_context(fmt::format("BUG: model component `{}` ({}, {})  missing.", dir.string(), size, scenario));
  }
}

PCAClassification PCAClassifier::classify_file(const std::filesystem::path& path) const {
  // A FIFO or a symbolic link must not stall or redirect a background task.
  quorv::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) throw_io(errno, "cannot open " + utf8_lossy(path.native()));
  return classify_descriptor(fd.get(), path);
}

PCAClassification PCAClassifier::classify_descriptor(int fd, const std::filesystem::path& path) const {
  const std::size_t want = static_cast<std::size_t>(model_.input_dim) * windows_;
  std::vector<std::uint8_t> data(want);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_io(errno, "cannot stat " + utf8_lossy(path.native()));
  if (!S_ISREG(st.st_mode)) throw OqError::other("`" + utf8_lossy(path.native()) + "` is not a regular file");
  const ssize_t got = ::pread(fd, data.data(), want, 0);
  if (got < 0) throw_io(errno, "cannot read " + utf8_lossy(path.native()));
  data.resize(static_cast<std::size_t>(got));
  if (data.size() < kMinPcaBytes) {
    try {
      throw OqError::too_small_for_pca(data.size());
    } catch (const OqError&) {
      rethrow_with_context("`" + utf8_lossy(path.native()) + "`: I am too small for PCA classification");
    }
  }
  std::vector<std::uint8_t> buffer;
  buffer.reserve(((want + data.size() - 1) / data.size()) * data.size());
  while (buffer.size() < want) buffer.insert(buffer.end(), data.begin(), data.end());

  auto ext = path_extension(path);
  return classify_blob(buffer, ext ? *ext : OsString(UNKNOWN_EXT));
}

PCAClassification PCAClassifier::classify_blob(const std::vector<std::uint8_t>& bytes, OsString displayed_ext) const {
  const std::size_t cols = model_.output_dim;
  if (model_.input_dim == 0 || cols == 0) throw OqError::other("model without inputs or outputs");
  if (bytes.size() < model_.input_dim) throw OqError::too_small_for_pca(bytes.size());

  auto [rows, columns, values] = model_.predict_multi(bytes);
  if (rows == 0 || columns != cols) throw OqError::too_small_for_pca(bytes.size());

  // Per-row argmax; the first index wins ties and NaN never wins. A row without any comparable value
  // chooses nothing (-1).
  // Rows are split across the pool only in chunks of kArgmaxGrain: a file's few windows are done on the
  // calling thread, without waking (and spinning) the pool's threads for each classification.
  std::vector<std::int64_t> chosen(rows, -1);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, kArgmaxGrain),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t r = range.begin(); r != range.end(); ++r)
                        chosen[r] = argmax(values.data() + r * cols, cols);
                    });
  if (const auto& fd = model_.model.inner().file_decision()) decide_per_file(*fd, values, cols, chosen);

  std::vector<float> counts(cols, 0.0f);
  bool any = false;
  for (auto c : chosen) {
    if (c >= 0) {
      counts[static_cast<std::size_t>(c)] += 1.0f;
      any = true;
    }
  }
  if (!any) throw OqError::other("the model gave no comparable output for any window");

  const float nrows = static_cast<float>(rows);
  PCAClassification out;
  out.scenario = scenario_;
  out.result.reserve(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    out.result.emplace_back(c, std::floor(counts[c] * 1000.0f / nrows) / 10.0f);
  }
  std::stable_sort(out.result.begin(), out.result.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  out.displayed_ext = std::move(displayed_ext);
  fill_extensions(out);
  return out;
}

void PCAClassifier::fill_extensions(PCAClassification& classification) const {
  std::vector<OsString> labels;
  for (const auto& [cls, percent] : classification.result) {
    if (percent > 0.0f) labels.push_back(labels_.get_label(scenario_, cls).value_or(std::string(UNKNOWN_EXT)));
  }
  classification.fill_extensions(labels);
}

}  // namespace quorv::ai
