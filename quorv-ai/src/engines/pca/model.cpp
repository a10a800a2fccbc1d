/*
 * Loads a network and runs it over a byte buffer cut into equal windows. The path constructor
 * accepts a network only after its own test cases pass; the free predict_multi fills one batch row
 * per window, and the Model member sizes the output buffer and calls it.
 */
#include "quorv-ai/src/engines/pca/model.hpp"

#include <sys/stat.h>

#include "quorv-ai/src/error.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::ai {

FdeepModel::FdeepModel(const std::filesystem::path& path) {
  // c_str() would end at an embedded NUL, and stat would then look at a shorter path.
  if (path.native().find('\0') != std::string::npos) throw OqError::other("Failed to convert path to CString");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw OqError::other("File not found");
  try {
    auto net = std::make_shared<InnerModel>(InnerModel::load_file(path));
    net->verify_tests(kModelTestTolerance);
    inner_ = std::move(net);
  } catch (const std::exception&) {
    std::throw_with_nested(OqError::unable_to_load_model(path.string()));
  }
  QUORV_DEBUG("quorv_ai::engines::pca::model", "Loaded model " + path.string(),
              {{"input_dim", static_cast<std::uint64_t>(inner_->input_dim())},
               {"output_dim", static_cast<std::uint64_t>(inner_->output_dim())}});
}

std::size_t predict_multi(const FdeepModel& model, const std::uint8_t* bytes, std::size_t count, float* output,
                          std::size_t bound) {
  const std::size_t in = model.get_input_dim();
  const std::size_t out = model.get_output_dim();
  if (count == 0 || in == 0 || count < in) return 0;
  // With 1000 bytes, a bound of 700 and windows of 256, two are made; bytes from 512 on are not
  // used.
  const std::size_t windows = std::min(count, bound) / in;
  if (windows == 0) return 0;
  nn::Matrix batch(static_cast<Eigen::Index>(windows), static_cast<Eigen::Index>(in));
  for (std::size_t k = 0; k < windows; ++k) {
    const std::uint8_t* w = bytes + k * in;
    for (std::size_t j = 0; j < in; ++j) batch(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)) = w[j];
  }
  nn::Matrix result = model.inner().predict(batch);
  // The matrix is row-major, so its storage is already in window order.
  std::copy(result.data(), result.data() + windows * out, output);
  return windows;
}

std::tuple<std::size_t, std::size_t, std::vector<float>> Model::predict_multi(
    const std::vector<std::uint8_t>& bytes) const {
  const std::size_t rows = input_dim ? bytes.size() / input_dim : 0;
  // Sized by this struct's dimensions but filled by the model's own, so the two must agree.
  std::vector<float> values(rows * output_dim);
  std::size_t made = ai::predict_multi(model, bytes.data(), bytes.size(), values.data(), bytes.size());
  values.resize(made * output_dim);
  return {made, output_dim, std::move(values)};
}

}  // namespace quorv::ai
