/*
 * Turns span and event callbacks into finished spans for an exporter. The layer copies a span when
 * it starts, adds events to that copy while it is open, then moves it out and exports it when it
 * ends. The exporter list and the propagator share one process-wide mutex; each exporter has its
 * own, which orders its sends against its shutdown.
 */
#include "quorv-logger/src/trace.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "quorv-logger/src/format.hpp"

namespace quorv::logger {
namespace {

// Guards the tracer provider and the propagator.
std::mutex g_provider_mutex;
// Kept only so that shutdown can reach the exporters; spans do not pass through this list, since
// each layer holds its own pointer.
std::vector<std::shared_ptr<SpanExporter>> g_exporters;
// Never null: the setter swaps a no-op in for a null argument, so callers can use the result
// unchecked.
std::shared_ptr<const TextMapPropagator> g_propagator = std::make_shared<NoopPropagator>();

// Keeps the first kMaxSpanAttributes and counts the rest. A new span spends three slots on level,
// target and thread name, so one with 20 fields keeps 13 of them and counts 7 as dropped.
void add_attribute(FinishedSpan& span, std::string key, FieldValue value) {
  if (span.attributes.size() >= kMaxSpanAttributes) {
    ++span.dropped_attributes;
    return;
  }
  span.attributes.emplace_back(std::move(key), std::move(value));
}

// The cap is on events per span; the attributes inside one event are not limited here.
void add_event(FinishedSpan& span, const Event& event) {
  if (span.events.size() >= kMaxSpanEvents) {
    ++span.dropped_events;
    return;
  }
  SpanEvent out{event.time, event.message, {}};
  out.attributes.emplace_back("level", std::string(level_name(event.level)));
  out.attributes.emplace_back("target", event.target);
  for (const auto& field : event.fields) out.attributes.emplace_back(field.key, field.value);
  span.events.push_back(std::move(out));
}

FinishedSpan open_span(const SpanRecord& record, const SpanRegistry& registry) {
  FinishedSpan span;
  span.trace_id_high = record.trace_id_high;
  span.trace_id_low = record.trace_id_low;
  span.span_id = record.trace_span_id;
  // With no parent record the id keeps its 0, the mark of a root span.
  if (auto parent = registry.span(record.parent)) span.parent_span_id = parent->trace_span_id;
  span.name = record.name;
  span.start = record.start;
  // These go in before the fields so that the cap cannot push them out.
  add_attribute(span, "level", std::string(level_name(record.level)));
  add_attribute(span, "target", record.target);
  add_attribute(span, "thread.name", record.thread);
  for (const auto& field : record.fields) add_attribute(span, field.key, field.value);
  return span;
}

// write() may take only part of the data, so the loop continues from what was accepted. An
// interrupted call is retried; any other error drops the rest silently.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The result is keyed by name, so a repeated key keeps its last value.
nlohmann::json attributes_json(const std::vector<Attribute>& attributes) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : attributes)
    std::visit(
        [&](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            out[valid_utf8(key)] = valid_utf8(v);
          } else {
            out[valid_utf8(key)] = v;
          }
        },
        value);
  return out;
}

}  // namespace

void SpanExporter::export_span(const FinishedSpan& span) noexcept {
  // Held during send(), so shutdown() waits for a running send and none starts after close(). An
  // implementation of send() must not call back into either method of the same exporter: the mutex
  // is not recursive.
  std::lock_guard lock(mutex_);
  if (!active_.load()) return;
  try {
    send(span);
  } catch (...) {
    // A failed export is dropped.
  }
}

void SpanExporter::shutdown() noexcept {
  std::lock_guard lock(mutex_);
  // The exchange lets only the first shutdown reach close().
  if (!active_.exchange(false)) return;
  close();
}

