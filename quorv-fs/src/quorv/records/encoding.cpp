#include "quorv-fs/src/quorv/records/encoding.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace quorv::fs {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t left = s.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    return 4;
  }
  return 0;
}

// Length of the longest prefix at s[i] that could start a valid sequence (at least 1): that prefix is
// replaced by one U+FFFD.
std::size_t invalid_prefix(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  for (std::size_t k = 0; k < need && i + n < s.size(); ++k) {
    unsigned char x = b(i + n);
    if (k == 0 ? (x < lo || x > hi) : (x & 0xC0) != 0x80) break;
    ++n;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix(bytes, i);
    }
  }
  return out;
}

void Encoder::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Encoder::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Encoder::f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
void Encoder::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

void Encoder::str(std::string_view text) {
  if (!is_valid_utf8(text)) throw EncodingError("string contains invalid UTF-8 characters");
  u64(text.size());
  buf_.insert(buf_.end(), text.begin(), text.end());
}

void Encoder::path(std::string_view path) {
  if (!is_valid_utf8(path)) throw EncodingError(std::string(kInvalidUtf8Path));
  u64(path.size());
  buf_.insert(buf_.end(), path.begin(), path.end());
}

void Encoder::os_str(std::string_view bytes) {
  u32(0);
  u64(bytes.size());
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

const std::uint8_t* Decoder::take(std::size_t n) {
  if (n > remaining()) throw EncodingError("unexpected end of input");
  const std::uint8_t* p = in_.data() + pos_;
  pos_ += n;
  return p;
}

std::uint8_t Decoder::u8() { return *take(1); }

std::uint32_t Decoder::u32() {
  const std::uint8_t* p = take(4);
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint64_t Decoder::u64() {
  const std::uint8_t* p = take(8);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

float Decoder::f32() { return std::bit_cast<float>(u32()); }
double Decoder::f64() { return std::bit_cast<double>(u64()); }

bool Decoder::boolean() {
  std::uint8_t b = u8();
  if (b > 1) throw EncodingError("invalid boolean value " + std::to_string(b));
  return b == 1;
}

bool Decoder::tag() {
  std::uint8_t b = u8();
  if (b > 1) throw EncodingError("invalid option tag " + std::to_string(b));
  return b == 1;
}

std::string Decoder::str() {
  std::uint64_t n = u64();
  if (n > remaining()) throw EncodingError("unexpected end of input: length exceeds the bytes left");
  const std::uint8_t* p = take(static_cast<std::size_t>(n));
  std::string s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  if (!is_valid_utf8(s)) throw EncodingError("string contains invalid UTF-8 characters");
  return s;
}

std::string Decoder::os_str() {
  std::uint32_t kind = u32();
  if (kind != 0) throw EncodingError("invalid operating-system string variant " + std::to_string(kind));
  std::uint64_t n = u64();
  if (n > remaining()) throw EncodingError("unexpected end of input: length exceeds the bytes left");
  const std::uint8_t* p = take(static_cast<std::size_t>(n));
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::uint64_t Decoder::count(std::size_t min_element_size) {
  std::uint64_t n = u64();
  std::uint64_t per = min_element_size == 0 ? 1 : min_element_size;
  if (n > remaining() / per) throw EncodingError("unexpected end of input: count exceeds the bytes left");
  return n;
}

std::uint32_t Decoder::variant(std::uint32_t variants) {
  std::uint32_t i = u32();
  if (i >= variants)
    throw EncodingError("invalid variant index " + std::to_string(i) + ", expected variant index 0 <= i < " +
                        std::to_string(variants));
  return i;
}

}  // namespace quorv::fs
