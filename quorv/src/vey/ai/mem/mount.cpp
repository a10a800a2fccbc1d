// Mounting memory points: chcp makes the checkpoint a snapshot, mount.lindra mounts it read-only below
// the store's state directory, and the mount table must then show it.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "quorv-fs/src/quorv/plumbing/paths.hpp"
#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/report.hpp"
#include "quorv/src/vey/ai/mem/point.hpp"
#include "quorv/src/vey/ai/mem/report.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/util/mounts.hpp"
#include "quorv/src/vey/util/process.hpp"

namespace quorv::vey::ai::mem {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quorv::vey::ai::mem::point";

// The mount table's name of `dir` (links resolved: /var/run is often a link to /run).
fs::path resolved(const fs::path& dir) {
  // weakly_canonical resolves the part of the path that exists and keeps the rest, so a mount
  // directory that is not created yet still gets a comparable name. If resolving fails, the path
  // is compared as given.
  std::error_code ec;
  fs::path r = fs::weakly_canonical(dir, ec);
  return ec ? dir : r;
}

// True when the mount table has a mount at `dir` whose source is `source` (any source when empty).
bool mounted_at(const fs::path& dir, const std::string& source) {
  const fs::path want = resolved(dir);
  try {
    // A mount table that cannot be read counts as "not mounted". Before the mount this lets
    // mount() go on and try; after it, the same answer makes mount() throw.
    for (const util::MountEntry& e : util::read_mount_table()) {
      if (e.mount_point == want && (source.empty() || e.source == source)) return true;
    }
  } catch (const std::exception&) {}
  return false;
}

// Runs a lindra tool and requires exit status 0; otherwise throws `message` with the reason below it.
void run_tool(const fs::path& program, const std::vector<std::string>& args, const std::string& message) {
  util::Command cmd(program.string());
  cmd.args(args).own_process_group();
  util::Output out;
  try {
    out = cmd.output();
  } catch (...) {
    rethrow_with(message);
  }
  // The tool ran but did not succeed. Its error output goes into the report without the trailing
  // line feeds and spaces, and is left out with its colon when nothing remains.
  if (!out.status.success()) {
    std::string err = out.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    throw_with_cause(message, Error::any(cmd.describe() + " ended with " + out.status.describe() +
                                         (err.empty() ? std::string() : ": " + err)));
  }
}

}  // namespace

std::string chain_text(std::exception_ptr error) { return logger::error_chain_text(error); }

// For "/dev/sda1" the first slash is at 0, so the name is "dev/sda1" and then "dev_sda1";
// checkpoint 5 goes to by-source/dev_sda1/mem/5. Replacing the slashes keeps the name a single
// path component.
fs::path memory_mount_dir(std::string_view device, std::uint64_t cno) {
  std::string name;
  const std::size_t slash = device.find('/');
  if (slash != std::string_view::npos) {
    name = std::string(device.substr(slash + 1));
    for (char& c : name) {
      if (c == '/') c = '_';
    }
  }
  return config::consts::STATE_DIR() / "by-source" / name / "mem" / std::to_string(cno);
}

// Either test is enough. A source that differs from `device`, or a lookup that throws, is no final
// answer: the marker entry then decides.
bool MemoryPoint::is_available(const fs::path& dir) const {
  try {
    const std::string source = util::path_to_blockdev(dir);
    QUORV_TRACE(kTarget, "Checking if we are QUORV device: " + source);
    if (source == device) return true;
  } catch (const std::exception&) {}
  const fs::path marker = cno == 1 ? quorv::fs::LINDRA_MARKER : quorv::fs::BASEDIR;
  QUORV_TRACE(kTarget, "Checking if we are QUORV device: " + (dir / marker).string());
  struct stat st {};
  return ::stat((dir / marker).c_str(), &st) == 0;
}

bool MemoryPoint::mount(bool make_permanent) {
  const std::string text = std::to_string(cno);
  // Without a root there is no store to ask for its device, so this fails before anything is
  // created or run.
  if (!root) throw_with_cause("While trying to figure out inner store.", Error::vagrant_memory_point(cno));
  const std::string dev = util::get_lindra_dev(*root);
  if (dev.empty() || dev.front() == '-') {
    throw_with_cause("While trying to figure out inner store.", Error::any("refusing the store device " + dev));
  }
  const fs::path dir = memory_mount_dir(dev, cno);
  // The second test asks the mount table for `dev`, the device text read from the root just now,
  // which need not equal the `device` member that is_available compares.
  if (is_available(dir) || mounted_at(dir, dev)) {
    status = MemoryPointStatus::Permanent;
    mount_path = dir;
    return false;
  }
  QUORV_DEBUG(kTarget, "creating a mount location: " + dir.string());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw_with_cause("Failed to create a mount location " + dir.string(), Error::io(ec));
  try {
    // The mode change comes before the mount. If a later step fails, only the mount location is
    // taken back below; a checkpoint that chcp has already made permanent stays so until the
    // caller changes it.
    if (make_permanent) set_checkpoint_mode(dev, {cno}, true);
    run_tool(config::consts::QUORV_SBIN_DIR() / "mount.lindra", {"-o", "cp=" + text + ",ro", dev, dir.string()},
             "Failed to make memory available");
    // Exit status 0 alone is not taken as proof. The empty source accepts a mount from any source
    // at this directory.
    if (!mounted_at(dir, "")) {
      throw_with_cause("Failed to make memory available",
                       Error::any("memory point " + text + " does not show in the mount table at " + dir.string()));
    }
  } catch (...) {
    // The overload with an error code cannot throw, so the failure being handled is the one that
    // reaches the caller. Parent directories made above stay.
    fs::remove(dir, ec);  // the empty mount location goes again
    throw;
  }
  // The members change only after the mount has been confirmed, which keeps the point as it was on
  // every failure.
  status = MemoryPointStatus::Permanent;
  mount_path = dir;
  return true;
}

void unmount_memory(const fs::path& dir) {
  // UMOUNT_NOFOLLOW keeps a symbolic link at `dir` from being followed. EINVAL is what umount2
  // answers for a directory that is not a mount point, so calling this for a checkpoint already
  // unmounted just goes on to remove the directory.
  if (::umount2(dir.c_str(), UMOUNT_NOFOLLOW) != 0 && errno != EINVAL) {
    throw_with_cause("Failed to unmount memory at " + dir.string(),
                     Error::io(std::error_code(errno, std::system_category())));
  }
  std::error_code ec;
  fs::remove(dir, ec);  // only an empty directory goes
}

void set_checkpoint_mode(const std::string& device, const std::vector<std::uint64_t>& cnos, bool permanent) {
  if (cnos.empty()) return;
  // One run of chcp covers all the checkpoints: permanent with 5 and 7 gives "ss <device> 5 7". A
  // failure is therefore reported for the whole list, not for one number.
  std::vector<std::string> args{permanent ? "ss" : "cp", device};
  for (std::uint64_t c : cnos) args.push_back(std::to_string(c));
  run_tool(config::consts::QUORV_BIN_DIR() / "chcp", args,
           permanent ? "Failed to make permanent memory available" : "Failed to make memory transient again");
}

}  // namespace quorv::vey::ai::mem
