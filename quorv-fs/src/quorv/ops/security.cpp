/*
 * Works out who made a request and what that process may do. A context is built by new_ from
 * borrowed objects and reads nothing from /proc at that point. is_allowed then goes from the path
 * filter through the mount option to the mode bits of the store object, stopping at the first step
 * that decides. Process facts come from /proc/<pid>/status as text, which is split into fields and
 * parsed strictly: a malformed Uid, Gid, Groups or CapEff value gives an error, not a guess.
 */
#include "quorv-fs/src/quorv/ops/security.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>

#include "quorv-fs/src/quorv/inner.hpp"

namespace quorv::fs {
namespace {

// The returned views point into `line`, so the text behind it must outlive them. Runs of blanks
// count as one separator, and trailing blanks add no empty field: "\t1000\t1001 " gives "1000" and
// "1001".
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool parse_u32(std::string_view s, std::uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be consumed, so "12x" fails although from_chars reads 12 from it. An
  // empty field, a minus sign and a value above 4294967295 fail through `ec`.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<ProcStatus> ProcStatus::parse(std::string_view text) {
  ProcStatus st;
  bool have_uid = false, have_gid = false;
  std::size_t i = 0;
  while (i < text.size()) {
    auto nl = text.find('\n', i);
    // A last line without a newline still counts; `i` then becomes size + 1 and ends the loop.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(i, nl - i);
    i = nl + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    auto vals = fields_of(line.substr(colon + 1));
    if (key == "Uid" || key == "Gid") {
      // Fields after the fourth are ignored, but fewer than four reject the whole text.
      if (vals.size() < 4) return std::nullopt;
      std::uint32_t v[4];
      for (int k = 0; k < 4; ++k)
        if (!parse_u32(vals[k], v[k])) return std::nullopt;
      if (key == "Uid") {
        std::copy(v, v + 4, st.uid);
        have_uid = true;
      } else {
        std::copy(v, v + 4, st.gid);
        have_gid = true;
      }
    } else if (key == "Groups") {
      for (auto g : vals) {
        std::uint32_t v;
        if (!parse_u32(g, v)) return std::nullopt;
        st.groups.push_back(v);
      }
    }
  }
  // Groups is optional: without that line the list stays empty and parsing still succeeds.
  if (!have_uid || !have_gid) return std::nullopt;
  return st;
}

bool Credentials::in_group(gid_t g) const {
  return g == gid || std::find(groups.begin(), groups.end(), g) != groups.end();
}

// The first class that matches decides alone. With mode 0640, a group member gets bits 4: mask 4
// passes, while mask 6 leaves 6 & ~4 = 2 and fails. An owner whose own bits deny access is refused
// even if the other bits would grant it.
bool mode_allows(const struct stat& st, const Credentials& cred, int mask) {
  unsigned bits;
  if (st.st_uid == cred.uid) {
    bits = (st.st_mode >> 6) & 7;
  } else if (cred.in_group(st.st_gid)) {
    bits = (st.st_mode >> 3) & 7;
  } else {
    bits = st.st_mode & 7;
  }
  return (static_cast<unsigned>(mask) & ~bits) == 0;
}

bool has_default_permissions(const std::vector<std::string>& options) {
  for (const auto& opt : options) {
    std::size_t i = 0;
    while (i <= opt.size()) {
      auto comma = opt.find(',', i);
      if (comma == std::string::npos) comma = opt.size();
      // Only a whole word matches, so "rw,default_permissions" counts and "default_permissions=1"
      // does not.
      if (std::string_view(opt).substr(i, comma - i) == "default_permissions") return true;
      i = comma + 1;
    }
  }
  return false;
}

Res<SecurityContext> SecurityContext::new_(const Inner& inner, const Caller& caller) {
  return new_(inner.paths, inner.options, inner.store, caller);
}

Res<SecurityContext> SecurityContext::new_(const InnerPaths& paths, const std::vector<std::string>& options,
                                           const StoreFs& store, const Caller& caller) {
  if (caller.info.pid <= 0) return Res<SecurityContext>::err(EPERM);
  SecurityContext ctx;
  // The context keeps pointers, not copies: paths, store and caller must all outlive it.
  ctx.paths_ = &paths;
  ctx.store_ = &store;
  ctx.caller_ = &caller;
  ctx.kernel_checks_ = has_default_permissions(options);
  return Res<SecurityContext>(std::move(ctx));
}

Res<ProcStatus> SecurityContext::status() const {
  // A failed read is cached like a good one, so later calls repeat the first answer even if the
  // process has changed since.
  if (!status_) status_ = read_proc_status(caller_->info.pid);
  return *status_;
}

bool SecurityContext::is_allowed(std::string_view path, int mask) const {
  // The path filter comes first, so kernel checking does not open up paths that it refuses.
  if (!paths_->allowed(path)) return false;
  if (kernel_checks_) return true;
  auto st = store_->lstat(path);
  if (!st) return false;
  // This must run before the credentials are built, because it fills the group list that is copied
  // into them. Unreadable groups deny access.
  if (caller_->load_groups() != 0) return false;
  Credentials cred{caller_->info.uid, caller_->info.gid, caller_->groups};
  return mode_allows(*st, cred, mask);
}

std::string SecurityContext::debug() const {
  std::ostringstream os;
  os << "SecurityContext { request: " << caller_->info.display() << ", status: ";
  // Printing triggers no read; it shows only what status() has already cached.
  if (!status_) {
    os << "not read";
  } else if (!*status_) {
    os << "Err(" << status_->error() << ")";
  } else {
    const ProcStatus& s = **status_;
    os << "Ok(Status { uid: " << s.uid[0] << "/" << s.uid[1] << "/" << s.uid[2] << "/" << s.uid[3]
       << ", gid: " << s.gid[0] << "/" << s.gid[1] << "/" << s.gid[2] << "/" << s.gid[3] << " })";
  }
  os << " }";
  return os.str();
}

namespace {

// The text of /proc/<pid>/status: EPERM when the process is gone, EIO when unreadable.
Res<std::string> read_status_text(const std::string& proc) {
  int fd = ::open((proc + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Res<std::string>::err(errno == ENOENT || errno == ESRCH ? EPERM : EIO);
  UniqueFd status_fd(fd);
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The process can exit between open and read, which then shows up as ESRCH and not as a
      // failed open.
      return Res<std::string>::err(errno == ESRCH ? EPERM : EIO);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

Res<ProcStatus> read_proc_status(std::int32_t pid) {
  if (pid <= 0) return Res<ProcStatus>::err(EPERM);
  auto text = read_status_text("/proc/" + std::to_string(pid));
  if (!text) return Res<ProcStatus>::err(text.error());
  auto parsed = ProcStatus::parse(*text);
  if (!parsed) return Res<ProcStatus>::err(EIO);
  return std::move(*parsed);
}

Res<bool> holds_cap_fsetid(std::int32_t pid) {
  if (pid <= 0) return Res<bool>::err(EPERM);
  const std::string proc = "/proc/" + std::to_string(pid);
  // A capability held inside another user namespace does not count for this file system.
  struct stat own {
  }, theirs{};
  if (::stat("/proc/self/ns/user", &own) != 0) return Res<bool>::err(EIO);
  if (::stat((proc + "/ns/user").c_str(), &theirs) != 0) {
    return Res<bool>::err(errno == ENOENT || errno == ESRCH ? EPERM : EIO);
  }
  // Inode and device together identify a namespace. A process in a different one gets false, with
  // no look at its capabilities.
  if (own.st_ino != theirs.st_ino || own.st_dev != theirs.st_dev) return false;
  auto read = read_status_text(proc);
  if (!read) return Res<bool>::err(read.error());
  const std::string& text = *read;
  // The leading newline ties the match to the start of a line. The search for the line's end
  // therefore starts at at + 1, or it would find this same newline.
  const std::string_view key = "\nCapEff:";
  const auto at = text.find(key);
  if (at == std::string::npos) return Res<bool>::err(EIO);
  auto vals = fields_of(std::string_view(text).substr(at + key.size(), text.find('\n', at + 1) - at - key.size()));
  std::uint64_t eff = 0;
  if (vals.size() != 1) return Res<bool>::err(EIO);
  auto [p, ec] = std::from_chars(vals[0].data(), vals[0].data() + vals[0].size(), eff, 16);
  if (ec != std::errc() || p != vals[0].data() + vals[0].size()) return Res<bool>::err(EIO);
  // CapEff is a hexadecimal mask with one bit per capability number. CAP_FSETID is 4, so a mask of
  // 10 (hex) shifted right by 4 leaves 1 and answers true.
  return ((eff >> CAP_FSETID) & 1u) != 0;
}

}  // namespace quorv::fs
