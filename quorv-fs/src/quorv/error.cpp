/*
 * Turns an error variant and its payload strings into display text, and builds the exceptions that
 * carry both. The constructors render the text once, the file system's exception through
 * display_text(), so what() only hands out a stored string, while debug() composes its form from
 * the variant name and raw payload on each call. Inside a catch block, throw_nested() flattens the
 * current exception to text for the payload and also nests the original, so a caller can read the
 * message or walk the causes.
 */
#include "quorv-fs/src/quorv/error.hpp"

#include <array>

namespace quorv::fs {

namespace {

// Indexed by the enum's numeric value, so the order must match the declaration of QuorvFSError:
// Mount has value 3 and picks the fourth name. Adding or moving a variant needs the same change
// here, since nothing compares the two lists.
constexpr std::array<std::string_view, 22> kNames = {
    "NoArgs",
    "InvalidArgs",
    "Builder",
    "Mount",
    "Access",
    "FileNotFound",
    "FSSettings",
    "OqError",
    "Db",
    "Notation",
    "Io",
    "System",
    "Other",
    "MetaDbVersionMismatch",
    "MetaDbInvalidPath",
    "Encoding",
    "Lindra",
    "NotLindra",
    "UnsupportedStoreOperation",
    "AiChannelSend",
    "AiChannelRecv",
    "Bug",
};

std::string concat(std::string_view a, std::string_view b) {
  std::string s(a);
  s.append(b);
  return s;
}

// Rethrows the exception being handled to get at its type, so it may run only while one is being
// handled; without one, the bare throw ends the process through std::terminate.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::string_view variant_name(QuorvFSError variant) {
  // Converting to an unsigned index lets one comparison reject both ends: 22 is past the array and
  // a negative value becomes huge, and both give "?".
  auto i = static_cast<std::size_t>(variant);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

bool has_cause(QuorvFSError variant) {
  switch (variant) {
    case QuorvFSError::Builder:
    case QuorvFSError::FSSettings:
    case QuorvFSError::OqError:
    case QuorvFSError::Db:
    case QuorvFSError::Notation:
    case QuorvFSError::Io:
    case QuorvFSError::Encoding:
    case QuorvFSError::Lindra: return true;
    // A new variant reports no cause until it is listed above.
    default: return false;
  }
}

// Only MetaDbVersionMismatch reads payload2, and the variants with a fixed sentence ignore both
// payloads. The switch has no default, so a compiler can warn about an unhandled variant; the
// final return serves values outside the enum.
std::string display_text(QuorvFSError variant, std::string_view payload, std::string_view payload2) {
  switch (variant) {
    case QuorvFSError::NoArgs: return "Not enough arguments";
    case QuorvFSError::InvalidArgs: return "Invalid arguments";
    case QuorvFSError::Builder: return concat("QUORV configuration error: ", payload);
    case QuorvFSError::Mount: return concat("Mount error: ", payload);
    case QuorvFSError::Access: return concat("Access Denied: ", payload);
    case QuorvFSError::FileNotFound: return concat("File Not Found: ", payload);
    case QuorvFSError::FSSettings: return concat("Lower filesystem not configured correctly: ", payload);
    case QuorvFSError::OqError: return concat("Classifier error: ", payload);
    case QuorvFSError::Db: return concat("MetaDB Error: ", payload);
    case QuorvFSError::Notation: return concat("MetaDB JSON notation error: ", payload);
    case QuorvFSError::Io: return concat("IO Error: ", payload);
    case QuorvFSError::System: return concat("System Error: ", payload);
    case QuorvFSError::Other: return concat("Internal Error: ", payload);
    case QuorvFSError::MetaDbVersionMismatch:
      return std::string("MetaDB version mismatch: ") + std::string(payload) + " (expected) \u2260 " +
             std::string(payload2) + " (found)";
    case QuorvFSError::MetaDbInvalidPath: return "Unable to unfurl `" + std::string(payload) + "'";
    case QuorvFSError::Encoding: return concat("Encoding/decoding error: ", payload);
    case QuorvFSError::Lindra: return concat("LindraError: ", payload);
    case QuorvFSError::NotLindra: return "Lower device is not lindra";
    case QuorvFSError::UnsupportedStoreOperation: return "Unsupported Store Operation";
    case QuorvFSError::AiChannelSend: return "Channel communications send error";
    case QuorvFSError::AiChannelRecv: return "Ai Channel communications recv error";
    case QuorvFSError::Bug: return concat("BUG!: ", payload);
  }
  return "Internal Error: unknown variant";
}

QUORVBuilderError::QUORVBuilderError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {
  // Reads payload_ and not the parameter, which has already been moved from. A field named root
  // gives "`root` must be initialized"; a validation text is shown unchanged.
  display_ = kind_ == Kind::UninitializedField ? "`" + payload_ + "` must be initialized" : payload_;
}

QUORVBuilderError QUORVBuilderError::uninitialized_field(std::string field) {
  return QUORVBuilderError(Kind::UninitializedField, std::move(field));
}

QUORVBuilderError QUORVBuilderError::validation_error(std::string text) {
  return QUORVBuilderError(Kind::ValidationError, std::move(text));
}

QuorvFSException::QuorvFSException(QuorvFSError variant, std::string payload, std::string payload2)
    : variant_(variant), payload_(std::move(payload)), payload2_(std::move(payload2)) {
  // Must use the members, as the parameters were moved into them.
  display_ = display_text(variant_, payload_, payload2_);
}

QuorvFSException QuorvFSException::system(int errno_value) {
  QuorvFSException e(QuorvFSError::System, std::to_string(errno_value));
  // The number is kept beside its decimal text so that callers need not parse the payload;
  // exceptions built in other ways keep errno_ at 0.
  e.errno_ = errno_value;
  return e;
}

QuorvFSException QuorvFSException::version_mismatch(std::string expected, std::string found) {
  return QuorvFSException(QuorvFSError::MetaDbVersionMismatch, std::move(expected), std::move(found));
}

QuorvFSException QuorvFSException::from_builder(const QUORVBuilderError& error) {
  // Carries over only the builder's display text; the builder error itself is not nested here.
  return QuorvFSException(QuorvFSError::Builder, error.what());
}

QuorvFSException QuorvFSException::from_settings(const InnerSettingsBuilderError& error) {
  return QuorvFSException(QuorvFSError::FSSettings, error.what());
}

std::string QuorvFSException::debug() const {
  std::string s(variant_name(variant_));
  switch (variant_) {
    case QuorvFSError::NoArgs:
    case QuorvFSError::InvalidArgs:
    case QuorvFSError::NotLindra:
    case QuorvFSError::UnsupportedStoreOperation:
    case QuorvFSError::AiChannelSend:
    case QuorvFSError::AiChannelRecv: return s;
    case QuorvFSError::MetaDbVersionMismatch: return s + "(\"" + payload_ + "\", \"" + payload2_ + "\")";
    // The number goes in unquoted, so errno 2 gives System(2), where a text payload gives a form
    // like Other("text").
    case QuorvFSError::System: return s + "(" + std::to_string(errno_) + ")";
    default: return s + "(\"" + payload_ + "\")";
  }
}

// The thrown object derives from both QuorvFSException and std::nested_exception, so handlers for
// QuorvFSException still match it.
void throw_nested(QuorvFSError variant) { std::throw_with_nested(QuorvFSException(variant, current_exception_text())); }

}  // namespace quorv::fs
