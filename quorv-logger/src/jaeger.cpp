/*
 * Sends finished spans to a Jaeger agent over UDP and carries span contexts between processes as a
 * text header. JaegerExporter resolves the agent's address once, at construction; send then
 * encodes one span as a compact Thrift message, tries smaller versions while it exceeds
 * kJaegerMaxPacket, and passes it to a non-blocking socket opened on first use. The write helpers
 * share one protocol object and must keep its begin and end calls paired. JaegerPropagator works
 * apart from the exporter: inject writes the header value, and extract parses one, returning
 * nothing when it is malformed.
 */
#include "quorv-logger/src/jaeger.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <strings.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "quorv-logger/src/format.hpp"

namespace quorv::logger {
namespace {

using apache::thrift::protocol::TCompactProtocolT;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
using Protocol = TCompactProtocolT<TMemoryBuffer>;

// jaeger.thrift TagType
enum TagType : std::int32_t { kString = 0, kDouble = 1, kBool = 2, kLong = 3, kBinary = 4 };

std::int64_t micros(Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

// Writes the key, the type, then exactly one value field whose id depends on that type. Field ids
// rise within the struct, which lets the compact protocol store each as a small difference from
// the one before.
void write_tag(Protocol& p, const std::string& key, const FieldValue& value) {
  p.writeStructBegin("Tag");
  p.writeFieldBegin("key", TType::T_STRING, 1);
  p.writeString(valid_utf8(key));
  p.writeFieldEnd();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        auto type = [&](TagType t) {
          p.writeFieldBegin("vType", TType::T_I32, 2);
          p.writeI32(t);
          p.writeFieldEnd();
        };
        if constexpr (std::is_same_v<T, std::string>) {
          type(kString);
          p.writeFieldBegin("vStr", TType::T_STRING, 3);
          p.writeString(valid_utf8(v));
        } else if constexpr (std::is_same_v<T, double>) {
          type(kDouble);
          p.writeFieldBegin("vDouble", TType::T_DOUBLE, 4);
          p.writeDouble(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          type(kBool);
          p.writeFieldBegin("vBool", TType::T_BOOL, 5);
          p.writeBool(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // Thrift has no unsigned 64-bit type, so a value above INT64_MAX goes out as decimal
          // text instead of a negative number: 9223372036854775807 is still a long,
          // 9223372036854775808 becomes a string.
          if (v > static_cast<std::uint64_t>(INT64_MAX)) {
            type(kString);
            p.writeFieldBegin("vStr", TType::T_STRING, 3);
            p.writeString(std::to_string(v));
          } else {
            type(kLong);
            p.writeFieldBegin("vLong", TType::T_I64, 6);
            p.writeI64(static_cast<std::int64_t>(v));
          }
        } else {
          type(kLong);
          p.writeFieldBegin("vLong", TType::T_I64, 6);
          p.writeI64(v);
        }
        p.writeFieldEnd();
      },
      value);
  p.writeFieldStop();
  p.writeStructEnd();
}

void write_tags(Protocol& p, const char* name, std::int16_t id, const std::vector<Attribute>& tags) {
  p.writeFieldBegin(name, TType::T_LIST, id);
  // The count is written ahead of the elements, so it must equal the number of tags the loop
  // writes.
  p.writeListBegin(TType::T_STRUCT, static_cast<std::uint32_t>(tags.size()));
  for (const auto& [key, value] : tags) write_tag(p, key, value);
  p.writeListEnd();
  p.writeFieldEnd();
}

void write_i64(Protocol& p, const char* name, std::int16_t id, std::int64_t value) {
  p.writeFieldBegin(name, TType::T_I64, id);
  p.writeI64(value);
  p.writeFieldEnd();
}

void write_span(Protocol& p, const FinishedSpan& span) {
  p.writeStructBegin("Span");
  // Thrift's i64 is signed; the cast keeps all 64 bits, so an id with its top bit set travels as a
  // negative number.
  write_i64(p, "traceIdLow", 1, static_cast<std::int64_t>(span.trace_id_low));
  write_i64(p, "traceIdHigh", 2, static_cast<std::int64_t>(span.trace_id_high));
  write_i64(p, "spanId", 3, static_cast<std::int64_t>(span.span_id));
  write_i64(p, "parentSpanId", 4, static_cast<std::int64_t>(span.parent_span_id));
  p.writeFieldBegin("operationName", TType::T_STRING, 5);
  p.writeString(valid_utf8(span.name));
  p.writeFieldEnd();
  // A root span has parent 0 and gets no reference; any other span names its parent here as well,
  // within the same trace.
  if (span.parent_span_id != 0) {
    p.writeFieldBegin("references", TType::T_LIST, 6);
    p.writeListBegin(TType::T_STRUCT, 1);
    p.writeStructBegin("SpanRef");
    p.writeFieldBegin("refType", TType::T_I32, 1);
    p.writeI32(0);  // CHILD_OF
    p.writeFieldEnd();
    write_i64(p, "traceIdLow", 2, static_cast<std::int64_t>(span.trace_id_low));
    write_i64(p, "traceIdHigh", 3, static_cast<std::int64_t>(span.trace_id_high));
    write_i64(p, "spanId", 4, static_cast<std::int64_t>(span.parent_span_id));
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeListEnd();
    p.writeFieldEnd();
  }
  p.writeFieldBegin("flags", TType::T_I32, 7);
  p.writeI32(1);  // sampled
  p.writeFieldEnd();
  write_i64(p, "startTime", 8, micros(span.start));
  // An end before the start, as when the wall clock is set back, gives 0 instead of a negative
  // duration.
  write_i64(p, "duration", 9, std::max<std::int64_t>(0, micros(span.end) - micros(span.start)));
  if (!span.attributes.empty()) write_tags(p, "tags", 10, span.attributes);
  if (!span.events.empty()) {
    p.writeFieldBegin("logs", TType::T_LIST, 11);
    p.writeListBegin(TType::T_STRUCT, static_cast<std::uint32_t>(span.events.size()));
    for (const auto& event : span.events) {
      p.writeStructBegin("Log");
      write_i64(p, "timestamp", 1, micros(event.time));
      std::vector<Attribute> fields;
      // The event's name becomes the first log field, so an event without attributes still has
      // one.
      fields.emplace_back("event", event.name);
      fields.insert(fields.end(), event.attributes.begin(), event.attributes.end());
      write_tags(p, "fields", 2, fields);
      p.writeFieldStop();
      p.writeStructEnd();
    }
    p.writeListEnd();
    p.writeFieldEnd();
  }
  p.writeFieldStop();
  p.writeStructEnd();
}

// The limit counts bytes and excludes the dots: with max 512, a text of 600 bytes becomes 515. If
// the cut splits a UTF-8 sequence, valid_utf8 replaces the leftover bytes when the text is
// written.
std::string truncated(const std::string& text, std::size_t max) {
  return text.size() <= max ? text : text.substr(0, max) + "...";
}

// Shrinks a span whose datagram would be too large: first its events go, then long values are cut.
FinishedSpan shrink(const FinishedSpan& span, int step) {
  // Each step starts from the full span, so step 2 repeats step 1 and adds the cuts. The number of
  // attributes is not reduced, so the result can still be too large.
  FinishedSpan out = span;
  out.dropped_events += static_cast<std::uint32_t>(out.events.size());
  out.events.clear();
  if (step >= 2) {
    out.name = truncated(out.name, 256);
    for (auto& [key, value] : out.attributes) {
      key = truncated(key, 128);
      if (auto* text = std::get_if<std::string>(&value)) *text = truncated(*text, 512);
    }
  }
  return out;
}

// 1 to `max_digits` hex digits, nothing else.
std::optional<std::uint64_t> parse_hex(std::string_view text, std::size_t max_digits) {
  // Sixteen hex digits fill 64 bits exactly, so a max_digits of 16 or less rules out overflow.
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars skips no spaces and no "0x" prefix: "0x1f" stops at the x, and the end check
  // refuses it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Nests message, arguments, batch, process and a list of exactly one span. Each struct needs
// writeFieldStop before writeStructEnd, as the stop tells the reader that no more fields follow.
std::string encode_jaeger_batch(const std::string& service, const std::vector<Attribute>& process_tags,
                                const FinishedSpan& span, std::int32_t seq) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  Protocol p(buffer);
  p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_ONEWAY, seq);
  p.writeStructBegin("Agent_emitBatch_args");
  p.writeFieldBegin("batch", TType::T_STRUCT, 1);
  p.writeStructBegin("Batch");
  p.writeFieldBegin("process", TType::T_STRUCT, 1);
  p.writeStructBegin("Process");
  p.writeFieldBegin("serviceName", TType::T_STRING, 1);
  p.writeString(valid_utf8(service));
  p.writeFieldEnd();
  if (!process_tags.empty()) write_tags(p, "tags", 2, process_tags);
  p.writeFieldStop();
  p.writeStructEnd();
  p.writeFieldEnd();
  p.writeFieldBegin("spans", TType::T_LIST, 2);
  p.writeListBegin(TType::T_STRUCT, 1);
  write_span(p, span);
  p.writeListEnd();
  p.writeFieldEnd();
  write_i64(p, "seqNo", 3, seq);
  p.writeFieldStop();
  p.writeStructEnd();
  p.writeFieldEnd();
  p.writeFieldStop();
  p.writeStructEnd();
  p.writeMessageEnd();
  return buffer->getBufferAsString();
}

void JaegerPropagator::inject(const SpanContext& context, Carrier& carrier) const {
  if (!context.valid()) return;
  // The high half is written only when it is not zero, giving 32 or 16 digits. A low half of 0xab
  // with span 1, sampled, yields "00000000000000ab:0000000000000001:0:1"; the third part, the
  // parent, is always written as 0.
  const std::string trace = context.trace_id_high != 0
                                ? fmt::format("{:016x}{:016x}", context.trace_id_high, context.trace_id_low)
                                : fmt::format("{:016x}", context.trace_id_low);
  carrier[kField] = fmt::format("{}:{:016x}:0:{}", trace, context.span_id, context.sampled ? 1 : 0);
}

std::optional<SpanContext> JaegerPropagator::extract(const Carrier& carrier) const {
  // Header names can arrive in a different case, which an exact key lookup would miss.
  const auto it = std::find_if(carrier.begin(), carrier.end(),
                               [](const auto& entry) { return ::strcasecmp(entry.first.c_str(), kField) == 0; });
  if (it == carrier.end()) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = it->second;
  for (std::size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1))
    parts.push_back(rest.substr(0, colon));
  // What follows the last colon is a part even when empty: "a:b:0:1" has four parts, "a:b:0:1:"
  // has five and is refused.
  parts.push_back(rest);
  if (parts.size() != 4) return std::nullopt;

