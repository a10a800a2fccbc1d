// Text helpers: UTF-8 checks, lossy conversion and the quoted, escaped debug form of texts and paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quorv-logger/src/utf8.hpp"

namespace quorv::vey::util {

using quorv::text::is_valid_utf8;

// Each byte that is not valid UTF-8 becomes U+FFFD.
inline std::string to_string_lossy(std::string_view bytes) { return quorv::text::to_utf8_lossy_bytewise(bytes); }
std::string path_to_string_lossy(const std::filesystem::path& path);

// Double-quoted with \" \\ \n \r \t \0 and \u{..} escapes for other control characters;
// invalid UTF-8 bytes appear as \xNN.
inline std::string debug_quote(std::string_view bytes) { return quorv::text::debug_quote(bytes); }
std::string debug_quote_path(const std::filesystem::path& path);

}  // namespace quorv::vey::util
