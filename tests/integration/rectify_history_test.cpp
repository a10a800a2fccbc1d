// A file's history follows the file, whatever names it has. Attacks that act on a file through its
// names (encrypting into a new name and renaming it over the original, writing through a second hard
// link or through a name that was removed, renaming before the close, renaming then encrypting) are
// flagged under the names the file has, with the clean checkpoint of its history, and `quorv rectify
// now` brings the original back byte for byte with status 0. An editor's atomic save (a small edit
// written to a temporary file and renamed over the original) is an ordinary edit: not flagged.
// Through `quorv filesystem mount` on a lindra store, with the kernel's permission checks and with the
// file system's own.
#include <sys/stat.h>

#include <functional>
#include <set>

#include "tests/integration/rectify_fixture.hpp"
#include "tests/integration/support/quorv_mount.hpp"

namespace {

using namespace quorv::test::rectify;
using quorv::test::ProgramResult;

constexpr uid_t kUser = 65534;

int errno_of(int rc) { return rc == 0 ? 0 : errno; }

// Overwrites the first bytes of `p` in place (as dd conv=notrunc does); answers 0 or the errno.
int overwrite_start(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) ? 0 : errno;
  if (::close(fd) != 0 && !e) e = errno;
  return e;
}

class RectifyHistory : public RectifyFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RectifyFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!GetParam()) mount_args_ = {"--dac", "--use-unstable"};
    fs::permissions(tmp_,
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);  // users reach the mount
  }
  // The quarantine entries (store-relative file paths) that hold a record.
  std::set<fs::path> flagged() {
    std::set<fs::path> out;
    for (const auto& [file, record] : records()) out.insert(file.parent_path().lexically_relative(quarantine_));
    return out;
  }
  // Unmount and mount again: the daemon finishes every analysis first.
  void drain() {
    ASSERT_NO_FATAL_FAILURE(unmount());
    ASSERT_NO_FATAL_FAILURE(mount());
  }
};

// One attack: what it does to its files (through the mount), the names that must be flagged, and the
// files (path now -> clean content) that `rectify now` must bring back.
struct Attack {
  const char* name;
  std::vector<std::string> files;  // written clean first: "<name>" gets text i of the corpus
  std::function<void(const std::map<std::string, std::string>&)> act;
  std::vector<std::string> flagged;
  std::vector<std::string> restored;  // each must hold the clean content of the file of the same index
};

