// The recovery queue: which file comes back from which checkpoint, copying them into the protected file
// system, and removing the quarantine records of the files that came back.
//
// Two kinds of checkpoint supply files:
// - inflection points (and the checkpoints chosen for quarantined files) supply every file they hold
//   that the live store has lost; such a file comes from the newest of them that holds it;
// - a quarantined file comes from the newest checkpoint between the clean and the dirty point of its
//   first suspicious record whose copy classifies as the record's clean classification does, so the
//   attacked content is never brought back. Without such a checkpoint it has "no clean copy", unless its
//   clean content comes back (or is back already) at an earlier name of it: it is then a leftover copy.
// Every path is queued under one checkpoint only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "quorv-ai/src/engines/naive/naive.hpp"
#include "quorv-ai/src/engines/pca/pca.hpp"
#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-logger/src/event.hpp"
#include "quorv/src/vey/ai/mem/entry_file.hpp"
#include "quorv/src/vey/ai/mem/points.hpp"
#include "quorv/src/vey/ai/mem/report.hpp"
#include "quorv/src/vey/cli/utils.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/recover/copier.hpp"
#include "quorv/src/vey/recover/progress.hpp"
#include "quorv/src/vey/recover/run_state.hpp"
#include "quorv/src/vey/util/mounts.hpp"
#include "quorv/src/vey/util/path_text.hpp"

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

// Size and change time (ns) of `rel` beneath `root` when it is a regular file there (no link followed).
std::optional<std::pair<off_t, std::int64_t>> copy_version(const fs::path& root, const fs::path& rel) {
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  const int fd = recover::open_beneath(dir, rel, O_PATH);
  ::close(dir);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return std::nullopt;
  return std::make_pair(st.st_size, std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec);
}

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

// The names a flagged file may have in a checkpoint: the path its records name (its path when it was
// flagged, which a later rename does not change), then its path at the clean classification.
std::vector<fs::path> checkpoint_names(const QuarantineFile& first) {
  std::vector<fs::path> names;
  for (const auto& candidate : {normal_rel(first.file_path()), normal_rel(first.sus().prev->path)}) {
    if (candidate && std::find(names.begin(), names.end(), *candidate) == names.end()) names.push_back(*candidate);
  }
  return names;
}

// `t` (seconds since the epoch) as the local date and time the checkpoint listing shows, counted the
// way MemoryPoint::epoch_seconds() counts them.
std::int64_t local_seconds(std::int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (!::localtime_r(&tt, &tm)) return t;
  return t + tm.tm_gmtoff;
}

// The entries of checkpoints listed before, one file per checkpoint in <state dir>/trees: a line that
// names the checkpoint (number, date, time and counts, so that another checkpoint of the same number
// never matches), then the entries, each ended by a NUL. A checkpoint never changes, so its listing
// spares the next run a mount. The listings of checkpoints the store no longer lists go; new ones are
// kept while all of them stay below kBytes.
class TreeCache {
 public:
  static constexpr std::uintmax_t kBytes = 64 << 20;

  TreeCache(fs::path dir, const std::vector<MemoryPoint>& points) : dir_(std::move(dir)) {
    std::set<std::string> listed;
    for (const MemoryPoint& p : points) listed.insert(std::to_string(p.cno));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      std::error_code size_ec;
      const std::uintmax_t size = e.is_regular_file(size_ec) ? e.file_size(size_ec) : 0;
      if (!listed.contains(e.path().filename().string())) {
        fs::remove(e.path(), size_ec);
      } else if (!size_ec) {
        bytes_ += size;
      }
    }
  }

  std::optional<util::PathSet> load(const MemoryPoint& p) const {
    std::ifstream in(dir_ / std::to_string(p.cno), std::ios::binary);
    std::string head;
    if (!in || !std::getline(in, head) || head != key(p)) return std::nullopt;
    util::PathSet out;
    for (std::string entry; std::getline(in, entry, '\0');) out.insert(entry);
    if (!in.eof()) return std::nullopt;
    return out;
  }

  void store(const MemoryPoint& p, const util::PathSet& entries) {
    std::uintmax_t size = key(p).size() + 1;
    for (const fs::path& rel : entries) size += rel.native().size() + 1;
    if (bytes_ + size > kBytes) return;
    bytes_ += size;
    std::error_code ec;
    fs::create_directories(dir_, ec);
    const fs::path file = dir_ / std::to_string(p.cno);
    const fs::path temp = dir_ / ("." + std::to_string(p.cno) + ".tmp");
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << key(p) << '\n';
      for (const fs::path& rel : entries) out << rel.native() << '\0';
      if (!out.flush()) return;
    }
    fs::rename(temp, file, ec);
  }

 private:
  static std::string key(const MemoryPoint& p) {
    return fmt::format("{} {}.{:09} {} {}", p.cno, p.epoch_seconds(), p.time.nanos, p.blocks, p.inodes);
  }

  fs::path dir_;
  std::uintmax_t bytes_ = 0;
};

