#include "quorv/src/vey/ai/mem/entry_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "quorv-fs/src/quorv/analysis/quarantine.hpp"

namespace quorv::vey::ai::mem {
namespace {

namespace fs = std::filesystem;

// "<name>;N": an entry moved aside (names of the tree never end that way otherwise). Answers the length
// of <name>, or nothing.
std::optional<std::size_t> set_aside(const std::string& c) {
  const std::size_t semi = c.rfind(';');
  if (semi == std::string::npos || semi + 1 == c.size()) return std::nullopt;
  if (c.find_first_not_of("0123456789", semi + 1) != std::string::npos) return std::nullopt;
  return semi;
}

// The live name of the tree name `c` in the live directory `dir`; `hinted` is tried first.
std::optional<std::string> live_name(const std::string& c, const fs::path& dir,
                                     const std::optional<std::string>& hinted) {
  if (!c.starts_with('~')) return c;
  if (c.size() >= 2 && c.ends_with('~')) return c.substr(1, c.size() - 2);
  if (hinted && quorv::fs::quarantine_component(*hinted) == c) return hinted;
  // A digest name: the one live entry whose tree form it is.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (quorv::fs::quarantine_component(name) == c) return name;
  }
  return std::nullopt;
}

}  // namespace

EntryFile entry_file(const fs::path& live_root, const fs::path& tree_rel, const std::optional<fs::path>& hint) {
  std::vector<std::string> hinted;
  if (hint) {
    for (const fs::path& part : *hint) hinted.push_back(part.string());
  }
  fs::path rel;
  bool aside = false;
  std::size_t i = 0;
  for (const fs::path& part : tree_rel) {
    std::string c = part.string();
    const std::optional<std::string> hinted_name = i < hinted.size() ? std::optional(hinted[i]) : std::nullopt;
    ++i;
    if (const auto base = set_aside(c)) {
      aside = true;
      c.resize(*base);
      // A long name is set aside in a short form, which names no live entry: the records say which.
      if (c.starts_with('~') && !c.ends_with('~') && !c.ends_with(';')) {
        if (!hinted_name) return EntryFile{EntryPlace::SetAside, {}};
        c = quorv::fs::quarantine_component(*hinted_name);
      }
    }
    const auto name = live_name(c, live_root / rel, hinted_name);
    if (!name) return EntryFile{aside ? EntryPlace::SetAside : EntryPlace::Missing, {}};
    rel /= *name;
  }
  if (aside) return EntryFile{EntryPlace::SetAside, rel};
  struct stat st {};
  const bool missing = ::lstat((live_root / rel).c_str(), &st) != 0 && errno == ENOENT;
  return EntryFile{missing ? EntryPlace::Missing : EntryPlace::Live, rel};
}

}  // namespace quorv::vey::ai::mem
