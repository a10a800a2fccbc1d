/*
 * Turns TOML text into a Config and then checks it, in two separate steps. from_str parses the
 * text and walks the tree with the as_ helpers, which carry the dotted key path along so that a
 * ConfigLoadError can name the spot; it checks shape and types only. validate then looks across
 * the finished Config for an unsupported version, enabled channels that share a destination, and
 * subscribers that name unknown channels. Callers must run validate themselves, since from_str
 * does not.
 */
#include "quorv-logger/src/config.hpp"

#include <fmt/format.h>

#include <functional>
#include <toml++/toml.h>
#include <unordered_map>

namespace quorv::logger {

// Has to satisfy both from_str and validate when loaded. The second subscriber gives no
// default-level and so gets Info, and from_str keeps ${PID} in the path as plain text.
const std::string_view kDefaultConfig = R"(config-version = 1

[global]
default-level = "warn"

[[subscriber]]
name = "default-subscriber"
default-level = "warn"
interests = ["audit=info"]
connect-to = ["console"]

[[subscriber]]
name = "default-tracing-subscriber"
interests = ["audit=trace"]
connect-to = ["trace-file"]

# ------------------------------------------------------------------ channels

[channel.console]
type = "console"
format = "pretty"

[channel.trace-file]
type = "file"
path = "/tmp/trace.${PID}.log"
accepts = ["system", "internal"]

# [channel.trace-file]
# type = "file"
# path = "/tmp/trace.log"
)";

namespace {

// These lists serve error texts only; the accepted spellings, including aliases such as crit, are
// decided in the as_ helpers and as_channel, so a new name goes in both places.
constexpr std::string_view kLevelNames = "`off`, `trace`, `debug`, `info`, `warn`, `error`, `fatal`";
constexpr std::string_view kFormatNames = "`text`, `pretty`, `json`, `open-telemetry`";
constexpr std::string_view kTypeNames = "`void`, `console`, `file`, `syslog`, `jaeger`";

[[noreturn]] void fail(const std::string& key, std::string_view what) {
  throw ConfigLoadError(fmt::format("{} for key `{}`", what, key));
}

// An empty where stands for the document root: the result is config-version there, but
// channel.console.type inside a table.
std::string join_key(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    case toml::node_type::string: return fmt::format("string \"{}\"", *node.value<std::string>());
    case toml::node_type::integer: return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", *node.value<double>());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", *node.value<bool>());
    default: return "date-time";
  }
}

