/*
 * Decodes byte strings one UTF-8 sequence at a time. A single decoder measures and checks the
 * sequence at the front; validation, lossy conversion and quoting loop on it and drop the bytes it
 * accepted. They differ only in what a result of 0 means: validation stops, the other two emit a
 * substitute, skip one byte and try again from the next.
 */
#include "quorv/src/vey/util/text.hpp"

#include <cstdint>
#include <fmt/format.h>

namespace quorv::vey::util {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, char32_t* out) {
  // Reads the first byte unchecked, so `s` must not be empty; the loops below test for that before
  // each call.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` refuses overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 gives the surrogate
  // 0xD800, and F4 90 80 80 gives 0x110000, past the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  char32_t cp;
  while (!bytes.empty()) {
    const auto n = utf8_sequence(bytes, &cp);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

std::string to_string_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp;
  while (!bytes.empty()) {
    const auto n = utf8_sequence(bytes, &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not the length the lead byte announced, so a valid character right after a
      // broken lead survives. A cut-short E2 82 becomes two replacement characters.
      bytes.remove_prefix(1);
    } else {
      out.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  return out;
}

std::string path_to_string_lossy(const std::filesystem::path& path) { return to_string_lossy(path.native()); }

std::string debug_quote(std::string_view bytes) {
  std::string out = "\"";
  char32_t cp;
  while (!bytes.empty()) {
    const auto n = utf8_sequence(bytes, &cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(bytes[0]));
      bytes.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(bytes.substr(0, n));
        }
    }
    bytes.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string debug_quote_path(const std::filesystem::path& path) { return debug_quote(path.native()); }

}  // namespace quorv::vey::util
