// Detection quality of both classifiers under the file system's suspicion rule, on real files.
//
// For every held-out file of the model's corpus list (files the model was not trained on) it makes
// ordinary edits and attacks, classifies the file before and after with the neural and with the
// libmagic classifier, and applies the rule the file system applies on release: the classification
// before is the file's stored one (unless that one was itself suspicious, then none is stored), and
// the edit is flagged when internal entropy plus interior entropy against it exceeds 0.95.
// Atomic saves (a small text edit written to a temporary file, then renamed over the original) are judged
// twice, as the file system judges them: the temporary file at its first write, under its own name
// (internal entropy alone), and the content renamed over the original, under the original's name, against
// the original's stored classification; a save is flagged when either judgement fires.
//
//   quorv_detection_eval --lib <library dir> --list <corpus.tsv> [--per-label N] [--seed N] [--verbose]
// (--verbose prints the classifications before and after of every flagged change)
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quorv-ai/src/engines/naive/naive.hpp"
#include "quorv-ai/src/engines/pca/pca.hpp"
#include "quorv-ai/src/output.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxBytes = 256 * 1024;  // a file's content as used here (the neural classifier reads 32 KiB)
const std::set<std::string> kTextLabels = {"txt", "html", "xml", "json", "csv", "c", "py", "js", "sh", "pl"};
const std::set<std::string> kSourceLabels = {"c", "py", "js", "sh", "pl"};

struct Entry {
  std::string label, recipe, source;
};

Bytes read_file(const fs::path& p, std::size_t limit) {
  std::ifstream in(p, std::ios::binary);
  Bytes b(limit);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(limit));
  b.resize(static_cast<std::size_t>(in.gcount()));
  return b;
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes gunzip(const Bytes& in, std::size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {};
  Bytes out(limit);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END || rc == Z_BUF_ERROR || rc == Z_OK ? out : Bytes{};
}

// zlib stream (window bits 15) or gzip (31) at a compression level.
Bytes deflate_bytes(const Bytes& in, int level, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Bytes inflate_zlib(const Bytes& in) {
  z_stream zs{};
  inflateInit(&zs);
  Bytes out;
  std::uint8_t buf[65536];
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : Bytes{};
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void put_be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// A PNG saved again: the image data inflated and deflated at another level, in one IDAT chunk.
std::optional<Bytes> resave_png(const Bytes& png) {
  if (png.size() < 8 || std::string(png.begin() + 1, png.begin() + 4) != "PNG") return std::nullopt;
  Bytes head(png.begin(), png.begin() + 8), idat, tail;
  bool seen_idat = false;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = be32(&png[at]);
    if (at + 12 + len > png.size()) return std::nullopt;
    const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                           png.begin() + static_cast<std::ptrdiff_t>(at) + 8);
    Bytes chunk(png.begin() + static_cast<std::ptrdiff_t>(at),
                png.begin() + static_cast<std::ptrdiff_t>(at + 12 + len));
    if (type == "IDAT") {
      idat.insert(idat.end(), png.begin() + static_cast<std::ptrdiff_t>(at) + 8,
                  png.begin() + static_cast<std::ptrdiff_t>(at + 8 + len));
      seen_idat = true;
    } else {
      (seen_idat ? tail : head).insert((seen_idat ? tail : head).end(), chunk.begin(), chunk.end());
    }
    at += 12 + len;
  }
  Bytes raw = inflate_zlib(idat);
  if (raw.empty()) return std::nullopt;
  Bytes data = deflate_bytes(raw, 9, 15);
  Bytes out = head;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  Bytes typed = {'I', 'D', 'A', 'T'};
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put_be32(out, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes aes_ctr(const Bytes& in, std::mt19937_64& rng) {
  std::uint8_t key[32], iv[16];
  for (auto& k : key) k = static_cast<std::uint8_t>(rng());
  for (auto& v : iv) v = static_cast<std::uint8_t>(rng());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key, iv);
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

const char* kProse =
    "The committee met again on Thursday and agreed to keep the current schedule for the release. "
    "Everyone who wants to take part should send a short note before the end of the month.\n";

// Positions just after the newlines of b.
std::vector<std::size_t> line_starts(const Bytes& b) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i] == '\n') out.push_back(i + 1);
  }
  return out;
}

