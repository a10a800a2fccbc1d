// The super block that mkfs.lindra writes and mount.lindra reads back (both copies).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "quorv-ll/lindra/lib/lindra_sb.h"

namespace quorv::lindrad {

using Uuid = std::array<std::uint8_t, 16>;

// Size in bytes of a block device or an image file; throws for anything else.
std::uint64_t device_size(int fd);

// A fresh super block for a device of dev_size bytes. Throws Invalid when the device is too small.
lindra_super_block make_super_block(std::uint64_t dev_size, const Uuid& uuid, std::uint32_t crc_seed, std::uint64_t now,
                                    const std::string& label);

// Writes both copies and syncs the device.
void write_super_blocks(int fd, std::uint64_t dev_size, const lindra_super_block& sb);

// Reads the primary copy, else the secondary; nullopt when neither is a valid lindra super block.
std::optional<lindra_super_block> read_super_block(int fd, std::uint64_t dev_size);

Uuid random_uuid();
std::string uuid_text(const std::uint8_t* bytes);

}  // namespace quorv::lindrad
