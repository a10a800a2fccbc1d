// Test fixtures for the user-space lindra (root only: loop devices and FUSE).
//
//   quorv::test::LindraDevice dev;              // sparse image on a loop device, formatted by mkfs.lindra
//   std::string live = dev.mount("nogc");       // mount.lindra -o nogc <device> <fresh directory>
//   std::string snap = dev.mount("cp=3,ro");    // a snapshot beside it
//   dev.unmount(snap);                          // umount, then wait for its lindrad to end
//
// The tools run from the staged install tree (QUORV_ROOT, else QUORV_BUILD_DIR/stage). Every process
// shares one data root (LINDRA_DATA_DIR, set by the first fixture to a temporary directory), so tools
// that tests start themselves find the same data. The destructor unmounts what is still mounted (lazy
// unmount as a last resort), detaches the loop device and removes the image and the data directory.
// Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorv::test {

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv, without a shell; waits at most timeout_s seconds (then kills it).
ProgramResult run_program(const std::vector<std::string>& argv, int timeout_s = 60);

// The staged install tree.
std::string stage_dir();
// The data root shared by this process's fixtures (created on first use, exported as LINDRA_DATA_DIR).
std::string lindra_data_root();
// Makes `dir` the data root; call before the first fixture (a test that puts the data on a small
// file system of its own).
void set_lindra_data_root(const std::string& dir);

// Makes a checkpoint of the file system on `device` now (lindra_sync) and answers its number; 0 after a
// failed expectation.
std::uint64_t sync_now(const std::string& device);

class LindraDevice {
 public:
  // Creates an image of `size` bytes, attaches it to a loop device and formats it (mkfs.lindra -q -f
  // -O block_count). Fails the test (ADD_FAILURE) and leaves device() empty when any step fails.
  explicit LindraDevice(std::uint64_t size = 64ull << 20);
  ~LindraDevice();
  LindraDevice(const LindraDevice&) = delete;
  LindraDevice& operator=(const LindraDevice&) = delete;

  const std::string& device() const { return device_; }
  const std::string& image() const { return image_; }
  // The file system's data directory (<data root>/<UUID>).
  std::string data_dir() const;

  // Runs a tool of the staged tree: "sbin/mount.lindra", "bin/chcp", "bin/tarvo", ...
  ProgramResult tool(const std::string& rel, const std::vector<std::string>& args) const;

  // Mounts with mount.lindra -o <options> on a new directory and returns it; "" (after ADD_FAILURE)
  // when mount.lindra fails.
  std::string mount(const std::string& options);
  // Same, but returns mount.lindra's result instead of failing the test.
  ProgramResult try_mount(const std::string& options, std::string& dir);
  // Unmounts dir and waits (bounded) until its lindrad has ended.
  void unmount(const std::string& dir);
  // The pid of the lindrad serving dir, or -1.
  static pid_t daemon_pid(const std::string& dir);

 private:
  std::string tmp_;
  std::string image_;
  std::string device_;
  std::vector<std::string> mounts_;
  int next_dir_ = 0;
};

}  // namespace quorv::test
