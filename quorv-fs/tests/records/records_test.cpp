// Byte layouts of the stored records, checked against hand-written fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "quorv-fs/src/quorv/records/encoding.hpp"
#include "quorv-fs/src/quorv/records/records.hpp"

namespace quorv::fs {
namespace {

// Concatenates hand-written byte groups.
Bytes bytes(std::initializer_list<std::initializer_list<int>> groups) {
  Bytes out;
  for (auto g : groups)
    for (int b : g) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// OpMetric of path "a", Unknown classification, memory point 7, no requester, not suspicious.
const Bytes kMetricNoReq = bytes({
    {0x01, 0, 0, 0, 0, 0, 0, 0, 'a'},  // path
    {0x00, 0, 0, 0},                   // Output::Unknown
    {0x07, 0, 0, 0, 0, 0, 0, 0},       // memory_point
    {0x00},                            // req: absent
    {0x00},                            // is_suspicious
});

// The same with requester { unique 12, uid 1000, gid 100, pid -2 } and suspicious.
const Bytes kMetricReq = bytes({
    {0x01, 0, 0, 0, 0, 0, 0, 0, 'a'},
    {0x00, 0, 0, 0},
    {0x07, 0, 0, 0, 0, 0, 0, 0},
    {0x01},                       // req: present
    {0x0c, 0, 0, 0, 0, 0, 0, 0},  // unique 12
    {0xe8, 0x03, 0, 0},           // uid 1000
    {0x64, 0, 0, 0},              // gid 100
    {0xfe, 0xff, 0xff, 0xff},     // pid -2
    {0x01},                       // is_suspicious
});

// Builds the in-memory counterpart of the two metric fixtures above. The flag switches the
// requester and the suspicious mark together, as the fixtures do.
OpMetric metric_a(bool with_req) {
  OpMetric m;
  m.path = "a";
  m.memory_point = 7;
  if (with_req) {
    m.req = RequestInfo{12, 1000, 100, -2};
    m.is_suspicious = true;
  }
  return m;
}

ai::NaiveClassification naive_txt() {
  ai::NaiveClassification n;
  n.desc = "d";
  n.displayed_ext = "txt";
  // The second extension is a lone byte that is not valid UTF-8, which shows that extensions are
  // stored raw.
  n.extensions = {"txt", "\xff"};
  n.mime = ai::Mime("text/plain");
  return n;
}

// Plain strings such as desc and the MIME type are an 8-byte length and their bytes. Extensions
// have a 4-byte tag of 0 in front of that, so "txt" takes 4 + 8 + 3 = 15 bytes.
const Bytes kNaiveOutput = bytes({
    {0x01, 0, 0, 0},                   // Output::Naive
    {0x01, 0, 0, 0, 0, 0, 0, 0, 'd'},  // desc
    {0x01},                            // displayed_ext present
    {0, 0, 0, 0},
    {0x03, 0, 0, 0, 0, 0, 0, 0, 't', 'x', 't'},
    {0x02, 0, 0, 0, 0, 0, 0, 0},  // two extensions
    {0, 0, 0, 0},
    {0x03, 0, 0, 0, 0, 0, 0, 0, 't', 'x', 't'},
    {0, 0, 0, 0},
    {0x01, 0, 0, 0, 0, 0, 0, 0, 0xff},  // raw bytes, no UTF-8 needed
    {0x0a, 0, 0, 0, 0, 0, 0, 0, 't', 'e', 'x', 't', '/', 'p', 'l', 'a', 'i', 'n'},
});

ai::PCAClassification pca_pdf() {
  ai::PCAClassification p;
  p.scenario = 1;
  // The pairs are encoded in the order given here, 3 before 0, and not sorted by their first
  // member.
  p.result = {{3, 100.0f}, {0, 0.0f}};
  p.displayed_ext = std::nullopt;
  p.extensions = std::set<ai::OsString>{"pdf"};
  return p;
}

// Floats are stored as their little-endian bits: 100.0 is 0x42c80000, hence 0, 0, 0xc8, 0x42. The
// scenario takes one byte, unlike the 4-byte variant tag before it.
const Bytes kPcaOutput = bytes({
    {0x02, 0, 0, 0},              // Output::PCA
    {0x01},                       // scenario
    {0x02, 0, 0, 0, 0, 0, 0, 0},  // two pairs
    {0x03, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0xc8, 0x42},  // (3, 100.0)
    {0x00, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0},  // (0, 0.0)
    {0x00},        // displayed_ext absent
    {0x01},
    {0x01, 0, 0, 0, 0, 0, 0, 0},  // set present, one member
    {0, 0, 0, 0},
    {0x03, 0, 0, 0, 0, 0, 0, 0, 'p', 'd', 'f'},
});

TEST(RecordBytes, RequestInfoIsTwentyBytes) {
  // The fields are packed without padding as 8 + 4 + 4 + 4 bytes. The pid 4242 is 0x1092, stored
  // low byte first as 0x92, 0x10.
  Bytes fixture = bytes({{0x0c, 0, 0, 0, 0, 0, 0, 0}, {0xe8, 0x03, 0, 0}, {0x64, 0, 0, 0}, {0x92, 0x10, 0, 0}});
  RequestInfo r{12, 1000, 100, 4242};
  EXPECT_EQ(r.encode(), fixture);
  EXPECT_EQ(RequestInfo::decode(fixture), r);
  EXPECT_EQ(r.display(), "{ unique: 12, uid: 1000, gid: 100, pid: 4242 }");
  EXPECT_EQ(r.debug(), "RequestInfo { unique: 12, uid: 1000, gid: 100, pid: 4242 }");
}

TEST(RecordBytes, OpMetricWithAndWithoutRequester) {
  struct Case {
    const char* name;
    bool with_req;
    const Bytes& fixture;
  };
  for (const Case& c : {Case{"no req", false, kMetricNoReq}, Case{"req", true, kMetricReq}}) {
    SCOPED_TRACE(c.name);
    OpMetric m = metric_a(c.with_req);
    EXPECT_EQ(m.encode(), c.fixture);
    EXPECT_EQ(OpMetric::decode(c.fixture), m);
  }
  // The metric takes 23 bytes without a requester and 43 with one: the presence byte is there in
  // both cases, and the requester adds its 20 bytes behind it.
  EXPECT_EQ(kMetricNoReq.size(), 8u + 1 + 4 + 8 + 1 + 1);
  EXPECT_EQ(kMetricReq.size(), 8u + 1 + 4 + 8 + 21 + 1);
}

TEST(RecordBytes, OutputVariants) {
  struct Case {
    const char* name;
    ai::Output output;
    Bytes fixture;
  };
  const Case cases[] = {
      {"unknown", ai::Output(), bytes({{0, 0, 0, 0}})},
      {"naive", ai::Output(naive_txt()), kNaiveOutput},
      {"pca", ai::Output(pca_pdf()), kPcaOutput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder enc;
    encode_output(enc, c.output);
    EXPECT_EQ(enc.bytes(), c.fixture);
    Decoder dec(c.fixture);
    EXPECT_EQ(decode_output(dec), c.output);
    // An output sits in the middle of a metric, so its decoder must consume exactly its own bytes.
    // One byte too many or too few would shift the memory point that follows.
    EXPECT_EQ(dec.remaining(), 0u);
  }
}

TEST(RecordBytes, SusWithAndWithoutPrevious) {
  Sus sus;
  sus.path = "a";
  sus.interior = 1.5f;
  sus.curr = metric_a(false);
  // The value 1.5 has the float bits 0x3fc00000, so its last two stored bytes are 0xc0, 0x3f.
  const Bytes head = bytes({{0x01, 0, 0, 0, 0, 0, 0, 0, 'a'}, {0, 0, 0xc0, 0x3f}});  // path, 1.5f

  Bytes without = cat({head, kMetricNoReq, bytes({{0x00}})});
  EXPECT_EQ(sus.encode(), without);
  EXPECT_EQ(Sus::decode(without), sus);

  sus.prev = metric_a(true);
  // The previous metric is optional and comes last, behind its own presence byte. Both metrics are
  // written in full, path included, so the record grows from 37 to 80 bytes.
  Bytes with = cat({head, kMetricNoReq, bytes({{0x01}}), kMetricReq});
  EXPECT_EQ(sus.encode(), with);
  EXPECT_EQ(Sus::decode(with), sus);
}

TEST(RecordBytes, StatsZeroAndOneUidEntry) {
  Stats zero;
  // An empty record has 72 bytes: 8 for the memory point, 48 for six doubles and 8 for each of the
  // two map counts.
  EXPECT_EQ(Stats::encode(zero), Bytes(72, 0));
  EXPECT_EQ(Stats::decode(Bytes(72, 0)), zero);

  Stats one;
  one.per_uid_entropy[1000] = 0.5;
  Bytes fixture = cat({Bytes(56, 0),                           // memory point and six doubles
                       bytes({{0x01, 0, 0, 0, 0, 0, 0, 0},     // one uid entry
                              {0xe8, 0x03, 0, 0},              // uid 1000
                              {0, 0, 0, 0, 0, 0, 0xe0, 0x3f},  // 0.5
                              {0, 0, 0, 0, 0, 0, 0, 0}})});    // no pid entries
  // One map entry adds a 4-byte key and an 8-byte double to the 72 bytes.
  ASSERT_EQ(fixture.size(), 84u);
  EXPECT_EQ(Stats::encode(one), fixture);
  EXPECT_EQ(Stats::decode(fixture), one);

  Stats full;
  full.memory_point = 9;
  full.interior_entropy = 2.0;
  // Process ids are signed, so -1 is stored as four 0xff bytes, while the uid map before it is
  // left with a count of zero.
  full.per_pid_entropy[-1] = 1.0;
  Bytes full_fixture =
      cat({bytes({{0x09, 0, 0, 0, 0, 0, 0, 0}}), Bytes(16, 0), bytes({{0, 0, 0, 0, 0, 0, 0, 0x40}}),  // interior 2.0
           Bytes(24, 0), Bytes(8, 0),  // other doubles, no uid entries
           bytes({{0x01, 0, 0, 0, 0, 0, 0, 0}, {0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}})});
  EXPECT_EQ(Stats::encode(full), full_fixture);
  EXPECT_EQ(Stats::decode(full_fixture), full);
}

// Stats differ from the other records in that damaged input gives an all-zero value instead of an
// exception. Callers can't tell it from stored zeros.
TEST(RecordBytes, StatsDecodeFallsBackToZero) {
  Bytes one_uid = cat({Bytes(56, 0), bytes({{0x01, 0, 0, 0, 0, 0, 0, 0},
                                            {0xe8, 0x03, 0, 0},
                                            {0, 0, 0, 0, 0, 0, 0xe0, 0x3f},
                                            {0, 0, 0, 0, 0, 0, 0, 0}})});
  Bytes huge_count = cat({Bytes(56, 0), bytes({{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}), Bytes(8, 0)});
  // The count claims two entries but only one follows. The second would need 12 bytes and just 8
  // are left.
  Bytes count_past_end =
      cat({Bytes(56, 0), bytes({{0x02, 0, 0, 0, 0, 0, 0, 0}, {0xe8, 0x03, 0, 0}, {0, 0, 0, 0, 0, 0, 0xe0, 0x3f}}),
           Bytes(8, 0)});
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {"empty", {}}, {"71 bytes", Bytes(71, 0)}, {"huge count", huge_count}, {"count past end", count_past_end}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result has to be entirely zero, so an entry that was read before the damage was met must
    // not remain.
    EXPECT_EQ(Stats::decode(c.input), Stats{});
  }
  // Extra bytes after a complete record do no harm: the entry for uid 1000 is still read.
  Bytes trailing = one_uid;
  trailing.insert(trailing.end(), {1, 2, 3});
  Stats expected;
  expected.per_uid_entropy[1000] = 0.5;
  EXPECT_EQ(Stats::decode(trailing), expected);
}

TEST(RecordBytes, CorruptRecordsFailToDecode) {
  // The record is taken by value, so changing a byte leaves the shared fixture intact for the
  // other cases.
  auto with_byte = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes truncated = kMetricReq;
  truncated.pop_back();
  // The path length is replaced by 2^63 - 1 and the rest is kept. The decoder must answer with
  // EncodingError and not with a failed allocation.
  Bytes huge_path = cat(
      {bytes({{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}}), Bytes(kMetricNoReq.begin() + 8, kMetricNoReq.end())});
  Bytes huge_ext_count = kNaiveOutput;
  // Extension count sits after variant (4), desc (9), tag (1) and the displayed extension (15).
  std::fill(huge_ext_count.begin() + 29, huge_ext_count.begin() + 37, 0xff);

  struct Case {
    const char* name;
    Bytes input;
  };
  // The offsets follow from the layout: the last byte is the suspicious flag, the one before it
  // the requester's presence byte, and byte 9 starts the output tag after the 8-byte length and
  // the path "a". Flags accept just 0 and 1, and output tags end at 2.
  const Case metric_cases[] = {
      {"bool 2", with_byte(kMetricNoReq, kMetricNoReq.size() - 1, 2)},
      {"req tag 2", with_byte(kMetricNoReq, kMetricNoReq.size() - 2, 2)},
      {"output tag 3", with_byte(kMetricNoReq, 9, 3)},
      {"truncated", truncated},
      {"empty", {}},
      {"huge path length", huge_path},
  };
  for (const auto& c : metric_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(OpMetric::decode(c.input), EncodingError);
  }
  Decoder dec(huge_ext_count);
  EXPECT_THROW(decode_output(dec), EncodingError);

  Bytes trailing = kMetricReq;
  trailing.insert(trailing.end(), {9, 9});
  // Metrics tolerate trailing bytes too, so being too long is not a decoding error while being one
  // byte short is.
  EXPECT_EQ(OpMetric::decode(trailing), metric_a(true));
}

TEST(RecordBytes, PathThatIsNotUtf8IsKeptByteForByte) {
  OpMetric m = metric_a(false);
  // The invalid byte counts like any other, giving a length of 4. Replacing it while encoding
  // would make the stored path name a different file.
  m.path = "bad\xff";
  const Bytes bytes = m.encode();
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), Bytes({4, 0, 0, 0, 0, 0, 0, 0, 'b', 'a', 'd', 0xff}))
      << "laid out as a text string";
  EXPECT_EQ(OpMetric::decode(bytes), m);
  Sus sus;
  sus.path = "ok\x80";
  sus.curr = m;
  EXPECT_EQ(Sus::decode(sus.encode()).path, "ok\x80");
}

// The suffix is "+" and the name of the record's own classifier, and it is removed once. A naive
// record therefore keeps "+pca", and the bare word "naive" stays because it has no plus sign.
TEST(RecordText, SetPathStripsOneClassifierSuffix) {
  struct Case {
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"/a/b+naive", "/a/b"},   {"/a/b+naive+naive", "/a/b+naive"},  // a file really named b+naive
      {"/a/b+pca", "/a/b+pca"}, {"/a/b", "/a/b"},
      {"naive", "naive"},       {"bad\xff+naive", "bad\xff"},  // names keep their bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    OpMetric m;
    m.classification = ai::Output(naive_txt());
    m.set_path(c.key);
    EXPECT_EQ(m.path, c.expected);
    Sus sus;
    // Sus has no classification of its own, so the suffix to strip is taken from the current
    // metric.
    sus.curr = m;
    sus.set_path(c.key);
    EXPECT_EQ(sus.path, c.expected);
  }
  OpMetric pca;
  pca.classification = ai::Output(pca_pdf());
  pca.set_path("x/y+pca");
  EXPECT_EQ(pca.path, "x/y");
}

TEST(RecordText, SusDisplayForm) {
  Sus unknown;
  unknown.path = "docs/a\xff";
  unknown.interior = 1.2f;
  unknown.curr.memory_point = 5;
  EXPECT_EQ(unknown.display(), "docs/a\xef\xbf\xbd|1.2|???|???|5|0");
  EXPECT_EQ(unknown.name(), "unknown");

  Sus naive;
  naive.path = "docs/a.txt";
  naive.interior = 0.96f;
  naive.curr.classification = ai::Output(naive_txt());
  naive.curr.memory_point = 8;
  naive.prev = OpMetric{};
  naive.prev->memory_point = 3;
  EXPECT_EQ(naive.display(), "docs/a.txt|0.96|txt|txt, \xef\xbf\xbd|8|3");
  EXPECT_EQ(naive.name(), "naive");
}

TEST(RecordText, ShortestF32WithoutExponent) {
  struct Case {
    float value;
    const char* text;
  };
  // The text has the fewest digits that still read back as the same float, filled up with zeros
  // instead of an exponent. The float nearest to 123456789 is 123456792, and the eight digits
  // 12345679 are enough to identify it, so the result is "123456790".
  const Case cases[] = {{0.0f, "0"},
                        {1.0f, "1"},
                        {1.2f, "1.2"},
                        {0.96f, "0.96"},
                        {3.0f, "3"},
                        {1e-7f, "0.0000001"},
                        {-0.35f, "-0.35"},
                        {123456789.0f, "123456790"},
                        {1.5e10f, "15000000000"},
                        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
                        {std::numeric_limits<float>::infinity(), "inf"}};
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

TEST(RecordText, DebugForms) {
  OpMetric m = metric_a(true);
  EXPECT_EQ(m.debug(),
            "OpMetric { path: \"a\", classification: Unknown, memory_point: 7, req: Some(RequestInfo { unique: 12, "
            "uid: 1000, gid: 100, pid: -2 }), is_suspicious: true }");
  Sus sus;
  sus.path = "a";
  sus.interior = 0.5f;
  sus.curr = metric_a(false);
  EXPECT_EQ(sus.debug(),
            "Sus { path: \"a\", interior: 0.5, curr: OpMetric { path: \"a\", classification: Unknown, memory_point: 7, "
            "req: None, is_suspicious: false }, prev: None }");
}

TEST(Utf8, LossyReplacesInvalidSequences) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The number of replacements depends on how far a sequence was valid. 0xe2 0x82 is a correct
  // beginning and becomes one mark. 0xa0 can't follow 0xed, and 0xc0 can't begin a sequence, so in
  // those rows each byte gets its own mark.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                              // truncated sequence: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out);
    // A string is valid exactly when the lossy conversion leaves it unchanged, which ties the two
    // functions together.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace quorv::fs
