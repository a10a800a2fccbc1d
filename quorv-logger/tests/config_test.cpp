/*
 * Pins down how logger configuration is read from TOML, checked for consistency and compared by
 * output destination. Small fragments are joined into whole documents, which table-driven cases
 * then load or validate; separate tests check the mapped values, the built-in configuration,
 * channel identity and the error texts. Loading and validation are distinct steps: a document can
 * load and still fail validate(), so the two tables expect different exception types.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quorv-logger/src/config.hpp"

namespace quorv::logger {
namespace {

// Joins the fragments in an order TOML needs: the version is a top-level key and must come before
// the first table header, or it would belong to that table. An empty fragment leaves a blank line,
// which is how cases omit a section.
std::string doc(const std::string& global, const std::string& subscribers, const std::string& channels,
                const std::string& version = "config-version = 1") {
  return version + "\n" + global + "\n" + subscribers + "\n" + channels + "\n";
}

// These three form a document that loads and validates; a case usually replaces or extends just
// one of them. They have no trailing newline, so whatever is appended must begin with one.
const std::string kGlobal = "[global]\ndefault-level = \"warn\"";
const std::string kSub = "[[subscriber]]\nname = \"s\"\nconnect-to = [\"console\"]";
// The last fragment in a document, so a key appended after a newline joins this table and a new
// header starts another channel.
const std::string kConsole = "[channel.console]\ntype = \"console\"";

// One document and what loading it should do. The parts are substrings that must all occur in the
// message, which leaves the rest of the wording free to change.
struct LoadCase {
  std::string name;
  std::string text;
  std::vector<std::string> message_parts;  // empty: loads
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class ConfigLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoad, LoadsOrNamesTheOffendingKey) {
  const auto& c = GetParam();
  if (c.message_parts.empty()) {
    EXPECT_NO_THROW(Config::from_str(c.text)) << c.text;
    return;
  }
  // Only ConfigLoadError is caught; an exception of another type escapes and fails the test.
  // FAIL() covers the document that loads when it should not.
  try {
    Config::from_str(c.text);
    FAIL() << "loaded: " << c.text;
  } catch (const ConfigLoadError& error) {
    for (const auto& part : c.message_parts)
      EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << error.what() << " lacks " << part;
  }
}

// Some cases mark borders. A missing section is reported as `logger`, though `[global]` is
// accepted too. An empty subscriber list loads while an absent one does not; that case is written
// by hand because `subscriber = []` must stand before the first table header. 256 is the first
// version too large for a u8. Channel types are case-sensitive. `disable` and `disabled` are two
// spellings of one key, as are `end-point` and `agent-endpoint`, so giving both is a duplicate.
// The lambda uses the case name as the test name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Documents, ConfigLoad,
    ::testing::Values(
        LoadCase{"global_section", doc(kGlobal, kSub, kConsole), {}},
        LoadCase{"logger_section", doc("[logger]\ndefault-level = 3", kSub, kConsole), {}},
        LoadCase{
            "both_sections", doc(kGlobal + "\n[logger]\ndefault-level = 3", kSub, kConsole), {"duplicate", "`logger`"}},
        LoadCase{"no_channel", doc(kGlobal, kSub, ""), {"missing", "`channel`"}},
        LoadCase{"no_subscriber", doc(kGlobal, "", kConsole), {"missing", "`subscriber`"}},
        LoadCase{"empty_subscriber_list", "config-version = 1\nsubscriber = []\n" + kGlobal + "\n" + kConsole, {}},
        LoadCase{"no_version", doc(kGlobal, kSub, kConsole, ""), {"missing", "`config-version`"}},
        LoadCase{"no_global", doc("", kSub, kConsole), {"missing", "`logger`"}},
        LoadCase{
            "no_global_level", doc("[global]\nactive-subscribers = []", kSub, kConsole), {"missing", "default-level"}},
        LoadCase{"version_256", doc(kGlobal, kSub, kConsole, "config-version = 256"), {"config-version", "u8"}},
        LoadCase{"version_string", doc(kGlobal, kSub, kConsole, "config-version = \"1\""), {"config-version"}},
        LoadCase{"no_connect_to", doc(kGlobal, "[[subscriber]]\nname = \"s\"", kConsole), {"connect-to"}},
        LoadCase{"bad_level_name",
                 doc("[global]\ndefault-level = \"loud\"", kSub, kConsole),
                 {"`loud`", "`off`, `trace`, `debug`, `info`, `warn`, `error`, `fatal`"}},
        LoadCase{"level_wrong_type", doc("[global]\ndefault-level = true", kSub, kConsole), {"default-level"}},
        LoadCase{"bad_format",
                 doc(kGlobal, kSub, kConsole + "\nformat = \"xml\""),
                 {"channel.console.format", "`text`, `pretty`, `json`, `open-telemetry`"}},
        LoadCase{"bad_type",
                 doc(kGlobal, kSub, "[channel.console]\ntype = \"Console\""),
                 {"channel.console.type", "`void`, `console`, `file`, `syslog`, `jaeger`"}},
        LoadCase{"no_type", doc(kGlobal, kSub, "[channel.console]\nformat = \"json\""), {"channel.console", "type"}},
        LoadCase{"disable_twice",
                 doc(kGlobal, kSub, kConsole + "\ndisable = true\ndisabled = true"),
                 {"duplicate", "disable"}},
        LoadCase{"jaeger_endpoint_twice",
                 doc(kGlobal, kSub,
                     kConsole + "\n[channel.j]\ntype = \"jaeger\"\nend-point = \"a\"\nagent-endpoint = \"a\""),
                 {"duplicate", "agent-endpoint"}},
        LoadCase{
            "file_without_path", doc(kGlobal, kSub, kConsole + "\n[channel.f]\ntype = \"file\""), {"missing", "path"}},
        LoadCase{"negative_max_size",
                 doc(kGlobal, kSub, kConsole + "\n[channel.f]\ntype = \"file\"\npath = \"/x\"\nmax_size = -1"),
                 {"max_size"}},
        LoadCase{"syslog_without_host",
                 doc(kGlobal, kSub, kConsole + "\n[channel.l]\ntype = \"syslog\"\nend-point = { port = 1 }"),
                 {"missing", "host"}},
        LoadCase{"syslog_number",
                 doc(kGlobal, kSub, kConsole + "\n[channel.l]\ntype = \"syslog\"\nend-point = 5"),
                 {"end-point"}},
        LoadCase{"unknown_keys_anywhere",
                 "config-version = 1\nextra = 1\n[global]\ndefault-level = 1\nx = 2\n[[subscriber]]\nname = \"s\"\n"
                 "connect-to = []\nwhat = \"y\"\n[channel.c]\ntype = \"void\"\naccepts = [\"a\"]\n",
                 {}},
        LoadCase{"not_toml", "config-version = = 1", {"line 1"}}),
    [](const auto& info) { return info.param.name; });

// One document covers the channel kinds, the alternative spellings and the values used when a key
// is left out. Several channels omit keys on purpose, so adding one to the text can remove the
// check of a default.
TEST(ConfigRead, MapsEveryKindAndDefault) {
  auto config = Config::from_str(doc("[global]\ndefault-level = \"crit\"\nactive-subscribers = [\"a\"]",
                                     "[[subscriber]]\nname = \"s\"\nconnect-to = [\"b\", \"a\", \"b\"]\n"
                                     "[[subscriber]]\nname = \"t\"\ndefault-level = 9\ninterests = [\"x=info\"]\n"
                                     "connect-to = []",
                                     "[channel.a]\ntype = \"/dev/null\"\n"
                                     "[channel.b]\ntype = \"console\"\nformat = \"plain-text\"\nlevel = \"x\"\n"
                                     "[channel.c]\ntype = \"file\"\npath = \"/tmp/${PID}\"\nmax_size = 10\n"
                                     "[channel.d]\ntype = \"syslog\"\nend-point = { host = \"h\" }\ndisabled = true\n"
                                     "[channel.e]\ntype = \"jaeger\"\nservice-name = \"svc\"\nend-point = \"x:1\"\n"
                                     "[channel.f]\ntype = \"syslog\"\nend-point = \"/dev/log\""));
  // "crit" is accepted as a spelling of fatal.
  EXPECT_EQ(level_word(config.logger.default_level), "fatal");
  ASSERT_EQ(config.subscriber.size(), 2u);
  // The list was b, a, b: it is read into a set, so order and repetition are lost. The extra
  // parentheses keep the comma in the braces from splitting the macro argument.
  EXPECT_EQ(config.subscriber[0].connect_to, (std::set<std::string>{"a", "b"}));
  // The first subscriber gives no level, so this is the default; the second gives 9, which is read
  // as off.
  EXPECT_EQ(level_word(config.subscriber[0].default_level), "info");
  EXPECT_EQ(level_word(config.subscriber[1].default_level), "off");
  EXPECT_EQ(config.subscriber[1].interests, std::vector<std::string>{"x=info"});
  // The type "/dev/null" is another spelling of void.
  EXPECT_EQ(config.channel.at("a").channel_kind(), ChannelKind::Void);
  // "plain-text" is read as Text. The same channel also has a `level` of "x", which does not stop
  // the load.
  EXPECT_EQ(std::get<ConsoleChannel>(config.channel.at("b").kind).format, OutputFormat::Text);
  const auto& file = std::get<FileChannel>(config.channel.at("c").kind);
  // Loading leaves the placeholder as written; expansion is not part of reading the file.
  EXPECT_EQ(file.path, "/tmp/${PID}");
  EXPECT_EQ(file.max_size, 10u);
  // Channel c names no format, so Json is the default for files.
  EXPECT_EQ(file.format, OutputFormat::Json);
  const auto& syslog = config.channel.at("d");
  // The document says `disabled`, the other spelling of this key.
  EXPECT_TRUE(syslog.disable);
  // Only the host was given, so the port is the default.
  EXPECT_EQ(std::get<SyslogUdp>(std::get<SyslogChannel>(syslog.kind).end_point).port, 514);
  const auto& jaeger = std::get<JaegerChannel>(config.channel.at("e").kind);
  EXPECT_EQ(jaeger.service_name, "svc");
  // Written as `end-point` in the document; both spellings fill this field.
  EXPECT_EQ(jaeger.agent_endpoint, "x:1");
  // The disabled channel d is listed along with the others.
  EXPECT_EQ(config.channel_names(), (std::set<std::string>{"a", "b", "c", "d", "e", "f"}));
}

// Numbers 1 to 6 run from trace to fatal, while 0 and the tested values above 6 mean off. The rows
// at 7 and 255 cover the first number past the range and the largest that fits in a byte.
TEST(ConfigRead, LevelTable) {
  struct Row {
    std::string value;
    std::string_view word;
  };
  // Each value is pasted into the document as TOML source, so names carry their own quotes and
  // numbers do not.
  for (const auto& row : std::vector<Row>{{"\"off\"", "off"},
                                          {"0", "off"},
                                          {"7", "off"},
                                          {"255", "off"},
                                          {"1", "trace"},
                                          {"\"trace\"", "trace"},
                                          {"2", "debug"},
                                          {"3", "info"},
                                          {"\"warn\"", "warn"},
                                          {"5", "error"},
                                          {"6", "fatal"},
                                          {"\"critical\"", "fatal"}}) {
    auto config = Config::from_str(doc("[global]\ndefault-level = " + row.value, kSub, kConsole));
    EXPECT_EQ(level_word(config.logger.default_level), row.word) << row.value;
  }
}

// Fixes the content of the built-in configuration: a change to that text has to be matched here.
// It must also pass validation, so its subscribers may name only channels it defines.
TEST(ConfigDefault, BuiltInDocument) {
  auto config = Config::from_str(kDefaultConfig);
  EXPECT_NO_THROW(config.validate());
  EXPECT_EQ(level_word(config.logger.default_level), "warn");
  // ASSERT, not EXPECT: the indexing below would run out of bounds if there were fewer
  // subscribers.
  ASSERT_EQ(config.subscriber.size(), 2u);
  EXPECT_EQ(config.subscriber[0].name, "default-subscriber");
  EXPECT_EQ(level_word(config.subscriber[0].default_level), "warn");
  EXPECT_EQ(config.subscriber[0].interests, std::vector<std::string>{"audit=info"});
  EXPECT_EQ(config.subscriber[0].connect_to, std::set<std::string>{"console"});
  EXPECT_EQ(config.subscriber[1].name, "default-tracing-subscriber");
  EXPECT_EQ(level_word(config.subscriber[1].default_level), "info");
  EXPECT_EQ(config.subscriber[1].interests, std::vector<std::string>{"audit=trace"});
  EXPECT_EQ(config.subscriber[1].connect_to, std::set<std::string>{"trace-file"});
  EXPECT_EQ(std::get<ConsoleChannel>(config.channel.at("console").kind).format, OutputFormat::Pretty);
  const auto& file = std::get<FileChannel>(config.channel.at("trace-file").kind);
  // The process id is still a placeholder at this stage.
  EXPECT_EQ(file.path, "/tmp/trace.${PID}.log");
  EXPECT_EQ(file.format, OutputFormat::Json);
  // Together with the two lookups above, the count shows that there are no further channels.
  EXPECT_EQ(config.channel.size(), 2u);
}

// A document that must load, and the outcome of validating it: no `error` means that it is valid.
// An empty `display` leaves the message unchecked and compares only the kind of error.
struct ValidateCase {
  std::string name;
  std::string text;
  std::optional<ConfigError> error;
  std::string display;  // exact text when not empty
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class ConfigValidate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ConfigValidate, Checks) {
  const auto& c = GetParam();
  // Outside the try block, so a document that does not even load fails the test and is not
  // mistaken for a validation error.
  auto config = Config::from_str(c.text);
  if (!c.error) {
    EXPECT_NO_THROW(config.validate());
    return;
  }
  try {
    config.validate();
    FAIL() << "valid: " << c.text;
  } catch (const ConfigException& error) {
    EXPECT_EQ(error.variant(), *c.error);
    if (!c.display.empty()) {
      EXPECT_EQ(std::string(error.what()), c.display);
    }
  }
}

// Two files with the same path but different formats. Unlike the fragments above, both end in a
// newline, so text added after kFileB continues channel b: a bare "disable = true" there disables
// b and not a.
const std::string kFileA = "[channel.a]\ntype = \"file\"\npath = \"/tmp/x.log\"\nformat = \"json\"\n";
const std::string kFileB = "[channel.b]\ntype = \"file\"\npath = \"/tmp/x.log\"\nformat = \"pretty\"\n";

// Two enabled channels clash when they write to the same file, Jaeger endpoint or syslog host and
// port; consoles and voids may repeat. A port left out equals an explicit 514, but a syslog
// endpoint given as text differs from a table with the same name. Disabling one of two files ends
// their clash, yet a disabled channel still satisfies a subscriber that connects to it. The last
// case has three faults at once, version 0, a shared path and a missing channel, and expects the
// version to be reported.
INSTANTIATE_TEST_SUITE_P(
    Documents, ConfigValidate,
    ::testing::Values(
        ValidateCase{"version_2", doc(kGlobal, kSub, kConsole, "config-version = 2"),
                     ConfigError::UnsupportedConfigVersion, "Unsupported config version: 2"},
        ValidateCase{"same_file_path", doc(kGlobal, kSub, kConsole + "\n" + kFileA + kFileB),
                     ConfigError::IdenticalChannels,
                     "The following channels clobber each other\n`a, b`\n(Fix: disable or remove duplicates)."},
        ValidateCase{"same_file_path_one_disabled",
                     doc(kGlobal, kSub, kConsole + "\n" + kFileA + kFileB + "disable = true"), std::nullopt, ""},
        ValidateCase{"two_consoles_two_voids",
                     doc(kGlobal, kSub,
                         kConsole + "\n[channel.c2]\ntype = \"console\"\n[channel.v1]\ntype = \"void\"\n"
                                    "[channel.v2]\ntype = \"yeet\""),
                     std::nullopt, ""},
        ValidateCase{"jaeger_same_endpoint",
                     doc(kGlobal, kSub,
                         kConsole + "\n[channel.j1]\ntype = \"jaeger\"\nservice-name = \"a\"\n"
                                    "[channel.j2]\ntype = \"jaeger\"\nservice-name = \"b\""),
                     ConfigError::IdenticalChannels, ""},
        ValidateCase{"syslog_text_and_table",
                     doc(kGlobal, kSub,
                         kConsole + "\n[channel.l1]\ntype = \"syslog\"\nend-point = \"x\"\n"
                                    "[channel.l2]\ntype = \"syslog\"\nend-point = { host = \"x\" }"),
                     std::nullopt, ""},
        ValidateCase{"syslog_same_table",
                     doc(kGlobal, kSub,
                         kConsole + "\n[channel.l1]\ntype = \"syslog\"\nend-point = { host = \"x\" }\n"
                                    "[channel.l2]\ntype = \"syslog\"\nend-point = { host = \"x\", port = 514 }"),
                     ConfigError::IdenticalChannels, ""},
        ValidateCase{"missing_channel",
                     doc(kGlobal, "[[subscriber]]\nname = \"s\"\nconnect-to = [\"console\", \"nowhere\"]", kConsole),
                     ConfigError::MissingChannels,
                     "Subscriber `s` misconfigured: Channel(s) `nowhere` not found in config"},
        ValidateCase{"disabled_channel_counts",
                     doc(kGlobal, kSub, "[channel.console]\ntype = \"console\"\ndisable = true"), std::nullopt, ""},
        ValidateCase{"version_checked_first",
                     doc(kGlobal, "[[subscriber]]\nname = \"s\"\nconnect-to = [\"nowhere\"]", kFileA + kFileB,
                         "config-version = 0"),
                     ConfigError::UnsupportedConfigVersion, ""}),
    [](const auto& info) { return info.param.name; });

// Clashes are reported as whole groups, not pairs, and for all destinations in one error. Channels
// a, b and c share a path; d and e both leave out the endpoint and so meet at the same default.
TEST(ConfigValidate, GroupsListEveryChannelOfADestination) {
  auto config = Config::from_str(doc(kGlobal, kSub,
                                     kConsole + "\n" + kFileA + kFileB +
                                         "[channel.c]\ntype = \"file\"\npath = \"/tmp/x.log\"\n"
                                         "[channel.d]\ntype = \"jaeger\"\n[channel.e]\ntype = \"jaeger\"\n"));
  try {
    config.validate();
    FAIL();
  } catch (const ConfigException& error) {
    auto groups = error.groups();
    // Sorted within each group and then across groups, so the test does not depend on the order in
    // which they are reported. `groups` is a copy, which makes sorting it possible.
    for (auto& group : groups) std::sort(group.begin(), group.end());
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"d", "e"}}));
  }
}

// Equality means writing to the same destination. File format, size limit and Jaeger service name
// play no part, while the path, the endpoint and the syslog port do.
TEST(ChannelIdentity, EqualityAndHashFollowTheDestination) {
  Channel json_file{FileChannel{"/tmp/a", std::nullopt, OutputFormat::Json}};
  Channel pretty_file{FileChannel{"/tmp/a", 5, OutputFormat::Pretty}};
  Channel other_file{FileChannel{"/tmp/b", std::nullopt, OutputFormat::Json}};
  // Same path as json_file; the trailing `true` disables the channel.
  Channel disabled_file{FileChannel{"/tmp/a", std::nullopt, OutputFormat::Json}, true};
  Channel console{ConsoleChannel{}};
  Channel jaeger_a{JaegerChannel{"one", "x"}};
  Channel jaeger_b{JaegerChannel{"two", "x"}};
  Channel syslog_text{SyslogChannel{std::string("x")}};
  Channel syslog_udp{SyslogChannel{SyslogUdp{"x", 514}}};
  Channel syslog_udp_port{SyslogChannel{SyslogUdp{"x", 515}}};

  EXPECT_TRUE(json_file == pretty_file);
  // Equal channels must hash alike, or a hash container could keep them in different buckets and
  // miss the match.
  EXPECT_EQ(std::hash<Channel>{}(json_file), std::hash<Channel>{}(pretty_file));
  EXPECT_TRUE(jaeger_a == jaeger_b);
  EXPECT_EQ(std::hash<Channel>{}(jaeger_a), std::hash<Channel>{}(jaeger_b));
  EXPECT_FALSE(json_file == other_file);
  EXPECT_FALSE(json_file == disabled_file);
  // A disabled channel is not equal even to itself, and neither is a console. Equality here is
  // therefore not reflexive, and a lookup by equality cannot find such a channel.
  EXPECT_FALSE(disabled_file == disabled_file);
  EXPECT_FALSE(console == console);
  // The same "x" as text and as a UDP host are different kinds of endpoint and do not match.
  EXPECT_FALSE(syslog_text == syslog_udp);
  EXPECT_FALSE(syslog_udp == syslog_udp_port);
  // A separately built channel with the same host and port is equal, so the values are compared
  // and not the object's identity. The inner parentheses protect the commas from the macro.
  EXPECT_TRUE((syslog_udp == Channel{SyslogChannel{SyslogUdp{"x", 514}}}));
}

// Compares complete messages, so any change of wording or punctuation shows up here. Each
// temporary exception lives until its comparison is done, which keeps the pointer from what()
// valid.
TEST(ConfigErrors, FixedTexts) {
  EXPECT_STREQ(ConfigException::invalid_log_level("loud").what(), "Invalid log level `loud`");
  EXPECT_STREQ(ConfigException::file_io().what(), "File I/O error");
  // Several missing names are joined with a comma and a space inside one pair of backquotes.
  EXPECT_STREQ(ConfigException::missing_channels("s", {"x", "y"}).what(),
               "Subscriber `s` misconfigured: Channel(s) `x, y` not found in config");
}

}  // namespace
}  // namespace quorv::logger
