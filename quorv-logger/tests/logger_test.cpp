/*
 * Exercises placeholder expansion, directive filtering, logger construction and real log output,
 * mostly by writing a configuration into a per-test directory, starting a logger from it and
 * reading back what its channels wrote. The usual path is builder, configuration file, build,
 * validate_and_start, then free functions such as info and warn, which reach whichever subscriber
 * is installed globally. That subscriber is process-wide state, so the fixture clears it after
 * each test, and the case that installs one inside a loop clears it between rounds. Failed starts
 * are judged by the exception and by the state of the files left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorv-logger/src/event.hpp"
#include "quorv-logger/src/filter.hpp"
#include "quorv-logger/src/logger.hpp"
#include "quorv-logger/src/substitute.hpp"
#include "quorv-logger/src/trace.hpp"

namespace quorv::logger {
namespace {

namespace fs = std::filesystem;

struct SubstitutionCase {
  std::string text;
  Substitutions values;
  std::string expected;
};

// A bare `$NAME` takes the whole run of name characters, so `$PIDX` looks up PIDX and does not
// fall back to PID followed by an X. A name without a value stays exactly as written, braces
// included. In `$$PID` the first dollar has no name after it and stays, while the second starts a
// placeholder, which gives `$4242`.
TEST(Substitution, ExpandsNamesThatHaveValues) {
  const Substitutions pid{{"PID", "4242"}};
  for (const auto& c : std::vector<SubstitutionCase>{
           {"/tmp/trace.${PID}.log", pid, "/tmp/trace.4242.log"},
           {"/tmp/$PID/x", pid, "/tmp/4242/x"},
           {"$PIDX", pid, "$PIDX"},  // one name, PIDX, which has no value
           {"$PIDX", {{"PIDX", "1"}, {"PID", "2"}}, "1"},
           {"${PID", pid, "${PID"},  // unclosed: not a placeholder
           {"${PID}x${PID}", pid, "4242x4242"},
           {"/tmp/$HOME/x.log", pid, "/tmp/$HOME/x.log"},
           {"/tmp/${HOME}/x.log", pid, "/tmp/${HOME}/x.log"},
           {"$", pid, "$"},
           {"${}$-$/", pid, "${}$-$/"},
           {"$$PID", pid, "$4242"},
           {"$A", {{"A", "$PID"}, {"PID", "no"}}, "$PID"},  // values are not expanded again
       }) {
    // The input is added to the message because all rows fail at the same source line.
    EXPECT_EQ(expand_placeholders(c.text, c.values), c.expected) << c.text;
  }
}

// The name comes back without dollar or braces, and no values are consulted. A name may begin with
// a digit, as `$1b` shows. An unclosed `${b/` and a lone `$` give nothing, matching the forms that
// expansion leaves as text.
TEST(Substitution, FindsTheFirstPlaceholder) {
  EXPECT_EQ(first_placeholder("/etc/${SYSCONF}/$X"), "SYSCONF");
  EXPECT_EQ(first_placeholder("/a/$1b/c"), "1b");
  EXPECT_EQ(first_placeholder("/a/${b/$"), std::nullopt);
  EXPECT_EQ(first_placeholder("/plain/path"), std::nullopt);
}

struct FilterCase {
  std::vector<std::string> directives;
  // Level and target of the event being tested, not of a directive.
  Level level;
  std::string target;
  bool enabled;
};

// A directive matches when its target is a prefix of the event's target. With `nested`,
// `quorv::fs::inner` matches both `quorv=error` and `quorv::fs=debug`; the longer one wins and
// lets Debug through. `aud` is shorter than `audit`, so the bare `warn` decides and Info is
// rejected. A target without a level, as in `audit`, admits everything down to Trace.
TEST(Filter, LongestMatchingTargetDecides) {
  using enum Level;
  const std::vector<std::string> audit{"warn", "audit=info"};
  const std::vector<std::string> nested{"info", "quorv=error", "quorv::fs=debug"};
  for (const auto& c : std::vector<FilterCase>{
           {audit, Info, "audit:quarantine", true},
           {audit, Warn, "audit:quarantine", true},
           {audit, Debug, "audit:quarantine", false},
           {audit, Info, "quorv::fs", false},
           {audit, Warn, "quorv::fs", true},
           {audit, Error, "anything", true},
           {audit, Info, "aud", false},
           {nested, Info, "other", true},
           {nested, Warn, "quorv::vey", false},
           {nested, Error, "quorv::vey", true},
           {nested, Debug, "quorv::fs::inner", true},
           {{"off", "audit"}, Trace, "audit:quarantine", true},
           {{"off", "audit"}, Error, "quorv", false},
           {{"info", "audit=off"}, Error, "audit:x", false},
           {{"audit=info"}, Error, "quorv", false},  // no directive matches: off
           {{"error", "info"}, Info, "x", true},     // the later bare level replaces the earlier
       }) {
    // Directives accumulate in a filter, so each row needs a fresh one.
    Filter filter;
    for (const auto& d : c.directives) filter.add_directive(d);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
        << ::testing::PrintToString(c.directives) << " " << level_name(c.level) << " " << c.target;
  }
}

TEST(Filter, RejectsMalformedDirectives) {
  // In order: an unknown level, an empty target, a space in the target, nothing after the equals
  // sign, and empty text. `audit` without an equals sign is accepted, so it is the dangling `=`
  // that makes `audit=` malformed.
  for (std::string bad : {"audit=loud", "=info", "a b=info", "audit=", ""}) {
    Filter filter;
    EXPECT_THROW(filter.add_directive(bad), FilterParseError) << bad;
  }
}

// Removes the installed subscriber and stops trace export after each test.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel runs of the binary, and the test name separates tests
    // within one run.
    dir_ = fs::temp_directory_path() / ("quorv-logger-test-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left a directory under a process id that is now
    // reused.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The subscriber outlives the guard a test holds, so without this the next test's start would
    // fail because one is already installed.
    set_global_subscriber(nullptr);
    shutdown_tracer_provider();
    fs::remove_all(dir_);
  }

  // Each call overwrites the same logger.toml, so only the last text written exists. The temporary
  // stream closes at the end of its statement, which flushes the text before the path is returned.
  fs::path write_config(const std::string& text) {
    auto path = dir_ / "logger.toml";
    std::ofstream(path) << text;
    return path;
  }

  // A file that cannot be opened reads as an empty string, so a caller that cares about existence
  // has to check it separately.
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Every line is parsed by itself, so a record broken over two lines, or two records run together
  // on one, throws from parse and fails the test. A missing file gives an empty list.
  static std::vector<nlohmann::json> json_lines(const fs::path& path) {
    std::vector<nlohmann::json> out;
    std::istringstream text(read(path));
    for (std::string line; std::getline(text, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The argument has to begin with a table header, because bare keys at its start would become
  // part of `[global]`. PID is fixed at 4242 so that tests can predict file names, and DIR leads
  // into the test's own directory.
  Logger logger_for(const std::string& channels_and_subscribers) {
    std::string text = "config-version = 1\n[global]\ndefault-level = \"info\"\n" + channels_and_subscribers;
    return LoggerBuilder::defaults()
        .add_substitution("DIR", dir_.string())
        .add_substitution("PID", 4242)
        .from_file(write_config(text))
        .build();
  }

  fs::path dir_;
};

TEST_F(LoggerTest, BuildWithoutSourceUsesTheBuiltInDocument) {
  auto logger = LoggerBuilder::defaults().global().build();
  // source() is a variant: it holds the document text here, and a path when from_file was called.
  EXPECT_EQ(std::get<std::string>(logger.source()), std::string(kDefaultConfig));
  EXPECT_TRUE(logger.substitutions().empty());
  EXPECT_EQ(logger.config().subscriber.size(), 2u);
}

TEST_F(LoggerTest, SubstitutionsUseDisplayFormAndReplace) {
  auto builder = LoggerBuilder::defaults();
  // Before the first call both settings are empty optionals, which differs from a map with no
  // entries: the path lookup treats the two states differently.
  EXPECT_FALSE(builder.substitutions().has_value());
  EXPECT_FALSE(builder.global_mark().has_value());
  builder.global().add_substitution("PID", 4242).add_substitution("LOG_DIR", fs::path("/var/log/q"));
  // The second PID replaces 4242 instead of being ignored. The path value is stored as
  // `/var/log/q`, without the quotes that streaming an fs::path would add.
  builder.add_substitution(std::string("PID"), 17);
  EXPECT_EQ(*builder.substitutions(), (Substitutions{{"PID", "17"}, {"LOG_DIR", "/var/log/q"}}));
  EXPECT_EQ(builder.global_mark(), true);
}

// Without a single add_substitution call there is no map to look in, so the error concerns the key
// and not the file. One unrelated entry is enough to change that, as the next test shows.
TEST_F(LoggerTest, ConfigPathPlaceholderWithoutAnySubstitutionFailsTheLookup) {
  try {
    LoggerBuilder::defaults().from_file("${SYSCONF}/x.toml").build();
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "error looking key 'SYSCONF' up: Context map isn't initialized SYSCONF");
    try {
      // This throws only if a cause is attached, so reaching the line after it means the nested
      // error was lost.
      std::rethrow_if_nested(error);
      FAIL() << "no cause";
    } catch (const LoggerError& cause) {
      EXPECT_EQ(cause.variant(), Error::ContextMapNotInitialized);
      EXPECT_EQ(cause.payload(), "SYSCONF");
    }
  }
}

// The PID entry creates the map, so the unknown SYSCONF is left in the path as text and opening
// that literal name gives ENOENT. The outer error names the path and the nested one carries the
// system code.
TEST_F(LoggerTest, UnknownPlaceholderStaysAndTheReadFails) {
  try {
    LoggerBuilder::defaults().add_substitution("PID", 1).from_file("${SYSCONF}/x.toml").build();
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Config file `${SYSCONF}/x.toml`");
    try {
      std::rethrow_if_nested(error);
      FAIL() << "no cause";
    } catch (const IoError& cause) {
      EXPECT_EQ(cause.code().value(), ENOENT);
      EXPECT_STREQ(cause.what(), "No such file or directory (os error 2)");
    }
  }
}

TEST_F(LoggerTest, ConfigPathIsExpandedAndParseErrorsPassUnchanged) {
  // A document with only the version key is incomplete. Its error arrives as ConfigLoadError
  // itself, not as the cause inside another exception as for a file that cannot be read.
  write_config("config-version = 1\n");
  EXPECT_THROW(LoggerBuilder::defaults().add_substitution("D", dir_.string()).from_file("$D/logger.toml").build(),
               ConfigLoadError);
  write_config(std::string(kDefaultConfig));
  auto logger = LoggerBuilder::defaults().add_substitution("D", dir_.string()).from_file("${D}/logger.toml").build();
  // The source keeps the path as it was given, although the file was found through the expanded
  // form.
  EXPECT_EQ(std::get<fs::path>(logger.source()), fs::path("${D}/logger.toml"));
  EXPECT_EQ(logger.substitutions().at("D"), dir_.string());
}

TEST_F(LoggerTest, FileChannelReceivesFilteredJsonLines) {
  fs::path file = dir_ / "trace.4242.log";
  // The file starts out non-empty, so a size of zero after the start can come only from
  // truncation.
  std::ofstream(file) << "old content that start truncates\n";
  auto logger = logger_for(R"(
[[subscriber]]
name = "s"
default-level = "warn"
interests = ["audit=info"]
connect-to = ["f"]
[channel.f]
type = "file"
path = "${DIR}/trace.${PID}.log"
)");
  auto guard = logger.validate_and_start();
  EXPECT_EQ(fs::file_size(file), 0u);
  // The prefix `audit` matches this target and admits Info, although the subscriber's default is
  // warn. The newline in the message has to be escaped, or the record would take two lines.
  info("audit:quarantine", "Suspicious file quarantined: a\nb",
       {{"file", std::string("docs/a.txt")}, {"pid", std::int64_t{42}}});
  // These two are dropped by different directives: `quorv::fs` falls to the default warn, which
  // excludes Info, while `audit=info` excludes Debug.
  info("quorv::fs", "not passed");
  debug("audit:quarantine", "never delivered");
  // The name is set from inside the new thread because it applies to the calling thread. The join
  // makes the warn call finish before the file is read.
  std::thread([] {
    set_current_thread_name("quorv-ai-workload");
    warn("quorv::fs", "passed", {{"ok", true}});
  }).join();

  auto lines = json_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["target"], "audit:quarantine");
  EXPECT_EQ(lines[0]["fields"]["message"], "Suspicious file quarantined: a\nb");
  EXPECT_EQ(lines[0]["fields"]["file"], "docs/a.txt");
  EXPECT_EQ(lines[0]["fields"]["pid"], 42);
  EXPECT_EQ(lines[1]["level"], "WARN");
  EXPECT_EQ(lines[1]["threadName"], "quorv-ai-workload");
  EXPECT_EQ(lines[1]["fields"]["ok"], true);

  guard = LoggerGuard();  // the old guard goes; events still reach the file
  warn("x", "after the guard");
  EXPECT_EQ(json_lines(file).size(), 3u);
}

TEST_F(LoggerTest, TextFormatsEscapeControlCharacters) {
  // Two channels receive the same event, so one call tests both text formats.
  auto logger = logger_for(R"(
[[subscriber]]
name = "s"
connect-to = ["t", "p"]
[channel.t]
type = "file"
path = "${DIR}/text.log"
format = "plain"
[channel.p]
type = "file"
path = "${DIR}/pretty.log"
format = "pretty"
)");
  auto guard = logger.validate_and_start();
  {
    // The span must be open while the event is logged, since both formats are expected to show its
    // name.
    Span span("quorv::vey::storage", Level::Info, "mount", {{"device", std::string("/dev/x")}});
    // After its newline the message looks like a log record of its own, and it ends with a
    // terminal colour sequence. Both must come out as visible escapes, in the message and in the
    // field value alike.
    info("audit:quarantine", "name\n2026-01-01T00:00:00Z  INFO forged\x1b[31m", {{"file", std::string("a\r\nb\"c")}});
  }
  std::string text = read(dir_ / "text.log");
  // One event, so the only newline is the one that ends the record.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("name\\n2026-01-01T00:00:00Z  INFO forged\\x1b[31m"), std::string::npos) << text;
  // A string field is quoted as well as escaped, so its inner quote gains a backslash; the message
  // has no such quotes.
  EXPECT_NE(text.find("\"a\\r\\nb\\\"c\""), std::string::npos) << text;
  EXPECT_NE(text.find("mount"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO"), std::string::npos) << text;

  std::string pretty = read(dir_ / "pretty.log");
  // Only the raw newline inside the message is ruled out here; newlines are not counted for this
  // format.
  EXPECT_EQ(pretty.find("name\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("logger_test.cpp:"), std::string::npos) << pretty;
  // These escape bytes are the format's own styling, written even though the channel is a file.
  // Those in event data are still escaped.
  EXPECT_NE(pretty.find("in\x1b[0m \x1b[1mmount"), std::string::npos) << pretty;
}

TEST_F(LoggerTest, DisabledFileChannelCreatesNothing) {
  auto logger = logger_for(R"(
[[subscriber]]
name = "s"
connect-to = ["f", "v", "l"]
[channel.f]
type = "file"
path = "${DIR}/off.log"
disable = true
[channel.v]
type = "abyss"
[channel.l]
type = "syslog"
end-point = "/dev/log"
)");
  auto guard = logger.validate_and_start();
  error("x", "goes nowhere");
  // Checked after an event was sent, so a file opened on first write would be noticed too.
  EXPECT_FALSE(fs::exists(dir_ / "off.log"));
}

// Every failing start leaves existing log files as they were and creates none.
TEST_F(LoggerTest, FailedStartTruncatesAndCreatesNothing) {
  // keep.log exists before each round and fresh.log does not, so the pair reveals both truncation
  // and creation. Both channels are valid in each case; the fault lies elsewhere in the
  // configuration or in the process.
  const std::string files = R"(
[channel.keep]
type = "file"
path = "${DIR}/keep.log"
[channel.fresh]
type = "file"
path = "${DIR}/fresh.log"
)";
  const std::string both = R"(
[[subscriber]]
name = "a"
connect-to = ["keep", "fresh"]
)";
  struct Case {
    std::string name;
    std::string config;
    // When true, a subscriber is installed before the start, so the configuration is good and the
    // process state causes the failure.
    bool preinstall;
    std::function<void(const std::exception&)> check;
  };
  auto is_logger_error = [](Error variant) {
    // The variant is captured by value because the returned checker outlives this call. ASSERT_NE
    // leaves the checker before a null pointer would be dereferenced.
    return [variant](const std::exception& e) {
      auto* error = dynamic_cast<const LoggerError*>(&e);
      ASSERT_NE(error, nullptr) << e.what();
      EXPECT_EQ(error->variant(), variant);
    };
  };
  const std::vector<Case> cases{
      {"open-telemetry file",
       both + "[[subscriber]]\nname = \"b\"\nconnect-to = [\"otel\"]\n" + files +
           "[channel.otel]\ntype = \"file\"\npath = \"${DIR}/otel.log\"\nformat = \"open-telemetry\"\n",
       false, is_logger_error(Error::OpenTelemetryFormatNotSupported)},
      {"bad interest", both + "[[subscriber]]\nname = \"b\"\ninterests = [\"audit=loud\"]\nconnect-to = []\n" + files,
       false,
       [](const std::exception& e) { EXPECT_NE(dynamic_cast<const FilterParseError*>(&e), nullptr) << e.what(); }},
      {"unreadable path",
       both + files + "[[subscriber]]\nname = \"b\"\nconnect-to = [\"bad\"]\n" +
           "[channel.bad]\ntype = \"file\"\npath = \"${DIR}/no/such/dir.log\"\n",
       false,
       [&](const std::exception& e) {
         // The message shows the path after `${DIR}` was expanded.
         EXPECT_EQ(std::string(e.what()), "Failed to create log file: " + (dir_ / "no/such/dir.log").string());
       }},
      {"subscriber installed", both + files, true,
       [](const std::exception& e) { EXPECT_NE(std::string(e.what()).find("already been set"), std::string::npos); }},
  };
  // Ignores events; it serves as a recognisable pointer that a failed start must leave installed.
  struct Quiet : Subscriber {
    void on_event(const Event&) override {}
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten in each round so that damage from one case cannot show up in the next.
    std::ofstream(dir_ / "keep.log") << "earlier log\n";
    auto installed = std::make_shared<Quiet>();
    if (c.preinstall) set_global_subscriber(installed);
    auto logger = logger_for(c.config);
    try {
      auto guard = logger.validate_and_start();
      ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
      c.check(e);
    }
    EXPECT_EQ(read(dir_ / "keep.log"), "earlier log\n");
    EXPECT_FALSE(fs::exists(dir_ / "fresh.log"));
    EXPECT_FALSE(fs::exists(dir_ / "otel.log"));
    // A failed start leaves the global slot as it found it: the same pointer, or none.
    EXPECT_EQ(global_subscriber(), c.preinstall ? installed : nullptr);
    // Keeps the rounds independent whatever their order, since a leftover subscriber would make
    // any later start fail.
    set_global_subscriber(nullptr);
  }
}

TEST_F(LoggerTest, SecondStartFailsAndKeepsTheFirst) {
  auto logger = logger_for(
      "[[subscriber]]\nname = \"s\"\nconnect-to = [\"f\"]\n"
      "[channel.f]\ntype = \"file\"\npath = \"${DIR}/one.log\"\n");
  auto guard = logger.validate_and_start();
  auto first = global_subscriber();
  warn("x", "one");
  // The same logger is started again, so its file is the one at risk. Finding both records at the
  // end shows that the refused start neither truncated one.log nor redirected events.
  EXPECT_THROW(logger.validate_and_start(), std::runtime_error);
  EXPECT_EQ(global_subscriber(), first);
  warn("x", "two");
  EXPECT_EQ(json_lines(dir_ / "one.log").size(), 2u);
}

TEST_F(LoggerTest, LogFileMustBeARegularFileReachedWithoutLinks) {
  fs::path target = dir_ / "target";
  // Known content behind the link shows whether it was followed and truncated before the refusal.
  std::ofstream(target) << "precious\n";
  fs::create_symlink(target, dir_ / "link.log");
  // Opening a FIFO for writing can block until a reader appears, so this entry also shows that the
  // start does not wait.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.log").c_str(), 0600), 0);
  fs::create_directory(dir_ / "dir.log");
  for (std::string name : {"link.log", "fifo.log", "dir.log"}) {
    SCOPED_TRACE(name);
    auto logger = logger_for(
        "[[subscriber]]\nname = \"s\"\nconnect-to = [\"f\"]\n"
        "[channel.f]\ntype = \"file\"\npath = \"${DIR}/" +
        name + "\"\n");
    try {
      logger.validate_and_start();
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to create log file: " + (dir_ / name).string());
    }
  }
  EXPECT_EQ(read(target), "precious\n");
}

TEST_F(LoggerTest, NewLogFileIsPrivate) {
  auto logger = logger_for(
      "[[subscriber]]\nname = \"s\"\nconnect-to = [\"f\"]\n"
      "[channel.f]\ntype = \"file\"\npath = \"${DIR}/$HOME/new.log\"\n");
  // HOME has no value here, so `$HOME` is a literal directory name. It must exist before the
  // start, because a missing parent directory makes the start fail.
  fs::create_directory(dir_ / "$HOME");
  auto guard = logger.validate_and_start();
  // The mask keeps the nine read, write and execute bits, which must equal 0600.
  EXPECT_EQ(fs::status(dir_ / "$HOME/new.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LoggerTest, SharedFileChannelIsOpenedOnce) {
  auto logger = logger_for(R"(
[[subscriber]]
name = "a"
connect-to = ["f"]
[[subscriber]]
name = "b"
default-level = "off"
interests = ["audit=info"]
connect-to = ["f"]
[channel.f]
type = "file"
path = "${DIR}/shared.log"
)");
  auto guard = logger.validate_and_start();
  // Passes only `a`, which takes its info level from the global default; `b` is off for this
  // target. One line here and two for the next event make three, and two separate handles on the
  // file could overwrite each other's records.
  warn("x", "first");
  info("audit:quarantine", "second");  // passes both subscribers: two lines
  auto lines = json_lines(dir_ / "shared.log");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["fields"]["message"], "first");
  EXPECT_EQ(lines[2]["fields"]["message"], "second");
}

TEST_F(LoggerTest, ConcurrentEventsAndSpansKeepLinesWhole) {
  auto logger = logger_for(
      "[[subscriber]]\nname = \"s\"\nconnect-to = [\"f\"]\n"
      "[channel.f]\ntype = \"file\"\npath = \"${DIR}/busy.log\"\n");
  auto guard = logger.validate_and_start();
  constexpr int kThreads = 8;
  constexpr int kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int k = 0; k < kEvents; ++k) {
        // Span and message both identify the thread: thread 3 writes a message of `d`, and 'd' -
        // 'a' is 3. A line mixing two threads' data would break that match, and the 8 * 200 = 1600
        // count would expose a lost one.
        Span span("quorv::fs", Level::Info, "task", {{"thread", std::int64_t{t}}});
        info("quorv::fs", std::string(300, static_cast<char>('a' + t)), {{"k", std::int64_t{k}}});
      }
    });
  for (auto& thread : threads) thread.join();
  auto lines = json_lines(dir_ / "busy.log");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents));
  for (const auto& line : lines) {
    auto message = line["fields"]["message"].get<std::string>();
    EXPECT_EQ(message[0] - 'a', line["span"]["thread"].get<int>());
  }
}

// Integers widen to 64 bits but keep their signedness, and float becomes double; 0.5 is exact in
// both, so plain equality works. A string literal could convert to bool through its pointer, so
// the `text` entry checks that it becomes a string.
TEST(Fields, ValuesKeepTheirKind) {
  const std::uint32_t uid = 1000;
  const std::string_view view = "v";
  const std::vector<Field> fields{{"uid", uid},    {"pid", -5},   {"size", std::size_t{7}},
                                  {"ratio", 0.5f}, {"ok", false}, {"text", "literal"},
                                  {"view", view}};
  EXPECT_EQ(std::get<std::uint64_t>(fields[0].value), 1000u);
  EXPECT_EQ(std::get<std::int64_t>(fields[1].value), -5);
  EXPECT_EQ(std::get<std::uint64_t>(fields[2].value), 7u);
  EXPECT_EQ(std::get<double>(fields[3].value), 0.5);
  EXPECT_EQ(std::get<bool>(fields[4].value), false);
  EXPECT_EQ(std::get<std::string>(fields[5].value), "literal");
  EXPECT_EQ(std::get<std::string>(fields[6].value), "v");
}

TEST(LoggerErrorTexts, FixedTexts) {
  EXPECT_STREQ(LoggerError::config().what(), "Configuration Error");
  EXPECT_STREQ(LoggerError::already_initialized().what(), "Logging subscriber registry is already initialized");
  EXPECT_STREQ(LoggerError::failure().what(), "General Failure (blue-screened the logging facility)");
  EXPECT_STREQ(LoggerError::invalid_logger_index(3).what(), "Invalid logger index (out of bounds) 3");
  EXPECT_STREQ(LoggerError::context_map_not_initialized("PID").what(), "Context map isn't initialized PID");
  EXPECT_STREQ(LoggerError::reload_error("boom").what(), "Layer reload error: boom");
  EXPECT_STREQ(LoggerError::global_subscriber().what(), "Logging subscriber registry is not initialized");
  EXPECT_STREQ(LoggerError::open_telemetry_format_not_supported().what(),
               "Open Telemetry format is not supported on this channel type");
  // Pins the enumerator's number, so inserting another one before it is noticed.
  EXPECT_EQ(static_cast<int>(Error::OpenTelemetryFormatNotSupported), 7);
}

}  // namespace
}  // namespace quorv::logger
