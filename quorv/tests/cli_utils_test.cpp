// Small helpers of the command line: key/value splitting, strict numbers, debug quoting.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "quorv/src/vey/cli/utils.hpp"
#include "quorv/src/vey/util/path_text.hpp"

namespace {

using quorv::vey::cli::utils::parse_key_val;
using quorv::vey::cli::utils::parse_u64;

TEST(CliUtils, ParseKeyVal) {
  // Only the first "=" splits, so "a=b=c" keeps "b=c" as its value. Without any "=" the value is
  // "true", even for empty text, while "a=" gives an empty one.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
      {"a=b", {"a", "b"}},          {"a=b=c", {"a", "b=c"}}, {"a=", {"a", ""}},
      {"quiet", {"quiet", "true"}}, {"", {"", "true"}},      {"=v", {"", "v"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_key_val(text), expected) << text;
}

TEST(CliUtils, ParseU64IsStrict) {
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; one more must be refused, not
  // wrapped to 0. A leading "+" is accepted but needs a digit after it.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"1", 1},
      {"+5", 5},
      {"18446744073709551615", 18446744073709551615u},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_u64(text), expected) << text;
}

TEST(Text, DebugQuoteAndLossy) {
  using quorv::vey::util::debug_quote;
  using quorv::vey::util::is_valid_utf8;
  using quorv::vey::util::to_string_lossy;
  // The control character case passes its length, because the leading NUL would otherwise end the
  // literal at once.
  const std::vector<std::pair<std::string, std::string>> quoted = {
      {"/mnt/x", "\"/mnt/x\""},          {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""}, {std::string("\0\x01\x7f", 3), "\"\\0\\u{1}\\u{7f}\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},      {"\xff", "\"\\xff\""},
  };
  for (const auto& [in, out] : quoted) EXPECT_EQ(debug_quote(in), out);
  // The literal is split because "b" is a hex digit and would be read as part of the \xff escape.
  EXPECT_EQ(to_string_lossy("a\xff"
                            "b\xc3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("\xe2\x82\xac\xf0\x9f\x98\x80"));
  // In order: an overlong NUL, a surrogate, a value above 0x10FFFF and a three-byte sequence
  // missing its last byte.
  for (const char* bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) EXPECT_FALSE(is_valid_utf8(bad));
}

}  // namespace
