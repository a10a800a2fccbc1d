// A progress bar on standard error, drawn only when standard error is a terminal:
// "\r<label> [=====     ] done/total".
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace quorv::vey::recover {

class Progress {
 public:
  Progress(std::string label, std::size_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One more done (safe from several threads).
  void step();
  // Clears the line; later steps draw nothing.
  void finish();

 private:
  void draw();

  std::string label_;
  std::size_t total_;
  std::size_t done_ = 0;
  bool shown_;
  std::mutex mu_;
};

}  // namespace quorv::vey::recover
