// Real text files encrypted through a mount are quarantined; rewriting them with their own text is not.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "quorv-fs/src/quorv/meta/meta_db.hpp"
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"
#include "quorv-fs/src/quorv/plumbing/runtime.hpp"
#include "quorv/src/vey/util/process.hpp"
#include "tests/integration/support/quorv_mount.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The request id of the naive classification stored for a file (its metric or its suspicion).
std::uint64_t last_request(const quorv::fs::MetaDb& db, const std::string& rel) {
  std::uint64_t id = 0;
  if (auto m = db.get_op_metric(rel, "naive"); m && m->req) id = std::max(id, m->req->unique);
  if (auto s = db.get_sus(rel, "naive"); s && s->curr.req) id = std::max(id, s->curr.req->unique);
  return id;
}

// Releases arrive after close() returns: wait until every file's latest write was classified, then for
// the remaining tasks.
void settle(const quorv::fs::MetaDb& db, const std::vector<std::string>& names,
            std::map<std::string, std::uint64_t>& seen) {
  for (const auto& name : names) {
    const std::string rel = "lic/" + name;
    ASSERT_TRUE(eventually([&] { return last_request(db, rel) > seen[rel]; })) << rel << " was not classified";
    seen[rel] = last_request(db, rel);
  }
  ASSERT_TRUE(quorv::fs::Runtime::global().wait_idle_for(120s));
}

TEST(EncryptThroughMount, EncryptedTextIsQuarantinedRewrittenTextIsNot) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  std::vector<fs::path> sources;
  for (const auto& e : fs::directory_iterator("/usr/share/common-licenses")) {
    if (e.is_regular_file() && fs::file_size(e.path()) >= 4096) sources.push_back(e.path());
  }
  if (sources.size() < 5) GTEST_SKIP() << "too few texts in /usr/share/common-licenses";

  quorv::test::QuorvMount m;
  ASSERT_TRUE(m.mounted()) << m.error();
  const fs::path plain = m.root() / "plain";
  fs::create_directories(plain);
  fs::create_directories(m.mnt() / "lic");
  std::vector<std::string> names;
  // Two copies of each text, so a few dozen files.
  for (const auto& src : sources) {
    for (int copy = 0; copy < 2; ++copy) {
      std::string name = src.filename().string() + (copy ? "-copy" : "") + ".txt";
      names.push_back(name);
      fs::copy_file(src, plain / name);
      fs::copy_file(src, m.mnt() / "lic" / name);
    }
  }
  auto db = quorv::fs::MetaDb::open(m.meta_db());
  std::map<std::string, std::uint64_t> seen;
  settle(db, names, seen);

  const fs::path q = m.store() / ".__.quorv./.root/.quarantine/lic";
  // Rewritten with their own text: nothing is quarantined.
  for (const auto& name : names) {
    std::ofstream(m.mnt() / "lic" / name, std::ios::binary | std::ios::trunc) << slurp(plain / name);
  }
  settle(db, names, seen);
  EXPECT_FALSE(fs::exists(q)) << "a rewrite with the same text raised a suspicion";

  // Encrypted in place, as ransomware would: every file is quarantined.
  for (const auto& name : names) {
    const std::string in = (plain / name).string();
    const std::string out = (m.mnt() / "lic" / name).string();
    const auto status =
        quorv::vey::util::Command("/usr/bin/openssl")
            .args({"enc", "-aes-256-cbc", "-pbkdf2", "-salt", "-pass", "pass:quorv", "-in", in, "-out", out})
            .status();
    ASSERT_TRUE(status.success()) << name << ": " << status.describe();
  }
  settle(db, names, seen);
  int quarantined = 0;
  for (const auto& name : names) {
    const fs::path record = q / name / "naive.zqf";
    if (fs::exists(record)) {
      ++quarantined;
      EXPECT_EQ(quorv::fs::QuarantineFile::load(record).sus().path, "lic/" + name);
    } else {
      ADD_FAILURE() << name << " was encrypted but not quarantined";
    }
  }
  EXPECT_EQ(quarantined, static_cast<int>(names.size()));
}

}  // namespace
