#include "lindra-userspace/src/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <set>

#include "lindra-userspace/src/common.hpp"

namespace quorv::lindrad {

namespace {

constexpr const char kTreeMagic[] = "LNDRTRE1";
constexpr const char kTableMagic[] = "LNDRCPT1";
constexpr std::uint64_t kMaxName = 255;
constexpr std::uint64_t kMaxTarget = 4096;

void put_time(Encoder& e, const timespec& t) {
  e.i64(t.tv_sec);
  e.u32(static_cast<std::uint32_t>(t.tv_nsec));
}

timespec get_time(Decoder& d, const std::string& what) {
  timespec t{};
  t.tv_sec = d.i64();
  std::uint32_t ns = d.u32();
  if (ns >= 1000000000u) throw_corrupt(what);
  t.tv_nsec = ns;
  return t;
}

void list_dir(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw_errno("open " + dir, errno);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
}

}  // namespace

std::vector<const Node*> reachable(const Tree& tree) {
  std::vector<const Node*> out;
  std::set<std::uint64_t> seen;
  std::vector<std::uint64_t> todo{kRootIno};
  while (!todo.empty()) {
    std::uint64_t ino = todo.back();
    todo.pop_back();
    if (!seen.insert(ino).second) continue;
    auto it = tree.nodes.find(ino);
    if (it == tree.nodes.end()) continue;
    out.push_back(&it->second);
    for (const auto& [name, child] : it->second.entries) todo.push_back(child);
  }
  return out;
}

std::uint64_t blocks_of(std::uint64_t bytes) { return (bytes + kBlockSize - 1) / kBlockSize; }

std::vector<std::uint8_t> encode_tree(const Tree& tree) {
  Encoder e;
  e.bytes(std::string_view(kTreeMagic, 8));
  auto nodes = reachable(tree);
  e.u64(tree.cno);
  e.u64(tree.next_ino);
  e.u64(tree.next_object);
  e.u64(nodes.size());
  for (const Node* n : nodes) {
    e.u64(n->ino);
    e.u32(n->mode);
    e.u32(n->uid);
    e.u32(n->gid);
    e.u64(n->rdev);
    e.u64(n->size);
    put_time(e, n->atime);
    put_time(e, n->mtime);
    put_time(e, n->ctime);
    e.u32(static_cast<std::uint32_t>(n->chunks.size()));
    for (const Chunk& c : n->chunks) e.u64(c.id);
    e.u32(static_cast<std::uint32_t>(n->target.size()));
    e.bytes(n->target);
    e.u32(static_cast<std::uint32_t>(n->entries.size()));
    for (const auto& [name, child] : n->entries) {
      e.u16(static_cast<std::uint16_t>(name.size()));
      e.bytes(name);
      e.u64(child);
    }
  }
  e.seal();
  return std::move(e.buffer());
}

Tree decode_tree(const std::vector<std::uint8_t>& data) {
  const std::string what = "checkpoint tree";
  Decoder d = Decoder::sealed(data, what);
  if (d.bytes(8) != std::string_view(kTreeMagic, 8)) throw_corrupt(what);
  Tree tree;
  tree.cno = d.u64();
  tree.next_ino = d.u64();
  tree.next_object = d.u64();
  std::uint64_t count = d.u64();
  // Each inode takes at least 80 bytes: check the count before trusting it.
  if (count > d.left() / 80) throw_corrupt(what);
  for (std::uint64_t i = 0; i < count; ++i) {
    Node n;
    n.ino = d.u64();
    n.mode = d.u32();
    n.uid = d.u32();
    n.gid = d.u32();
    n.rdev = d.u64();
    n.size = d.u64();
    n.atime = get_time(d, what);
    n.mtime = get_time(d, what);
    n.ctime = get_time(d, what);
    std::uint32_t nchunks = d.u32();
    if (nchunks > d.left() / 8 || nchunks > (n.size + kChunkSize - 1) / kChunkSize) throw_corrupt(what);
    n.chunks.resize(nchunks);
    for (Chunk& c : n.chunks) {
      c.id = d.u64();
      if (c.id >= tree.next_object) throw_corrupt(what);
    }
    std::uint32_t tlen = d.u32();
    if (tlen > kMaxTarget) throw_corrupt(what);
    n.target = d.bytes(tlen);
    std::uint32_t nent = d.u32();
    if (nent > d.left() / 11) throw_corrupt(what);
    for (std::uint32_t k = 0; k < nent; ++k) {
      std::uint16_t len = d.u16();
      if (len == 0 || len > kMaxName) throw_corrupt(what);
      std::string name = d.bytes(len);
      if (name == "." || name == ".." || name.find('/') != std::string::npos ||
          name.find('\0') != std::string::npos)
        throw_corrupt(what);
      n.entries.emplace(std::move(name), d.u64());
    }
    if (n.ino == 0 || n.ino >= tree.next_ino || (!S_ISREG(n.mode) && !n.chunks.empty()) ||
        (!n.is_dir() && !n.entries.empty()) || !tree.nodes.emplace(n.ino, std::move(n)).second)
      throw_corrupt(what);
  }
  d.expect_end();
  auto root = tree.nodes.find(kRootIno);
  if (root == tree.nodes.end() || !root->second.is_dir()) throw_corrupt(what);
  root->second.parent = kRootIno;
  for (auto& [ino, n] : tree.nodes) n.nlink = n.is_dir() ? 2 : 0;
  for (auto& [ino, n] : tree.nodes) {
    for (const auto& [name, child] : n.entries) {
      auto c = tree.nodes.find(child);
      if (c == tree.nodes.end() || child == kRootIno) throw_corrupt(what);
      if (c->second.is_dir()) {
        // A directory has exactly one entry naming it.
        if (c->second.parent != 0) throw_corrupt(what);
        c->second.parent = ino;
        n.nlink++;
      } else {
        c->second.nlink++;
      }
    }
  }
  for (auto& [ino, n] : tree.nodes)
    if ((n.is_dir() && n.parent == 0) || (!n.is_dir() && n.nlink == 0)) throw_corrupt(what);
  return tree;
}

std::vector<std::uint8_t> encode_table(const std::vector<CheckpointRecord>& table) {
  Encoder e;
  e.bytes(std::string_view(kTableMagic, 8));
  e.u64(table.size());
  for (const auto& r : table) {
    e.u64(r.cno);
    e.u32(r.snapshot ? 1u : 0u);
    e.u64(r.create);
    e.u64(r.nblk_inc);
    e.u64(r.inodes);
    e.u64(r.blocks);
  }
  e.seal();
  return std::move(e.buffer());
}

std::vector<CheckpointRecord> decode_table(const std::vector<std::uint8_t>& data) {
  const std::string what = "checkpoint table";
  Decoder d = Decoder::sealed(data, what);
  if (d.bytes(8) != std::string_view(kTableMagic, 8)) throw_corrupt(what);
  std::uint64_t count = d.u64();
  if (count == 0 || count > d.left() / 44) throw_corrupt(what);
  std::vector<CheckpointRecord> table;
  table.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    CheckpointRecord r;
    r.cno = d.u64();
    std::uint32_t flags = d.u32();
    if (flags > 1) throw_corrupt(what);
    r.snapshot = flags == 1;
    r.create = d.u64();
    r.nblk_inc = d.u64();
    r.inodes = d.u64();
    r.blocks = d.u64();
    if (r.cno == 0 || (!table.empty() && r.cno <= table.back().cno)) throw_corrupt(what);
    table.push_back(r);
  }
  d.expect_end();
  return table;
}

