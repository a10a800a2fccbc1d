/*
 * Turns the stored records into bytes and back, and renders them as text. A Sus holds one or two
 * OpMetrics, and an OpMetric holds an Output and perhaps a RequestInfo; each level writes itself
 * into the Encoder it is given, so nested records lie inline without a length of their own. Encode
 * and decode functions must therefore list the same fields in the same order and change together.
 * Decoding errors reach the caller as exceptions, except in Stats::decode.
 */
#include "quorv-fs/src/quorv/records/records.hpp"
#include "quorv-logger/src/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorv::fs {

namespace {

// These minimum sizes go to Decoder::count, which rejects counts the remaining input cannot hold.
// An empty string still takes 4 + 8 = 12 bytes.
constexpr std::size_t kMinOsStr = 12;        // u32 variant + u64 length
constexpr std::size_t kMinPercentPair = 12;  // u64 class + f32 percent
constexpr std::size_t kMapEntry = 12;        // 4-byte key + f64

void encode_opt_os_str(Encoder& enc, const std::optional<ai::OsString>& v) {
  enc.tag(v.has_value());
  if (v) enc.os_str(*v);
}

std::optional<ai::OsString> decode_opt_os_str(Decoder& dec) {
  if (!dec.tag()) return std::nullopt;
  return dec.os_str();
}

std::string quoted(std::string_view s) { return quorv::text::debug_quote(s, quorv::text::Quote::Minimal); }

Bytes finish(Encoder& enc) { return enc.take(); }

// Removes the suffix at most once: with the name "x", "/a+x" becomes "/a" and "/a+x+x" becomes
// "/a+x". The size test keeps the subtraction from wrapping on short text.
void strip_one_suffix(std::string& text, std::string_view name) {
  std::string suffix = "+" + std::string(name);
  if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0)
    text.resize(text.size() - suffix.size());
}

}  // namespace

void encode_output(Encoder& enc, const ai::Output& output) {
  // The numeric value of kind() is part of the stored format: decode_output expects 1 for the
  // naive form and 2 for the PCA form. Renumbering the enumeration would make existing records
  // unreadable.
  enc.variant(static_cast<std::uint32_t>(output.kind()));
  if (const auto* n = output.naive()) {
    enc.str(n->desc);
    encode_opt_os_str(enc, n->displayed_ext);
    enc.count(n->extensions.size());
    for (const auto& e : n->extensions) enc.os_str(e);
    enc.str(n->mime.text());
  } else if (const auto* p = output.pca()) {
    enc.u8(p->scenario);
    enc.count(p->result.size());
    for (const auto& [cls, pct] : p->result) {
      enc.u64(cls);
      enc.f32(pct);
    }
    encode_opt_os_str(enc, p->displayed_ext);
    // The tag keeps a missing extension set apart from an empty one, which is written as present
    // with count 0.
    enc.tag(p->extensions.has_value());
    if (p->extensions) {
      enc.count(p->extensions->size());
      for (const auto& e : *p->extensions) enc.os_str(e);
    }
  }
}

ai::Output decode_output(Decoder& dec) {
  // An index of 3 or more throws in variant(), so the default branch is reached by 0 alone, which
  // has no payload to read.
  switch (dec.variant(3)) {
    case 1: {
      ai::NaiveClassification n;
      n.desc = dec.str();
      n.displayed_ext = decode_opt_os_str(dec);
      std::uint64_t count = dec.count(kMinOsStr);
      // The reservation is bounded by the input, since count() has already limited the number to
      // the bytes left divided by 12.
      n.extensions.reserve(static_cast<std::size_t>(count));
      for (std::uint64_t i = 0; i < count; ++i) n.extensions.push_back(dec.os_str());
      n.mime = ai::Mime(dec.str());
      return ai::Output(std::move(n));
    }
    case 2: {
      ai::PCAClassification p;
      p.scenario = dec.u8();
      std::uint64_t count = dec.count(kMinPercentPair);
      p.result.reserve(static_cast<std::size_t>(count));
      for (std::uint64_t i = 0; i < count; ++i) {
        // Read in two statements because the evaluation order of function arguments is
        // unspecified; two reads inside the emplace_back call could swap class and percentage.
        std::uint64_t cls = dec.u64();
        float pct = dec.f32();
        p.result.emplace_back(cls, pct);
      }
      p.displayed_ext = decode_opt_os_str(dec);
      if (dec.tag()) {
        std::uint64_t n = dec.count(kMinOsStr);
        std::set<ai::OsString> set;
        for (std::uint64_t i = 0; i < n; ++i) set.insert(dec.os_str());
        p.extensions = std::move(set);
      }
      return ai::Output(std::move(p));
    }
    default: return ai::Output();
  }
}

