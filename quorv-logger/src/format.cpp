/*
 * Turns one event and the spans around it into output text: a single text line, an indented block
 * of several lines, or a JSON object on one line. format_event picks the form, and each form looks
 * up the spans in the registry by event.span_id. The two text forms pass names, keys and string
 * values through escape_text; the JSON form uses valid_utf8 and leaves escaping to the JSON
 * library. Colour comes from a Palette whose codes are all empty when it is off, so the layout
 * code is the same either way.
 */
#include "quorv-logger/src/format.hpp"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

namespace quorv::logger {
namespace {

// Terminal colour codes, or none.
struct Palette {
  bool on;
  std::string_view reset() const { return on ? "\x1b[0m" : ""; }
  std::string_view dim() const { return on ? "\x1b[2m" : ""; }
  std::string_view bold() const { return on ? "\x1b[1m" : ""; }
  std::string_view italic() const { return on ? "\x1b[3m" : ""; }
  std::string_view level(Level level) const {
    if (!on) return "";
    switch (level) {
      case Level::Trace: return "\x1b[35m";
      case Level::Debug: return "\x1b[34m";
      case Level::Info: return "\x1b[32m";
      case Level::Warn: return "\x1b[33m";
      case Level::Error: return "\x1b[31m";
    }
    return "";
  }
};

// Numbers and booleans are never quoted, so with quote_strings the string "5" and the number 5
// look different.
std::string value_text(const FieldValue& value, bool quote_strings) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return quote_strings ? "\"" + escape_text(v, true) + "\"" : escape_text(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

nlohmann::ordered_json value_json(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return valid_utf8(v);
        } else {
          // Numbers and booleans keep their JSON type; a NaN or infinite double has no JSON form
          // and is dumped as null.
          return v;
        }
      },
      value);
}

nlohmann::ordered_json span_json(const SpanRecord& span) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = valid_utf8(span.name);
  for (const auto& field : span.fields) out[valid_utf8(field.key)] = value_json(field.value);
  return out;
}

// Joins fields as key, eq, value: "=" and " " give a=1 b="x", while ": " and ", " give a: 1, b:
// "x". Only the keys are styled.
std::string fields_text(const std::vector<Field>& fields, std::string_view eq, std::string_view sep, Palette c) {
  std::string out;
  for (const auto& field : fields) {
    if (!out.empty()) out += sep;
    out += c.italic();
    out += escape_text(field.key);
    out += c.reset();
    out += eq;
    out += value_text(field.value, true);
  }
  return out;
}

std::string text_line(const Event& event, const SpanRegistry& registry, const std::string& thread, Palette c) {
  std::string out;
  // The level is right-aligned in five columns, so the text after "INFO" and "ERROR" lines up.
  out += fmt::format("{}{}{} {}{:>5}{} {}{}{} ", c.dim(), format_time(event.time), c.reset(), c.level(event.level),
                     level_name(event.level), c.reset(), c.dim(), escape_text(thread), c.reset());
  for (const auto& span : registry.chain(event.span_id)) {
    out += std::string(c.bold()) + escape_text(span->name) + std::string(c.reset());
    // Colour codes aside, a span "load" with a field id of 7 comes out as "load{id=7}:".
    if (!span->fields.empty()) out += "{" + fields_text(span->fields, "=", " ", Palette{false}) + "}";
    out += ":";
  }
  if (!registry.chain(event.span_id).empty()) out += " ";
  out += fmt::format("{}{}:{} {}", c.dim(), escape_text(event.target), c.reset(), escape_text(event.message));
  if (!event.fields.empty()) out += " " + fields_text(event.fields, "=", " ", c);
  out += "\n";
  return out;
}

std::string pretty_block(const Event& event, const SpanRegistry& registry, const std::string& thread, Palette c) {
  const std::string_view colour = c.level(event.level);
  std::string out = fmt::format("  {}{}{} {}{:>5}{} {}{}{}: {}{}{}\n", c.dim(), format_time(event.time), c.reset(),
                                colour, level_name(event.level), c.reset(), colour, escape_text(event.target),
                                c.reset(), colour, escape_text(event.message), c.reset());
  if (!event.fields.empty()) out += "    " + fields_text(event.fields, ": ", ", ", c) + "\n";
  // event.file is a plain char pointer turned into a string_view here, so it must not be null.
  out += fmt::format("    {}at{} {}:{} {}on{} {}\n", c.dim(), c.reset(), escape_text(event.file), event.line, c.dim(),
                     c.reset(), escape_text(thread));
  auto spans = registry.chain(event.span_id);
  // Walks the chain from its last element to its first, the reverse of text_line; json_line
  // reports that same last element as "span".
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    out += fmt::format("    {}in{} {}{}{}", c.dim(), c.reset(), c.bold(), escape_text((*it)->name), c.reset());
    if (!(*it)->fields.empty())
      out += fmt::format(" {}with{} {}", c.dim(), c.reset(), fields_text((*it)->fields, ": ", ", ", Palette{false}));
    out += "\n";
  }
  out += "\n";
  return out;
}

std::string json_line(const Event& event, const SpanRegistry& registry, const std::string& thread) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = valid_utf8(event.message);
  for (const auto& field : event.fields) fields[valid_utf8(field.key)] = value_json(field.value);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timestamp"] = format_time(event.time);
  out["level"] = level_name(event.level);
  out["fields"] = std::move(fields);
  out["target"] = valid_utf8(event.target);
  out["filename"] = valid_utf8(event.file);
  out["line_number"] = event.line;
  out["threadName"] = valid_utf8(thread);
  auto spans = registry.chain(event.span_id);
  if (!spans.empty()) {
    out["span"] = span_json(*spans.back());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& span : spans) list.push_back(span_json(*span));
    out["spans"] = std::move(list);
  }
  // An indent of -1 keeps the object on one line, and dump escapes line breaks inside strings, so
  // one event stays one line. The replace handler substitutes U+FFFD for malformed UTF-8 instead
  // of throwing.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string escape_text(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    // A length of 0 means that no valid sequence starts at i. Only that one byte is escaped and
    // decoding resumes at the next, so a bad byte does not swallow the text after it.
    std::size_t len = quorv::text::utf8_sequence(text, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp >= 0x80 && cp <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
    } else if (quote && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string format_time(Clock::time_point time) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder, which
  // borrows from the seconds: -1 microsecond gives 0 and -1, corrected to -1 and 999999, or
  // 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) fraction += 1000000, --seconds;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string format_event(OutputFormat format, const Event& event, const SpanRegistry& registry,
                         const std::string& thread, bool colour) {
  switch (format) {
    case OutputFormat::Pretty: return pretty_block(event, registry, thread, Palette{colour});
    case OutputFormat::Json: return json_line(event, registry, thread);
    default: return text_line(event, registry, thread, Palette{colour});
  }
}

}  // namespace quorv::logger
