// Event formatters of the console and file channels.
#pragma once

#include <string>
#include <string_view>

#include "quorv-logger/src/config.hpp"
#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/layer.hpp"
#include "quorv-logger/src/utf8.hpp"

namespace quorv::logger {

// Control characters (C0, DEL, C1) and bytes that are not UTF-8 become visible escapes ("\n", "\x1b",
// "\u{9b}"), so a logged value cannot start a new line or drive a terminal. With `quote` set, '"' and
// '\' are escaped too.
std::string escape_text(std::string_view text, bool quote = false);

// Each byte that is not valid UTF-8 replaced by U+FFFD.
inline std::string valid_utf8(std::string_view text) { return quorv::text::to_utf8_lossy_bytewise(text); }

// "2026-12-17T11:38:31.123456Z"
std::string format_time(Clock::time_point time);

// One formatted event, ending in a newline. Text and pretty carry terminal colour codes when `colour` is
// set; JSON is one line and never coloured.
std::string format_event(OutputFormat format, const Event& event, const SpanRegistry& registry,
                         const std::string& thread, bool colour = true);

}  // namespace quorv::logger