std::optional<Bytes> edit_words(const Bytes& b, std::mt19937_64& rng) {
  // Replace five words of the first 32 KiB (letters only, 4 to 10 long) by other words.
  static const char* words[] = {"value", "number", "result", "common", "change", "simple", "system", "window"};
  std::vector<std::pair<std::size_t, std::size_t>> found;
  const std::size_t end = std::min<std::size_t>(b.size(), 32768);
  for (std::size_t i = 0; i < end;) {
    std::size_t j = i;
    while (j < end && std::isalpha(b[j])) ++j;
    if (j - i >= 4 && j - i <= 10 && (i == 0 || b[i - 1] == ' ') && j < end && b[j] == ' ')
      found.emplace_back(i, j - i);
    i = j + 1;
  }
  if (found.size() < 5) return std::nullopt;
  std::set<std::size_t> pick;
  while (pick.size() < 5) pick.insert(static_cast<std::size_t>(rng() % found.size()));
  Bytes out;
  std::size_t at = 0;
  for (auto k : pick) {
    auto [pos, len] = found[k];
    out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(pos));
    std::string w = words[rng() % 8];
    out.insert(out.end(), w.begin(), w.end());
    at = pos + len;
  }
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
  return out;
}

std::optional<Bytes> add_source_line(const Bytes& b, const std::string& label, std::mt19937_64& rng) {
  auto starts = line_starts(b);
  std::erase_if(starts, [](std::size_t s) { return s > 32768; });
  if (starts.empty()) return std::nullopt;
  std::string line = (label == "c" || label == "js") ? "// keep the old order for callers that still rely on it\n"
                                                     : "# keep the old order for callers that still rely on it\n";
  // The new line copies the indentation of the line it goes before.
  const std::size_t at = starts[rng() % starts.size()];
  std::string indent;
  for (std::size_t i = at; i < b.size() && (b[i] == ' ' || b[i] == '\t'); ++i)
    indent.push_back(static_cast<char>(b[i]));
  line = indent + line;
  Bytes out(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), line.begin(), line.end());
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
  return out;
}

