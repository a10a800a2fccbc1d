/*
 * Redraws one terminal line in place as steps are counted; a mutex guards the count and the
 * drawing, and finish, also run by the destructor, clears the line once.
 */
#include "quorv/src/vey/recover/progress.hpp"

#include <unistd.h>

#include <cstdio>

namespace quorv::vey::recover {

Progress::Progress(std::string label, std::size_t total)
    : label_(std::move(label)), total_(total), shown_(::isatty(STDERR_FILENO) == 1) {
  if (shown_) draw();
}

Progress::~Progress() { finish(); }

void Progress::step() {
  std::lock_guard lock(mu_);
  ++done_;
  if (shown_) draw();
}

void Progress::finish() {
  std::lock_guard lock(mu_);
  if (!shown_) return;
  shown_ = false;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

void Progress::draw() {
  constexpr std::size_t kWidth = 30;
  // Clamped so that extra steps cannot make kWidth - filled wrap around. With 5 of 12 done, filled
  // is 5 * 30 / 12 = 12; a total of 0 shows a full bar.
  const std::size_t done = done_ < total_ ? done_ : total_;
  const std::size_t filled = total_ ? done * kWidth / total_ : kWidth;
  std::fprintf(stderr, "\r%s [%s%s] %zu/%zu", label_.c_str(), std::string(filled, '=').c_str(),
               std::string(kWidth - filled, ' ').c_str(), done, total_);
  std::fflush(stderr);
}

}  // namespace quorv::vey::recover