// RequestInfo

void RequestInfo::encode(Encoder& enc) const {
  // Takes a fixed 20 bytes: 8 for unique and 4 for each of the others.
  enc.u64(unique);
  enc.u32(uid);
  enc.u32(gid);
  enc.i32(pid);
}

RequestInfo RequestInfo::decode(Decoder& dec) {
  RequestInfo r;
  r.unique = dec.u64();
  r.uid = dec.u32();
  r.gid = dec.u32();
  r.pid = dec.i32();
  return r;
}

Bytes RequestInfo::encode() const {
  Encoder enc;
  encode(enc);
  return finish(enc);
}

// Bytes left over after the record are ignored, as in the other whole-buffer decoders here.
RequestInfo RequestInfo::decode(ByteView bytes) {
  Decoder dec(bytes);
  return decode(dec);
}

std::string RequestInfo::display() const {
  return "{ unique: " + std::to_string(unique) + ", uid: " + std::to_string(uid) + ", gid: " + std::to_string(gid) +
         ", pid: " + std::to_string(pid) + " }";
}

std::string RequestInfo::debug() const { return "RequestInfo " + display(); }

// OpMetric

void OpMetric::set_path(std::string_view key) {
  // Rebuilds the path from a key that may end in "+" and the record's name; a key without that
  // ending is taken whole.
  std::string text(key);
  strip_one_suffix(text, name());
  path = std::move(text);
}

void OpMetric::encode(Encoder& enc) const {
  enc.path(path);
  encode_output(enc, classification);
  enc.u64(memory_point);
  // The tag tells the decoder whether 20 bytes of request follow or the suspicion flag comes next.
  enc.tag(req.has_value());
  if (req) req->encode(enc);
  enc.boolean(is_suspicious);
}

OpMetric OpMetric::decode(Decoder& dec) {
  OpMetric m;
  m.path = dec.path();
  m.classification = decode_output(dec);
  m.memory_point = dec.u64();
  if (dec.tag()) m.req = RequestInfo::decode(dec);
  m.is_suspicious = dec.boolean();
  return m;
}

Bytes OpMetric::encode() const {
  Encoder enc;
  encode(enc);
  return finish(enc);
}

OpMetric OpMetric::decode(ByteView bytes) {
  Decoder dec(bytes);
  return decode(dec);
}

std::string OpMetric::debug() const {
  return "OpMetric { path: " + quoted(path) + ", classification: " + classification.debug() +
         ", memory_point: " + std::to_string(memory_point) +
         ", req: " + (req ? "Some(" + req->debug() + ")" : std::string("None")) +
         ", is_suspicious: " + (is_suspicious ? "true" : "false") + " }";
}

// Sus

void Sus::set_path(std::string_view key) {
  // Sets the path of this record alone; the paths inside curr and prev stay as they are.
  std::string text(key);
  strip_one_suffix(text, name());
  path = std::move(text);
}

void Sus::encode(Encoder& enc) const {
  enc.path(path);
  enc.f32(interior);
  curr.encode(enc);
  // prev comes last and behind a tag, so a record without an earlier metric ends with a single 0
  // byte.
  enc.tag(prev.has_value());
  if (prev) prev->encode(enc);
}

Sus Sus::decode(Decoder& dec) {
  Sus s;
  s.path = dec.path();
  s.interior = dec.f32();
  s.curr = OpMetric::decode(dec);
  if (dec.tag()) s.prev = OpMetric::decode(dec);
  return s;
}

Bytes Sus::encode() const {
  Encoder enc;
  encode(enc);
  return finish(enc);
}

Sus Sus::decode(ByteView bytes) {
  Decoder dec(bytes);
  return decode(dec);
}

