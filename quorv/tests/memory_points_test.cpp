// Memory points: tarvo's rows, the inflection analysis, the display and the quarantine view.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quorv-ai/src/output.hpp"
#include "quorv-fs/src/quorv/analysis/quarantine.hpp"
#include "quorv/src/vey/ai/mem/differential.hpp"
#include "quorv/src/vey/ai/mem/entry_file.hpp"
#include "quorv/src/vey/ai/mem/points.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/error.hpp"

namespace {

namespace fs = std::filesystem;
using quorv::vey::Error;
using quorv::vey::ErrorKind;
using namespace quorv::vey::ai::mem;

// One tarvo row: cno date time mode flag blocks inodes.
std::string row(std::uint64_t cno, const std::string& date, const std::string& time, std::uint64_t blocks,
                std::uint64_t inodes, const std::string& mode = "cp", const std::string& flag = "-") {
  // The widths are minimums, so long values widen the row instead of losing digits. Three 20-digit
  // numbers with a 19-character date and time, a two-letter mode and a one-letter flag take 93
  // characters, well inside the buffer; anything past 159 would be cut off by snprintf.
  char buf[160];
  std::snprintf(buf, sizeof buf, "%20llu  %s   %s    %s %12llu %10llu", static_cast<unsigned long long>(cno),
                (date + " " + time).c_str(), mode.c_str(), flag.c_str(), static_cast<unsigned long long>(blocks),
                static_cast<unsigned long long>(inodes));
  return buf;
}

// Contains "CNO", which is what makes the listing parser drop this line instead of trying to read
// it as a row.
const std::string kHeader = "                 CNO        DATE     TIME  MODE  FLG      BLKCNT       ICNT";

// Joins the three parts of a record with tabs: root, device, row. The device is fixed, so tests
// that need another one build the string themselves.
std::string record(const std::string& data, const std::string& root = "/mnt/p") {
  return root + "\t" + "quorv:/dev/sdb1" + "\t" + data;
}

TEST(MemoryPointParse, FieldsOfARow) {
  const MemoryPoint p = MemoryPoint::from_str(record(row(7, "2021-03-04", "05:06:07", 1200, 15, "ss", "i")));
  EXPECT_EQ(p.root, fs::path("/mnt/p"));
  EXPECT_EQ(p.device, "quorv:/dev/sdb1");
  EXPECT_EQ(p.cno, 7u);
  EXPECT_EQ(p.date, (Date{2021, 3, 4}));
  EXPECT_EQ(p.time, (TimeOfDay{5, 6, 7, 0}));
  EXPECT_EQ(p.status, MemoryPointStatus::Permanent);
  EXPECT_TRUE(p.minor);
  EXPECT_EQ(p.blocks, 1200u);
  EXPECT_EQ(p.inodes, 15u);
  EXPECT_FALSE(p.mount_path);
  EXPECT_TRUE(p.quarantine_files.empty());
}

// from_str needs the right number of fields but not valid ones: a field that does not convert
// takes its default without disturbing the others. In the third case the date, time, mode and flag
// are all bad, yet cno is still 3.
TEST(MemoryPointParse, UnconvertiblePiecesTakeDefaults) {
  struct Case {
    std::string cno, date, time, mode, flag;
    std::uint64_t want_cno;
    Date want_date;
    TimeOfDay want_time;
    MemoryPointStatus want_status;
    bool want_minor;
  };
  // 18446744073709551616 is 2^64, one more than 64 bits hold, so it becomes 0 just as "12x" does.
  // 2024-02-29 is a real leap day and is kept, while 2023-02-29 is not a date and "1:2:3" lacks
  // the two-digit parts, so both fall back. "ii" is not the minor flag, and "SS" and "Transient"
  // end up Transient because neither is a known marker.
  const std::vector<Case> cases = {
      {"12x",
       "2022-10-05",
       "12:00:00",
       "cp",
       "-",
       0,
       {2022, 10, 5},
       {12, 0, 0, 0},
       MemoryPointStatus::Transient,
       false},
      {"18446744073709551616",
       "2022-10-05",
       "12:00:00.5",
       "ss",
       "i",
       0,
       {2022, 10, 5},
       {12, 0, 0, 500000000},
       MemoryPointStatus::Permanent,
       true},
      {"3", "2022-13-40", "25:00:00", "SS", "ii", 3, {}, {}, MemoryPointStatus::Transient, false},
      {"4",
       "2024-02-29",
       "23:59:59",
       "Transient",
       "-",
       4,
       {2024, 2, 29},
       {23, 59, 59, 0},
       MemoryPointStatus::Transient,
       false},
      {"5", "2023-02-29", "1:2:3", "permanent", "i", 5, {}, {}, MemoryPointStatus::Permanent, true},
  };
  for (const Case& c : cases) {
    // Single spaces replace the padded columns of row() here, so the fields have to be split on
    // white space and not at fixed offsets.
    const std::string line = c.cno + " " + c.date + " " + c.time + " " + c.mode + " " + c.flag + " 9 8";
    const MemoryPoint p = MemoryPoint::from_str(record(line));
    EXPECT_EQ(p.cno, c.want_cno) << line;
    EXPECT_EQ(p.date, c.want_date) << line;
    EXPECT_EQ(p.time, c.want_time) << line;
    EXPECT_EQ(p.status, c.want_status) << line;
    EXPECT_EQ(p.minor, c.want_minor) << line;
    EXPECT_EQ(p.blocks, 9u) << line;
    EXPECT_EQ(p.inodes, 8u) << line;
  }
}

// The root may itself contain tabs, so the record has to be split from the right. This line has
// three tabs: the last one starts the row, the one before it starts the device, and what is left,
// including its own tab, is the root.
TEST(MemoryPointParse, RootWithWhiteSpaceParses) {
  const MemoryPoint p = MemoryPoint::from_str(record(row(9, "2022-10-05", "12:00:00", 1, 2), "/mnt/my data\tx"));
  EXPECT_EQ(p.root, fs::path("/mnt/my data\tx"));
  EXPECT_EQ(p.device, "quorv:/dev/sdb1");
  EXPECT_EQ(p.cno, 9u);
}

// The device is the text between its two tabs, unchanged. Inner double spaces and the trailing
// space survive, so trimming or splitting it on white space would break these cases.
TEST(MemoryPointParse, DeviceWithWhiteSpaceParses) {
  for (const std::string device : {"quorv:/srv/img/sp ace.img", "quorv:/srv/two  spaces "}) {
    const MemoryPoint p = MemoryPoint::from_str("/mnt/p\t" + device + "\t" + row(9, "2022-10-05", "12:00:00", 1, 2));
    EXPECT_EQ(p.device, device);
    EXPECT_EQ(p.root, fs::path("/mnt/p"));
    EXPECT_EQ(p.cno, 9u);
    EXPECT_EQ(p.inodes, 2u);
  }
}

// In order: six fields and eight fields where a row has seven, spaces in place of the tabs, an
// empty row, an empty line, and an empty device. These fail outright, unlike a bad value inside a
// well-formed row, which takes a default.
TEST(MemoryPointParse, WrongShapesFail) {
  for (const std::string line : {record("7 2022-10-05 12:00:00 cp - 1"), record("7 2022-10-05 12:00:00 cp - 1 2 3"),
                                 std::string("/mnt/p quorv:/dev/sdb1 ") + row(1, "2022-10-05", "12:00:00", 1, 1),
                                 record(""), std::string(), "/mnt/p\t\t" + row(1, "2022-10-05", "12:00:00", 1, 1)}) {
    try {
      MemoryPoint::from_str(line);
      ADD_FAILURE() << "parsed: " << line;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ParseMemoryPoint);
      // The error carries the whole input line, not just the part that failed.
      EXPECT_EQ(e.text(), line);
    }
  }
}

