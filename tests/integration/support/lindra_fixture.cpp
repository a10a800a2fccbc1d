/*
 * Turns a sparse file into a formatted lindra file system by running losetup and the staged tools
 * as child processes. The constructor records the directory, image and loop device as it obtains
 * them, so the destructor can clean up after a construction that stopped early. The data root is
 * settled once per process and passed to the tools through the environment. Unmounting joins
 * umount with a wait for the daemon, which is found by scanning /proc.
 */
#include "tests/integration/support/lindra_fixture.hpp"
#include "tests/integration/support/proc_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "lindra-utils/lib/lindra.h"
#include "quorv/src/vey/util/process.hpp"

namespace quorv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Compares dir with the second field as the kernel wrote it, where a space appears as an octal
// escape, so dir must be a plain path like the ones built here.
bool is_mounted(const std::string& dir) {
  std::ifstream in("/proc/mounts");
  std::string src, mnt, rest;
  // The getline consumes the remaining fields, so the next extraction starts on a new record.
  while (in >> src >> mnt && std::getline(in, rest))
    if (mnt == dir) return true;
  return false;
}

}  // namespace

// A program that cannot be started leaves status at its default of -1, so a caller's test for
// non-zero covers that case too. argv must not be empty: at(0) then throws std::out_of_range,
// which the SpawnError handler lets through.
ProgramResult run_program(const std::vector<std::string>& argv, int timeout_s) {
  ProgramResult res;
  quorv::vey::util::Output r;
  try {
    r = quorv::vey::util::Command(argv.at(0))
            .args(std::vector<std::string>(argv.begin() + 1, argv.end()))
            .timeout(std::chrono::seconds(timeout_s))
            .output();
  } catch (const quorv::vey::util::SpawnError& e) {
    res.err = std::string("cannot run ") + argv[0] + ": " + std::strerror(e.code().value());
    return res;
  }
  res.out = std::move(r.out);
  res.err = std::move(r.err);
  if (r.timed_out) res.err += "\n(killed after timeout)";
  res.status = r.status.code_or_signal();
  return res;
}

std::uint64_t sync_now(const std::string& device) {
  lindra* l = lindra_open(device.c_str(), nullptr, LINDRA_OPEN_RDWR);
  EXPECT_NE(l, nullptr) << std::strerror(errno);
  // EXPECT_NE records a failure but carries on, so this return is what keeps a null handle from
  // the calls below.
  if (l == nullptr) return 0;
  lindra_cno_t cno = 0;
  EXPECT_EQ(lindra_sync(l, &cno), 0) << std::strerror(errno);
  lindra_close(l);
  return cno;
}

std::string stage_dir() {
  // An empty variable counts as unset. With only QUORV_BUILD_DIR=/b set the answer is /b/stage;
  // with neither, the relative path depends on the current directory.
  if (const char* r = std::getenv("QUORV_ROOT"); r && *r) return r;
  if (const char* b = std::getenv("QUORV_BUILD_DIR"); b && *b) return std::string(b) + "/stage";
  return "build/stage";
}

namespace {
// A function-local static is constructed on first use, so the setter works even when called from
// another file's static initialiser.
std::string& chosen_data_root() {
  static std::string dir;
  return dir;
}
}  // namespace

void set_lindra_data_root(const std::string& dir) { chosen_data_root() = dir; }

std::string lindra_data_root() {
  static std::once_flag once;
  static std::string root;
  // The chosen directory is read only here, so setting it after the first call has no effect. A
  // chosen directory also returns before the atexit registration and is therefore left in place at
  // exit.
  std::call_once(once, [] {
    if (!chosen_data_root().empty()) {
      root = chosen_data_root();
      ::setenv("LINDRA_DATA_DIR", root.c_str(), 1);
      return;
    }
    char tmpl[] = "/tmp/lindra-data-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    root = d != nullptr ? d : "/tmp/lindra-data";
    ::setenv("LINDRA_DATA_DIR", root.c_str(), 1);
    // root was constructed before this registration, so at exit the handler runs before the string
    // is destroyed.
    std::atexit([] { ::rmdir(root.c_str()); });  // empty once every device is gone
  });
  return root;
}

