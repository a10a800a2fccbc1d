/*
 * Moves the process into its own mount namespace during static initialisation and keeps the
 * outcome. The GoogleTest environment later asks for that stored outcome and turns a failure into
 * a test failure.
 */
#include "tests/integration/support/private_namespace.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

namespace quorv::test {
namespace {

std::string enter() {
  if (::geteuid() != 0) return "needs root";
  std::error_code ec;
  // On an error the iterator equals the end iterator and the count is 0, so ec is checked before
  // the count.
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task", ec), {});
  if (ec) return "reading /proc/self/task: " + ec.message();
  if (threads != 1) return "threads were started before the mount namespace was entered";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  // A new namespace inherits shared propagation from the old one; without this step mounts would
  // still spread between the two.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making / private: ") + std::strerror(errno);
  return "";
}

class PrivateMountNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) return;
    const std::string why = enter_private_mount_namespace();
    ASSERT_TRUE(why.empty()) << "no private mount namespace: " << why;
  }
};

// Entered before main; the environment reports a failure before the first test.
[[maybe_unused]] const bool entered_at_start = enter_private_mount_namespace().empty();
// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] auto* const private_mount_namespace = ::testing::AddGlobalTestEnvironment(new PrivateMountNamespace);

}  // namespace

std::string enter_private_mount_namespace() {
  static const std::string why = enter();
  return why;
}

}  // namespace quorv::test
