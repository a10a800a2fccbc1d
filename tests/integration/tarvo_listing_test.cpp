// tarvo and the store binding on a mounted user-space lindra store: the table's fixed format, reverse
// and snapshot listings, the statistics through Lindra, and the read-only lookup.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lindra-utils/lib/lindra.h"
#include "quorv-ll/lindra/src/lindra.hpp"
#include "tests/integration/support/lindra_fixture.hpp"

namespace {

using quorv::test::LindraDevice;

const char* kHeader = "                 CNO        DATE     TIME  MODE  FLG      BLKCNT       ICNT";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

std::uint64_t cno_of(const std::string& row) { return std::stoull(row); }

TEST(TarvoOnStore, ListsCheckpointsOfAMountedStore) {
  LindraDevice dev;
  ASSERT_FALSE(dev.device().empty());
  std::string live = dev.mount("nogc");
  ASSERT_FALSE(live.empty());
  std::uint64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    std::ofstream(live + "/file" + std::to_string(i)) << std::string(5000 * (i + 1), 'x');
    last = quorv::test::sync_now(dev.device());
  }
  ASSERT_GT(last, 1u);

  auto all = dev.tool("bin/tarvo", {"-a", dev.device()});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err, "");
  auto rows = lines_of(all.out);
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[0], kHeader);
  const std::regex row_re(
      R"( {0,19}[0-9]{1,20}  [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}   (cp|ss)    [-i] {1,12}[0-9]{1,12} {1,10}[0-9]{1,10})");
  std::vector<std::uint64_t> forward;
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_TRUE(std::regex_match(rows[i], row_re)) << "'" << rows[i] << "'";
    EXPECT_EQ(rows[i].size(), 75u) << rows[i];
    forward.push_back(cno_of(rows[i]));
  }
  EXPECT_EQ(forward.front(), 1u);
  EXPECT_EQ(forward.back(), last);

  // Reverse, limited, and the statistics through the binding.
  auto rev = dev.tool("bin/tarvo", {"-a", "-r", "-n", "2", dev.device()});
  ASSERT_EQ(rev.status, 0) << rev.err;
  auto rrows = lines_of(rev.out);
  ASSERT_EQ(rrows.size(), 3u);
  EXPECT_EQ(cno_of(rrows[1]), forward[forward.size() - 1]);
  EXPECT_EQ(cno_of(rrows[2]), forward[forward.size() - 2]);

  {
    quorv::ll::Lindra binding(dev.device(), live, false, LINDRA_OPEN_RDWR);
    quorv::ll::CpStats stats = binding.get_cp_stats();
    EXPECT_GT(stats.cs_cno, last);
    EXPECT_EQ(stats.cs_ncps, forward.size());
  }  // closes the mount directory before the unmount below

  // A snapshot is listed with -s.
  auto chcp = dev.tool("bin/chcp", {"ss", dev.device(), std::to_string(forward[1])});
  ASSERT_EQ(chcp.status, 0) << chcp.err;
  auto ss = dev.tool("bin/tarvo", {"-s", dev.device()});
  ASSERT_EQ(ss.status, 0) << ss.err;
  auto srows = lines_of(ss.out);
  ASSERT_EQ(srows.size(), 2u) << ss.out;
  EXPECT_EQ(cno_of(srows[1]), forward[1]);
  EXPECT_NE(srows[1].find("   ss    "), std::string::npos);

  // Read-only: with only the snapshot mounted, RDONLY finds it through "ro" and RDWR does not.
  dev.unmount(live);
  std::string ro = dev.mount("cp=" + std::to_string(forward[1]) + ",ro");
  ASSERT_FALSE(ro.empty());
  EXPECT_NO_THROW(quorv::ll::Lindra(dev.device(), "", false, LINDRA_OPEN_RDWR));
  errno = 0;
  EXPECT_EQ(lindra_open(dev.device().c_str(), nullptr, LINDRA_OPEN_RDWR), nullptr);
  EXPECT_EQ(errno, ENOENT);
  dev.unmount(ro);

  // Nothing mounted: tarvo names the device.
  auto none = dev.tool("bin/tarvo", {dev.device()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "tarvo: cannot open LINDRA on " + dev.device() + ": No such file or directory\n");
}

}  // namespace
