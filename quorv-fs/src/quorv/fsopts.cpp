/*
 * Adds extra mount options behind the arguments already present; texts of Multiple get no "-o" put
 * before them.
 */
#include "quorv-fs/src/quorv/fsopts.hpp"

namespace quorv::fs {

void FSOpts::append_to(std::vector<std::string>& args) const {
  if (const auto* s = std::get_if<Single>(&value_)) {
    args.emplace_back("-o");
    args.push_back(s->text);
  } else if (const auto* m = std::get_if<Multiple>(&value_)) {
    args.insert(args.end(), m->texts.begin(), m->texts.end());
  }
}

}  // namespace quorv::fs
