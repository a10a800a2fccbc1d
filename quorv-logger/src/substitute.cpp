/*
 * Expands dollar placeholders in one left-to-right pass. A stateless parser decides whether a
 * given '$' starts a placeholder and where it ends; both public functions rely on it, so replacing
 * and merely finding agree on what counts.
 */
#include "quorv-logger/src/substitute.hpp"

namespace quorv::logger {
namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct Placeholder {
  std::size_t end;  // one past the placeholder
  std::string_view name;
};

// A placeholder starting at text[at] == '$', or nothing.
std::optional<Placeholder> placeholder_at(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  bool braced = i < text.size() && text[i] == '{';
  if (braced) ++i;
  std::size_t start = i;
  while (i < text.size() && name_char(text[i])) ++i;
  // An empty name is no placeholder: "$", "${}" and "$-" stay plain text.
  if (i == start) return std::nullopt;
  if (braced) {
    if (i >= text.size() || text[i] != '}') return std::nullopt;
    return Placeholder{i + 1, text.substr(start, i - start)};
  }
  // Without braces the name runs as far as it can: "$PID_x" names "PID_x", while "${PID}_x" names
  // "PID".
  return Placeholder{i, text.substr(start, i - start)};
}

}  // namespace

std::string expand_placeholders(std::string_view text, const Substitutions& values) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$') {
      if (auto found = placeholder_at(text, i)) {
        auto it = values.find(std::string(found->name));
        if (it != values.end()) {
          out += it->second;
        } else {
          // Copied from the text, not rebuilt from the name, so the braces survive.
          out.append(text.substr(i, found->end - i));
        }
        // In "/tmp/${PID}.log" the '$' is at 5 and the scan resumes at 11.
        i = found->end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::optional<std::string> first_placeholder(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '$')
      if (auto found = placeholder_at(text, i)) return std::string(found->name);
  return std::nullopt;
}

}  // namespace quorv::logger
