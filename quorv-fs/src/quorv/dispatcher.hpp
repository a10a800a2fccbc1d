// The FUSE layer over libfuse3's low-level API: node table (inode number to path), request identity,
// setattr split, rename of nodes, directory-handle table with the kept listing, the worker pool for
// read, write, flush, fsync and ioctl, and the ioctl and extended-attribute pass-through.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorv::fs {

class Inner;

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<Inner> inner, std::size_t workers);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Mounts at `mount_point` with the argument list and serves requests on the calling thread until the
  // file system is unmounted. Throws QuorvFSException (Mount).
  void run(const std::string& mount_point, const std::vector<std::string>& args);

  // Called at the start of every job on the worker pool (tests observe the pool with it); empty: none.
  static void set_pool_job_hook(std::function<void()> hook);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorv::fs
