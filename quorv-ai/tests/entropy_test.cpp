/*
 * Checks two scores of a classification: internal_entropy, which judges one result by itself, and
 * interior_entropy, which compares a result with another one. Tables of hand-built naive and
 * neural results hold the expected numbers. The naive tables and the neural interior table call
 * the concrete type first and then Output, so the wrapper has to pass the call on without changing
 * the score. Error cases go through thrown_by, which turns an exception and its causes into a
 * value that the test can inspect. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorv-ai/src/engine.hpp"
#include "quorv-ai/src/output.hpp"
#include "quorv-ai/tests/helpers.hpp"

namespace quorv::ai {
namespace {

using test::thrown_by;

NaiveClassification naive(std::string desc, std::optional<std::string> ext, std::vector<std::string> exts,
                          std::string mime) {
  return NaiveClassification{std::move(desc), std::move(ext), std::move(exts), Mime(std::move(mime))};
}

// The scenario is the last parameter here but the first member of the result, so that it can
// default to 1. Two results built without it are therefore comparable, and a mismatch has to be
// asked for. Passing {} for exts gives an absent set, which differs from the empty set some rows
// spell out.
PCAClassification pca(std::vector<PCAClassification::ClassPercent> result, std::optional<std::string> ext,
                      std::optional<std::set<std::string>> exts, std::uint8_t scenario = 1) {
  return PCAClassification{scenario, std::move(result), std::move(ext), std::move(exts)};
}

struct NaiveInternalCase {
  const char* name;
  NaiveClassification c;
  float expected;
};

// Several rows satisfy more than one rule, so they fix the order as well as the values. "data"
// scores 3 although "bin" is listed. The lookup in the list is exact: "PDF" misses "pdf" and falls
// through to the search in the description, which gives 0.1 when found and 0.45 when not. A listed
// extension gives 0 even with a MIME type that would otherwise count against it.
TEST(NaiveEntropy, InternalRulesInOrder) {
  const NaiveInternalCase cases[] = {
      {"data wins over a matching extension", naive("data", "bin", {"bin"}, "text/plain"), 3.0f},
      {"extension listed", naive("PDF document", "pdf", {"pdf"}, "application/x-unknown"), 0.0f},
      {"capital extension found in the description", naive("PDF document, version 1.4", "PDF", {"pdf"}, "x/y"), 0.1f},
      {"capital extension not in the description", naive("Zip archive", "PDF", {"pdf"}, "x/y"), 0.45f},
      {"name ending in a dot", naive("some text", "", {"txt"}, "x/y"), 0.1f},
      {"empty extension listed", naive("some text", "", {"a", ""}, "x/y"), 0.0f},
      {"non-ASCII extension lower-cased", naive("Ärger report", "ÄRGER", {"???"}, "x/y"), 0.1f},
      {"very long lines", naive("ASCII text, with very long lines (600)", "log", {"???"}, "text/plain"), 0.5f},
      {"long lines rule is case-sensitive", naive("ascii TEXT, WITH very long lines", "log", {"???"}, "text/plain"),
       0.0f},
      {"accepted MIME without extension", naive("ASCII text", std::nullopt, {"???"}, "text/plain; charset=us-ascii"),
       0.0f},
      {"unknown MIME", naive("ASCII text", std::nullopt, {"???"}, "text/x-nothing"), 0.45f},
  };
  for (const auto& tc : cases) {
    EXPECT_FLOAT_EQ(tc.c.internal_entropy(), tc.expected) << tc.name;
    EXPECT_FLOAT_EQ(Output(tc.c).internal_entropy(), tc.expected) << tc.name;
  }
}

// self is the newer result and other the older one; the score is not symmetric.
struct NaiveInteriorCase {
  const char* name;
  NaiveClassification self, other;
  float expected;
};

// In the first row both descriptions are "data", so the rule for new data must run before the one
// for equal descriptions, or the score would be 0 instead of 3. The last row has the same "data"
// on the older side and gives just 1.
TEST(NaiveEntropy, InteriorRulesInOrder) {
  const NaiveInteriorCase cases[] = {
      {"new data", naive("data", "txt", {"txt"}, "text/plain"), naive("data", "txt", {"txt"}, "text/plain"), 3.0f},
      {"same description", naive("ASCII text", "txt", {"x"}, "a/b"), naive("ASCII text", "c", {"y"}, "c/d"), 0.0f},
      {"unknown extensions, same accepted MIME", naive("ASCII text", "txt", {"???"}, "text/plain; charset=us-ascii"),
       naive("UTF-8 Unicode text", "txt", {"???"}, "text/plain; charset=us-ascii"), 0.0f},
      {"unknown extensions, same MIME not accepted", naive("A", "txt", {"???"}, "text/x-nothing"),
       naive("B", "txt", {"???"}, "text/x-nothing"), 1.0f},
      {"unknown extensions, different MIME", naive("A", "txt", {"???"}, "text/plain"),
       naive("B", "txt", {"???"}, "text/html"), 1.0f},
      {"only the newer one unknown", naive("A", "txt", {"???"}, "text/plain"), naive("B", "txt", {"txt"}, "text/plain"),
       1.0f},
      {"old data, new text", naive("ASCII text", "txt", {"???"}, "text/plain"), naive("data", "txt", {"???"}, "x/y"),
       1.0f},
  };
  for (const auto& tc : cases) {
    EXPECT_FLOAT_EQ(tc.self.interior_entropy(tc.other), tc.expected) << tc.name;
    EXPECT_FLOAT_EQ(Output(tc.self).interior_entropy(Output(tc.other)), tc.expected) << tc.name;
  }
}

struct PcaInteriorCase {
  const char* name;
  PCAClassification self, other;
  float expected;
};

// Classes are paired by index, not by position: in the partial move both lists start with 60, yet
// the expected 0.004 comes from 60 against 40 for class 0 and 40 against 60 for class 1. An
// unexpected extension multiplies the movement by 1.25 and adds 0.35, so a full swap goes from 2
// to 2.85 and an unmoved result from 0 to 0.35. The extension is judged on self: the row without a
// displayed one scores 0.35 although other has "txt" in its set.
TEST(PcaEntropy, InteriorRules) {
  const std::set<std::string> txt = {"txt"};
  const std::set<std::string> gz = {"gz"};
  const PcaInteriorCase cases[] = {
      {"complete swap", pca({{3, 100.0f}, {0, 0.0f}}, "txt", txt), pca({{3, 0.0f}, {0, 100.0f}}, "txt", txt), 2.0f},
      {"identical, extension expected", pca({{1, 50.0f}, {0, 50.0f}}, "txt", txt),
       pca({{1, 50.0f}, {0, 50.0f}}, "txt", txt), 0.0f},
      {"identical, extension not expected", pca({{1, 50.0f}, {0, 50.0f}}, "txt", gz),
       pca({{1, 50.0f}, {0, 50.0f}}, "txt", gz), 0.35f},
      {"identical, no displayed extension", pca({{1, 100.0f}}, std::nullopt, txt), pca({{1, 100.0f}}, "txt", txt),
       0.35f},
      {"identical, empty extension set", pca({{1, 100.0f}}, "txt", std::set<std::string>{}),
       pca({{1, 100.0f}}, "txt", txt), 0.0f},
      // |60-40| * 2 / 100 = 0.4 for both classes: m = 0.8 / 200.
      {"partial move", pca({{0, 60.0f}, {1, 40.0f}}, "txt", txt), pca({{1, 60.0f}, {0, 40.0f}}, "txt", txt), 0.004f},
      {"classes only in one result are skipped", pca({{0, 100.0f}, {7, 0.0f}}, "txt", txt),
       pca({{0, 100.0f}}, "txt", txt), 0.0f},
      {"moved and unexpected", pca({{3, 100.0f}, {0, 0.0f}}, "txt", gz), pca({{3, 0.0f}, {0, 100.0f}}, "txt", gz),
       2.0f * 1.25f + 0.35f},
  };
  for (const auto& tc : cases) {
    EXPECT_NEAR(tc.self.interior_entropy(tc.other), tc.expected, 1e-6) << tc.name;
    EXPECT_NEAR(Output(tc.self).interior_entropy(Output(tc.other)), tc.expected, 1e-6) << tc.name;
  }
}

TEST(PcaEntropy, FailuresAreErrors) {
  auto t = thrown_by([] { (void)pca({{0, 100.0f}}, "a", {}, 1).interior_entropy(pca({{0, 100.0f}}, "a", {}, 2)); });
  // A kind is set only after a message was stored, so passing this assertion also guarantees that
  // front() below has an element.
  ASSERT_EQ(t.kind, OqErrorKind::ScenarioMismatch);
  EXPECT_EQ(t.chain.front(), "Scenario mismatch while retrieving labels 1 != 2");

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Just the presence of a kind is required, which means an OqError was thrown; which kind it is
  // stays open.
  t = thrown_by([&] { (void)pca({{0, nan}}, "a", {}).interior_entropy(pca({{0, 50.0f}}, "a", {})); });
  EXPECT_TRUE(t.kind.has_value()) << "a NaN percent must not become a score";

  t = thrown_by([] { (void)Output(pca({}, "a", {})).internal_entropy(); });
  EXPECT_TRUE(t.kind.has_value()) << "an empty result has no score";
}

// A NaN top percent scores 0 here, whereas the comparison of two results throws on NaN. An absent
// or empty extension set gives no penalty, but a filled set does as soon as the displayed
// extension is missing or not in it.
TEST(OutputEntropy, InternalOfNeuralResults) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    PCAClassification c;
    float expected;
  } cases[] = {
      {"NaN top percent", pca({{0, nan}}, std::nullopt, std::nullopt), 0.0f},
      {"no displayed extension", pca({{0, 100.0f}}, std::nullopt, std::set<std::string>{"txt"}), 0.35f},
      {"no extension set", pca({{0, 100.0f}}, "txt", std::nullopt), 0.0f},
      {"empty extension set", pca({{0, 100.0f}}, "txt", std::set<std::string>{}), 0.0f},
      {"extension expected", pca({{0, 100.0f}}, "txt", std::set<std::string>{"txt", "csv"}), 0.0f},
      {"extension not expected", pca({{0, 100.0f}}, "txt", std::set<std::string>{"enc"}), 0.35f},
  };
  for (const auto& tc : cases) EXPECT_FLOAT_EQ(Output(tc.c).internal_entropy(), tc.expected) << tc.name;
}

TEST(OutputEntropy, UnknownAndMismatchedValues) {
  auto t = thrown_by([] { (void)Output().internal_entropy(); });
  // Stops the test before the indexing below if the chain is shorter than two messages.
  ASSERT_EQ(t.chain.size(), 2u);
  EXPECT_EQ(t.chain[0], "Unknown classifier: Unknown");
  EXPECT_EQ(t.chain[1], "Unknown Classification");
  EXPECT_EQ(t.kind, OqErrorKind::UnknownClassification);

  // The message names self first and other second, hence the naive and pca pair in both
  // directions. Two unknown values are a mismatch too, although their types are equal.
  struct Case {
    Output self, other;
    const char* text;
  } cases[] = {
      {Output(naive("a", "b", {}, "c")), Output(pca({{0, 1.0f}}, "a", {})), "Classification mismatch naive != pca"},
      {Output(pca({{0, 1.0f}}, "a", {})), Output(naive("a", "b", {}, "c")), "Classification mismatch pca != naive"},
      {Output(), Output(), "Classification mismatch unknown != unknown"},
      {Output(naive("a", "b", {}, "c")), Output(), "Classification mismatch naive != unknown"},
  };
  for (const auto& tc : cases) {
    t = thrown_by([&] { (void)tc.self.interior_entropy(tc.other); });
    EXPECT_EQ(t.kind, OqErrorKind::ClassificationMismatch);
    ASSERT_FALSE(t.chain.empty());
    EXPECT_EQ(t.chain.front(), tc.text);
  }
}

}  // namespace
}  // namespace quorv::ai
