/*
 * Table-driven tests for the small value types: path extensions, MIME checks, splitting of naive
 * answers, error texts and the Output variant. A test lists inputs with expected results in a
 * local array, then loops over the rows and in most loops streams the input or name so a failing
 * row can be told apart. The tests share no state and touch no files, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "quorv-ai/src/engine.hpp"
#include "quorv-ai/src/engines/naive/naive.hpp"
#include "quorv-ai/src/error.hpp"
#include "quorv-ai/src/output.hpp"

namespace quorv::ai {
namespace {

// The extension is what follows the last dot of the last real path component. A trailing slash or
// a trailing "/." is skipped first, so "dir/file.txt/." still gives "txt". A dot that opens the
// name does not count on its own: ".hidden" has no extension, but "..a" splits at its second dot
// and gives "a". Case and non-UTF-8 bytes come back unchanged.
TEST(Extension, OfPaths) {
  const struct {
    const char* path;
    // nullopt means there is no extension, while an empty string means the name ends in a dot, as
    // in "name.". The two must stay distinct.
    std::optional<std::string> ext;
  } cases[] = {
      {"archive.tar.gz", "gz"},
      {"/docs/report.PDF", "PDF"},
      {"/docs/report.pdf/", "pdf"},
      {"/docs/a.b/c", std::nullopt},
      {"name.", ""},
      {".hidden", std::nullopt},
      {"/home/u/.profile", std::nullopt},
      {"..a", "a"},
      {"..", std::nullopt},
      {"/docs/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"dir/file.txt/.", "txt"},
      {"no_extension", std::nullopt},
      {"raw.\xff\xfe", "\xff\xfe"},
  };
  for (const auto& tc : cases) EXPECT_EQ(path_extension(tc.path), tc.ext) << tc.path;
}

// Matching ignores case, and parameters are accepted only when the semicolon directly follows the
// type: "text/plain; charset=us-ascii" passes and "text/plain ; charset=us-ascii" fails.
TEST(Mime, AcceptanceTest) {
  const struct {
    const char* mime;
    bool valid;
  } cases[] = {
      {"text/plain; charset=us-ascii", true},
      {"TEXT/PLAIN", true},
      {"text/plain ; charset=us-ascii", false},
      {"", false},
      {"text/pgp", true},
      {"text/PGP", true},
      {"video/mp2t", true},
      {"application/x-quorv-test", false},
      {"application/octet-stream; charset=binary", true},
      {"x-epoc/x-sisx-app", true},
      {";text/plain", false},
      {"application/mar\xe2\x84\xaa", false},  // Kelvin sign lowers to "k": application/mark is not listed
      {"application/x-\xe2\x84\xaa"
       "delnk",
       true},  // ... but application/x-kdelnk is
  };
  for (const auto& tc : cases) EXPECT_EQ(Mime(tc.mime).is_valid(), tc.valid) << tc.mime;
}

TEST(Mime, ListIsComplete) {
  const auto& listed = acceptable_mimes_listed();
  // Pinning both ends catches entries lost from the start or end of the list; the samples below
  // cover the middle.
  EXPECT_EQ(listed.front(), "application/cbor");
  EXPECT_EQ(listed.back(), "x-epoc/x-sisx-app");
  for (auto m : {"application/vnd.debian.binary-package", "biosig/walter-graphtek", "image/x-portable-greymap",
                 "text/x-script.python", "video/MP2T", "text/PGP", "model/e57", "audio/x-xbox360-executable"}) {
    // This search is case-sensitive, unlike is_valid(), so the list has to keep spellings such as
    // "video/MP2T" exactly.
    EXPECT_NE(std::find(listed.begin(), listed.end(), m), listed.end()) << m;
  }
  // Every listed type is accepted, and none twice.
  std::set<std::string> seen;
  for (auto m : listed) {
    EXPECT_TRUE(Mime(std::string(m)).is_valid()) << m;
    // insert() reports false in second when the string was already there. The set compares case
    // too, so two spellings of one type would count as different entries.
    EXPECT_TRUE(seen.insert(std::string(m)).second) << m;
  }
}

// Splitting keeps empty parts and trims spaces around a part. "a//b" gives three parts, "qvt/qtx/"
// ends with an empty one, and an empty answer gives one empty string rather than an empty list.
TEST(NaiveAnswer, ExtensionListSplit) {
  const struct {
    const char* answer;
    std::vector<std::string> exts;
  } cases[] = {
      {"jpeg/jpg/jpe/jfif", {"jpeg", "jpg", "jpe", "jfif"}},
      {"???", {"???"}},
      {"qvt/qtx/", {"qvt", "qtx", ""}},
      {" gz / tgz ", {"gz", "tgz"}},
      {"a//b", {"a", "", "b"}},
      {"", {""}},
  };
  for (const auto& tc : cases) EXPECT_EQ(split_extensions(tc.answer), tc.exts) << tc.answer;
}

// The rows follow the numeric order of OqErrorKind, from Other at 0 to TooSmallForPCA at 15. A new
// kind needs a row at the matching position.
TEST(OqErrorText, DisplayTexts) {
  const struct {
    OqError e;
    OqErrorKind kind;
    const char* text;
  } cases[] = {
      {OqError::other("x"), OqErrorKind::Other, "Plexic Vorn Error: x"},
      {OqError::build_model_path("nul"), OqErrorKind::BuildModelPath, "Model Path Error: nul"},
      {OqError::model_file_not_found("4096_1.json"), OqErrorKind::ModelFileNotFound,
       "Model file 4096_1.json not found"},
      {OqError::unable_to_load_model("/m"), OqErrorKind::UnableToLoadModel, "Unable to load model: /m"},
      {OqError::unable_to_parse_model("/m"), OqErrorKind::UnableToParseModel, "Unable to parse model: /m"},
      {OqError::json("bad"), OqErrorKind::Json, "Json error: bad"},
      {OqError::io("gone"), OqErrorKind::Io, "I/O Error: gone"},
      {OqError::shape("2x3"), OqErrorKind::Shape, "Shape Error: 2x3"},
      {OqError::semaphore("closed"), OqErrorKind::Semaphore, "Task scheduler went missing: closed"},
      {OqError::encoding("eof"), OqErrorKind::Encoding, "Encoding/Decoding error: eof"},
      {OqError::scenario_mismatch(1, 2), OqErrorKind::ScenarioMismatch,
       "Scenario mismatch while retrieving labels 1 != 2"},
      {OqError::unknown_classification(), OqErrorKind::UnknownClassification, "Unknown Classification"},
      {OqError::classification_mismatch("naive", "pca"), OqErrorKind::ClassificationMismatch,
       "Classification mismatch naive != pca"},
      {OqError::naive_model("no db"), OqErrorKind::NaiveModel, "Naïve Plexic Vorn model no db"},
      {OqError::not_implemented("x"), OqErrorKind::NotImplemented, "Not Implemented: x"},
      {OqError::too_small_for_pca(8191), OqErrorKind::TooSmallForPCA,
       "I am too small (8191) to perform PCA on my self, relying on naive model"},
  };
  std::uint32_t index = 0;
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.e.kind(), tc.kind);
    // Ties the enumerator's number to the row's position, so reordering the enum fails here even
    // when the texts still match.
    EXPECT_EQ(static_cast<std::uint32_t>(tc.e.kind()), index++);
    EXPECT_STREQ(tc.e.what(), tc.text);
  }
}

// Covers how the three kinds of Output report name, extension and anticipated extensions. An empty
// list means different things by engine: the naive one yields nullopt, the PCA one yields an
// engaged but empty vector.
TEST(OutputValue, NamesAndExtensions) {
  NaiveClassification n{"ASCII text", "txt", {"txt", "text"}, Mime("text/plain")};
  NaiveClassification n_empty{"data", std::nullopt, {}, Mime("application/octet-stream")};
  PCAClassification p{1, {{0, 100.0f}}, "gz", std::set<std::string>{"enc", "gz"}};
  PCAClassification p_empty{1, {{0, 100.0f}}, "gz", std::set<std::string>{}};
  PCAClassification p_none{1, {{0, 100.0f}}, std::nullopt, std::nullopt};

  EXPECT_EQ(Output::name(), "Output");
  EXPECT_EQ(NaiveClassification::name(), "naive");
  EXPECT_EQ(PCAClassification::name(), "pca");

  const struct {
    Output o;
    Output::Kind kind;
    const char* name;
    std::optional<std::string> ext;
    std::optional<std::vector<std::string>> anticipated;
  } cases[] = {
      {Output(), Output::Kind::Unknown, "unknown", std::nullopt, std::nullopt},
      {Output(n), Output::Kind::Naive, "naive", "txt", std::vector<std::string>{"text", "txt"}},  // sorted below
      {Output(n_empty), Output::Kind::Naive, "naive", std::nullopt, std::nullopt},
      {Output(p), Output::Kind::PCA, "pca", "gz", std::vector<std::string>{"enc", "gz"}},
      {Output(p_empty), Output::Kind::PCA, "pca", "gz", std::vector<std::string>{}},
      {Output(p_none), Output::Kind::PCA, "pca", std::nullopt, std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.o.kind(), tc.kind);
    // Kind is expected to equal the index of the active variant alternative, so the enumerators
    // and the alternatives must be kept in the same order.
    EXPECT_EQ(static_cast<std::size_t>(tc.kind), tc.o.value.index());
    EXPECT_EQ(tc.o.to_name(), tc.name);
    EXPECT_EQ(tc.o.display_ext(), tc.ext) << tc.name;
    auto got = tc.o.anticipated_exts();
    // The order of the returned extensions is not part of the check, so they are sorted before
    // comparing. The guard is needed because nullopt has nothing to sort.
    if (got) std::sort(got->begin(), got->end());
    EXPECT_EQ(got, tc.anticipated) << tc.name;
  }
}

// Pins the exact debug text: strings are quoted and escaped, optionals print as Some(...) or None,
// and whole floats keep a decimal, so 0 prints as 0.0.
TEST(OutputValue, DebugFormsAndDeepCopies) {
  EXPECT_EQ(Output().debug(), "Unknown");
  Output n(NaiveClassification{"ASCII text", "txt", {"???"}, Mime("text/plain")});
  EXPECT_EQ(n.debug(),
            "Naive(NaiveClassification { desc: \"ASCII text\", displayed_ext: Some(\"txt\"), extensions: [\"???\"], "
            "mime: Mime(\"text/plain\") })");
  Output p(PCAClassification{1, {{2, 62.5f}, {0, 0.0f}}, std::nullopt, std::set<std::string>{"gz"}});
  EXPECT_EQ(p.debug(),
            "PCA(PCAClassification { scenario: 1, result: [(2, 62.5), (0, 0.0)], displayed_ext: None, "
            "extensions: Some({\"gz\"}) })");
  Output copy = p;
  EXPECT_EQ(copy, p);
  // Changing the copy's first percentage from 62.5 to 1 must leave p alone; if both shared one
  // result vector, they would still compare equal below.
  std::get<PCAClassification>(copy.value).result[0].second = 1.0f;
  EXPECT_NE(copy, p);
}

}  // namespace
}  // namespace quorv::ai