// Called directly, parse_status is strict and case-sensitive: an unknown marker throws. from_str
// accepts the same "SS" and yields Transient, so the fallback belongs to the row parser and not to
// this function.
TEST(MemoryPointParse, StatusMarkers) {
  EXPECT_EQ(parse_status("cp"), MemoryPointStatus::Transient);
  EXPECT_EQ(parse_status("transient"), MemoryPointStatus::Transient);
  EXPECT_EQ(parse_status("ss"), MemoryPointStatus::Permanent);
  EXPECT_EQ(parse_status("permanent"), MemoryPointStatus::Permanent);
  try {
    parse_status("SS");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Any);
    EXPECT_EQ(e.text(), "invalid memory point status marker: SS");
  }
}

TEST(MemoryPointParse, DefaultsAndBuilder) {
  const MemoryPoint d;
  EXPECT_EQ(d.device, "/dev/null");
  EXPECT_EQ(d.date, (Date{1970, 1, 1}));
  EXPECT_EQ(d.status, MemoryPointStatus::Transient);
  EXPECT_FALSE(d.root);
  // Setters that are not called leave the defaults of a plain MemoryPoint in place, here the
  // device and the block count.
  const MemoryPoint b = MemoryPointBuilder().root("/mnt/p").cno(12).build();
  EXPECT_EQ(b.root, fs::path("/mnt/p"));
  EXPECT_EQ(b.cno, 12u);
  EXPECT_EQ(b.device, "/dev/null");
  EXPECT_EQ(b.blocks, 0u);
  EXPECT_FALSE(b.mount_path);
  // Positional initialization: the fifth value is the ratio and the sixth the inflection mark,
  // which the checks below rely on. Reordering the fields of Differentials would break them.
  const Differentials values{1.0, 2.0, 3.0, 4.0, 5.0, true};
  quorv::fs::OpMetric curr{"a", quorv::ai::Output(quorv::ai::NaiveClassification{}), 4, std::nullopt, true};
  const MemoryPoint all = MemoryPointBuilder()
                              .device("quorv:/dev/sdc")
                              .date(Date{2022, 10, 5})
                              .time(TimeOfDay{12, 1, 2, 0})
                              .status(MemoryPointStatus::Permanent)
                              .minor(true)
                              .blocks(7)
                              .inodes(8)
                              .differentials(values)
                              .quarantine_files({quorv::fs::QuarantineFile(quorv::fs::Sus{"a", 1.0f, curr, {}})})
                              .mount_path("/run/q/mem/4")
                              .build();
  EXPECT_EQ(all.device, "quorv:/dev/sdc");
  EXPECT_EQ(all.date, (Date{2022, 10, 5}));
  EXPECT_EQ(all.time, (TimeOfDay{12, 1, 2, 0}));
  EXPECT_EQ(all.status, MemoryPointStatus::Permanent);
  EXPECT_TRUE(all.minor);
  EXPECT_EQ(all.blocks, 7u);
  EXPECT_EQ(all.inodes, 8u);
  EXPECT_EQ(all.differentials.ratio, 5.0);
  EXPECT_TRUE(all.differentials.inflection);
  ASSERT_EQ(all.quarantine_files.size(), 1u);
  EXPECT_EQ(all.quarantine_files[0].file_path(), fs::path("a"));
  EXPECT_EQ(all.mount_path, fs::path("/run/q/mem/4"));
}

