// Attribute operations: getattr, chown, chmod, utimens.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorv-fs/src/quorv/ops/file.hpp"

namespace quorv::fs {

// A point in time as (seconds, nanoseconds) from the epoch with 0 <= nanoseconds < 10^9.
struct timespec to_timespec(std::chrono::system_clock::time_point t);

namespace ops {

// Each works on the handle `fh` when there is one, else on `object` (file.hpp), else on the path.
Res<Entry> getattr(Inner& inner, const Caller& caller, std::string_view path, std::optional<std::uint64_t> fh,
                   int object = kByPath);
Status chown(Inner& inner, const Caller& caller, std::string_view path, std::optional<std::uint64_t> fh,
             std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid, int object = kByPath);
Status chmod(Inner& inner, const Caller& caller, std::string_view path, std::optional<std::uint64_t> fh, mode_t mode,
             int object = kByPath);
// A time may carry tv_nsec == UTIME_NOW.
Status utimens(Inner& inner, const Caller& caller, std::string_view path, std::optional<std::uint64_t> fh,
               std::optional<struct timespec> atime, std::optional<struct timespec> mtime, int object = kByPath);
// The access request (access(2), chdir): `mask` of MAY_READ, MAY_WRITE, MAY_EXEC; 0 asks for existence.
Status access(Inner& inner, const Caller& caller, std::string_view path, int mask, int object = kByPath);

}  // namespace ops
}  // namespace quorv::fs
