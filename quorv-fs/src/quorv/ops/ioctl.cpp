/*
 * Answers the file system's own ioctl commands, either with a reply string or an errno; ops::ioctl
 * puts the caller and hidden-area checks in front of ioctl_answer, which needs only the statistics
 * passed to it.
 */
#include "quorv-fs/src/quorv/ops/ioctl.hpp"

#include <cerrno>

#include "quorv-fs/src/quorv/inner.hpp"
#include "quorv-fs/src/quorv/records/records.hpp"
#include "quorv-fs/src/quorv/ops/security.hpp"

namespace quorv::fs {

Res<std::string> ioctl_answer(std::uint32_t cmd, const Stats& stats, std::uint32_t out_size) {
  switch (cmd) {
    case kIoctlInfo: {
      // u32 2, u32 0, little-endian.
      std::string info(8, '\0');
      info[0] = 2;
      // An `out_size` of 4 leaves the bytes 2, 0, 0, 0, and 0 gives an empty but successful reply.
      info.resize(std::min<std::size_t>(info.size(), out_size));
      return info;
    }
    case kIoctlStats: {
      std::optional<Bytes> enc = Stats::encode(stats);
      if (!enc) return Res<std::string>::err(ENOMSG);
      // A cut record would read as a different one.
      if (enc->size() > out_size) return Res<std::string>::err(EOVERFLOW);
      return std::string(enc->begin(), enc->end());
    }
    case kIoctlCmd2:
    case kIoctlCmd3: return Res<std::string>::err(EIO);
    default: return Res<std::string>::err(EINVAL);
  }
}

namespace ops {

// The handle, flags and input data are unnamed because the answer depends only on `cmd`, the
// statistics and `out_size`.
Res<std::string> ioctl(Inner& inner, const Caller& caller, std::string_view path, std::uint64_t, std::uint32_t,
                       std::uint32_t cmd, std::string_view, std::uint32_t out_size) {
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) return Res<std::string>::err(ctx.error());
  if (!inner.paths.allowed(path)) return Res<std::string>::err(EACCES);
  return ioctl_answer(cmd, inner.stats.stats(), out_size);
}

}  // namespace ops
}  // namespace quorv::fs
