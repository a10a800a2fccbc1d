#include "quorv-fs/src/quorv/analysis/analysis.hpp"

#include <variant>

#include "quorv-fs/src/quorv/plumbing/atomic_file.hpp"
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"
#include "quorv-fs/src/quorv/records/encoding.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs {
namespace {

constexpr std::string_view kInnerTarget = "quorv_fs::quorv::inner";

// The result of one classification: the classifier's answer (nothing for the lindra marker), or the
// error's text.
using ClassifyResult = std::variant<std::optional<ai::Output>, std::string>;

ClassifyResult classify(AiChannel& channel, const std::filesystem::path& store_path) {
  try {
    return channel.classify(store_path);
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
  if (auto* err = std::get_if<std::string>(&pca)) {
    logger::error(kInnerTarget, "pca.update_async(" + args + ") failed: " + *err);
  }
  if (auto* err = std::get_if<std::string>(&naive)) {
    logger::error(kInnerTarget, "naive.update_async(" + args + ") failed: " + *err);
  }

  // Recorded under the name the file has now; a rename waits for this step and moves what it wrote.
  const bool kept = busy->with_path([&](const std::string& now) {
    const std::filesystem::path at = now == path ? store_path : store_path_of(t.naive, now);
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
  });
  if (!kept) QUORV_TRACE("ai", debug_quoted(path) + " was removed during its classification");
  busy->release();
}

}  // namespace quorv::fs
