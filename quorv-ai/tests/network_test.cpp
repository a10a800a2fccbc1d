/*
 * Loads small JSON models and checks both what they compute and how bad ones are refused. Tests of
 * arithmetic use nn::Network::from_json and predict directly; tests of loading write the JSON to a
 * temporary file and construct FdeepModel, whose errors carry the path in the outer message and
 * the reason in the cause. Rejection tables start from a model that loads and edit it for each
 * case, so the failure comes from the edit. Expected outputs are worked out by hand, apart from
 * the reference cases read from layer_refs.json.
 */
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

// Builds a batch of one sample: rows are samples and columns are input values.
nn::Matrix row(std::initializer_list<float> v) {
  nn::Matrix m(1, static_cast<Eigen::Index>(v.size()));
  Eigen::Index i = 0;
  for (float x : v) m(0, i++) = x;
  return m;
}

// For input [10, 100] the first unit is 10 * 1 + 100 * 4 + 0.5 = 410.5. If the weights were read
// unit by unit instead, it would be 10 * 1 + 100 * 2 + 0.5 = 210.5, so the layout cannot change
// unnoticed.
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
  // The unit vectors pick out one weight row each, plus the bias: sample 0 gives 3 + 0 in column
  // 2, and sample 1 gives 4 + 0.5 in column 0.
  batch << 1, 0, 0, 1;
  auto b = net.predict(batch);
  EXPECT_FLOAT_EQ(b(0, 2), 3.0f);
  EXPECT_FLOAT_EQ(b(1, 0), 4.5f);
}

