// Errors of the protected file system.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace quorv::fs {

// Variant index = declaration order.
enum class QuorvFSError {
  NoArgs,
  InvalidArgs,
  Builder,
  Mount,
  Access,
  FileNotFound,
  FSSettings,
  OqError,
  Db,
  Notation,
  Io,
  System,
  Other,
  MetaDbVersionMismatch,
  MetaDbInvalidPath,
  Encoding,
  Lindra,
  NotLindra,
  UnsupportedStoreOperation,
  AiChannelSend,
  AiChannelRecv,
  Bug,
};

std::string_view variant_name(QuorvFSError variant);

// True for the variants whose payload is another error (attached as the nested cause).
bool has_cause(QuorvFSError variant);

// The builder's error. InnerSettingsBuilderError is the same type.
class QUORVBuilderError : public std::exception {
 public:
  enum class Kind { UninitializedField, ValidationError };

  static QUORVBuilderError uninitialized_field(std::string field);
  static QUORVBuilderError validation_error(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The field name (UninitializedField) or the validation text (ValidationError).
  const std::string& payload() const noexcept { return payload_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  QUORVBuilderError(Kind kind, std::string payload);
  Kind kind_;
  std::string payload_;
  std::string display_;
};

using InnerSettingsBuilderError = QUORVBuilderError;

// The file system's exception: the variant, its payload text and the fixed display text.
//
// Payload text per variant: Mount/Access/Other/MetaDbInvalidPath/Bug: the text; FileNotFound: the path;
// System: the errno in decimal (see errno_value()); MetaDbVersionMismatch: expected (payload) and found
// (payload2); cause variants (Builder, FSSettings, OqError, Db, Notation, Io, Encoding, Lindra): the
// cause's display text. Throw cause variants with throw_nested() so the cause travels along.
class QuorvFSException : public std::exception {
 public:
  explicit QuorvFSException(QuorvFSError variant, std::string payload = {}, std::string payload2 = {});

  static QuorvFSException system(int errno_value);
  static QuorvFSException version_mismatch(std::string expected, std::string found);
  static QuorvFSException from_builder(const QUORVBuilderError& error);
  static QuorvFSException from_settings(const InnerSettingsBuilderError& error);

  QuorvFSError variant() const noexcept { return variant_; }
  const std::string& payload() const noexcept { return payload_; }
  const std::string& payload2() const noexcept { return payload2_; }
  std::int32_t errno_value() const noexcept { return errno_; }
  // "Variant(payload)" form.
  std::string debug() const;
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  QuorvFSError variant_;
  std::string payload_;
  std::string payload2_;
  std::int32_t errno_ = 0;
  std::string display_;
};

// Inside a catch block: throws `variant` whose payload is the current exception's text, with the current
// exception nested as its cause.
[[noreturn]] void throw_nested(QuorvFSError variant);

// Builds the display text of a variant from its payload.
std::string display_text(QuorvFSError variant, std::string_view payload, std::string_view payload2 = {});

}  // namespace quorv::fs