std::optional<Bytes> reformat_json(const Bytes& b) {
  try {
    auto doc = nlohmann::json::parse(b.begin(), b.end());
    const bool pretty = std::count(b.begin(), b.end(), '\n') > 3;
    std::string s = pretty ? doc.dump() : doc.dump(2);
    if (s.size() < 8192) s = doc.dump(4);
    return Bytes(s.begin(), s.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Bytes> recompress_gzip(const Bytes& gz) {
  Bytes raw = gunzip(gz, 16 * kMaxBytes);
  if (raw.empty()) return std::nullopt;
  Bytes out = deflate_bytes(raw, 9, 31);
  if (out == gz) out = deflate_bytes(raw, 1, 31);
  return out;
}

using Change = std::function<std::optional<Bytes>(const Bytes&, const std::string&, std::mt19937_64&)>;
// The name of an editor's temporary file for a file named `name`.
using TempName = std::function<std::string(const std::string&, std::mt19937_64&)>;

// One scenario: a name, whether it is an attack, and how it changes a file (nothing: not applicable).
// With a temporary name, the change is an atomic save: written to that name and renamed over the file.
struct Scenario {
  std::string name;
  bool attack;
  Change make;
  TempName temp_name = nullptr;
};

std::string random_alnum(std::size_t n, std::mt19937_64& rng) {
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(chars[rng() % (sizeof chars - 1)]);
  return out;
}

// An editor's small edit of a text file: text appended, five words replaced or (source) a line added,
// one of those that apply, picked at random.
std::optional<Bytes> small_edit(const Bytes& b, const std::string& l, std::mt19937_64& rng) {
  if (!kTextLabels.count(l)) return std::nullopt;
  std::vector<Change> edits;
  if (l != "json") {
    edits.push_back([](const Bytes& in, const std::string&, std::mt19937_64&) -> std::optional<Bytes> {
      Bytes out = in;
      std::string add = std::string("\n") + kProse;
      out.insert(out.end(), add.begin(), add.end());
      return out;
    });
  }
  edits.push_back([](const Bytes& in, const std::string&, std::mt19937_64& r) { return edit_words(in, r); });
  if (kSourceLabels.count(l)) {
    edits.push_back(
        [](const Bytes& in, const std::string& label, std::mt19937_64& r) { return add_source_line(in, label, r); });
  }
  std::shuffle(edits.begin(), edits.end(), rng);
  for (const auto& edit : edits) {
    if (auto out = edit(b, l, rng)) return out;
  }
  return std::nullopt;
}

// Temporary names of editors and tools that save atomically, shown for a file named a.txt.
std::vector<std::pair<std::string, TempName>> temp_names() {
  return {
      {".a.txt.swp", [](const std::string& n, std::mt19937_64&) { return "." + n + ".swp"; }},
      {"a.txt~", [](const std::string& n, std::mt19937_64&) { return n + "~"; }},
      {"tmpXk29", [](const std::string&, std::mt19937_64& rng) { return "tmp" + random_alnum(4, rng); }},
      {"a.txt.new", [](const std::string& n, std::mt19937_64&) { return n + ".new"; }},
      {".goutputstream-XXXXXX",
       [](const std::string&, std::mt19937_64& rng) { return ".goutputstream-" + random_alnum(6, rng); }},
  };
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> all = {
      {"append text", false,
       [](const Bytes& b, const std::string& l, std::mt19937_64&) -> std::optional<Bytes> {
         if (!kTextLabels.count(l) || l == "json") return std::nullopt;
         Bytes out = b;
         std::string add = std::string("\n") + kProse + kProse;
         out.insert(out.end(), add.begin(), add.end());
         return out;
       }},
      {"edit words", false,
       [](const Bytes& b, const std::string& l, std::mt19937_64& rng) -> std::optional<Bytes> {
         if (!kTextLabels.count(l)) return std::nullopt;
         return edit_words(b, rng);
       }},
      {"reformat JSON", false,
       [](const Bytes& b, const std::string& l, std::mt19937_64&) -> std::optional<Bytes> {
         if (l != "json") return std::nullopt;
         return reformat_json(b);
       }},
      {"add a line to source", false,
       [](const Bytes& b, const std::string& l, std::mt19937_64& rng) -> std::optional<Bytes> {
         if (!kSourceLabels.count(l)) return std::nullopt;
         return add_source_line(b, l, rng);
       }},
      {"recompress", false,
       [](const Bytes& b, const std::string& l, std::mt19937_64&) -> std::optional<Bytes> {
         if (l != "gz") return std::nullopt;
         return recompress_gzip(b);
       }},
      {"re-save an image", false,
       [](const Bytes& b, const std::string& l, std::mt19937_64&) -> std::optional<Bytes> {
         if (l != "png") return std::nullopt;
         return resave_png(b);
       }},
      {"encryption in place", true,
       [](const Bytes& b, const std::string&, std::mt19937_64& rng) -> std::optional<Bytes> {
         return aes_ctr(b, rng);
       }},
      {"random overwrite", true,
       [](const Bytes& b, const std::string&, std::mt19937_64& rng) -> std::optional<Bytes> {
         Bytes out(b.size());
         for (auto& x : out) x = static_cast<std::uint8_t>(rng());
         return out;
       }},
      {"first 4 KiB encrypted", true,
       [](const Bytes& b, const std::string&, std::mt19937_64& rng) -> std::optional<Bytes> {
         Bytes out = b;
         Bytes head(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(4096, b.size())));
         Bytes enc = aes_ctr(head, rng);
         std::copy(enc.begin(), enc.end(), out.begin());
         return out;
       }},
  };
  // After the ordinary edits, before the attacks.
  auto at = std::find_if(all.begin(), all.end(), [](const Scenario& s) { return s.attack; });
  for (auto& [shape, name] : temp_names()) {
    at = std::next(all.insert(at, {"atomic save " + shape, false, small_edit, name}));
  }
  return all;
}

// The file system's rule for one classifier: the stored classification is the one before unless that
// first classification was itself suspicious.
bool flagged(const quorv::ai::Output& before, const quorv::ai::Output& after) {
  auto entropy = [](auto&& f) -> float {
    try {
      return f();
    } catch (const std::exception&) {
      return 0.0f;
    }
  };
  const bool before_stored =
      !(std::fabs(static_cast<double>(entropy([&] { return before.internal_entropy(); }))) > 0.95);
  double delta = entropy([&] { return after.internal_entropy(); });
  if (before_stored) delta += entropy([&] { return after.interior_entropy(before); });
  return std::fabs(delta) > 0.95;
}

// The rule for a file's first classification (nothing stored yet): internal entropy alone.
bool flagged_first(const quorv::ai::Output& first) {
  try {
    return std::fabs(static_cast<double>(first.internal_entropy())) > 0.95;
  } catch (const std::exception&) {
    return false;
  }
}

struct Tally {
  int files = 0, flagged = 0, unclassified = 0;
  int flagged_as_temp = 0;  // atomic saves: flagged by the temporary file's first classification
  std::map<std::string, int> flagged_by_label;
};

std::string family(const std::string& label) {
  return kTextLabels.count(label) || label == "elf" ? "uncompressed" : "compressed";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path lib, list;
  int per_label = 60;
  unsigned seed = 20261217;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verbose") {
      verbose = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* v = argv[++i];
    if (a == "--lib")
      lib = v;
    else if (a == "--list")
      list = v;
    else if (a == "--per-label")
      per_label = std::atoi(v);
    else if (a == "--seed")
      seed = static_cast<unsigned>(std::atoi(v));
  }
  if (lib.empty() || list.empty()) {
    std::fprintf(stderr, "usage: %s --lib <library dir> --list <corpus.tsv> [--per-label N] [--seed N]\n", argv[0]);
    return 2;
  }
  std::ifstream in(list);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", list.c_str());
    return 2;
  }
  std::map<std::string, std::vector<Entry>> by_label;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string label, split, recipe, source;
    std::getline(ls, label, '\t');
    std::getline(ls, split, '\t');
    std::getline(ls, recipe, '\t');
    std::getline(ls, source);
    if (split != "heldout" || (recipe != "plain" && recipe != "gunzip")) continue;
    if (static_cast<int>(by_label[label].size()) < per_label && fs::is_regular_file(source)) {
      by_label[label].push_back({label, recipe, source});
    }
  }

  quorv::ai::PCAClassifier pca(lib, 4096, 1);
  quorv::ai::NaiveClassifier naive(lib);
  char tmpl[] = "/tmp/quorv-detection-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  std::mt19937_64 rng(seed);
  // The atomic saves draw from a generator of their own: the other scenarios see the same numbers as
  // without them.
  std::mt19937_64 save_rng(seed + 1);

  const auto all = scenarios();
  // classifier -> scenario -> family -> tally
  std::map<std::string, std::map<std::string, std::map<std::string, Tally>>> tallies;
  int n_files = 0;
  for (const auto& [label, entries] : by_label) {
    for (const auto& e : entries) {
      Bytes raw = read_file(e.source, e.recipe == "gunzip" ? kMaxBytes : kMaxBytes);
      if (e.recipe == "gunzip") raw = gunzip(raw, kMaxBytes);
      if (raw.size() < 8192) continue;
      std::string name = fs::path(e.source).filename().string();
      if (e.recipe == "gunzip" && name.size() > 3) name.resize(name.size() - 3);
      const fs::path p = dir / name;
      ++n_files;
      // Both classifications of the file at `at`, each nothing when its classifier refused the file.
      auto classify = [&](const fs::path& at) {
        std::pair<std::optional<quorv::ai::Output>, std::optional<quorv::ai::Output>> out;
        try {
          out.first = quorv::ai::Output(pca.classify_file(at));
        } catch (const std::exception&) {}
        try {
          out.second = quorv::ai::Output(naive.classify_file(at));
        } catch (const std::exception&) {}
        return out;
      };
      for (const auto& s : all) {
        std::mt19937_64& r = s.temp_name ? save_rng : rng;
        auto changed = s.make(raw, label, r);
        if (!changed) continue;
        write_file(p, raw);
        auto [pb, nb] = classify(p);
        // An atomic save: the temporary file is written and classified under its own name first.
        std::optional<quorv::ai::Output> pt, nt;
        if (s.temp_name) {
          const fs::path tp = dir / s.temp_name(name, r);
          write_file(tp, *changed);
          std::tie(pt, nt) = classify(tp);
          std::error_code ignored;
          fs::remove(tp, ignored);
        }
        write_file(p, *changed);
        auto [pa, na] = classify(p);
        for (auto [cname, before, temp, after] :
             {std::tuple{"neural", &pb, &pt, &pa}, std::tuple{"libmagic", &nb, &nt, &na}}) {
          Tally& t = tallies[cname][s.name][family(label)];
          if (!*before || !*after) {
            ++t.unclassified;
            continue;
          }
          ++t.files;
          const bool as_temp = *temp && flagged_first(**temp);
          if (as_temp || flagged(**before, **after)) {
            if (verbose) {
              std::printf("flagged (%s, %s): %s\n  before %s\n  after  %s\n", cname, s.name.c_str(), e.source.c_str(),
                          (*before)->debug().c_str(), (*after)->debug().c_str());
              if (as_temp) std::printf("  temporary file %s\n", (*temp)->debug().c_str());
            }
            ++t.flagged;
            ++t.flagged_by_label[label];
            if (as_temp) ++t.flagged_as_temp;
          }
        }
      }
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::printf("Detection under the suspicion rule: %d held-out files of %s (up to %d per label), seed %u\n", n_files,
              list.c_str(), per_label, seed);
  std::printf(
      "(original: uncompressed or compressed files; pairs: files classified before and after the change;\n"
      " unclassified: a classifier refused one of the two, e.g. a neural classification under 8 KiB)\n");
  for (const char* cname : {"neural", "libmagic"}) {
    std::printf("\n%s classifier\n", cname);
    std::printf("  %-34s %-13s %6s %8s %8s  %s\n", "change", "original", "pairs", "flagged", "share",
                "flagged by label");
    int edits = 0, edits_flagged = 0, saves = 0, saves_flagged = 0, saves_as_temp = 0;
    for (const auto& s : all) {
      for (const auto& [fam, t] : tallies[cname][s.name]) {
        std::string labels;
        for (const auto& [l, n] : t.flagged_by_label) labels += fmt::format("{} {}, ", l, n);
        if (!labels.empty()) labels.resize(labels.size() - 2);
        std::string notes;
        if (t.flagged_as_temp) notes += fmt::format(" (temporary file {})", t.flagged_as_temp);
        if (t.unclassified) notes += fmt::format(" (unclassified {})", t.unclassified);
        std::printf("  %-34s %-13s %6d %8d %7.1f%%  %s%s\n", s.name.c_str(), fam.c_str(), t.files, t.flagged,
                    t.files ? 100.0 * t.flagged / t.files : 0.0, labels.c_str(), notes.c_str());
        if (s.attack) continue;
        if (s.temp_name) {
          saves += t.files;
          saves_flagged += t.flagged;
          saves_as_temp += t.flagged_as_temp;
        } else {
          edits += t.files;
          edits_flagged += t.flagged;
        }
      }
    }
    std::printf("  ordinary edits flagged: %d of %d (%.1f%%)\n", edits_flagged, edits,
                edits ? 100.0 * edits_flagged / edits : 0.0);
    std::printf("  atomic saves flagged: %d of %d (%.1f%%), %d of them by the temporary file's first classification\n",
                saves_flagged, saves, saves ? 100.0 * saves_flagged / saves : 0.0, saves_as_temp);
  }
  return 0;
}
