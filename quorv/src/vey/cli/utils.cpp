/*
 * Splits key=value words at the first "=" and reads unsigned numbers strictly, answering nullopt
 * for bad text instead of throwing.
 */
#include "quorv/src/vey/cli/utils.hpp"

#include <charconv>

#include "quorv/src/vey/error.hpp"

namespace quorv::vey::cli::utils {

std::pair<std::string, std::string> parse_key_val(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return {std::string(text), "true"};
  return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // std::from_chars takes no leading "+", so one is removed here; a second one fails the digit
  // check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow ends here: 18446744073709551616, one past the maximum, sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void not_available(std::string_view command) {
  throw Error::any(std::string(command) + " is not available in this build");
}

}  // namespace quorv::vey::cli::utils
