// `quorv rectify now` interrupted, and two runs at once, on a loop device. The damage is done beneath
// the protected file system and the records are written by the test (as the file system writes
// them), so no classifier's judgement is involved. A wrapper around mount.lindra (in a copy of the
// install root's layout) tells the test when a run mounts a checkpoint, and can hold it there.
#include <signal.h>
#include <sys/stat.h>

#include "quorv-ai/src/engines/naive/naive.hpp"
#include "quorv-fs/src/quorv/records/records.hpp"
#include "quorv/src/vey/util/process.hpp"
#include "tests/integration/rectify_fixture.hpp"

namespace {

using namespace quorv::test::rectify;
using quorv::test::ProgramResult;

class RectifyRuns : public RectifyFixture {
 protected:
  // The files of the story, written and checkpointed, their clean classifications, and a root whose
  // sbin/mount.lindra touches `mounted_` after each mount and then waits while `hold_` exists.
  void SetUp() override {
    RectifyFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto texts = real_texts(4);
    ASSERT_GE(texts.size(), 4u);
    ASSERT_NO_FATAL_FAILURE(mount());
    fs::create_directories(mp_ / "docs");
    for (std::size_t i = 0; i < 3; ++i) original_["docs/t" + std::to_string(i) + ".txt"] = read_file(texts[i]);
    // Large enough that its copy is still running when the test sees its temporary file.
    std::string big;
    while (big.size() < (64u << 20)) big += read_file(texts[3]);
    original_["docs/big.txt"] = big;
    for (const auto& [rel, bytes] : original_) ASSERT_NO_FATAL_FAILURE(write_file(mp_ / rel, bytes));
    const quorv::ai::NaiveClassifier naive(stage_ / "lib");
    for (const auto& [rel, bytes] : original_)
      clean_class_.emplace(rel, quorv::ai::Output(naive.classify_file(mp_ / rel)));
    for (int i = 0; i < 4; ++i) {
      ASSERT_NO_FATAL_FAILURE(write_file(mp_ / "journal.txt", std::string(100 * (i + 1), 'j') + "\n"));
      clean_cp_ = checkpoint();
    }
    ASSERT_NO_FATAL_FAILURE(unmount());  // the analysis of these writes is done
    ASSERT_NO_FATAL_FAILURE(mount());

    root_ = tmp_ / "root";
    fs::create_directories(root_ / "sbin");
    fs::create_symlink(stage_ / "bin", root_ / "bin");
    fs::create_symlink(stage_ / "lib", root_ / "lib");
    std::ofstream(root_ / "sbin/mount.lindra")
        << "#!/bin/sh\n'" << (stage_ / "sbin/mount.lindra").string() << "' \"$@\"\nrc=$?\ntouch '" << mounted_.string()
        << "'\nn=0\nwhile [ -e '" << hold_.string()
        << "' ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done\nexit $rc\n";
    fs::permissions(root_ / "sbin/mount.lindra", fs::perms::owner_all);
    ::setenv("QUORV_ROOT", root_.c_str(), 1);
  }

  void TearDown() override {
    fs::remove(hold_);  // a held run goes on and ends
    fs::remove(mounted_);
    ::setenv("QUORV_ROOT", stage_.c_str(), 1);
    RectifyFixture::TearDown();
  }

  // Every file damaged beneath the protected file system, with the records the file system would have
  // written for it.
  void attack() {
    std::error_code ec;
    fs::remove_all(quarantine_, ec);
    std::uint64_t seed = 1;
    for (const auto& [rel, bytes] : original_) {
      std::ofstream(inner_ / rel, std::ios::binary | std::ios::trunc) << encrypt(bytes, seed++);
    }
    const std::uint64_t dirty = checkpoint();
    ASSERT_GT(dirty, clean_cp_);
    for (const auto& [rel, bytes] : original_) {
      crafted(rel, dirty, std::pair{clean_cp_, clean_class_.at(rel)}).save(quarantine_);
    }
    ASSERT_EQ(records().size(), original_.size());
  }

  quorv::vey::util::Child start_now(const std::string& name) {
    return quorv::vey::util::Command((stage_ / "bin/quorv").string())
        .args({"rectify", mp_.string(), "now"})
        .stdout_file(tmp_ / (name + ".out"), quorv::vey::util::FileMode::Truncate)
        .stderr_file(tmp_ / (name + ".err"), quorv::vey::util::FileMode::Truncate)
        .spawn();
  }

  // A run held in its first checkpoint mount, until hold_ goes.
  quorv::vey::util::Child start_held(const std::string& name) {
    fs::remove(mounted_);
    std::ofstream(hold_).close();
    quorv::vey::util::Child run = start_now(name);
    if (!eventually([&] { return fs::exists(mounted_); }, 120s)) ADD_FAILURE() << read_file(tmp_ / (name + ".err"));
    return run;
  }

  // Temporary files of the copier anywhere in the tree.
  std::vector<fs::path> temporaries() {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(mp_)) {
      if (e.path().filename().string().starts_with(".quorv-rectify-")) out.push_back(e.path());
    }
    return out;
  }

