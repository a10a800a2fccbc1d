// The naive classifier: libmagic's description, extension list and MIME type of a file.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "quorv-ai/src/engine.hpp"
#include "quorv-ai/src/output.hpp"

namespace quorv::ai {

// libmagic flag sets of the handle and of the three lookups.
inline constexpr int kMagicOpenFlags = 0x200;     // MAGIC_ERROR
inline constexpr int kMagicDescFlags = 0x43082;   // SYMLINK, PRESERVE_ATIME, NO_CHECK_{COMPRESS,TAR,CDF}
inline constexpr int kMagicExtFlags = 0x1043082;  // the above and MAGIC_EXTENSION
inline constexpr int kMagicMimeFlags = 0x43492;   // the above and MAGIC_MIME_TYPE, MAGIC_MIME_ENCODING

// The libmagic engine. Copies share one pool of libmagic handles over one copy of the databases; each
// classification takes a handle of its own for all three lookups, so classifications run in parallel. Only regular files are classified; they are opened without following a final symbolic
// link and without blocking, and libmagic reads the open descriptor.
class NaiveClassifierRaw : public Classifier<NaiveClassification> {
 public:
  // Loads every "*.mgc" of <lib_dir>/models/naive (libmagic's default database when there is none).
  explicit NaiveClassifierRaw(const std::filesystem::path& lib_dir);

  NaiveClassification classify_file(const std::filesystem::path& path) const override;
  // The same for a file open for reading as `fd` (its offset is moved); `name` gives the extension and
  // names the file in errors.
  NaiveClassification classify_descriptor(int fd, const std::filesystem::path& name) const;

  const std::filesystem::path& lib_dir() const noexcept { return lib_dir_; }
  struct Handle;  // the pool of libmagic handles
  const std::vector<std::filesystem::path>& databases() const noexcept { return databases_; }

 private:
  std::shared_ptr<Handle> handle_;
  std::filesystem::path lib_dir_;
  std::vector<std::filesystem::path> databases_;
};

// The handle the file system holds: copies share one engine behind a read-write lock.
class NaiveClassifier : public Classifier<NaiveClassification> {
 public:
  explicit NaiveClassifier(const std::filesystem::path& lib_dir);

  NaiveClassification classify_file(const std::filesystem::path& path) const override;
  NaiveClassification classify_descriptor(int fd, const std::filesystem::path& name) const;

  const NaiveClassifierRaw& raw() const noexcept { return shared_->raw; }

 private:
  struct Shared {
    explicit Shared(const std::filesystem::path& lib_dir) : raw(lib_dir) {}
    mutable std::shared_mutex lock;
    NaiveClassifierRaw raw;
  };
  std::shared_ptr<Shared> shared_;
};

// Splits libmagic's extension answer at every "/" (empty pieces kept), trimming white space.
std::vector<OsString> split_extensions(std::string_view answer);

}  // namespace quorv::ai
