/*
 * Passes the native bytes of a path to the text helpers, so names need not be valid UTF-8.
 */
#include "quorv/src/vey/util/path_text.hpp"

namespace quorv::vey::util {

std::string path_to_string_lossy(const std::filesystem::path& path) { return to_string_lossy(path.native()); }

std::string debug_quote_path(const std::filesystem::path& path) { return debug_quote(path.native()); }

}  // namespace quorv::vey::util