[[noreturn]] void wrong_type(const std::string& key, const toml::node& node, std::string_view expected) {
  fail(key, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

// Looks a key up under its name and an optional alias; both present is a duplicate of `reported`.
const toml::node* lookup(const toml::table& table, std::string_view name, std::string_view alias,
                         const std::string& where, std::string_view reported) {
  const toml::node* first = table.get(name);
  const toml::node* second = alias.empty() ? nullptr : table.get(alias);
  // Taking either one silently would hide a conflict, so disable next to disabled is refused.
  if (first && second) throw ConfigLoadError(fmt::format("duplicate field `{}`", join_key(where, reported)));
  return first ? first : second;
}

const toml::node& required(const toml::table& table, std::string_view name, const std::string& where,
                           std::string_view alias = {}) {
  const toml::node* node = lookup(table, name, alias, where, name);
  if (!node) throw ConfigLoadError(fmt::format("missing field `{}`", join_key(where, name)));
  return *node;
}

std::string as_string(const toml::node& node, const std::string& key) {
  if (auto value = node.value_exact<std::string>()) return *value;
  wrong_type(key, node, "a string");
}

bool as_bool(const toml::node& node, const std::string& key) {
  // value_exact refuses conversions, so the integer 1 is not taken for true.
  if (auto value = node.value_exact<bool>()) return *value;
  wrong_type(key, node, "a boolean");
}

std::uint64_t as_unsigned(const toml::node& node, const std::string& key, std::uint64_t max,
                          std::string_view expected) {
  auto value = node.value_exact<std::int64_t>();
  if (!value) wrong_type(key, node, expected);
  // TOML integers are signed 64-bit. The sign is tested before the cast, because -1 would turn
  // into the largest uint64 and pass when max is UINT64_MAX. A port of 70000 fails against 65535,
  // while 65535 itself passes.
  if (*value < 0 || static_cast<std::uint64_t>(*value) > max)
    fail(key, fmt::format("invalid value: integer `{}`, expected {}", *value, expected));
  return static_cast<std::uint64_t>(*value);
}

std::vector<std::string> as_strings(const toml::node& node, const std::string& key) {
  const toml::array* array = node.as_array();
  if (!array) wrong_type(key, node, "a sequence of strings");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < array->size(); ++i)
    out.push_back(as_string(*array->get(i), fmt::format("{}[{}]", key, i)));
  return out;
}

const toml::table& as_table(const toml::node& node, const std::string& key) {
  if (const toml::table* table = node.as_table()) return *table;
  wrong_type(key, node, "a map");
}

// Integers are tried first and stay numbers in the variant: 3 is kept as 3, not turned into Info.
// Names are case-sensitive, and crit and critical both become Fatal.
LogLevel as_level(const toml::node& node, const std::string& key) {
  if (node.is_integer()) return static_cast<std::uint8_t>(as_unsigned(node, key, 255, "u8"));
  if (auto text = node.value_exact<std::string>()) {
    static const std::unordered_map<std::string, LogShortName> names{
        {"off", LogShortName::Off},     {"trace", LogShortName::Trace}, {"debug", LogShortName::Debug},
        {"info", LogShortName::Info},   {"warn", LogShortName::Warn},   {"error", LogShortName::Error},
        {"fatal", LogShortName::Fatal}, {"crit", LogShortName::Fatal},  {"critical", LogShortName::Fatal},
    };
    auto it = names.find(*text);
    if (it == names.end()) fail(key, fmt::format("unknown variant `{}`, expected one of {}", *text, kLevelNames));
    return it->second;
  }
  wrong_type(key, node, fmt::format("a level number (0-255) or one of {}", kLevelNames));
}

OutputFormat as_format(const toml::node& node, const std::string& key) {
  std::string text = as_string(node, key);
  if (text == "text" || text == "plain" || text == "plain-text") return OutputFormat::Text;
  if (text == "pretty") return OutputFormat::Pretty;
  if (text == "json") return OutputFormat::Json;
  if (text == "open-telemetry") return OutputFormat::OpenTelemetry;
  fail(key, fmt::format("unknown variant `{}`, expected one of {}", text, kFormatNames));
}

// A string is kept whole and unparsed, whatever it holds. A table must have host, and port falls
// back to 514 when absent.
SyslogProtocol as_syslog_end_point(const toml::node& node, const std::string& key) {
  if (auto text = node.value_exact<std::string>()) return *text;
  if (const toml::table* table = node.as_table()) {
    SyslogUdp udp;
    udp.host = as_string(required(*table, "host", key), join_key(key, "host"));
    if (const toml::node* port = table->get("port"))
      udp.port = static_cast<std::uint16_t>(as_unsigned(*port, join_key(key, "port"), 65535, "u16"));
    return udp;
  }
  fail(key, "data did not match any variant of untagged enum SyslogProtocol");
}

// The type key picks the alternative, and apart from the disable flag only the keys of that type
// are read; others are ignored without an error. A disabled channel goes through the same checks,
// so a mistake in it still fails the load.
Channel as_channel(const toml::node& node, const std::string& where) {
  const toml::table& table = as_table(node, where);
  Channel channel;
  if (const toml::node* disable = lookup(table, "disable", "disabled", where, "disable"))
    channel.disable = as_bool(*disable, join_key(where, "disable"));
  std::string type = as_string(required(table, "type", where), join_key(where, "type"));
  // Returns null for an absent key, which leaves the struct default in place: Text for a console
  // format, Json for a file.
  auto get = [&](std::string_view name) { return table.get(name); };
  if (type == "void" || type == "yeet" || type == "abyss" || type == "/dev/null") {
    channel.kind = VoidChannel{};
  } else if (type == "console") {
    ConsoleChannel console;
    if (auto* level = get("level")) console.level = as_string(*level, join_key(where, "level"));
    if (auto* format = get("format")) console.format = as_format(*format, join_key(where, "format"));
    channel.kind = console;
  } else if (type == "file") {
    FileChannel file;
    file.path = as_string(required(table, "path", where), join_key(where, "path"));
    if (auto* size = get("max_size"))
      file.max_size = as_unsigned(*size, join_key(where, "max_size"), UINT64_MAX, "u64");
    if (auto* format = get("format")) file.format = as_format(*format, join_key(where, "format"));
    channel.kind = file;
  } else if (type == "syslog") {
    channel.kind =
        SyslogChannel{as_syslog_end_point(required(table, "end-point", where), join_key(where, "end-point"))};
  } else if (type == "jaeger") {
    JaegerChannel jaeger;
    if (auto* name = get("service-name")) jaeger.service_name = as_string(*name, join_key(where, "service-name"));
    if (auto* end = lookup(table, "agent-endpoint", "end-point", where, "agent-endpoint"))
      jaeger.agent_endpoint = as_string(*end, join_key(where, "agent-endpoint"));
    channel.kind = jaeger;
  } else {
    fail(join_key(where, "type"), fmt::format("unknown variant `{}`, expected one of {}", type, kTypeNames));
  }
  return channel;
}

// name and connect-to are mandatory. A missing default-level gives Info, not the level of the
// global table.
SubscriberConfig as_subscriber(const toml::node& node, const std::string& where) {
  const toml::table& table = as_table(node, where);
  SubscriberConfig subscriber;
  subscriber.name = as_string(required(table, "name", where), join_key(where, "name"));
  if (auto* level = table.get("default-level"))
    subscriber.default_level = as_level(*level, join_key(where, "default-level"));
  if (auto* interests = table.get("interests"))
    subscriber.interests = as_strings(*interests, join_key(where, "interests"));
  // The set drops repeated names, so listing console twice is the same as listing it once.
  for (auto& name : as_strings(required(table, "connect-to", where), join_key(where, "connect-to")))
    subscriber.connect_to.insert(std::move(name));
  return subscriber;
}

std::string join(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

}  // namespace

// Numbers 0 to 6 index the words directly, so 4 gives warn; 7 to 255 give off. The words must keep
// the order of LogShortName, whose values are the same indexes.
std::string_view level_word(const LogLevel& level) {
  static constexpr std::string_view words[] = {"off", "trace", "debug", "info", "warn", "error", "fatal"};
  if (const auto* number = std::get_if<std::uint8_t>(&level)) return *number <= 6 ? words[*number] : "off";
  return words[static_cast<int>(std::get<LogShortName>(level))];
}

std::string_view format_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::Text: return "text";
    case OutputFormat::Pretty: return "pretty";
    case OutputFormat::Json: return "json";
    case OutputFormat::OpenTelemetry: return "open-telemetry";
  }
  return "text";
}