// A point without a root fails before anything about it changes, so mount_path stays empty and the
// status stays Transient. The report is an outer runtime_error with the Error nested in it, and
// that Error carries the cno, 3.
TEST(MemoryPointMount, WithoutRootIsVagrant) {
  MemoryPoint p;
  p.cno = 3;
  try {
    p.mount();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "While trying to figure out inner store.");
    try {
      // Returns normally when nothing is nested, so the failure on the next line catches a report
      // that lost its cause.
      std::rethrow_if_nested(e);
      ADD_FAILURE();
    } catch (const Error& cause) {
      EXPECT_EQ(cause.kind(), ErrorKind::VagrantMemoryPoint);
      EXPECT_EQ(cause.number(), 3u);
    }
  }
  EXPECT_FALSE(p.mount_path);
  EXPECT_EQ(p.status, MemoryPointStatus::Transient);
}

// The directory is built from the device name and the cno: the leading slash goes, the other
// slashes become underscores and the hyphen stays. "/dev/mapper/vg-data" with cno 42 gives
// by-source/dev_mapper_vg-data/mem/42.
TEST(MemoryPointMount, MountDirectoryNames) {
  const fs::path state = quorv::vey::config::consts::STATE_DIR();
  EXPECT_EQ(memory_mount_dir("/dev/sdb1", 7), state / "by-source/dev_sdb1/mem/7");
  EXPECT_EQ(memory_mount_dir("/dev/mapper/vg-data", 42), state / "by-source/dev_mapper_vg-data/mem/42");
}

// ------------------------------------------------------------------------------------------------------
// Listing and inflection analysis

std::string listing(const std::vector<std::string>& rows) {
  // Each line, the last one included, ends in a line feed, so the text has the shape that must not
  // yield an empty record at its end.
  std::string text = kHeader + "\n";
  for (const auto& r : rows) text += r + "\n";
  return text;
}

