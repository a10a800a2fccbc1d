// The classifiers as the file system builds them: from the staged install tree, and the shipped model.
#include <gtest/gtest.h>

#include <cstdlib>

#include "models/trainer/corpus.hpp"
#include "quorv-ai/src/engines/naive/naive.hpp"
#include "quorv-ai/src/engines/pca/pca.hpp"
#include "quorv-ai/tests/helpers.hpp"

namespace quorv::ai {
namespace {

using test::TempDir;
using test::write_file;

std::filesystem::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::filesystem::path(v) : std::filesystem::path();
}

// The staged library directory: QUORV_LIB_DIR, else <QUORV_ROOT>/lib.
std::filesystem::path staged_lib_dir() {
  auto lib = env_dir("QUORV_LIB_DIR");
  if (lib.empty() && !env_dir("QUORV_ROOT").empty()) lib = env_dir("QUORV_ROOT") / "lib";
  return lib;
}

std::filesystem::path source_dir() {
  auto src = env_dir("QUORV_SOURCE_DIR");
  return src.empty() ? std::filesystem::path(QUORV_AI_SOURCE_DIR) : src;
}

TEST(InstalledTree, BothClassifiersClassifyAWrittenFile) {
  const auto lib = staged_lib_dir();
  ASSERT_FALSE(lib.empty()) << "neither QUORV_LIB_DIR nor QUORV_ROOT is set";
  ASSERT_TRUE(std::filesystem::exists(lib / "models" / "pca" / "4096_1.json"))
      << "no staged install tree at " << lib << ": run cmake --install <build> --prefix <build>/stage";
  ASSERT_TRUE(std::filesystem::exists(lib / "models" / "naive" / "magic.mgc"));

  PCAClassifier pca(lib, 4096, 1);
  NaiveClassifier naive(lib);
  EXPECT_EQ(naive.raw().databases().size(), 1u);

  TempDir dir;
  models::Rng rng(4242);
  write_file(dir / "notes.txt", models::generate_text(rng, 20000));

  auto n = naive.classify_file(dir / "notes.txt");
  EXPECT_NE(n.desc.find("text"), std::string::npos) << n.desc;
  EXPECT_EQ(n.mime.text(), "text/plain; charset=us-ascii");
  EXPECT_EQ(n.displayed_ext, "txt");
  EXPECT_FLOAT_EQ(Output(n).internal_entropy(), 0.0f);

  auto p = pca.classify_file(dir / "notes.txt");
  EXPECT_EQ(p.scenario, 1);
  EXPECT_EQ(p.result.size(), pca.model().output_dim);
  EXPECT_EQ(p.displayed_ext, "txt");
  ASSERT_TRUE(p.extensions.has_value());
  EXPECT_FALSE(p.extensions->empty());
}

// The shipped model on files it was not trained on (another seed than the trainer's).
TEST(ShippedModel, ClassifiesGeneratedTextGzipAndRandomBytes) {
  PCAClassifier pca(source_dir(), 4096, 1);  // <source>/models/pca
  const auto& labels = *pca.labels().scenario_labels(1);
  auto top = [&](const PCAClassification& c) { return labels.at(c.result.front().first); };

  TempDir dir;
  models::Rng rng(99);
  const auto text = models::generate(models::Kind::Text, rng, 40000);
  const auto gzip = models::gzip_bytes(std::vector<std::uint8_t>(text.begin(), text.end()), 6);
  const auto random = models::generate(models::Kind::Random, rng, 40000);
  write_file(dir / "a.txt", text);
  write_file(dir / "a.txt.gz", gzip);
  write_file(dir / "a.txt.enc", random);

  auto t = pca.classify_file(dir / "a.txt");
  EXPECT_EQ(top(t), "txt") << Output(t).debug();
  EXPECT_FLOAT_EQ(Output(t).internal_entropy(), 0.0f);

  auto g = pca.classify_file(dir / "a.txt.gz");
  EXPECT_TRUE(g.extensions->count("gz")) << Output(g).debug();

  auto r = pca.classify_file(dir / "a.txt.enc");
  EXPECT_EQ(top(r), "enc") << Output(r).debug();
  // The encrypted copy moves far from the text's classification.
  EXPECT_GT(r.interior_entropy(t), 0.95f);
}

}  // namespace
}  // namespace quorv::ai
