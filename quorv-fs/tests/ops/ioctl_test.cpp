#include "quorv-fs/src/quorv/ops/ioctl.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "quorv-fs/src/quorv/records/records.hpp"

namespace quorv::fs {
namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s.push_back(static_cast<char>(x));
  return s;
}

TEST(IoctlCommands, NumbersAreTheLinuxEncoding) {
  // direction read (2) << 30 | size << 16 | type 0xB5 << 8 | number
  EXPECT_EQ(kIoctlInfo, (2u << 30) | (8u << 16) | (0xB5u << 8) | 1u);
  EXPECT_EQ(kIoctlStats, (2u << 30) | (136u << 16) | (0xB5u << 8) | 4u);
}

TEST(IoctlCommands, AnswersByCommandAndOutputSize) {
  Stats zero;
  const std::string info = bytes({2, 0, 0, 0, 0, 0, 0, 0});
  struct Case {
    std::uint32_t cmd;
    std::uint32_t out_size;
    int error;
    std::string data;
  };
  const Case cases[] = {
      {kIoctlInfo, 8, 0, info},
      {kIoctlInfo, 16, 0, info},              // never longer than the record
      {kIoctlInfo, 4, 0, info.substr(0, 4)},  // cut to the caller's size
      {kIoctlStats, 136, 0, std::string(72, '\0')},
      {kIoctlStats, 72, 0, std::string(72, '\0')},
      {kIoctlStats, 16, EOVERFLOW, ""},  // never a cut record
      {kIoctlStats, 4, EOVERFLOW, ""},
      {kIoctlCmd2, 0, EIO, ""},
      {kIoctlCmd3, 0, EIO, ""},
      {0xB501, 0, EINVAL, ""},      // no direction or size bits
      {0x8004B501, 4, EINVAL, ""},  // the same number with another size
      {0x8010B501, 16, EINVAL, ""},
      {0xB505, 0, EINVAL, ""},
  };
  for (const auto& c : cases) {
    auto a = ioctl_answer(c.cmd, zero, c.out_size);
    EXPECT_EQ(a.error(), c.error) << std::hex << c.cmd << " " << std::dec << c.out_size;
    EXPECT_EQ(a ? *a : std::string(), c.data) << std::hex << c.cmd << " " << std::dec << c.out_size;
  }
}

TEST(IoctlCommands, StatisticsRecordLayout) {
  Stats s;
  s.memory_point = 5;
  s.interior_entropy = 1.5;
  s.per_uid_entropy[1000] = 0.5;
  auto a = ioctl_answer(kIoctlStats, s, 136);
  ASSERT_EQ(a.error(), 0);
  std::string want = bytes({5, 0, 0, 0, 0, 0, 0, 0});  // memory_point
  want += std::string(16, '\0');                       // total data / filetype entropy
  want += bytes({0, 0, 0, 0, 0, 0, 0xf8, 0x3f});       // interior 1.5
  want += std::string(24, '\0');                       // exterior, prev interior, prev exterior
  want += bytes({1, 0, 0, 0, 0, 0, 0, 0});             // one uid entry
  want += bytes({0xe8, 0x03, 0, 0});                   // 1000
  want += bytes({0, 0, 0, 0, 0, 0, 0xe0, 0x3f});       // 0.5
  want += std::string(8, '\0');                        // no pid entries
  EXPECT_EQ(*a, want);

  // Six map entries make 144 bytes: more than the command's 136.
  for (std::uint32_t uid = 1; uid <= 5; ++uid) s.per_uid_entropy[uid] = 1.0;
  EXPECT_EQ(ioctl_answer(kIoctlStats, s, 136).error(), EOVERFLOW);
}

}  // namespace
}  // namespace quorv::fs