// Builds a key from a kind tag and the destination, so a file at /tmp/a gives file, newline,
// /tmp/a. The tag keeps a file and a jaeger endpoint with equal text apart, and the port precedes
// the host so that its digits end at a newline whatever the host holds. Format and size limit play
// no part. Syslog text and a UDP table never match, even for the same host. Disabled, void and
// console channels have no key.
std::optional<std::string> Channel::destination() const {
  if (disable) return std::nullopt;
  if (const auto* file = std::get_if<FileChannel>(&kind)) return "file\n" + file->path;
  if (const auto* jaeger = std::get_if<JaegerChannel>(&kind)) return "jaeger\n" + jaeger->agent_endpoint;
  if (const auto* syslog = std::get_if<SyslogChannel>(&kind)) {
    if (const auto* text = std::get_if<std::string>(&syslog->end_point)) return "syslog-text\n" + *text;
    const auto& udp = std::get<SyslogUdp>(syslog->end_point);
    return fmt::format("syslog-udp\n{}\n{}", udp.port, udp.host);
  }
  return std::nullopt;
}

// A channel without a key equals nothing, not even itself; the test of mine is needed because two
// empty optionals would compare equal.
bool Channel::operator==(const Channel& other) const {
  auto mine = destination();
  return mine && mine == other.destination();
}

std::size_t Channel::hash() const {
  auto key = destination();
  return key ? std::hash<std::string>{}(*key) : 0;
}

