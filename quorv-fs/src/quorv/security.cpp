/*
 * Decides whether the process behind a request may act on a store path. SecurityContext::new_
 * opens the caller's /proc directory, parses its status and notes whether the mount options leave
 * permission checks to the kernel. The check methods then read the store object's attributes with
 * lstat, combine them with the credentials from the request and answer 0 or an errno. The context
 * keeps pointers to the paths, the store and the caller, so these must outlive it.
 */
#include "quorv-fs/src/quorv/security.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>

#include "quorv-fs/src/quorv/inner/inner.hpp"

namespace quorv::fs {
namespace {

// Splits on runs of spaces and tabs, so "\t1000\t1000" gives two fields and a blank line gives
// none. The views point into line and are valid only as long as its text.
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

// The whole text must be a decimal number that fits 32 bits: an empty field, "12a" or 4294967296
// is refused.
bool parse_u32(std::string_view s, std::uint32_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Ancestors of a FUSE path from the root down, the path itself excluded: "/a/b" gives "/", "/a".
std::vector<std::string> ancestors(std::string_view path) {
  std::vector<std::string> out;
  std::string_view rel = strip_root(path);
  out.emplace_back("/");
  std::size_t pos = 0;
  while (true) {
    auto slash = rel.find('/', pos);
    if (slash == std::string_view::npos) break;
    out.push_back("/" + std::string(rel.substr(0, slash)));
    pos = slash + 1;
  }
  // An empty relative path is the root itself, which has no ancestors, so the "/" added up front
  // is taken out again.
  if (rel.empty()) out.clear();
  return out;
}

// A separator is added only where parent lacks one: "/" and "a" give "/a", "/d" and "a" give
// "/d/a".
std::string join(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

// Walks the text line by line and skips lines without a colon or with other keys. A missing Groups
// line leaves the list empty, but one bad number in a line that is used rejects the whole text, so
// no caller sees half-filled ids.
std::optional<ProcStatus> ProcStatus::parse(std::string_view text) {
  ProcStatus st;
  bool have_uid = false, have_gid = false;
  std::size_t i = 0;
  while (i < text.size()) {
    auto nl = text.find('\n', i);
    // A last line without a newline still counts; i then moves past the end and stops the loop.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(i, nl - i);
    i = nl + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    auto vals = fields_of(line.substr(colon + 1));
    if (key == "Uid" || key == "Gid") {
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
  if (!have_uid || !have_gid) return std::nullopt;
  return st;
}

// The primary group is tested on its own because the supplementary list need not contain it.
bool Credentials::in_group(gid_t g) const {
  return g == gid || std::find(groups.begin(), groups.end(), g) != groups.end();
}

// The first matching class decides alone, so an owner is refused by the owner bits even where the
// bits for others would allow the access. With mode 0640 and a group member, bits is 4: mask 4
// passes, while mask 2 leaves 2 & ~4 = 2 and is refused.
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
    // Whole words are compared, so "rw,default_permissions" matches and "nodefault_permissions"
    // does not. After the last word i becomes size + 1, which ends the loop.
    while (i <= opt.size()) {
      auto comma = opt.find(',', i);
      if (comma == std::string::npos) comma = opt.size();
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
  SecurityContext ctx;
  ctx.paths_ = &paths;
  ctx.store_ = &store;
  ctx.caller_ = &caller;
  ctx.kernel_checks_ = has_default_permissions(options);
  if (caller.info.pid <= 0) return Res<SecurityContext>::err(EPERM);
  std::string dir = "/proc/" + std::to_string(caller.info.pid);
  int pfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return Res<SecurityContext>::err(EPERM);
  ctx.process_ = UniqueFd(pfd);
  // Opening status relative to pfd ties it to the process whose directory was opened, even if the
  // pid is reused in between.
  int sfd = ::openat(pfd, "status", O_RDONLY | O_CLOEXEC);
  if (sfd < 0) return Res<SecurityContext>::err(EIO);
  UniqueFd status_fd(sfd);
  std::string text;
  char buf[4096];
  // One read may return only part of the status, so reading goes on until 0 marks the end; an
  // interrupted read is repeated.
  while (true) {
    ssize_t n = ::read(sfd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Res<SecurityContext>::err(EIO);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto parsed = ProcStatus::parse(text);
  if (!parsed) return Res<SecurityContext>::err(EIO);
  ctx.status_ = std::move(*parsed);
  return Res<SecurityContext>(std::move(ctx));
}

Credentials SecurityContext::credentials() const {
  Credentials c;
  c.uid = caller_->info.uid;
  c.gid = caller_->info.gid;
  // The groups sent with the request win; those from the process status are used only when the
  // request brought none.
  c.groups = caller_->groups.empty() ? status_.groups : caller_->groups;
  return c;
}

// The path test comes before the kernel_checks_ shortcut, so a path that paths_ refuses stays
// refused even when the kernel checks permissions. A failed lstat counts as a refusal.
bool SecurityContext::is_allowed(std::string_view path, int mask) const {
  if (!paths_->allowed(path)) return false;
  if (kernel_checks_) return true;
  auto st = store_->lstat(path);
  if (!st) return false;
  return mode_allows(*st, credentials(), mask);
}

// A problem with an ancestor is reported as EACCES whatever its cause, whereas dir itself yields
// its own lstat error or ENOTDIR. For "/a/b", search is tested on "/" and "/a", then mask on
// "/a/b".
int SecurityContext::check_dir_chain(std::string_view dir, int mask) const {
  if (kernel_checks_) return 0;
  const auto cred = credentials();
  for (const auto& a : ancestors(dir)) {
    auto st = store_->lstat(a);
    if (!st || !S_ISDIR(st->st_mode) || !mode_allows(*st, cred, MAY_EXEC)) return EACCES;
  }
  auto st = store_->lstat(dir);
  if (!st) return st.error();
  if (!S_ISDIR(st->st_mode)) return ENOTDIR;
  return mode_allows(*st, cred, mask) ? 0 : EACCES;
}

int SecurityContext::check_open(std::string_view path, int mask) const {
  if (kernel_checks_) return 0;
  const auto cred = credentials();
  for (const auto& a : ancestors(path)) {
    auto st = store_->lstat(a);
    if (!st || !S_ISDIR(st->st_mode) || !mode_allows(*st, cred, MAY_EXEC)) return EACCES;
  }
  // is_allowed gives only yes or no, so an object that cannot be looked up also ends as EACCES.
  return is_allowed(path, mask) ? 0 : EACCES;
}

// The checks below follow the kernel, where a privileged caller (user id 0) may override.
int SecurityContext::check_create(std::string_view parent) const {
  if (kernel_checks_ || caller_->info.uid == 0) return 0;
  return check_dir_chain(parent, MAY_WRITE | MAY_EXEC);
}

int SecurityContext::check_delete(std::string_view parent, std::string_view name) const {
  if (kernel_checks_ || caller_->info.uid == 0) return 0;
  if (int e = check_dir_chain(parent, MAY_WRITE | MAY_EXEC)) return e;
  auto dir = store_->lstat(parent);
  if (!dir) return dir.error();
  // In a sticky directory, write permission is not enough: the caller must own the object or the
  // directory. Caller 1000 removing a file of user 1001 from a directory of user 0 gets EPERM.
  if (dir->st_mode & S_ISVTX) {
    auto obj = store_->lstat(join(parent, name));
    if (!obj) return obj.error();
    const uid_t uid = caller_->info.uid;
    if (obj->st_uid != uid && dir->st_uid != uid) return EPERM;
  }
  return 0;
}

int SecurityContext::check_owner(std::string_view path) const {
  if (kernel_checks_ || caller_->info.uid == 0) return 0;
  auto st = store_->lstat(path);
  if (!st) return st.error();
  return st->st_uid == caller_->info.uid ? 0 : EPERM;
}

int SecurityContext::check_write(std::string_view path) const {
  if (kernel_checks_ || caller_->info.uid == 0) return 0;
  auto st = store_->lstat(path);
  if (!st) return st.error();
  return mode_allows(*st, credentials(), MAY_WRITE) ? 0 : EACCES;
}

// An empty uid or gid means no change, and naming the current value counts as none. An owner can
// therefore pass its own user id along with a new group, provided that group is among its
// credentials.
int SecurityContext::check_chown(std::string_view path, std::optional<uid_t> uid, std::optional<gid_t> gid) const {
  if (kernel_checks_ || caller_->info.uid == 0) return 0;
  auto st = store_->lstat(path);
  if (!st) return st.error();
  if (st->st_uid != caller_->info.uid) return EPERM;
  if (uid && *uid != st->st_uid) return EPERM;
  if (gid && *gid != st->st_gid && !credentials().in_group(*gid)) return EPERM;
  return 0;
}

int SecurityContext::check_utimens(std::string_view path, bool both_now) const {
  if (kernel_checks_ || caller_->info.uid == 0) return 0;
  auto st = store_->lstat(path);
  if (!st) return st.error();
  if (st->st_uid == caller_->info.uid) return 0;
  // Explicit times are reserved for the owner, hence EPERM; setting both to now only needs write
  // permission, whose lack gives EACCES.
  if (!both_now) return EPERM;
  return mode_allows(*st, credentials(), MAY_WRITE) ? 0 : EACCES;
}

std::string SecurityContext::debug() const {
  std::ostringstream os;
  os << "SecurityContext { request: " << caller_->info.display() << ", process: " << process_.get()
     << ", status: ";
  if (caller_->info.pid > 0) {
    os << "Ok(Status { uid: " << status_.uid[0] << "/" << status_.uid[1] << "/" << status_.uid[2] << "/"
       << status_.uid[3] << ", gid: " << status_.gid[0] << "/" << status_.gid[1] << "/" << status_.gid[2]
       << "/" << status_.gid[3] << " })";
  }
  os << " }";
  return os.str();
}

}  // namespace quorv::fs
