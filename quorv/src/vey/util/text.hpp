// Text helpers: UTF-8 checks, lossy conversion and the quoted, escaped debug form of texts and paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorv::vey::util {

bool is_valid_utf8(std::string_view bytes);

// Invalid UTF-8 sequences become U+FFFD.
std::string to_string_lossy(std::string_view bytes);
std::string path_to_string_lossy(const std::filesystem::path& path);

// Double-quoted with \" \\ \n \r \t \0 and \u{..} escapes for other control characters;
// invalid UTF-8 bytes appear as \xNN.
std::string debug_quote(std::string_view bytes);
std::string debug_quote_path(const std::filesystem::path& path);

}  // namespace quorv::vey::util
