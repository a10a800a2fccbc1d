// The command interface: a parsed command that can be run. run() returns on success and throws
// quorv::vey::Error on failure; it may change the record it runs on.
#pragma once

namespace quorv::vey::cli {

class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void run() = 0;
};

}  // namespace quorv::vey::cli