// `cnos` in batches of kMaxMounts, in order.
std::vector<std::vector<std::uint64_t>> batches_of(const std::vector<std::uint64_t>& cnos) {
  std::vector<std::vector<std::uint64_t>> out;
  for (std::size_t at = 0; at < cnos.size(); at += kMaxMounts) {
    out.emplace_back(cnos.begin() + static_cast<std::ptrdiff_t>(at),
                     cnos.begin() + static_cast<std::ptrdiff_t>(std::min(at + kMaxMounts, cnos.size())));
  }
  return out;
}

// "Failed to mount memory " and the error.
void warn_mount_failure(std::exception_ptr error) {
  logger::warn(kTarget, "Failed to mount memory " + chain_text(error));
}

template <class Set>
std::string set_form(const Set& set) {
  std::string out = "{";
  for (const auto& item : set) {
    if (out.size() > 1) out += ", ";
    if constexpr (requires { item.first; }) {
      out += util::debug_quote_path(item.first);
    } else {
      out += util::debug_quote_path(item);
    }
  }
  return out + "}";
}

std::string debug_form(const util::PathSet& set) { return set_form(set); }

std::string debug_form(const util::SkipMap& skip) {
  std::string out = "{";
  for (const auto& [rel, c] : skip) {
    if (out.size() > 1) out += ", ";
    out += util::debug_quote_path(rel) + ": " + std::to_string(c);
  }
  return out + "}";
}

template <class Map>
std::string debug_form(const Map& queue) {
  std::string out = "{";
  for (const auto& [c, set] : queue) {
    if (out.size() > 1) out += ", ";
    out += std::to_string(c) + ": " + set_form(set);
  }
  return out + "}";
}

