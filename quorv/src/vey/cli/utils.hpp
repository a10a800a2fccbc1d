// Small text helpers of the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorv::vey::cli::utils {

// "a=b" gives (a, b); "a=b=c" gives (a, b=c); "quiet" gives (quiet, true).
std::pair<std::string, std::string> parse_key_val(std::string_view text);

// An unsigned 64-bit decimal number: an optional "+" and at least one digit, nothing else.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Throws Error::any("<command> is not available in this build"): the stand-in of a command
// whose implementation has not landed yet.
[[noreturn]] void not_available(std::string_view command);

}  // namespace quorv::vey::cli::utils
