/*
 * Turns a device argument into its canonical path, super block, uuid and data directory, and finds
 * where that device is mounted. probe_device throws at the first check that fails, so a DeviceInfo
 * is returned only once all have passed. find_mount compares resolved paths, so a symlink to the
 * device matches its mount too.
 */
#include "lindra-userspace/src/device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lindra-userspace/src/common.hpp"
#include "lindra-userspace/src/store.hpp"

namespace quorv::lindrad {

namespace {

std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  // An unresolvable path comes back unchanged, so find_mount can still compare it as text.
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

}  // namespace

// Decodes the octal escapes (\040 and friends) of a mount-table field.
std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 so that the value fits one byte: \377 is 255. Anything else, such
    // as a cut-off \04 at the end, is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void check_not_option(const std::string& what, const std::string& arg) {
  if (arg.empty() || arg[0] == '-') throw LindraException(LindraError::Invalid, "invalid " + what + ": " + arg, EINVAL);
}

DeviceInfo probe_device(const std::string& device) {
  check_not_option("device", device);
  DeviceInfo info;
  char buf[PATH_MAX];
  if (::realpath(device.c_str(), buf) == nullptr) throw_errno("cannot find " + device, errno);
  info.path = buf;
  int fd = ::open(info.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open " + device, errno);
  try {
    info.size = device_size(fd);
    auto sb = read_super_block(fd, info.size);
    if (!sb) throw LindraException(LindraError::NotFound, device + " holds no lindra file system", EINVAL);
    info.sb = *sb;
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (info.sb.s_feature_incompat != 0)
    throw LindraException(LindraError::Invalid, device + " uses features this lindra does not know", ENOTSUP);
  info.uuid = uuid_text(info.sb.s_uuid);
  info.data_dir = data_dir_for(info.uuid);
  return info;
}

std::optional<std::string> find_mount(const std::string& device, bool read_write) {
  std::ifstream in("/proc/mounts");
  std::string line;
  const std::string dev = canonical(device);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string src, dir, type, opts;
    if (!(ls >> src >> dir >> type >> opts)) continue;
    if (type != "fuse.lindra" && type != "lindra") continue;
    if (canonical(unescape_mount_field(src)) != dev) continue;
    // rfind from position 0 matches only a prefix, so an rw later in the options does not count.
    bool rw = opts == "rw" || opts.rfind("rw,", 0) == 0;
    if (rw == read_write) return unescape_mount_field(dir);
  }
  return std::nullopt;
}

}  // namespace quorv::lindrad
