/*
 * Renders an error kind and its payload into one message, and wraps exceptions that are being
 * handled in a context message. The OqError constructor calls display once and keeps the text, so
 * what() merely hands out a pointer into the object. Payloads are read with std::get_if, so one
 * that does not fit its kind yields empty text or zeros instead of a second exception.
 */
#include "quorv-ai/src/error.hpp"

#include <fmt/format.h>

namespace quorv::ai {

namespace {

// A payload holding another alternative, including monostate, gives an empty string.
std::string text_of(const OqError::Payload& p) {
  if (auto s = std::get_if<std::string>(&p)) return *s;
  return {};
}

// The switch has no default label; a value outside the enumerators reaches the return after it.
std::string display(OqErrorKind kind, const OqError::Payload& p) {
  switch (kind) {
    case OqErrorKind::Other: return fmt::format("Plexic Vorn Error: {}", text_of(p));
    case OqErrorKind::BuildModelPath: return fmt::format("Model Path Error: {}", text_of(p));
    case OqErrorKind::ModelFileNotFound: return fmt::format("Model file {} not found", text_of(p));
    case OqErrorKind::UnableToLoadModel: return fmt::format("Unable to load model: {}", text_of(p));
    case OqErrorKind::UnableToParseModel: return fmt::format("Unable to parse model: {}", text_of(p));
    case OqErrorKind::Json: return fmt::format("Json error: {}", text_of(p));
    case OqErrorKind::Io: return fmt::format("I/O Error: {}", text_of(p));
    case OqErrorKind::Shape: return fmt::format("Shape Error: {}", text_of(p));
    case OqErrorKind::Semaphore: return fmt::format("Task scheduler went missing: {}", text_of(p));
    case OqErrorKind::Encoding: return fmt::format("Encoding/Decoding error: {}", text_of(p));
    case OqErrorKind::ScenarioMismatch: {
      auto s = std::get_if<std::pair<std::uint8_t, std::uint8_t>>(&p);
      // The literal 0 makes each conditional an int, so the scenario numbers print as digits, such
      // as "1 != 2".
      return fmt::format("Scenario mismatch while retrieving labels {} != {}", s ? s->first : 0, s ? s->second : 0);
    }
    case OqErrorKind::UnknownClassification: return "Unknown Classification";
    case OqErrorKind::ClassificationMismatch: {
      auto s = std::get_if<std::pair<std::string, std::string>>(&p);
      return fmt::format("Classification mismatch {} != {}", s ? s->first : "", s ? s->second : "");
    }
    case OqErrorKind::NaiveModel: return fmt::format("Naïve Plexic Vorn model {}", text_of(p));
    case OqErrorKind::NotImplemented: return fmt::format("Not Implemented: {}", text_of(p));
    case OqErrorKind::TooSmallForPCA: {
      auto n = std::get_if<std::uint64_t>(&p);
      return fmt::format("I am too small ({}) to perform PCA on my self, relying on naive model", n ? *n : 0);
    }
  }
  return "BUG: unknown classifier error";
}

}  // namespace

// display_ is computed from the members, not from the parameter, which has already been moved
// from. This relies on kind_ and payload_ being declared before display_, since members are
// initialised in declaration order.
OqError::OqError(OqErrorKind kind, Payload payload)
    : kind_(kind), payload_(std::move(payload)), display_(display(kind_, payload_)) {}

// The table is indexed by the enumerator's value, so its order must follow OqErrorKind:
// TooSmallForPCA is 15 and sits in the sixteenth place. A new kind needs its name at the matching
// position.
const char* kind_name(OqErrorKind kind) noexcept {
  static const char* const names[] = {"Other",
                                      "BuildModelPath",
                                      "ModelFileNotFound",
                                      "UnableToLoadModel",
                                      "UnableToParseModel",
                                      "Json",
                                      "Io",
                                      "Shape",
                                      "Semaphore",
                                      "Encoding",
                                      "ScenarioMismatch",
                                      "UnknownClassification",
                                      "ClassificationMismatch",
                                      "NaiveModel",
                                      "NotImplemented",
                                      "TooSmallForPCA"};
  auto i = static_cast<std::uint32_t>(kind);
  // Values past the end of the table give "?" instead of an out-of-range read.
  return i < std::size(names) ? names[i] : "?";
}

// The thrown object is a ContextError with the current exception attached, so a handler for
// OqError no longer matches it directly. The too-small error from classify_descriptor, for
// example, has to be unwrapped with std::rethrow_if_nested before its kind can be read. Outside a
// handler there would be no cause to attach.
void rethrow_with_context(std::string message) { std::throw_with_nested(ContextError(message)); }

}  // namespace quorv::ai
