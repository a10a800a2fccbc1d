// Semantic versions: what parses, and the order of versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorv/src/vey/config/semver.hpp"

namespace {

using quorv::vey::config::SemVer;

// Version strings are parsed and then either printed back or compared. SemVer::parse returns an
// optional that is empty when any part of the text does not fit, including stray characters before
// or after the version. Accepted texts must survive the round trip through to_string unchanged,
// and the ordering test relies on the same parser to build its operands.
TEST(SemVer, ParsesWholeVersionsOnly) {
  // The last entry is the largest unsigned 64-bit number. Leading zeros are allowed in build
  // metadata ("+001") but not in the three main numbers or a numeric pre-release part ("-01").
  const std::vector<std::string> good = {"0.0.0",
                                         "1.0.8",
                                         "1.0.8-rc4",
                                         "10.20.30",
                                         "1.0.0-alpha.1",
                                         "1.0.0-0.3.7",
                                         "1.0.0-x-y-z.--",
                                         "1.0.0+20130313144700",
                                         "1.0.0-beta+exp.sha.5114f85",
                                         "1.0.0+001",
                                         "18446744073709551615.0.0"};
  for (const auto& text : good) {
    const auto v = SemVer::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->to_string(), text);
  }
  // 18446744073709551616 is one more than 64 bits can hold and must be refused, not wrapped to 0.
  const std::vector<std::string> bad = {"",
                                        "1",
                                        "1.0",
                                        "1.0.9\n",
                                        " 1.0.9",
                                        "v1.0.9",
                                        "1.0.9 ",
                                        "01.0.0",
                                        "1.00.0",
                                        "1.0.00",
                                        "1.0.0-",
                                        "1.0.0+",
                                        "1.0.0-01",
                                        "1.0.0-a..b",
                                        "1.0.0-a_b",
                                        "1.0.0+a..b",
                                        "1.0.0.0",
                                        "1.0.x",
                                        "18446744073709551616.0.0",
                                        "-1.0.0",
                                        "1.0.0-rc4\r"};
  for (const auto& text : bad) EXPECT_FALSE(SemVer::parse(text)) << text;
}

// Numeric pre-release parts compare as numbers (2 before 10) and rank below words, a longer list
// beats its own prefix, and a release follows its pre-releases. Build metadata counts here too,
// unlike in SemVer precedence: rc4 < rc4+1 < rc4+01 < rc4+a.
TEST(SemVer, OrdersByNumbersThenPreReleaseThenBuild) {
  // Each version ranks below the next.
  const std::vector<std::string> ascending = {
      "1.0.7",       "1.0.8-0",   "1.0.8-2",     "1.0.8-10",     "1.0.8-alpha", "1.0.8-alpha.1", "1.0.8-alpha.beta",
      "1.0.8-beta",  "1.0.8-rc4", "1.0.8-rc4+1", "1.0.8-rc4+01", "1.0.8-rc4+a", "1.0.8-rc5",     "1.0.8",
      "1.0.8+build", "1.0.9",     "1.1.0",       "1.10.0",       "2.0.0"};
  // Only neighbours are compared, 18 pairs for 19 versions, so a new entry must go in at its exact
  // rank.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = SemVer::parse(ascending[i]);
    const auto b = SemVer::parse(ascending[i + 1]);
    // Both must have parsed before they are dereferenced below.
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(*SemVer::parse("1.0.8-rc4"), *SemVer::parse("1.0.8-rc4"));
}

}  // namespace
