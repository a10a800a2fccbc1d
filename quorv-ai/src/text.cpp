/*
 * Converts byte strings that may not be valid UTF-8 into clean text, lower case, quoted form and
 * float text. Input goes through decode_one, which turns bad sequences into U+FFFD, and comes back
 * out through encode_one. Lower-casing works on the code points between those two steps, while
 * quoting works on the bytes of the repaired string.
 */
#include "quorv-ai/src/text.hpp"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

namespace quorv::ai {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; invalid or truncated sequences give U+FFFD and advance by the
// longest valid prefix (at least one byte), as the usual lossy decoders do.
char32_t decode_one(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // These bounds apply to the second byte, where some lead bytes allow a narrower range than 80 to
  // BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // E0 needs A0 or more to rule out overlong forms, and ED stops at 9F to keep out surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    // F0 needs 90 or more against overlong forms, and F4 stops at 8F so that nothing exceeds
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return kReplacement;
    }
    auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) {
      // The offending byte is not consumed: E2 41 gives U+FFFD and then "A".
      i = j;
      return kReplacement;
    }
    // Later bytes use the full continuation range. For E2 82 AC, cp goes from 0x02 to 0x82 to
    // 0x20AC.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

// Performs no range check and relies on callers for valid code points. U+0307, for instance,
// becomes CC 87.
void encode_one(char32_t cp, std::string& out) {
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

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: one invalid byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) encode_one(decode_one(bytes, i), out);
  return out;
}

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = decode_one(text, i);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (cp == 0x0130) {
      // Capital I with dot above lowers to two code points.
      out += 'i';
      encode_one(0x0307, out);
      continue;
    } else if (loc != static_cast<locale_t>(0)) {
      // Uses the explicit locale, so the result does not depend on the process's current one; if
      // it could not be created, non-ASCII letters stay unchanged.
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    encode_one(cp, out);
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // After the lossy pass, bytes of multi-byte characters are 0x80 or above and fall through to the
  // plain append, so walking byte by byte is enough.
  for (char c : utf8_lossy(text)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast keeps bytes from 0x80 up from comparing as negative, and so as control
        // characters, where char is signed.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string debug_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", value);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace quorv::ai