LindraDevice::LindraDevice(std::uint64_t size) {
  // Called for its side effect: LINDRA_DATA_DIR has to be in the environment before mkfs.lindra
  // starts.
  lindra_data_root();
  char tmpl[] = "/tmp/lindra-it-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  // Stored as soon as the directory exists, so the destructor removes it whichever later step
  // fails.
  tmp_ = tmpl;
  ::chmod(tmp_.c_str(), 0755);  // mount points must be reachable for tests that switch users
  image_ = tmp_ + "/image";
  {
    int fd = ::open(image_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ADD_FAILURE() << "image: " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
  }
  auto lo = run_program({"/sbin/losetup", "-f", "--show", image_});
  if (lo.status != 0) {
    ADD_FAILURE() << "losetup: " << lo.err;
    return;
  }
  // losetup --show prints the device it picked: "/dev/loop3\n" has its newline at index 10, which
  // leaves "/dev/loop3".
  device_ = lo.out.substr(0, lo.out.find('\n'));
  auto mk = tool("sbin/mkfs.lindra", {"-q", "-f", "-O", "block_count", device_});
  if (mk.status != 0) ADD_FAILURE() << "mkfs.lindra: " << mk.err;
}

LindraDevice::~LindraDevice() {
  // The path is derived from the UUID on the device, so it must be read before the loop device is
  // detached.
  std::string data = data_dir();
  // Newest first, skipping the directories a test has already unmounted itself.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
    if (is_mounted(*it)) unmount(*it);
  if (!device_.empty()) run_program({"/sbin/losetup", "-d", device_});
  // The error_code overloads keep a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!data.empty()) std::filesystem::remove_all(data, ec);
  if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
}

std::string LindraDevice::data_dir() const {
  // The data root holds one directory per formatted file system: find ours through its super block.
  if (device_.empty()) return "";
  int fd = ::open(device_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  unsigned char uuid[16];
  ssize_t n = ::pread(fd, uuid, sizeof uuid, 1024 + 152);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof uuid)) return "";
  // The text takes 32 hex digits, 4 hyphens and the terminator, 37 bytes in all.
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0],
                uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
                uuid[12], uuid[13], uuid[14], uuid[15]);
  return lindra_data_root() + "/" + text;
}

ProgramResult LindraDevice::tool(const std::string& rel, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{stage_dir() + "/" + rel};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

ProgramResult LindraDevice::try_mount(const std::string& options, std::string& dir) {
  // The counter advances even when the mount fails, so each attempt gets a new directory name. dir
  // is set in either case, but only a successful mount is recorded for the destructor.
  dir = tmp_ + "/mnt" + std::to_string(next_dir_++);
  ::mkdir(dir.c_str(), 0755);
  auto res = tool("sbin/mount.lindra", {"-o", options, device_, dir});
  if (res.status == 0) mounts_.push_back(dir);
  return res;
}

std::string LindraDevice::mount(const std::string& options) {
  std::string dir;
  auto res = try_mount(options, dir);
  if (res.status != 0) {
    ADD_FAILURE() << "mount.lindra -o " << options << ": " << res.err;
    return "";
  }
  return dir;
}

// Matches a live process whose argv[0] ends in "lindrad" and whose last argument equals dir
// exactly, so dir must be spelled as it was given to the mount.
pid_t LindraDevice::daemon_pid(const std::string& dir) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not processes: for "self" strtol stops at the first letter, so *end
    // is not the terminator.
    if (*end != '\0' || pid <= 0) continue;
    const std::string all = quorv::test::read_proc(std::string("/proc/") + e->d_name + "/cmdline");
    std::vector<std::string> args;
    // Arguments are NUL-terminated: "a\0b\0" gives "a" from 0 to 1 and "b" from 2 to 3, then s is
    // 4 and the loop ends.
    for (std::size_t s = 0; s < all.size();) {
      std::size_t z = all.find('\0', s);
      if (z == std::string::npos) z = all.size();
      args.push_back(all.substr(s, z - s));
      s = z + 1;
    }
    // The length test comes first because size() - 7 is unsigned and would wrap for a shorter
    // name.
    if (args.size() >= 2 && args[0].size() >= 7 && args[0].compare(args[0].size() - 7, 7, "lindrad") == 0 &&
        args.back() == dir && quorv::test::alive(static_cast<pid_t>(pid))) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  ::closedir(d);
  return found;
}

void LindraDevice::unmount(const std::string& dir) {
  if (dir.empty()) return;
  // Looked up before umount, while the daemon is still there to be found; the wait below needs its
  // pid. A result of -1 skips that wait.
  pid_t pid = daemon_pid(dir);
  auto res = run_program({"/bin/umount", dir}, 30);
  // A failing umount matters only while the directory is still mounted; otherwise the goal is
  // already reached.
  if (res.status != 0 && is_mounted(dir)) {
    ADD_FAILURE() << "umount " << dir << ": " << res.err;
    run_program({"/bin/umount", "-l", dir}, 30);
  }
  // Its last checkpoint syncs to the host disk, which a loaded machine can make slow.
  auto deadline = Clock::now() + std::chrono::seconds(120);
  while (pid > 0 && quorv::test::alive(pid)) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "lindrad " << pid << " did not end after unmounting " << dir;
      ::kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quorv::test
