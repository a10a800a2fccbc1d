/*
 * Finds the extension of a path from its text alone, without touching the file system.
 */
#include "quorv-ai/src/engine.hpp"

namespace quorv::ai {

std::optional<OsString> path_extension(std::string_view path) {
  // Final component: the last piece that is neither empty nor ".".
  std::string_view name;
  // Walks backwards one piece at a time: "a/b.tar.gz/./" yields "", then ".", then "b.tar.gz",
  // whose last dot gives "gz". For "/" the loop ends with no name, hence no extension.
  std::size_t end = path.size();
  while (end > 0) {
    std::size_t slash = path.rfind('/', end - 1);
    std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") {
      name = piece;
      break;
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  if (name.empty() || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return OsString(name.substr(dot + 1));
}

std::optional<OsString> path_extension(const std::filesystem::path& path) {
  return path_extension(std::string_view(path.native()));
}

}  // namespace quorv::ai
