/*
 * Builds an in-memory index of quarantine records from a directory tree and answers which records
 * belong to a checkpoint. The walk collects the loadable records into a list; loading then turns
 * that list into two maps, one from key to record and one from checkpoint number to keys, and
 * merges both into the object. A lookup goes through the second map to the first, so the keys in
 * the lists must be built exactly like those of the records. The text helpers serve only the debug
 * output.
 */
#include "quorv/src/vey/ai/mem/quarantine.hpp"

#include <cstdio>
#include <system_error>

#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/report.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/util/path_text.hpp"

namespace quorv::vey::ai::mem {
namespace {

namespace fs = std::filesystem;
using quorv::fs::QuarantineFile;

constexpr std::string_view kTarget = "quorv::vey::ai::mem::quarantine";

// A record file the file system was still writing when it stopped ("~.<name>.<pid>.<n>.tmp").
bool temporary_record(const std::string& name) { return name.starts_with("~.") && name.ends_with(".tmp"); }

// Names an entry the view leaves out: one line on standard error and an error event (`event`, or the
// same line).
void skip_entry(const fs::path& entry, const std::string& why, const std::string& event = {}) {
  const std::string line = "skipping quarantine entry " + entry.string() + ": " + why;
  logger::error(kTarget, event.empty() ? line : event);
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Loads every record below `dir`, depth first; links are never followed and an entry that is not a
// record is named and left out. Only a `dir` at the top that cannot be listed fails the walk.
void walk(const fs::path& dir, std::vector<std::pair<fs::path, QuarantineFile>>& records, bool top) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (top) throw Error::io(ec);
    return skip_entry(dir, "cannot be listed: " + ec.message());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is still in `ec` for the check after it. That is why the status call and the recursion use
  // error codes of their own.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    std::error_code type_ec;
    // symlink_status reports a link itself, not its target, so a link to a directory is never
    // descended into.
    const fs::file_type type = it->symlink_status(type_ec).type();
    if (type == fs::file_type::directory) {
      walk(entry, records, false);
      continue;
    }
    if (type != fs::file_type::regular) {
      skip_entry(entry, type == fs::file_type::symlink ? "a link (not followed)" : "not a record file");
      continue;
    }
    if (temporary_record(entry.filename().string())) {
      skip_entry(entry, "a temporary record file left by an interrupted write");
      continue;
    }
    try {
      records.emplace_back(entry, QuarantineFile::load(entry));
    } catch (const std::exception&) {
      const std::string chain = logger::error_chain_text(std::current_exception());
      skip_entry(entry, chain, "failed to load quarantine file: " + entry.string() + " " + chain);
    }
  }
  if (ec) {
    if (top) throw Error::io(ec);
    skip_entry(dir, "cannot be listed: " + ec.message());
  }
}

std::string key_text(const Quarantine::Key& key) {
  return "(" + util::debug_quote_path(key.first) + ", " + util::debug_quote(key.second) + ")";
}

std::string files_text(const std::map<Quarantine::Key, QuarantineFile>& files) {
  std::string out = "{";
  // A size of 1 means only the opening brace is there, so the first element gets no comma.
  for (const auto& [key, record] : files) out += (out.size() > 1 ? ", " : "") + key_text(key) + ": " + record.debug();
  return out + "}";
}

std::string dirty_text(const std::map<std::uint64_t, std::vector<Quarantine::Key>>& dirty) {
  std::string out = "{";
  for (const auto& [cno, keys] : dirty) {
    std::string list;
    for (const auto& key : keys) list += (list.empty() ? "" : ", ") + key_text(key);
    out += (out.size() > 1 ? ", " : "") + std::to_string(cno) + ": [" + list + "]";
  }
  return out + "}";
}

}  // namespace

Quarantine& Quarantine::load_from_inner(const fs::path& dir) {
  // Everything is gathered in locals first: if the walk throws, the members have not been touched.
  std::vector<std::pair<fs::path, QuarantineFile>> records;
  walk(dir, records, true);
  std::map<Key, QuarantineFile> files;
  std::map<std::uint64_t, std::vector<Key>> dirty;
  for (auto& [where, record] : records) {
    // Normalizing gives different spellings of a path one key: "a/./b" and "a//b" both become
    // "a/b".
    Key key{record.dir_path().lexically_normal(), std::string(record.sus().name())};
    // The list takes a copy of the key, and the checkpoint is read from the record, before both
    // are moved into `files` below.
    dirty[record.get_dirty_mem_point()].push_back(key);
    QUORV_DEBUG("qf", "Inserting key to dirty memories " + key_text(key));
    files.insert_or_assign(std::move(key), std::move(record));
  }
  // Must precede the merge, which moves the records and lists out of these maps.
  QUORV_DEBUG("qf", "map: " + files_text(files) + ", dirty_mem: " + dirty_text(dirty));
  for (auto& [key, record] : files) files_.insert_or_assign(key, std::move(record));
  // Replaces the list per checkpoint: with {5: [a], 7: [b]} held, loading {7: [c]} leaves {5: [a],
  // 7: [c]}.
  for (auto& [cno, keys] : dirty) dirty_mem_[cno] = std::move(keys);
  QUORV_DEBUG(
      "qf", "Quarantine: Quarantine { files: " + files_text(files_) + ", dirty_mem: " + dirty_text(dirty_mem_) + " }");
  return *this;
}

// Returns copies of the records, so the result does not depend on later loads.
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
