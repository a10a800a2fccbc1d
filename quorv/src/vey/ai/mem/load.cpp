// Reading tarvo's listing of a store (or a saved listing) into a set of memory points.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "quorv/src/vey/ai/mem/points.hpp"
#include "quorv/src/vey/ai/mem/report.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/error.hpp"
#include "quorv/src/vey/util/mounts.hpp"
#include "quorv/src/vey/util/process.hpp"
#include "quorv/src/vey/util/path_text.hpp"

namespace quorv::vey::ai::mem {
namespace {

namespace fs = std::filesystem;

// Follows symbolic links, so the type checks of the callers judge what a link points to.
struct stat stat_or_throw(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw_with_cause("Unable to read the status of " + path.string(),
                     Error::io(std::error_code(errno, std::system_category())));
  }
  return st;
}

}  // namespace

std::string MemoryPoints::from_tarvo_cmd(const fs::path& path) {
  const struct stat st = stat_or_throw(path);
  if (!S_ISDIR(st.st_mode)) throw_with_cause("Not a QUORV filesystem", Error::quorv_not_found(path));
  const std::string device = util::get_lindra_dev(path);
  // The device text becomes an argument of tarvo, where a leading "-" would read as an option, so
  // such a text is refused along with an empty one.
  if (device.empty() || device.front() == '-') {
    throw_with_cause("Not a QUORV filesystem", Error::any("refusing the store device " + device));
  }
  util::Command tarvo((config::consts::QUORV_BIN_DIR() / "tarvo").string());
  // tarvo's own error output is dropped; only its standard output becomes the listing.
  tarvo.args({"-a", device}).stderr_mode(util::Stdio::Null);
  util::Output out;
  try {
    out = tarvo.output();
  } catch (...) {
    rethrow_with("Failed to list the memory points of " + device);
  }
  if (!util::is_valid_utf8(out.out)) throw std::runtime_error("tarvo printed text that is not UTF-8");
  return out.out;
}

std::string MemoryPoints::from_tarvo_file(const fs::path& path) {
  const struct stat st = stat_or_throw(path);
  if (!S_ISREG(st.st_mode)) throw Error::any(path.string() + " is not a file");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that cannot be opened leaves `in` failed without end of file and is reported here. An
  // empty file only sets the fail state of `text` and comes back as an empty listing.
  if (!in && !in.eof()) {
    throw_with_cause("Unable to read " + path.string(), Error::io(std::error_code(EIO, std::system_category())));
  }
  if (!util::is_valid_utf8(text.str())) throw std::runtime_error(path.string() + " is not UTF-8 text");
  return text.str();
}

MemoryPoints MemoryPoints::load(const fs::path& path) {
  struct stat st {};
  // A path whose status cannot be read also takes the file branch, where stat_or_throw reports the
  // reason.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const std::string text = from_tarvo_cmd(path);
    std::string device = util::path_to_blockdev(path);
    return from_listing(path, std::move(device), text);
  }
  const std::string text = from_tarvo_file(path);
  // No store is needed in file mode: a listing saved as /a/b/list.txt gets the root /a/b/inner,
  // which is only composed here and not checked.
  return from_listing(path.parent_path() / "inner", kFileModeDevice, text);
}

fs::path MemoryPoints::get_inner_mp() const {
  return config::consts::STATE_DIR() / util::as_by_source(device) / "inner";
}

}  // namespace quorv::vey::ai::mem
