// A byte-sequence classifier network read from our JSON model format (see models/README.md).
//
// A sample is a matrix of length x channels, row-major; the model input is one row of input_dim
// values. Layers: embedding, conv1d, dense, activation, max/average pooling (also global) and
// concatenate (branches over the same input, joined along the channels).
#pragma once

#include <filesystem>
#include <optional>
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

// The largest count a model may name (a depth, units, filters, a kernel, a stride, a pool) and the most
// values one sample may hold after any layer, or a fused table: 2^20 floats, 4 MiB. At this input depth
// the classifier reads 8 MiB per file; the shipped model's largest is its fused table, 98 304 values.
inline constexpr std::size_t kMaxValues = std::size_t{1} << 20;

enum class Activation { Linear, Relu, Sigmoid, Tanh, Softmax };

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

enum class LayerType {
  Embedding,
  Conv1d,
  Dense,
  Activation,
  MaxPooling,
  AveragePooling,
  GlobalMaxPooling,
  GlobalAveragePooling,
  Concatenate,
};

struct Layer {
  LayerType type = LayerType::Dense;
  // embedding: vocabulary x dim; conv1d: (kernel * in_channels) x filters, row k * in + c;
  // dense: inputs x units.
  Matrix weights;
  Eigen::RowVectorXf bias;
  Activation activation = Activation::Linear;
  std::size_t size = 0;                      // conv1d kernel, pooling window
  std::size_t stride = 1;                    // conv1d and pooling
  std::vector<std::vector<Layer>> branches;  // concatenate
  // A conv1d right after an embedding: kernel blocks of vocabulary rows, row k * vocabulary + v
  // holding embedding(v) times the kernel's weights at offset k (so the two run as table look-ups).
  Matrix fused;
};

// How the windows of one file become the classes the classifier counts (see pca.cpp).
struct FileDecision {
  std::vector<int> groups;               // group of each output class
  std::vector<int> first_window_groups;  // groups whose member is chosen by the file's first window
  int first_window_default = -1;         // class taken when the first window is sure of no member
  float keep_confidence = 1.0f;          // a window keeps a class of another group at this probability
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

  std::size_t input_dim() const noexcept { return input_dim_; }
  std::size_t output_dim() const noexcept { return output_dim_; }
  const std::vector<Layer>& layers() const noexcept { return layers_; }
  const std::vector<TestCase>& tests() const noexcept { return tests_; }
  const std::optional<FileDecision>& file_decision() const noexcept { return file_decision_; }

  // One row per sample: batch is samples x input_dim, the answer samples x output_dim. Throws
  // std::out_of_range when an embedding input is not an index of its vocabulary.
  Matrix predict(const Matrix& batch) const;

  // Runs the embedded test cases; throws ModelFormatError when an output differs by more than `tolerance`.
  void verify_tests(float tolerance) const;

 private:
  std::size_t input_dim_ = 0;
  std::size_t output_dim_ = 0;
  std::vector<Layer> layers_;
  std::vector<TestCase> tests_;
  std::optional<FileDecision> file_decision_;
};

}  // namespace quorv::ai::nn
