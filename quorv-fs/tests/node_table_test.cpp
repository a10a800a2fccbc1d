#include "quorv-fs/src/quorv/node_table.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorv::fs {
namespace {

class NodeTableTest : public ::testing::Test {
 protected:
  NodeTableTest() {
    char tmpl[] = "/tmp/quorv-i19-nodes-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    table_ = std::make_unique<NodeTable>(UniqueFd(::open(dir_.c_str(), O_PATH | O_CLOEXEC)));
  }
  ~NodeTableTest() override { std::filesystem::remove_all(dir_); }

  // Looks `name` up in the store directory as the dispatcher does.
  NodeId lookup(const std::string& name) {
    UniqueFd fd(::open((dir_ / name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    EXPECT_EQ(::fstat(fd.get(), &st), 0) << name;
    return table_->remember("/" + name, std::move(fd), st);
  }
  // The bytes of the node's object read through its descriptor.
  std::string read_node(NodeId id) {
    auto ref = table_->get(id);
    if (!ref) return "<none>";
    std::string proc = "/proc/self/fd/" + std::to_string(ref->fd());
    std::ifstream in(proc);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  std::unique_ptr<NodeTable> table_;
};

TEST_F(NodeTableTest, EveryNameOfAnObjectIsOneNode) {
  std::ofstream(dir_ / "a") << "A";
  std::filesystem::create_hard_link(dir_ / "a", dir_ / "b");
  NodeId a = lookup("a");
  NodeId b = lookup("b");
  EXPECT_EQ(a, b);
  EXPECT_EQ(table_->find("/a"), a);
  EXPECT_EQ(table_->find("/b"), a);
  table_->unlinked("/b");
  ASSERT_TRUE(table_->get(a));
  EXPECT_EQ(table_->get(a)->path, "/a");
  EXPECT_TRUE(table_->get(a)->named);
  // Two lookups: the node stays until both are forgotten.
  table_->forget(a, 1);
  EXPECT_TRUE(table_->get(a));
  table_->forget(a, 1);
  EXPECT_FALSE(table_->get(a));
  EXPECT_FALSE(table_->find("/a"));
}

TEST_F(NodeTableTest, ANodeKeepsItsObjectWhenItsNameGoesToAnother) {
  std::ofstream(dir_ / "target") << "old";
  NodeId old_node = lookup("target");
  std::ofstream(dir_ / "tmp") << "new";
  NodeId tmp = lookup("tmp");
  std::filesystem::rename(dir_ / "tmp", dir_ / "target");
  table_->renamed("/tmp", "/target");
  EXPECT_EQ(table_->find("/target"), tmp);
  EXPECT_FALSE(table_->find("/tmp"));
  auto ref = table_->get(old_node);
  ASSERT_TRUE(ref);
  EXPECT_FALSE(ref->named);
  EXPECT_EQ(ref->path, "/target") << "the last name stays for messages";
  EXPECT_EQ(read_node(old_node), "old") << "the replaced object, not what now has its name";
  EXPECT_EQ(read_node(tmp), "new");
}

TEST_F(NodeTableTest, RenamedDirectoriesCarryTheirChildren) {
  std::filesystem::create_directories(dir_ / "d" / "e");
  std::ofstream(dir_ / "d" / "e" / "f") << "F";
  std::ofstream(dir_ / "dx") << "X";
  NodeId d = lookup("d");
  NodeId f = lookup("d/e/f");
  NodeId dx = lookup("dx");
  table_->renamed("/d", "/g");
  EXPECT_EQ(table_->get(d)->path, "/g");
  EXPECT_EQ(table_->get(f)->path, "/g/e/f");
  EXPECT_EQ(table_->get(dx)->path, "/dx") << "a name that only shares the text is not below";
  EXPECT_FALSE(table_->find("/d/e/f"));
}

TEST_F(NodeTableTest, ANameSeenOnAnotherObjectMovesToIt) {
  // The store changed behind the mount: the name now leads to another object.
  std::ofstream(dir_ / "n") << "1";
  NodeId first = lookup("n");
  std::filesystem::remove(dir_ / "n");
  std::ofstream(dir_ / "n") << "2";
  NodeId second = lookup("n");
  EXPECT_NE(first, second);
  EXPECT_FALSE(table_->get(first)->named);
  EXPECT_EQ(table_->find("/n"), second);
  EXPECT_EQ(read_node(first), "1");
  EXPECT_EQ(table_->get(kRootNode)->path, "/");
  EXPECT_EQ(table_->size(), 3u);
}

// Only the most recently used nodes keep their object open; a closed one is opened again by its file
// handle, and reaches its own object even when its name now leads elsewhere or is gone.
TEST_F(NodeTableTest, OpenObjectsStayBoundedAndClosedNodesReachTheirObject) {
  std::ofstream(dir_ / "first") << "first";
  const NodeId first = lookup("first");
  const std::size_t extra = NodeTable::kOpenObjects + 50;
  for (std::size_t i = 0; i < extra; ++i) {
    std::ofstream(dir_ / ("f" + std::to_string(i))).put('x');
    lookup("f" + std::to_string(i));
  }
  EXPECT_LE(table_->open_objects(), NodeTable::kOpenObjects + 1);  // the root stays open
  EXPECT_EQ(table_->size(), extra + 2);

  // "first" was closed long ago; its name now belongs to another file, and its object has another name.
  std::filesystem::create_hard_link(dir_ / "first", dir_ / "kept");
  std::filesystem::remove(dir_ / "first");
  std::ofstream(dir_ / "first") << "impostor";
  EXPECT_EQ(read_node(first), "first");
  EXPECT_LE(table_->open_objects(), NodeTable::kOpenObjects + 1);
}

}  // namespace
}  // namespace quorv::fs