// Quarantine loading is off, so the points and their analysis depend on the given rows alone and
// not on the state directory of the machine.
MemoryPoints from_rows(const std::vector<std::string>& rows) {
  return MemoryPoints::from_listing("/mnt/p", "quorv:/dev/sdb1", listing(rows), /*load_quarantine=*/false);
}

// Points 10 s apart with the given block and inode counts.
std::vector<std::string> series(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& counts) {
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    char t[16];
    // Splits the offset into minutes and seconds. The eighth point has i = 7, an offset of 70 s,
    // and becomes 12:01:10.
    std::snprintf(t, sizeof t, "12:%02zu:%02zu", i * 10 / 60, i * 10 % 60);
    rows.push_back(row(i + 1, "2022-10-05", t, counts[i].first, counts[i].second));
  }
  return rows;
}

// Runs f and hands back the Error it throws, so a test can check its kind or text in one
// expression. Other exception types pass through. If f does not throw, the test is marked as
// failed and a placeholder Error lets the remaining checks run.
template <class F>
Error error_of(F f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return Error::any("none");
}

// The header is dropped, so a listing that holds nothing else has no points, and that is an error
// and not an empty set.
TEST(MemoryPointsListing, HeaderOnlyAndSpanLimits) {
  EXPECT_EQ(error_of([] { from_rows({}); }).text(), "No points to fill inflections for.");
  // 20000009 s apart loads; 20000010 s does not.
  EXPECT_NO_THROW(from_rows({row(1, "2022-01-01", "00:00:00", 1, 1), row(2, "2022-08-20", "11:33:29", 1, 1)}));
  // The number in the message comes from the time span and not from the rows, of which there are
  // two. 231 days and 11:33:30 make 20000010 s, or 2000001 steps of 10 s. One second less still
  // rounds down to 2000000 steps and loads.
  EXPECT_EQ(error_of([] {
              from_rows({row(1, "2022-01-01", "00:00:00", 1, 1), row(2, "2022-08-20", "11:33:30", 1, 1)});
            }).text(),
            "/mnt/p has 2000001 memories, it is too big to analyze.");
}

TEST(MemoryPointsListing, LinesAndRecords) {
  // The final line feed is no record; an empty line inside is; "CNO" anywhere drops a line.
  auto set = from_rows({row(1, "2022-10-05", "12:00:00", 1, 1), row(2, "2022-10-05", "12:00:01", 2, 2) + " CNO"});
  // The second row is dropped although its columns are valid, because the text "CNO" follows them.
  ASSERT_EQ(set.points.size(), 1u);
  EXPECT_EQ(set.points[0].device, "quorv:/dev/sdb1");
  EXPECT_EQ(set.points[0].root, fs::path("/mnt/p"));
  // The empty line between the two rows is taken as a record and cannot be parsed, so the whole
  // listing fails with the kind Report.
  EXPECT_EQ(error_of([] {
              MemoryPoints::from_listing(
                  "/mnt/p", "quorv:/dev/sdb1",
                  row(1, "2022-10-05", "12:00:00", 1, 1) + "\n\n" + row(2, "2022-10-05", "12:00:00", 1, 1) + "\n",
                  false);
            }).kind(),
            ErrorKind::Report);
  // The directory is derived from the device name even when no quarantine is loaded.
  EXPECT_EQ(set.quarantine_dir,
            quorv::vey::config::consts::STATE_DIR() / "by-source/dev_sdb1/inner/.__.quorv./.root/.quarantine");
}

// All five places hold the same point, so the window covers no time. The step then is 0.0125 and
// not 0, which keeps the divisions finite.
TEST(Differentials, SinglePointWindow) {
  MemoryPoint p;
  p.blocks = 100;
  p.inodes = 7;
  const Differentials d = calculate({&p, &p, &p, &p, &p});
  EXPECT_DOUBLE_EQ(d.step, 0.0125);
  EXPECT_DOUBLE_EQ(d.rate, 100.0);
  EXPECT_EQ(d.d_blocks, 0.0);
  // 0.0 and -0.0 compare equal, so the equality check above would accept a negative zero. The sign
  // bit tells them apart.
  EXPECT_FALSE(std::signbit(d.d_blocks));
  EXPECT_FALSE(std::signbit(d.ratio));
  EXPECT_FALSE(d.inflection);
}

