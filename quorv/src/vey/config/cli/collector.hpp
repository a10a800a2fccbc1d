// The download sink of `quorv config upgrade`: each received chunk is written whole to the open file.
#pragma once

#include <cstddef>
#include <string>

namespace quorv::vey::config::cli {

struct Collector {
  std::string path;  // the file's name, for messages
  int fd = -1;       // open for writing; not owned

  // Writes the whole chunk and answers its length; on a failed write logs "Unable to write file:" with
  // the path and the system error on the target quorv::vey::config::cli::upgrade and answers 0.
  std::size_t write(const char* data, std::size_t size);
};

}  // namespace quorv::vey::config::cli
