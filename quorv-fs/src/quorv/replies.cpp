/*
 * Turns the results of file operations into libfuse low-level replies. A function that takes a Res
 * passes it to reply_failure first, which answers with the errno and ends the request, so the
 * value is only dereferenced on success. Reads and writes describe the store descriptor in a
 * fuse_bufvec and leave the transfer to libfuse. A directory listing is packed into a local buffer
 * instead, and its entries carry the offsets from which a later call resumes.
 */
#include "quorv-fs/src/quorv/replies.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

namespace quorv::fs {

void reply_status(fuse_req_t req, Status s) { fuse_reply_err(req, s.err); }

void reply_attr(fuse_req_t req, const Res<Entry>& r, ino_t ino) {
  if (reply_failure(req, r)) return;
  struct stat st = to_stat(r->attr, ino);
  fuse_reply_attr(req, &st, r->ttl);
}

void reply_readlink(fuse_req_t req, const Res<std::string>& r) {
  if (reply_failure(req, r)) return;
  fuse_reply_readlink(req, r->c_str());
}

void reply_statfs(fuse_req_t req, const Res<StatFs>& r) {
  if (reply_failure(req, r)) return;
  struct statvfs v {};
  v.f_bsize = r->bsize;
  v.f_frsize = r->frsize;
  v.f_blocks = r->blocks;
  v.f_bfree = r->bfree;
  v.f_bavail = r->bavail;
  v.f_files = r->files;
  v.f_ffree = r->ffree;
  v.f_favail = r->ffree;
  v.f_namemax = r->namelen;
  fuse_reply_statfs(req, &v);
}

void reply_read(fuse_req_t req, const Res<int>& fd, std::size_t size, off_t off) {
  if (reply_failure(req, fd)) return;
  fuse_bufvec data = FUSE_BUFVEC_INIT(size);
  // FUSE_BUF_FD_SEEK makes libfuse honour pos; without it the transfer would start at the
  // descriptor's current position rather than at off.
  data.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  data.buf[0].fd = *fd;
  data.buf[0].pos = off;
  fuse_reply_data(req, &data, FUSE_BUF_SPLICE_MOVE);
}

void reply_write(fuse_req_t req, const Res<int>& fd, fuse_bufvec* in, off_t off, std::string_view path) {
  if (reply_failure(req, fd)) return;
  const std::size_t size = fuse_buf_size(in);
  fuse_bufvec out = FUSE_BUFVEC_INIT(size);
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = *fd;
  out.buf[0].pos = off;
  ssize_t n;
  do {
    // Failure comes back as a negated errno, so an interrupted copy appears as -EINTR and is tried
    // again. Other errors are negated once more for the log and the reply.
    n = fuse_buf_copy(&out, in, FUSE_BUF_SPLICE_MOVE);
  } while (n == -EINTR);
  if (n < 0) {
    ops::log_write_failure(path, size, off, static_cast<int>(-n));
    fuse_reply_err(req, static_cast<int>(-n));
  } else {
    fuse_reply_write(req, static_cast<std::size_t>(n));
  }
}

void reply_listing(fuse_req_t req, const std::vector<DirEntry>& entries, ino_t dir_ino, std::size_t size, off_t off) {
  std::vector<char> buf(size);
  std::size_t pos = 0;
  // The offset is an index into entries: entry i carries i + 1, so a listing that stopped after
  // entry 4 resumes with offset 5. An offset at or past the end skips the loop, and the empty
  // reply marks the end of the directory.
  for (std::size_t i = off < 0 ? 0 : static_cast<std::size_t>(off); i < entries.size(); ++i) {
    const auto& e = entries[i];
    struct stat st {};
    st.st_mode = kind_mode(e.kind);
    st.st_ino = e.name == "." ? dir_ino : e.ino;
    std::size_t need =
        fuse_add_direntry(req, buf.data() + pos, size - pos, e.name.c_str(), &st, static_cast<off_t>(i + 1));
    // fuse_add_direntry returns the space an entry needs even when it does not fit, so this test
    // must come before pos advances. The entry left out is sent by the next call.
    if (need > size - pos) break;
    pos += need;
  }
  fuse_reply_buf(req, buf.data(), pos);
}

void reply_xattr(fuse_req_t req, const Res<xattr::XattrBytes>& r) {
  if (reply_failure(req, r)) return;
  if (r->size_only) {
    fuse_reply_xattr(req, r->size);
  } else {
    fuse_reply_buf(req, r->data.data(), r->data.size());
  }
}

void reply_ioctl(fuse_req_t req, const Res<std::string>& r, std::size_t out_size) {
  if (reply_failure(req, r)) return;
  std::size_t len = std::min(r->size(), out_size);
  fuse_reply_ioctl(req, 0, len ? r->data() : nullptr, len);
}

struct stat to_stat(const FileAttr& a, ino_t ino) {
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = kind_mode(a.kind) | a.perm;
  st.st_nlink = a.nlink;
  st.st_uid = a.uid;
  st.st_gid = a.gid;
  st.st_rdev = a.rdev;
  st.st_size = static_cast<off_t>(a.size);
  st.st_blocks = static_cast<blkcnt_t>(a.blocks);
  st.st_blksize = 4096;
  st.st_atim = a.atime;
  st.st_mtim = a.mtime;
  st.st_ctim = a.ctime;
  return st;
}

}  // namespace quorv::fs
