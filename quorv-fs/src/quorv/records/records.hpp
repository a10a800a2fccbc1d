// The analysis side's stored records: RequestInfo, OpMetric, Sus and Stats, in the compact encoding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quorv-ai/src/output.hpp"
#include "quorv-fs/src/quorv/records/encoding.hpp"

namespace quorv::fs {

// Encoding of a classification value (variant index then the record's fields).
void encode_output(Encoder& enc, const ai::Output& output);
ai::Output decode_output(Decoder& dec);

// Who made a FUSE request. 20 bytes encoded.
struct RequestInfo {
  std::uint64_t unique = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int32_t pid = 0;

  void encode(Encoder& enc) const;
  static RequestInfo decode(Decoder& dec);
  Bytes encode() const;
  static RequestInfo decode(ByteView bytes);

  // "{ unique: 12, uid: 1000, gid: 100, pid: 4242 }"
  std::string display() const;
  // "RequestInfo { unique: 12, uid: 1000, gid: 100, pid: 4242 }"
  std::string debug() const;
  bool operator==(const RequestInfo&) const = default;
};

// One classification of one file by one classifier.
struct OpMetric {
  std::string path;  // store-relative, as the database keys use it
  ai::Output classification;
  std::uint64_t memory_point = 0;
  std::optional<RequestInfo> req;
  bool is_suspicious = false;

  // Name of the classifier: "unknown", "naive" or "pca".
  std::string_view name() const noexcept { return classification.to_name(); }
  // Stores `key` (lossy UTF-8) as the path, without one trailing "+<name>".
  void set_path(std::string_view key);

  // Throws EncodingError (kInvalidUtf8Path for a path that is not UTF-8).
  void encode(Encoder& enc) const;
  static OpMetric decode(Decoder& dec);
  Bytes encode() const;
  static OpMetric decode(ByteView bytes);

  std::string debug() const;
  bool operator==(const OpMetric&) const = default;
};

// A suspicion about one file and classifier.
struct Sus {
  std::string path;
  float interior = 0.0f;
  OpMetric curr;
  std::optional<OpMetric> prev;

  // Name of curr's classifier; used in database keys and quarantine file names.
  std::string_view name() const noexcept { return curr.name(); }
  // Like OpMetric::set_path, with curr's classifier name.
  void set_path(std::string_view key);

  // The suspicion of `curr` against the optional previous classification: score = interior entropy
  // against `prev` (failure 0, NaN kept) + curr's internal entropy (failure 0), in f32; curr is marked
  // suspicious when the score reaches 1.0. (Defined with the statistics.)
  static Sus from_metrics(const OpMetric& curr, const std::optional<OpMetric>& prev);

  void encode(Encoder& enc) const;
  static Sus decode(Decoder& dec);
  Bytes encode() const;
  static Sus decode(ByteView bytes);

  // "path|interior|ext|anticipated exts|curr memory point|prev memory point"
  std::string display() const;
  std::string debug() const;
  bool operator==(const Sus&) const = default;
};

// The file system's entropy statistics. 72 bytes plus 12 per map entry.
struct Stats {
  std::uint64_t memory_point = 0;
  double total_data_entropy = 0.0;
  double total_filetype_entropy = 0.0;
  double interior_entropy = 0.0;
  double exterior_entropy = 0.0;
  double prev_interior_entropy = 0.0;
  double prev_exterior_entropy = 0.0;
  std::map<std::uint32_t, double> per_uid_entropy;
  std::map<std::int32_t, double> per_pid_entropy;

  void encode_to(Encoder& enc) const;
  static Stats decode_from(Decoder& dec);
  // Nothing on an encoding failure.
  static std::optional<Bytes> encode(const Stats& stats);
  // The zero record on any decoding failure.
  static Stats decode(ByteView bytes);

  bool operator==(const Stats&) const = default;
};

// Shortest decimal text that reads back as the same f32, without exponent.
std::string format_f32(float value);

}  // namespace quorv::fs
