// Fakes of the rest of the lindra module for the direct block map's tests: the DAT with its two-phase
// entry changes and injectable errors, the keys of data buffers, allocation targets, inode block
// counts and the module's messages. One FakeModule is current at a time (the fixture's).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include "lindra-kmod/fs/bmap.h"
}

namespace lindra::test {

struct DatEntry {
  __u64 blocknr = 0;  // 0 until started
  bool ended = false;
  bool dead = false;
};

struct Message {
  std::string level;
  std::string text;
};

struct FakeModule {
  FakeModule();
  ~FakeModule();

  // The DAT inode handed out by lindra_bmap_get_dat(), or none.
  struct inode dat_inode {};
  bool has_dat = true;
  std::map<__u64, DatEntry> dat;  // by virtual block number
  __u64 next_vblocknr = 1000;     // the next new virtual block number when no target is free
  std::set<__u64> dirty;          // entries marked dirty
  // Errors the next calls of a DAT function answer, by its name ("prepare_alloc", "translate", ...).
  std::map<std::string, int> errors;
  std::vector<std::string> calls;  // "prepare_alloc 7", "commit_end 1001 dead", ...

  std::map<const struct buffer_head*, __u64> keys;  // lindra_bmap_data_get_key
  __u64 target_seq = 0;                             // lindra_bmap_find_target_seq
  __u64 target_in_group = 0;                        // lindra_bmap_find_target_in_group
  std::map<const struct inode*, long> blocks;       // lindra_inode_add/sub_blocks
  std::vector<Message> messages;                    // __lindra_msg

  static FakeModule& current();
  int error_of(const std::string& op) const;
  __u64 fresh_vblocknr(__u64 target);
};

}  // namespace lindra::test
