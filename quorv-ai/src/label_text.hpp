// Text of labels and messages: lossy UTF-8, Unicode lower case, debug quoting, floats for display.
#pragma once

#include <string>
#include <string_view>

#include "quorv-logger/src/utf8.hpp"

namespace quorv::ai {

// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) { return quorv::text::to_utf8_lossy(bytes); }

// Lower-case form by the Unicode simple case mapping (input read as lossy UTF-8).
std::string to_lower_unicode(std::string_view text);

// Double-quoted form with escapes for quotes, backslashes and control characters.
std::string debug_quoted(std::string_view text);

// A float as "100.0", "62.5", "NaN", "inf".
std::string debug_float(float value);

}  // namespace quorv::ai
