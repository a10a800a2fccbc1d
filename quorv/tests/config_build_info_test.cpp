// quorv config build-info from the staged tree: the build record, then the executable's build-id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "quorv/src/vey/util/process.hpp"

namespace {

using quorv::vey::util::Command;
using quorv::vey::util::Output;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(BuildInfo, PrintsTheRecordAndTheBuildIdOfTheExecutable) {
  const char* root = std::getenv("QUORV_ROOT");
  ASSERT_NE(root, nullptr);
  const std::string program = std::string(root) + "/bin/quorv";
  const Output out = Command(program).args({"config", "build-info"}).output();
  // Stops here on failure and shows the program's error text, since the checks below would only
  // repeat that the output is missing.
  ASSERT_EQ(out.status.code, 0) << out.err;
  EXPECT_THAT(out.out, StartsWith("BuildRecord {\n"));
  for (const char* field : {"built_at: \"", "profile: \"", "target: \"", "compiler: \"", "version: \"1.0.8-rc4\"",
                            "Dependency { name: \"libcurl\", version: \"", "commit: ", "dirty: "}) {
    EXPECT_THAT(out.out, HasSubstr(field));
  }

  std::smatch m;
  // The build-id must directly follow the record's closing brace. The groups hold 8+4+4+4+12 = 32
  // hex digits, which is 16 bytes.
  const std::regex tail("\n}\nbuild-id\n([0-9a-f]{8})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{12})\n$");
  ASSERT_TRUE(std::regex_search(out.out, m, tail)) << out.out;
  const std::string id = m.str(1) + m.str(2) + m.str(3) + m.str(4) + m.str(5);

  // Compares with what readelf finds in the same executable. The id is joined without hyphens to
  // match its format, and the newline in the expected text makes a longer id fail.
  const Output notes = Command("readelf").args({"-n", program}).output();
  ASSERT_TRUE(notes.status.success()) << notes.err;
  EXPECT_THAT(notes.out, HasSubstr("Build ID: " + id + "\n"));
}

}  // namespace
