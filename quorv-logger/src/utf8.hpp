// UTF-8 helpers shared by every component: validity, lossy conversion, the quoted debug form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorv::text {

// Length of the well-formed UTF-8 sequence at s[i] (its code point in `cp`), or 0 when there is none:
// overlong forms, surrogates, code points above U+10FFFF and truncated sequences give 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp);

bool is_valid_utf8(std::string_view bytes);

// Decodes the code point at s[i] and advances `i`; an invalid sequence gives U+FFFD and advances by its
// longest prefix that could start a valid sequence (at least one byte).
char32_t decode_lossy(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of `cp`.
void append_utf8(char32_t cp, std::string& out);

// Each invalid sequence (longest prefix that could start a valid one) replaced by one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Each byte that is not part of a valid sequence replaced by its own U+FFFD.
std::string to_utf8_lossy_bytewise(std::string_view bytes);

// The styles of the double-quoted debug form. Each escapes '"' and '\\'; they differ in the rest, so
// each component keeps the text its messages have always had.
enum class Quote {
  // \n \r \t \0, \u{..} for other control characters, \xnn for bytes that are not UTF-8.
  Debug,
  // Debug with \xNN in upper case.
  DebugUpperHex,
  // The text read as lossy UTF-8 first (U+FFFD for what is not UTF-8); \n \r \t, \u{..} for other
  // control characters (NUL included).
  Lossy,
  // Byte by byte: \n \r \t, \xnn for other control bytes and DEL; every other byte as it is.
  ControlBytes,
  // The text read as lossy UTF-8; nothing but '"' and '\\' escaped.
  Minimal,
};

// `bytes` double-quoted in the given style.
std::string debug_quote(std::string_view bytes, Quote style = Quote::Debug);

}  // namespace quorv::text
