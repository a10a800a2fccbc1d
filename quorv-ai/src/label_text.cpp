/*
 * Lower-cases text by code point and formats floats for display, leaving UTF-8 decoding, encoding
 * and quoting to quorv::text.
 */
#include "quorv-ai/src/label_text.hpp"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "quorv-logger/src/utf8.hpp"

namespace quorv::ai {

namespace {

// Created once on first use and kept for the life of the process; null if the platform has no
// "C.UTF-8".
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8_locale();
  // The loop has no increment of its own: decode_lossy moves i forward.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = quorv::text::decode_lossy(text, i);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (cp == 0x0130) {
      // Capital I with dot above lowers to two code points.
      out += 'i';
      quorv::text::append_utf8(0x0307, out);
      continue;
    } else if (loc != static_cast<locale_t>(0)) {
      // Without the locale, non-ASCII characters keep their case.
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    quorv::text::append_utf8(cp, out);
  }
  return out;
}

std::string debug_quoted(std::string_view text) { return quorv::text::debug_quote(text, quorv::text::Quote::Lossy); }

std::string debug_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", value);
  // A bare "100" becomes "100.0", while "62.5" and exponent forms stay as they are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace quorv::ai
