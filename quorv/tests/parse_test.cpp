// The records that parsing the command line produces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorv/src/vey/cli/module.hpp"

namespace {

using namespace quorv::vey;
using cli::CommandLineWrapper;
using cli::parse_command_line;

// Command lines go through parse_command_line, and the typed records that come back are compared
// field by field with what the arguments should give. parse() puts the program name in front, as
// in a real argument vector, and passes false for both flags. The result keeps its command in a
// variant, and as() opens one variant level at a time, so the tests nest it: the inner call picks
// the command group, the outer one the operation within it. What as() returns is a reference into
// its argument, so the parsed wrapper has to outlive it or the record has to be copied.
CommandLineWrapper parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quorv");
  return parse_command_line(args, false, false);
}

// T is named by the caller and V deduced. A variant holding another alternative throws, which ends
// the test with a failure instead of dereferencing null.
template <class T, class V>
const T& as(const V& v) {
  const T* p = std::get_if<T>(&v);
  if (p == nullptr) throw std::runtime_error("unexpected variant");
  return *p;
}

TEST(ParseCommandLine, FilesystemMount) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> opts;
    std::string source, mount_point;
    bool log, dac;
    std::optional<std::string> source_driver, storage_driver;
  };
  // Each -o takes exactly one value: in the first case "a" becomes the option while "b" and "c"
  // stay positional. Values are split at commas and repeated options add up in order, so
  // "ro,noatime" followed by "x" gives three entries.
  const std::vector<Case> cases = {
      {{"-o", "a", "b", "c"}, {"a"}, "b", "c", false, false, {}, {}},
      {{"src", "mnt"}, {}, "src", "mnt", false, false, {}, {}},
      {{"-o", "ro,noatime", "-o", "x", "/dev/sdb1", "/mnt/p"},
       {"ro", "noatime", "x"},
       "/dev/sdb1",
       "/mnt/p",
       false,
       false,
       {},
       {}},
      {{"--dac", "--use-unstable", "-l", "--source-driver", "s", "--storage-driver", "t", "src", "mnt"},
       {},
       "src",
       "mnt",
       true,
       true,
       "s",
       "t"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"filesystem", "mount"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Kept in a named variable because m below refers into it.
    const auto w = parse(args);
    const auto& m = as<fs::cli::Mount>(as<cli::FilesystemOperation>(w.cmd));
    EXPECT_EQ(m.opts, c.opts);
    EXPECT_EQ(m.source, c.source);
    EXPECT_EQ(m.mount_point, c.mount_point);
    EXPECT_EQ(m.log, c.log);
    EXPECT_EQ(m.dac, c.dac);
    // The table has no column for use_unstable. This works because the cases give --dac and
    // --use-unstable together or not at all, so a case with just one of them needs its own field.
    EXPECT_EQ(m.use_unstable, c.dac);
    EXPECT_EQ(m.source_driver, c.source_driver);
    EXPECT_EQ(m.storage_driver, c.storage_driver);
  }
}

TEST(ParseCommandLine, FilesystemMkfsAndUmount) {
  auto w = parse({"filesystem", "mkfs", "/dev/sdb"});
  auto mk = as<fs::cli::MKFS>(as<cli::FilesystemOperation>(w.cmd));
  EXPECT_EQ(mk.target, "/dev/sdb");
  EXPECT_EQ(mk.backend, std::nullopt);
  EXPECT_EQ(mk.source, std::nullopt);
  // With no -o, mkfs fills in these three options itself, in this order.
  EXPECT_EQ(mk.options, (std::vector<std::pair<std::string, std::string>>{
                            {"quiet", "true"}, {"force", "true"}, {"defaults", "true"}}));

  w = parse({"filesystem", "mkfs", "-D", "key-value", "-s", "/src", "-o", "a=b,c", "/dev/sdb"});
  mk = as<fs::cli::MKFS>(as<cli::FilesystemOperation>(w.cmd));
  EXPECT_EQ(mk.backend, fs::cli::Backend::KeyValue);
  EXPECT_EQ(mk.source, std::filesystem::path("/src"));
  // Given options replace the defaults instead of joining them. "a=b,c" is split at the comma, and
  // "c", having no equals sign, gets the value "true".
  EXPECT_EQ(mk.options, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"c", "true"}}));

  w = parse({"filesystem", "umount", "/mnt/x"});
  EXPECT_EQ(as<fs::cli::Umount>(as<cli::FilesystemOperation>(w.cmd)).target, "/mnt/x");
}