TEST(Differentials, StencilAndRatioFloor) {
  std::vector<MemoryPoint> w(5);
  // Ten blocks every 10 s is one block per second, while the inodes stay at 5, so their derivative
  // is exactly 0.
  const std::uint64_t blocks[] = {0, 10, 20, 30, 40};
  for (int i = 0; i < 5; ++i) {
    w[i].time = TimeOfDay{0, 0, static_cast<unsigned>(i * 10), 0};
    w[i].blocks = blocks[i];
    w[i].inodes = 5;
  }
  const Differentials d = calculate({&w[0], &w[1], &w[2], &w[3], &w[4]});
  // D = 40, h = 10: the second difference is 0, the stencil (0 - 80 + 240 - 40) / 120 = 1.
  EXPECT_DOUBLE_EQ(d.step, 10.0);
  // Five points over 40 s.
  EXPECT_DOUBLE_EQ(d.rate, 0.125);
  // Half of the stencil's 1, as the second difference adds nothing on a straight line.
  EXPECT_DOUBLE_EQ(d.d_blocks, 0.5);
  EXPECT_EQ(d.d_inodes, 0.0);
  // A zero inode derivative is replaced by 1e-6 as the divisor, so the ratio is 500000 and not
  // infinite.
  EXPECT_DOUBLE_EQ(d.ratio, 0.5 / 1e-6);
}

// Three points get neither derivatives nor marks, even though both counts grow steadily.
TEST(Inflections, ShortListsHaveNone) {
  auto set = from_rows(series({{100, 1}, {200, 2}, {300, 3}}));
  for (const auto& p : set.points) {
    EXPECT_EQ(p.differentials.d_blocks, 0.0);
    EXPECT_FALSE(p.differentials.inflection);
  }
}

TEST(Inflections, WindowsOfFivePoints) {
  // With n = 5 the windows are [0,0,0,1,2], [1,1,1,1,1], [2,2,2,2,2], [1,2,3,3,3], [2,3,4,4,4]: only
  // the first, fourth and fifth see their neighbours.
  auto set = from_rows(series({{10, 1}, {20, 2}, {40, 3}, {80, 4}, {160, 5}}));
  EXPECT_NE(set.points[0].differentials.d_blocks, 0.0);
  EXPECT_EQ(set.points[1].differentials.d_blocks, 0.0);
  EXPECT_EQ(set.points[2].differentials.d_blocks, 0.0);
  EXPECT_NE(set.points[3].differentials.d_blocks, 0.0);
  // The window [0,0,0,1,2] covers 20 s and the step is a quarter of the covered time, so 5 s. The
  // next point sees only itself and gets the same 0.0125 as in SinglePointWindow.
  EXPECT_DOUBLE_EQ(set.points[0].differentials.step, 20.0 * 0.25);
  EXPECT_DOUBLE_EQ(set.points[1].differentials.step, 0.0125);
}

