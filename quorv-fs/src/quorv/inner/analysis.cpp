/*
 * Carries out one classification task: both channels classify the file, their failures are logged,
 * and a suspicion leads to a quarantine record and audit events. run_classification_task() drives
 * this and hands each suspicion to mark_suspicious(), which takes the event's body from
 * report_text(). Errors become text on the way, so one channel's failure does not stop the other's
 * result from being handled.
 */
#include "quorv-fs/src/quorv/inner/analysis.hpp"

#include <variant>

#include "quorv-fs/src/quorv/inner/atomic_file.hpp"
#include "quorv-fs/src/quorv/quarantine.hpp"
#include "quorv-fs/src/quorv/records/encoding.hpp"
#include "quorv-logger/src/event.hpp"

namespace quorv::fs {
namespace {

constexpr std::string_view kInnerTarget = "quorv_fs::quorv::inner";

// Follows the nested causes recursively, outermost first. An exception without a cause ends the
// chain, and so does a cause not derived from std::exception, which adds nothing to the text.
void append_causes(const std::exception& e, std::string& out) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    out += ": ";
    out += cause.what();
    append_causes(cause, out);
  } catch (...) {
  }
}

// The result of one channel update: the suspicion (or nothing), or the error's text.
using UpdateResult = std::variant<std::optional<Sus>, std::string>;

// Returns a failure as a value, which lets the caller run the second channel after the first has
// failed.
UpdateResult update(AiChannel& channel, const ClassificationTask& t) {
  try {
    return channel.update_async(t.store_path, t.memory_point, t.request);
  } catch (const std::exception& e) {
    return error_chain_text(e);
  } catch (...) {
    return std::string("unknown error");
  }
}

}  // namespace

// Joins the messages with ": ". A QuorvFSException of variant OqError thrown by throw_nested()
// over "x" reads "Classifier error: x: x", since its payload already repeats the cause.
std::string error_chain_text(const std::exception& e) {
  std::string out = e.what();
  append_causes(e, out);
  return out;
}

std::string handle_debug(const HandleRef& handle) {
  if (!handle) return "None";
  // Handle 7 with a true flag gives "Some((7, true))".
  return "Some((" + std::to_string(handle->first) + ", " + (handle->second ? "true" : "false") + "))";
}

std::string report_text(const std::filesystem::path& mount_point, const Sus& sus, bool saved) {
  // Without a recorded request the report still has its uid, gid and pid lines, filled from a
  // default RequestInfo.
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
      // Returning here keeps the two "quarantined" events below from being logged for a record
      // that was not saved. The outer handler covers building the record and the report.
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
  // Created before the first classifier runs and released after the last report, so its span
  // includes the quarantine work.
  Semaphore busy(t.path, t.db);

  UpdateResult naive = update(t.naive, t);
  UpdateResult pca = update(t.pca, t);

  const std::string args = t.request.debug() + ", " + debug_quoted(t.path) + ", " + handle_debug(t.handle);
  if (auto* err = std::get_if<std::string>(&pca)) {
    logger::error(kInnerTarget, "pca.update_async(" + args + ") failed: " + *err);
  }
  if (auto* err = std::get_if<std::string>(&naive)) {
    logger::error(kInnerTarget, "naive.update_async(" + args + ") failed: " + *err);
  }

  // If both channels find the file suspicious, it is recorded twice, naive first. A result holding
  // an error text gives a null pointer from get_if and is skipped.
  for (const UpdateResult* r : {&naive, &pca}) {
    if (auto* sus = std::get_if<std::optional<Sus>>(r); sus && *sus) {
      mark_suspicious(t.quarantine_dir, t.mount_point, **sus);
    }
  }
  busy.release();
}

}  // namespace quorv::fs
