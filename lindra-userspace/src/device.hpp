// What the tools learn from a device: its canonical path, super block and data directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lindra-userspace/src/superblock.hpp"

namespace quorv::lindrad {

struct DeviceInfo {
  std::string path;  // canonical path
  std::uint64_t size = 0;
  lindra_super_block sb{};
  std::string uuid;
  std::string data_dir;
};

// Opens the device read-only and reads its super block; throws with a message for the user.
DeviceInfo probe_device(const std::string& device);

// The first mount of type fuse.lindra (or lindra) whose source is device; read_write selects the
// mounts whose options begin with "rw" (else those with "ro").
// Decodes the octal escapes (\040 and friends) of a mount-table field.
std::string unescape_mount_field(const std::string& s);

std::optional<std::string> find_mount(const std::string& device, bool read_write);

// Refuses an argument that could be taken for an option.
void check_not_option(const std::string& what, const std::string& arg);

}  // namespace quorv::lindrad
