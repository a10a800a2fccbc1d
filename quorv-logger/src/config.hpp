// The logger configuration document: named channels and the subscribers that feed them.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorv::logger {

enum class LogShortName { Off, Trace, Debug, Info, Warn, Error, Fatal };

// A level as written: a number 0-255 or a short name.
using LogLevel = std::variant<std::uint8_t, LogShortName>;

// The level word a filter directive uses: "off", "trace", "debug", "info", "warn", "error" or "fatal".
std::string_view level_word(const LogLevel& level);

enum class OutputFormat { Text, Pretty, Json, OpenTelemetry };

std::string_view format_name(OutputFormat format);

struct SyslogUdp {
  std::string host;
  std::uint16_t port = 514;
};

// The syslog end-point: any text, or a UDP host and port.
using SyslogProtocol = std::variant<std::string, SyslogUdp>;

struct VoidChannel {};

struct ConsoleChannel {
  std::string level;
  OutputFormat format = OutputFormat::Text;
};

struct FileChannel {
  std::string path;
  std::optional<std::uint64_t> max_size;
  OutputFormat format = OutputFormat::Json;
};

struct SyslogChannel {
  SyslogProtocol end_point;
};

struct JaegerChannel {
  std::string service_name;
  std::string agent_endpoint;
};

enum class ChannelKind { Void, Console, File, Syslog, Jaeger };

struct Channel {
  std::variant<VoidChannel, ConsoleChannel, FileChannel, SyslogChannel, JaegerChannel> kind;
  bool disable = false;

  ChannelKind channel_kind() const { return static_cast<ChannelKind>(kind.index()); }
  // Destination identity: both enabled, same kind among file/syslog/jaeger, same destination.
  bool operator==(const Channel& other) const;
  // Hash over the destination identity only (0 for channels that have none).
  std::size_t hash() const;
  // The destination key, or nothing for channels that are never the same destination as another.
  std::optional<std::string> destination() const;
};

struct GlobalConfig {
  LogLevel default_level = LogShortName::Info;
  std::optional<std::vector<std::string>> active_subscribers;
};

struct SubscriberConfig {
  std::string name;
  LogLevel default_level = LogShortName::Info;
  std::vector<std::string> interests;
  std::set<std::string> connect_to;
};

// Validation errors, in declaration order.
enum class ConfigError {
  UnsupportedConfigVersion,
  MissingChannels,
  IdenticalChannels,
  InvalidLogLevel,
  ConfigReader,
  FileIo,
};

class ConfigException : public std::exception {
 public:
  static ConfigException unsupported_version(std::uint8_t version);
  static ConfigException missing_channels(std::string subscriber, std::set<std::string> channels);
  static ConfigException identical_channels(std::vector<std::vector<std::string>> groups);
  static ConfigException invalid_log_level(std::string text);
  // Wrapping variants: throw inside a catch block with std::throw_with_nested to keep the cause.
  static ConfigException config_reader(std::string reader_text);
  static ConfigException file_io();

  ConfigError variant() const noexcept { return variant_; }
  std::uint8_t version() const noexcept { return version_; }
  const std::string& subscriber() const noexcept { return subscriber_; }
  const std::set<std::string>& channels() const noexcept { return channels_; }
  const std::vector<std::vector<std::string>>& groups() const noexcept { return groups_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  explicit ConfigException(ConfigError variant) : variant_(variant) {}
  ConfigError variant_;
  std::uint8_t version_ = 0;
  std::string subscriber_;
  std::set<std::string> channels_;
  std::vector<std::vector<std::string>> groups_;
  std::string display_;
};

// A document that does not parse or does not fit the schema; the text names the offending key.
class ConfigLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Config {
  std::uint8_t config_version = 1;
  GlobalConfig logger;
  std::vector<SubscriberConfig> subscriber;
  std::map<std::string, Channel> channel;

  // Throws ConfigLoadError.
  static Config from_str(std::string_view text);
  // Throws ConfigException.
  void validate() const;
  std::set<std::string> channel_names() const;
};

// The document used when no configuration file is given.
extern const std::string_view kDefaultConfig;

}  // namespace quorv::logger

template <>
struct std::hash<quorv::logger::Channel> {
  std::size_t operator()(const quorv::logger::Channel& channel) const { return channel.hash(); }
};
