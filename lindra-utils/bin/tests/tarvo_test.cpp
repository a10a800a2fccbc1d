// tarvo's options, texts, table and listings, run against a stand-in for the library's queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "lindra-utils/bin/tarvo_core.h"
#include "lindra-utils/lib/lindra.h"

namespace {

// Runs the whole of tarvo_main against library functions defined here, which serve the history in
// g_fs and log what they were asked. A test calls set_history, then sets any failure it wants,
// then calls run(), which captures both streams and the exit status. Listings are compared with
// simple filters over the same history, so the batching and window search in tarvo are checked by
// their result. The query log and record count bound how much was read. g_fs keeps its logs until
// the next set_history, so each run that examines them needs a fresh one.
struct Query {
  uint64_t start;
  int mode;
  size_t count;
  ssize_t returned;
};

// The file system as the stand-in shows it.
struct FakeFs {
  std::vector<lindra_cpinfo> cps;  // ascending checkpoint numbers
  // One past the newest checkpoint, hence 1 for an empty file system.
  uint64_t cs_cno = 1;
  int open_errno = 0;
  int cpstat_errno = 0;
  // With -1 no query fails, since the size of the log is never negative.
  int fail_query = -1;  // index of the query that fails with EIO
  std::vector<Query> queries;
  std::string opened_dev;
  // Kept apart from opened_dev, which is empty both for a null device and for an empty name.
  bool opened_without_dev = false;
  bool opened_with_dir = false;
  int opened_flags = 0;
  int closes = 0;
  uint64_t records_returned = 0;
};

FakeFs g_fs;
struct lindra g_handle {};

// Derives each column from the number, so rows differ in a predictable way: checkpoint 17 has 170
// blocks, increment 3 and 17 inodes.
lindra_cpinfo cp(uint64_t cno, uint32_t flags = 0) {
  lindra_cpinfo ci{};
  ci.ci_cno = cno;
  ci.ci_flags = flags;
  ci.ci_create = 1600000000 + cno;
  ci.ci_blocks_count = cno * 10;
  ci.ci_nblk_inc = cno % 7;
  ci.ci_inodes_count = cno % 100;
  return ci;
}

void set_history(std::vector<lindra_cpinfo> cps, uint64_t cs_cno = 0) {
  // Clears logs and injected errors as well, so a test must set open_errno, cpstat_errno or
  // fail_query after this call.
  g_fs = FakeFs{};
  g_fs.cps = std::move(cps);
  g_fs.cs_cno = cs_cno ? cs_cno : (g_fs.cps.empty() ? 1 : g_fs.cps.back().ci_cno + 1);
}

}  // namespace

