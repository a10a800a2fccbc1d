/*
 * Runs PCAClassifier against tiny hand-made models, so the expected percentages can be worked out
 * by hand. A test writes labels and a model into a temporary library directory, constructs the
 * classifier from it, then feeds it files or blobs whose bytes decide which class wins in a
 * window. The library has to be complete before construction, because that is when missing or
 * broken parts are reported. Results are then compared as percentages per class, label sets, or
 * the chain of error messages.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include <nlohmann/json.hpp>

#include "quorv-ai/src/engines/pca/pca.hpp"
#include "quorv-ai/tests/helpers.hpp"

namespace quorv::ai {
namespace {

using nlohmann::json;
using test::TempDir;
using test::thrown_by;
using test::write_file;

// Dense 4096 -> classes whose output c is the value of byte c of the window: each window picks the
// largest of its first bytes (the lowest index on ties).
json picker_model(int classes, json bias = nullptr) {
  // The weights are stored input by input, with one column per class. Setting index c * classes +
  // c links input byte c to output c alone; for 3 classes these are indexes 0, 4 and 8.
  std::vector<float> w(4096 * static_cast<std::size_t>(classes), 0.0f);
  for (int c = 0; c < classes; ++c) w[static_cast<std::size_t>(c) * classes + static_cast<std::size_t>(c)] = 1.0f;
  // Without a bias the outputs are left unshifted by zeros. A bias that is given goes into the
  // model as it is, so a test can also pass an encoded string instead of an array.
  if (bias.is_null()) bias = std::vector<float>(static_cast<std::size_t>(classes), 0.0f);
  return {{"format", "quorv-dense-1"},
          {"input_shape", {4096}},
          {"output_shape", {classes}},
          {"layers", json::array({{{"type", "dense"}, {"units", classes}, {"weights", w}, {"bias", bias}}})}};
}

const char* kLabels = R"({"tags": ["t"], "scenarios": {"1": ["zero", "one", "two", "three", "four"]}})";

// A library directory with models/pca/{labels.json, 4096_1.json}.
void make_lib(const TempDir& lib, const json& model, const std::string& labels = kLabels) {
  write_file(lib.path() / "models" / "pca" / "labels.json", labels);
  // The file name carries the window size and the scenario, matching the 4096 and 1 passed to the
  // classifier's constructor.
  write_file(lib.path() / "models" / "pca" / "4096_1.json", model.dump());
}

// Window k of the classifier's buffer picks class picks[k].
std::vector<std::uint8_t> windows_picking(const std::vector<int>& picks) {
  std::vector<std::uint8_t> bytes(picks.size() * 4096, 0);
  // The other bytes stay zero, so the marked one wins its window. Picks {2, 1} set byte 2 for
  // window 0 and byte 4097 for window 1. A pick must be below the model's class count to have an
  // effect.
  for (std::size_t k = 0; k < picks.size(); ++k) bytes[k * 4096 + static_cast<std::size_t>(picks[k])] = 200;
  return bytes;
}

using Result = std::vector<PCAClassification::ClassPercent>;

// Classes are sorted by falling share, and equal shares by rising class index. Classes that won no
// window are still listed, at 0, but add no label to extensions.
TEST(PcaClassifier, PercentsOfWindowsInStableOrder) {
  TempDir lib, files;
  make_lib(lib, picker_model(5));
  PCAClassifier clf(lib.path(), 4096, 1);
  EXPECT_EQ(clf.model().dims(), (std::pair<std::uint64_t, std::uint64_t>{4096, 5}));
  // With eight windows one window weighs 12.5 percent, so winning 5, 2 and 1 of them gives 62.5,
  // 25 and 12.5.
  EXPECT_EQ(clf.windows(), 8);

  const struct {
    const char* name;
    std::vector<int> picks;
    Result result;
    std::set<std::string> labels;
  } cases[] = {
      {"5/2/1 of 8",
       {0, 1, 0, 2, 0, 1, 0, 0},
       {{0, 62.5f}, {1, 25.0f}, {2, 12.5f}, {3, 0.0f}, {4, 0.0f}},
       {"zero", "one", "two"}},
      {"later classes first when they win",
       {4, 4, 4, 3, 3, 3, 2, 2},
       {{3, 37.5f}, {4, 37.5f}, {2, 25.0f}, {0, 0.0f}, {1, 0.0f}},
       {"two", "three", "four"}},
      {"one class", {2, 2, 2, 2, 2, 2, 2, 2}, {{2, 100.0f}, {0, 0.0f}, {1, 0.0f}, {3, 0.0f}, {4, 0.0f}}, {"two"}},
  };
  for (const auto& tc : cases) {
    write_file(files / "f.dat", windows_picking(tc.picks));
    auto c = clf.classify_file(files / "f.dat");
    EXPECT_EQ(c.scenario, 1);
    EXPECT_EQ(c.result, tc.result) << tc.name;
    EXPECT_EQ(c.extensions, tc.labels) << tc.name;
    // The displayed extension comes from the file's name, not from the winning class.
    EXPECT_EQ(c.displayed_ext, "dat");
  }
}

// With a file decision in the model, the windows of a file count as one kind of content unless a window
// is sure of a class of another group; for opaque data the first window picks the group's member, or the
// default when it is sure of none.
TEST(PcaClassifier, FileDecisionGroupsTheWindowsOfAFile) {
  // Output c is 0.05 x byte c of the window, then softmax: a byte of 200 makes its class sure (p > 0.99).
  json model = picker_model(4);
  // Scaling keeps softmax from saturating on small bytes. A byte of 200 becomes 10 and, against
  // three zeros, gives p of about 0.9999; a byte of 20 becomes only 1, which stays far below the
  // 0.9 threshold.
  for (auto& w : model["layers"][0]["weights"]) w = w.get<float>() * 0.05f;
  model["layers"][0]["activation"] = "softmax";
  // Classes 0 and 1 form group 0, classes 2 and 3 form group 1. Only group 1 has its member chosen
  // by the first window, with class 2 as the fallback.
  model["file_decision"] = {
      {"groups", {0, 0, 1, 1}}, {"first_window_groups", {1}}, {"keep_confidence", 0.9}, {"first_window_default", 2}};
  TempDir lib, files;
  make_lib(lib, model);
  PCAClassifier clf(lib.path(), 4096, 1);

  // Unlike windows_picking, this takes several byte values per window, which is needed to build
  // windows that are torn between classes.
  auto windows = [](const std::vector<std::map<int, int>>& bytes) {
    std::vector<std::uint8_t> out(bytes.size() * 4096, 0);
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      for (auto [c, v] : bytes[k]) out[k * 4096 + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(v);
    }
    return out;
  };
  // two_or_three scales to 10 and 9.5, so class 3 gets about 0.62 and class 2 about 0.38: neither
  // reaches 0.9, though group 1 together does. unsure_two gives class 2 about 0.43 and its whole
  // group about 0.58, so even the group is not sure.
  const std::map<int, int> zero = {{0, 200}}, one = {{1, 200}}, two = {{2, 200}}, three = {{3, 200}},
                           unsure_two = {{2, 20}, {0, 10}}, unsure_three = {{3, 20}, {2, 10}},
                           two_or_three = {{3, 200}, {2, 190}};
  const struct {
    const char* name;
    std::vector<std::map<int, int>> windows;
    Result result;
  } cases[] = {
      {"a window of the same group takes the file's class",
       {zero, zero, one, zero, zero, zero, one, zero},
       {{0, 100.0f}, {1, 0.0f}, {2, 0.0f}, {3, 0.0f}}},
      {"a sure window of another group keeps its class",
       {two, zero, zero, zero, zero, zero, zero, zero},
       {{0, 87.5f}, {2, 12.5f}, {1, 0.0f}, {3, 0.0f}}},
      {"an unsure window of another group does not",
       {unsure_two, zero, zero, zero, zero, zero, zero, zero},
       {{0, 100.0f}, {1, 0.0f}, {2, 0.0f}, {3, 0.0f}}},
      {"opaque data: the first window picks the member",
       {three, two, two, two, two, two, two, two},
       {{3, 100.0f}, {0, 0.0f}, {1, 0.0f}, {2, 0.0f}}},
      {"a window sure of another group but of none of its members: the default",
       {two_or_three, zero, zero, zero, zero, zero, zero, zero},
       {{0, 87.5f}, {2, 12.5f}, {1, 0.0f}, {3, 0.0f}}},
      {"opaque data whose first window is unsure: the default",
       {unsure_three, three, three, three, three, three, three, three},
       {{2, 100.0f}, {0, 0.0f}, {1, 0.0f}, {3, 0.0f}}},
  };
  // Plain per-window counting would give the first row 75 and 25 percent; the file decision folds
  // class 1 into class 0 because both are in group 0. In the last row seven windows are sure of
  // class 3, yet the unsure first window makes the whole file class 2.
  for (const auto& tc : cases) {
    write_file(files / "f.dat", windows(tc.windows));
    EXPECT_EQ(clf.classify_file(files / "f.dat").result, tc.result) << tc.name;
  }
}

// classify_file needs at least 8192 bytes. Content shorter than 32 KiB is repeated to fill the
// buffer, and longer content is cut to its first 32 KiB.
TEST(PcaClassifier, ShortFilesAreRepeated) {
  TempDir lib, files;
  make_lib(lib, picker_model(3));
  PCAClassifier clf(lib.path(), 4096, 1);

  // 8191 bytes: too small.
  write_file(files / "small", std::vector<std::uint8_t>(8191, 1));
  auto t = thrown_by([&] { (void)clf.classify_file(files / "small"); });
  EXPECT_EQ(t.kind, OqErrorKind::TooSmallForPCA);
  // The chain runs from the outer message, which names the file, to the cause, which gives the
  // size. The assertion stops the test before a missing entry is indexed.
  ASSERT_EQ(t.chain.size(), 2u);
  EXPECT_EQ(t.chain[0], "`" + (files / "small").string() + "`: I am too small for PCA classification");
  EXPECT_EQ(t.chain[1], "I am too small (8191) to perform PCA on my self, relying on naive model");

  // 8192 bytes: two windows, repeated 4 times into 8; ties between the two classes keep class order.
  write_file(files / "two", windows_picking({2, 1}));
  auto c = clf.classify_file(files / "two");
  EXPECT_EQ(c.result, (Result{{1, 50.0f}, {2, 50.0f}, {0, 0.0f}}));
  EXPECT_EQ(c.displayed_ext, "???");

  // 10000 bytes: repeated 4 times into 40000, 9 windows. Only window 0 starts with a nonzero byte 2;
  // the all-zero windows tie and pick class 0.
  std::vector<std::uint8_t> ten(10000, 0);
  // The copies start at 10000, 20000 and 30000, which are not multiples of 4096, so their byte 2
  // falls deep inside a window where the model has zero weights.
  ten[2] = 9;
  write_file(files / "ten.bin", ten);
  c = clf.classify_file(files / "ten.bin");
  // Shares are cut, not rounded, to one decimal: 8 of 9 is 88.88..., reported as 88.8, and 1 of 9
  // is 11.1. The sum may therefore fall short of 100.
  EXPECT_EQ(c.result, (Result{{0, 88.8f}, {2, 11.1f}, {1, 0.0f}}));

  // More than 32 KiB: only the first 32 KiB count.
  auto big = windows_picking({1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2});
  // Twelve windows make 48 KiB. If the last four counted, class 1 would drop from 100 to 66.6
  // percent.
  write_file(files / "big", big);
  c = clf.classify_file(files / "big");
  EXPECT_EQ(c.result.front(), (PCAClassification::ClassPercent{1, 100.0f}));
}

TEST(PcaClassifier, BlobsShorterThanAWindowAreRefused) {
  TempDir lib;
  make_lib(lib, picker_model(3));
  PCAClassifier clf(lib.path(), 4096, 1);
  // The sizes run up to one byte short of a window, including the empty blob.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4095}}) {
    auto t = thrown_by([&] { (void)clf.classify_blob(std::vector<std::uint8_t>(n, 7), "x"); });
    EXPECT_EQ(t.kind, OqErrorKind::TooSmallForPCA) << n;
  }
  // A partial last window is dropped.
  auto c = clf.classify_blob(windows_picking({1, 2}), "x");
  auto more = windows_picking({1, 2});
  // 4000 bytes of 255 would tie and pick class 0 if they were counted as a window, so an unchanged
  // result shows that they were left out.
  more.resize(more.size() + 4000, 255);
  EXPECT_EQ(clf.classify_blob(more, "x").result, c.result);
}

TEST(PcaClassifier, LabelsOfChosenClasses) {
  const struct {
    const char* name;
    std::string labels;
    std::set<std::string> expected;
  } cases[] = {
      {"short label list", R"({"tags": [], "scenarios": {"1": ["zero", "one"]}})", {"zero", "???"}},
      {"scenario without labels", R"({"tags": [], "scenarios": {"2": ["a", "b", "c"]}})", {"???"}},
      {"duplicate labels collapse", R"({"tags": [], "scenarios": {"1": ["x", "y", "x"]}})", {"x"}},
      {"unknown keys ignored", R"({"tags": [], "extra": 1, "scenarios": {"1": ["a", "b", "c"]}})", {"a", "c"}},
  };
  TempDir files;
  write_file(files / "f", windows_picking({0, 2, 0, 2, 0, 2, 0, 2}));
  for (const auto& tc : cases) {
    TempDir lib;
    make_lib(lib, picker_model(3), tc.labels);
    PCAClassifier clf(lib.path(), 4096, 1);
    EXPECT_EQ(clf.classify_file(files / "f").extensions, tc.expected) << tc.name;
  }
}

TEST(PcaClassifier, NaNNeverWins) {
  TempDir lib, files;
  // Class 0 is always NaN: every window goes to the largest of bytes 1 and 2.
  json bias = "AADAfwAAAAAAAAAA";  // [NaN, 0, 0] as little-endian float32
  make_lib(lib, picker_model(3, bias));
  PCAClassifier clf(lib.path(), 4096, 1);
  // The four windows that mark byte 0 leave classes 1 and 2 tied at zero, so they go to class 1.
  // With its own two windows that makes 6 of 8, or 75 percent.
  write_file(files / "f", windows_picking({0, 0, 0, 0, 1, 1, 2, 2}));
  auto c = clf.classify_file(files / "f");
  EXPECT_EQ(c.result, (Result{{1, 75.0f}, {2, 25.0f}, {0, 0.0f}}));
}

TEST(PcaClassifier, ConstructionFailures) {
  TempDir files;
  const struct {
    const char* name;
    // Builds the broken library for one case in a fresh directory, so no leftovers from another
    // case can hide the failure.
    std::function<void(const TempDir&)> setup;
    // The expected messages from the outermost inward. "{lib}" stands for the temporary directory,
    // whose path is known only at run time.
    std::vector<std::string> chain_start;
    std::optional<OqErrorKind> kind;
  } cases[] = {
      {"no label file",
       [](const TempDir& lib) { write_file(lib.path() / "models" / "pca" / "4096_1.json", picker_model(3).dump()); },
       {"BUG: model component `{lib}/models/pca/labels.json` missing."},
       OqErrorKind::Io},
      {"labels not JSON",
       [](const TempDir& lib) { make_lib(lib, picker_model(3), "[1, 2"); },
       {"BUG: model component `{lib}/models/pca/labels.json` missing.",
        "BUG: Failed to parse model labels: {lib}/models/pca/labels.json"},
       OqErrorKind::Json},
      {"labels without scenarios",
       [](const TempDir& lib) { make_lib(lib, picker_model(3), R"({"tags": []})"); },
       {"BUG: model component `{lib}/models/pca/labels.json` missing."},
       OqErrorKind::Json},
      {"duplicated tags",
       [](const TempDir& lib) { make_lib(lib, picker_model(3), R"({"tags": [], "tags": [], "scenarios": {}})"); },
       {"BUG: model component `{lib}/models/pca/labels.json` missing."},
       OqErrorKind::Json},
      {"tags of the wrong type",
       [](const TempDir& lib) { make_lib(lib, picker_model(3), R"({"tags": "x", "scenarios": {}})"); },
       {"BUG: model component `{lib}/models/pca/labels.json` missing."},
       OqErrorKind::Json},
      {"no model file",
       [](const TempDir& lib) { write_file(lib.path() / "models" / "pca" / "labels.json", kLabels); },
       {"BUG: model component `{lib}/models/pca` (4096, 1)  missing.", "Model file 4096_1.json not found"},
       OqErrorKind::ModelFileNotFound},
      {"model it cannot load",
       [](const TempDir& lib) {
         json m = picker_model(3);
         m["layers"][0]["type"] = "lstm";
         make_lib(lib, m);
       },
       {"BUG: model component `{lib}/models/pca` (4096, 1)  missing.",
        "Unable to load model: {lib}/models/pca/4096_1.json"},
       OqErrorKind::UnableToLoadModel},
  };
  for (const auto& tc : cases) {
    TempDir lib;
    tc.setup(lib);
    auto t = thrown_by([&] { PCAClassifier clf(lib.path(), 4096, 1); });
    EXPECT_EQ(t.kind, tc.kind) << tc.name << ": " << t.joined();
    // Deeper causes may follow the listed ones, so only a minimum length is required; it also
    // keeps the indexing below in range.
    ASSERT_GE(t.chain.size(), tc.chain_start.size()) << tc.name;
    for (std::size_t i = 0; i < tc.chain_start.size(); ++i) {
      std::string want = tc.chain_start[i];
      // The 5 is the length of "{lib}". Only the first occurrence is replaced, which is enough
      // because no expected message contains it twice.
      if (auto at = want.find("{lib}"); at != std::string::npos) want.replace(at, 5, lib.path().string());
      EXPECT_EQ(t.chain[i], want) << tc.name;
    }
  }
}

// Paths that are not regular files must give a typed error; which kind is left open.
TEST(PcaClassifier, OnlyRegularFiles) {
  TempDir lib, files;
  make_lib(lib, picker_model(3));
  PCAClassifier clf(lib.path(), 4096, 1);
  write_file(files / "real", windows_picking({1, 2}));
  std::filesystem::create_symlink(files / "real", files / "link");
  // The pipe has no writer, so an ordinary blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((files / "pipe").c_str(), 0600), 0);
  for (const char* name : {"missing", "link", "pipe"}) {
    auto t = thrown_by([&] { (void)clf.classify_file(files / name); });
    EXPECT_TRUE(t.kind.has_value()) << name;
  }
  // Shows that the link was refused for being a link, since its target classifies without an
  // error.
  EXPECT_NO_THROW((void)clf.classify_file(files / "real"));
}

}  // namespace
}  // namespace quorv::ai