TEST(ParseCommandLine, Rectify) {
  // The position of a flag decides where it lands: -a and -l before "now" go to op.show, while -d
  // and -n after it go to the subcommand. The path is stored in both records.
  auto w = parse({"rectify", "/p", "-a", "-l", "now", "-d", "5", "-n"});
  // A copy, so w can be parsed into again further down.
  auto op = as<recover::cli::Operation>(w.cmd);
  EXPECT_EQ(op.path, "/p");
  EXPECT_TRUE(op.show.all);
  EXPECT_TRUE(op.show.long_);
  EXPECT_FALSE(op.show.verbose);
  ASSERT_TRUE(op.sub);
  // Refers into op.sub and is valid only until op is assigned again.
  const auto& now = as<recover::cli::Now>(*op.sub);
  EXPECT_EQ(now.path, "/p");
  EXPECT_EQ(now.depth, 5u);
  EXPECT_TRUE(now.dry_run);
  EXPECT_FALSE(now.verbose);

  w = parse({"rectify", "/p", "-v"});
  op = as<recover::cli::Operation>(w.cmd);
  EXPECT_TRUE(op.show.verbose);
  EXPECT_FALSE(op.sub.has_value());

  // The wrapper is a temporary that dies at the end of this statement, so the operation has to be
  // copied out of it here.
  op = as<recover::cli::Operation>(parse({"rectify", "/p", "now"}).cmd);
  EXPECT_EQ(as<recover::cli::Now>(*op.sub).depth, std::nullopt);

  op = as<recover::cli::Operation>(parse({"rectify", "/p", "memory", "12"}).cmd);
  EXPECT_EQ(as<recover::cli::Memory>(*op.sub).vorn_id, "12");
  EXPECT_EQ(as<recover::cli::Memory>(*op.sub).path, "/p");

  op = as<recover::cli::Operation>(parse({"rectify", "/p", "stores", "--porcelain"}).cmd);
  EXPECT_TRUE(as<recover::cli::Stores>(*op.sub).porcelain);

  // Each number is the position of the subcommand's type in the variant op.sub, so reordering its
  // alternatives breaks this check even if parsing still works.
  const std::vector<std::pair<std::string, std::size_t>> words = {{"from", 1}, {"show", 3}, {"mark-pristine", 5}};
  for (const auto& [word, index] : words) {
    op = as<recover::cli::Operation>(parse({"rectify", "/p", word}).cmd);
    EXPECT_EQ(op.sub->index(), index) << word;
  }
}

TEST(ParseCommandLine, ConfigAndStorage) {
  auto config = as<config::cli::Operation>(parse({"config", "upgrade", "-c", "beta"}).cmd);
  EXPECT_EQ(as<config::cli::Upgrade>(config.op).channel, "beta");
  config = as<config::cli::Operation>(parse({"config", "upgradeable"}).cmd);
  EXPECT_EQ(as<config::cli::Upgradeable>(config.op).channel, std::nullopt);
  config = as<config::cli::Operation>(parse({"config", "kernel", "-k", "all"}).cmd);
  EXPECT_EQ(as<config::cli::Kernel>(config.op).kernel_version, "all");
  config = as<config::cli::Operation>(parse({"config", "build-info"}).cmd);
  EXPECT_EQ(config.op.index(), 3u);

  // Separate and bundled flags are summed: 1 + 1 + 2 gives 4.
  auto w = parse({"-v", "-v", "-vv", "storage", "init", "/dev/x"});
  EXPECT_EQ(w.verbosity, 4u);
  EXPECT_EQ(as<storage::Init>(as<cli::StorageOperation>(w.cmd)).device, "/dev/x");
  w = parse({"storage", "bind", "/dev/x", "/mnt/i"});
  // Points into w, so w must not be assigned again before the last check on bind.
  const auto& bind = as<storage::Bind>(as<cli::StorageOperation>(w.cmd));
  EXPECT_EQ(bind.device, "/dev/x");
  EXPECT_EQ(bind.mnt, "/mnt/i");
  EXPECT_FALSE(bind.lock.has_value());
}

}  // namespace
