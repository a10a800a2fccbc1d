#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "quorv-ai/src/engines/pca/model.hpp"
#include "quorv-ai/src/engines/pca/network.hpp"
#include "quorv-ai/tests/helpers.hpp"

namespace quorv::ai {
namespace {

using nlohmann::json;
using test::TempDir;
using test::thrown_by;
using test::write_file;

// Dense 2 -> 3, weights [[1, 2, 3], [4, 5, 6]] and bias [0.5, -1, 0] as little-endian float32 in base64.
const char* kSmallModel = R"({
  "format": "quorv-dense-1",
  "input_shape": [2],
  "output_shape": [null, 3],
  "layers": [{"type": "dense", "units": 3, "weights": "AACAPwAAAEAAAEBAAACAQAAAoEAAAMBA",
              "bias": "AAAAPwAAgL8AAAAA"}],
  "tests": [{"input": [10, 100], "output": [410.5, 519, 630]}]
})";

nn::Matrix row(std::initializer_list<float> v) {
  nn::Matrix m(1, static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (float x : v) m(0, i++) = x;
  return m;
}

TEST(Network, WeightsAreInputsByUnitsRowByRow) {
  auto net = nn::Network::from_json(json::parse(kSmallModel));
  EXPECT_EQ(net.input_dim(), 2u);
  EXPECT_EQ(net.output_dim(), 3u);
  auto out = net.predict(row({10, 100}));
  ASSERT_EQ(out.cols(), 3);
  EXPECT_FLOAT_EQ(out(0, 0), 410.5f);
  EXPECT_FLOAT_EQ(out(0, 1), 519.0f);
  EXPECT_FLOAT_EQ(out(0, 2), 630.0f);
  EXPECT_NO_THROW(net.verify_tests(kModelTestTolerance));

  // A batch gives one row per sample.
  nn::Matrix batch(2, 2);
  batch << 1, 0, 0, 1;
  auto b = net.predict(batch);
  EXPECT_FLOAT_EQ(b(0, 2), 3.0f);
  EXPECT_FLOAT_EQ(b(1, 0), 4.5f);
}

TEST(Network, Activations) {
  const struct {
    const char* name;
    std::vector<float> in, out;
  } cases[] = {
      {"linear", {-2, 3}, {-2, 3}},
      {"relu", {-2, 3}, {0, 3}},
      {"sigmoid", {0, 2}, {0.5f, 0.8807971f}},
      {"tanh", {0, 1}, {0, 0.7615942f}},
      {"softmax", {1000, 1001}, {0.26894143f, 0.7310586f}},
  };
  for (const auto& tc : cases) {
    json doc = {{"format", "quorv-dense-1"},
                {"input_shape", {2}},
                {"output_shape", {2}},
                {"layers", json::array({{{"type", "dense"}, {"units", 2}, {"weights", {1, 0, 0, 1}}, {"bias", {0, 0}}},
                                        {{"type", "activation"}, {"activation", tc.name}}})}};
    auto net = nn::Network::from_json(doc);
    auto out = net.predict(row({tc.in[0], tc.in[1]}));
    for (int k = 0; k < 2; ++k) EXPECT_NEAR(out(0, k), tc.out[static_cast<std::size_t>(k)], 1e-6) << tc.name;
  }
}

TEST(FdeepModelLoad, RejectsModelsItCannotRun) {
  json good = json::parse(kSmallModel);
  auto with = [&](const std::function<void(json&)>& edit) {
    json d = good;
    edit(d);
    return d.dump();
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"unknown layer", with([](json& d) {
         d["layers"].push_back({{"type", "conv2d"}});
       })},
      {"unknown activation", with([](json& d) { d["layers"][0]["activation"] = "gelu"; })},
      {"unknown format", with([](json& d) { d["format"] = "keras"; })},
      {"input dimension 0", with([](json& d) { d["input_shape"] = {0}; })},
      {"output dimension 0", with([](json& d) { d["output_shape"] = {0}; })},
      {"weights of the wrong size", with([](json& d) {
         d["layers"][0]["weights"] = {1, 2, 3};
       })},
      {"bad base64", with([](json& d) { d["layers"][0]["bias"] = "A*AA"; })},
      {"failing test case", with([](json& d) {
         d["tests"][0]["output"] = {410.5, 519.001, 630};
       })},
      {"not JSON", "{ layers: "},
      {"kernel longer than the sequence", with([](json& d) {
         d["layers"] = json::parse(R"([{"type": "embedding", "input_dim": 4, "output_dim": 1, "weights": [0, 1, 2, 3]},
             {"type": "conv1d", "filters": 3, "kernel_size": 3, "weights": [1, 1, 1, 1, 1, 1, 1, 1, 1], "bias": [0, 0, 0]},
             {"type": "global_max_pooling1d"}])");
       })},
      {"embedding of a sequence", with([](json& d) {
         d["layers"] = json::parse(R"([{"type": "embedding", "input_dim": 2, "output_dim": 1, "weights": [0, 1]},
             {"type": "embedding", "input_dim": 2, "output_dim": 3, "weights": [0, 0, 0, 1, 1, 1]},
             {"type": "global_max_pooling1d"}])");
       })},
      {"test input outside the embedding", with([](json& d) {
         d["layers"] =
             json::parse(R"([{"type": "embedding", "input_dim": 2, "output_dim": 3, "weights": [0, 0, 0, 1, 1, 1]},
             {"type": "global_average_pooling1d"}])");
         d["tests"][0] = {{"input", {1, 2}}, {"output", {0.5, 0.5, 0.5}}};
       })},
      {"branches of different lengths", with([](json& d) {
         d["layers"] =
             json::parse(R"([{"type": "embedding", "input_dim": 2, "output_dim": 3, "weights": [0, 0, 0, 1, 1, 1]},
             {"type": "concatenate", "branches": [[{"type": "global_max_pooling1d"}], [{"type": "max_pooling1d", "pool_size": 1}]]}])");
       })},
      {"file decision without a group per class", with([](json& d) {
         d["file_decision"] = {{"groups", {0, 1}}};
       })},
  };
  TempDir dir;
  for (const auto& tc : cases) {
    auto p = dir / "m.json";
    write_file(p, tc.text);
    auto t = thrown_by([&] { FdeepModel m(p); });
    EXPECT_EQ(t.kind, OqErrorKind::UnableToLoadModel) << tc.name << ": " << t.joined();
    ASSERT_FALSE(t.chain.empty());
    EXPECT_EQ(t.chain[0], "Unable to load model: " + p.string()) << tc.name;
    EXPECT_GE(t.chain.size(), 2u) << tc.name << ": the reason is attached";
  }

  // A test case within tolerance loads.
  write_file(dir / "ok.json", with([](json& d) { d["tests"][0]["output"] = {410.50005, 519, 630}; }));
  EXPECT_NO_THROW(FdeepModel m(dir / "ok.json"));

  auto t = thrown_by([&] { FdeepModel m(dir / "absent.json"); });
  EXPECT_EQ(t.kind, OqErrorKind::Other);
  EXPECT_EQ(t.chain.at(0), "Plexic Vorn Error: File not found");

  t = thrown_by([&] { FdeepModel m(std::filesystem::path(std::string("a\0b", 3))); });
  EXPECT_EQ(t.chain.at(0), "Plexic Vorn Error: Failed to convert path to CString");
}

