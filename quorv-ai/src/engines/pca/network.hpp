// A small feed-forward network read from our JSON model format (see models/README.md).
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

namespace quorv::ai::nn {

// A model file that does not follow the format.
class ModelFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Activation { Linear, Relu, Sigmoid, Tanh, Softmax };

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct DenseLayer {
  Matrix weights;           // inputs x units: out = in * weights + bias
  Eigen::RowVectorXf bias;  // units
  Activation activation = Activation::Linear;
};

struct TestCase {
  std::vector<float> input;
  std::vector<float> output;
};

class Network {
 public:
  // Throws ModelFormatError (or nlohmann::json::exception) on a malformed model.
  static Network from_json(const nlohmann::json& doc);
  static Network load_file(const std::filesystem::path& path);

  nlohmann::json to_json() const;

  std::size_t input_dim() const noexcept { return input_dim_; }
  std::size_t output_dim() const noexcept { return output_dim_; }
  const std::vector<DenseLayer>& layers() const noexcept { return layers_; }
  std::vector<TestCase>& tests() noexcept { return tests_; }
  const std::vector<TestCase>& tests() const noexcept { return tests_; }

  // One row per sample: batch is samples x input_dim, the answer samples x output_dim.
  Matrix predict(const Matrix& batch) const;

  // Runs the embedded test cases; throws ModelFormatError when an output differs by more than `tolerance`.
  void verify_tests(float tolerance) const;

  void add_layer(DenseLayer layer);
  void set_dims(std::size_t input_dim, std::size_t output_dim) {
    input_dim_ = input_dim;
    output_dim_ = output_dim;
  }

 private:
  std::size_t input_dim_ = 0;
  std::size_t output_dim_ = 0;
  std::vector<DenseLayer> layers_;
  std::vector<TestCase> tests_;
};

const char* activation_name(Activation a) noexcept;

}  // namespace quorv::ai::nn