// Makes checkpoints transient again. A snapshot stays held until the daemon of its mount has ended,
// so a refusal is retried (bounded). Failures are warnings; answers false after one.
bool make_transient(const std::string& device, const std::vector<std::uint64_t>& cnos) {
  if (cnos.empty()) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      set_checkpoint_mode(device, cnos, false);
      return true;
    } catch (...) {
      if (std::chrono::steady_clock::now() >= deadline) {
        logger::warn(kTarget, chain_text(std::current_exception()));
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

// Removes a temporary file of the copier left below `dest` (`rel` relative to it); only a name of the
// copier's, reached without following links.
void remove_temp(const fs::path& dest, const fs::path& rel) {
  if (!recover::is_safe_relative(rel) || !rel.filename().string().starts_with(recover::kTempPrefix)) return;
  const int root = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  const fs::path parent = rel.parent_path();
  const int dir = parent.empty() ? ::dup(root) : recover::open_beneath(root, parent, O_RDONLY | O_DIRECTORY);
  ::close(root);
  if (dir < 0) return;
  if (::unlinkat(dir, rel.filename().c_str(), 0) != 0 && errno != ENOENT) {
    logger::warn(kTarget, "Unable to remove " + (dest / rel).string() + ": " + std::strerror(errno));
  }
  ::close(dir);
}

}  // namespace

const std::string& MemoryPoints::store_device() {
  if (store_device_.empty()) store_device_ = util::get_lindra_dev(root);
  return store_device_;
}

MemoryPoint& MemoryPoints::mount_point(std::uint64_t cno) {
  if (const std::exception_ptr failure = mount_points({cno}).at(cno)) std::rethrow_exception(failure);
  return *find(cno);
}

std::map<std::uint64_t, std::exception_ptr> MemoryPoints::mount_points(const std::vector<std::uint64_t>& cnos) {
  recover::InterruptScope::check();
  std::map<std::uint64_t, std::exception_ptr> result;
  std::vector<MemoryPoint*> wanted;
  for (std::uint64_t c : cnos) {
    if (result.contains(c)) continue;
    result[c] = nullptr;
    MemoryPoint* p = find(c);
    if (!p) {
      result[c] = std::make_exception_ptr(Error::any("CNO " + std::to_string(c) + " not found"));
      continue;
    }
    const auto own = std::find(own_mounts.begin(), own_mounts.end(), c);
    if (own != own_mounts.end()) {
      std::rotate(own, own + 1, own_mounts.end());  // the most recently used goes last
    } else if (!p->mount_path) {
      wanted.push_back(p);
    }
  }
  if (wanted.empty()) return result;
  if (own_mounts.size() + wanted.size() > kMaxMounts) {
    const std::size_t n = std::min(own_mounts.size(), own_mounts.size() + wanted.size() - kMaxMounts);
    unmount_points(std::vector<std::uint64_t>(own_mounts.begin(), own_mounts.begin() + static_cast<std::ptrdiff_t>(n)));
  }

  // Permanent first (one chcp for all), then the mounts side by side.
  const std::string& dev = store_device();
  std::vector<std::uint64_t> transient;
  for (MemoryPoint* p : wanted) {
    if (!p->root) p->root = root;
    if (p->status == MemoryPointStatus::Transient && !made_permanent.contains(p->cno)) transient.push_back(p->cno);
  }
  for (std::uint64_t c : transient) {
    if (journal) journal->add("snapshot", std::to_string(c));
    made_permanent.insert(c);
  }
  try {
    set_checkpoint_mode(dev, transient, true);
  } catch (...) {
    for (MemoryPoint* p : wanted) result[p->cno] = std::current_exception();
    return result;
  }
  for (MemoryPoint* p : wanted) {
    if (journal) journal->add("mount", memory_mount_dir(dev, p->cno).string());
  }
  std::vector<char> mounted(wanted.size(), 0);
  std::vector<std::exception_ptr> failures(wanted.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        mounted[i] = wanted[i]->mount(false) ? 1 : 0;
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (mounted[i]) own_mounts.push_back(wanted[i]->cno);
    result[wanted[i]->cno] = failures[i];
  }
  return result;
}

bool MemoryPoints::unmount_points(const std::vector<std::uint64_t>& cnos) {
  std::vector<MemoryPoint*> mine;
  for (std::uint64_t c : cnos) {
    const auto own = std::find(own_mounts.begin(), own_mounts.end(), c);
    if (own == own_mounts.end()) continue;
    own_mounts.erase(own);
    MemoryPoint* p = find(c);
    if (p && p->mount_path) mine.push_back(p);
  }
  std::vector<char> done(mine.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        unmount_memory(*mine[i]->mount_path);
        done[i] = 1;
      } catch (...) {
        logger::warn(kTarget, chain_text(std::current_exception()));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  bool all = true;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (done[i]) {
      mine[i]->mount_path.reset();
    } else {
      all = false;  // still mounted: the journal keeps it for the next run
    }
  }
  return all;
}

void MemoryPoints::fill_recovery_queue() {
  const fs::path live = get_inner_mp();
  std::map<std::uint64_t, util::PathSet> missing;            // checkpoint -> files the live store lacks
  const util::PathSet live_entries = util::list_tree(live);  // listed once for every comparison
  TreeCache trees(get_inner_mp().parent_path() / "trees", points);

  // Files the live store lacks, each from the newest of `sources` that holds it (the skip map keeps
  // older checkpoints from claiming a file again). The checkpoints are mounted and compared with the
  // live store a batch at a time, side by side; a failed mount ends the operation when `required`,
  // else it is a warning.
  auto queue_missing = [&](std::vector<std::uint64_t> sources, util::SkipMap* skip, bool required,
                           recover::Progress* progress) {
    std::sort(sources.rbegin(), sources.rend());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    std::erase(sources, 1);
    // Entries a checkpoint holds and the live store lacks (links followed in the live store).
    auto lacking = [&](const util::PathSet& entries) {
      util::PathSet out;
      for (const fs::path& rel : entries) {
        struct stat st {};
        if (!live_entries.contains(rel) && ::stat((live / rel).c_str(), &st) != 0) out.insert(rel);
      }
      return out;
    };
    std::map<std::uint64_t, util::PathSet> found;
    std::vector<std::uint64_t> unlisted;
    for (std::uint64_t c : sources) {
      const MemoryPoint* p = find(c);
      if (auto entries = p ? trees.load(*p) : std::nullopt) {
        found[c] = lacking(*entries);
        if (progress) progress->step();
      } else {
        unlisted.push_back(c);
      }
    }
    for (const std::vector<std::uint64_t>& batch : batches_of(unlisted)) {
      const auto mounted = mount_points(batch);
      std::vector<std::optional<util::PathSet>> listed(batch.size());
      std::vector<std::thread> threads;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (const std::exception_ptr failure = mounted.at(batch[i])) {
          if (required) throw Error::report(failure);
          warn_mount_failure(failure);
          continue;
        }
        threads.emplace_back([&, i] {
          const fs::path& dir = *find(batch[i])->mount_path;
          std::error_code ec;
          if (fs::is_directory(dir, ec)) listed[i] = util::list_tree(dir, false);
        });
      }
      for (std::thread& t : threads) t.join();
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!listed[i]) {
          if (!mounted.at(batch[i])) {
            logger::warn(kTarget, "Unable to figure out file diff for mem: " + std::to_string(batch[i]) +
                                      ":: Can only calculate file differences between directories");
          }
          continue;
        }
        trees.store(*find(batch[i]), *listed[i]);
        found[batch[i]] = lacking(*listed[i]);
      }
      if (progress) {
        for (std::size_t i = 0; i < batch.size(); ++i) progress->step();
      }
    }
    // Newest first: what a newer checkpoint claimed is not claimed again.
    for (std::uint64_t c : sources) {
      const auto f = found.find(c);
      if (f == found.end()) continue;
      util::PathSet& set = missing[c];
      for (const fs::path& rel : f->second) {
        if (!skip || !skip->contains(rel)) set.insert(rel);
      }
      if (skip) {
        logger::debug("skip", "extending skip set: " + debug_form(set));
        for (const fs::path& rel : set) skip->try_emplace(rel, c);
      }
    }
  };

  // 1. Inflection points: each must mount.
  std::vector<std::uint64_t> inflections;
  for (const MemoryPoint& p : points) {
    if (p.differentials.inflection) inflections.push_back(p.cno);
  }
  util::SkipMap skip;
  {
    recover::Progress listing("planning the restore", inflections.size());
    queue_missing(inflections, &skip, true, &listing);
  }

  // 2. Quarantined files, by the entry their records stand in (it follows renames of the file).
  const std::vector<FlaggedEntry> flagged = flagged_entries(quarantine, live);
  if (flagged.empty()) logger::info("recover", "No quarantines to recover.");
  std::map<std::uint64_t, std::set<fs::path>> dirty_files;  // dirty point -> flagged files
  std::set<fs::path> targets;  // paths of flagged files (also set aside): never restored as merely missing
  std::vector<CleanCopySearch> wanted;
  std::vector<std::optional<std::size_t>> searched(flagged.size());  // the search of each entry in `wanted`
  for (std::size_t i = 0; i < flagged.size(); ++i) {
    const FlaggedEntry& entry = flagged[i];
    const fs::path& target = entry.file.path;
    for (const QuarantineFile& record : entry.records) {
      logger::debug("dirty", "Adding dirty file: " + record.debug());
      dirty_files[record.get_dirty_mem_point()].insert(target.empty() ? entry.entry : target);
    }
    if (target.empty()) continue;
    // An entry set aside (its file replaced, or its directory removed) is restored only where nothing
    // is at its path now, and by the first entry that claims the path.
    const bool aside = entry.file.place == EntryPlace::SetAside;
    const bool claimed = !targets.insert(target).second;
    if (aside) {
      struct stat st {};
      if (claimed || ::lstat((live / target).c_str(), &st) == 0 || errno != ENOENT) continue;
    }
    const QuarantineFile* first = deciding_record(entry.records);
    if (!first) continue;
    searched[i] = wanted.size();
    wanted.push_back(CleanCopySearch{target, checkpoint_names(*first), first});
  }
  const std::vector<std::optional<CleanCopy>> found = find_clean_copies(wanted);

  std::map<std::uint64_t, std::map<fs::path, RestoreItem>> queue;
  std::vector<std::uint64_t> chosen;
  std::map<fs::path, CleanCopy> earlier;     // earlier names of the flagged files restored
  std::vector<const FlaggedEntry*> unfound;  // flagged files that still exist, without a clean copy
  no_clean_copy.clear();
  damaged = 0;
  leftovers.clear();
  gone.clear();
  for (std::size_t i = 0; i < flagged.size(); ++i) {
    const FlaggedEntry& entry = flagged[i];
    const fs::path& target = entry.file.path;
    if (entry.file.place == EntryPlace::SetAside && !searched[i]) continue;
    const std::optional<CleanCopy> source = searched[i] ? found[*searched[i]] : std::nullopt;
    if (!source) {
      if (entry.file.place == EntryPlace::SetAside) continue;  // its records are kept aside already
      if (entry.file.place == EntryPlace::Missing) {
        gone.push_back(entry.entry);
      } else if (searched[i]) {
        unfound.push_back(&entry);
      } else {
        no_clean_copy.push_back(target);  // flagged at its first write: it had no earlier content
      }
      continue;
    }
    queue[source->cno][target] = RestoreItem{target, source->name, entry.records};
    chosen.push_back(source->cno);
    // The file's earlier names: one missing now comes back with this clean copy too, not with the newest
    // content a checkpoint holds under it (which may be the very content that was flagged).
    for (const QuarantineFile& record : entry.records) {
      for (const fs::path& name : checkpoint_names(record)) {
        if (name != target) earlier.try_emplace(name, *source);
      }
    }
  }
  logger::trace("skip", "Skip list (2): " + debug_form(skip));

  // 3. What the chosen checkpoints hold and the live store lacks comes back too (from the newest).
  queue_missing(chosen, &skip, false, nullptr);

  // 4. One checkpoint per path: a quarantined file only from its chosen one, any other from the newest.
  std::map<fs::path, std::uint64_t> newest;
  for (const auto& [c, set] : missing) {
    for (const fs::path& p : set) {
      const auto rel = normal_rel(p);
      if (!rel || rel->filename().string().starts_with(recover::kTempPrefix)) continue;
      if (targets.contains(*rel)) {
        logger::debug("dirty", "Removing dirty file from recovery queue: " + rel->string());
        continue;
      }
      auto [it, inserted] = newest.try_emplace(*rel, c);
      if (!inserted) it->second = std::max(it->second, c);
    }
  }
  for (const auto& [rel, c] : newest) {
    if (const auto e = earlier.find(rel); e != earlier.end()) {
      queue[e->second.cno].try_emplace(rel, RestoreItem{rel, e->second.name, {}});
    } else if (c != 0) {
      queue[c].try_emplace(rel, RestoreItem{rel, rel, {}});
    }
  }
  queue.erase(0);
  recovery_queue = std::move(queue);

  // 5. A flagged file without a clean copy of its own may have its clean content at an earlier name (it
  // was renamed before the attack): copied there by this run from a checkpoint made before the attack,
  // or there already, with the bytes of a copy that a checkpoint before the attack holds under that
  // name. Either way it counts as restored and stays as it is, with its records; else it stays damaged.
  // A copy already there is compared only with the checkpoints made since its modification time, which
  // the copier keeps: a file written there later matches none of them.
  std::map<fs::path, CleanCopy> queued;  // path -> the checkpoint it comes back from, and its name there
  for (const auto& [c, items] : recovery_queue) {
    for (const auto& [rel, item] : items) queued.try_emplace(rel, CleanCopy{c, item.source});
  }
  std::vector<CleanCopySearch> at_earlier;
  std::vector<std::size_t> owner;  // the file of `unfound` each search is for
  for (std::size_t u = 0; u < unfound.size(); ++u) {
    const FlaggedEntry& entry = *unfound[u];
    const QuarantineFile* first = deciding_record(entry.records);
    const std::uint64_t dirty = first->get_dirty_mem_point();
    std::vector<fs::path> names;
    for (const QuarantineFile& record : entry.records) {
      for (const fs::path& name : checkpoint_names(record)) {
        if (name != entry.file.path && std::find(names.begin(), names.end(), name) == names.end())
          names.push_back(name);
      }
    }
    for (const fs::path& name : names) {
      CleanCopySearch search{name, {name}, first, std::nullopt, false};
      struct stat st {};
      if (const auto q = queued.find(name); q != queued.end()) {
        if (q->second.cno >= dirty) continue;  // not what the file held before the attack
        search.names = {q->second.name};
        search.within = std::vector{q->second.cno};
      } else if (::lstat((live / name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        const std::int64_t modified = local_seconds(st.st_mtim.tv_sec);
        search.within.emplace();
        for (const MemoryPoint& p : points) {
          if (p.cno < dirty && p.epoch_seconds() >= modified) search.within->push_back(p.cno);
        }
        if (search.within->empty()) continue;
        search.same_as_live = true;
      } else {
        continue;
      }
      at_earlier.push_back(std::move(search));
      owner.push_back(u);
    }
  }
  const auto back = at_earlier.empty() ? std::vector<std::optional<CleanCopy>>() : find_clean_copies(at_earlier);
  std::vector<bool> settled(unfound.size(), false);
  for (std::size_t k = 0; k < at_earlier.size(); ++k) {
    if (!back[k] || settled[owner[k]]) continue;
    settled[owner[k]] = true;
    leftovers.push_back(Leftover{unfound[owner[k]]->file.path, at_earlier[k].target, !at_earlier[k].same_as_live});
  }
  for (std::size_t u = 0; u < unfound.size(); ++u) {
    if (settled[u]) continue;
    no_clean_copy.push_back(unfound[u]->file.path);
    ++damaged;
  }

  logger::trace("q", "Recovery queue: " + debug_form(recovery_queue));
  logger::trace("skip", "Skip list: " + debug_form(skip));
  logger::trace("q", "Dirty files: " + debug_form(dirty_files));
}

std::vector<std::optional<CleanCopy>> MemoryPoints::find_clean_copies(const std::vector<CleanCopySearch>& wanted) {
  // One search per file: its candidates newest first, and the next one to look at. The checkpoints
  // are visited newest first for all files together, so each is mounted once.
  struct Search {
    const CleanCopySearch* file;
    std::size_t index;  // in `wanted`
    std::vector<const MemoryPoint*> candidates;
    std::size_t next = 0;
    std::set<std::pair<off_t, std::int64_t>> rejected;  // (size, ctime ns) of copies that failed
    bool waiting() const { return next < candidates.size(); }
  };
  std::vector<std::optional<CleanCopy>> found(wanted.size());
  std::vector<Search> searches;
  for (const CleanCopySearch& file : wanted) {
    Search s{&file, searches.size(), {}, 0, {}};
    if (file.within) {
      for (const MemoryPoint& p : points) {
        if (std::find(file.within->begin(), file.within->end(), p.cno) != file.within->end())
          s.candidates.push_back(&p);
      }
    } else {
      const std::uint64_t clean = file.first->get_clean_mem_point();
      const std::uint64_t dirty = file.first->get_dirty_mem_point();
      if (!find(clean))
        warn_mount_failure(std::make_exception_ptr(Error::any("CNO " + std::to_string(clean) + " not found")));
      for (const MemoryPoint& p : points) {
        if (p.cno >= clean && p.cno < dirty) s.candidates.push_back(&p);
      }
    }
    std::sort(s.candidates.begin(), s.candidates.end(), [](auto* a, auto* b) { return a->cno > b->cno; });
    s.candidates.erase(
        std::unique(s.candidates.begin(), s.candidates.end(), [](auto* a, auto* b) { return a->cno == b->cno; }),
        s.candidates.end());
    searches.push_back(std::move(s));
  }

  const fs::path live = get_inner_mp();
  // The copies are classified side by side, each thread with classifiers of its own.
  std::vector<Classifiers> classifiers(kMaxMounts);
  recover::Progress progress("planning the restore", searches.size());
  // The copy of `version` in checkpoint c (or the live file) failed: the checkpoints made after the
  // change it carries hold the same copy, so they are skipped. That holds only while the file kept one
  // name: the live file and the checkpoints' copies are then the same path.
  auto rejected = [&](Search& s, const std::pair<off_t, std::int64_t>& version) {
    s.rejected.insert(version);
    if (s.file->names.size() != 1 || s.file->names.front() != s.file->target) return;
    const std::int64_t changed = local_seconds(version.second / 1000000000);
    while (s.waiting() && s.candidates[s.next]->epoch_seconds() > changed) ++s.next;
  };
  // Tests the copies of `s` below `base` (checkpoint c under each of its names, or 0 for the live file
  // at its path now) with the thread's classifiers; a match ends the search. A search whose copy must
  // hold the live file's bytes compares the copies with it, and ends at once when the live file itself
  // does not classify as clean.
  auto test = [&](Search& s, const fs::path& base, std::uint64_t c, Classifiers& mine) {
    const CleanCopySearch& file = *s.file;
    const std::vector<fs::path> live_name{file.target};
    bool matched = false;
    for (const fs::path& name : c == 0 ? live_name : file.names) {
      try {
        const auto version = copy_version(base, name);
        if (!version) continue;
        if (!s.rejected.contains(*version)) {
          matched = c != 0 && file.same_as_live
                        ? recover::same_file_bytes(base, name, live, file.target)
                        : same_content_class(mine.classify(std::string(file.first->sus().name()), base / name),
                                             file.first->sus().prev->classification);
        }
        if (matched) {
          if (c != 0) {
            found[s.index] = CleanCopy{c, name};
            s.next = s.candidates.size();
          }
          break;
        }
        rejected(s, *version);
      } catch (...) {
        logger::warn(kTarget, "Unable to check " + (c ? "memory " + std::to_string(c) + " for " : std::string()) +
                                  name.string() + ": " + chain_text(std::current_exception()));
        break;  // this checkpoint is not usable
      }
    }
    if (c == 0 && file.same_as_live && !matched) s.next = s.candidates.size();
  };
  // Runs `work(i, classifiers[i])` for i below n on up to kMaxMounts threads.
  auto side_by_side = [&](std::size_t n, const std::function<void(std::size_t, Classifiers&)>& work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < std::min(n, kMaxMounts); ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = next++; i < n; i = next++) work(i, classifiers[t]);
      });
    }
    for (std::thread& t : threads) t.join();
  };

  // The live file: when it fails, the checkpoints that hold it need no mount.
  side_by_side(searches.size(), [&](std::size_t i, Classifiers& mine) {
    if (searches[i].waiting()) test(searches[i], live, 0, mine);
  });
  for (const Search& s : searches) {
    if (!s.waiting()) progress.step();
  }
  for (;;) {
    // The newest checkpoints the searches wait for, mounted a batch at a time.
    std::set<std::uint64_t, std::greater<>> next;
    for (const Search& s : searches) {
      if (s.waiting()) next.insert(s.candidates[s.next]->cno);
    }
    if (next.empty()) break;
    std::vector<std::uint64_t> batch(next.begin(), next.end());
    if (batch.size() > kMaxMounts) batch.resize(kMaxMounts);
    const auto mounted = mount_points(batch);
    // Each search waits for one checkpoint: the checkpoints of the batch are tested side by side.
    std::vector<std::vector<Search*>> waiting(batch.size());
    for (Search& s : searches) {
      const auto at = s.waiting() ? std::find(batch.begin(), batch.end(), s.candidates[s.next]->cno) : batch.end();
      if (at != batch.end()) waiting[static_cast<std::size_t>(at - batch.begin())].push_back(&s);
    }
    side_by_side(batch.size(), [&](std::size_t i, Classifiers& mine) {
      const std::uint64_t c = batch[i];
      if (mounted.at(c)) warn_mount_failure(mounted.at(c));
      for (Search* s : waiting[i]) {
        ++s->next;
        if (!mounted.at(c)) test(*s, *find(c)->mount_path, c, mine);
        if (!s->waiting()) progress.step();
      }
    });
  }
  progress.finish();
  return found;
}

