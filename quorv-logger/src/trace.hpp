// Trace export: finished spans with their events go to the exporters of the process-wide provider.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorv-logger/src/layer.hpp"

namespace quorv::logger {

constexpr std::size_t kMaxSpanEvents = 64;
constexpr std::size_t kMaxSpanAttributes = 16;

using Attribute = std::pair<std::string, FieldValue>;

struct SpanEvent {
  Clock::time_point time;
  std::string name;  // the event's message
  std::vector<Attribute> attributes;
};

struct FinishedSpan {
  std::uint64_t trace_id_high = 0;
  std::uint64_t trace_id_low = 0;
  std::uint64_t span_id = 0;
  std::uint64_t parent_span_id = 0;  // 0 for a root span
  std::string name;
  Clock::time_point start;
  Clock::time_point end;
  std::vector<Attribute> attributes;  // at most kMaxSpanAttributes
  std::vector<SpanEvent> events;      // at most kMaxSpanEvents
  std::uint32_t dropped_attributes = 0;
  std::uint32_t dropped_events = 0;
};

// Sends finished spans somewhere. export_span never throws; after shutdown it does nothing.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  void export_span(const FinishedSpan& span) noexcept;
  void shutdown() noexcept;
  bool active() const noexcept { return active_.load(); }

 protected:
  virtual void send(const FinishedSpan& span) = 0;
  virtual void close() noexcept {}

 private:
  std::atomic<bool> active_{true};
  std::mutex mutex_;
};

// Writes each span as one JSON line to standard output.
class StdoutExporter : public SpanExporter {
 public:
  explicit StdoutExporter(std::vector<Attribute> resource) : resource_(std::move(resource)) {}

 protected:
  void send(const FinishedSpan& span) override;

 private:
  std::vector<Attribute> resource_;
};

// A span's identity as it crosses a process boundary.
struct SpanContext {
  std::uint64_t trace_id_high = 0;  // 0 for a 64-bit trace id
  std::uint64_t trace_id_low = 0;
  std::uint64_t span_id = 0;
  bool sampled = false;

  bool valid() const { return (trace_id_high != 0 || trace_id_low != 0) && span_id != 0; }
  bool operator==(const SpanContext&) const = default;
};

// The fields of a request (HTTP headers and the like) that carry trace context.
using Carrier = std::map<std::string, std::string>;

// Writes a span context into a carrier and reads one back.
class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Sets this format's fields; an invalid context sets nothing.
  virtual void inject(const SpanContext& context, Carrier& carrier) const = 0;
  // The context the carrier holds, or nothing when its field is absent or malformed.
  virtual std::optional<SpanContext> extract(const Carrier& carrier) const = 0;
};

// Carries nothing: the process-wide propagator until a trace channel installs its own.
class NoopPropagator : public TextMapPropagator {
 public:
  void inject(const SpanContext&, Carrier&) const override {}
  std::optional<SpanContext> extract(const Carrier&) const override { return std::nullopt; }
};

// The process-wide propagator; replacing it releases the one before.
void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> propagator);
std::shared_ptr<const TextMapPropagator> text_map_propagator();

// The process-wide tracer provider: every trace channel's exporter stays registered until shutdown.
void register_exporter(std::shared_ptr<SpanExporter> exporter);
// Shuts down every registered exporter and leaves the provider inert.
void shutdown_tracer_provider();

// The output of a jaeger or open-telemetry channel: records the spans its filter lets through and the
// events inside them, and exports each span when it ends. An event outside every recorded span is
// exported as a span of its own, of zero length, named after the event's target.
class TraceLayer : public Layer {
 public:
  explicit TraceLayer(std::shared_ptr<SpanExporter> exporter) : exporter_(std::move(exporter)) {}

  void on_event(const Event& event, const SpanRegistry& registry) override;
  void on_span_start(const SpanRecord& span, const SpanRegistry& registry) override;
  void on_span_end(const SpanRecord& span, Clock::time_point end) override;

 private:
  std::shared_ptr<SpanExporter> exporter_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, FinishedSpan> open_;
};

}  // namespace quorv::logger
