// The memory points of one store: tarvo's listing, the inflection analysis, the quarantine records of
// each checkpoint, and the recovery queues that `rectify now` fills and works off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorv/src/vey/ai/mem/point.hpp"
#include "quorv/src/vey/ai/mem/quarantine.hpp"

namespace quorv::vey::recover {
class Journal;
}

namespace quorv::vey::ai::mem {

// Flags of display().
inline constexpr std::uint8_t kDisplayAll = 0x04;
inline constexpr std::uint8_t kDisplayLong = 0x40;
inline constexpr std::uint8_t kDisplayVerbose = 0x80;

// Checkpoint mounts a set keeps alive at once; the least recently used goes first.
inline constexpr std::size_t kMaxMounts = 8;

// Device text of a set loaded from a saved listing.
inline constexpr const char* kFileModeDevice = "/dev/fd99";

// A file that `rectify now` brings back: where from, and the quarantine records it settles.
struct RestoreItem {
  std::filesystem::path path;                      // where it goes, relative to the store root
  std::filesystem::path source;                    // where it is in the checkpoint (its path back then)
  std::vector<quorv::fs::QuarantineFile> records;  // empty for a file that was only missing
};

// A flagged file whose clean copy is looked for: its path now, the names it may have in a checkpoint
// and the record that decides.
struct CleanCopySearch {
  std::filesystem::path target;
  std::vector<std::filesystem::path> names;
  const quorv::fs::QuarantineFile* first = nullptr;
  // The checkpoints to look in; none: the record's, from its clean point to before its dirty point.
  std::optional<std::vector<std::uint64_t>> within;
  // The copy must hold the bytes of the live file at `target`, which must itself classify as the
  // record's clean classification.
  bool same_as_live = false;
};

// Where a clean copy was found: the checkpoint, and the file's name in it.
struct CleanCopy {
  std::uint64_t cno = 0;
  std::filesystem::path name;
};

// A flagged file without a clean copy of its own whose clean content is at an earlier name of it: left
// as it is (the user may remove it), it counts as restored.
struct Leftover {
  std::filesystem::path path;        // the flagged file
  std::filesystem::path clean_name;  // where its clean content is
  bool restored_now = false;         // copied there by this run (so only once that copy succeeded)
};

// What processing the recovery queue did.
struct RestoreOutcome {
  std::vector<std::filesystem::path> restored;   // copied and verified
  std::vector<std::filesystem::path> unchanged;  // the live file already held the chosen content
  std::vector<std::filesystem::path> failed;     // named on standard error
  std::vector<std::filesystem::path> cleaned;    // paths whose records were removed
};

class MemoryPoints {
 public:
  std::filesystem::path root;
  std::string device;
  std::vector<MemoryPoint> points;
  std::filesystem::path meta_db_path;
  std::filesystem::path quarantine_dir;
  Quarantine quarantine;
  // checkpoint -> the files to copy from it; every path is queued under one checkpoint only.
  std::map<std::uint64_t, std::map<std::filesystem::path, RestoreItem>> recovery_queue;
  // Quarantined files (in the live store) for which no checkpoint holds the content before the
  // suspicious write; `damaged` counts those of them that had such content (the others were flagged at
  // their first write).
  std::vector<std::filesystem::path> no_clean_copy;
  std::size_t damaged = 0;
  // Flagged files whose clean content comes back, or is back already, at an earlier name (not counted in
  // `no_clean_copy` or `damaged`).
  std::vector<Leftover> leftovers;
  // Quarantine entries (below the quarantine root) whose file no longer exists and has no clean copy.
  std::vector<std::filesystem::path> gone;
  // Checkpoints this set mounted itself, least recently used first (at most kMaxMounts).
  std::vector<std::uint64_t> own_mounts;
  // Checkpoints this set made permanent, and those of them a file was restored from (which stay so).
  std::set<std::uint64_t> made_permanent;
  std::set<std::uint64_t> restored_from;
  // Where mounts and mode changes are recorded before they are made (none: not recorded).
  recover::Journal* journal = nullptr;

  // Directory mode (a directory below a protected file system): tarvo -a on the store's device. File
  // mode (anything else): a saved listing, with root <its directory>/inner and device /dev/fd99.
  // Throws an error report.
  static MemoryPoints load(const std::filesystem::path& path);
  // Loads from listing text as load() does after reading it (for file mode and tests).
  static MemoryPoints from_listing(std::filesystem::path root, std::string device, const std::string& text,
                                   bool load_quarantine = true);

  static std::string from_tarvo_cmd(const std::filesystem::path& path);
  static std::string from_tarvo_file(const std::filesystem::path& path);

  // <state dir>/by-source/<name>/inner: the store as the protected file system has it mounted.
  std::filesystem::path get_inner_mp() const;

  // The inflection analysis, then the quarantine records of each point.
  void fill();

  // The text `rectify show` prints (without the final line feed).
  std::string display(std::uint8_t flags) const;

  // Fills the recovery queue (see queues.cpp); mounts the checkpoints it reads.
  void fill_recovery_queue();
  // Copies the queued files into `destination` (default: root) and verifies them.
  RestoreOutcome process_recovery_queue(const std::optional<std::filesystem::path>& destination = std::nullopt);
  // Removes the quarantine records of the files in `done`.
  void process_cleanup_queue(const std::vector<std::filesystem::path>& done, RestoreOutcome& outcome);
  // Sets the entries of `gone` aside ("<entry>;N"), saying so once: later runs pass them by.
  void set_aside_gone();
  // Unmounts the checkpoint mounts this set made and makes transient again the checkpoints it made
  // permanent that no file was restored from; failures are warnings. Answers true when all of it was
  // undone.
  bool release_mounts();
  // Undoes what an interrupted run recorded in its journal (see recover::Journal): unmounts its
  // checkpoint mounts, removes its temporary files, makes transient again the checkpoints it made
  // permanent and restored nothing from. Failures are warnings.
  void undo_interrupted_run(const std::vector<std::pair<std::string, std::string>>& entries);

  const MemoryPoint* find(std::uint64_t cno) const;
  MemoryPoint* find(std::uint64_t cno);

 private:
  // Mounts checkpoint `cno` (permanent first), unmounting the least recently used of this set's own
  // mounts when kMaxMounts are alive; throws like MemoryPoint::mount.
  MemoryPoint& mount_point(std::uint64_t cno);
  // Mounts the given checkpoints (at most kMaxMounts) side by side, as mount_point() does; answers the
  // failure of each (null when it is mounted).
  std::map<std::uint64_t, std::exception_ptr> mount_points(const std::vector<std::uint64_t>& cnos);
  // Unmounts this set's mounts of `cnos` side by side; answers false when one stays mounted.
  bool unmount_points(const std::vector<std::uint64_t>& cnos);
  // The store's device (the protected file system's source without its marker).
  const std::string& store_device();
  // The newest checkpoint, for each search, whose copy classifies as the file's content before its first
  // suspicious write: where that copy is, one answer per search in order (nothing: none does).
  std::vector<std::optional<CleanCopy>> find_clean_copies(const std::vector<CleanCopySearch>& wanted);

  std::string store_device_;
};

}  // namespace quorv::vey::ai::mem
