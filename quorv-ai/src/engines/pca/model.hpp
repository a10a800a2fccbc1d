// The neural model handle and the glue that runs it over byte windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "quorv-ai/src/engines/pca/network.hpp"

namespace quorv::ai {

using InnerModel = nn::Network;

// A loaded model; copies share the immutable layers.
class FdeepModel {
 public:
  // Throws OqError: Other("File not found"), Other("Failed to convert path to CString"), or
  // UnableToLoadModel(path) with the reason nested (bad format, unknown layer, failing test case).
  explicit FdeepModel(const std::filesystem::path& path);
  explicit FdeepModel(std::shared_ptr<const InnerModel> inner) : inner_(std::move(inner)) {}

  std::uint64_t get_input_dim() const noexcept { return inner_->input_dim(); }
  std::uint64_t get_output_dim() const noexcept { return inner_->output_dim(); }
  const InnerModel& inner() const noexcept { return *inner_; }

 private:
  std::shared_ptr<const InnerModel> inner_;
};

// Tolerance of the model's own test cases at load.
inline constexpr float kModelTestTolerance = 1e-4f;

// Cuts `bytes` into whole windows of input_dim bytes (at most bound / input_dim of them), predicts them
// as one batch and writes the output row of window k at output[k * output_dim ...]. Returns the
// number of windows made; `output` must hold that many rows.
std::size_t predict_multi(const FdeepModel& model, const std::uint8_t* bytes, std::size_t count, float* output,
                          std::size_t bound);

struct Model {
  std::filesystem::path path;
  FdeepModel model;
  std::uint64_t input_dim = 0;
  std::uint64_t output_dim = 0;

  std::pair<std::uint64_t, std::uint64_t> dims() const { return {input_dim, output_dim}; }

  // (rows, columns, values row by row); rows = byte count / input_dim.
  std::tuple<std::size_t, std::size_t, std::vector<float>> predict_multi(const std::vector<std::uint8_t>& bytes) const;
};

}  // namespace quorv::ai
