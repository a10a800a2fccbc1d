/*
 * Checks the Jaeger channel from end to end: a logger is started from a configuration file, spans
 * and events are produced, and the UDP datagrams they cause are caught on a loopback socket and
 * decoded with Thrift's compact protocol. The decoder keeps numeric field ids, so the assertions
 * follow the wire layout and not the exporter's own types. Other tests cover trace context passing
 * through the "uber-trace-id" field and the exact leading bytes of a message. The fixture sets the
 * agent's environment variables before a logger starts and afterwards clears the process-wide
 * subscriber, tracer provider and propagator.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/jaeger.hpp"
#include "quorv-logger/src/logger.hpp"
#include "quorv-logger/src/trace.hpp"

namespace quorv::logger {
namespace {

namespace fs = std::filesystem;
using apache::thrift::protocol::TType;
using Reader = apache::thrift::protocol::TCompactProtocolT<apache::thrift::transport::TMemoryBuffer>;

// A decoded Thrift value: structs by field id, lists in order.
struct Value {
  // Only the member that matches the decoded type is filled; the others keep their defaults.
  // 32-bit integers are widened into `i`.
  std::int64_t i = 0;
  double d = 0;
  bool b = false;
  std::string s;
  std::map<std::int16_t, Value> fields;
  std::vector<Value> list;
  // An absent field throws instead of reading as zero, so a test can't mistake a missing field for
  // a real 0. Use `has` for optional fields.
  const Value& operator[](std::int16_t id) const { return fields.at(id); }
  bool has(std::int16_t id) const { return fields.contains(id); }
};

// Declared early because structs and values read each other recursively.
Value read_value(Reader& in, TType type);

Value read_struct(Reader& in) {
  Value out;
  std::string name;
  in.readStructBegin(name);
  for (;;) {
    TType type;
    std::int16_t id;
    in.readFieldBegin(name, type, id);
    // The stop marker carries no value and no field end, so the loop leaves before reading either.
    if (type == apache::thrift::protocol::T_STOP) break;
    out.fields[id] = read_value(in, type);
    in.readFieldEnd();
  }
  in.readStructEnd();
  return out;
}

Value read_value(Reader& in, TType type) {
  Value v;
  switch (type) {
    case apache::thrift::protocol::T_STRUCT: return read_struct(in);
    case apache::thrift::protocol::T_LIST: {
      TType element;
      std::uint32_t size;
      in.readListBegin(element, size);
      // Elements carry no header of their own; the type from the list header applies to each of
      // them.
      for (std::uint32_t k = 0; k < size; ++k) v.list.push_back(read_value(in, element));
      in.readListEnd();
      break;
    }
    case apache::thrift::protocol::T_I64: in.readI64(v.i); break;
    case apache::thrift::protocol::T_I32: {
      std::int32_t x;
      in.readI32(x);
      v.i = x;
      break;
    }
    case apache::thrift::protocol::T_STRING: in.readString(v.s); break;
    case apache::thrift::protocol::T_BOOL: in.readBool(v.b); break;
    case apache::thrift::protocol::T_DOUBLE: in.readDouble(v.d); break;
    // Types outside this list end the test with an exception, so a change in the encoding doesn't
    // go unnoticed.
    default: throw std::runtime_error("unexpected thrift type");
  }
  return v;
}

struct Datagram {
  std::string method;
  std::int32_t message_type = 0;
  Value batch;  // jaeger Batch
};

Datagram decode(const std::string& bytes) {
  // The buffer refers to `bytes` without copying, so the string must outlive the reader. The cast
  // is needed only because the constructor takes a non-const pointer.
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>(
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())), static_cast<std::uint32_t>(bytes.size()));
  Reader in(buffer);
  Datagram out;
  apache::thrift::protocol::TMessageType type;
  std::int32_t seq;
  in.readMessageBegin(out.method, type, seq);
  out.message_type = type;
  // The message body is an argument struct whose field 1 is the batch; a message without it
  // throws.
  out.batch = read_struct(in)[1];
  in.readMessageEnd();
  return out;
}

// Tags of a Jaeger span or log as key -> string form.
std::map<std::string, std::string> tags(const Value& list) {
  std::map<std::string, std::string> out;
  for (const auto& tag : list.list) {
    std::string value;
    // Field 2 says which field holds the value: 3 string, 4 double, 5 bool, 6 integer. A tag of
    // type 3 with 7 in field 6 becomes "7".
    switch (tag[2].i) {
      case 0: value = tag[3].s; break;
      case 1: value = std::to_string(tag[4].d); break;
      case 2: value = tag[5].b ? "true" : "false"; break;
      case 3: value = std::to_string(tag[6].i); break;
    }
    // When a key occurs twice, the later tag wins.
    out[tag[1].s] = value;
  }
  return out;
}

// A UDP listener on 127.0.0.1 whose ephemeral port the exporter is pointed at through the environment.
class JaegerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    // Asks for 4 MiB (1 << 22), since datagrams queue in the kernel until a test calls `receive`.
    int size = 1 << 22;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The zeroed port makes the kernel choose a free one, which `getsockname` reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t len = sizeof address;
    ASSERT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len), 0);
    port_ = ntohs(address.sin_port);
    ::setenv("OTEL_EXPORTER_JAEGER_AGENT_HOST", "127.0.0.1", 1);
    ::setenv("OTEL_EXPORTER_JAEGER_AGENT_PORT", std::to_string(port_).c_str(), 1);
    dir_ = fs::temp_directory_path() / ("quorv-jaeger-test-" + std::to_string(getpid()));
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    set_global_subscriber(nullptr);
    shutdown_tracer_provider();
    set_text_map_propagator(nullptr);
    ::unsetenv("OTEL_EXPORTER_JAEGER_AGENT_HOST");
    ::unsetenv("OTEL_EXPORTER_JAEGER_AGENT_PORT");
    // Still -1 if the socket could not be made, and set to -1 by a test that closes it itself.
    if (fd_ >= 0) ::close(fd_);
    fs::remove_all(dir_);
  }

  std::optional<std::string> receive(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    // Covers both a timeout (0) and a poll error (-1); either gives no datagram.
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    // Larger than any UDP payload, so a datagram is never cut short and its size can be compared
    // with the limit.
    std::string data(70000, '\0');
    ssize_t n = ::recv(fd_, data.data(), data.size(), 0);
    if (n < 0) return std::nullopt;
    data.resize(static_cast<std::size_t>(n));
    return data;
  }

  // Builds a logger from a file that holds a common head plus `body`. The temporary stream closes
  // at the end of its statement, so the text is on disk before `from_file` reads it. Each call
  // overwrites the previous file.
  Logger logger(const std::string& body) {
    fs::path path = dir_ / "logger.toml";
    std::ofstream(path) << "config-version = 1\n[logger]\ndefault-level = \"info\"\n" << body;
    return LoggerBuilder::defaults()
        .add_substitution("DIR", dir_.string())
        .add_substitution("PID", 4242)
        .from_file("${DIR}/logger.toml")
        .build();
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  fs::path dir_;
};

// The endpoint given here must lose to the environment variables, or nothing would reach the
// fixture's socket. The channel table stays last so that a test can append a key to it.
const std::string kJaeger = R"(
[[subscriber]]
name = "trace"
connect-to = ["jaeger"]
[channel.jaeger]
type = "jaeger"
service-name = "quorv-test"
agent-endpoint = "ignored:1"
)";

TEST_F(JaegerTest, ParentAndChildSpansReachTheAgent) {
  auto guard = logger(kJaeger).validate_and_start();
  {
    Span parent("quorv::vey::storage", Level::Info, "mount", {{"device", std::string("/dev/loop0")}});
    {
      Span child("quorv::vey::storage", Level::Info, "bind");
      warn("quorv::vey::storage", "inside", {{"n", std::int64_t{7}}});
    }
  }
  // Each span is sent when it ends, so the child, which is destroyed first, is in the first
  // datagram.
  auto first = receive();
  auto second = receive();
  ASSERT_TRUE(first && second);
  auto child = decode(*first);
  auto parent = decode(*second);
  EXPECT_EQ(child.method, "emitBatch");
  EXPECT_EQ(child.message_type, 4);  // oneway
  // Batch field 1 is the process: its field 1 is the service name and its field 2 the tags, which
  // include the builder's substitutions.
  EXPECT_EQ(child.batch[1][1].s, "quorv-test");
  auto process = tags(child.batch[1][2]);
  EXPECT_EQ(process["PID"], "4242");
  EXPECT_EQ(process["DIR"], dir_.string());

  // Batch field 2 is the list of spans.
  const Value& c = child.batch[2].list.at(0);
  const Value& p = parent.batch[2].list.at(0);
  EXPECT_EQ(c[5].s, "bind");
  EXPECT_EQ(p[5].s, "mount");
  EXPECT_EQ(c[1].i, p[1].i);  // trace id
  // The trace id travels as two 64-bit halves, and both must match.
  EXPECT_EQ(c[2].i, p[2].i);
  EXPECT_NE(c[3].i, p[3].i);
  EXPECT_EQ(c[4].i, p[3].i);  // parentSpanId
  // A root span has parent 0.
  EXPECT_EQ(p[4].i, 0);
  ASSERT_TRUE(c.has(6));
  EXPECT_EQ(c[6].list.at(0)[1].i, 0);  // CHILD_OF
  EXPECT_EQ(c[6].list.at(0)[4].i, p[3].i);
  // Flag value 1 marks the span as sampled.
  EXPECT_EQ(c[7].i, 1);
  // Field 9 is the duration; the parent encloses the child and can't be shorter.
  EXPECT_GE(p[9].i, c[9].i);
  EXPECT_EQ(tags(p[10])["device"], "/dev/loop0");
  ASSERT_EQ(c[11].list.size(), 1u);
  // The event's message is stored under the key "event", beside its own fields and its level.
  auto log = tags(c[11].list[0][2]);
  EXPECT_EQ(log["event"], "inside");
  EXPECT_EQ(log["n"], "7");
  EXPECT_EQ(log["level"], "WARN");
}

TEST_F(JaegerTest, SpanKeepsAtMost64EventsAnd16Attributes) {
  auto guard = logger(kJaeger).validate_and_start();
  {
    std::vector<Field> fields;
    // 30 attributes and 100 events both exceed the limits, so both must be cut.
    for (int k = 0; k < 30; ++k) fields.push_back({"f" + std::to_string(k), std::int64_t{k}});
    Span span("quorv", Level::Info, "busy", fields);
    for (int k = 0; k < 100; ++k) info("quorv", "event " + std::to_string(k));
  }
  auto bytes = receive();
  ASSERT_TRUE(bytes);
  EXPECT_LE(bytes->size(), kJaegerMaxPacket);
  auto datagram = decode(*bytes);
  const Value& span = datagram.batch[2].list.at(0);
  EXPECT_EQ(span[10].list.size(), kMaxSpanAttributes);
  // Stops on a wrong size, because `front` and `back` need a list that isn't empty.
  ASSERT_EQ(span[11].list.size(), kMaxSpanEvents);
  EXPECT_EQ(tags(span[11].list.front()[2])["event"], "event 0");
  // The first events are kept and later ones dropped: 0 to 63 remain out of 0 to 99.
  EXPECT_EQ(tags(span[11].list.back()[2])["event"], "event 63");
}

TEST_F(JaegerTest, OversizedSpanStaysUnderTheDatagramLimit) {
  auto guard = logger(kJaeger).validate_and_start();
  {
    // The attribute has 100000 bytes and the events add 64 * 2000 = 128000, far more than one
    // datagram can carry.
    Span span("quorv", Level::Info, "big", {{"blob", std::string(100000, 'x')}});
    for (int k = 0; k < 64; ++k) info("quorv", std::string(2000, 'y'));
  }
  auto bytes = receive();
  ASSERT_TRUE(bytes);
  EXPECT_LE(bytes->size(), kJaegerMaxPacket);
  auto datagram = decode(*bytes);
  // What gets cut is left open; the span must still decode and keep its name.
  EXPECT_EQ(datagram.batch[2].list.at(0)[5].s, "big");
}

TEST_F(JaegerTest, NothingArrivesAfterTheGuardGoes) {
  {
    auto guard = logger(kJaeger).validate_and_start();
    { Span span("quorv", Level::Info, "before"); }
    // Takes the first datagram off the socket, so that anything received later was sent after the
    // guard went.
    ASSERT_TRUE(receive());
  }
  { Span span("quorv", Level::Info, "after"); }
  info("audit:quarantine", "after too");
  // Passing means waiting out the full 300 ms, so the timeout is kept short.
  EXPECT_FALSE(receive(300));
}

TEST_F(JaegerTest, GuardKeptInAMemberKeepsExporting) {
  LoggerGuard kept;  // placeholder first, as a program's state would hold it
  // The move-assigned guard takes over from a temporary, whose destruction must not stop the
  // export.
  kept = logger(kJaeger).validate_and_start();
  { Span span("quorv", Level::Info, "kept"); }
  EXPECT_TRUE(receive());
}

TEST_F(JaegerTest, NoListenerFailsNothing) {
  ::close(fd_);
  // Keeps `TearDown` from closing a descriptor number that may since have been reused.
  fd_ = -1;  // the port is closed now
  auto guard = logger(kJaeger).validate_and_start();
  // A refused datagram may be reported only on a later send, so a single round could miss the
  // error.
  for (int k = 0; k < 3; ++k) {
    Span span("quorv", Level::Info, "lost");
    info("audit:quarantine", "lost too");
  }
  SUCCEED();
}

TEST_F(JaegerTest, BadAgentAddressFailsTheStart) {
  ::setenv("OTEL_EXPORTER_JAEGER_AGENT_PORT", "notaport", 1);
  EXPECT_THROW(logger(kJaeger).validate_and_start(), std::runtime_error);
  // The failed start must leave neither a subscriber nor a propagator behind.
  EXPECT_EQ(global_subscriber(), nullptr);
  EXPECT_NE(dynamic_cast<const NoopPropagator*>(text_map_propagator().get()), nullptr);
}

// A started Jaeger channel makes its format the process-wide propagator; other channels, a disabled
// Jaeger channel and a start that fails leave the propagator as it was.
TEST_F(JaegerTest, ChannelInstallsItsPropagator) {
  const std::string kFile = R"(
[[subscriber]]
name = "file"
connect-to = ["file"]
[channel.file]
type = "file"
path = "${DIR}/x.log"
)";
  // `jaeger` says whether the Jaeger propagator is expected while the logger runs.
  struct Case {
    std::string name;
    std::string config;
    bool starts;
    bool jaeger;
  };
  // The appended "disable" key falls into the channel table at the end of `kJaeger`. The last case
  // fails because its file channel is given a directory as its path.
  const std::vector<Case> cases = {
      {"jaeger channel", kJaeger, true, true},
      {"file channel only", kFile, true, false},
      {"disabled jaeger channel", kJaeger + "disable = true\n", true, false},
      {"jaeger channel of a start that fails",
       kJaeger + "[channel.bad]\ntype = \"file\"\npath = \"${DIR}\"\n" +
           "[[subscriber]]\nname = \"bad\"\nconnect-to = [\"bad\"]\n",
       false, false},
  };
  const SpanContext context{0x0123456789abcdefULL, 0xfedcba9876543210ULL, 0xff, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Optional because a start that fails yields no guard. The guard lives to the end of the
      // block, so the propagator is examined while the logger is still running.
      std::optional<LoggerGuard> guard;
      if (c.starts) {
        guard = logger(c.config).validate_and_start();
      } else {
        EXPECT_ANY_THROW(logger(c.config).validate_and_start());
      }
      Carrier carrier;
      text_map_propagator()->inject(context, carrier);
      if (c.jaeger) {
        EXPECT_EQ(carrier, (Carrier{{"uber-trace-id", "0123456789abcdeffedcba9876543210:00000000000000ff:0:1"}}));
        EXPECT_EQ(text_map_propagator()->extract(carrier), context);
      } else {
        // The default propagator writes nothing, so an empty carrier shows that it is still in
        // place.
        EXPECT_TRUE(carrier.empty());
      }
    }
    set_global_subscriber(nullptr);
    set_text_map_propagator(nullptr);
  }
}

// The "uber-trace-id" field: written in lower-case hex with the parent 0, read back leniently (short
// ids, any case) but refused when it is not four hex fields or names no trace or span.
TEST(JaegerPropagation, InjectAndExtract) {
  const JaegerPropagator propagator;
  struct Injected {
    SpanContext context;
    std::string value;  // empty: no field
  };
  // The trace id is written as 32 digits, or as the low 16 when the high half is 0: {0, 0xaa}
  // gives "00000000000000aa". The last field is 1 or 0 for sampled. A zero span id or trace id
  // writes no field.
  const std::vector<Injected> injected = {
      {{0x0123456789abcdefULL, 0xfedcba9876543210ULL, 0xff, true},
       "0123456789abcdeffedcba9876543210:00000000000000ff:0:1"},
      {{0, 0xaa, 1, false}, "00000000000000aa:0000000000000001:0:0"},
      {{0, 0xaa, 0, true}, ""},
      {{0, 0, 1, true}, ""},
  };
  for (const auto& c : injected) {
    SCOPED_TRACE(c.value);
    // The entry already there must survive, so the carrier ends with two entries, or one if
    // nothing is injected.
    Carrier carrier{{"other", "kept"}};
    propagator.inject(c.context, carrier);
    EXPECT_EQ(carrier.size(), c.value.empty() ? 1u : 2u);
    EXPECT_EQ(carrier["other"], "kept");
    if (!c.value.empty()) {
      EXPECT_EQ(carrier["uber-trace-id"], c.value);
      EXPECT_EQ(propagator.extract(carrier), c.context);
    }
  }

  struct Extracted {
    std::string field;
    std::string value;
    std::optional<SpanContext> context;
  };
  const std::string k128 = "0123456789abcdeffedcba9876543210";
  // Long trace ids split from the right: of the 17 digits "12345678901234567" the last 16 form the
  // low half and the leading 1 the high half. The parent, such as 7, is ignored. Only the lowest
  // flag bit counts, so 3 is sampled and 02 is not. Trace ids over 32 digits, span ids over 16 and
  // flags above ff are refused, as are prefixes, signs, spaces and percent-encoding. The field
  // name matches in any case.
  const std::vector<Extracted> extracted = {
      {"uber-trace-id", "abc:def:0:1", SpanContext{0, 0xabc, 0xdef, true}},
      {"Uber-Trace-Id", "ABC:DEF:0:1", SpanContext{0, 0xabc, 0xdef, true}},
      {"uber-trace-id", "1" + k128.substr(1) + ":2:7:0",
       SpanContext{0x1123456789abcdefULL, 0xfedcba9876543210ULL, 2, false}},
      {"uber-trace-id", "12345678901234567:2:0:1", SpanContext{0x1, 0x2345678901234567ULL, 2, true}},
      {"uber-trace-id", "a:b:0:3", SpanContext{0, 0xa, 0xb, true}},
      {"uber-trace-id", "a:b:0:02", SpanContext{0, 0xa, 0xb, false}},
      {"x-trace-id", "a:b:0:1", std::nullopt},
      {"uber-trace-id", "", std::nullopt},
      {"uber-trace-id", "a:b:0", std::nullopt},
      {"uber-trace-id", "a:b:0:1:1", std::nullopt},
      {"uber-trace-id", "a:b::1", std::nullopt},
      {"uber-trace-id", "0:b:0:1", std::nullopt},
      {"uber-trace-id", "a:0:0:1", std::nullopt},
      {"uber-trace-id", "1" + k128 + ":b:0:1", std::nullopt},
      {"uber-trace-id", "a:10000000000000000:0:1", std::nullopt},
      {"uber-trace-id", "a:b:0:100", std::nullopt},
      {"uber-trace-id", "xyz:b:0:1", std::nullopt},
      {"uber-trace-id", "0xa:b:0:1", std::nullopt},
      {"uber-trace-id", "+a:b:0:1", std::nullopt},
      {"uber-trace-id", " a:b:0:1", std::nullopt},
      {"uber-trace-id", "a%3Ab%3A0%3A1", std::nullopt},
  };
  for (const auto& c : extracted) {
    SCOPED_TRACE(c.field + ": " + c.value);
    EXPECT_EQ(propagator.extract(Carrier{{c.field, c.value}}), c.context);
  }
}

// Both trace channels of one configuration export, not only the one started last.
TEST_F(JaegerTest, EveryTraceChannelExports) {
  auto guard = logger(R"(
[[subscriber]]
name = "one"
connect-to = ["j1"]
[[subscriber]]
name = "two"
connect-to = ["j2"]
[channel.j1]
type = "jaeger"
service-name = "first"
agent-endpoint = "a"
[channel.j2]
type = "jaeger"
service-name = "second"
agent-endpoint = "b"
)")
                   .validate_and_start();
  { Span span("quorv", Level::Info, "op"); }
  // A set, so the channels may send in either order, while two datagrams from one service would
  // leave a single entry and fail.
  std::set<std::string> services;
  for (int k = 0; k < 2; ++k) {
    auto bytes = receive();
    ASSERT_TRUE(bytes);
    services.insert(decode(*bytes).batch[1][1].s);
  }
  EXPECT_EQ(services, (std::set<std::string>{"first", "second"}));
}

// The audit notice goes to a JSON file and to the Jaeger agent through a configuration file.
TEST_F(JaegerTest, AuditEventReachesFileAndAgent) {
  auto guard = logger(R"(
[[subscriber]]
name = "audit"
default-level = "warn"
interests = ["audit=info"]
connect-to = ["jaeger", "file"]
[channel.file]
type = "file"
path = "${DIR}/audit.${PID}.log"
format = "json"
[channel.jaeger]
type = "jaeger"
service-name = "quorv"
)")
                   .validate_and_start();
  // Info is below the subscriber's default of warn, and only targets under "audit" are let through
  // at info.
  info("quorv::fs", "filtered out");
  info("audit:quarantine", "Suspicious file quarantined: docs/a.txt",
       {{"schema", std::string("tolvane_warn:log:0.1.0")},
        {"file", std::string("/mnt/q/docs/a.txt")},
        {"pid", std::int64_t{4242}}});

  // Read while the guard is still held, so the line must reach the file without waiting for
  // shutdown.
  std::ifstream in(dir_ / "audit.4242.log");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["target"], "audit:quarantine");
  EXPECT_EQ(json["fields"]["file"], "/mnt/q/docs/a.txt");
  // No second line: the filtered event didn't reach the file.
  EXPECT_FALSE(std::getline(in, line));

  auto bytes = receive();
  ASSERT_TRUE(bytes);
  auto datagram = decode(*bytes);
  const Value& span = datagram.batch[2].list.at(0);
  // The event was logged outside any span, so it arrives in a span of its own, named after the
  // target.
  EXPECT_EQ(span[5].s, "audit:quarantine");
  auto log = tags(span[11].list.at(0)[2]);
  EXPECT_EQ(log["event"], "Suspicious file quarantined: docs/a.txt");
  EXPECT_EQ(log["schema"], "tolvane_warn:log:0.1.0");
  EXPECT_EQ(log["pid"], "4242");
  EXPECT_FALSE(receive(200)) << "the filtered event was exported";
}

// Hand-written bytes of the message head: compact protocol id 0x82, version 1 with type oneway (4 << 5),
// sequence 0, the method name, then args field 1 (struct), Batch field 1 (struct), Process field 1 (string).
TEST(JaegerEncoding, MessageHeadBytes) {
  FinishedSpan span;
  span.span_id = 1;
  std::string bytes = encode_jaeger_batch("svc", {}, span, 0);
  // 0x81 is 4 << 5 plus version 1, and 0x09 is the length of "emitBatch". A field byte holds the
  // id step in its high half and the type in its low half: 0x1c is the next id with a struct, 0x18
  // a string, 0x19 a list. The zero after "svc" ends the process struct, which has no tags here,
  // and the final 0x1c announces one struct element. Pieces containing a zero byte need an
  // explicit length, since a plain literal would end there.
  const std::string head = std::string("\x82\x81\x00\x09", 4) + "emitBatch" + "\x1c\x1c\x18\x03" + "svc" +
                           std::string("\x00", 1) + "\x19\x1c";
  ASSERT_GE(bytes.size(), head.size());
  EXPECT_EQ(bytes.substr(0, head.size()), head);
}

}  // namespace
}  // namespace quorv::logger
