// The FUSE layer over libfuse3's low-level API: one handler per operation, each reading as which checks,
// which operation, which reply (the nodes, directory handles and replies it uses are in node_table,
// mount_state and replies). With workers, several session threads serve the requests.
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

  // Mounts at `mount_point` with the argument list and serves requests until the file system is
  // unmounted: on the calling thread alone with 0 workers, else on up to workers + 4 session threads,
  // of which one reads and answers the requests that cannot wait long (all but writes, fsync, ioctl
  // and reads of pages not in the page cache) while a second may wait for the next request of a
  // stream of the others. Throws QuorvFSException (Mount).
  void run(const std::string& mount_point, const std::vector<std::string>& args);

  // Called at the start of every read, write, flush, fsync and ioctl (tests hold requests with it);
  // empty: none.
  static void set_data_request_hook(std::function<void()> hook);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorv::fs
