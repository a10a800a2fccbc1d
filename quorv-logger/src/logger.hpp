// The logger: built from a configuration file (or the built-in document) and started once per process.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quorv-logger/src/config.hpp"
#include "quorv-logger/src/layer.hpp"
#include "quorv-logger/src/substitute.hpp"

namespace quorv::logger {

// The logger's error variants, in declaration order.
enum class Error {
  Config,
  AlreadyInitialized,
  Failure,
  InvalidLoggerIndex,
  ContextMapNotInitialized,
  ReloadError,
  GlobalSubscriber,
  OpenTelemetryFormatNotSupported,
};

class LoggerError : public std::exception {
 public:
  // Variants with an underlying error take its text; throw them with std::throw_with_nested.
  static LoggerError config();
  static LoggerError already_initialized();
  static LoggerError failure();
  static LoggerError invalid_logger_index(std::size_t index);
  static LoggerError context_map_not_initialized(std::string name);
  static LoggerError reload_error(std::string_view cause_text);
  static LoggerError global_subscriber();
  static LoggerError open_telemetry_format_not_supported();

  Error variant() const noexcept { return variant_; }
  // The index (InvalidLoggerIndex), the name (ContextMapNotInitialized), or empty.
  const std::string& payload() const noexcept { return payload_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  LoggerError(Error variant, std::string payload, std::string display)
      : variant_(variant), payload_(std::move(payload)), display_(std::move(display)) {}
  Error variant_;
  std::string payload_;
  std::string display_;
};

// An operating-system error, shown as its system text and " (os error N)".
class IoError : public std::system_error {
 public:
  explicit IoError(int error);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Keeps trace export running; destroying a guard from a start shuts down the process-wide trace export.
// A default-constructed guard holds nothing and does nothing.
class LoggerGuard {
 public:
  LoggerGuard() = default;
  LoggerGuard(LoggerGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  LoggerGuard& operator=(LoggerGuard&& other) noexcept;
  LoggerGuard(const LoggerGuard&) = delete;
  LoggerGuard& operator=(const LoggerGuard&) = delete;
  ~LoggerGuard();

 private:
  friend class Logger;
  explicit LoggerGuard(bool active) : active_(active) {}
  bool active_ = false;
};

// The files and exporters of a start in preparation. Files are opened (created if missing) but not
// truncated; commit() truncates them and registers the exporters. Without commit, the destructor closes
// everything and removes the files that it created.
class ChannelOutputs {
 public:
  explicit ChannelOutputs(const Substitutions& substitutions);
  ~ChannelOutputs();
  ChannelOutputs(const ChannelOutputs&) = delete;
  ChannelOutputs& operator=(const ChannelOutputs&) = delete;

  // The output layer of one enabled channel (nullptr for channels that record nothing).
  std::unique_ptr<Layer> layer(const std::string& name, const Channel& channel);
  // Makes the outputs live: trace exporters join the tracer provider, a Jaeger channel's propagation
  // format becomes the process-wide propagator.
  void commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Logger {
 public:
  using Source = std::variant<std::filesystem::path, std::string>;

  Logger(Config config, Source source, Substitutions substitutions)
      : config_(std::move(config)), source_(std::move(source)), substitutions_(std::move(substitutions)) {}

  const Config& config() const { return config_; }
  const Source& source() const { return source_; }
  const Substitutions& substitutions() const { return substitutions_; }

  // Validates, starts every channel and installs the process-wide subscriber. Nothing is created or
  // truncated unless the whole start succeeds.
  LoggerGuard validate_and_start() const;

  // The filtered outputs of one subscriber over `channels` (name and channel, in connect order). Files and
  // exporters are prepared in `outputs`, which makes them live only on commit.
  std::vector<FilteredLayer> subscriber_to_layer(const SubscriberConfig& subscriber,
                                                 const std::vector<std::pair<std::string, const Channel*>>& channels,
                                                 ChannelOutputs& outputs) const;

 private:
  Config config_;
  Source source_;
  Substitutions substitutions_;
};

class LoggerBuilder {
 public:
  static LoggerBuilder defaults() { return LoggerBuilder(); }

  LoggerBuilder& global() {
    global_ = true;
    return *this;
  }

  // Both arguments are turned into text by their display form; a second value for a name replaces the first.
  template <class Name, class Value>
  LoggerBuilder& add_substitution(const Name& name, const Value& value) {
    if (!substitutions_) substitutions_.emplace();
    (*substitutions_)[display(name)] = display(value);
    return *this;
  }

  LoggerBuilder& from_file(std::filesystem::path path) {
    source_ = std::move(path);
    return *this;
  }

  Logger build() const;

  const std::optional<std::filesystem::path>& source() const { return source_; }
  const std::optional<Substitutions>& substitutions() const { return substitutions_; }
  std::optional<bool> global_mark() const { return global_; }

 private:
  template <class T>
  static std::string display(const T& value) {
    if constexpr (std::is_same_v<T, std::filesystem::path>) {
      return value.string();
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(value));
    } else {
      return fmt::format("{}", value);
    }
  }

  std::optional<std::filesystem::path> source_;
  std::optional<Substitutions> substitutions_;
  std::optional<bool> global_;
};

}  // namespace quorv::logger
