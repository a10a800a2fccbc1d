/*
 * Routes log events and spans to one process-wide subscriber. The subscriber pointer sits behind a
 * mutex and is copied out for each delivery, while the current span id is kept per thread. A Span
 * makes itself current when built and puts its parent back when destroyed, and emit stamps events
 * with the current id. With no subscriber, or a level that is not enabled, nothing is sent.
 */
#include "quorv-logger/src/event.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace quorv::logger {
namespace {

std::mutex g_mutex;
std::shared_ptr<Subscriber> g_subscriber;
std::atomic<std::uint64_t> g_next_span{1};
// Zero means no span; ids start at 1 to keep it free.
thread_local std::uint64_t t_current_span = 0;
thread_local std::string t_thread_name;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void set_current_thread_name(std::string name) { t_thread_name = std::move(name); }
const std::string& current_thread_name() { return t_thread_name; }

std::string thread_display_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

std::shared_ptr<Subscriber> set_global_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(g_mutex);
  std::swap(g_subscriber, subscriber);
  // Hands the previous subscriber to the caller, so its last reference is not dropped here under
  // the lock.
  return subscriber;
}

bool install_global_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(g_mutex);
  if (g_subscriber) return false;
  g_subscriber = std::move(subscriber);
  return true;
}

std::shared_ptr<Subscriber> global_subscriber() {
  std::lock_guard lock(g_mutex);
  return g_subscriber;
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields,
          std::source_location where) {
  if (!enabled(level)) return;  // debug and trace: no fallback logger is installed by either program
  // The copy keeps the subscriber alive during the call, and the mutex is already free, so a
  // subscriber may itself log without blocking on it.
  auto subscriber = global_subscriber();
  if (!subscriber) return;
  Event event{level, std::string(target), std::move(message), std::move(fields), t_current_span};
  event.file = where.file_name();
  event.line = where.line();
  try {
    subscriber->on_event(event);
  } catch (...) {
    // Logging never fails the caller.
  }
}

Span::Span(Level level, std::string_view name, std::vector<Field> fields)
    : Span(name, level, name, std::move(fields)) {}

Span::Span(std::string_view target, Level level, std::string_view name, std::vector<Field> fields) {
  if (!enabled(level)) return;
  auto subscriber = global_subscriber();
  if (!subscriber) return;
  id_ = g_next_span.fetch_add(1);
  parent_ = t_current_span;
  t_current_span = id_;
  entered_ = true;
  try {
    subscriber->on_span_start(SpanStart{id_, parent_, level, target, name, fields});
  } catch (...) {}
}

Span::~Span() {
  if (!entered_) return;
  // Right only if spans end on their own thread in reverse order of creation, as scoped locals do.
  t_current_span = parent_;
  try {
    if (auto subscriber = global_subscriber()) subscriber->on_span_exit(id_);
  } catch (...) {}
}

}  // namespace quorv::logger