extern "C" {

struct lindra* lindra_open(const char* dev, const char* dir, int flags) {
  // Arguments are noted before the error check, so a test can look at them even when opening
  // fails.
  g_fs.opened_without_dev = dev == nullptr;
  g_fs.opened_dev = dev ? dev : "";
  g_fs.opened_with_dir = dir != nullptr;
  g_fs.opened_flags = flags;
  if (g_fs.open_errno) {
    errno = g_fs.open_errno;
    return nullptr;
  }
  return &g_handle;
}

void lindra_close(struct lindra* l) {
  EXPECT_EQ(l, &g_handle);
  g_fs.closes++;
}

int lindra_get_cpstat(const struct lindra*, struct lindra_cpstat* st) {
  if (g_fs.cpstat_errno) {
    errno = g_fs.cpstat_errno;
    return -1;
  }
  uint64_t nsss = 0;
  for (const auto& c : g_fs.cps) nsss += (c.ci_flags & LINDRA_CPINFO_SNAPSHOT) ? 1 : 0;
  st->cs_cno = g_fs.cs_cno;
  st->cs_ncps = g_fs.cps.size();
  st->cs_nsss = nsss;
  return 0;
}

// Returns up to nci records numbered cno or higher, in ascending order. It has no upper bound, so
// a query inside a gap yields the records above it, the case that tarvo's reverse search must
// recognise.
ssize_t lindra_get_cpinfo(struct lindra*, lindra_cno_t cno, int mode, struct lindra_cpinfo* out, size_t nci) {
  Query q{cno, mode, nci, 0};
  if (static_cast<int>(g_fs.queries.size()) == g_fs.fail_query) {
    // The failed query is logged too, so the log grows past fail_query and only one query fails.
    g_fs.queries.push_back(q);
    errno = EIO;
    return -1;
  }
  auto& cps = g_fs.cps;
  auto it =
      std::lower_bound(cps.begin(), cps.end(), cno, [](const lindra_cpinfo& c, uint64_t v) { return c.ci_cno < v; });
  size_t n = 0;
  if (mode == LINDRA_CHECKPOINT) {
    // Checkpoint numbers start at 1 in this mode, so a listing that began at 0 would fail visibly.
    // Snapshot mode accepts 0 as "from the first".
    if (cno == 0) {
      errno = EINVAL;
      return -1;
    }
    for (; it != cps.end() && n < nci; ++it) out[n++] = *it;
  } else {
    auto is_ss = [](const lindra_cpinfo& c) { return (c.ci_flags & LINDRA_CPINFO_SNAPSHOT) != 0; };
    it = std::find_if(it, cps.end(), is_ss);
    while (it != cps.end() && n < nci) {
      out[n] = *it;
      it = std::find_if(it + 1, cps.end(), is_ss);
      // The link is written into the caller's copy only. It names the next snapshot even when that
      // one no longer fits in the batch, and that is where tarvo resumes.
      out[n].ci_next = it == cps.end() ? 0 : it->ci_cno;
      ++n;
    }
  }
  q.returned = static_cast<ssize_t>(n);
  g_fs.queries.push_back(q);
  g_fs.records_returned += n;
  return static_cast<ssize_t>(n);
}

}  // extern "C"

namespace {

struct Result {
  int status;
  std::string out;
  std::string err;
};

// Takes the arguments by value because tarvo_main needs writable strings; they live until the call
// returns. The terminating null is not counted in argc.
Result run(std::vector<std::string> args, const char* argv0 = "tarvo") {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(argv0));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* outbuf = nullptr;
  char* errbuf = nullptr;
  size_t outlen = 0, errlen = 0;
  FILE* out = open_memstream(&outbuf, &outlen);
  FILE* err = open_memstream(&errbuf, &errlen);
  int status = tarvo_main(static_cast<int>(argv.size() - 1), argv.data(), out, err);
  // The stream buffers and lengths are final only after fclose, and the caller must free them, so
  // the order is close, copy, free.
  fclose(out);
  fclose(err);
  Result r{status, std::string(outbuf, outlen), std::string(errbuf, errlen)};
  free(outbuf);
  free(errbuf);
  return r;
}

// Checkpoint numbers of the rows of a listing.
std::vector<uint64_t> rows(const std::string& out) {
  std::vector<uint64_t> v;
  // Starting at the first newline skips the header line. With only a header nothing follows it,
  // and the result is empty.
  size_t pos = out.find('\n');
  while (pos != std::string::npos && pos + 1 < out.size()) {
    size_t next = out.find('\n', pos + 1);
    // strtoull skips the padding of the right-aligned number and stops at the blank after it.
    v.push_back(std::strtoull(out.c_str() + pos + 1, nullptr, 10));
    pos = next;
  }
  return v;
}

// Both headers are spelled out in full, so a change in column spacing fails the tests.
const char* kHeaderBlk = "                 CNO        DATE     TIME  MODE  FLG      BLKCNT       ICNT\n";
const char* kHeaderInc = "                 CNO        DATE     TIME  MODE  FLG     NBLKINC       ICNT\n";

class TarvoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rows show local time, so the zone is fixed. tzset is called because localtime_r need not
    // read TZ again by itself.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(TarvoTest, RowOfCheckpointSevenByteForByte) {
  lindra_cpinfo c = cp(7, LINDRA_CPINFO_SNAPSHOT);
  c.ci_create = 1614834367;  // 2021-03-04 05:06:07 UTC
  c.ci_blocks_count = 1200;
  c.ci_inodes_count = 15;
  set_history({c});
  Result r = run({"/dev/sdz1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            std::string(kHeaderBlk) + "                   7  2021-03-04 05:06:07   ss    -         1200         15\n");
  EXPECT_EQ(g_fs.opened_dev, "/dev/sdz1");
  EXPECT_FALSE(g_fs.opened_with_dir);
  EXPECT_EQ(g_fs.opened_flags, LINDRA_OPEN_RDONLY);
  EXPECT_EQ(g_fs.closes, 1);
}

// The later of -g and -b wins, and the header must change together with the column. The expected
// column text is the separating blank plus a field 12 wide.
TEST_F(TarvoTest, BlockColumnOptions) {
  lindra_cpinfo c = cp(3);
  c.ci_blocks_count = 555;
  c.ci_nblk_inc = 44;
  struct Case {
    std::vector<std::string> args;
    const char* header;
    const char* column;
  } cases[] = {
      {{}, kHeaderBlk, "          555"},
      {{"-g"}, kHeaderInc, "           44"},
      {{"--show-increment"}, kHeaderInc, "           44"},
      {{"-g", "-b"}, kHeaderBlk, "          555"},
      {{"-g", "--show-block-count"}, kHeaderBlk, "          555"},
  };
  for (const auto& k : cases) {
    set_history({c});
    Result r = run(k.args);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, std::strlen(k.header)), k.header);
    EXPECT_NE(r.out.find(std::string(k.column) + " "), std::string::npos) << r.out;
  }
}

// A minor checkpoint is hidden without -a, unless it is also a snapshot: 2 disappears, 3 stays.
TEST_F(TarvoTest, MinorCheckpointsAndMinorSnapshots) {
  auto history = std::vector<lindra_cpinfo>{cp(1), cp(2, LINDRA_CPINFO_MINOR),
                                            cp(3, LINDRA_CPINFO_MINOR | LINDRA_CPINFO_SNAPSHOT), cp(4)};
  set_history(history);
  Result r = run({});
  EXPECT_EQ(rows(r.out), (std::vector<uint64_t>{1, 3, 4}));
  EXPECT_NE(r.out.find("   ss    i "), std::string::npos) << "a minor snapshot reads ss and i";
  set_history(history);
  EXPECT_EQ(rows(run({"-a"}).out), (std::vector<uint64_t>{1, 2, 3, 4}));
  set_history(history);
  EXPECT_EQ(rows(run({"--all", "-r"}).out), (std::vector<uint64_t>{4, 3, 2, 1}));
  set_history(history);
  EXPECT_EQ(rows(run({"-r"}).out), (std::vector<uint64_t>{4, 3, 1}));
}

// Histories for the listing comparisons: dense, with long gaps, and scattered with minor ones.
std::vector<std::vector<lindra_cpinfo>> histories() {
  std::vector<std::vector<lindra_cpinfo>> hs;
  std::vector<lindra_cpinfo> dense;
  // Every 97th number gives 20 snapshots, few enough for the reverse listing to fetch them in one
  // query.
  for (uint64_t i = 1; i <= 2000; ++i) dense.push_back(cp(i, i % 97 == 0 ? LINDRA_CPINFO_SNAPSHOT : 0));
  hs.push_back(dense);

  std::vector<lindra_cpinfo> gaps;
  // The holes above 30, 50010 and 90000 are far wider than one window of 512, so reverse listings
  // have to speed up and slow down again.
  for (uint64_t i = 17; i <= 30; ++i) gaps.push_back(cp(i));
  for (uint64_t i = 50000; i <= 50010; ++i) gaps.push_back(cp(i, i == 50005 ? LINDRA_CPINFO_SNAPSHOT : 0));
  gaps.push_back(cp(90000));
  for (uint64_t i = 400000; i < 400700; ++i) gaps.push_back(cp(i));
  hs.push_back(gaps);

  // The fixed seed gives the same history on every run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  std::vector<lindra_cpinfo> scattered;
  uint64_t cno = 1;
  for (int i = 0; i < 3000; ++i) {
    // Each step is at least 1, which keeps the numbers ascending and unique, as the binary search
    // requires.
    cno += (rng() % 10 == 0) ? 1 + rng() % 5000 : 1 + rng() % 3;
    uint32_t flags = 0;
    if (rng() % 4 == 0) flags |= LINDRA_CPINFO_MINOR;
    if (rng() % 50 == 0) flags |= LINDRA_CPINFO_SNAPSHOT;
    scattered.push_back(cp(cno, flags));
  }
  hs.push_back(scattered);
  return hs;
}