void StdoutExporter::send(const FinishedSpan& span) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = valid_utf8(span.name);
  out["trace_id"] = fmt::format("{:016x}{:016x}", span.trace_id_high, span.trace_id_low);
  out["span_id"] = fmt::format("{:016x}", span.span_id);
  out["parent_span_id"] = fmt::format("{:016x}", span.parent_span_id);
  out["start_time"] = format_time(span.start);
  out["end_time"] = format_time(span.end);
  out["attributes"] = attributes_json(span.attributes);
  out["dropped_attributes_count"] = span.dropped_attributes;
  nlohmann::json events = nlohmann::json::array();
  for (const auto& event : span.events)
    events.push_back({{"name", valid_utf8(event.name)},
                      {"timestamp", format_time(event.time)},
                      {"attributes", attributes_json(event.attributes)}});
  out["events"] = std::move(events);
  out["dropped_events_count"] = span.dropped_events;
  out["resource"] = attributes_json(resource_);
  // The line and its newline go out as one buffer. The replace handler substitutes invalid UTF-8
  // where dump() would otherwise throw.
  write_all(STDOUT_FILENO, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void set_text_map_propagator(std::shared_ptr<const TextMapPropagator> propagator) {
  if (!propagator) propagator = std::make_shared<NoopPropagator>();
  std::lock_guard lock(g_provider_mutex);
  // After the swap the parameter owns the old propagator and is destroyed after the lock, so its
  // destructor runs with the mutex free.
  g_propagator.swap(propagator);
}

std::shared_ptr<const TextMapPropagator> text_map_propagator() {
  std::lock_guard lock(g_provider_mutex);
  return g_propagator;
}

void register_exporter(std::shared_ptr<SpanExporter> exporter) {
  std::lock_guard lock(g_provider_mutex);
  g_exporters.push_back(std::move(exporter));
}

void shutdown_tracer_provider() {
  std::vector<std::shared_ptr<SpanExporter>> exporters;
  {
    std::lock_guard lock(g_provider_mutex);
    // Emptying the list under the lock lets the shutdowns run without it, and a second call finds
    // nothing to do.
    exporters.swap(g_exporters);
  }
  for (auto& exporter : exporters) exporter->shutdown();
}

void TraceLayer::on_span_start(const SpanRecord& record, const SpanRegistry& registry) {
  if (!exporter_->active()) return;
  auto span = open_span(record, registry);
  std::lock_guard lock(mutex_);
  open_[record.id] = std::move(span);
}

void TraceLayer::on_event(const Event& event, const SpanRegistry& registry) {
  if (!exporter_->active()) return;
  {
    std::lock_guard lock(mutex_);
    // Climbs from the event's span to the nearest recorded ancestor: if span 7 was not recorded
    // but its parent 3 was, the event lands in 3.
    for (std::uint64_t id = event.span_id; id != 0;) {
      auto it = open_.find(id);
      if (it != open_.end()) {
        add_event(it->second, event);
        return;
      }
      auto record = registry.span(id);
      if (!record) break;
      id = record->parent;
    }
  }
  FinishedSpan single;
  single.trace_id_high = random_id();
  single.trace_id_low = random_id();
  single.span_id = random_id();
  single.name = event.target;
  single.start = single.end = event.time;
  add_attribute(single, "level", std::string(level_name(event.level)));
  add_attribute(single, "target", event.target);
  add_attribute(single, "thread.name", thread_display_name());
  for (const auto& field : event.fields) add_attribute(single, field.key, field.value);
  // The span is named after the target, so the message is carried by this event.
  add_event(single, event);
  exporter_->export_span(single);
}

void TraceLayer::on_span_end(const SpanRecord& record, Clock::time_point end) {
  FinishedSpan span;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(record.id);
    // Nothing was recorded at the start, for instance because the exporter was already shut down.
    if (it == open_.end()) return;
    // Moved out under the lock and exported after it, so a slow send does not hold up other spans.
    span = std::move(it->second);
    open_.erase(it);
  }
  span.end = end;
  exporter_->export_span(span);
}

}  // namespace quorv::logger