// Comparing the full list of marks catches a surplus mark as well as a missing one. In each series
// the first two points and the last one are unmarked.
TEST(Inflections, MarksOfCountSeries) {
  // Points 10 s apart; (blocks, inodes) per point. Points 0 to n-5 see two neighbours on the right,
  // points 3 and up two on the left, so the last points of a growing store see only their past and
  // get negative derivatives: steady growth marks the points before the last one.
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
    std::vector<bool> marks;
  };
  const std::vector<Case> cases = {
      {"growth, a fall, growth",
       {{100, 10}, {200, 20}, {300, 30}, {400, 40}, {100, 10}, {50, 5}, {60, 6}, {70, 7}},
       {false, false, true, false, false, false, true, false}},
      {"steady growth",
       {{10, 1}, {20, 1}, {30, 1}, {40, 1}, {50, 1}, {60, 1}, {70, 1}, {80, 1}},
       {false, false, false, true, true, true, true, false}},
      {"steady fall",
       {{80, 1}, {70, 1}, {60, 1}, {50, 1}, {40, 1}, {30, 1}, {20, 1}, {10, 1}},
       {false, false, false, false, false, false, false, false}},
      // A log-structured store: blocks always grow; files deleted after point 3 lower the inodes.
      {"deletion",
       {{10, 2}, {20, 4}, {30, 6}, {40, 8}, {50, 5}, {60, 5}, {70, 5}, {80, 5}, {90, 5}},
       {false, false, true, false, true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    const auto set = from_rows(series(c.counts));
    std::vector<bool> marks;
    for (const auto& p : set.points) marks.push_back(p.differentials.inflection);
    EXPECT_EQ(marks, c.marks) << c.what;
  }
}

TEST(Inflections, NegativeRatioOfTheNextPoint) {
  // Falling blocks with steady inodes: d_inodes is 0, so ratio = d_blocks / +1e-6 keeps the sign.
  const auto set = from_rows(series({{80, 1}, {70, 1}, {60, 1}, {50, 1}, {40, 1}, {30, 1}, {20, 1}, {10, 1}}));
  // With eight points, point 3 sees two neighbours on each side: 70, 60, 50, 40, 30. The stencil
  // gives (70 - 480 + 320 - 30) / 120 = -1 and half of that is -0.5, so the ratio is -0.5 / 1e-6 =
  // -500000.
  EXPECT_TRUE(std::signbit(set.points[3].differentials.ratio));
  EXPECT_DOUBLE_EQ(set.points[3].differentials.ratio, set.points[3].differentials.d_blocks / 1e-6);
}

// ------------------------------------------------------------------------------------------------------
// Display

quorv::fs::QuarantineFile record_for(const std::string& path, std::uint64_t dirty, std::uint64_t clean) {
  using namespace quorv::fs;
  OpMetric curr{path, quorv::ai::Output(quorv::ai::NaiveClassification{"data", std::nullopt, {}, {}}), dirty,
                std::nullopt, true};
  std::optional<OpMetric> prev;
  // A clean point of 0 stands for a file without an earlier measurement, so prev stays empty and
  // the display has no number to put in brackets.
  if (clean) prev = OpMetric{path, quorv::ai::Output(quorv::ai::NaiveClassification{}), clean, std::nullopt, false};
  return QuarantineFile(Sus{path, 1.5f, curr, prev});
}

// Goes through the row parser so that date, device and counts are filled in, then sets the mark by
// hand. The display can thus be tested without a count series that produces the wanted marks.
MemoryPoint point(std::uint64_t cno, bool inflection, std::vector<quorv::fs::QuarantineFile> records = {}) {
  MemoryPoint p = MemoryPoint::from_str(record(row(cno, "2022-10-05", "12:00:00", 1, 1)));
  p.differentials.inflection = inflection;
  p.quarantine_files = std::move(records);
  return p;
}

// Assigns the points directly, bypassing from_listing, so no analysis runs and the marks set by
// point() stay as they are.
MemoryPoints with_points(std::vector<MemoryPoint> points) {
  MemoryPoints set;
  set.points = std::move(points);
  return set;
}

// An empty set gives the same text, without a line feed, in the short, long and verbose forms.
TEST(Display, Empty) {
  for (std::uint8_t flags : {0x01, 0x45, 0xc5}) EXPECT_EQ(MemoryPoints().display(flags), "no memories");
}

// The bracket holds the clean points of a dirty point's records, each number once: both records of
// 15 have 12, so it prints [12]. Of the two records of 16 one has no clean point, leaving [9], and
// 17 has none, so the bracket is dropped. Point 15 is inflected and dirty and appears on both
// lines.
TEST(Display, ShortForm) {
  const auto set = with_points(
      {point(3, true), point(9, false), point(15, true, {record_for("a", 15, 12), record_for("b", 15, 12)}),
       point(16, false, {record_for("c", 16, 0), record_for("d", 16, 9)}), point(17, false, {record_for("e", 17, 0)})});
  EXPECT_EQ(set.display(0x01), "💾 vey points:   3, 15\n💣 dirty points: 15 [12], 16 [9], 17\n");
  // Bit 0x04 adds the points that are neither inflected nor dirty, here 9.
  EXPECT_EQ(set.display(0x05), "💾 vey points:   3, 15\n💣 dirty points: 15 [12], 16 [9], 17\n・ rest:         9\n");
  // Without 0x04 an ordinary point is not shown, but both labels are still printed with empty
  // lists.
  EXPECT_EQ(with_points({point(1, false)}).display(0x01), "💾 vey points:   \n💣 dirty points: \n");
}

// Bit 0x40 selects one line per point. The line feed follows each printed point except the last
// point of the set, so it depends on the position in the whole set: 42 keeps its line feed
// although 43 and 44 are not printed, while a set of one ends without it.
TEST(Display, LongForm) {
  EXPECT_EQ(with_points({point(42, true), point(43, false), point(44, false)}).display(0x41),
            "[ 💾  ]      42 2022-10-05 12:00:00\n");
  EXPECT_EQ(with_points({point(42, true, {record_for("a", 42, 40)})}).display(0x41),
            "[   💾|💣   ] 42 2022-10-05 12:00:00");
  EXPECT_EQ(with_points({point(1, false), point(2, false)}).display(0x45),
            "[ ・  ]       1 2022-10-05 12:00:00\n[ ・  ]       2 2022-10-05 12:00:00");
  // Next to the double mark the number is padded to three characters, as in " 42" above. A longer
  // one is printed in full and touches the bracket.
  EXPECT_EQ(with_points({point(123456789, true, {record_for("a", 7, 3)})}).display(0x41),
            "[   💾|💣   ]123456789 2022-10-05 12:00:00");
}

// Bit 0x80 adds the columns. Counts are padded with zeros to eight digits and each differential
// takes 12 characters with three decimals, so 1234567.891 gets one leading space. The inode
// derivative is the fourth of them and the ratio the fifth; a value that is not a number prints as
// "NaN".
TEST(Display, VerboseColumns) {
  MemoryPoint p = point(5, false, {record_for("a", 5, 4)});
  p.differentials.ratio = 1234567.891;
  p.differentials.d_inodes = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(with_points({p}).display(0xc1),
            "[ 💣  ]       5 2022-10-05 12:00:00 /mnt/p Transient 00000001 00000001                 |       0.000|"
            "       0.000|       0.000|         NaN| 1234567.891");
}

// ------------------------------------------------------------------------------------------------------
// Quarantine view

class QuarantineView : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. Tests within one process share the path, so the
    // tree is cleared before use as well as after it.
    top_ = fs::temp_directory_path() / ("quorv-qview-" + std::to_string(::getpid()));
    dir_ = top_ / ".quarantine";
    fs::remove_all(top_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(top_); }
  fs::path top_, dir_;
};