std::vector<uint64_t> expected_cps(const std::vector<lindra_cpinfo>& h, bool all, bool reverse, uint64_t index,
                                   uint64_t lines) {
  // The index is inclusive in both directions: a lower limit going forward, an upper limit in
  // reverse. The cut to lines comes after the reversal, so a reverse listing keeps the newest
  // rows.
  std::vector<uint64_t> v;
  for (const auto& c : h) {
    bool listable = all || !(c.ci_flags & LINDRA_CPINFO_MINOR) || (c.ci_flags & LINDRA_CPINFO_SNAPSHOT);
    if (!listable) continue;
    if (index && !reverse && c.ci_cno < index) continue;
    if (index && reverse && c.ci_cno > index) continue;
    v.push_back(c.ci_cno);
  }
  if (reverse) std::reverse(v.begin(), v.end());
  if (lines && v.size() > lines) v.resize(lines);
  return v;
}

std::vector<uint64_t> expected_sss(const std::vector<lindra_cpinfo>& h, bool reverse, uint64_t index, uint64_t lines) {
  std::vector<uint64_t> v;
  for (const auto& c : h) {
    // Only the snapshot flag counts here; a snapshot that is also minor is expected without -a.
    if (!(c.ci_flags & LINDRA_CPINFO_SNAPSHOT)) continue;
    if (index && !reverse && c.ci_cno < index) continue;
    if (index && reverse && c.ci_cno > index) continue;
    v.push_back(c.ci_cno);
  }
  if (reverse) std::reverse(v.begin(), v.end());
  if (lines && v.size() > lines) v.resize(lines);
  return v;
}

TEST_F(TarvoTest, CheckpointListingsForwardAndBackward) {
  // The indexes are chosen for the history with gaps: 50007 with 5 lines in reverse gives 50007 to
  // 50003, while 49999 falls in a hole, so its first row is 30. In the dense history, which ends
  // at 2000, a forward index of 50003 lists nothing. The limit of 700 needs more than one batch.
  struct Case {
    bool all;
    bool reverse;
    uint64_t index;
    uint64_t lines;
  } cases[] = {
      {true, false, 0, 0},     {true, true, 0, 0},      {false, false, 0, 0},   {false, true, 0, 0},
      {true, true, 0, 3},      {false, true, 0, 3},     {true, true, 0, 700},   {true, true, 100, 0},
      {false, true, 50007, 5}, {true, false, 50003, 4}, {true, true, 49999, 0}, {true, false, 0, 1},
  };
  int h = 0;
  for (const auto& history : histories()) {
    for (const auto& c : cases) {
      SCOPED_TRACE("history " + std::to_string(h) + " all " + std::to_string(c.all) + " reverse " +
                   std::to_string(c.reverse) + " index " + std::to_string(c.index) + " lines " +
                   std::to_string(c.lines));
      set_history(history);
      std::vector<std::string> args;
      if (c.all) args.push_back("-a");
      if (c.reverse) args.push_back("-r");
      // Zero in the table means that the option is left out, not passed as 0.
      if (c.index) args.insert(args.end(), {"-i", std::to_string(c.index)});
      if (c.lines) args.insert(args.end(), {"-n", std::to_string(c.lines)});
      Result r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(rows(r.out), expected_cps(history, c.all, c.reverse, c.index, c.lines));
      for (const auto& q : g_fs.queries) {
        // The buffer in tarvo holds 512 records, so a larger request could overrun it.
        EXPECT_LE(q.count, 512u);
        EXPECT_GE(q.start, 1u);
      }
    }
    ++h;
  }
}

