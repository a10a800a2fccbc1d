#include "quorv-fs/src/quorv/ops/ioctl.hpp"

#include <cerrno>

#include "quorv-fs/src/quorv/inner.hpp"
#include "quorv-fs/src/quorv/records/records.hpp"
#include "quorv-fs/src/quorv/ops/security.hpp"

namespace quorv::fs {

IoctlAnswer ioctl_answer(std::uint32_t cmd, const Stats& stats, std::uint32_t out_size) {
  IoctlAnswer a;
  switch (cmd) {
    case kIoctlInfo: {
      // u32 2, u32 0, little-endian.
      std::string info(8, '\0');
      info[0] = 2;
      info.resize(std::min<std::size_t>(info.size(), out_size));
      a.data = std::move(info);
      return a;
    }
    case kIoctlStats: {
      std::optional<Bytes> enc = Stats::encode(stats);
      if (!enc) {
        a.error = ENOMSG;
        return a;
      }
      if (enc->size() > out_size) {
        a.error = EOVERFLOW;  // a cut record would read as a different one
        return a;
      }
      a.data.assign(enc->begin(), enc->end());
      return a;
    }
    case kIoctlCmd2:
    case kIoctlCmd3:
      a.error = EIO;
      return a;
    default:
      a.error = EINVAL;
      return a;
  }
}

IoctlAnswer handle_ioctl(Inner& inner, const RequestInfo& req, const std::string& path, std::uint64_t,
                         std::uint32_t, std::uint32_t cmd, std::string_view, std::uint32_t out_size) {
  IoctlAnswer a;
  Caller caller{req, {}};
  auto ctx = SecurityContext::new_(inner, caller);
  if (!ctx) {
    a.error = ctx.error();
    return a;
  }
  if (!inner.paths.allowed(path)) {
    a.error = EACCES;
    return a;
  }
  return ioctl_answer(cmd, inner.stats.stats(), out_size);
}

}  // namespace quorv::fs
