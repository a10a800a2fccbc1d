// mkfs.lindra [-q] [-f] [-O feature[,...]] [-L label] <device>: writes both super-block copies and
// creates the file system's data (checkpoint 1: an empty root holding ".lindra") in the data root.
#include <blkid/blkid.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "lindra-userspace/src/common.hpp"
#include "lindra-userspace/src/device.hpp"
#include "lindra-userspace/src/store.hpp"
#include "lindra-userspace/src/superblock.hpp"

using namespace quorv::lindrad;

namespace {

// Formats a device in stages: the arguments are checked, the device is refused when it is mounted,
// claimed or (without -f) already carries a signature, and only then is anything replaced. Data of
// an earlier lindra file system is found through the UUID in its super block and removed first.
// Then a new data directory is made under a fresh UUID, and the super blocks are written last.
// Helpers end the process through fail, and main turns exceptions from the steps into the same
// message and exit status 1.
[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "mkfs.lindra: %s\n", msg.c_str());
  std::exit(1);
}

void make_dirs(const std::string& path) {
  // With the error_code overload a failure ends in fail instead of an exception; a directory that
  // already exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) fail("cannot create " + path + ": " + ec.message());
}

// Removes the data of a file system that is being formatted over, unless a daemon still holds it.
void drop_old_data(const std::string& dir) {
  std::string lock = dir + "/lock";
  // Without O_CREAT a missing lock file just gives a negative fd, and the removal goes ahead with
  // no daemon to ask about.
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  // LOCK_NB makes a held lock fail at once instead of waiting for the daemon to exit. When the
  // lock is obtained, it is kept until the directory is gone.
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    fail("the file system on this device is still served by lindrad");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (fd >= 0) ::close(fd);
}

// The type of a file system (or partition table) whose signature the device holds, or "".
std::string foreign_signature(const std::string& device) {
  blkid_probe pr = blkid_new_probe_from_filename(device.c_str());
  if (pr == nullptr) fail("cannot probe " + device + ": " + std::strerror(errno));
  blkid_probe_enable_superblocks(pr, 1);
  blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE);
  blkid_probe_enable_partitions(pr, 1);
  blkid_probe_set_partitions_flags(pr, BLKID_PARTS_MAGIC);
  std::string found;
  // Safeprobe returns 0 for one clear match, 1 for nothing found (found stays empty), -2 for
  // conflicting signatures and another negative value for an error.
  int rc = blkid_do_safeprobe(pr);
  if (rc == 0) {
    const char* type = nullptr;
    // The value belongs to the probe, so it is copied into found before the probe is freed. A file
    // system type is preferred over a partition table type.
    if (blkid_probe_lookup_value(pr, "TYPE", &type, nullptr) == 0 && type != nullptr)
      found = type;
    else if (blkid_probe_lookup_value(pr, "PTTYPE", &type, nullptr) == 0 && type != nullptr)
      found = std::string(type) + " partition table";
    else
      found = "unknown";
  } else if (rc == -2) {
    found = "more than one file system";
  } else if (rc < 0) {
    blkid_free_probe(pr);
    fail("cannot probe " + device);
  }
  blkid_free_probe(pr);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  bool quiet = false, force = false;
  std::string label;
  int c;
  while ((c = getopt(argc, argv, "qfO:L:")) != -1) {
    switch (c) {
      case 'q': quiet = true; break;
      case 'f': force = true; break;
      case 'O': {
        std::string list = optarg;
        std::size_t start = 0;
        // Setting start to size + 1 after the last item ends the loop: "block_count" has 11
        // characters and no comma, so start becomes 12. Empty items, as in "a,,b", are skipped by
        // the check below.
        while (start <= list.size()) {
          std::size_t comma = list.find(',', start);
          std::string f = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          start = comma == std::string::npos ? list.size() + 1 : comma + 1;
          if (!f.empty() && f != "block_count") fail("unknown feature: " + f);
        }
        break;
      }
      case 'L':
        label = optarg;
        if (label.size() > 80) fail("label longer than 80 characters");
        break;
      default: fail("usage: mkfs.lindra [-q] [-f] [-O features] [-L label] device");
    }
  }
  if (argc - optind != 1) fail("usage: mkfs.lindra [-q] [-f] [-O features] [-L label] device");
  const std::string device = argv[optind];
  try {
    check_not_option("device", device);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  char real[PATH_MAX];
  if (::realpath(device.c_str(), real) == nullptr) fail("cannot find " + device + ": " + std::strerror(errno));
  // The resolved path is looked up twice, once for each value of the flag, so that either kind of
  // mount stops the format.
  if (auto where = find_mount(real, true)) fail(device + " is mounted on " + *where);
  if (auto where = find_mount(real, false)) fail(device + " is mounted on " + *where);

  // O_EXCL on a block device fails while the kernel has it mounted or claimed.
  struct stat dst {};
  // O_EXCL without O_CREAT is defined only for block devices, so an image file is opened without
  // it.
  int excl = (::stat(real, &dst) == 0 && S_ISBLK(dst.st_mode)) ? O_EXCL : 0;
  int fd = ::open(real, O_RDWR | O_CLOEXEC | excl);
  if (fd < 0 && errno == EBUSY) fail(device + " is in use (mounted or held by another program)");
  if (fd < 0) fail("cannot open " + device + ": " + std::strerror(errno));
  try {
    std::uint64_t size = device_size(fd);
    auto old = read_super_block(fd, size);
    // fail exits here rather than throwing, so the catch blocks below do not run.
    if (old && !force) fail(device + " already holds a lindra file system (use -f to format it again)");
    if (!old && !force) {
      std::string other = foreign_signature(real);
      if (!other.empty()) fail(device + " holds a " + other + " signature (use -f to format it anyway)");
    }
    // This comes before any write to the device: if a daemon still holds the old data, the run
    // ends with the old super blocks untouched.
    if (old) drop_old_data(data_dir_for(uuid_text(old->s_uuid)));
    Uuid uuid = random_uuid();
    Uuid seed = random_uuid();
    // The seed is the first four bytes of a second random UUID, so it does not repeat a part of
    // the file system's own UUID.
    std::uint32_t crc_seed;
    std::memcpy(&crc_seed, seed.data(), sizeof crc_seed);
    lindra_super_block sb =
        make_super_block(size, uuid, crc_seed, static_cast<std::uint64_t>(std::time(nullptr)), label);
    const std::string text = uuid_text(uuid.data());
    const std::string root = data_root();
    // Must be noted before make_dirs, so that the cleanup below takes away the data root only if
    // this run made it.
    const bool made_root = ::access(root.c_str(), F_OK) != 0;
    make_dirs(root);
    const std::string dir = data_dir_for(text);
    // The data first: a super block only ever names a complete data directory. Nothing stays behind
    // when a step fails.
    try {
      DataDir::create(dir, ::getuid(), ::getgid());
      write_super_blocks(fd, size, sb);
    } catch (...) {
      // The cleanup uses its own error code, so a failed removal cannot replace the exception
      // being handled. rmdir removes only an empty directory, and the rethrow takes the first
      // error to the outer catch.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (made_root) ::rmdir(root.c_str());
      throw;
    }
    if (!quiet)
      std::printf("mkfs.lindra: %s formatted: %llu segments of %u blocks, UUID %s, data in %s\n", device.c_str(),
                  static_cast<unsigned long long>(sb.s_nsegments), sb.s_blocks_per_segment, text.c_str(), dir.c_str());
  } catch (const std::exception& e) {
    ::close(fd);
    fail(e.what());
  }
  ::close(fd);
  return 0;
}
