// Structured events and spans: the interface every component logs through.
//
// An event has a level, a target (the module path, e.g. "quorv_fs::inner::file", or "audit:quarantine"),
// a message and ordered fields. Events go to the process-wide subscriber once one is installed; while
// none is, info and higher are dropped, and debug and trace are offered to the fallback logger only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorv::logger {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

// The field value of any integer (signed as int64, unsigned as uint64), floating point, bool or text.
template <class T>
FieldValue to_field_value(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, FieldValue>) {
    return std::forward<T>(value);
  } else if constexpr (std::is_same_v<V, bool>) {
    return value;
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<V>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<double>(value);
  } else {
    return std::string(std::string_view(value));
  }
}

struct Field {
  Field() = default;
  template <class T>
  Field(std::string field_key, T&& field_value)
      : key(std::move(field_key)), value(to_field_value(std::forward<T>(field_value))) {}

  std::string key;
  FieldValue value;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::uint64_t span_id = 0;  // innermost open span of the emitting thread, 0 when none
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
  const char* file = "";  // source location of the call
  std::uint32_t line = 0;
};

// What a subscriber learns when a span opens.
struct SpanStart {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;  // 0 for a root span
  Level level = Level::Info;
  std::string_view target;
  std::string_view name;
  const std::vector<Field>& fields;
};

// Receives every delivered event and span. Implementations must be thread-safe.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_event(const Event& event) = 0;
  // Called when a span opens; the default forwards to on_span_enter.
  virtual void on_span_start(const SpanStart& span) { on_span_enter(span.id, span.parent, span.name, span.fields); }
  virtual void on_span_enter(std::uint64_t /*id*/, std::uint64_t /*parent*/, std::string_view /*name*/,
                             const std::vector<Field>& /*fields*/) {}
  virtual void on_span_exit(std::uint64_t /*id*/) {}
};

// Installs the process-wide subscriber (nullptr removes it). Returns the previous one.
std::shared_ptr<Subscriber> set_global_subscriber(std::shared_ptr<Subscriber> subscriber);
std::shared_ptr<Subscriber> global_subscriber();
// Installs `subscriber` only when none is installed; false when one already is.
bool install_global_subscriber(std::shared_ptr<Subscriber> subscriber);

// The highest level that the build lets reach a subscriber: info (debug and trace never do).
constexpr Level kMaxDeliveredLevel = Level::Info;

// Whether an event of `level` can reach a subscriber; check it before building a costly message.
constexpr bool enabled(Level level) { return static_cast<int>(level) >= static_cast<int>(kMaxDeliveredLevel); }

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {},
          std::source_location where = std::source_location::current());

inline void trace(std::string_view target, std::string message, std::vector<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  emit(Level::Trace, target, std::move(message), std::move(fields), where);
}
inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  emit(Level::Debug, target, std::move(message), std::move(fields), where);
}
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  emit(Level::Info, target, std::move(message), std::move(fields), where);
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  emit(Level::Warn, target, std::move(message), std::move(fields), where);
}
inline void error(std::string_view target, std::string message, std::vector<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  emit(Level::Error, target, std::move(message), std::move(fields), where);
}

// Debug and trace events whose message is built only when the level can be delivered (the arguments
// are not evaluated otherwise): QUORV_DEBUG(target, "text " + costly(), {fields}).
#define QUORV_DEBUG(...)                                                                                        \
  do {                                                                                                          \
    if constexpr (::quorv::logger::enabled(::quorv::logger::Level::Debug)) ::quorv::logger::debug(__VA_ARGS__); \
  } while (0)
#define QUORV_TRACE(...)                                                                                        \
  do {                                                                                                          \
    if constexpr (::quorv::logger::enabled(::quorv::logger::Level::Trace)) ::quorv::logger::trace(__VA_ARGS__); \
  } while (0)

// Full name of the calling thread for log output (Linux cuts thread names to 15 characters).
void set_current_thread_name(std::string name);
const std::string& current_thread_name();
// The name set above, or else the operating system's name of the calling thread.
std::string thread_display_name();

// RAII span: entered on construction, exited on destruction; nests per thread. The target defaults to
// the span's name.
class Span {
 public:
  Span(Level level, std::string_view name, std::vector<Field> fields = {});
  Span(std::string_view target, Level level, std::string_view name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_ = 0;
  std::uint64_t parent_ = 0;
  bool entered_ = false;
};

}  // namespace quorv::logger
