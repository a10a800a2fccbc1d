// Display texts of the file system's errors and the nesting of causes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quorv-fs/src/quorv/error.hpp"

namespace quorv::fs {
namespace {

// Each text is a fixed prefix followed by the payload; variants without a payload have only their
// fixed text. System and MetaDbVersionMismatch are built by their own functions, so they are
// checked after the table.
TEST(QuorvFSErrorText, EveryVariant) {
  struct Case {
    QuorvFSError variant;
    std::string payload;
    std::string text;
  };
  const Case cases[] = {
      {QuorvFSError::NoArgs, "", "Not enough arguments"},
      {QuorvFSError::InvalidArgs, "", "Invalid arguments"},
      {QuorvFSError::Builder, "`store` must be initialized", "QUORV configuration error: `store` must be initialized"},
      {QuorvFSError::Mount, "No such device", "Mount error: No such device"},
      {QuorvFSError::Access, "x", "Access Denied: x"},
      {QuorvFSError::FileNotFound, "/a/b", "File Not Found: /a/b"},
      {QuorvFSError::FSSettings, "y", "Lower filesystem not configured correctly: y"},
      {QuorvFSError::OqError, "Unknown Classification", "Classifier error: Unknown Classification"},
      {QuorvFSError::Db, "disk I/O error", "MetaDB Error: disk I/O error"},
      {QuorvFSError::Io, "gone", "IO Error: gone"},
      {QuorvFSError::Other, "z", "Internal Error: z"},
      {QuorvFSError::MetaDbInvalidPath, "/p", "Unable to unfurl `/p'"},
      {QuorvFSError::Encoding, "unexpected end of input", "Encoding/decoding error: unexpected end of input"},
      {QuorvFSError::Lindra, "e", "LindraError: e"},
      {QuorvFSError::NotLindra, "", "Lower device is not lindra"},
      {QuorvFSError::UnsupportedStoreOperation, "", "Unsupported Store Operation"},
      {QuorvFSError::AiChannelSend, "", "Channel communications send error"},
      {QuorvFSError::AiChannelRecv, "", "Ai Channel communications recv error"},
      {QuorvFSError::Bug, "could not convert slice to array", "BUG!: could not convert slice to array"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuorvFSException(c.variant, c.payload).what(), c.text);

  // The number stays available through errno_value, so a caller need not parse it out of the text.
  EXPECT_STREQ(QuorvFSException::system(13).what(), "System Error: 13");
  EXPECT_EQ(QuorvFSException::system(13).errno_value(), 13);
  EXPECT_STREQ(QuorvFSException::version_mismatch("QUORV MetaDb|v1", "QUORV MetaDb|v2").what(),
               "MetaDB version mismatch: QUORV MetaDb|v1 (expected) \u2260 QUORV MetaDb|v2 (found)");
  // Pins the numeric value: adding or removing a variant earlier in an implicitly numbered list
  // would shift it and fail here.
  EXPECT_EQ(static_cast<int>(QuorvFSError::Bug), 21);
  EXPECT_EQ(variant_name(QuorvFSError::MetaDbVersionMismatch), "MetaDbVersionMismatch");
}

TEST(QuorvFSErrorText, BuilderErrors) {
  auto missing = QUORVBuilderError::uninitialized_field("mount_point");
  EXPECT_STREQ(missing.what(), "`mount_point` must be initialized");
  EXPECT_EQ(missing.kind(), QUORVBuilderError::Kind::UninitializedField);
  EXPECT_STREQ(QUORVBuilderError::validation_error("bad value").what(), "bad value");
  // The builder's message becomes the payload behind the configuration prefix.
  EXPECT_STREQ(QuorvFSException::from_builder(missing).what(),
               "QUORV configuration error: `mount_point` must be initialized");
  // The settings error gives the same field message but is reported with the lower filesystem
  // prefix, which tells the two builders apart.
  InnerSettingsBuilderError store = InnerSettingsBuilderError::uninitialized_field("store");
  EXPECT_STREQ(QuorvFSException::from_settings(store).what(),
               "Lower filesystem not configured correctly: `store` must be initialized");
}

TEST(QuorvFSErrorText, CauseTravelsNested) {
  try {
    try {
      throw std::runtime_error("database is locked");
    } catch (...) {
      // Called inside a handler because it works on the exception being handled: the text of that
      // exception becomes the payload, and the exception itself is kept as the nested cause.
      throw_nested(QuorvFSError::Db);
    }
  } catch (const QuorvFSException& outer) {
    EXPECT_STREQ(outer.what(), "MetaDB Error: database is locked");
    EXPECT_EQ(outer.payload(), "database is locked");
    // The cast gives null if the error was thrown without a cause; the ASSERT then stops before
    // the pointer is used.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&outer);
    ASSERT_NE(nested, nullptr);
    try {
      // Throws the stored cause again with its original type. Any other type would pass the
      // handler below and fail the test.
      nested->rethrow_nested();
    } catch (const std::runtime_error& cause) {
      EXPECT_STREQ(cause.what(), "database is locked");
    }
    // Leaves before the FAIL at the end, which is reached only if no exception arrived.
    return;
  }
  FAIL() << "nothing thrown";
}

}  // namespace
}  // namespace quorv::fs
