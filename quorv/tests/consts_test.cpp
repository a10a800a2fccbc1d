// Path constants: computed once from the environment (read in a child process per environment).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/util/process.hpp"

namespace {

using quorv::vey::util::Command;

// Runs the probe program in a child process and turns the NAME=value lines it prints into a map. A
// nullopt argument means the variable is absent from the child's environment, which is a different
// case from an empty string. A fresh process per call is what lets one test binary check several
// environments.
std::map<std::string, std::string> probe(const std::optional<std::string>& root,
                                         const std::optional<std::string>& data) {
  Command cmd(QUORV_TEST_PROBE);
  cmd.arg("consts");
  if (root) {
    cmd.env("QUORV_ROOT", *root);
  } else {
    // Removed explicitly, since a value exported in the shell that runs the tests could otherwise
    // reach the child and change the defaults.
    cmd.env_remove("QUORV_ROOT");
  }
  if (data) {
    cmd.env("QUORV_DATA_DIR", *data);
  } else {
    cmd.env_remove("QUORV_DATA_DIR");
  }
  const auto out = cmd.output();
  // EXPECT rather than ASSERT: a fatal assertion returns void and cannot be used in a function
  // that returns a map.
  EXPECT_TRUE(out.status.success()) << out.err;
  std::map<std::string, std::string> values;
  std::istringstream in(out.out);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first '=', so a value may contain more of them. A line without one, say
    // "oops", makes find give npos; npos + 1 wraps to 0 and the whole line becomes both key and
    // value.
    const auto eq = line.find('=');
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

TEST(PathConstants, FixedValuesWithoutOverride) {
  auto v = probe(std::nullopt, std::nullopt);
  const std::map<std::string, std::string> expected = {
      {"QUORV_ROOT", "/usr/lib/quorv/1.0.8-rc4"},
      {"QUORV_BIN_DIR", "/usr/lib/quorv/1.0.8-rc4/bin"},
      {"QUORV_SBIN_DIR", "/usr/lib/quorv/1.0.8-rc4/sbin"},
      {"QUORV_LIB_DIR", "/usr/lib/quorv/1.0.8-rc4/lib"},
      {"SYSCONF_DIR", "/etc/quorv"},
      {"QUORV_LOG_CONFIG_FILE", "/etc/quorv/logger.conf"},
      {"SYSLIBDIR", "/var/lib/quorv"},
      {"QUORV_DATADIR", "/var/lib/quorv"},
      {"STATE_DIR", "/var/run/quorv"},
      {"LOG_DIR", "/var/log/quorv"},
      {"QUORV_MARKER", "quorv:"},
      {"QUORV_DEFAULT_CHANNEL", "stable"},
      {"QUORV_INIT_SH_LOCAL", "/tmp/quorv.sh"},
      {"data_dir(by-source/dev_sdb1)", "/var/lib/quorv/by-source/dev_sdb1/data"},
      {"QUORV_BIN_DIR(after setenv)", "/usr/lib/quorv/1.0.8-rc4/bin"},
  };
  // Comparing whole maps also catches a line that is missing or was added.
  EXPECT_EQ(v, expected);
}

TEST(PathConstants, EnvironmentOverrides) {
  struct Case {
    std::optional<std::string> root, data;
    std::string bin, lib, sbin, datadir, source_data;
  };
  // An empty root still counts as set: "" joined with "bin" gives the relative path "bin". The
  // bytes \xff and \xfe are not valid UTF-8, and there the defaults are expected, while the valid
  // two-byte sequence \xc3\xa9 passes through unchanged.
  const std::vector<Case> cases = {
      {"/opt/q", std::nullopt, "/opt/q/bin", "/opt/q/lib", "/opt/q/sbin", "/var/lib/quorv",
       "/var/lib/quorv/by-source/dev_sdb1/data"},
      {"", "", "bin", "lib", "sbin", "", "by-source/dev_sdb1/data"},
      {"rel/root", "/srv/qdata", "rel/root/bin", "rel/root/lib", "rel/root/sbin", "/srv/qdata",
       "/srv/qdata/by-source/dev_sdb1/data"},
      {"/opt/\xff", "/srv/\xfe\xff", "/usr/lib/quorv/1.0.8-rc4/bin", "/usr/lib/quorv/1.0.8-rc4/lib",
       "/usr/lib/quorv/1.0.8-rc4/sbin", "/var/lib/quorv", "/var/lib/quorv/by-source/dev_sdb1/data"},
      {"/opt/\xc3\xa9t\xc3\xa9", std::nullopt, "/opt/\xc3\xa9t\xc3\xa9/bin", "/opt/\xc3\xa9t\xc3\xa9/lib",
       "/opt/\xc3\xa9t\xc3\xa9/sbin", "/var/lib/quorv", "/var/lib/quorv/by-source/dev_sdb1/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.value_or("(unset)") + " " + c.data.value_or("(unset)"));
    auto v = probe(c.root, c.data);
    EXPECT_EQ(v["QUORV_BIN_DIR"], c.bin);
    EXPECT_EQ(v["QUORV_LIB_DIR"], c.lib);
    EXPECT_EQ(v["QUORV_SBIN_DIR"], c.sbin);
    EXPECT_EQ(v["QUORV_DATADIR"], c.datadir);
    EXPECT_EQ(v["SYSLIBDIR"], c.datadir);
    EXPECT_EQ(v["data_dir(by-source/dev_sdb1)"], c.source_data);
    // Computed once: a later change of the environment changes nothing.
    EXPECT_EQ(v["QUORV_BIN_DIR(after setenv)"], c.bin);
    // Fixed constants ignore the overrides.
    EXPECT_EQ(v["STATE_DIR"], "/var/run/quorv");
    EXPECT_EQ(v["QUORV_LOG_CONFIG_FILE"], "/etc/quorv/logger.conf");
  }
}

TEST(PathConstants, ConcurrentFirstReadsSeeOneValue) {
  namespace c = quorv::vey::config::consts;
  // Sized before the threads start, so each thread writes its own element and neither a lock nor a
  // reallocation is involved.
  std::vector<const std::filesystem::path*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &c::QUORV_SBIN_DIR(); });
  }
  for (auto& t : threads) t.join();
  // Equal addresses show one shared object; comparing values would also accept two equal objects
  // built by racing threads.
  for (const auto* p : seen) EXPECT_EQ(p, seen.front());
  // Compared with QUORV_ROOT() instead of a literal, because this test reads the constants under
  // the environment of the test process itself.
  EXPECT_EQ(*seen.front(), c::QUORV_ROOT() / "sbin");
}

}  // namespace
