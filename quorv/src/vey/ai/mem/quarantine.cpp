#include "quorv/src/vey/ai/mem/quarantine.hpp"

#include <system_error>

#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/report.hpp"
#include "quorv/src/vey/error.hpp"

namespace quorv::vey::ai::mem {
namespace {

namespace fs = std::filesystem;
using quorv::fs::QuarantineFile;

void walk(const fs::path& dir, std::vector<std::pair<fs::path, QuarantineFile>>& records) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error::io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    if (fs::is_directory(entry, ec)) {  // links followed
      walk(entry, records);
      continue;
    }
    try {
      records.emplace_back(entry, QuarantineFile::load(entry));
    } catch (const std::exception& e) {
      const std::string chain = logger::error_chain_text(std::current_exception());
      logger::error("quorv::vey::ai::mem::quarantine",
                    "failed to load quarantine file: " + entry.string() + " " + chain);
      throw Error::report(std::current_exception());
    }
  }
  if (ec) throw Error::io(ec);
}

}  // namespace

Quarantine& Quarantine::load_from_inner(const fs::path& dir) {
  std::vector<std::pair<fs::path, QuarantineFile>> records;
  walk(dir, records);
  std::map<Key, QuarantineFile> files;
  std::map<std::uint64_t, std::vector<Key>> dirty;
  for (auto& [where, record] : records) {
    Key key{record.dir_path().lexically_normal(), std::string(record.sus().name())};
    dirty[record.get_dirty_mem_point()].push_back(key);
    files.insert_or_assign(std::move(key), std::move(record));
  }
  for (auto& [key, record] : files) files_.insert_or_assign(key, std::move(record));
  for (auto& [cno, keys] : dirty) dirty_mem_[cno] = std::move(keys);
  return *this;
}

std::optional<std::vector<QuarantineFile>> Quarantine::get_quarantine_files(std::uint64_t cno) const {
  const auto it = dirty_mem_.find(cno);
  if (it == dirty_mem_.end()) return std::nullopt;
  std::vector<QuarantineFile> out;
  for (const Key& key : it->second) {
    const auto f = files_.find(key);
    if (f != files_.end()) out.push_back(f->second);
  }
  return out;
}

}  // namespace quorv::vey::ai::mem