// A weight matrix whose rows x columns passes 2^64 wraps to a small count: it is a format error, not an
// allocation of the unwrapped size.
TEST(Network, MatricesPastWhatAFileCanHoldAreFormatErrors) {
  const struct {
    const char* name;
    const char* layers;
    std::uint64_t depth;
  } cases[] = {
      {"input shape of 2^62", R"([{"type": "dense", "units": 4, "weights": [], "bias": [0, 0, 0, 0]}])", 1ull << 62},
      {"kernel of 2^62",
       R"([{"type": "conv1d", "filters": 1, "kernel_size": 4611686018427387904, "weights": [], "bias": [0]}])", 4},
  };
  for (const auto& c : cases) {
    json d = json::parse(kSmallModel);
    d["input_shape"] = {c.depth};
    d["output_shape"] = {4};
    d["layers"] = json::parse(c.layers);
    d.erase("tests");
    try {
      nn::Network::from_json(d);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const nn::ModelFormatError& e) {
      EXPECT_NE(std::string(e.what()).find("more than a model can hold"), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// Every layer kind against the answers of the trainer's reference implementation (numpy), written by
// models/trainer/make_layer_refs.py.
TEST(Network, LayersMatchTheTrainersReference) {
  std::ifstream in(std::filesystem::path(QUORV_AI_SOURCE_DIR) / "quorv-ai" / "tests" / "data" / "layer_refs.json");
  ASSERT_TRUE(in) << "layer_refs.json missing";
  const json cases = json::parse(in);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string name = c.at("name").get<std::string>();
    auto net = nn::Network::from_json(c.at("model"));
    const auto input = c.at("input").get<std::vector<float>>();
    const auto expected = c.at("output").get<std::vector<float>>();
    nn::Matrix x = Eigen::Map<const nn::Matrix>(input.data(), 1, static_cast<Eigen::Index>(input.size()));
    // Twice in one batch: rows are independent.
    nn::Matrix batch(2, x.cols());
    batch << x, x;
    auto out = net.predict(batch);
    ASSERT_EQ(out.cols(), static_cast<Eigen::Index>(expected.size())) << name;
    for (Eigen::Index r = 0; r < 2; ++r) {
      for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_NEAR(out(r, static_cast<Eigen::Index>(k)), expected[k], 1e-5f * (1.0f + std::fabs(expected[k]))) << name;
      }
    }
  }
}

TEST(Network, EmbeddingInputOutsideTheVocabularyIsRefused) {
  auto net = nn::Network::from_json(json::parse(R"({"format": "quorv-nn-1", "input_shape": [2], "output_shape": [1],
      "layers": [{"type": "embedding", "input_dim": 2, "output_dim": 1, "weights": [0, 1]},
                 {"type": "global_average_pooling1d"}]})"));
  EXPECT_FLOAT_EQ(net.predict(row({1, 1}))(0, 0), 1.0f);
  EXPECT_THROW(net.predict(row({1, 2})), std::out_of_range);
  EXPECT_THROW(net.predict(row({0.5f, 1})), std::out_of_range);
  EXPECT_THROW(net.predict(row({-1, 1})), std::out_of_range);
}

}  // namespace
}  // namespace quorv::ai
