// Shared fixture of the rectify tests: a user-space lindra store on a loop device, protected with
// `quorv filesystem mount`, in private /etc, /run and /var/log (see support/private_dirs.hpp), with
// helpers to write through the mount, make checkpoints, read quarantine records and run `quorv`.
// Every wait is bounded; TearDown unmounts whatever is left (checkpoint mounts, the protected file
// system, the bound store) and waits for the daemons.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorv-ai/src/engines/naive/naive.hpp"
#include "quorv-fs/src/quorv/analysis/store_drivers.hpp"
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"
#include "quorv-fs/src/quorv/records/records.hpp"
#include "tests/integration/support/lindra_fixture.hpp"
#include "tests/integration/support/mount_table.hpp"
#include "tests/integration/support/proc_state.hpp"
#include "tests/integration/support/private_dirs.hpp"
#include "tests/integration/support/test_helpers.hpp"

namespace quorv::test::rectify {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quorv::test::eventually;

using quorv::test::alive;

using quorv::test::read_file;

// Writes `bytes` over `p` (created 0644 when missing). A path the file system still analyses answers
// EBUSY to the truncation: that is waited out (bounded).
inline void write_file(const fs::path& p, const std::string& bytes, int extra_flags = O_TRUNC) {
  int fd = -1;
  ASSERT_TRUE(eventually([&] {
    fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags, 0644);
    return fd >= 0 || errno != EBUSY;
  })) << p
      << " stayed busy";
  ASSERT_GE(fd, 0) << p << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << p;
  ASSERT_EQ(::close(fd), 0) << p;
}

// Renames or unlinks, waiting out EBUSY (bounded).
inline void rename_path(const fs::path& from, const fs::path& to) {
  int rc = -1;
  ASSERT_TRUE(eventually([&] {
    rc = ::rename(from.c_str(), to.c_str());
    return rc == 0 || errno != EBUSY;
  }));
  ASSERT_EQ(rc, 0) << from << " -> " << to << ": " << std::strerror(errno);
}
inline void unlink_path(const fs::path& p) {
  int rc = -1;
  ASSERT_TRUE(eventually([&] {
    rc = ::unlink(p.c_str());
    return rc == 0 || errno != EBUSY;
  }));
  ASSERT_EQ(rc, 0) << p << ": " << std::strerror(errno);
}

inline std::string keystream(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// What ransomware leaves: "Salted__", a salt, then the bytes under a key stream.
inline std::string encrypt(const std::string& plain, std::uint64_t seed) {
  std::string out = "Salted__" + keystream(8, seed);
  const std::string ks = keystream(plain.size(), seed + 1);
  for (std::size_t i = 0; i < plain.size(); ++i) out += static_cast<char>(plain[i] ^ ks[i]);
  return out;
}

using quorv::test::MountEntry;

inline std::vector<MountEntry> mounts() { return quorv::test::mount_table(); }

// `dir` as the mount table names it (links resolved: /var/run is often /run).
inline fs::path table_path(const fs::path& dir) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(dir, ec);
  return ec ? dir : real;
}

inline bool mounted(const fs::path& dir) {
  const fs::path real = table_path(dir);
  for (const auto& m : mounts()) {
    if (m.point == real) return true;
  }
  return false;
}

// Mounts at or below `dir`.
inline std::vector<fs::path> mounts_below(const fs::path& dir) {
  std::vector<fs::path> out;
  const fs::path real = table_path(dir);
  const std::string prefix = real.string() + "/";
  for (const auto& m : mounts()) {
    if (m.point == real || m.point.string().rfind(prefix, 0) == 0) out.push_back(m.point);
  }
  return out;
}

