// The recovery queue: which file comes back from which checkpoint, copying them into the protected file
// system, and removing the quarantine records of the files that came back.
//
// Two kinds of checkpoint supply files:
// - inflection points (and the checkpoints chosen for quarantined files) supply every file they hold
//   that the live store has lost; such a file comes from the newest of them that holds it;
// - a quarantined file comes from the newest checkpoint between the clean and the dirty point of its
//   first suspicious record whose copy classifies as the record's clean classification does, so the
//   attacked content is never brought back. Without such a checkpoint it has "no clean copy".
// Every path is queued under one checkpoint only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "quorv-ai/src/engines/naive/naive.hpp"
#include "quorv-ai/src/engines/pca/pca.hpp"
#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-logger/src/event.hpp"
#include "quorv/src/vey/ai/mem/entry_file.hpp"
#include "quorv/src/vey/ai/mem/points.hpp"
#include "quorv/src/vey/ai/mem/report.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/recover/copier.hpp"
#include "quorv/src/vey/util/mounts.hpp"

namespace quorv::vey::ai::mem {
namespace {

namespace fs = std::filesystem;
using quorv::fs::QuarantineFile;

constexpr std::string_view kTarget = "quorv::vey::ai::mem::points";

// A relative path in the one form every table uses ("a//b/" and "a/./b" are "a/b"); nothing for an
// absolute path or one with "..".
std::optional<fs::path> normal_rel(const fs::path& p) {
  if (!recover::is_safe_relative(p)) return std::nullopt;
  fs::path out;
  for (const fs::path& part : p) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The classifiers of the file system, built on first use from the library directory.
class Classifiers {
 public:
  // The classification the file system would store for `file` with the classifier `name`.
  quorv::ai::Output classify(const std::string& name, const fs::path& file) {
    if (name == "naive") {
      if (!naive_) naive_ = std::make_unique<quorv::ai::NaiveClassifier>(config::consts::QUORV_LIB_DIR());
      return quorv::ai::Output(naive_->classify_file(file));
    }
    if (name == "pca") {
      if (!pca_) pca_ = std::make_unique<quorv::ai::PCAClassifier>(config::consts::QUORV_LIB_DIR(), 4096, 1);
      return quorv::ai::Output(pca_->classify_file(file));
    }
    throw std::runtime_error("no classifier named " + name);
  }

 private:
  std::unique_ptr<quorv::ai::NaiveClassifier> naive_;
  std::unique_ptr<quorv::ai::PCAClassifier> pca_;
};

// True when `got` classifies the content as `clean` does. The name's extension is part of a
// classification but not of the content: a file renamed since its clean classification is compared
// under the extension it had then.
bool same_content_class(quorv::ai::Output got, const quorv::ai::Output& clean) {
  if (auto* n = std::get_if<quorv::ai::NaiveClassification>(&got.value); n && clean.naive()) {
    n->displayed_ext = clean.naive()->displayed_ext;
  } else if (auto* p = std::get_if<quorv::ai::PCAClassification>(&got.value); p && clean.pca()) {
    p->displayed_ext = clean.pca()->displayed_ext;
  }
  return got == clean;
}

// True when `rel` is a regular file beneath `root` (no link followed on the way).
bool regular_beneath(const fs::path& root, const fs::path& rel) {
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const int fd = recover::open_beneath(dir, rel, O_PATH);
  ::close(dir);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

// True when the live regular file at `target` is another file than the checkpoint's `source`: lindra
// keeps a file's inode number across checkpoints and renames, so a file deleted and created again at the
// path has another one. Anything else there (or nothing readable) is left to the copy.
bool another_file(const fs::path& live_root, const fs::path& target, const fs::path& mount, const fs::path& source) {
  struct stat live {};
  struct stat then {};
  if (::lstat((live_root / target).c_str(), &live) != 0 || ::lstat((mount / source).c_str(), &then) != 0) return false;
  return S_ISREG(live.st_mode) && live.st_ino != then.st_ino;
}

// The quarantine entries of the view with their records, and the file each belongs to now.
struct FlaggedEntry {
  fs::path entry;  // below the quarantine root, in tree form
  EntryFile file;
  std::vector<QuarantineFile> records;
};

std::vector<FlaggedEntry> flagged_entries(const Quarantine& quarantine, const fs::path& live) {
  std::map<fs::path, std::vector<QuarantineFile>> by_entry;
  for (const auto& [key, record] : quarantine.files()) by_entry[key.first].push_back(record);
  std::vector<FlaggedEntry> out;
  for (auto& [entry, records] : by_entry) {
    if (!recover::is_safe_relative(entry)) {
      logger::warn(kTarget, "Ignoring quarantine records of an unusable entry: " + entry.string());
      continue;
    }
    EntryFile file = entry_file(live, entry, normal_rel(records.front().file_path()));
    if (file.place == EntryPlace::SetAside) {
      QUORV_TRACE(kTarget, "Entry set aside, its file is gone: " + entry.string());
    }
    out.push_back(FlaggedEntry{entry, std::move(file), std::move(records)});
  }
  return out;
}

// The record that decides where the good content is: the first suspicious write that has a clean
// classification before it. A record without one (a file's first classification) says nothing.
const QuarantineFile* deciding_record(const std::vector<QuarantineFile>& records) {
  const QuarantineFile* first = nullptr;
  for (const QuarantineFile& r : records) {
    if (r.sus().prev && r.get_clean_mem_point() != 0 &&
        (!first || r.get_dirty_mem_point() < first->get_dirty_mem_point())) {
      first = &r;
    }
  }
  return first;
}

// The newest checkpoint between the clean and the dirty point of `first` whose copy of the file is
// clean (`is_clean`), with the file's path in it: the path the records name (the file's path when it
// was flagged, which a later rename does not change), else its path at the clean classification.
std::optional<std::pair<std::uint64_t, fs::path>> clean_source(
    const std::vector<MemoryPoint>& points, const QuarantineFile& first,
    const std::function<bool(std::uint64_t, const fs::path&)>& is_clean) {
  std::vector<fs::path> names;
  for (const auto& candidate : {normal_rel(first.file_path()), normal_rel(first.sus().prev->path)}) {
    if (candidate && std::find(names.begin(), names.end(), *candidate) == names.end()) names.push_back(*candidate);
  }
  const std::uint64_t clean = first.get_clean_mem_point();
  const std::uint64_t dirty = first.get_dirty_mem_point();
  std::vector<std::uint64_t> candidates;
  for (const MemoryPoint& p : points) {
    if (p.cno >= clean && p.cno < dirty) candidates.push_back(p.cno);
  }
  std::sort(candidates.rbegin(), candidates.rend());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (std::uint64_t c : candidates) {
    for (const fs::path& name : names) {
      try {
        if (is_clean(c, name)) return std::pair{c, name};
      } catch (...) {
        logger::warn(kTarget, "Unable to check memory " + std::to_string(c) + " for " + name.string() + ": " +
                                  chain_text(std::current_exception()));
        break;  // this checkpoint is not usable
      }
    }
  }
  return std::nullopt;
}

}  // namespace

MemoryPoint& MemoryPoints::mount_point(std::uint64_t cno) {
  MemoryPoint* p = find(cno);
  if (!p) throw Error::any("CNO " + std::to_string(cno) + " not found");
  if (p->mount()) own_mounts.push_back(*p->mount_path);
  return *p;
}

void MemoryPoints::fill_recovery_queue() {
  const fs::path live = get_inner_mp();
  std::map<std::uint64_t, util::PathSet> missing;  // checkpoint -> files the live store lacks

  // Files the live store lacks, each from the newest of `sources` that holds it (the skip map keeps
  // older checkpoints from claiming a file again).
  auto queue_missing = [&](std::vector<std::uint64_t> sources, util::SkipMap* skip) {
    std::sort(sources.rbegin(), sources.rend());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    for (std::uint64_t c : sources) {
      if (c == 1) continue;
      const MemoryPoint* p = find(c);
      if (!p || !p->mount_path) continue;
      util::PathSet& set = missing[c];
      try {
        util::get_file_diff_in(live, *p->mount_path, set, skip);
      } catch (...) {
        logger::warn(kTarget, "Unable to figure out file diff for mem: " + std::to_string(c) +
                                  ":: " + chain_text(std::current_exception()));
        continue;
      }
      if (skip) {
        for (const fs::path& rel : set) skip->try_emplace(rel, c);
      }
    }
  };

  // 1. Inflection points: each must mount.
  std::vector<std::uint64_t> inflections;
  for (const MemoryPoint& p : points) {
    if (p.differentials.inflection) inflections.push_back(p.cno);
  }
  for (std::uint64_t c : inflections) {
    try {
      mount_point(c);
    } catch (...) {
      throw Error::report(std::current_exception());
    }
  }
  util::SkipMap skip;
  queue_missing(inflections, &skip);

  // 2. Quarantined files, by the entry their records stand in (it follows renames of the file).
  const std::vector<FlaggedEntry> flagged = flagged_entries(quarantine, live);
  if (flagged.empty()) logger::info("recover", "No quarantines to recover.");

  Classifiers classifiers;
  std::map<std::uint64_t, std::map<fs::path, RestoreItem>> queue;
  std::vector<std::uint64_t> chosen;
  std::set<fs::path> targets;  // paths of flagged files (also set aside): never restored as merely missing
  no_clean_copy.clear();
  damaged = 0;
  gone.clear();
  for (const FlaggedEntry& entry : flagged) {
    const fs::path& target = entry.file.path;
    if (!target.empty()) targets.insert(target);
    if (entry.file.place == EntryPlace::SetAside) continue;
    const QuarantineFile* first = deciding_record(entry.records);
    std::optional<std::pair<std::uint64_t, fs::path>> source;
    if (first && !target.empty()) {
      source = clean_source(points, *first, [&](std::uint64_t c, const fs::path& rel) {
        const MemoryPoint& p = mount_point(c);
        if (!regular_beneath(*p.mount_path, rel)) return false;
        return same_content_class(classifiers.classify(std::string(first->sus().name()), *p.mount_path / rel),
                                  first->sus().prev->classification);
      });
    }
    // A file created anew at the path after the flagged one was deleted is not the flagged file.
    const bool replaced = source && entry.file.place == EntryPlace::Live &&
                          another_file(live, target, *find(source->first)->mount_path, source->second);
    if (!source || replaced) {
      if (entry.file.place == EntryPlace::Missing || replaced) {
        gone.push_back(entry.entry);
      } else {
        no_clean_copy.push_back(target);
        if (first) ++damaged;  // a file flagged at its first write had no earlier content
      }
      continue;
    }
    queue[source->first][target] = RestoreItem{target, source->second, entry.records};
    chosen.push_back(source->first);
  }

  // 3. What the chosen checkpoints hold and the live store lacks comes back too (from the newest).
  queue_missing(chosen, &skip);

  // 4. One checkpoint per path: a quarantined file only from its chosen one, any other from the newest.
  std::map<fs::path, std::uint64_t> newest;
  for (const auto& [c, set] : missing) {
    for (const fs::path& p : set) {
      const auto rel = normal_rel(p);
      if (!rel || targets.contains(*rel) || rel->filename().string().starts_with(recover::kTempPrefix)) continue;
      auto [it, inserted] = newest.try_emplace(*rel, c);
      if (!inserted) it->second = std::max(it->second, c);
    }
  }
  for (const auto& [rel, c] : newest) {
    if (c != 0) queue[c].try_emplace(rel, RestoreItem{rel, rel, {}});
  }
  queue.erase(0);
  recovery_queue = std::move(queue);
}

RestoreOutcome MemoryPoints::process_recovery_queue(const std::optional<fs::path>& destination) {
  RestoreOutcome outcome;
  const fs::path dest = destination.value_or(root);
  for (const auto& [c, items] : recovery_queue) {
    const MemoryPoint* p = nullptr;
    try {
      p = &mount_point(c);
    } catch (...) {
      for (const auto& [rel, item] : items) {
        std::fprintf(stderr, "Error coping file-set:: %s: memory %llu is not available: %s\n", rel.c_str(),
                     static_cast<unsigned long long>(c), chain_text(std::current_exception()).c_str());
        outcome.failed.push_back(rel);
      }
      continue;
    }
    std::vector<recover::CopyPair> pairs;
    for (const auto& [rel, item] : items) pairs.push_back(recover::CopyPair{item.source, rel});
    recover::CopyOptions options;
    options.progress = ::isatty(STDERR_FILENO) == 1;
    for (const recover::CopyReport& r : recover::copy_files(*p->mount_path, dest, pairs, options)) {
      switch (r.result) {
        case recover::CopyResult::Restored: outcome.restored.push_back(r.path); break;
        case recover::CopyResult::Unchanged: outcome.unchanged.push_back(r.path); break;
        case recover::CopyResult::Skipped: {
          // Directories come back as the parents of their files; anything else is named.
          struct stat st {};
          const bool dir = ::lstat((*p->mount_path / r.path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
          if (!dir) std::fprintf(stderr, "skipped %s: %s\n", r.path.c_str(), r.reason.c_str());
          break;
        }
        case recover::CopyResult::Failed:
          std::fprintf(stderr, "Error coping file-set:: %s: %s\n", r.path.c_str(), r.reason.c_str());
          outcome.failed.push_back(r.path);
          break;
      }
    }
  }
  return outcome;
}

void MemoryPoints::process_cleanup_queue(const std::vector<fs::path>& done, RestoreOutcome& outcome) {
  std::map<fs::path, const RestoreItem*> items;
  for (const auto& [c, queued] : recovery_queue) {
    for (const auto& [rel, item] : queued) items[rel] = &item;
  }
  const fs::path inner = get_inner_mp();
  const int inner_fd = ::open(inner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (inner_fd < 0) {
    std::fprintf(stderr, "%s: %s\n", inner.c_str(), std::strerror(errno));
    return;
  }
  for (const fs::path& rel : done) {
    const auto it = items.find(rel);
    if (it == items.end() || it->second->records.empty()) continue;
    bool all = true;
    for (const QuarantineFile& record : it->second->records) {
      const fs::path dir = quorv::fs::QUARANTINEDIR / record.dir_path();
      const std::string name = std::string(record.sus().name()) + ".zqf";
      const int fd = recover::open_beneath(inner_fd, dir, O_RDONLY | O_DIRECTORY);
      if (fd < 0 || (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT)) {
        std::fprintf(stderr, "%s: %s\n", (inner / dir / name).c_str(), std::strerror(errno));
        all = false;
      }
      if (fd >= 0) ::close(fd);
    }
    if (all) outcome.cleaned.push_back(rel);
  }
  ::close(inner_fd);
}

void MemoryPoints::set_aside_gone() {
  const fs::path root = get_inner_mp() / quorv::fs::QUARANTINEDIR;
  for (const fs::path& entry : gone) {
    const auto aside = quorv::fs::backup_tree_entry(root, entry);
    std::printf("no longer exists: the file of quarantine entry %s%s\n", entry.c_str(),
                aside ? ("; its records are kept as " + (entry.parent_path() / *aside).string()).c_str() : "");
  }
  std::fflush(stdout);
}

void MemoryPoints::release_mounts() {
  for (auto it = own_mounts.rbegin(); it != own_mounts.rend(); ++it) {
    try {
      unmount_memory(*it);
    } catch (...) {
      logger::warn(kTarget, chain_text(std::current_exception()));
    }
  }
  own_mounts.clear();
  for (MemoryPoint& p : points) p.mount_path.reset();
}

}  // namespace quorv::vey::ai::mem