TEST_F(QuarantineView, LoadsRecordsByDirtyPoint) {
  // An existing but empty directory loads without error. A point without records yields no value,
  // not an empty list.
  Quarantine empty;
  empty.load_from_inner(dir_);
  EXPECT_FALSE(empty.is_dirty_mem(7));
  EXPECT_FALSE(empty.get_quarantine_files(7));

  record_for("a/b.txt", 7, 3).save(dir_);
  auto pca = record_for("a/b.txt", 7, 3);
  {
    using namespace quorv::fs;
    Sus s = pca.sus();
    // Same path and same dirty point but another classification. Records are stored per
    // classification inside the file's directory, so this one lands beside the naive record
    // instead of replacing it, and point 7 ends up with two.
    s.curr.classification = quorv::ai::Output(quorv::ai::PCAClassification{});
    QuarantineFile(s).save(dir_);
  }
  record_for("c.txt", 8, 0).save(dir_);

  Quarantine view;
  view.load_from_inner(dir_);
  EXPECT_TRUE(view.is_dirty_mem(7));
  EXPECT_TRUE(view.is_dirty_mem(8));
  const auto seven = view.get_quarantine_files(7);
  ASSERT_TRUE(seven);
  ASSERT_EQ(seven->size(), 2u);
  EXPECT_EQ((*seven)[0].dir_path(), fs::path("a/b.txt"));
  EXPECT_EQ(view.files().size(), 3u);
  EXPECT_FALSE(view.get_quarantine_files(9));
}

// Entries that are not records are named on standard error and left out; the rest loads. Only a
// quarantine directory that cannot be listed fails, and leaves the view as it was.
TEST_F(QuarantineView, BadEntriesAreNamedAndSkipped) {
  record_for("a.txt", 7, 3).save(dir_);
  record_for("d/b.txt", 8, 3).save(dir_);
  Quarantine view;
  view.load_from_inner(dir_);
  ASSERT_EQ(view.files().size(), 2u);

  // An entry's path below the quarantine directory and the function that creates it there.
  struct Bad {
    fs::path entry;
    std::function<void(const fs::path&)> make;
  };
  // The link to a.txt's intact record is left out as well, otherwise the count below would rise to
  // 3. "d/loop" leads back to the quarantine directory itself, so a walk that followed it would
  // meet the same tree over and over.
  const std::vector<Bad> bad = {
      {"a.txt/~.naive.zqf.4242.0.tmp", [](const fs::path& p) { std::ofstream{p}; }},
      {"a.txt/pca.zqf", [](const fs::path& p) { std::ofstream(p) << "\x01\xff garbage"; }},
      {"d/b.txt/pca.zqf", [](const fs::path& p) { std::ofstream{p}; }},
      {"a.txt/notes.txt", [](const fs::path& p) { std::ofstream(p) << "not a record"; }},
      {"d/loop", [](const fs::path& p) { fs::create_directory_symlink("..", p); }},
      {"d/self", [](const fs::path& p) { fs::create_symlink("self", p); }},
      {"linked.zqf", [this](const fs::path& p) { fs::create_symlink(dir_ / "a.txt/naive.zqf", p); }},
  };
  // Runs after the two saves, because these entries are created inside the directories that the
  // saved records made.
  for (const Bad& b : bad) b.make(dir_ / b.entry);
  ::testing::internal::CaptureStderr();
  // Loading into a view that is already filled replaces its records: the count stays 2 instead of
  // growing to 4.
  view.load_from_inner(dir_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const Bad& b : bad) {
    EXPECT_NE(err.find("skipping quarantine entry " + (dir_ / b.entry).string() + ": "), std::string::npos)
        << b.entry << "\n"
        << err;
  }
  EXPECT_EQ(view.files().size(), 2u);
  EXPECT_TRUE(view.is_dirty_mem(7));
  EXPECT_TRUE(view.is_dirty_mem(8));

  EXPECT_EQ(error_of([&] { view.load_from_inner(dir_ / "missing"); }).kind(), ErrorKind::Io);
  EXPECT_EQ(view.files().size(), 2u);
}

