// The classifiers as the file system builds them: from the staged install tree, and the shipped model.
#include <gtest/gtest.h>

#include <algorithm>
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

// The shipped model on generated files (it was trained on real ones): only what does not hang on the
// model's accuracy among similar classes: text stays text, random bytes are encrypted data, and the
// encrypted copy of a text file moves far from its classification.
TEST(ShippedModel, TellsTextFromCompressedAndEncryptedData) {
  PCAClassifier pca(source_dir(), 4096, 1);  // <source>/models/pca
  const auto& labels = *pca.labels().scenario_labels(1);
  const auto& decision = pca.model().model.inner().file_decision();
  ASSERT_TRUE(decision.has_value());
  auto index = [&](const std::string& label) {
    return static_cast<std::size_t>(std::find(labels.begin(), labels.end(), label) - labels.begin());
  };
  auto group = [&](std::size_t c) { return decision->groups.at(c); };
  const int text = group(index("txt")), opaque = group(index("enc"));

  TempDir dir;
  models::Rng rng(99);
  const auto prose = models::generate(models::Kind::Text, rng, 40000);
  const auto gzip = models::gzip_bytes(std::vector<std::uint8_t>(prose.begin(), prose.end()), 6);
  const auto random = models::generate(models::Kind::Random, rng, 40000);
  write_file(dir / "a.txt", prose);
  write_file(dir / "a.txt.gz", gzip);
  write_file(dir / "a.txt.enc", random);

  auto t = pca.classify_file(dir / "a.txt");
  EXPECT_EQ(group(t.result.front().first), text) << Output(t).debug();

  auto g = pca.classify_file(dir / "a.txt.gz");
  EXPECT_EQ(group(g.result.front().first), opaque) << Output(g).debug();

  auto r = pca.classify_file(dir / "a.txt.enc");
  EXPECT_EQ(labels.at(r.result.front().first), "enc") << Output(r).debug();
  EXPECT_FLOAT_EQ(r.result.front().second, 100.0f);
  EXPECT_GT(r.interior_entropy(t), 0.95f);
}

}  // namespace
}  // namespace quorv::ai
