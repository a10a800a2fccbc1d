// The background classification task and the quarantine step.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quorv-fs/src/quorv/analysis/channel.hpp"
#include "quorv-fs/src/quorv/analysis/hooks.hpp"
#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "quorv-fs/src/quorv/records/records.hpp"
#include "quorv-logger/src/report.hpp"
#include "quorv-logger/src/unique_fd.hpp"

namespace quorv::fs {

// Log target of the quarantine step's audit events.
inline constexpr std::string_view kAuditTarget = "audit:quarantine";
inline constexpr std::string_view kAuditSchema = "tolvane_warn:log:0.1.0";
inline constexpr std::string_view kAuditTitle = "Suspicious file marked and quarantined";

// What one classification task works on: its own copies, never the file system's values.
struct ClassificationTask {
  RequestInfo request;  // the file's requester (the opener of the released handle)
  std::string path;     // FUSE form, leading "/"
  HandleRef handle;
  MetaDb db;
  AiChannel naive;
  AiChannel pca;
  std::filesystem::path store_path;
  std::filesystem::path quarantine_dir;
  std::filesystem::path mount_point;
  std::uint64_t memory_point = 0;
  // The busy hold on `path`, taken when the task was started so that it follows renames and removals
  // before the task runs; empty: the task takes one itself.
  std::shared_ptr<Semaphore> hold;
  // The released handle's open file (a duplicate of its descriptor): the content is read through it and
  // the records go to a name it has when they are written. Empty: the file is classified by `path`.
  std::shared_ptr<const UniqueFd> object;
};

// Holds the path busy, classifies the file under its current name with the naive and then the neural
// channel, logs failures (neural first), records and quarantines each suspicion (naive first) under the
// name the file has then, and releases the path. By path, a file removed or replaced meanwhile is
// dropped; with the handle's object, a file without any name left is dropped with an audit notice.
void run_classification_task(ClassificationTask& task);

// The report text of a quarantined suspicion: lines 1 to 5, and 6 and 7 when `saved`, joined by "\n\t".
std::string report_text(const std::filesystem::path& mount_point, const Sus& sus, bool saved);

// The quarantine step for one suspicion: saves its record below `quarantine_dir` and sends the audit
// events. Never throws.
void mark_suspicious(const std::filesystem::path& quarantine_dir, const std::filesystem::path& mount_point,
                     const Sus& sus);

// "Some((3, true))" or "None".
std::string handle_debug(const HandleRef& handle);
// The exception's text followed by ": " and each nested cause's text (the logger's formatter).
using logger::error_chain_text;

}  // namespace quorv::fs
