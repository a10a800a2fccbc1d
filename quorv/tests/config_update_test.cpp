// quorv config upgrade and upgradeable against a local HTTPS server whose certificate authority is
// made by the test and trusted through SSL_CERT_FILE.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorv/src/vey/config/cli/collector.hpp"
#include "quorv/src/vey/config/https.hpp"
#include "quorv/src/vey/util/process.hpp"
#include "quorv/tests/https_server.hpp"

namespace {

namespace fs = std::filesystem;
using quorv::test::HttpsServer;
using quorv::test::Response;
using quorv::vey::util::Command;
using quorv::vey::util::Output;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Owns a fresh directory and removes it with its contents. Tests declare it before the server that
// uses it, so that it is destroyed after the server.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quorv-16-update-XXXXXX";
    // Throws because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const std::string kMiB(1 << 20, '1');

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// against non-empty expected text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- upgradeable ----

struct UpgradeableCase {
  std::string name;
  std::vector<std::string> extra_args;  // after "config upgradeable"
  // A path without an entry here is answered as not found; the "not found" case relies on that
  // with an empty map.
  std::map<std::string, Response> routes;
  int status;
  std::string out;
  std::string err;
  // The paths the server must have seen, in order; empty when the program has to refuse before
  // asking.
  std::vector<std::string> requests;
};

TEST(Upgradeable, AnswersOfTheUpdateService) {
  // Shared by the cases where an answer arrives but is not accepted as a version: a bad status, an
  // unfollowed redirect, a stray newline or too long a body.
  const std::string kNoVersion =
      "exiting with : quorv upgradeable: Unable to capture version string. for channel stable\n";
  // The program under test is 1.0.8-rc4. A pre-release ranks below its release, so 1.0.8 counts as
  // an upgrade, while 1.0.7 and the same version do not. Several failing cases carry the newer
  // 1.0.9 in the body, so accepting it by mistake would print an upgrade. In the cut-short case
  // "1.0.9" fills indexes 0 to 4, hence the reported index 5.
  const std::vector<UpgradeableCase> cases = {
      {"release of our pre-release",
       {},
       {{"/latest-stable", {200, "1.0.8"}}},
       0,
       "QUORV stable version 1.0.8-rc4, has an available upgrade: version 1.0.8.\n",
       "",
       {"/latest-stable"}},
      {"same version",
       {},
       {{"/latest-stable", {200, "1.0.8-rc4"}}},
       0,
       "QUORV stable is already upgraded to the latest version 1.0.8-rc4.\n",
       "",
       {"/latest-stable"}},
      {"older version",
       {},
       {{"/latest-stable", {200, "1.0.7"}}},
       0,
       "QUORV stable is already upgraded to the latest version 1.0.8-rc4.\n",
       "",
       {"/latest-stable"}},
      {"trailing newline", {}, {{"/latest-stable", {200, "1.0.9\n"}}}, 1, "", kNoVersion, {"/latest-stable"}},
      {"not found", {}, {}, 1, "", kNoVersion, {"/latest-stable"}},
      {"error status with a version body",
       {},
       {{"/latest-stable", {500, "1.0.9"}}},
       1,
       "",
       kNoVersion,
       {"/latest-stable"}},
      {"redirect not followed",
       {},
       {{"/latest-stable", {302, "1.0.9", "/latest-next"}}, {"/latest-next", {200, "1.0.9"}}},
       1,
       "",
       kNoVersion,
       {"/latest-stable"}},
      {"not UTF-8",
       {},
       {{"/latest-stable",
         {200,
          "\xff"
          "1.0.9"}}},
       1,
       "",
       "exiting with : quorv upgradeable: Unable to capture version string. invalid utf-8 sequence of 1 bytes from "
       "index 0\n",
       {"/latest-stable"}},
      {"cut-short UTF-8",
       {},
       {{"/latest-stable", {200, "1.0.9\xe2\x82"}}},
       1,
       "",
       "exiting with : quorv upgradeable: Unable to capture version string. incomplete utf-8 byte sequence from "
       "index 5\n",
       {"/latest-stable"}},
      {"channel",
       {"-c", "beta"},
       {{"/latest-beta", {200, "1.1.0-beta.2"}}},
       0,
       "QUORV beta version 1.0.8-rc4, has an available upgrade: version 1.1.0-beta.2.\n",
       "",
       {"/latest-beta"}},
      {"body over the size limit, its length declared",
       {},
       {{"/latest-stable", {200, "1.0.9+" + std::string(2000, 'b')}}},
       1,
       "",
       kNoVersion,
       {"/latest-stable"}},
      {"endless body",
       {},
       {{"/latest-stable", Response::huge(kMiB, 1024, false)}},
       1,
       "",
       kNoVersion,
       {"/latest-stable"}},
      {"slow drip within the time limit",
       {},
       {{"/latest-stable", Response::drip("1.0.9", std::chrono::milliseconds(200))}},
       0,
       "QUORV stable version 1.0.8-rc4, has an available upgrade: version 1.0.9.\n",
       "",
       {"/latest-stable"}},
      {"channel that is not a word",
       {"--channel", "../admin"},
       {},
       1,
       "",
       "exiting with : quorv upgradeable: Invalid channel `../admin`: letters, digits, \".\", \"-\" and \"_\" only.\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Each case gets its own server, so the request list and the byte count below belong to that
    // case alone.
    HttpsServer server(dir.path(), c.routes);
    std::vector<std::string> args{"config", "upgradeable"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const Output out = Command(QUORV_PROGRAM)
                           .args(args)
                           .env("QUORV_UPDATE_URL", server.url())
                           .env("SSL_CERT_FILE", server.ca_file().string())
                           .output();
    // Stopped before its request list and byte count are compared.
    server.stop();
    EXPECT_EQ(out.status.code, c.status);
    EXPECT_EQ(out.out, c.out);
    EXPECT_EQ(out.err, c.err);
    EXPECT_EQ(server.requests(), c.requests);
    // The client hangs up at the size limit: what lies beyond it went only into socket buffers.
    EXPECT_LT(server.body_bytes_sent(), 32 * kMiB.size());
  }
}

// The limits of one transfer: a body over the size limit stops it, declared or not, and so does a
// server that drips it slower than the time limit allows.
TEST(Transfer, StopsAtTheSizeAndTimeLimits) {
  using namespace std::chrono_literals;
  using quorv::vey::config::HttpsTransfer;
  const std::string kTooLarge = "Maximum file size exceeded (the body is larger than 16 bytes)";
  struct Case {
    std::string name;
    Response response;
    std::string error;  // what the error text starts with; empty for success
    std::string body;   // what the sink received
  };
  // The first body is exactly 16 bytes and passes; one byte more fails. The undeclared body is 2 *
  // 10 = 20 bytes, so its size shows only as data arrives. The last body also has just 16 bytes,
  // which leaves time as the only limit it can break: a byte every 300 ms needs about 4.8 s,
  // against 2 s allowed.
  const std::vector<Case> cases = {
      {"within both limits", {200, "0123456789abcdef"}, "", "0123456789abcdef"},
      {"declared length over the limit", {200, "0123456789abcdefg"}, kTooLarge, ""},
      {"undeclared length over the limit", Response::huge("0123456789", 2, false), kTooLarge, ""},
      {"slow drip within the time limit", Response::drip("1.0.9", 50ms), "", "1.0.9"},
      {"slow drip past the time limit", Response::drip(std::string(16, 'x'), 300ms), "Timeout was reached", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    HttpsServer server(dir.path(), {{"/file", c.response}});
    ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    // The transfer runs inside the test process, so the certificate file has to be in this
    // process's own environment, set before the transfer is created and removed after it has run.
    HttpsTransfer transfer({16, 2s});
    // An empty result means success, here and for perform().
    ASSERT_FALSE(transfer.set_url(server.url("/file")));
    std::string body;
    transfer.set_sink(quorv::vey::config::append_to_string, &body);
    const auto error = transfer.perform();
    ::unsetenv("SSL_CERT_FILE");
    if (c.error.empty()) {
      EXPECT_FALSE(error) << *error;
      EXPECT_EQ(body, c.body);
    } else {
      // A transfer that wrongly succeeds has no error text; the substitute makes the mismatch
      // readable instead of dereferencing an empty optional.
      EXPECT_THAT(error.value_or("(no error)"), StartsWith(c.error));
      // Part of the body may have reached the sink before the stop, so only the bound is checked,
      // not the content.
      EXPECT_LE(body.size(), 16u);
    }
  }
}

TEST(Upgradeable, RefusesPlainHttpAndUntrustedServers) {
  TempDir dir;
  // The server offers a newer version, so a client that accepted either connection would report an
  // upgrade instead of failing.
  HttpsServer server(dir.path(), {{"/latest-stable", {200, "1.0.9"}}});
  const std::string kNoVersion =
      "exiting with : quorv upgradeable: Unable to capture version string. for channel stable\n";

  // Plain HTTP: refused before connecting.
  Output out = Command(QUORV_PROGRAM)
                   .args({"config", "upgradeable"})
                   .env("QUORV_UPDATE_URL", server.plain_url())
                   .env("SSL_CERT_FILE", server.ca_file().string())
                   .output();
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.err, kNoVersion);

  // A certificate authority the client does not trust: the handshake fails, nothing is asked.
  const fs::path other = dir.path() / "other";
  // The second server gets a directory of its own, apart from the files of the first.
  fs::create_directory(other);
  // Never contacted: it only supplies a certificate authority that did not sign the first server's
  // certificate.
  HttpsServer stranger(other, {{"/latest-stable", {200, "1.0.9"}}});
  out = Command(QUORV_PROGRAM)
            .args({"config", "upgradeable"})
            .env("QUORV_UPDATE_URL", server.url())
            .env("SSL_CERT_FILE", stranger.ca_file().string())
            .output();
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.err, kNoVersion);

  server.stop();
  // A plain HTTP attempt that got as far as connecting would make this 2.
  EXPECT_EQ(server.connections(), 1) << "only the TLS attempt reached the server";
  EXPECT_THAT(server.requests(), IsEmpty());
}

// ---- upgrade ----

// /tmp/quorv.sh is one fixed path: the tests that use it hold a lock file, and put back a file that
// was there before them.
class InitScript : public ::testing::Test {
 protected:
  static constexpr const char* kTarget = "/tmp/quorv.sh";

  void SetUp() override {
    // The lock is on a separate file because /tmp/quorv.sh itself is renamed, replaced and deleted
    // during the tests, and a flock belongs to the opened file, not to its name.
    lock_ = ::open("/tmp/quorv-16-init-sh.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    // Polls without blocking, so that a holder that never lets go ends in a failed assertion after
    // five minutes instead of a hang.
    while (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "lock on /tmp/quorv.sh held too long";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    saved_ = std::string(kTarget) + ".saved-" + std::to_string(::getpid());
    // rename moves a symbolic link itself, not its target, so whatever stood at the path can be
    // put back as it was. It fails when nothing was there, which leaves had_ false and TearDown
    // with nothing to restore.
    had_ = ::rename(kTarget, saved_.c_str()) == 0;
  }
  void TearDown() override {
    ::unlink(kTarget);
    // Comes before the close, because closing the descriptor releases the lock and a waiting test
    // could then take over the path.
    if (had_) ::rename(saved_.c_str(), kTarget);
    ::close(lock_);
  }

  // The URL is passed apart from the server, so that a test can try addresses the server does not
  // answer while still trusting its certificate authority.
  Output upgrade(const HttpsServer& server, const std::string& url) {
    return Command(QUORV_PROGRAM)
        .args({"config", "upgrade", "-c", "beta"})
        .env("QUORV_INIT_URL", url)
        .env("SSL_CERT_FILE", server.ca_file().string())
        .output();
  }

  // Files that upgrade left beside /tmp/quorv.sh.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/tmp")) {
      // The leading dot keeps the file saved by SetUp, "quorv.sh.saved-" and the process id, out
      // of the result.
      if (e.path().filename().string().starts_with(".quorv.sh.")) out.push_back(e.path().string());
    }
    return out;
  }

  // Stays open for the whole test, since the lock lasts as long as the descriptor.
  int lock_ = -1;
  bool had_ = false;
  std::string saved_;
};

TEST_F(InitScript, DownloadsIntoTmpQuorvSh) {
  TempDir dir;
  const std::string script = "#!/bin/sh\necho new version\n";
  HttpsServer server(dir.path(), {{"/init/quorv.sh", {200, script}}});
  const Output out = upgrade(server, server.url("/init/quorv.sh"));
  EXPECT_EQ(out.status.code, 0) << out.err;
  EXPECT_EQ(out.err, "Downloading new version from " + server.url("/init/quorv.sh") + "\n");
  EXPECT_THAT(out.out, IsEmpty());
  EXPECT_EQ(read_file(kTarget), script);
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a regular file would fail the next check.
  ASSERT_EQ(::lstat(kTarget, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly 0600: the
  // downloaded script is not executable.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(InitScript, FailedTransfersLeaveTheEarlierFile) {
  TempDir dir;
  // The redirect leads to a working script, so following it would both replace the earlier file
  // and add a request to the list.
  HttpsServer server(dir.path(), {{"/moved", {302, "#!/bin/sh\necho moved\n", "/init/quorv.sh"}},
                                  {"/init/quorv.sh", {200, "#!/bin/sh\necho new\n"}},
                                  {"/huge", Response::huge(kMiB, 3 * 1024, true)},
                                  {"/endless", Response::huge(kMiB, 1024, false)}});
  const std::string earlier = "#!/bin/sh\necho earlier\n";
  // 67108864 is 64 * 1048576, that is 64 MiB. The same text is expected whether the length is
  // declared or found out on the way.
  const std::string kTooLarge =
      "exiting with : quorv upgrade: Maximum file size exceeded (the body is larger than "
      "67108864 bytes)\n";
  // Present before every attempt, so each case shows that a failed download neither empties nor
  // replaces it.
  std::ofstream(kTarget) << earlier;
  struct Case {
    std::string url;
    std::string err;
  };
  const std::vector<Case> cases = {
      {server.url("/missing"), "exiting with : quorv upgrade: HTTP response code said error"},
      {server.url("/moved"), "exiting with : quorv upgrade: The requested URL returned status 302"},
      {server.plain_url("/init/quorv.sh"), "exiting with : quorv upgrade: Unsupported protocol"},
      {"not a url", "exiting with : quorv upgrade: Invalid URL `not a url`: "},
      {server.url("/huge"), kTooLarge},
      {server.url("/endless"), kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Output out = upgrade(server, c.url);
    EXPECT_EQ(out.status.code, 1);
    // Only the start is compared, because some of the error texts go on after the part given in
    // the case. The download line is printed even for an address that is then refused.
    EXPECT_THAT(out.err, StartsWith("Downloading new version from " + c.url + "\n" + c.err));
    EXPECT_EQ(read_file(kTarget), earlier);
    EXPECT_THAT(leftovers(), IsEmpty());
  }
  server.stop();
  // The plain HTTP address and the text that is not a URL are missing here: both failed without a
  // request being received.
  EXPECT_THAT(server.requests(), ElementsAre("/missing", "/moved", "/huge", "/endless"));
  // Refused at its declared length, or cut off soon after 64 MiB.
  EXPECT_LT(server.body_bytes_sent(), (64 + 32) * kMiB.size());
}

TEST_F(InitScript, LeavesASymbolicLinkAlone) {
  TempDir dir;
  HttpsServer server(dir.path(), {{"/quorv.sh", {200, "#!/bin/sh\necho new\n"}}});
  // Lies outside the path that upgrade writes, so a write that went through the link would show in
  // its content.
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep\n";
  fs::create_symlink(victim, kTarget);
  const Output out = upgrade(server, server.url("/quorv.sh"));
  EXPECT_EQ(out.status.code, 1);
  EXPECT_THAT(out.err, HasSubstr("exiting with : I/O error: "));
  // symlink_status looks at the link itself; fs::status would follow it and report a regular file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(kTarget)));
  EXPECT_EQ(fs::read_symlink(kTarget), victim);
  EXPECT_EQ(read_file(victim), "keep\n");
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST_F(InitScript, WithoutInitUrlNothingHappens) {
  // The variable is removed explicitly, because the child would otherwise inherit one set in the
  // environment of whoever runs the tests.
  const Output out = Command(QUORV_PROGRAM).args({"config", "upgrade"}).env_remove("QUORV_INIT_URL").output();
  EXPECT_EQ(out.status.code, 1);
  EXPECT_EQ(out.err, "exiting with : quorv upgrade: QUORV_INIT_URL not set in config file.\n");
  // SetUp moved any earlier file away, so anything found here was made by this run. Going through
  // symlink_status makes even a dangling link count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(kTarget)));
}

// The collector consumes whole chunks, and none when the file cannot take them.
TEST(Collector, WritesWholeChunksOrNone) {
  const std::string chunk(100000, 'x');
  // /dev/null accepts every write, while /dev/full fails each one with ENOSPC, which gives a full
  // disk without having to fill one.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_GE(full, 0);
  quorv::vey::config::cli::Collector ok{"/dev/null", null};
  quorv::vey::config::cli::Collector no_space{"/dev/full", full};
  EXPECT_EQ(ok.write(chunk.data(), chunk.size()), chunk.size());
  // Returning 0 for a non-empty chunk follows libcurl's convention for write callbacks, where a
  // count other than the one offered aborts the transfer.
  EXPECT_EQ(no_space.write(chunk.data(), chunk.size()), 0u);
  ::close(null);
  ::close(full);
}

}  // namespace
