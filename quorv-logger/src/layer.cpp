/*
 * Keeps the table of open spans and passes events, span starts and span ends to the layers whose
 * filter accepts the level and target. A span enters the table before the layers hear of its start
 * and leaves it before they hear of its end. The mutex guards only the table and is released
 * before a layer runs, so a layer can call span() or chain() from its callbacks without deadlock.
 */
#include "quorv-logger/src/layer.hpp"

#include <algorithm>
#include <random>

namespace quorv::logger {

std::uint64_t random_id() {
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  std::uint64_t id;
  do {
    id = engine();
  } while (id == 0);
  return id;
}

std::vector<std::shared_ptr<const SpanRecord>> SpanRegistry::chain(std::uint64_t id) const {
  std::vector<std::shared_ptr<const SpanRecord>> out;
  while (id != 0) {
    auto record = span(id);
    // A parent that has already closed ends the walk, so the chain then starts below it. With 3
    // under 2 under 1, all open, the loop collects 3, 2, 1 and the reversal returns 1, 2, 3.
    if (!record) break;
    out.push_back(record);
    id = record->parent;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

void Dispatch::on_event(const Event& event) {
  for (auto& entry : layers_) {
    if (!entry.filter->enabled(event.level, event.target)) continue;
    try {
      entry.layer->on_event(event, *this);
    } catch (...) {
      // One failing output does not keep the event from the others.
    }
  }
}

void Dispatch::on_span_start(const SpanStart& start) {
  auto record = std::make_shared<SpanRecord>();
  record->id = start.id;
  record->parent = start.parent;
  record->level = start.level;
  record->target = std::string(start.target);
  record->name = std::string(start.name);
  record->fields = start.fields;
  record->start = Clock::now();
  record->thread = thread_display_name();
  record->trace_span_id = random_id();
  if (auto parent = span(start.parent)) {
    record->trace_id_high = parent->trace_id_high;
    record->trace_id_low = parent->trace_id_low;
  } else {
    record->trace_id_high = random_id();
    record->trace_id_low = random_id();
  }
  {
    std::lock_guard lock(mutex_);
    spans_[record->id] = record;
  }
  for (auto& entry : layers_) {
    if (!entry.filter->enabled(record->level, record->target)) continue;
    try {
      entry.layer->on_span_start(*record, *this);
    } catch (...) {}
  }
}

void Dispatch::on_span_exit(std::uint64_t id) {
  auto end = Clock::now();
  std::shared_ptr<const SpanRecord> record;
  {
    std::lock_guard lock(mutex_);
    auto it = spans_.find(id);
    if (it == spans_.end()) return;
    // This copy of the pointer keeps the record alive for the layers after the table drops it.
    record = it->second;
    spans_.erase(it);
  }
  for (auto& entry : layers_) {
    if (!entry.filter->enabled(record->level, record->target)) continue;
    try {
      entry.layer->on_span_end(*record, end);
    } catch (...) {}
  }
}

std::shared_ptr<const SpanRecord> Dispatch::span(std::uint64_t id) const {
  if (id == 0) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = spans_.find(id);
  return it == spans_.end() ? nullptr : it->second;
}

}  // namespace quorv::logger
