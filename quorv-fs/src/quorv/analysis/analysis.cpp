#include "quorv-fs/src/quorv/analysis/analysis.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "quorv-fs/src/quorv/analysis/object_names.hpp"
#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-fs/src/quorv/plumbing/atomic_file.hpp"
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"
#include "quorv-fs/src/quorv/ops/file.hpp"
#include "quorv-fs/src/quorv/records/encoding.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs {
namespace {

constexpr std::string_view kInnerTarget = "quorv_fs::quorv::inner";

// The result of one classification: the classifier's answer (nothing for the lindra marker), or the
// error's text.
using ClassifyResult = std::variant<std::optional<ai::Output>, std::string>;

ClassifyResult classify(AiChannel& channel, const std::filesystem::path& store_path, int fd = -1) {
  try {
    return channel.classify(store_path, fd);
  } catch (const std::exception& e) {
    return error_chain_text(e);
  } catch (...) {
    return std::string("unknown error");
  }
}

// The store path of a FUSE path below the channel's store root.
std::filesystem::path store_path_of(const AiChannel& channel, const std::string& path) {
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return channel.store_root() / std::filesystem::path(std::string(rel));
}

// Logs the failures of a task's classifications (neural first).
void log_failures(const ClassifyResult& naive, const ClassifyResult& pca, const std::string& args) {
  if (auto* err = std::get_if<std::string>(&pca)) {
    logger::error(kInnerTarget, "pca.update_async(" + args + ") failed: " + *err);
  }
  if (auto* err = std::get_if<std::string>(&naive)) {
    logger::error(kInnerTarget, "naive.update_async(" + args + ") failed: " + *err);
  }
}

// Records both results of `at` and quarantines each suspicion (naive first).
void record_results(ClassificationTask& t, const std::filesystem::path& at, ClassifyResult& naive, ClassifyResult& pca,
                    const std::string& args) {
  std::optional<Sus> found[2];
  std::pair<AiChannel*, ClassifyResult*> channels[2] = {{&t.naive, &naive}, {&t.pca, &pca}};
  for (int i = 0; i < 2; ++i) {
    auto* out = std::get_if<std::optional<ai::Output>>(channels[i].second);
    if (!out || !*out) continue;
    try {
      found[i] = channels[i].first->record(at, **out, t.memory_point, t.request);
    } catch (const std::exception& e) {
      logger::error(kInnerTarget,
                    channels[i].first->name() + ".update_async(" + args + ") failed: " + error_chain_text(e));
    }
  }
  for (auto& sus : found) {
    if (sus) mark_suspicious(t.quarantine_dir, t.mount_point, *sus);
  }
}

// The written file has no name left in the store: nothing is left to protect. The audit says so for a
// file that was protected (classified under the name it was written by); a scratch file that was
// written and removed again only leaves a trace event.
void audit_nameless(const ClassificationTask& t, const std::string& path) {
  std::string rel = path;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  bool protected_file = false;
  try {
    protected_file = t.db.get_op_metric(rel, t.naive.name()) || t.db.get_op_metric(rel, t.pca.name());
  } catch (const std::exception&) {
    protected_file = true;
  }
  if (!protected_file) {
    QUORV_TRACE("ai", debug_quoted(path) + " was removed before its classification");
    return;
  }
  logger::info(kAuditTarget, "Nothing left to protect: " + to_utf8_lossy((t.mount_point / rel).native()) +
                                 " was written and has no name left in the store");
}

// At most this many names of one file get its records: each costs a record and a quarantine entry per
// write, and links cost whoever makes them nothing.
constexpr std::size_t kMaxNames = 16;

std::string relative(std::string_view fuse_path) { return std::string(strip_root(fuse_path)); }

void add_name(std::vector<std::string>& names, const std::string& path) {
  if (names.size() < kMaxNames && std::find(names.begin(), names.end(), path) == names.end()) names.push_back(path);
}

// The names of a released handle's file (FUSE form).
struct FileNames {
  std::vector<std::string> now;      // each names the file now
  std::vector<std::string> history;  // `now`, and the name the handle's hold followed when that is gone
  bool indexed = false;              // the file has several links on the store's device: its names are indexed
};

// The names `object` has now: the name the hold followed, then those of the names index (stale ones are
// taken out of it). A file with one link that still has the followed name has no other. Without any
// known name, a search of the store: names made through the mount are indexed, so only those changed
// behind it cost one.
FileNames names_of(const StoreFs& store, MetaDb& db, int content, const struct stat& object,
                   const std::string& followed) {
  FileNames out;
  struct stat now {};
  const bool linked = ::fstat(content, &now) == 0 && now.st_nlink > 0;
  if (names_object(store, followed, object)) add_name(out.now, followed);
  if (!(out.now.size() == 1 && now.st_nlink == 1)) {
    struct stat root {};
    const bool on_store = ::fstat(store.root_fd(), &root) == 0 && root.st_dev == object.st_dev;
    out.indexed = on_store && now.st_nlink > 1;
    std::vector<std::string> indexed;
    if (on_store) {
      try {
        indexed = db.indexed_names(object.st_ino);
      } catch (const std::exception& e) {
        QUORV_DEBUG(kInnerTarget, "names index: " + error_chain_text(e));
      }
    }
    for (const std::string& rel : indexed) {
      const std::string path = "/" + rel;
      if (names_object(store, path, object)) {
        add_name(out.now, path);
        continue;
      }
      try {
        db.unindex_name(rel);
      } catch (const std::exception&) {}
    }
    if (out.now.empty() && linked) {
      if (auto found = find_object_name(store, object, followed)) add_name(out.now, *found);
    }
  }
  out.history = out.now;
  add_name(out.history, followed);
  return out;
}

// The file's last clean classification by `classifier` under any of `names` (the newest one), and the
// name it stands under.
std::optional<OpMetric> history_of(const MetaDb& db, const std::vector<std::string>& names, std::string_view classifier,
                                   std::string* under = nullptr) {
  std::optional<OpMetric> best;
  for (const std::string& path : names) {
    std::optional<OpMetric> record;
    try {
      record = db.get_op_metric(relative(path), classifier);
    } catch (const std::exception&) {
      continue;  // a damaged record is replaced when the file's records are written
    }
    if (record && (!best || record->memory_point > best->memory_point)) {
      best = std::move(record);
      if (under) *under = path;
    }
  }
  return best;
}

// The name the file is classified under (its extension is part of the classification): a name whose
// history it is judged against, else its first.
std::string classified_name(const MetaDb& db, const FileNames& names) {
  if (names.now.size() == 1) return names.now.front();
  for (std::string_view classifier : {"naive", "pca"}) {
    std::string under;
    if (history_of(db, names.now, classifier, &under)) return under;
  }
  return names.now.front();
}

// Judges both results against the file's history and writes the records under every name the file has:
// the new classification, or on a suspicion the suspicion and the last clean classification (which stays
// the reference); then quarantines each suspicion under each name (naive first).
void record_judged(ClassificationTask& t, const FileNames& names, std::uint64_t ino, ClassifyResult& naive,
                   ClassifyResult& pca, const std::string& args) {
  std::vector<Sus> found;
  std::pair<AiChannel*, ClassifyResult*> channels[2] = {{&t.naive, &naive}, {&t.pca, &pca}};
  for (auto& [channel, result] : channels) {
    auto* out = std::get_if<std::optional<ai::Output>>(result);
    if (!out || !*out) continue;
    try {
      const std::optional<OpMetric> prev = history_of(t.db, names.history, channel->name());
      auto judged = channel->judge(relative(names.now.front()), **out, t.memory_point, t.request, prev);
      if (!judged) continue;
      for (const std::string& path : names.now) {
        const std::string rel = relative(path);
        if (judged->sus) {
          Sus sus = *judged->sus;
          sus.path = rel;
          sus.curr.path = rel;
          t.db.record_sus(sus);
          if (prev) t.db.put_op_metric(rel, *prev);
          found.push_back(std::move(sus));
        } else {
          OpMetric curr = judged->curr;
          curr.path = rel;
          t.db.put_op_metric(rel, curr);
        }
        // A file with one name needs none: its hold follows its renames through the mount.
        if (names.indexed) t.db.index_name(ino, rel);
      }
    } catch (const std::exception& e) {
      logger::error(kInnerTarget, channel->name() + ".update_async(" + args + ") failed: " + error_chain_text(e));
    }
  }
  for (const Sus& sus : found) mark_suspicious(t.quarantine_dir, t.mount_point, sus);
}

void run_object_task(ClassificationTask& t, Semaphore& busy) {
  UniqueFd content(::open(fd_path(t.object->get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat object {};
  if (!content.valid() || ::fstat(content.get(), &object) != 0) {
    logger::error(kInnerTarget, "cannot reopen the file written as " + debug_quoted(t.path) + ": " + os_error(errno));
    return;
  }
  // No name left. Removed after its release (as scratch files are): dropped as a task by path would be;
  // removed before: the audit says so.
  auto nameless = [&](const std::string& path) {
    if (busy.dropped()) {
      QUORV_TRACE("ai", debug_quoted(path) + " was removed before its classification");
    } else {
      audit_nameless(t, path);
    }
  };
  // Renamed over another file: judged as that one's rewrite by the task the rename started.
  auto superseded = [&](const std::string& path) {
    if (!busy.superseded()) return false;
    QUORV_TRACE("ai", debug_quoted(path) + " was renamed over a file and is judged as its rewrite");
    return true;
  };
  // The name the hold followed through renames (its last one when it was removed).
  const std::string followed = busy.path();
  if (superseded(followed)) return;
  if (object.st_nlink == 0) return nameless(followed);
  const StoreFs store(t.naive.store_root());
  const FileNames names = names_of(store, t.db, content.get(), object, followed);
  if (names.now.empty()) return nameless(followed);

  const std::string name = classified_name(t.db, names);
  const std::filesystem::path named = store_path_of(t.naive, name);
  ClassifyResult naive = classify(t.naive, named, content.get());
  ClassifyResult pca = classify(t.pca, named, content.get());
  const std::string args = t.request.debug() + ", " + debug_quoted(name) + ", " + handle_debug(t.handle);
  log_failures(naive, pca, args);

  // Serialised with renames through the mount; the names may have changed meanwhile. The history keeps
  // the names the file had when the task began.
  busy.with_path(
      [&](const std::string& now) {
        if (superseded(now)) return;
        FileNames at = names_of(store, t.db, content.get(), object, now);
        if (at.now.empty()) return nameless(now);
        for (const std::string& path : names.history) add_name(at.history, path);
        record_judged(t, at, object.st_ino, naive, pca, args);
      },
      /*even_dropped=*/true);
}

}  // namespace

std::string handle_debug(const HandleRef& handle) {
  if (!handle) return "None";
  return "Some((" + std::to_string(handle->fh) + ", " + (handle->drop_entry ? "true" : "false") + "))";
}

std::string report_text(const std::filesystem::path& mount_point, const Sus& sus, bool saved) {
  const RequestInfo req = sus.curr.req.value_or(RequestInfo{});
  const std::string sep = "\n\t";
  std::string text = "Suspicious activity reported by " + to_utf8_lossy((mount_point / sus.path).native());
  text += sep + "uid:" + std::to_string(req.uid);
  text += sep + "gid:" + std::to_string(req.gid);
  text += sep + "pid:" + std::to_string(req.pid);
  text += sep + "score:" + format_f32(sus.interior) + "/" + std::string(sus.name());
  if (saved) {
    auto ext = sus.curr.classification.display_ext();
    text += sep + "display_ext:" + (ext ? to_utf8_lossy(*ext) : std::string("???"));
    auto exts = sus.curr.classification.anticipated_exts();
    std::string joined;
    if (exts) {
      for (std::size_t i = 0; i < exts->size(); ++i) {
        if (i) joined += ", ";
        joined += to_utf8_lossy((*exts)[i]);
      }
    }
    text += sep + "anticipated_exts:" + (exts ? joined : std::string("???"));
  }
  return text;
}

void mark_suspicious(const std::filesystem::path& quarantine_dir, const std::filesystem::path& mount_point,
                     const Sus& sus) {
  try {
    QuarantineFile record(sus);
    try {
      record.save(quarantine_dir);
    } catch (const std::exception& e) {
      logger::error(kAuditTarget, "Failed to quarantine suspicious file: " + error_chain_text(e));
      return;
    }
    const RequestInfo req = sus.curr.req.value_or(RequestInfo{});
    logger::info(kAuditTarget, "Suspicious file quarantined: " + sus.display());
    logger::info(kAuditTarget, "",
                 {{"schema", std::string(kAuditSchema)},
                  {"file", to_utf8_lossy((mount_point / sus.path).native())},
                  {"pid", static_cast<std::int64_t>(req.pid)},
                  {"title", std::string(kAuditTitle)},
                  {"content", report_text(mount_point, sus, true)}});
  } catch (const std::exception& e) {
    logger::error(kAuditTarget, "Failed to quarantine suspicious file: " + error_chain_text(e));
  }
}

void run_classification_task(ClassificationTask& t) {
  QUORV_TRACE("ai", "update_inode_meta(" + t.request.debug() + ", " + debug_quoted(t.path) + ", " +
                        handle_debug(t.handle) + ")");
  std::shared_ptr<Semaphore> busy = t.hold ? t.hold : std::make_shared<Semaphore>(t.path, t.db);
  if (t.object) {
    try {
      run_object_task(t, *busy);
    } catch (const std::exception& e) {
      logger::error(kInnerTarget, "update_inode_meta(" + debug_quoted(t.path) + ") failed: " + error_chain_text(e));
    }
    busy->release();
    return;
  }
  std::string path = busy->path();
  if (busy->dropped()) {
    QUORV_TRACE("ai", debug_quoted(t.path) + " was removed before its classification");
    busy->release();
    return;
  }
  std::filesystem::path store_path = path == t.path ? t.store_path : store_path_of(t.naive, path);

  ClassifyResult naive, pca;
  for (int attempt = 0;; ++attempt) {
    naive = classify(t.naive, store_path);
    pca = classify(t.pca, store_path);
    const bool failed = std::holds_alternative<std::string>(naive) || std::holds_alternative<std::string>(pca);
    // Renamed while it was being read: read again under its new name.
    const std::string now = busy->path();
    if (!failed || now == path || busy->dropped() || attempt == 2) break;
    path = now;
    store_path = store_path_of(t.naive, path);
  }

  const std::string args = t.request.debug() + ", " + debug_quoted(path) + ", " + handle_debug(t.handle);
  log_failures(naive, pca, args);

  // Recorded under the name the file has now; a rename waits for this step and moves what it wrote.
  const bool kept = busy->with_path([&](const std::string& now) {
    if (busy->superseded()) return;  // judged as the rewrite of the file it was renamed over
    record_results(t, now == path ? store_path : store_path_of(t.naive, now), naive, pca, args);
  });
  if (!kept) QUORV_TRACE("ai", debug_quoted(path) + " was removed during its classification");
  busy->release();
}

}  // namespace quorv::fs
