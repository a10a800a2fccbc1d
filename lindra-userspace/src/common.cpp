/*
 * Encodes and checks stored byte buffers and moves file contents to and from disk, reporting
 * failures as LindraException. Data can go from an Encoder through seal() and write_file_atomic()
 * to disk, and back through read_whole_file() and Decoder::sealed(), which verifies the checksum
 * before any field is read. Where a descriptor must be closed before throwing, errno is saved
 * first, because the cleanup calls may overwrite it. clone_file() works on descriptors that its
 * caller owns and leaves them open, on failure too.
 */
#include "lindra-userspace/src/common.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>

namespace quorv::lindrad {

void throw_errno(const std::string& what, int err) {
  throw LindraException(LindraError::Io, what + ": " + std::strerror(err), err);
}

void throw_corrupt(const std::string& what) {
  throw LindraException(LindraError::Corrupt, what + ": damaged or truncated", EIO);
}

void Encoder::seal() {
  // The checksum covers the bytes before it, so sealing must be the last step: anything appended
  // later would sit where sealed() expects the checksum.
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, buf_.data(), static_cast<uInt>(buf_.size())));
  u32(crc);
}

Decoder Decoder::sealed(const std::vector<std::uint8_t>& data, std::string what) {
  // Exactly four bytes is a valid size: the body is empty and its CRC-32 is 0, so four zero bytes
  // pass.
  if (data.size() < 4) throw_corrupt(what);
  std::size_t body = data.size() - 4;
  std::uint32_t want = static_cast<std::uint32_t>(data[body]) | (static_cast<std::uint32_t>(data[body + 1]) << 8) |
                       (static_cast<std::uint32_t>(data[body + 2]) << 16) |
                       (static_cast<std::uint32_t>(data[body + 3]) << 24);
  std::uint32_t got = static_cast<std::uint32_t>(crc32(0L, data.data(), static_cast<uInt>(body)));
  if (want != got) throw_corrupt(what);
  // The decoder keeps pointers into data instead of a copy, so the vector must outlive it and stay
  // unchanged.
  return Decoder(data.data(), body, std::move(what));
}

std::uint64_t Decoder::get(int n) {
  if (left() < static_cast<std::size_t>(n)) throw_corrupt(what_);
  std::uint64_t v = 0;
  // The lowest byte comes first: 0x34 0x12 read with n = 2 gives 0x1234. The length check above
  // runs before p_ moves, so a short buffer throws without consuming anything.
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
  p_ += n;
  return v;
}

std::string Decoder::bytes(std::size_t n) {
  if (left() < n) throw_corrupt(what_);
  std::string s(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return s;
}

void Decoder::expect_end() {
  // Leftover bytes mean that the data does not have the layout the caller decoded, so they count
  // as damage.
  if (left() != 0) throw_corrupt(what_);
}

void fsync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno("open " + dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw_errno("fsync " + dir, err);
}

void write_file_atomic(const std::string& path, const std::vector<std::uint8_t>& data, unsigned mode) {
  // The temporary file sits beside the target, so the rename stays within one directory and
  // readers see either the old file or the whole new one.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw_errno("create " + tmp, errno);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw_errno("write " + tmp, err);
    }
    // write() may take fewer bytes than asked, so the loop continues from the first unwritten
    // byte.
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw_errno("fsync " + tmp, err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_errno("rename " + tmp, err);
  }
  auto slash = path.rfind('/');
  // Syncing the directory makes the rename itself durable; if this throws, the new file is already
  // in place. The directory is "." for "a", "/" for "/a" and "/x" for "/x/a".
  fsync_dir(slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash)));
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw_errno("open " + path, errno);
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_errno("read " + path, err);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

void clone_file(int src_fd, int dst_fd) {
  // A reflink shares the source's blocks without copying them. Any failure here, whatever its
  // errno, falls back to copying.
  if (::ioctl(dst_fd, FICLONE, src_fd) == 0) return;
  struct stat st {};
  if (::fstat(src_fd, &st) != 0) throw_errno("stat object", errno);
  off_t in_off = 0, out_off = 0;
  off_t left = st.st_size;
  bool plain = false;
  while (left > 0 && !plain) {
    ssize_t n = ::copy_file_range(src_fd, &in_off, dst_fd, &out_off, static_cast<std::size_t>(left), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors mean that the kernel or this pair of files does not support the call, so
      // plain reads and writes take over. The offsets and left carry on: if 4 of 10 MiB were
      // copied, the plain loop starts at 4 MiB with 6 MiB to go.
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
        plain = true;
        break;
      }
      throw_errno("copy object", errno);
    }
    if (n == 0) break;
    left -= n;
  }
  if (plain) {
    std::vector<char> buf(1 << 20);
    while (left > 0) {
      ssize_t n = ::pread(src_fd, buf.data(), buf.size(), in_off);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_errno("read object", errno);
      }
      // The source ended before the size taken at the start; the final ftruncate fills the rest
      // with zeros.
      if (n == 0) break;
      ssize_t w = 0;
      while (w < n) {
        ssize_t m = ::pwrite(dst_fd, buf.data() + w, static_cast<std::size_t>(n - w), out_off + w);
        if (m < 0) {
          if (errno == EINTR) continue;
          throw_errno("write object", errno);
        }
        w += m;
      }
      in_off += n;
      out_off += n;
      left -= n;
    }
  }
  // Keep the size (a sparse tail is not copied by the loops above).
  if (::ftruncate(dst_fd, st.st_size) != 0) throw_errno("size object", errno);
}

std::string data_root() {
  const char* env = std::getenv("LINDRA_DATA_DIR");
  // An empty variable counts as unset, so the default applies.
  if (env != nullptr && env[0] != '\0') return env;
  return "/var/lib/lindra";
}

}  // namespace quorv::lindrad
