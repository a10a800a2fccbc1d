// The file system's own ioctl commands (type byte 0xB5).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorv-fs/src/quorv/consts.hpp"

namespace quorv::fs {

class Inner;
struct Caller;
struct Stats;

inline constexpr std::uint32_t kIoctlInfo = 0x8008B501;   // read, 8 bytes: u32 2, u32 0
inline constexpr std::uint32_t kIoctlCmd2 = 0xB502;       // EIO
inline constexpr std::uint32_t kIoctlCmd3 = 0xB503;       // EIO
inline constexpr std::uint32_t kIoctlStats = 0x8088B504;  // read, 136 bytes: the encoded Stats

// The answer for `cmd` from the held statistics (no requester check): the reply's bytes, never more than
// the caller's output size `out_size`. The information record is cut to `out_size`; the statistics record
// answers EOVERFLOW when its encoding is longer than `out_size`.
Res<std::string> ioctl_answer(std::uint32_t cmd, const Stats& stats, std::uint32_t out_size);

namespace ops {

// The ioctl operation: the requester check (EPERM, EIO), the hidden area (EACCES), then ioctl_answer on
// the statistics the file system loaded at start.
Res<std::string> ioctl(Inner& inner, const Caller& caller, std::string_view path, std::uint64_t fh, std::uint32_t flags,
                       std::uint32_t cmd, std::string_view in_data, std::uint32_t out_size);

}  // namespace ops
}  // namespace quorv::fs
