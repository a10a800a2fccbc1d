// The classifier interfaces and the file-name extension rule.
#pragma once

#include <concepts>
#include <filesystem>
#include <optional>
#include <string_view>

#include "quorv-ai/src/output.hpp"

namespace quorv::ai {

// A classifier of files; `Result` is its record (NaiveClassification or PCAClassification).
// Errors are thrown (OqError or a context error with the cause nested).
template <class Result>
class Classifier {
 public:
  using result_type = Result;
  virtual ~Classifier() = default;
  virtual Result classify_file(const std::filesystem::path& path) const = 0;
};

// Scores of a classification: how unexpected it is for the file (internal) and how far it moved
// from the file's previous classification (interior; the receiver is the newer one).
template <class T>
concept EntropyProvider = requires(const T& a, const T& b) {
  { a.internal_entropy() } -> std::same_as<float>;
  { a.interior_entropy(b) } -> std::same_as<float>;
};

template <class T>
concept DisplayExtEntropy = requires(const T& a) {
  { a.display_ext() } -> std::same_as<std::optional<OsString>>;
  { a.anticipated_exts() } -> std::same_as<std::optional<std::vector<OsString>>>;
};

// A fixed type name usable without a value.
template <class T>
concept Classification = requires {
  { T::name() } -> std::convertible_to<std::string_view>;
};

static_assert(EntropyProvider<NaiveClassification>);
static_assert(EntropyProvider<PCAClassification>);
static_assert(EntropyProvider<Output>);
static_assert(DisplayExtEntropy<Output>);
static_assert(Classification<Output> && Classification<NaiveClassification> && Classification<PCAClassification>);

// Extension of a path's final component, as raw bytes: none for "..", for a path without a final
// component, for a name without "." and for a name whose only "." is its first character; the text
// after the last "." otherwise (empty for a name ending in ".").
std::optional<OsString> path_extension(const std::filesystem::path& path);
std::optional<OsString> path_extension(std::string_view path);
inline std::optional<OsString> path_extension(const char* path) { return path_extension(std::string_view(path)); }

}  // namespace quorv::ai