TEST_F(TarvoTest, NewestRowsDoNotReadTheWholeHistory) {
  std::vector<lindra_cpinfo> history;
  for (uint64_t i = 1; i <= 200000; ++i) history.push_back(cp(i, i % 3 == 0 ? LINDRA_CPINFO_MINOR : 0));
  // A long gap below the newest checkpoints makes the window grow, then shrink.
  for (uint64_t i = 10000000; i < 10000004; ++i) history.push_back(cp(i));
  set_history(history);
  Result r = run({"-n", "3", "-r"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(rows(r.out), (std::vector<uint64_t>{10000003, 10000002, 10000001}));
  // The actual cost is 5 records: the probe of checkpoint 1 and the four newest, since the window
  // of 64 starting at 9999940 holds no others.
  EXPECT_LT(g_fs.records_returned, 5000u);

  set_history(history);
  r = run({"-n", "6", "-r"});
  // 199998 is divisible by 3 and therefore minor. After the four newest, the last two rows have to
  // come from below the gap.
  EXPECT_EQ(rows(r.out), (std::vector<uint64_t>{10000003, 10000002, 10000001, 10000000, 200000, 199999}));
  EXPECT_LT(g_fs.records_returned, 20000u) << "the window search crosses the gap without a full scan";
}

TEST_F(TarvoTest, SnapshotListings) {
  // Many snapshots in a long history exercise the batched backward search.
  std::vector<lindra_cpinfo> many;
  for (uint64_t i = 1; i <= 5000; ++i) many.push_back(cp(i, i % 3 == 0 ? LINDRA_CPINFO_SNAPSHOT : 0));
  // In the history added above, the snapshots are the multiples of 3. Forward from 50 starts at
  // 51, and reverse from 50 starts at 48. Reverse from 4000 with 600 lines runs from 3999 down to
  // 2202.
  struct Case {
    bool reverse;
    uint64_t index;
    uint64_t lines;
  } cases[] = {{false, 0, 0}, {true, 0, 0}, {false, 50, 0}, {false, 51, 2},
               {true, 50, 0}, {true, 0, 5}, {false, 0, 10}, {true, 4000, 600}};
  int h = 0;
  auto all = histories();
  all.push_back(many);
  for (const auto& history : all) {
    for (const auto& c : cases) {
      SCOPED_TRACE("history " + std::to_string(h) + " reverse " + std::to_string(c.reverse) + " index " +
                   std::to_string(c.index) + " lines " + std::to_string(c.lines));
      set_history(history);
      std::vector<std::string> args{"-s"};
      if (c.reverse) args.push_back("-r");
      if (c.index) args.insert(args.end(), {"-i", std::to_string(c.index)});
      if (c.lines) args.insert(args.end(), {"-n", std::to_string(c.lines)});
      Result r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(rows(r.out), expected_sss(history, c.reverse, c.index, c.lines));
      for (const auto& q : g_fs.queries) EXPECT_LE(q.count, 512u);
    }
    ++h;
  }
}

TEST_F(TarvoTest, SnapshotIndexWithoutSnapshotsAbove) {
  // The only snapshot lies below the index, so success with just a header is expected, not an
  // error.
  set_history({cp(10, LINDRA_CPINFO_SNAPSHOT), cp(49), cp(50), cp(60)});
  Result r = run({"-s", "-i", "50"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHeaderBlk);
  // The index 50 names no existing checkpoint; the listing has to move up to 55.
  set_history({cp(10, LINDRA_CPINFO_SNAPSHOT), cp(49), cp(55, LINDRA_CPINFO_SNAPSHOT), cp(60)});
  EXPECT_EQ(rows(run({"--snapshot", "--index", "50"}).out), (std::vector<uint64_t>{55}));
}

TEST_F(TarvoTest, UsageErrorsAndInformation) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // expected prefix of standard error
  } cases[] = {
      {{"/dev/a", "/dev/b"}, 1, "", "tarvo: too many arguments\n"},
      {{"-i", "abc"}, 1, "", "tarvo: invalid index: abc\n"},
      {{"-n", "-3"}, 1, "", "tarvo: invalid number of lines: -3\n"},
      {{"-n", "12x"}, 1, "", "tarvo: invalid number of lines: 12x\n"},
      {{"-x"}, 1, "", "tarvo: invalid option -- x\n"},
      {{"--bogus"}, 1, "", "tarvo: unrecognized option '--bogus'\n"},
      {{"-V"}, 0, "tarvo (lindra-utils 2.2.7)\n", ""},
      {{"--version"}, 0, "tarvo (lindra-utils 2.2.7)\n", ""},
      {{"-h"}, 0, "", "Usage: tarvo [OPTION]... [DEVICE]\n  -a, --all\t\tshow all checkpoints\n"},
  };
  for (const auto& c : cases) {
    set_history({cp(1)});
    Result r = run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined;
    EXPECT_EQ(r.out, c.out) << joined;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << joined;
    // An empty expected prefix matches anything, so this separately requires err to be empty
    // exactly when no message is expected.
    EXPECT_TRUE(c.err.empty() == r.err.empty()) << joined << r.err;
  }
  set_history({cp(1)});
  // Only the part after the last slash may appear as the program name, and help goes to err
  // although the status is 0.
  Result help = run({"--help"}, "/usr/lib/quorv/bin/tarvo");
  EXPECT_EQ(help.err,
            "Usage: tarvo [OPTION]... [DEVICE]\n  -a, --all\t\tshow all checkpoints\n  -b, --show-block-count\t\tshow "
            "block count\n  -g, --show-increment\t\tshow increment count\n  -r, --reverse\t\treverse order\n  -s, "
            "--snapshot\tlist only snapshots\n  -i, --index\t\tcp/ss index\n  -n, --lines\t\tlines\n  -h, "
            "--help\t\tdisplay this help and exit\n  -V, --version\t\tdisplay version and exit\n");
  EXPECT_EQ(run({"-V"}, "./bin/tarvo").out, "tarvo (lindra-utils 2.2.7)\n");
}

TEST_F(TarvoTest, LibraryFailures) {
  set_history({cp(1)});
  g_fs.open_errno = ENOENT;
  Result r = run({"/dev/sdz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarvo: cannot open LINDRA on /dev/sdz: No such file or directory\n");
  EXPECT_EQ(r.out, "");

  set_history({cp(1)});
  g_fs.open_errno = ENOENT;
  r = run({});
  EXPECT_EQ(r.err, "tarvo: cannot open LINDRA on device: No such file or directory\n");
  // Without an operand the library receives a null device, while the message says "device".
  EXPECT_TRUE(g_fs.opened_without_dev);

  set_history({cp(1)});
  g_fs.cpstat_errno = ENOTTY;
  r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("tarvo: ") + std::strerror(ENOTTY) + "\n");
  // The handle was already open when the totals failed, so it still has to be closed exactly once.
  EXPECT_EQ(g_fs.closes, 1);

  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-r"}, {"-s"}, {"-s", "-r"}}) {
    std::vector<lindra_cpinfo> h;
    // With 1500 snapshots each of the four listings needs at least two queries; 512 or fewer would
    // let the reverse snapshot listing finish in one.
    for (uint64_t i = 1; i <= 1500; ++i) h.push_back(cp(i, LINDRA_CPINFO_SNAPSHOT));
    set_history(h);
    // The second query fails. In the reverse checkpoint listing that is the first real window,
    // after the probe of the oldest checkpoint; in the others it is the second batch.
    g_fs.fail_query = 1;
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("tarvo: ") + std::strerror(EIO) + "\n");
    // Output written before the failure is kept, so the header must still be there despite the
    // status of 1.
    EXPECT_EQ(r.out.substr(0, std::strlen(kHeaderBlk)), kHeaderBlk);
    EXPECT_EQ(g_fs.closes, 1);
  }
}

}  // namespace
