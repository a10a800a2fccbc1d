// Jaeger agent exporter: each finished span goes out as one "emitBatch" datagram (Thrift compact protocol)
// over UDP.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorv-logger/src/trace.hpp"

namespace quorv::logger {

constexpr const char* kJaegerDefaultHost = "127.0.0.1";
constexpr std::uint16_t kJaegerDefaultPort = 6831;
// The largest datagram the exporter sends.
constexpr std::size_t kJaegerMaxPacket = 65000;

// The agent message "emitBatch" (oneway) with a batch of one span from `service`.
std::string encode_jaeger_batch(const std::string& service, const std::vector<Attribute>& process_tags,
                                const FinishedSpan& span, std::int32_t seq);

// The Jaeger propagation format: one field "uber-trace-id" holding
// "{trace-id}:{span-id}:{parent-span-id}:{flags}" in hex; the trace id has 64 or 128 bits, the parent is
// written as 0 (unused), flag bit 1 means sampled. The field name is matched without regard to case.
class JaegerPropagator : public TextMapPropagator {
 public:
  static constexpr const char* kField = "uber-trace-id";

  void inject(const SpanContext& context, Carrier& carrier) const override;
  std::optional<SpanContext> extract(const Carrier& carrier) const override;
};

class JaegerExporter : public SpanExporter {
 public:
  // The agent address is 127.0.0.1:6831 unless OTEL_EXPORTER_JAEGER_AGENT_HOST and
  // OTEL_EXPORTER_JAEGER_AGENT_PORT say otherwise. Throws std::runtime_error for an address that does not
  // resolve. The socket is opened on the first export.
  JaegerExporter(std::string service_name, std::vector<Attribute> resource);
  ~JaegerExporter() override;

 protected:
  void send(const FinishedSpan& span) override;
  void close() noexcept override;

 private:
  std::string service_;
  std::vector<Attribute> resource_;
  sockaddr_storage address_{};
  socklen_t address_len_ = 0;
  int fd_ = -1;
  std::int32_t seq_ = 0;
};

}  // namespace quorv::logger