  // Checkpoints the listing shows as permanent.
  std::size_t snapshots() {
    const ProgramResult list = quorv::test::run_program({(stage_ / "bin/tarvo").string(), "-a", source_});
    EXPECT_EQ(list.status, 0) << list.err;
    std::size_t n = 0;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) n += line.find(" ss ") != std::string::npos;
    return n;
  }

  std::map<std::string, std::string> original_;
  std::map<std::string, quorv::ai::Output> clean_class_;
  std::uint64_t clean_cp_ = 0;
  fs::path root_;
  fs::path mounted_ = fs::path("/tmp") / ("quorv-rectify-mounted-" + std::to_string(::getpid()));
  fs::path hold_ = fs::path("/tmp") / ("quorv-rectify-hold-" + std::to_string(::getpid()));
};

// A signal while the plan is made (a checkpoint was just mounted) or while a file is copied: the run
// ends with 128 + the signal and leaves no checkpoint mount, no temporary file and no checkpoint made
// permanent; the next run restores everything.
TEST_F(RectifyRuns, InterruptedRunLeavesNothingAndTheNextRestores) {
  struct Case {
    const char* name;
    int signal;
    bool in_copy;  // signal once a temporary file shows, else once a checkpoint is mounted
  };
  const Case cases[] = {
      {"SIGINT while planning", SIGINT, false},
      {"SIGTERM while planning", SIGTERM, false},
      {"SIGINT while copying", SIGINT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(attack());
    fs::remove(mounted_);
    const std::size_t permanent = snapshots();
    if (!c.in_copy) std::ofstream(hold_).close();  // the run waits in its first mount
    quorv::vey::util::Child run = start_now("interrupted");
    bool reached = false;
    if (c.in_copy) {
      // The big file's copy takes a while; its temporary file shows beside it.
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (!reached && std::chrono::steady_clock::now() < deadline && !run.try_wait()) {
        for (const auto& e : fs::directory_iterator(mp_ / "docs")) {
          reached = reached || e.path().filename().string().starts_with(".quorv-rectify-");
        }
        if (!reached) std::this_thread::sleep_for(2ms);
      }
    } else {
      reached = eventually([&] { return fs::exists(mounted_); }, 120s);
    }
    run.kill(c.signal);
    fs::remove(hold_);
    const auto status = run.running() ? run.wait() : quorv::vey::util::ExitStatus{};
    ASSERT_TRUE(reached) << read_file(tmp_ / "interrupted.err");
    EXPECT_EQ(status.code_or_signal(), 128 + c.signal) << read_file(tmp_ / "interrupted.err");
    EXPECT_TRUE(mounts_below(state_ / "mem").empty());
    EXPECT_TRUE(temporaries().empty());
    // Only a checkpoint a file was already restored from stays permanent.
    EXPECT_LE(snapshots(), permanent + (c.in_copy ? 1u : 0u));
    EXPECT_FALSE(fs::exists(state_ / "rectify.journal"));

    const ProgramResult next = rectify({"now"});
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    for (const auto& [rel, bytes] : original_) EXPECT_TRUE(read_file(mp_ / rel) == bytes) << rel;
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(mounts_below(state_ / "mem").empty());
  }
  ASSERT_NO_FATAL_FAILURE(unmount());
}

// What a run killed outright left (a checkpoint mount, a temporary file, a checkpoint made permanent,
// all in its journal) is undone by the next run, which then restores as usual.
TEST_F(RectifyRuns, KilledRunIsCleanedUpByTheNext) {
  ASSERT_NO_FATAL_FAILURE(attack());
  quorv::vey::util::Child run = start_held("killed");
  ASSERT_FALSE(HasFailure());
  run.kill(SIGKILL);
  run.wait();
  fs::remove(hold_);
  ASSERT_FALSE(mounts_below(state_ / "mem").empty());
  const fs::path temp = mp_ / "docs" / ".quorv-rectify-0000000000000000-t0.txt";
  ASSERT_NO_FATAL_FAILURE(write_file(temp, "half a copy"));
  std::ofstream(state_ / "rectify.journal", std::ios::app)
      << "dest " << mp_.string() << "\ntemp docs/" << temp.filename().string() << "\n";
  ASSERT_GT(snapshots(), 0u);

  const ProgramResult next = rectify({"now"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_TRUE(temporaries().empty());
  for (const auto& [rel, bytes] : original_) EXPECT_TRUE(read_file(mp_ / rel) == bytes) << rel;
  EXPECT_TRUE(mounts_below(state_ / "mem").empty());
  EXPECT_FALSE(fs::exists(state_ / "rectify.journal"));
  ASSERT_NO_FATAL_FAILURE(unmount());
}

// While one run holds the store (held in its first checkpoint mount), another `now` or `now -n` is
// refused at once, naming the holder; the first then finishes its restore.
TEST_F(RectifyRuns, SecondRunIsRefusedWhileOneHoldsTheStore) {
  ASSERT_NO_FATAL_FAILURE(attack());
  quorv::vey::util::Child first = start_held("first");
  ASSERT_FALSE(HasFailure());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"now"}, {"now", "-n"}}) {
    SCOPED_TRACE(args.back());
    const auto started = std::chrono::steady_clock::now();
    const ProgramResult second = rectify(args);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.err.find("another quorv rectify (process " + std::to_string(first.pid()) + ")"), std::string::npos)
        << second.err;
  }
  fs::remove(hold_);
  const auto status = first.wait();
  EXPECT_EQ(status.code_or_signal(), 0) << read_file(tmp_ / "first.err");
  for (const auto& [rel, bytes] : original_) EXPECT_TRUE(read_file(mp_ / rel) == bytes) << rel;
  EXPECT_TRUE(mounts_below(state_ / "mem").empty());
  ASSERT_NO_FATAL_FAILURE(unmount());
}

}  // namespace