std::string DataDir::object_path(std::uint64_t id) const {
  char name[32];
  std::snprintf(name, sizeof name, "%016" PRIx64, id);
  return objects_dir() + "/" + name;
}

std::vector<CheckpointRecord> DataDir::load_table() const { return decode_table(read_whole_file(table_path())); }

void DataDir::save_table(const std::vector<CheckpointRecord>& table) const {
  write_file_atomic(table_path(), encode_table(table));
}

Tree DataDir::load_tree(std::uint64_t cno) const {
  Tree t = decode_tree(read_whole_file(cp_path(cno)));
  if (t.cno != cno) throw_corrupt("checkpoint tree " + std::to_string(cno));
  return t;
}

std::uint64_t DataDir::save_tree(const Tree& tree, std::uint64_t cno) const {
  if (tree.cno != cno) throw LindraException(LindraError::Invalid, "BUG: tree saved under another number");
  auto bytes = encode_tree(tree);
  write_file_atomic(cp_path(cno), bytes);
  return bytes.size();
}

void DataDir::create(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  if (::mkdir(path.c_str(), 0700) != 0) throw_errno("create " + path, errno);
  DataDir dir(path);
  for (const auto& sub : {dir.cp_dir(), dir.objects_dir()})
    if (::mkdir(sub.c_str(), 0700) != 0) throw_errno("create " + sub, errno);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  Tree tree;
  tree.cno = 1;
  tree.next_ino = 3;
  Node root;
  root.ino = kRootIno;
  root.mode = S_IFDIR | 0755;
  root.uid = uid;
  root.gid = gid;
  root.atime = root.mtime = root.ctime = now;
  root.parent = kRootIno;
  root.entries[kMarkerName] = 2;
  Node marker;
  marker.ino = 2;
  marker.mode = S_IFREG | 0644;
  marker.uid = uid;
  marker.gid = gid;
  marker.atime = marker.mtime = marker.ctime = now;
  tree.nodes.emplace(root.ino, root);
  tree.nodes.emplace(marker.ino, marker);
  std::uint64_t bytes = dir.save_tree(tree, 1);
  CheckpointRecord r;
  r.cno = 1;
  r.create = static_cast<std::uint64_t>(now.tv_sec);
  r.nblk_inc = blocks_of(bytes);
  r.blocks = r.nblk_inc;
  r.inodes = 2;
  dir.save_table({r});
  fsync_dir(path);
}