// A record as the file system writes it for a suspicious write of `rel` at checkpoint `dirty`; `clean`
// gives the checkpoint and classification before it (none: the file's first classification), and
// `clean_rel` the file's path then (default `rel`).
inline quorv::fs::QuarantineFile crafted(const std::string& rel, std::uint64_t dirty,
                                         std::optional<std::pair<std::uint64_t, quorv::ai::Output>> clean,
                                         const std::optional<std::string>& clean_rel = std::nullopt) {
  using namespace quorv::fs;
  OpMetric curr{rel, quorv::ai::Output(quorv::ai::NaiveClassification{"data", std::nullopt, {"???"}, {}}), dirty,
                RequestInfo{1, 0, 0, 1}, true};
  std::optional<OpMetric> prev;
  if (clean) prev = OpMetric{clean_rel.value_or(rel), clean->second, clean->first, RequestInfo{0, 0, 0, 1}, false};
  return QuarantineFile(Sus{rel, 1.5f, curr, prev});
}

class RectifyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = enter_private_system_dirs();
    if (!why.empty()) GTEST_SKIP() << "no private /etc, /run and /var/log: " << why;
    char tmpl[] = "/tmp/quorv-i15-rectify-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    mp_ = tmp_ / "mnt";
    fs::create_directories(mp_);
    stage_ = stage_dir();
    ::setenv("QUORV_DATA_DIR", (tmp_ / "data").c_str(), 1);
    fs::create_directories("/etc/quorv");
    fs::copy(fs::path(stage_dir()) / "etc/quorv", "/etc/quorv",
             fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    dev_ = std::make_unique<LindraDevice>();
    ASSERT_FALSE(dev_->device().empty());
    name_store(dev_->device());
    auto init = quorv({"storage", "init", source_});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  void TearDown() override {
    std::vector<fs::path> left = mounts_below(state_ / "mem");
    left.push_back(mp_);
    left.push_back(inner_);
    for (const fs::path& dir : left) {
      if (mounted(dir)) run_program({"/bin/umount", dir.string()}, 30);
      if (mounted(dir)) ::umount2(dir.c_str(), MNT_DETACH);
    }
    if (daemon_ > 0 && !eventually([&] { return !alive(daemon_); }, 30s)) ::kill(daemon_, SIGKILL);
    dev_.reset();
    std::error_code ec;
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  ProgramResult quorv(const std::vector<std::string>& args, int timeout_s = 300) {
    std::vector<std::string> argv{(stage_ / "bin/quorv").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, timeout_s);
  }
  ProgramResult rectify(const std::vector<std::string>& args) {
    std::vector<std::string> all{"rectify", mp_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return quorv(all);
  }

  // Names the store by another path, a link to its device (before mount()): its by-source name, state
  // directory and mount source follow.
  void use_source_alias(const std::string& name) {
    const fs::path alias = tmp_ / name;
    fs::create_symlink(dev_->device(), alias);
    name_store(alias.string());
  }

  // The store's source, and the state directory, live store and quarantine tree named after it.
  void name_store(const std::string& source) {
    source_ = source;
    std::string by_source = source_.substr(1);
    for (char& c : by_source) {
      if (c == '/') c = '_';
    }
    state_ = fs::path("/var/run/quorv/by-source") / by_source;
    inner_ = state_ / "inner";
    quarantine_ = inner_ / ".__.quorv./.root/.quarantine";
  }

  // Writes `files` (relative path -> bytes) through the mount, makes checkpoints, drains the analysis
  // and empties the quarantine tree. Answers the newest clean checkpoint and each file's naive
  // classification, from which the test crafts records (so no classifier's judgement is involved).
  std::pair<std::uint64_t, std::map<fs::path, quorv::ai::Output>> clean_store(
      const std::map<fs::path, std::string>& files) {
    std::map<fs::path, quorv::ai::Output> classes;
    for (const auto& [rel, bytes] : files) {
      fs::create_directories((mp_ / rel).parent_path());
      write_file(mp_ / rel, bytes);
    }
    const quorv::ai::NaiveClassifier naive(stage_ / "lib");
    for (const auto& [rel, bytes] : files) classes.emplace(rel, quorv::ai::Output(naive.classify_file(mp_ / rel)));
    std::uint64_t clean = 0;
    for (int i = 0; i < 3; ++i) clean = checkpoint();
    unmount();
    mount();
    std::error_code ec;
    fs::remove_all(quarantine_, ec);
    return {clean, classes};
  }

  void mount() {
    std::vector<std::string> args{"filesystem", "mount"};
    args.insert(args.end(), mount_args_.begin(), mount_args_.end());
    args.insert(args.end(), {source_, mp_.string()});
    auto r = quorv(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(mounted(mp_));
    daemon_ = std::atoi(read_file(state_ / "mount.pid").c_str());
  }

  // Unmounts; the daemon drains the analysis, unbinds the store and ends.
  void unmount() {
    ASSERT_EQ(run_program({"/bin/umount", mp_.string()}, 60).status, 0);
    ASSERT_TRUE(eventually([&] { return !alive(daemon_); }, 300s)) << "the daemon did not end";
    ASSERT_TRUE(eventually([&] { return !mounted(inner_); }, 60s));
    daemon_ = -1;
  }

  // The store's next checkpoint number (every existing checkpoint is below it).
  std::uint64_t next_cno() {
    auto n = quorv::fs::LindraStoreDriver(quorv::fs::lindra_store_new(source_, inner_)).get_latest_mp();
    EXPECT_TRUE(n.has_value());
    return n.value_or(0);
  }
  // A checkpoint now; its number.
  std::uint64_t checkpoint() { return sync_now(source_); }

  // Every quarantine record in the store: record file -> loaded record.
  std::map<fs::path, quorv::fs::QuarantineFile> records() {
    std::map<fs::path, quorv::fs::QuarantineFile> out;
    if (!fs::exists(quarantine_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(quarantine_)) {
      if (e.is_regular_file() && e.path().extension() == ".zqf") {
        out.emplace(e.path(), quorv::fs::QuarantineFile::load(e.path()));
      }
    }
    return out;
  }

  // Relative path -> bytes of every regular file below the mount point.
  std::map<fs::path, std::string> tree() {
    std::map<fs::path, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(mp_)) {
      if (e.is_regular_file() && !e.is_symlink()) out[e.path().lexically_relative(mp_)] = read_file(e.path());
    }
    return out;
  }

  // Options of `filesystem mount` before the source (e.g. --dac --use-unstable).
  std::vector<std::string> mount_args_;
  fs::path stage_, tmp_, mp_, state_, inner_, quarantine_;
  std::string source_;
  std::unique_ptr<LindraDevice> dev_;
  pid_t daemon_ = -1;
};

// Real texts of a Debian machine, at least `min` of them, each at least 4 KiB.
inline std::vector<fs::path> real_texts(std::size_t min) {
  std::vector<fs::path> out;
  for (const char* name : {"GPL-3", "Apache-2.0", "LGPL-2.1", "MPL-2.0", "GPL-2", "Artistic", "LGPL-3", "GFDL-1.3",
                           "CC0-1.0", "GFDL-1.2", "MPL-1.1", "LGPL-2", "BSD"}) {
    const fs::path p = fs::path("/usr/share/common-licenses") / name;
    if (fs::is_regular_file(p) && !fs::is_symlink(p) && fs::file_size(p) >= 4096) out.push_back(p);
  }
  for (const char* pkg : {"bash", "coreutils", "tar", "gzip", "sed", "grep", "dpkg", "findutils", "util-linux"}) {
    const fs::path p = fs::path("/usr/share/doc") / pkg / "copyright";
    if (out.size() >= min + 4) break;
    if (fs::is_regular_file(p) && !fs::is_symlink(p) && fs::file_size(p) >= 4096) out.push_back(p);
  }
  return out;
}

}  // namespace quorv::test::rectify