// The file an entry belongs to now: the tree's names decoded, looked up in the live store.
TEST_F(QuarantineView, EntryFiles) {
  const fs::path live = top_ / "live";
  // 254 characters, just within the 255 that common Linux file systems allow, so the file can
  // exist in the live store.
  const std::string long_name = std::string(250, 'x') + ".zqf";  // kept in the tree as a digest
  const std::string long_renamed = std::string(250, 'y') + ".zqf";
  for (const std::string& rel :
       std::vector<std::string>{"docs/a.txt", "docs/~tilde", "docs/" + long_name, "docs/" + long_renamed}) {
    fs::create_directories((live / rel).parent_path());
    std::ofstream(live / rel) << "x";
  }
  // Turns a path in the store into the name it has in the quarantine tree.
  const auto tree = [](const std::string& rel) { return quorv::fs::quarantine_relative(rel); };
  // The hint is a path of the file known from elsewhere; path is the expected result, relative to
  // the live store.
  struct Case {
    fs::path entry;
    std::optional<fs::path> hint;
    EntryPlace place;
    fs::path path;
  };
  // A live file found through the entry name wins over the hint, so "old/k.txt" is ignored. A
  // digest cannot be turned back into a name: without a live match or a hint the path stays empty.
  // A ";" and number, on the file or on a directory above it, means SetAside even when docs/a.txt
  // exists live, and the result drops that suffix.
  const std::vector<Case> cases = {
      {"docs/a.txt", fs::path("docs/a.txt"), EntryPlace::Live, "docs/a.txt"},
      {"docs/a.txt", fs::path("old/k.txt"), EntryPlace::Live, "docs/a.txt"},  // renamed since
      {tree("docs/~tilde"), std::nullopt, EntryPlace::Live, "docs/~tilde"},
      {tree("docs/" + long_name), fs::path("docs/" + long_name), EntryPlace::Live, "docs/" + long_name},
      {tree("docs/" + long_renamed), fs::path("docs/before"), EntryPlace::Live, "docs/" + long_renamed},
      {"docs/gone.txt", fs::path("docs/gone.txt"), EntryPlace::Missing, "docs/gone.txt"},
      {tree("docs/" + std::string(250, 'z') + ".zqf"), std::nullopt, EntryPlace::Missing, ""},
      {"docs/a.txt;1", fs::path("docs/a.txt"), EntryPlace::SetAside, "docs/a.txt"},
      {"old;2/a.txt", fs::path("old/a.txt"), EntryPlace::SetAside, "old/a.txt"},
      {tree("docs/~t").string() + ";3", std::nullopt, EntryPlace::SetAside, "docs/~t"},
      {"docs/~" + std::string(200, 'w') + "~0123456789abcdef0123456789abcdef;1",
       fs::path("docs/" + std::string(250, 'w')), EntryPlace::SetAside, "docs/" + std::string(250, 'w')},
  };
  for (const Case& c : cases) {
    const EntryFile f = entry_file(live, c.entry, c.hint);
    EXPECT_EQ(f.place, c.place) << c.entry;
    EXPECT_EQ(f.path, c.path) << c.entry;
  }
}

}  // namespace
