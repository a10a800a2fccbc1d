/*
 * Checks, repairs, decodes and quotes UTF-8 on top of one strict decoder that returns length 0 for
 * anything malformed. The scanning loops advance by that length, or by at least one byte on
 * failure, so they always finish. An index passed in must lie inside the text, because the first
 * byte is read unchecked.
 */
#include "quorv-logger/src/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace quorv::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the longest prefix at s[i] that could start a valid sequence (at least 1).
std::size_t invalid_prefix(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could start only overlong forms and bytes above 0xF4 only values past U+10FFFF,
  // so these fall through to a length of 1, as do stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Only the second byte has a narrowed range: it rules out overlong forms after 0xE0 and 0xF0,
    // surrogates after 0xED and values past U+10FFFF after 0xF4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  // E2 82 41 gives 2, since 82 fits and 41 does not; ED A0 80 gives 1, since A0 is above the limit
  // of 9F.
  for (std::size_t k = 0; k < need && i + n < s.size(); ++k) {
    unsigned char x = b(i + n);
    if (k == 0 ? (x < lo || x > hi) : (x & 0xC0) != 0x80) break;
    ++n;
  }
  return n;
}

// Valid sequences copied, invalid ones replaced: a whole invalid prefix per U+FFFD when `maximal`, else
// each byte.
std::string lossy(std::string_view bytes, bool maximal) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i, cp);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // For E2 82 41 the maximal form yields one U+FFFD and "A", the bytewise form two and "A".
      i += maximal ? invalid_prefix(bytes, i) : 1;
    }
  }
  return out;
}

}  // namespace

std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t value;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this length; C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    len = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Subtracting cannot wrap, as i is below the size; i + len might.
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // `cp` is written only on success, so after a 0 the caller's value is unchanged.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  cp = value;
  return len;
}

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t decode_lossy(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  std::size_t n = utf8_sequence(s, i, cp);
  if (n > 0) {
    i += n;
    return cp;
  }
  i += invalid_prefix(s, i);
  return 0xFFFD;
}

// The caller must pass a code point up to U+10FFFF that is not a surrogate; nothing here checks
// it. U+20AC becomes E2 82 AC.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_utf8_lossy(std::string_view bytes) { return lossy(bytes, true); }

std::string to_utf8_lossy_bytewise(std::string_view bytes) { return lossy(bytes, false); }

std::string debug_quote(std::string_view bytes, Quote style) {
  const bool lossy_first = style == Quote::Lossy || style == Quote::Minimal;
  // `text` may view this string, so it has to live as long as the loop.
  const std::string lossy_text = lossy_first ? to_utf8_lossy(bytes) : std::string();
  const std::string_view text = lossy_first ? std::string_view(lossy_text) : bytes;
  const bool by_byte = style == Quote::ControlBytes;
  std::string out = "\"";
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    // n stays 1 here. Bytes from 0x80 up do not count as control, so multi-byte characters pass
    // through intact, one byte at a time.
    if (by_byte) {
      cp = static_cast<unsigned char>(text[i]);
    } else if ((n = utf8_sequence(text, i, cp)) == 0) {
      const auto byte = static_cast<unsigned char>(text[i]);
      out += style == Quote::DebugUpperHex ? fmt::format("\\x{:02X}", byte) : fmt::format("\\x{:02x}", byte);
      ++i;
      continue;
    }
    // Only the ASCII controls and DEL count; U+0085, for example, is copied as it is.
    const bool control = cp < 0x20 || cp == 0x7F;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (style == Quote::Minimal || !control) {
      out.append(text.substr(i, n));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\0' && (style == Quote::Debug || style == Quote::DebugUpperHex)) {
      out += "\\0";
    } else if (by_byte) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace quorv::text