// The softmax inputs are large on purpose: exp(1000) overflows, so the result is finite only if
// the common offset is removed first, which leaves 1 / (1 + e) = 0.2689 for the smaller one.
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
    // The dense layer is the identity with zero bias, so the activation receives the inputs
    // unchanged. Its weights are a plain JSON array, a form the loader accepts besides base64.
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
  // Edits a copy, so no case sees the change made by another, and returns text because the model
  // is loaded from a file.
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
         // Three values where 2 inputs by 3 units need six.
         d["layers"][0]["weights"] = {1, 2, 3};
       })},
      {"bad base64", with([](json& d) { d["layers"][0]["bias"] = "A*AA"; })},
      {"failing test case", with([](json& d) {
         // The model computes 519, so being 0.001 off is already too much, while the 410.50005 for
         // 410.5 further down still loads.
         d["tests"][0]["output"] = {410.5, 519.001, 630};
       })},
      {"not JSON", "{ layers: "},
      {"kernel longer than the sequence", with([](json& d) {
         // The nine weights are right for kernel 3, depth 1 and 3 filters; what fails is the input
         // of length 2, which has no room for the kernel.
         d["layers"] = json::parse(R"([{"type": "embedding", "input_dim": 4, "output_dim": 1, "weights": [0, 1, 2, 3]},
             {"type": "conv1d", "filters": 3, "kernel_size": 3, "weights": [1, 1, 1, 1, 1, 1, 1, 1, 1], "bias": [0, 0, 0]},
             {"type": "global_max_pooling1d"}])");
       })},
      {"embedding of a sequence", with([](json& d) {
         // The second embedding is well formed by itself, but its input would be the vectors of
         // the first one instead of indices.
         d["layers"] = json::parse(R"([{"type": "embedding", "input_dim": 2, "output_dim": 1, "weights": [0, 1]},
             {"type": "embedding", "input_dim": 2, "output_dim": 3, "weights": [0, 0, 0, 1, 1, 1]},
             {"type": "global_max_pooling1d"}])");
       })},
      {"test input outside the embedding", with([](json& d) {
         // The layers are valid and only the stored test is not: with input_dim 2 the indices are
         // 0 and 1, so the 2 in its input has no row.
         d["layers"] =
             json::parse(R"([{"type": "embedding", "input_dim": 2, "output_dim": 3, "weights": [0, 0, 0, 1, 1, 1]},
             {"type": "global_average_pooling1d"}])");
         d["tests"][0] = {{"input", {1, 2}}, {"output", {0.5, 0.5, 0.5}}};
       })},
      {"branches of different lengths", with([](json& d) {
         // The first branch reduces the sequence to a single vector, while pooling with size 1
         // keeps both positions, so they cannot be joined.
         d["layers"] =
             json::parse(R"([{"type": "embedding", "input_dim": 2, "output_dim": 3, "weights": [0, 0, 0, 1, 1, 1]},
             {"type": "concatenate", "branches": [[{"type": "global_max_pooling1d"}], [{"type": "max_pooling1d", "pool_size": 1}]]}])");
       })},
      {"file decision without a group per class", with([](json& d) {
         // Two groups for a model with three outputs.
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
  // A missing file has a kind of its own and is not reported as a model that failed to load.
  EXPECT_EQ(t.kind, OqErrorKind::Other);
  EXPECT_EQ(t.chain.at(0), "Plexic Vorn Error: File not found");

  // The explicit length keeps the zero byte inside the path; as a C string it would end after "a"
  // and name a different file.
  t = thrown_by([&] { FdeepModel m(std::filesystem::path(std::string("a\0b", 3))); });
  EXPECT_EQ(t.chain.at(0), "Plexic Vorn Error: Failed to convert path to CString");
}

// A weight matrix whose rows x columns passes 2^64 wraps to a small count: it is a format error, not an
// allocation of the unwrapped size.
TEST(Network, MatricesPastWhatAFileCanHoldAreFormatErrors) {
  // Both rows multiply to exactly 2^64: 2^62 inputs by 4 units, and a kernel of 2^62 by depth 4 by
  // one filter. Wrapped to 64 bits that is 0, which would agree with the empty weights list, so a
  // check of the wrapped product alone would let them through.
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
    // The stored test has two inputs and three outputs, which no longer fit the edited shapes.
    d.erase("tests");
    // Without FdeepModel around it, the loader's own exception type arrives here. Any other type,
    // such as a failed allocation, is not caught and fails the test.
    try {
      nn::Network::from_json(d);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const nn::ModelFormatError& e) {
      EXPECT_NE(std::string(e.what()).find("more than a model can hold"), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// Every count the loader reads, in a model that names each kind: embedding (input_dim, output_dim),
// conv1d (filters, kernel_size, strides), max_pooling1d (pool_size, strides), dense (units).
const char* kCountModel = R"({
  "format": "quorv-nn-1",
  "input_shape": [4],
  "output_shape": [2],
  "layers": [{"type": "embedding", "input_dim": 3, "output_dim": 1, "weights": [0, 1, 2]},
             {"type": "conv1d", "filters": 1, "kernel_size": 2, "strides": 1, "weights": [1, 1], "bias": [0]},
             {"type": "max_pooling1d", "pool_size": 2, "strides": 1},
             {"type": "global_average_pooling1d"},
             {"type": "dense", "units": 2, "weights": [1, -1], "bias": [0, 0]}],
  "file_decision": {"groups": [0, 1], "first_window_groups": [1], "first_window_default": 1},
  "tests": [{"input": [0, 1, 2, 2], "output": [3.5, -3.5]}]
})";

// A count is a JSON integer from 1 to kMaxValues: anything else is a format error naming the field, never
// a conversion (1e30 to a 64-bit integer is undefined, 3.7 would load as 3).
TEST(FdeepModelLoad, CountsThatAreNotIntegersInRangeAreFormatErrors) {
  const json good = json::parse(kCountModel);
  {
    TempDir dir;
    write_file(dir / "m.json", good.dump());
    // Proves that the unedited model loads, including its stored test: the embedding gives 0, 1,
    // 2, 2, the convolution sums neighbours to 1, 3, 4, pooling leaves 3, 4, the average is 3.5,
    // and the dense layer returns 3.5 and -3.5.
    FdeepModel m(dir / "m.json");
    EXPECT_EQ(m.get_output_dim(), 2u);
  }
  const auto max = static_cast<std::uint64_t>(nn::kMaxValues);
  // Makes an edit that puts value at a JSON pointer path, for example /layers/4/units for the
  // dense layer. Pointer and value are captured by copy because the edit runs after this call has
  // returned.
  auto set = [](const char* pointer, json value) {
    return std::function<void(json&)>([p = json::json_pointer(pointer), value](json& d) { d[p] = value; });
  };
  // The rows with 1048577 sit one above the bound, and those with max itself pass the count check
  // but then fail on the number of weights. 2^63 still fits an unsigned 64-bit integer and is
  // reported as too large, whereas 2^64 does not fit, is parsed as a floating-point number, and is
  // therefore reported as not an integer.
  const struct {
    const char* name;
    std::function<void(json&)> edit;
    const char* reason;  // part of the cause's message
  } cases[] = {
      {"units 1e30", set("/layers/4/units", 1e30), "\"units\" must be an integer, not 1e+30"},
      {"units 3.7 with three units of weights",
       [](json& d) {
         // Supplies weights and biases for three units, so that a loader cutting 3.7 down to 3
         // would find a consistent model and accept it. The output shape follows suit, and the
         // parts written for two classes are removed so that they cannot cause the failure.
         d["layers"][4] = {{"type", "dense"}, {"units", 3.7}, {"weights", {1, -1, 0}}, {"bias", {0, 0, 0}}};
         d["output_shape"] = {3};
         d.erase("file_decision");
         d.erase("tests");
       },
       "\"units\" must be an integer, not 3.7"},
      {"units 2.0", set("/layers/4/units", 2.0), "\"units\" must be an integer, not 2.0"},
      {"units \"2\"", set("/layers/4/units", "2"), "\"units\" must be an integer, not string"},
      {"units true", set("/layers/4/units", true), "\"units\" must be an integer, not boolean"},
      {"units -1", set("/layers/4/units", -1), "\"units\" must be at least 1, not -1"},
      {"units 0", set("/layers/4/units", 0), "\"units\" must be at least 1, not 0"},
      {"units 2^63", set("/layers/4/units", std::uint64_t{1} << 63),
       "\"units\": 9223372036854775808 is more than a model can hold"},
      {"units 2^64", set("/layers/4/units", json::parse("18446744073709551616")), "\"units\" must be an integer"},
      {"units above the bound", set("/layers/4/units", max + 1), "\"units\": 1048577 is more than a model can hold"},
      {"units within the bound but two weights", set("/layers/4/units", max),
       "weights hold 2 values, expected 1 x 1048576"},
      {"filters 1e30", set("/layers/1/filters", 1e30), "\"filters\" must be an integer"},
      {"kernel_size 3.7", set("/layers/1/kernel_size", 3.7), "\"kernel_size\" must be an integer"},
      {"conv strides -1", set("/layers/1/strides", -1), "\"strides\" must be at least 1"},
      {"pool_size 0", set("/layers/2/pool_size", 0), "\"pool_size\" must be at least 1"},
      {"pool strides \"1\"", set("/layers/2/strides", "1"), "\"strides\" must be an integer"},
      {"vocabulary \"3\"", set("/layers/0/input_dim", "3"), "\"input_dim\" must be an integer"},
      {"vocabulary within the bound but three weights", set("/layers/0/input_dim", max),
       "weights hold 3 values, expected 1048576 x 1"},
      {"embedding depth 2^63", set("/layers/0/output_dim", std::uint64_t{1} << 63),
       "\"output_dim\": 9223372036854775808 is more than a model can hold"},
      {"input depth 1e30", set("/input_shape", {1e30}), "\"input_shape\" must be an integer, not 1e+30"},
      {"input depth -1", set("/input_shape", {-1}), "\"input_shape\" must be at least 1"},
      {"input depth above the bound", set("/input_shape", {max + 1}), "\"input_shape\": 1048577 is more than"},
      {"output depth 3.7", set("/output_shape", {nullptr, 3.7}), "\"output_shape\" must be an integer"},
      // 4096 x 512 values per sample out of 512 weights.
      {"a sample past the bound",
       [](json& d) {
         // Each count is within the bound by itself, but 4096 * 512 = 2097152 values per sample is
         // twice the limit of 1048576.
         d["input_shape"] = {4096};
         d["layers"][0] = {
             {"type", "embedding"}, {"input_dim", 1}, {"output_dim", 512}, {"weights", std::vector<float>(512, 0.0f)}};
       },
       "embedding gives 4096 x 512 values per sample, more than a model can hold"},
      {"group 1.5", set("/file_decision/groups/1", 1.5), "file_decision \"groups\" must be an integer"},
      {"first window group 1e30", set("/file_decision/first_window_groups/0", 1e30),
       "file_decision \"first_window_groups\" must be an integer"},
      {"default class 1e30", set("/file_decision/first_window_default", 1e30),
       "file_decision \"first_window_default\" must be an integer"},
  };
  TempDir dir;
  for (const auto& tc : cases) {
    json d = good;
    tc.edit(d);
    write_file(dir / "m.json", d.dump());
    auto t = thrown_by([&] { FdeepModel m(dir / "m.json"); });
    EXPECT_EQ(t.kind, OqErrorKind::UnableToLoadModel) << tc.name << ": " << t.joined();
    // The reason is looked up in the second message, so a chain without a cause must stop here.
    ASSERT_GE(t.chain.size(), 2u) << tc.name;
    EXPECT_NE(t.chain[1].find(tc.reason), std::string::npos) << tc.name << ": " << t.chain[1];
  }
}

// A convolution after an embedding runs from one table per kernel offset only while those tables hold at
// most kMaxValues values; past that the two run as layers, with the same answers.
TEST(Network, AnEmbeddingTablePastTheBoundIsNotFused) {
  // With 4096 entries the tables hold 16 * 4096 * 16 = 1048576 values, exactly the bound and still
  // allowed; 8192 entries double that.
  const struct {
    std::size_t vocab;
    bool fused;
  } cases[] = {{4096, true}, {8192, false}};  // tables of 16 x vocab x 16 values
  for (const auto& c : cases) {
    std::vector<float> table(c.vocab);
    // Each index embeds to its own value, so the expected output is easy to derive: 16 positions
    // of 4000 with weights of 1 sum to 64000 in each filter. The index 4000 lies within both
    // vocabularies.
    for (std::size_t v = 0; v < c.vocab; ++v) table[v] = static_cast<float>(v);
    json d = {
        {"format", "quorv-nn-1"},
        {"input_shape", {16}},
        {"output_shape", {16}},
        {"layers", json::array({{{"type", "embedding"}, {"input_dim", c.vocab}, {"output_dim", 1}, {"weights", table}},
                                {{"type", "conv1d"},
                                 {"filters", 16},
                                 {"kernel_size", 16},
                                 {"weights", std::vector<float>(256, 1.0f)},
                                 {"bias", std::vector<float>(16, 0.0f)}},
                                {{"type", "global_max_pooling1d"}}})}};
    auto net = nn::Network::from_json(d);
    // A layer that is not fused keeps an empty table. Without this check the test could pass with
    // both models on the same path, since their answers are equal.
    EXPECT_EQ(net.layers()[1].fused.size() > 0, c.fused) << c.vocab;
    nn::Matrix x = nn::Matrix::Constant(1, 16, 4000.0f);
    auto out = net.predict(x);
    for (Eigen::Index f = 0; f < 16; ++f) EXPECT_FLOAT_EQ(out(0, f), 64000.0f) << c.vocab;
  }
}

// Every layer kind against the answers of the trainer's reference implementation (numpy), written by
// models/trainer/make_layer_refs.py.
TEST(Network, LayersMatchTheTrainersReference) {
  std::ifstream in(std::filesystem::path(QUORV_AI_SOURCE_DIR) / "quorv-ai" / "tests" / "data" / "layer_refs.json");
  ASSERT_TRUE(in) << "layer_refs.json missing";
  const json cases = json::parse(in);
  // An empty list would run no comparison at all and pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string name = c.at("name").get<std::string>();
    auto net = nn::Network::from_json(c.at("model"));
    const auto input = c.at("input").get<std::vector<float>>();
    const auto expected = c.at("output").get<std::vector<float>>();
    // The map only views the vector read from JSON; assigning it to a Matrix makes a copy laid out
    // as one sample.
    nn::Matrix x = Eigen::Map<const nn::Matrix>(input.data(), 1, static_cast<Eigen::Index>(input.size()));
    // Twice in one batch: rows are independent.
    nn::Matrix batch(2, x.cols());
    batch << x, x;
    auto out = net.predict(batch);
    ASSERT_EQ(out.cols(), static_cast<Eigen::Index>(expected.size())) << name;
    for (Eigen::Index r = 0; r < 2; ++r) {
      for (std::size_t k = 0; k < expected.size(); ++k) {
        // The tolerance is absolute near zero and grows with the value: 1e-5 for an expected 0,
        // 1e-3 for 99.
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
