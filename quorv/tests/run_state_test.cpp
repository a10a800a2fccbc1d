// The run lock and the journal of `rectify now`, and the signals that interrupt a run.
#include "quorv/src/vey/recover/run_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "quorv/src/vey/error.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorv::vey::recover;

class RunState : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorv-run-state-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

// A second holder is refused at once, with the first holder's process id; once the first lets go,
// the lock can be taken again.
TEST_F(RunState, LockIsHeldByOneRunAtATime) {
  {
    RunLock first(dir_, "/mnt/p");
    try {
      RunLock second(dir_, "/mnt/p");
      ADD_FAILURE() << "a second lock was taken";
    } catch (const quorv::vey::Error& e) {
      EXPECT_NE(
          std::string(e.what()).find("another quorv rectify (process " + std::to_string(::getpid()) + ") holds /mnt/p"),
          std::string::npos)
          << e.what();
    }
  }
  EXPECT_NO_THROW(RunLock again(dir_, "/mnt/p"));
}

// Entries come back as they were added, values with line feeds and backslashes included; a reset
// starts empty and a removed journal reads as none.
TEST_F(RunState, JournalKeepsEntriesUntilRemoved) {
  fs::create_directories(dir_);
  const fs::path file = dir_ / "rectify.journal";
  const std::vector<Journal::Entry> entries = {
      {"mount", "/run/quorv/by-source/dev_loop0/mem/12"},
      {"snapshot", "12"},
      {"temp", "docs/a\nb\\c.txt"},
  };
  {
    Journal journal(file);
    for (const auto& [kind, value] : entries) journal.add(kind, value);
    EXPECT_EQ(Journal(file).read(), entries);
    journal.reset();
    EXPECT_TRUE(Journal(file).read().empty());
    journal.add("keep", "12");
    journal.remove();
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(Journal(file).read().empty());
}

// While a scope is alive a signal is only noted, and check() turns it into Interrupted.
TEST_F(RunState, SignalsAreNotedWhileTheScopeLives) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    InterruptScope scope;
    EXPECT_NO_THROW(InterruptScope::check());
    ASSERT_EQ(::raise(signal), 0);
    EXPECT_EQ(InterruptScope::pending(), signal);
    try {
      InterruptScope::check();
      ADD_FAILURE() << "no Interrupted";
    } catch (const Interrupted& e) {
      EXPECT_EQ(e.signal(), signal);
    }
  }
}

}  // namespace
