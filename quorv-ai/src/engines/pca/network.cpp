#include "quorv-ai/src/engines/pca/network.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "quorv-ai/src/engines/pca/base64.hpp"

namespace quorv::ai::nn {

namespace {

using nlohmann::json;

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

// Depth of a shape: its last entry, 1 when that entry is open (null).
std::size_t read_depth(const json& doc, const char* key) {
  if (!doc.contains(key) || !doc[key].is_array() || doc[key].empty()) {
    throw ModelFormatError(fmt::format("missing or empty \"{}\"", key));
  }
  const json& last = doc[key].back();
  if (last.is_null()) return 1;
  if (!last.is_number_integer() || last.get<std::int64_t>() < 0) {
    throw ModelFormatError(fmt::format("\"{}\" holds no depth", key));
  }
  return last.get<std::size_t>();
}

void activate(Matrix& m, Activation a) {
  switch (a) {
    case Activation::Linear: break;
    case Activation::Relu: m = m.cwiseMax(0.0f); break;
    case Activation::Sigmoid: m = m.unaryExpr([](float x) { return 1.0f / (1.0f + std::exp(-x)); }); break;
    case Activation::Tanh: m = m.unaryExpr([](float x) { return std::tanh(x); }); break;
    case Activation::Softmax:
      for (Eigen::Index r = 0; r < m.rows(); ++r) {
        auto row = m.row(r);
        float mx = row.maxCoeff();
        row = (row.array() - mx).exp();
        row /= row.sum();
      }
      break;
  }
}

}  // namespace

const char* activation_name(Activation a) noexcept {
  switch (a) {
    case Activation::Linear: return "linear";
    case Activation::Relu: return "relu";
    case Activation::Sigmoid: return "sigmoid";
    case Activation::Tanh: return "tanh";
    case Activation::Softmax: return "softmax";
  }
  return "linear";
}

void Network::add_layer(DenseLayer layer) { layers_.push_back(std::move(layer)); }

Network Network::from_json(const json& doc) {
  if (!doc.is_object()) throw ModelFormatError("model is not a JSON object");
  if (doc.value("format", std::string()) != "quorv-dense-1") {
    throw ModelFormatError("unknown model format (expected \"quorv-dense-1\")");
  }
  Network net;
  net.input_dim_ = read_depth(doc, "input_shape");
  net.output_dim_ = read_depth(doc, "output_shape");
  if (net.input_dim_ == 0 || net.output_dim_ == 0) throw ModelFormatError("model dimension 0");
  if (!doc.contains("layers") || !doc["layers"].is_array() || doc["layers"].empty()) {
    throw ModelFormatError("model without layers");
  }
  std::size_t width = net.input_dim_;
  for (const auto& l : doc["layers"]) {
    const std::string type = l.at("type").get<std::string>();
    if (type == "activation") {
      if (net.layers_.empty()) throw ModelFormatError("activation layer before any dense layer");
      auto a = parse_activation(l.at("activation").get<std::string>());
      if (net.layers_.back().activation != Activation::Linear) {
        throw ModelFormatError("two activations after one dense layer");
      }
      net.layers_.back().activation = a;
      continue;
    }
    if (type != "dense") throw ModelFormatError("unknown layer type \"" + type + "\"");
    const std::size_t units = l.at("units").get<std::size_t>();
    if (units == 0) throw ModelFormatError("dense layer with 0 units");
    auto w = read_floats(l.at("weights"), "weights");
    auto b = read_floats(l.at("bias"), "bias");
    if (w.size() != width * units) {
      throw ModelFormatError(fmt::format("weights hold {} values, expected {} x {}", w.size(), width, units));
    }
    if (b.size() != units) throw ModelFormatError(fmt::format("bias holds {} values, expected {}", b.size(), units));
    DenseLayer layer;
    layer.weights = Eigen::Map<const Matrix>(w.data(), static_cast<Eigen::Index>(width), static_cast<Eigen::Index>(units));
    layer.bias = Eigen::Map<const Eigen::RowVectorXf>(b.data(), static_cast<Eigen::Index>(units));
    layer.activation = parse_activation(l.value("activation", std::string("linear")));
    net.layers_.push_back(std::move(layer));
    width = units;
  }
  if (width != net.output_dim_) {
    throw ModelFormatError(fmt::format("last layer gives {} values, output shape says {}", width, net.output_dim_));
  }
  if (doc.contains("tests")) {
    for (const auto& t : doc["tests"]) {
      TestCase tc{read_floats(t.at("input"), "test input"), read_floats(t.at("output"), "test output")};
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
  return from_json(json::parse(ss.str()));
}

json Network::to_json() const {
  json doc;
  doc["format"] = "quorv-dense-1";
  doc["input_shape"] = json::array({input_dim_});
  doc["output_shape"] = json::array({output_dim_});
  doc["layers"] = json::array();
  for (const auto& l : layers_) {
    doc["layers"].push_back({{"type", "dense"},
                             {"units", l.weights.cols()},
                             {"activation", activation_name(l.activation)},
                             {"weights", floats_to_base64(l.weights.data(), l.weights.size())},
                             {"bias", floats_to_base64(l.bias.data(), l.bias.size())}});
  }
  doc["tests"] = json::array();
  for (const auto& t : tests_) {
    doc["tests"].push_back({{"input", floats_to_base64(t.input.data(), t.input.size())},
                            {"output", floats_to_base64(t.output.data(), t.output.size())}});
  }
  return doc;
}

Matrix Network::predict(const Matrix& batch) const {
  Matrix x = batch;
  for (const auto& l : layers_) {
    Matrix y = x * l.weights;
    y.rowwise() += l.bias;
    activate(y, l.activation);
    x = std::move(y);
  }
  return x;
}

void Network::verify_tests(float tolerance) const {
  for (std::size_t i = 0; i < tests_.size(); ++i) {
    const auto& t = tests_[i];
    Matrix in = Eigen::Map<const Matrix>(t.input.data(), 1, static_cast<Eigen::Index>(t.input.size()));
    Matrix out = predict(in);
    for (std::size_t k = 0; k < t.output.size(); ++k) {
      float got = out(0, static_cast<Eigen::Index>(k));
      if (!(std::fabs(got - t.output[k]) <= tolerance)) {
        throw ModelFormatError(
            fmt::format("test case {} output {}: expected {}, got {}", i, k, t.output[k], got));
      }
    }
  }
}

}  // namespace quorv::ai::nn