std::uint64_t DataDir::recover(const std::vector<CheckpointRecord>& table, const Tree& newest) const {
  std::set<std::uint64_t> kept;
  for (const auto& r : table) kept.insert(r.cno);
  std::uint64_t blocks = 0;
  std::vector<std::string> names;
  list_dir(cp_dir(), names);
  for (const auto& n : names) {
    std::string p = cp_dir() + "/" + n;
    char* end = nullptr;
    unsigned long long cno = std::strtoull(n.c_str(), &end, 10);
    if (end == n.c_str() || *end != '\0' || kept.count(cno) == 0) {
      ::unlink(p.c_str());
      continue;
    }
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) blocks += blocks_of(static_cast<std::uint64_t>(st.st_size));
  }
  names.clear();
  list_dir(objects_dir(), names);
  for (const auto& n : names) {
    std::string p = objects_dir() + "/" + n;
    char* end = nullptr;
    unsigned long long id = std::strtoull(n.c_str(), &end, 16);
    if (end == n.c_str() || *end != '\0' || id >= newest.next_object) {
      ::unlink(p.c_str());
      continue;
    }
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) blocks += blocks_of(static_cast<std::uint64_t>(st.st_size));
  }
  return blocks;
}

std::uint64_t DataDir::drop_checkpoint_objects(const Tree& dropped, const Tree* prev, const Tree* next) const {
  // A version is named by consecutive checkpoints only (once replaced it never comes back), so what
  // neither neighbour names, no other checkpoint names either.
  std::set<std::uint64_t> keep;
  for (const Tree* t : {prev, next})
    if (t != nullptr)
      for (const auto& [ino, n] : t->nodes)
        for (const Chunk& c : n.chunks)
          if (c.id != 0) keep.insert(c.id);
  std::uint64_t freed = 0;
  for (const auto& [ino, n] : dropped.nodes) {
    for (const Chunk& c : n.chunks) {
      if (c.id == 0 || keep.count(c.id) != 0) continue;
      std::string p = object_path(c.id);
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0 && ::unlink(p.c_str()) == 0)
        freed += blocks_of(static_cast<std::uint64_t>(st.st_size));
    }
  }
  return freed;
}

std::string data_dir_for(const std::string& uuid_text) { return data_root() + "/" + uuid_text; }

}  // namespace quorv::lindrad
