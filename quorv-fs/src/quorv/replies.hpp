// The FUSE layer's replies: each turns an operation's result into the one reply of its request, the
// result's errno or the answer. Every function replies exactly once.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "quorv-fs/src/quorv/consts.hpp"
#include "quorv-fs/src/quorv/ops/dir.hpp"
#include "quorv-fs/src/quorv/ops/file.hpp"
#include "quorv-fs/src/quorv/ops/inode.hpp"
#include "quorv-fs/src/quorv/ops/xattr.hpp"

namespace quorv::fs {

// Replies with the errno of a failed result and answers true; answers false (no reply) on success.
template <class T>
bool reply_failure(fuse_req_t req, const Res<T>& r) {
  if (r) return false;
  fuse_reply_err(req, r.error());
  return true;
}

// The errno, or 0 on success.
void reply_status(fuse_req_t req, Status s);
// The attributes of the node whose store object has the inode number `ino`.
void reply_attr(fuse_req_t req, const Res<Entry>& r, ino_t ino);
void reply_readlink(fuse_req_t req, const Res<std::string>& r);
void reply_statfs(fuse_req_t req, const Res<StatFs>& r);
// Up to `size` bytes at `off` of the store descriptor (libfuse splices them where it can).
void reply_read(fuse_req_t req, const Res<int>& fd, std::size_t size, off_t off);
// Moves the request's bytes `in` to the store descriptor at `off` and replies with the count written; a
// failed write leaves its error event under `path`.
void reply_write(fuse_req_t req, const Res<int>& fd, fuse_bufvec* in, off_t off, std::string_view path);

// The entries of a directory listing from offset `off` that fit in `size` bytes; "." shows the
// directory's own inode number `dir_ino`.
void reply_listing(fuse_req_t req, const std::vector<DirEntry>& entries, ino_t dir_ino, std::size_t size, off_t off);
// An extended attribute's value or name list, or only its length.
void reply_xattr(fuse_req_t req, const Res<xattr::XattrBytes>& r);
// Exactly min(answer, caller's output size `out_size`) bytes.
void reply_ioctl(fuse_req_t req, const Res<std::string>& r, std::size_t out_size);

// `ino` is the store object's inode number: the same for every name of the file.
struct stat to_stat(const FileAttr& a, ino_t ino);

}  // namespace quorv::fs
