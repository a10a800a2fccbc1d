/*
 * Checks UTF-8 validation, two lossy conversions, single-step decoding and quoted debug output
 * against byte sequences at the edges of the encoding. The functions are also held to each other:
 * decoding step by step and re-encoding must give the same text as converting the whole string at
 * once.
 */
#include "quorv-logger/src/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Text, ValidityRejectsOverlongSurrogateAndOutOfRange) {
  EXPECT_TRUE(quorv::text::is_valid_utf8(""));
  // Walks the limits of the valid ranges: U+0080, U+0800, U+D7FF, U+10000 and U+10FFFF. Several of
  // the rejected strings lie one step outside them, such as `\xed\xa0\x80`, the first surrogate.
  EXPECT_TRUE(quorv::text::is_valid_utf8("a\xc2\x80\xe0\xa0\x80\xed\x9f\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"));
  for (const char* bad : {"\x80", "\xc0\xaf", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
                          "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", "\xe2\x82", "\xff"}) {
    EXPECT_FALSE(quorv::text::is_valid_utf8(bad)) << bad;
  }
}

TEST(Text, LossyFormsDifferOnlyInHowManyReplacementsAnInvalidRunGets) {
  struct Case {
    std::string in, maximal, bytewise;
  };
  const std::string r = kFffd;
  const std::vector<Case> cases = {
      {"plain \xc3\xa9", "plain \xc3\xa9", "plain \xc3\xa9"},
      {"a\xff"
       "b",
       "a" + r + "b", "a" + r + "b"},
      // A truncated sequence is one maximal invalid prefix.
      {"\xe2\x82"
       "x",
       r + "x", r + r + "x"},
      {"\xf0\x9f\x98", r, r + r + r},
      // A lead byte that cannot start any sequence stands alone.
      {"\xc0\xaf", r + r, r + r},
      {"\xed\xa0\x80", r + r + r, r + r + r},
      {"\xe0\xa0", r, r + r},
  };
  for (const auto& c : cases) {
    // The maximal form replaces a truncated prefix once, the bytewise form once per byte:
    // `\xe2\x82` gives one against two. They agree on `\xed\xa0\x80`, since `\xa0` cannot follow
    // `\xed` and each byte stands alone.
    EXPECT_EQ(quorv::text::to_utf8_lossy(c.in), c.maximal) << c.in;
    EXPECT_EQ(quorv::text::to_utf8_lossy_bytewise(c.in), c.bytewise) << c.in;
  }
}

TEST(Text, DecodeLossyAdvancesLikeTheLossyConversion) {
  // The literal is split because a hex escape takes every hex digit after it, so `\x82B` would be
  // a single escape.
  const std::string in =
      "A\xe2\x82\xac\xe2\x82"
      "B\xf0\x9f\x98\x80";
  std::vector<char32_t> cps;
  std::string reencoded;
  // The loop has no increment: decode_lossy moves i past the bytes it consumed.
  for (std::size_t i = 0; i < in.size();) {
    char32_t cp = quorv::text::decode_lossy(in, i);
    cps.push_back(cp);
    quorv::text::append_utf8(cp, reencoded);
  }
  EXPECT_EQ(cps, (std::vector<char32_t>{U'A', 0x20AC, 0xFFFD, U'B', 0x1F600}));
  EXPECT_EQ(reencoded, quorv::text::to_utf8_lossy(in));
}

TEST(Text, DebugQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a \"b\"\\c", R"("/a \"b\"\\c")"},
      {"\0\x01\x7f\t\n\r"s, R"("\0\u{1}\u{7f}\t\n\r")"},
      {"caf\xc3\xa9 \xc2\x9b", "\"caf\xc3\xa9 \xc2\x9b\""},
      {"\xff\xc0\x80", R"("\xff\xc0\x80")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quorv::text::debug_quote(in), out);
  // The style changes only the case of the digits in escaped invalid bytes.
  EXPECT_EQ(quorv::text::debug_quote("\xff\xed\xa0\x80", quorv::text::Quote::DebugUpperHex), R"("\xFF\xED\xA0\x80")");
}

TEST(Text, DebugQuoteStyles) {
  using quorv::text::Quote;
  // One input through every style: quote, NUL, a control character, DEL, é and a byte that is not UTF-8.
  const std::string in = "\"\\\0\x01\x7f\n\xc3\xa9\xff"s;
  const std::pair<Quote, std::string> cases[] = {
      {Quote::Debug, R"("\"\\\0\u{1}\u{7f}\n)"
                     "\xc3\xa9"
                     R"(\xff")"},
      {Quote::DebugUpperHex, R"("\"\\\0\u{1}\u{7f}\n)"
                             "\xc3\xa9"
                             R"(\xFF")"},
      {Quote::Lossy, R"("\"\\\u{0}\u{1}\u{7f}\n)"
                     "\xc3\xa9\xef\xbf\xbd\""},
      {Quote::ControlBytes, R"("\"\\\x00\x01\x7f\n)"
                            "\xc3\xa9\xff\""},
      {Quote::Minimal, "\"\\\"\\\\\0\x01\x7f\n\xc3\xa9\xef\xbf\xbd\""s},
  };
  for (const auto& [style, out] : cases) EXPECT_EQ(quorv::text::debug_quote(in, style), out) << static_cast<int>(style);
}

}  // namespace