// Stops at the first problem, in the order version, global table, subscribers, channels. Any
// version from 0 to 255 loads; validate is the one that insists on 1.
Config Config::from_str(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    // Converted so that callers have one exception type to catch for both syntax and schema
    // errors.
    throw ConfigLoadError(fmt::format("{} (line {}, column {})", error.description(), where.line, where.column));
  }
  Config config;
  config.config_version =
      static_cast<std::uint8_t>(as_unsigned(required(root, "config-version", ""), "config-version", 255, "u8"));

  const toml::node* global = lookup(root, "logger", "global", "", "logger");
  if (!global) throw ConfigLoadError("missing field `logger`");
  // Keeps the spelling the document used, so later errors point at global.default-level when that
  // is what the user wrote.
  const std::string global_key = root.get("logger") ? "logger" : "global";
  const toml::table& global_table = as_table(*global, global_key);
  config.logger.default_level =
      as_level(required(global_table, "default-level", global_key), join_key(global_key, "default-level"));
  if (auto* active = global_table.get("active-subscribers"))
    config.logger.active_subscribers = as_strings(*active, join_key(global_key, "active-subscribers"));

  const toml::node& subscribers = required(root, "subscriber", "");
  const toml::array* list = subscribers.as_array();
  // Double-bracket subscriber headers give an array; a single-bracket header gives a table and is
  // refused here.
  if (!list) wrong_type("subscriber", subscribers, "a sequence of subscriber tables");
  for (std::size_t i = 0; i < list->size(); ++i)
    config.subscriber.push_back(as_subscriber(*list->get(i), fmt::format("subscriber[{}]", i)));

  const toml::table& channels = as_table(required(root, "channel", ""), "channel");
  for (const auto& [name, node] : channels) {
    std::string key(name.str());
    config.channel.emplace(key, as_channel(node, "channel." + key));
  }
  return config;
}

// Throws on the first failing check, in a fixed order: version, shared destinations, missing
// channels. Findings inside a check are gathered, so a message can list several groups, or several
// names of one subscriber.
void Config::validate() const {
  if (config_version != 1) throw ConfigException::unsupported_version(config_version);

  // Both this map and channel are sorted, so groups and the names in them come out in the same
  // order each run.
  std::map<std::string, std::vector<std::string>> by_destination;
  // The range is the member; inside the loop channel means the current entry. Disabled channels
  // yield no key, so disabling one of two clashing channels settles the conflict.
  for (const auto& [name, channel] : channel)
    if (auto key = channel.destination()) by_destination[*key].push_back(name);
  std::vector<std::vector<std::string>> groups;
  for (auto& [key, names] : by_destination)
    if (names.size() > 1) groups.push_back(std::move(names));
  if (!groups.empty()) throw ConfigException::identical_channels(std::move(groups));

  // Disabled channels count as known here, so connecting to one is accepted.
  const auto names = channel_names();
  for (const auto& sub : subscriber) {
    std::set<std::string> missing;
    for (const auto& wanted : sub.connect_to)
      if (!names.contains(wanted)) missing.insert(wanted);
    if (!missing.empty()) throw ConfigException::missing_channels(sub.name, std::move(missing));
  }
}

std::set<std::string> Config::channel_names() const {
  std::set<std::string> names;
  for (const auto& entry : channel) names.insert(entry.first);
  return names;
}

ConfigException ConfigException::unsupported_version(std::uint8_t version) {
  ConfigException e(ConfigError::UnsupportedConfigVersion);
  e.version_ = version;
  e.display_ = fmt::format("Unsupported config version: {}", version);
  return e;
}

ConfigException ConfigException::missing_channels(std::string subscriber, std::set<std::string> channels) {
  ConfigException e(ConfigError::MissingChannels);
  // Formatted before the moves below, which take the contents of subscriber and channels.
  e.display_ = fmt::format("Subscriber `{}` misconfigured: Channel(s) `{}` not found in config", subscriber,
                           fmt::join(channels, ", "));
  e.subscriber_ = std::move(subscriber);
  e.channels_ = std::move(channels);
  return e;
}

// Each group becomes one line of quoted names: a group of a and b, then one of c and d, gives two
// lines. The text is built before groups is moved.
ConfigException ConfigException::identical_channels(std::vector<std::vector<std::string>> groups) {
  ConfigException e(ConfigError::IdenticalChannels);
  std::vector<std::string> lines;
  for (const auto& group : groups) lines.push_back("`" + join(group) + "`");
  e.display_ = fmt::format("The following channels clobber each other\n{}\n(Fix: disable or remove duplicates).",
                           fmt::join(lines, "\n"));
  e.groups_ = std::move(groups);
  return e;
}

ConfigException ConfigException::invalid_log_level(std::string text) {
  ConfigException e(ConfigError::InvalidLogLevel);
  e.display_ = "Invalid log level `" + text + "`";
  // The offending text is returned by subscriber(), as it has no field of its own.
  e.subscriber_ = std::move(text);
  return e;
}

ConfigException ConfigException::config_reader(std::string reader_text) {
  ConfigException e(ConfigError::ConfigReader);
  e.display_ = std::move(reader_text);
  return e;
}

ConfigException ConfigException::file_io() {
  ConfigException e(ConfigError::FileIo);
  e.display_ = "File I/O error";
  return e;
}

}  // namespace quorv::logger
