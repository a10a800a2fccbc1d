// The process-wide subscriber the logger installs: a span registry with filtered outputs side by side.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/filter.hpp"

namespace quorv::logger {

using Clock = std::chrono::system_clock;

struct SpanRecord {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  Level level = Level::Info;
  std::string target;
  std::string name;
  std::vector<Field> fields;
  std::uint64_t trace_id_high = 0;
  std::uint64_t trace_id_low = 0;
  std::uint64_t trace_span_id = 0;  // the span id reported to trace collectors
  Clock::time_point start;
  std::string thread;
};

class SpanRegistry {
 public:
  virtual ~SpanRegistry() = default;
  // The open span with this id, or nullptr.
  virtual std::shared_ptr<const SpanRecord> span(std::uint64_t id) const = 0;
  // The open spans from the root down to `id`.
  std::vector<std::shared_ptr<const SpanRecord>> chain(std::uint64_t id) const;
};

// One channel's output. Calls come from any thread.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual void on_event(const Event& event, const SpanRegistry& registry) = 0;
  virtual void on_span_start(const SpanRecord& /*span*/, const SpanRegistry& /*registry*/) {}
  virtual void on_span_end(const SpanRecord& /*span*/, Clock::time_point /*end*/) {}
};

struct FilteredLayer {
  std::shared_ptr<Filter> filter;
  std::unique_ptr<Layer> layer;
};

class Dispatch : public Subscriber, public SpanRegistry {
 public:
  explicit Dispatch(std::vector<FilteredLayer> layers) : layers_(std::move(layers)) {}

  void on_event(const Event& event) override;
  void on_span_start(const SpanStart& span) override;
  void on_span_exit(std::uint64_t id) override;
  std::shared_ptr<const SpanRecord> span(std::uint64_t id) const override;

 private:
  std::vector<FilteredLayer> layers_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<const SpanRecord>> spans_;
};

// A random non-zero 64-bit identifier.
std::uint64_t random_id();

}  // namespace quorv::logger
