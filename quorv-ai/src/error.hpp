// Errors of the classifier library.
//
// `OqError` carries one variant of `OqErrorKind` (the variant index is the stored/ordered index), its payload
// and the fixed display text. Variants whose payload is another error get that error's text as payload and
// are thrown with std::throw_with_nested inside the handler of the cause, so the cause stays attached.
// `ContextError` is a plain message that wraps an inner error in the same way.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace quorv::ai {

enum class OqErrorKind : std::uint32_t {
  Other = 0,
  BuildModelPath = 1,
  ModelFileNotFound = 2,
  UnableToLoadModel = 3,
  UnableToParseModel = 4,
  Json = 5,
  Io = 6,
  Shape = 7,
  Semaphore = 8,
  Encoding = 9,
  ScenarioMismatch = 10,
  UnknownClassification = 11,
  ClassificationMismatch = 12,
  NaiveModel = 13,
  NotImplemented = 14,
  TooSmallForPCA = 15,
};

class OqError : public std::exception {
 public:
  // Text payloads (Other, ModelFileNotFound, paths, cause texts, NotImplemented), the two scenario numbers,
  // the two names of a mismatch, the byte count of TooSmallForPCA; none for UnknownClassification.
  using Payload = std::variant<std::monostate, std::string, std::pair<std::uint8_t, std::uint8_t>,
                               std::pair<std::string, std::string>, std::uint64_t>;

  OqError(OqErrorKind kind, Payload payload);

  static OqError other(std::string text) { return {OqErrorKind::Other, std::move(text)}; }
  static OqError build_model_path(std::string cause) { return {OqErrorKind::BuildModelPath, std::move(cause)}; }
  static OqError model_file_not_found(std::string filename) {
    return {OqErrorKind::ModelFileNotFound, std::move(filename)};
  }
  static OqError unable_to_load_model(std::string path) { return {OqErrorKind::UnableToLoadModel, std::move(path)}; }
  static OqError unable_to_parse_model(std::string path) { return {OqErrorKind::UnableToParseModel, std::move(path)}; }
  static OqError json(std::string cause) { return {OqErrorKind::Json, std::move(cause)}; }
  static OqError io(std::string cause) { return {OqErrorKind::Io, std::move(cause)}; }
  static OqError shape(std::string cause) { return {OqErrorKind::Shape, std::move(cause)}; }
  static OqError semaphore(std::string cause) { return {OqErrorKind::Semaphore, std::move(cause)}; }
  static OqError encoding(std::string cause) { return {OqErrorKind::Encoding, std::move(cause)}; }
  static OqError scenario_mismatch(std::uint8_t a, std::uint8_t b) {
    return {OqErrorKind::ScenarioMismatch, std::pair<std::uint8_t, std::uint8_t>{a, b}};
  }
  static OqError unknown_classification() { return {OqErrorKind::UnknownClassification, std::monostate{}}; }
  static OqError classification_mismatch(std::string a, std::string b) {
    return {OqErrorKind::ClassificationMismatch, std::pair<std::string, std::string>{std::move(a), std::move(b)}};
  }
  static OqError naive_model(std::string cause) { return {OqErrorKind::NaiveModel, std::move(cause)}; }
  static OqError not_implemented(std::string text) { return {OqErrorKind::NotImplemented, std::move(text)}; }
  static OqError too_small_for_pca(std::uint64_t size) { return {OqErrorKind::TooSmallForPCA, size}; }

  OqErrorKind kind() const noexcept { return kind_; }
  const Payload& payload() const noexcept { return payload_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  OqErrorKind kind_;
  Payload payload_;
  std::string display_;
};

// Variant name as written in code ("TooSmallForPCA").
const char* kind_name(OqErrorKind kind) noexcept;

// A context message around an inner error.
class ContextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error reported by libmagic (its error text, or a fixed text when libmagic gave none).
class MagicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Call only inside a catch handler: throws `message` with the handled exception nested as its cause.
[[noreturn]] void rethrow_with_context(std::string message);

}  // namespace quorv::ai
