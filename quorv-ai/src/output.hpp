// What the classifiers hand to the file system: the two result records and the stored `Output`.
//
// Field order is the stored order (the compact encoding writes the fields in declaration order).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorv-ai/src/engines/mime.hpp"

namespace quorv::ai {

// A file-name byte string as the platform gives it (not necessarily UTF-8).
using OsString = std::string;

// Marker of an unknown extension, shared by both classifiers.
inline constexpr std::string_view UNKNOWN_EXT = "???";

struct NaiveClassification {
  std::string desc;
  std::optional<OsString> displayed_ext;
  std::vector<OsString> extensions;
  Mime mime;

  static std::string_view name() { return "naive"; }

  float internal_entropy() const;
  // `this` is the newer result, `other` the previous one.
  float interior_entropy(const NaiveClassification& other) const;

  std::string debug() const;
  bool operator==(const NaiveClassification&) const = default;
};

struct PCAClassification {
  using ClassPercent = std::pair<std::uint64_t, float>;

  std::uint8_t scenario = 0;
  std::vector<ClassPercent> result;
  std::optional<OsString> displayed_ext;
  std::optional<std::set<OsString>> extensions;

  static std::string_view name() { return "pca"; }

  // Not defined for a neural result on its own: throws OqError NotImplemented (see Output::internal_entropy).
  float internal_entropy() const;
  // Throws OqError ScenarioMismatch when the scenarios differ.
  float interior_entropy(const PCAClassification& other) const;

  // Stores `labels` as the extension set, replacing any earlier set.
  void fill_extensions(const std::vector<OsString>& labels);

  std::string debug() const;
  bool operator==(const PCAClassification&) const = default;
};

class Output {
 public:
  // Variant indexes of the stored form.
  enum class Kind : std::uint32_t { Unknown = 0, Naive = 1, PCA = 2 };
  using Value = std::variant<std::monostate, NaiveClassification, PCAClassification>;

  Output() = default;
  Output(NaiveClassification c) : value(std::move(c)) {}  // NOLINT: conversion intended
  Output(PCAClassification c) : value(std::move(c)) {}    // NOLINT: conversion intended
  explicit Output(Value v) : value(std::move(v)) {}

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
  const NaiveClassification* naive() const noexcept { return std::get_if<NaiveClassification>(&value); }
  const PCAClassification* pca() const noexcept { return std::get_if<PCAClassification>(&value); }

  // Classification
  static std::string_view name() { return "Output"; }
  std::string_view to_name() const noexcept;  // "unknown", "naive", "pca"

  // EntropyProvider (errors are thrown; see the .cpp for the messages)
  float internal_entropy() const;
  float interior_entropy(const Output& other) const;

  // DisplayExtEntropy
  std::optional<OsString> display_ext() const;
  std::optional<std::vector<OsString>> anticipated_exts() const;

  // "Unknown", "Naive(...)", "PCA(...)".
  std::string debug() const;
  bool operator==(const Output&) const = default;

  Value value;
};

std::string_view to_name(Output::Kind kind) noexcept;

}  // namespace quorv::ai
