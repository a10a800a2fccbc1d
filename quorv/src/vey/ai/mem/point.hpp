// Memory points: one checkpoint of a lindra store as tarvo lists it, and the read-only mount of it below
// the store's state directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorv-fs/src/quorv/analysis/quarantine.hpp"

namespace quorv::vey::ai::mem {

enum class MemoryPointStatus { Transient, Permanent };

// "Transient" or "Permanent".
std::string_view status_name(MemoryPointStatus status);
// "cp"/"transient" or "ss"/"permanent", case included; otherwise throws Error::any.
MemoryPointStatus parse_status(std::string_view text);

// A calendar date and a time of day, as tarvo prints them (local time).
struct Date {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  bool operator==(const Date&) const = default;
};
struct TimeOfDay {
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;  // fraction of the second
  bool operator==(const TimeOfDay&) const = default;
};

// "2022-10-05" with a four-digit year; nothing for any other form or an impossible date.
std::optional<Date> parse_date(std::string_view text);
// "12:00:00" or "12:00:00.25"; nothing for any other form or an impossible time.
std::optional<TimeOfDay> parse_time(std::string_view text);
// Seconds of the date-time since 1970-01-01 00:00:00, counted as if it were UTC.
std::int64_t seconds_since_epoch(const Date& date, const TimeOfDay& time);

// The analysis values of a point (see differential.hpp).
struct Differentials {
  double step = 0.0;
  double rate = 0.0;
  double d_blocks = 0.0;
  double d_inodes = 0.0;
  double ratio = 0.0;
  bool inflection = false;
};

struct MemoryPoint {
  std::optional<std::filesystem::path> root;
  std::string device = "/dev/null";
  std::uint64_t cno = 0;
  Date date;
  TimeOfDay time;
  MemoryPointStatus status = MemoryPointStatus::Transient;
  bool minor = false;
  std::uint64_t blocks = 0;
  std::uint64_t inodes = 0;
  Differentials differentials;
  std::vector<quorv::fs::QuarantineFile> quarantine_files;
  std::optional<std::filesystem::path> mount_path;

  std::int64_t epoch_seconds() const { return seconds_since_epoch(date, time); }

  // Parses a record line: root, a tab, the device, a tab and one data line of tarvo (checkpoint number,
  // date, time, mode, flag, block count, inode count, separated by white space). The fields are taken
  // from the right, so a root that holds white space (tabs too) parses; the device is the whole text
  // between the two tabs (spaces included). A line without the two tabs, with an empty device, or whose
  // data part does not have exactly seven fields throws Error::parse_memory_point with the line. A field
  // that does not convert takes its default.
  static MemoryPoint from_str(std::string_view line);

  // True when the checkpoint is already mounted at `dir`: the mount holding `dir` has this point's
  // device as its source, or the marker entry of a lindra root (".lindra" for checkpoint 1, the hidden
  // area for every other one) can be read below `dir`.
  bool is_available(const std::filesystem::path& dir) const;

  // Makes the checkpoint permanent (chcp ss) and mounts it read-only (mount.lindra -o cp=N,ro) at
  // <state dir>/by-source/<device name>/mem/<cno>, unless it is available there already. Both tools
  // must succeed and the directory must then be a mount point, else it throws (an error report naming
  // the checkpoint) and the point is unchanged. On success `status` is Permanent and `mount_path` set.
  // Answers true when this call mounted it (false when it was available already). Without
  // `make_permanent` the caller has made the checkpoint permanent already.
  bool mount(bool make_permanent = true);
};

// Sets only what it is given; build() fills the rest with the defaults of MemoryPoint.
class MemoryPointBuilder {
 public:
  MemoryPointBuilder& root(std::filesystem::path value) {
    p_.root = std::move(value);
    return *this;
  }
  MemoryPointBuilder& device(std::string value) {
    p_.device = std::move(value);
    return *this;
  }
  MemoryPointBuilder& cno(std::uint64_t value) {
    p_.cno = value;
    return *this;
  }
  MemoryPointBuilder& date(Date value) {
    p_.date = value;
    return *this;
  }
  MemoryPointBuilder& time(TimeOfDay value) {
    p_.time = value;
    return *this;
  }
  MemoryPointBuilder& status(MemoryPointStatus value) {
    p_.status = value;
    return *this;
  }
  MemoryPointBuilder& minor(bool value) {
    p_.minor = value;
    return *this;
  }
  MemoryPointBuilder& blocks(std::uint64_t value) {
    p_.blocks = value;
    return *this;
  }
  MemoryPointBuilder& inodes(std::uint64_t value) {
    p_.inodes = value;
    return *this;
  }
  MemoryPointBuilder& differentials(Differentials value) {
    p_.differentials = value;
    return *this;
  }
  MemoryPointBuilder& quarantine_files(std::vector<quorv::fs::QuarantineFile> value) {
    p_.quarantine_files = std::move(value);
    return *this;
  }
  MemoryPointBuilder& mount_path(std::filesystem::path value) {
    p_.mount_path = std::move(value);
    return *this;
  }
  MemoryPoint build() const { return p_; }

 private:
  MemoryPoint p_;
};

// The mount directory of checkpoint `cno` of `device`: <state dir>/by-source/<name>/mem/<cno>, where the
// name is the device text after its first "/" with every further "/" replaced by "_".
std::filesystem::path memory_mount_dir(std::string_view device, std::uint64_t cno);

// Unmounts a checkpoint mount made by MemoryPoint::mount and removes its empty directory. Throws an
// error report when umount fails.
void unmount_memory(const std::filesystem::path& dir);

// Sets the mode of checkpoints of `device` with chcp: permanent (a snapshot) or transient. Throws an
// error report when chcp cannot run or fails.
void set_checkpoint_mode(const std::string& device, const std::vector<std::uint64_t>& cnos, bool permanent);

}  // namespace quorv::vey::ai::mem
