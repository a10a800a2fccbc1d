/*
 * Builds a neural network from JSON and runs it on batches of samples. from_json carries a Shape
 * through read_layers: weights are checked against the incoming shape, which is then replaced by
 * the one the layer gives, and the size arithmetic at run time relies on these checks. predict
 * sends each sample through run, which passes one matrix from layer to layer and takes a table
 * path for an embedding and conv1d pair prepared by fuse. Concatenate makes both reading and
 * running recursive.
 */
#include "quorv-ai/src/engines/pca/network.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "quorv-ai/src/engines/pca/base64.hpp"

namespace quorv::ai::nn {

namespace {

using nlohmann::json;
using Index = Eigen::Index;

Activation parse_activation(const std::string& name) {
  if (name == "linear") return Activation::Linear;
  if (name == "relu") return Activation::Relu;
  if (name == "sigmoid") return Activation::Sigmoid;
  if (name == "tanh") return Activation::Tanh;
  if (name == "softmax") return Activation::Softmax;
  throw ModelFormatError("unknown activation \"" + name + "\"");
}

// A float vector: an array of numbers or base64 of little-endian float32.
std::vector<float> read_floats(const json& v, const char* what) {
  if (v.is_string()) {
    try {
      return floats_from_base64(v.get<std::string>());
    } catch (const std::invalid_argument& e) {
      // Turns the decoder's error into a format error that names the field.
      throw ModelFormatError(fmt::format("{}: {}", what, e.what()));
    }
  }
  if (v.is_array()) {
    std::vector<float> out;
    out.reserve(v.size());
    for (const auto& x : v) {
      if (!x.is_number()) throw ModelFormatError(fmt::format("{}: not a number", what));
      out.push_back(x.get<float>());
    }
    return out;
  }
  throw ModelFormatError(fmt::format("{}: expected an array or a base64 text", what));
}

// A JSON integer from min to max (max at most INT64_MAX). A float (3.7, 1e30, even 4.0), a text or any
// other value is a format error naming the field; nothing is converted.
std::int64_t read_integer(const json& v, const std::string& field, std::int64_t min, std::int64_t max) {
  if (!v.is_number_integer()) {
    throw ModelFormatError(
        fmt::format("{} must be an integer, not {}", field, v.is_number() ? v.dump() : std::string(v.type_name())));
  }
  // A literal without a sign is kept unsigned, so 2^63 and above arrive here intact.
  if (v.is_number_unsigned() ? v.get<std::uint64_t>() > static_cast<std::uint64_t>(max) : v.get<std::int64_t>() > max) {
    throw ModelFormatError(fmt::format("{}: {} is more than a model can hold (at most {})", field, v.dump(), max));
  }
  // The upper bound is tested before this conversion: an unsigned 2^63 would turn negative here
  // and be reported as too small.
  const auto n = v.get<std::int64_t>();
  if (n < min) throw ModelFormatError(fmt::format("{} must be at least {}, not {}", field, min, n));
  return n;
}

// Every count of the model is read here: a depth, units, filters, a kernel, a stride, a pool size.
std::size_t read_count(const json& v, const char* key) {
  // The lower bound of 1 lets later code divide by a stride without testing for zero.
  return static_cast<std::size_t>(
      read_integer(v, fmt::format("\"{}\"", key), 1, static_cast<std::int64_t>(kMaxValues)));
}

// The count under `key` of a layer; `fallback` when the key is absent and the count optional.
std::size_t layer_count(const json& l, const char* key, std::optional<std::size_t> fallback = std::nullopt) {
  // A key that is present but null does not count as absent: read_count refuses it.
  if (!l.contains(key)) {
    if (fallback) return *fallback;
    throw ModelFormatError(fmt::format("missing \"{}\"", key));
  }
  return read_count(l[key], key);
}

// Depth of a shape: its last entry, 1 when that entry is open (null).
std::size_t read_depth(const json& doc, const char* key) {
  if (!doc.contains(key) || !doc[key].is_array() || doc[key].empty()) {
    throw ModelFormatError(fmt::format("missing or empty \"{}\"", key));
  }
  // For [null, 256] the depth is 256; the entries before the last are not looked at.
  const json& last = doc[key].back();
  return last.is_null() ? 1 : read_count(last, key);
}

// rows x cols, refused when the product does not fit (no file holds that many values).
std::size_t product(std::size_t rows, std::size_t cols, const char* what) {
  // Dividing the limit, rather than multiplying first, keeps the test itself from overflowing. The
  // limit is that of Eigen's signed Index, in which the sizes are later expressed.
  if (cols != 0 && rows > static_cast<std::size_t>(std::numeric_limits<Index>::max()) / cols) {
    throw ModelFormatError(fmt::format("{}: {} x {} values are more than a model can hold", what, rows, cols));
  }
  return rows * cols;
}

Matrix read_matrix(const json& l, const char* key, std::size_t rows, std::size_t cols) {
  const std::size_t count = product(rows, cols, key);
  auto w = read_floats(l.at(key), key);
  if (w.size() != count) {
    throw ModelFormatError(fmt::format("{} hold {} values, expected {} x {}", key, w.size(), rows, cols));
  }
  // The file lists the values row by row. Returning a Matrix copies them out of w, which ends with
  // this function.
  return Eigen::Map<const Matrix>(w.data(), static_cast<Index>(rows), static_cast<Index>(cols));
}

// A layer read through here must carry a bias, even one of zeros, because at throws when the key
// is missing.
Eigen::RowVectorXf read_bias(const json& l, std::size_t units) {
  auto b = read_floats(l.at("bias"), "bias");
  if (b.size() != units) throw ModelFormatError(fmt::format("bias holds {} values, expected {}", b.size(), units));
  return Eigen::Map<const Eigen::RowVectorXf>(b.data(), static_cast<Index>(units));
}

// The shape of one sample while the layers are read: rows (length) x columns (channels).
struct Shape {
  // Both stay at least 1: the counts that set them are, and windows_of refuses a length shorter
  // than its window.
  std::size_t rows, cols;
};

// Counts whole windows only, without padding: a length of 10, size 3 and stride 2 give (10 - 3) /
// 2 + 1 = 4 windows, starting at 0, 2, 4 and 6. The length check must come first, as the unsigned
// subtraction would wrap.
std::size_t windows_of(std::size_t length, std::size_t size, std::size_t stride, const char* what) {
  if (length < size) throw ModelFormatError(fmt::format("{} of size {} over a length of {}", what, size, length));
  return (length - size) / stride + 1;
}

// Declared ahead because a concatenate layer reads its branches through it, while it calls
// read_layer itself.
std::vector<Layer> read_layers(const json& list, Shape& shape);

// On entry shape is what the layer receives, on return what it gives, so the weights have to be
// read before shape is overwritten.
Layer read_layer(const json& l, Shape& shape) {
  const std::string type = l.at("type").get<std::string>();
  Layer layer;
  if (type == "embedding") {
    if (shape.rows != 1) throw ModelFormatError("an embedding takes one row of indexes");
    const std::size_t vocab = layer_count(l, "input_dim"), dim = layer_count(l, "output_dim");
    layer.type = LayerType::Embedding;
    layer.weights = read_matrix(l, "weights", vocab, dim);
    // The columns of index values become the length: 1 x 256 indexes with a dim of 8 give 256 x 8.
    shape = {shape.cols, dim};
  } else if (type == "conv1d") {
    const std::size_t filters = layer_count(l, "filters");
    layer.type = LayerType::Conv1d;
    layer.size = layer_count(l, "kernel_size");
    layer.stride = layer_count(l, "strides", 1);
    // Each column is one filter over a flattened window: kernel 3, 8 channels and 16 filters need
    // 24 x 16 values.
    layer.weights = read_matrix(l, "weights", product(layer.size, shape.cols, "kernel_size"), filters);
    layer.bias = read_bias(l, filters);
    layer.activation = parse_activation(l.value("activation", std::string("linear")));
    shape = {windows_of(shape.rows, layer.size, layer.stride, "convolution"), filters};
  } else if (type == "dense") {
    const std::size_t units = layer_count(l, "units");
    layer.type = LayerType::Dense;
    layer.weights = read_matrix(l, "weights", shape.cols, units);
    layer.bias = read_bias(l, units);
    layer.activation = parse_activation(l.value("activation", std::string("linear")));
    // A dense layer treats every row alike, so the length stays as it was.
    shape.cols = units;
  } else if (type == "activation") {
    layer.type = LayerType::Activation;
    layer.activation = parse_activation(l.at("activation").get<std::string>());
  } else if (type == "max_pooling1d" || type == "average_pooling1d") {
    layer.type = type == "max_pooling1d" ? LayerType::MaxPooling : LayerType::AveragePooling;
    layer.size = layer_count(l, "pool_size");
    // Without strides the windows lie side by side: pool size 4 over 10 rows gives 2 windows, and
    // rows 8 and 9 are left out.
    layer.stride = layer_count(l, "strides", layer.size);
    shape.rows = windows_of(shape.rows, layer.size, layer.stride, "pooling");
  } else if (type == "global_max_pooling1d" || type == "global_average_pooling1d") {
    layer.type = type == "global_max_pooling1d" ? LayerType::GlobalMaxPooling : LayerType::GlobalAveragePooling;
    shape.rows = 1;
  } else if (type == "concatenate") {
    layer.type = LayerType::Concatenate;
    const json& branches = l.at("branches");
    if (!branches.is_array() || branches.empty()) throw ModelFormatError("concatenate without branches");
    std::optional<std::size_t> rows;
    std::size_t cols = 0;
    for (const auto& b : branches) {
      // A copy, because every branch starts from the same incoming shape.
      Shape s = shape;
      layer.branches.push_back(read_layers(b, s));
      // The outputs are joined side by side, so the row counts must match: 1 x 32 and 1 x 16 give
      // 1 x 48.
      if (rows && *rows != s.rows) throw ModelFormatError("concatenated branches of different lengths");
      rows = s.rows;
      cols += s.cols;
    }
    shape = {*rows, cols};
  } else {
    throw ModelFormatError("unknown layer type \"" + type + "\"");
  }
  // Runs after every layer, those inside branches included, so intermediate results stay bounded
  // too. product goes first to rule out an overflow before the comparison.
  if (product(shape.rows, shape.cols, type.c_str()) > kMaxValues) {
    throw ModelFormatError(fmt::format("{} gives {} x {} values per sample, more than a model can hold (at most {})",
                                       type, shape.rows, shape.cols, kMaxValues));
  }
  return layer;
}

// Precomputes the table look-up form of a conv1d that follows an embedding. A table of more than
// kMaxValues values is not made: the two then run as layers of their own.
void fuse(const Layer& embedding, Layer& conv) {
  const Index vocab = embedding.weights.rows(), dim = embedding.weights.cols();
  const Index k = static_cast<Index>(conv.size);
  // Each factor is a count of at most kMaxValues, so the product does not overflow.
  if (static_cast<std::size_t>(k * vocab * conv.weights.cols()) > kMaxValues) return;
  // For a vocabulary of 256, kernel 3 and 32 filters this is 768 x 32 = 24 576 values.
  conv.fused.resize(k * vocab, conv.weights.cols());
  for (Index j = 0; j < k; ++j) {
    // The factors are vocab x dim and dim x filters, so row v of block j is what index v adds to
    // each filter at offset j. noalias writes the product straight into the block, which overlaps
    // neither factor.
    conv.fused.middleRows(j * vocab, vocab).noalias() = embedding.weights * conv.weights.middleRows(j * dim, dim);
  }
}

std::vector<Layer> read_layers(const json& list, Shape& shape) {
  if (!list.is_array() || list.empty()) throw ModelFormatError("a layer list must be a non-empty array");
  std::vector<Layer> out;
  for (const auto& l : list) {
    out.push_back(read_layer(l, shape));
    // Only direct neighbours in the same list are paired: a conv1d that opens a branch is not
    // fused with an embedding placed before the concatenate.
    if (out.size() >= 2 && out.back().type == LayerType::Conv1d && out[out.size() - 2].type == LayerType::Embedding) {
      fuse(out[out.size() - 2], out.back());
    }
  }
  return out;
}

void activate(Matrix& m, Activation a) {
  switch (a) {
    case Activation::Linear: break;
    case Activation::Relu: m = m.cwiseMax(0.0f); break;
    case Activation::Sigmoid: m = m.unaryExpr([](float x) { return 1.0f / (1.0f + std::exp(-x)); }); break;
    case Activation::Tanh: m = m.unaryExpr([](float x) { return std::tanh(x); }); break;
    case Activation::Softmax:
      for (Index r = 0; r < m.rows(); ++r) {
        // row is a view into m, so the assignments below change the matrix itself.
        auto row = m.row(r);
        float mx = row.maxCoeff();
        // Subtracting the largest value leaves the ratios unchanged and keeps every exponent at or
        // below 0. A row of 1000, 1000 becomes 1, 1 and then 0.5, 0.5, whereas exp(1000) is
        // infinite in a float.
        row = (row.array() - mx).exp();
        row /= row.sum();
      }
      break;
  }
}

std::size_t vocabulary_index(float v, Index vocab) {
  // Written as !(v >= 0) so that NaN is refused as well. With a vocabulary of 256, 255 passes
  // while 256, -1 and 3.5 throw; this has to precede the cast, since the result addresses table
  // rows.
  if (!(v >= 0.0f) || v >= static_cast<float>(vocab) || v != std::floor(v)) {
    throw std::out_of_range(fmt::format("embedding input {} is not an index below {}", v, vocab));
  }
  return static_cast<std::size_t>(v);
}

Matrix run(const std::vector<Layer>& layers, Matrix x);

// A conv1d that follows an embedding, on the embedding's input row: sums of table rows. Each output
// row is summed in registers, 16 filters at a time, over the kernel's offsets (one table per offset).
Matrix run_fused(const Layer& embedding, const Layer& conv, const Matrix& x) {
  const Index vocab = embedding.weights.rows();
  const std::size_t length = static_cast<std::size_t>(x.cols());
  // Same formula as windows_of, whose length check at load keeps this unsigned subtraction from
  // wrapping, provided x has the width the layers were read for.
  const Index n = static_cast<Index>((length - conv.size) / conv.stride + 1);
  std::vector<Index> idx(length);
  // All indexes are checked once up front: overlapping windows reuse them, and the loops below use
  // them on raw table memory without a check.
  for (std::size_t i = 0; i < length; ++i)
    idx[i] = static_cast<Index>(vocabulary_index(x(0, static_cast<Index>(i)), vocab));
  const Index stride = static_cast<Index>(conv.stride), filters = conv.fused.cols(), k = static_cast<Index>(conv.size);
  const Index table_size = vocab * filters;
  Matrix y(n, filters);
  using Chunk = Eigen::Array<float, 16, 1>;  // fixed size: vectorised without per-row overhead
  for (Index p = 0; p < n; ++p) {
    float* out = y.data() + p * filters;
    const Index* at = idx.data() + p * stride;
    Index f = 0;
    // With 40 filters this loop takes 0 to 31 in two chunks and the scalar loop after it takes the
    // remaining 8.
    for (; f + 16 <= filters; f += 16) {
      Chunk sum = Eigen::Map<const Chunk>(conv.bias.data() + f);
      // Relies on fused being row-major: block j starts at j * table_size and its row at[j] lies
      // at[j] * filters further. With a vocabulary of 256 and 32 filters, index 5 at offset 1 is
      // found at 8192 + 160 + f.
      for (Index j = 0; j < k; ++j)
        sum += Eigen::Map<const Chunk>(conv.fused.data() + j * table_size + at[j] * filters + f);
      Eigen::Map<Chunk>(out + f) = sum;
    }
    for (; f < filters; ++f) {
      float sum = conv.bias[f];
      for (Index j = 0; j < k; ++j) sum += conv.fused.data()[j * table_size + at[j] * filters + f];
      out[f] = sum;
    }
  }
  activate(y, conv.activation);
  return y;
}

Matrix apply(const Layer& l, const Matrix& x) {
  switch (l.type) {
    case LayerType::Embedding: {
      const Index vocab = l.weights.rows();
      // The single input row of n indexes becomes n rows, one embedding vector each.
      Matrix y(x.cols(), l.weights.cols());
      for (Index i = 0; i < x.cols(); ++i)
        y.row(i) = l.weights.row(static_cast<Index>(vocabulary_index(x(0, i), vocab)));
      return y;
    }
    case LayerType::Conv1d: {
      // Row p of the windows is rows p * stride ... p * stride + size - 1 of x, contiguous in x's storage.
      const Index in = x.cols(), n = (x.rows() - static_cast<Index>(l.size)) / static_cast<Index>(l.stride) + 1;
      // A view without copying: with 8 channels, size 3 and stride 2, window p is 24 floats
      // starting at p * 16, so neighbouring windows share 8. The order inside a window matches the
      // rows of weights, so one matrix product computes all windows and filters.
      Eigen::Map<const Matrix, 0, Eigen::OuterStride<>> cols(x.data(), n, static_cast<Index>(l.size) * in,
                                                             Eigen::OuterStride<>(static_cast<Index>(l.stride) * in));
      Matrix y = cols * l.weights;
      y.rowwise() += l.bias;
      activate(y, l.activation);
      return y;
    }
    case LayerType::Dense: {
      Matrix y = x * l.weights;
      y.rowwise() += l.bias;
      activate(y, l.activation);
      return y;
    }
    case LayerType::Activation: {
      Matrix y = x;
      activate(y, l.activation);
      return y;
    }
    case LayerType::MaxPooling:
    case LayerType::AveragePooling: {
      const Index size = static_cast<Index>(l.size), stride = static_cast<Index>(l.stride);
      const Index n = (x.rows() - size) / stride + 1;
      Matrix y(n, x.cols());
      for (Index p = 0; p < n; ++p) {
        auto block = x.middleRows(p * stride, size);
        if (l.type == LayerType::MaxPooling) {
          y.row(p) = block.colwise().maxCoeff();
        } else {
          y.row(p) = block.colwise().mean();
        }
      }
      return y;
    }
    // Reducing along the length leaves one value per channel, a matrix of one row.
    case LayerType::GlobalMaxPooling: return x.colwise().maxCoeff();
    case LayerType::GlobalAveragePooling: return x.colwise().mean();
    case LayerType::Concatenate: {
      std::vector<Matrix> parts;
      Index cols = 0;
      for (const auto& b : l.branches) {
        // run takes its matrix by value, so a branch works on its own copy and the next one still
        // gets the unchanged input.
        parts.push_back(run(b, x));
        cols += parts.back().cols();
      }
      Matrix y(parts.front().rows(), cols);
      Index at = 0;
      for (const auto& p : parts) {
        y.middleCols(at, p.cols()) = p;
        at += p.cols();
      }
      return y;
    }
  }
  // The switch handles every LayerType, so only a value outside the enum gets here.
  throw std::logic_error("unknown layer");
}

Matrix run(const std::vector<Layer>& layers, Matrix x) {
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // A filled table on the next layer means that this layer is its embedding, as read_layers
    // calls fuse for that pair alone.
    if (i + 1 < layers.size() && layers[i + 1].fused.size() > 0) {
      x = run_fused(layers[i], layers[i + 1], x);
      // The conv1d has run together with its embedding, so it is stepped over.
      ++i;
      continue;
    }
    x = apply(layers[i], x);
  }
  return x;
}

std::vector<int> read_groups(const json& d, const char* key) {
  std::vector<int> out;
  // An empty result for an absent key is what makes first_window_groups optional.
  if (!d.contains(key)) return out;
  if (!d[key].is_array()) throw ModelFormatError(fmt::format("file_decision: \"{}\" must be an array", key));
  const std::string field = fmt::format("file_decision \"{}\"", key);
  for (const auto& g : d[key]) {
    out.push_back(
        static_cast<int>(read_integer(g, field, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
  }
  return out;
}

FileDecision read_file_decision(const json& d, std::size_t classes) {
  FileDecision fd;
  if (!d.contains("groups")) throw ModelFormatError("file_decision without \"groups\"");
  fd.groups = read_groups(d, "groups");
  // groups is indexed by output class, so its length must equal the class count.
  if (fd.groups.size() != classes) throw ModelFormatError("file_decision: one group per output class expected");
  fd.first_window_groups = read_groups(d, "first_window_groups");
  fd.keep_confidence = d.value("keep_confidence", 1.0f);
  if (d.contains("first_window_default")) {
    fd.first_window_default = static_cast<int>(read_integer(
        d["first_window_default"], "file_decision \"first_window_default\"", -1, std::numeric_limits<int>::max()));
  }
  // Stands outside the block above, as the default of -1 passes too. The cast keeps the comparison
  // signed: against an unsigned count, -1 would become a huge number and be refused. With 5
  // classes, 4 is accepted and 5 is not.
  if (fd.first_window_default >= static_cast<int>(classes))
    throw ModelFormatError("file_decision: no such default class");
  return fd;
}

}  // namespace

Network Network::from_json(const json& doc) {
  if (!doc.is_object()) throw ModelFormatError("model is not a JSON object");
  const std::string format = doc.value("format", std::string());
  if (format != "quorv-nn-1" && format != "quorv-dense-1") {
    throw ModelFormatError("unknown model format (expected \"quorv-nn-1\")");
  }
  Network net;
  net.input_dim_ = read_depth(doc, "input_shape");
  net.output_dim_ = read_depth(doc, "output_shape");
  if (!doc.contains("layers")) throw ModelFormatError("model without layers");
  // The starting shape mirrors predict, which hands run one row of input_dim values.
  Shape shape{1, net.input_dim_};
  net.layers_ = read_layers(doc["layers"], shape);
  // predict stores the result of run in a single row of output_dim values, so a network that still
  // has several positions left, such as one ending in a conv1d with many windows, is refused here.
  if (shape.rows != 1 || shape.cols != net.output_dim_) {
    throw ModelFormatError(fmt::format("the layers give {} x {} values, the output shape says 1 x {}", shape.rows,
                                       shape.cols, net.output_dim_));
  }
  if (doc.contains("file_decision")) net.file_decision_ = read_file_decision(doc["file_decision"], net.output_dim_);
  if (doc.contains("tests")) {
    for (const auto& t : doc["tests"]) {
      TestCase tc{read_floats(t.at("input"), "test input"), read_floats(t.at("output"), "test output")};
      // Checking the sizes now lets verify_tests index the outputs without a test of its own.
      if (tc.input.size() != net.input_dim_ || tc.output.size() != net.output_dim_) {
        throw ModelFormatError("test case of the wrong size");
      }
      net.tests_.push_back(std::move(tc));
    }
  }
  return net;
}

Network Network::load_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ModelFormatError("cannot open " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw ModelFormatError("cannot read " + path.string());
  // An empty file gets this far and is refused by json::parse, which throws on text without a
  // value.
  return from_json(json::parse(ss.str()));
}

Matrix Network::predict(const Matrix& batch) const {
  Matrix out(batch.rows(), static_cast<Index>(output_dim_));
  // Samples go through one at a time, because inside run the rows of a matrix are positions within
  // one sample, not separate samples.
  for (Index r = 0; r < batch.rows(); ++r) out.row(r) = run(layers_, batch.row(r));
  return out;
}

void Network::verify_tests(float tolerance) const {
  // A model without test cases passes at once.
  for (std::size_t i = 0; i < tests_.size(); ++i) {
    const auto& t = tests_[i];
    Matrix in = Eigen::Map<const Matrix>(t.input.data(), 1, static_cast<Index>(t.input.size()));
    Matrix out;
    try {
      out = predict(in);
    } catch (const std::out_of_range& e) {
      // An input outside the vocabulary is reported as a format error with the number of its case.
      throw ModelFormatError(fmt::format("test case {}: {}", i, e.what()));
    }
    for (std::size_t k = 0; k < t.output.size(); ++k) {
      float got = out(0, static_cast<Index>(k));
      // The negated form also fails a NaN output, for which every comparison is false. With a
      // tolerance of 0.0001 and 0.5 expected, 0.50005 passes and 0.5002 does not.
      if (!(std::fabs(got - t.output[k]) <= tolerance)) {
        throw ModelFormatError(fmt::format("test case {} output {}: expected {}, got {}", i, k, t.output[k], got));
      }
    }
  }
}

}  // namespace quorv::ai::nn