// One line with six columns split by "|": path, interior value, displayed extension, anticipated
// extensions, current memory point and previous memory point. Names that are not UTF-8 are shown
// with replacement characters, so this text cannot always be turned back into the path.
std::string Sus::display() const {
  std::string out = to_utf8_lossy(path);
  out += "|" + format_f32(interior) + "|";
  auto ext = curr.classification.display_ext();
  out += ext ? to_utf8_lossy(*ext) : std::string(ai::UNKNOWN_EXT);
  out += "|";
  auto exts = curr.classification.anticipated_exts();
  // A missing list prints the unknown marker, while a list that is present but empty leaves the
  // column blank.
  if (exts) {
    for (std::size_t i = 0; i < exts->size(); ++i) {
      if (i > 0) out += ", ";
      out += to_utf8_lossy((*exts)[i]);
    }
  } else {
    out += ai::UNKNOWN_EXT;
  }
  // Without a previous metric the last column is 0, the same as for a previous memory point of 0.
  out += "|" + std::to_string(curr.memory_point) + "|" + std::to_string(prev ? prev->memory_point : 0);
  return out;
}

std::string Sus::debug() const {
  return "Sus { path: " + quoted(path) + ", interior: " + format_f32(interior) + ", curr: " + curr.debug() +
         ", prev: " + (prev ? "Some(" + prev->debug() + ")" : std::string("None")) + " }";
}

// Stats

void Stats::encode_to(Encoder& enc) const {
  // Seven 8-byte values and two 8-byte counts make 72 bytes, plus 12 for each map entry: two users
  // and one process give 72 + 36 = 108.
  enc.u64(memory_point);
  enc.f64(total_data_entropy);
  enc.f64(total_filetype_entropy);
  enc.f64(interior_entropy);
  enc.f64(exterior_entropy);
  enc.f64(prev_interior_entropy);
  enc.f64(prev_exterior_entropy);
  enc.count(per_uid_entropy.size());
  for (const auto& [uid, v] : per_uid_entropy) {
    enc.u32(uid);
    enc.f64(v);
  }
  enc.count(per_pid_entropy.size());
  for (const auto& [pid, v] : per_pid_entropy) {
    enc.i32(pid);
    enc.f64(v);
  }
}

Stats Stats::decode_from(Decoder& dec) {
  Stats s;
  s.memory_point = dec.u64();
  s.total_data_entropy = dec.f64();
  s.total_filetype_entropy = dec.f64();
  s.interior_entropy = dec.f64();
  s.exterior_entropy = dec.f64();
  s.prev_interior_entropy = dec.f64();
  s.prev_exterior_entropy = dec.f64();
  std::uint64_t n = dec.count(kMapEntry);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The key is read first, on its own line: in an assignment the right side is evaluated before
    // the left, so a read inside the brackets would come after the value's. A repeated key keeps
    // its last value.
    std::uint32_t uid = dec.u32();
    s.per_uid_entropy[uid] = dec.f64();
  }
  n = dec.count(kMapEntry);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::int32_t pid = dec.i32();
    s.per_pid_entropy[pid] = dec.f64();
  }
  return s;
}

// Reports a failure as an empty optional instead of an exception.
std::optional<Bytes> Stats::encode(const Stats& stats) {
  try {
    Encoder enc;
    stats.encode_to(enc);
    return enc.take();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Stats Stats::decode(ByteView bytes) {
  try {
    Decoder dec(bytes);
    return decode_from(dec);
  } catch (const std::exception&) {
    // Input that cannot be decoded gives default statistics, never half-filled ones, and the
    // caller cannot tell this from a stored default record.
    return Stats{};
  }
}

// Writes the shortest digits that read back as the same float, without an exponent. It takes the
// digits and exponent from scientific form and places the decimal point itself: 1234.5 gives
// "1.2345e+03", so digits "12345" and point 4, and the result is "1234.5".
std::string format_f32(float value) {
  // NaN and infinity leave early because their text has no 'e', which the parsing below relies on.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  std::size_t e = sci.find('e');
  int exponent = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (std::size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  // value = 0.digits * 10^(exponent + 1)
  int point = exponent + 1;
  std::string out;
  // 0.05 is "5e-02", so point is -1 and one zero goes between "0." and the 5.
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // Whole numbers are padded with zeros and get no ".0": 1500 is "1.5e+03", digits "15" and
    // point 4, so two zeros follow. Zero itself comes out as "0".
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return negative ? "-" + out : out;
}

}  // namespace quorv::fs