  const std::string_view trace = parts[0];
  // The last 16 digits form the low half and those before them the high half, so 20 digits split
  // into 4 and 16. Beyond 32 digits the high half exceeds 16, and parse_hex refuses it.
  const std::size_t split = trace.size() > 16 ? trace.size() - 16 : 0;
  const auto high = split == 0 ? std::optional<std::uint64_t>(0) : parse_hex(trace.substr(0, split), 16);
  const auto low = parse_hex(trace.substr(split), 16);
  const auto span = parse_hex(parts[1], 16);
  // The parent must parse for the header to be accepted, but its value is not kept.
  const auto parent = parse_hex(parts[2], 16);
  const auto flags = parse_hex(parts[3], 2);
  if (!high || !low || !span || !parent || !flags) return std::nullopt;
  // Only the lowest flag bit counts: 3 means sampled, 2 does not.
  SpanContext context{*high, *low, *span, (*flags & 1) != 0};
  if (!context.valid()) return std::nullopt;
  return context;
}

JaegerExporter::JaegerExporter(std::string service_name, std::vector<Attribute> resource)
    : service_(service_name.empty() ? "unknown_service" : std::move(service_name)), resource_(std::move(resource)) {
  const char* host_env = std::getenv("OTEL_EXPORTER_JAEGER_AGENT_HOST");
  const char* port_env = std::getenv("OTEL_EXPORTER_JAEGER_AGENT_PORT");
  // A variable that is set but empty counts as unset.
  std::string host = host_env && *host_env ? host_env : kJaegerDefaultHost;
  std::string port = port_env && *port_env ? port_env : std::to_string(kJaegerDefaultPort);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be a number from 1 to 65535; "80x" fails because parsing stops before its
  // end.
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    throw std::runtime_error(fmt::format("invalid Jaeger agent port `{}`", port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || !found)
    throw std::runtime_error(fmt::format("cannot resolve Jaeger agent `{}:{}`: {}", host, port, gai_strerror(rc)));
  // Only the first address found is used, and the name is not looked up again later.
  std::memcpy(&address_, found->ai_addr, found->ai_addrlen);
  address_len_ = found->ai_addrlen;
  ::freeaddrinfo(found);
}

JaegerExporter::~JaegerExporter() { close(); }

void JaegerExporter::send(const FinishedSpan& span) {
  std::string packet = encode_jaeger_batch(service_, resource_, span, seq_++);
  // Encoding again with seq_ - 1 reuses the number this packet already took. That holds only while
  // no other send runs in between.
  for (int step = 1; packet.size() > kJaegerMaxPacket && step <= 2; ++step)
    packet = encode_jaeger_batch(service_, resource_, shrink(span, step), seq_ - 1);
  if (packet.size() > kJaegerMaxPacket) return;
  if (fd_ < 0) {
    // Opened on the first send, and again on a send after close. The family must match the
    // resolved address, which may be IPv4 or IPv6.
    fd_ = ::socket(address_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
  }
  // No agent listening, or a full buffer: the span is dropped.
  (void)::sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address_),
                 address_len_);
}

// Can be called repeatedly: fd_ becomes -1, so the destructor's call does not close the same
// descriptor twice.
void JaegerExporter::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace quorv::logger