RestoreOutcome MemoryPoints::process_recovery_queue(const std::optional<fs::path>& destination) {
  RestoreOutcome outcome;
  const fs::path dest = destination.value_or(root);
  std::size_t total = 0;
  for (const auto& [c, items] : recovery_queue) total += items.size();
  recover::Progress progress("restoring", total);
  recover::CopyOptions options;
  options.threads = 2;  // per checkpoint, with a batch of checkpoints copied side by side
  options.on_done = [&] { progress.step(); };
  options.stop = [] { return recover::InterruptScope::pending() != 0; };
  if (journal) {
    journal->add("dest", dest.string());
    options.on_temp = [this](const fs::path& temp) { journal->add("temp", temp.string()); };
  }
  // A batch of checkpoints at a time: mounted side by side, their files copied side by side, then
  // unmounted.
  std::vector<std::uint64_t> sources;
  for (const auto& [c, items] : recovery_queue) sources.push_back(c);
  for (const std::vector<std::uint64_t>& batch : batches_of(sources)) {
    const auto mounted = mount_points(batch);
    std::vector<std::vector<recover::CopyReport>> reports(batch.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (mounted.at(batch[i])) continue;
      threads.emplace_back([&, i] {
        std::vector<recover::CopyPair> pairs;
        for (const auto& [rel, item] : recovery_queue.at(batch[i]))
          pairs.push_back(recover::CopyPair{item.source, rel});
        reports[i] = recover::copy_files(*find(batch[i])->mount_path, dest, pairs, options);
      });
    }
    for (std::thread& t : threads) t.join();
    recover::InterruptScope::check();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::uint64_t c = batch[i];
      if (const std::exception_ptr failure = mounted.at(c)) {
        for (const auto& [rel, item] : recovery_queue.at(c)) {
          std::fprintf(stderr, "Error coping file-set:: %s: memory %llu is not available: %s\n", rel.c_str(),
                       static_cast<unsigned long long>(c), chain_text(failure).c_str());
          outcome.failed.push_back(rel);
        }
        continue;
      }
      const MemoryPoint* p = find(c);
      for (const recover::CopyReport& r : reports[i]) {
        switch (r.result) {
          case recover::CopyResult::Restored:
            outcome.restored.push_back(r.path);
            if (restored_from.insert(c).second && journal) journal->add("keep", std::to_string(c));
            break;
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
    unmount_points(batch);  // their files are done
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

bool MemoryPoints::release_mounts() {
  const bool all = unmount_points(std::vector<std::uint64_t>(own_mounts));
  for (MemoryPoint& p : points) p.mount_path.reset();
  std::vector<std::uint64_t> transient;
  for (std::uint64_t c : made_permanent) {
    if (!restored_from.contains(c)) transient.push_back(c);
  }
  if (!transient.empty() && !make_transient(store_device(), transient)) return false;
  for (std::uint64_t c : transient) made_permanent.erase(c);
  return all;
}

void MemoryPoints::undo_interrupted_run(const std::vector<std::pair<std::string, std::string>>& entries) {
  const fs::path mem = get_inner_mp().parent_path() / "mem";
  std::optional<fs::path> dest;
  std::set<std::uint64_t> snapshots;
  for (const auto& [kind, value] : entries) {
    if (kind == "mount") {
      const fs::path dir = fs::path(value).lexically_normal();
      if (dir.parent_path() != mem) continue;
      try {
        unmount_memory(dir);
      } catch (...) {
        logger::warn(kTarget, chain_text(std::current_exception()));
      }
    } else if (kind == "dest") {
      dest = value;
    } else if (kind == "temp" && dest) {
      remove_temp(*dest, value);
    } else if (kind == "snapshot" || kind == "keep") {
      if (const auto c = quorv::vey::cli::utils::parse_u64(value)) {
        if (kind == "snapshot") {
          snapshots.insert(*c);
        } else {
          snapshots.erase(*c);
        }
      }
    }
  }
  const std::vector<std::uint64_t> transient(snapshots.begin(), snapshots.end());
  if (transient.empty()) return;
  try {
    if (!make_transient(store_device(), transient)) return;
  } catch (...) {
    logger::warn(kTarget, chain_text(std::current_exception()));
    return;
  }
  for (MemoryPoint& p : points) {
    if (snapshots.contains(p.cno)) p.status = MemoryPointStatus::Transient;
  }
}

}  // namespace quorv::vey::ai::mem