TEST_P(RectifyHistory, AttacksThroughNamesAreFlaggedAndRestored) {
  const auto texts = real_texts(10);
  ASSERT_GE(texts.size(), 10u) << "too few real texts on this machine";
  ASSERT_NO_FATAL_FAILURE(mount());
  fs::create_directories(mp_ / "keep");
  fs::create_directories(mp_ / "home");
  ASSERT_EQ(::chown((mp_ / "home").c_str(), kUser, kUser), 0) << std::strerror(errno);

  const auto mp = [this](const std::string& rel) { return mp_ / rel; };
  // Encrypts `target` into `temp` and renames it over `target`; `classified`: the new file's own
  // classification is done before the rename (else it may still be to come).
  const auto renamed_over = [&](std::string temp, std::string target, std::uint64_t seed, bool classified) {
    return [&, temp, target, seed, classified](const std::map<std::string, std::string>& clean) {
      write_file(mp(temp), encrypt(clean.at(target), seed));
      if (classified) drain();
      rename_path(mp(temp), mp(target));
    };
  };
  const std::vector<Attack> attacks = {
      {"in-place encryption (the control)",
       {"c.txt"},
       [&](const auto& clean) { write_file(mp("c.txt"), encrypt(clean.at("c.txt"), 1)); },
       {"c.txt"},
       {"c.txt"}},
      {"encrypted into a.txt.part, renamed over a.txt",
       {"a.txt"},
       renamed_over("a.txt.part", "a.txt", 2, true),
       {"a.txt"},
       {"a.txt"}},
      {"encrypted into .s.txt.swp, renamed over s.txt",
       {"s.txt"},
       renamed_over(".s.txt.swp", "s.txt", 3, true),
       {"s.txt"},
       {"s.txt"}},
      {"encrypted into tmpXk29, renamed over t.txt at once",
       {"t.txt"},
       renamed_over("tmpXk29", "t.txt", 4, false),
       {"t.txt"},
       {"t.txt"}},
      {"written through a second hard link",
       {"h.txt"},
       [&](const auto&) {
         ASSERT_EQ(errno_of(::link(mp("h.txt").c_str(), mp("h-other").c_str())), 0) << std::strerror(errno);
         ASSERT_EQ(overwrite_start(mp("h.txt"), quorv::test::random_bytes(40000, 5)), 0);
       },
       {"h.txt", "h-other"},
       {"h.txt", "h-other"}},
      {"linked by a user into a directory of theirs, written, the link removed",
       {"u.txt"},
       [&](const auto&) {
         ASSERT_EQ(::chmod(mp("u.txt").c_str(), 0666), 0) << std::strerror(errno);
         const int e = quorv::test::as_user(kUser, kUser, {}, [&] {
           if (int e = errno_of(::link(mp("u.txt").c_str(), mp("home/mine").c_str()))) return e;
           if (int e = overwrite_start(mp("u.txt"), quorv::test::random_bytes(40000, 6))) return e;
           return errno_of(::unlink(mp("home/mine").c_str()));
         });
         ASSERT_EQ(e, 0) << std::strerror(e);
       },
       {"u.txt"},
       {"u.txt"}},
      {"written through a name removed while open, another link kept",
       {"w.txt"},
       [&](const auto&) {
         ASSERT_EQ(errno_of(::link(mp("w.txt").c_str(), mp("keep/w").c_str())), 0) << std::strerror(errno);
         const int fd = ::open(mp("w.txt").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         unlink_path(mp("w.txt"));
         const std::string attack = quorv::test::random_bytes(40000, 7);
         EXPECT_EQ(::pwrite(fd, attack.data(), attack.size(), 0), static_cast<ssize_t>(attack.size()));
         EXPECT_EQ(::close(fd), 0);
       },
       {"keep/w"},
       {"keep/w"}},
      {"renamed between the write and the close",
       {"f3.txt"},
       [&](const auto&) {
         const int fd = ::open(mp("f3.txt").c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0) << std::strerror(errno);
         const std::string attack = quorv::test::random_bytes(40000, 8);
         EXPECT_EQ(::pwrite(fd, attack.data(), attack.size(), 0), static_cast<ssize_t>(attack.size()));
         checkpoint();  // the damage is in a checkpoint before the rename
         rename_path(mp("f3.txt"), mp("f3-moved.txt"));
         checkpoint();
         EXPECT_EQ(::close(fd), 0);
       },
       {"f3-moved.txt"},
       {"f3-moved.txt"}},
      {"renamed to r.txt.enc, then encrypted",
       {"r.txt"},
       [&](const auto& clean) {
         rename_path(mp("r.txt"), mp("r.txt.enc"));
         checkpoint();
         write_file(mp("r.txt.enc"), encrypt(clean.at("r.txt"), 9));
       },
       {"r.txt.enc"},
       {"r.txt.enc"}},
  };

  // The clean corpus, classified and in checkpoints; the benign file too.
  std::map<std::string, std::string> clean;
  std::size_t next = 0;
  for (const Attack& a : attacks) {
    for (const std::string& f : a.files) clean[f] = read_file(texts[next++]);
  }
  clean["b.txt"] = read_file(texts[next]);
  for (const auto& [rel, bytes] : clean) write_file(mp(rel), bytes);
  for (int i = 0; i < 2; ++i) checkpoint();
  ASSERT_NO_FATAL_FAILURE(drain());
  checkpoint();
  ASSERT_TRUE(flagged().empty());

  // The attacks, a checkpoint after each; and an editor's save of b.txt.
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    ASSERT_NO_FATAL_FAILURE(a.act(clean));
    checkpoint();
  }
  const std::string edited = clean.at("b.txt") + "\nOne more line, added in an editor.\n";
  write_file(mp(".b.txt.tmp-save"), edited);
  rename_path(mp(".b.txt.tmp-save"), mp("b.txt"));
  checkpoint();
  ASSERT_NO_FATAL_FAILURE(drain());

  const std::set<fs::path> seen = flagged();
  for (const Attack& a : attacks) {
    for (const std::string& f : a.flagged) EXPECT_TRUE(seen.contains(f)) << a.name << ": " << f << " is not flagged";
  }
  for (const fs::path& f : seen) {
    EXPECT_FALSE(f.string().find("b.txt") != std::string::npos) << "the editor's save was flagged: " << f;
  }

  const ProgramResult now = rectify({"now", "-v"});
  EXPECT_EQ(now.status, 0) << now.out << now.err;
  for (const Attack& a : attacks) {
    for (std::size_t i = 0; i < a.restored.size(); ++i) {
      const std::string& origin = a.files[std::min(i, a.files.size() - 1)];
      EXPECT_TRUE(read_file(mp(a.restored[i])) == clean.at(origin))
          << a.name << ": " << a.restored[i] << " is not restored\n"
          << now.out << now.err;
    }
  }
  EXPECT_TRUE(read_file(mp("b.txt")) == edited) << "the editor's save was undone";
  ASSERT_NO_FATAL_FAILURE(unmount());
}

INSTANTIATE_TEST_SUITE_P(Permissions, RectifyHistory, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "kernel" : "dac"; });

}  // namespace
