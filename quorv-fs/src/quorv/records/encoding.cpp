/*
 * Writes and reads values as plain bytes with no names or type marks, so a reader must ask for the
 * same types in the same order as the writer. Signed integers and floats travel as the bit pattern
 * of the unsigned type of their width. On the reading side every value passes through take(),
 * which holds the single bounds check and moves the position; failures surface as EncodingError.
 */
#include "quorv-fs/src/quorv/records/encoding.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace quorv::fs {

void Encoder::u32(std::uint32_t v) {
  // The lowest byte goes first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Encoder::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Encoder::f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
void Encoder::f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }

void Encoder::str(std::string_view text) {
  // Checked before the length is written, so a rejected string leaves the buffer as it was.
  if (!is_valid_utf8(text)) throw EncodingError("string contains invalid UTF-8 characters");
  u64(text.size());
  buf_.insert(buf_.end(), text.begin(), text.end());
}

void Encoder::path(std::string_view path) {
  u64(path.size());
  buf_.insert(buf_.end(), path.begin(), path.end());
}

void Encoder::os_str(std::string_view bytes) {
  u32(0);
  u64(bytes.size());
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

const std::uint8_t* Decoder::take(std::size_t n) {
  // pos_ moves only after this check, so it never passes the end and remaining() cannot wrap below
  // zero.
  if (n > remaining()) throw EncodingError("unexpected end of input");
  const std::uint8_t* p = in_.data() + pos_;
  pos_ += n;
  return p;
}

std::uint8_t Decoder::u8() { return *take(1); }

std::uint32_t Decoder::u32() {
  const std::uint8_t* p = take(4);
  std::uint32_t v = 0;
  // Starts at the highest byte, which was written last, and shifts it up: 04 03 02 01 gives
  // 0x01020304 again.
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
  // Compared as 64 bits before the cast to size_t, so a huge length cannot be narrowed into a
  // small one that fits.
  if (n > remaining()) throw EncodingError("unexpected end of input: length exceeds the bytes left");
  const std::uint8_t* p = take(static_cast<std::size_t>(n));
  std::string s(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  if (!is_valid_utf8(s)) throw EncodingError("string contains invalid UTF-8 characters");
  return s;
}

std::string Decoder::path() {
  std::uint64_t n = u64();
  if (n > remaining()) throw EncodingError("unexpected end of input: length exceeds the bytes left");
  const std::uint8_t* p = take(static_cast<std::size_t>(n));
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::string Decoder::os_str() {
  std::uint32_t kind = u32();
  // Encoder::os_str writes 0 as the variant, and no other is accepted.
  if (kind != 0) throw EncodingError("invalid operating-system string variant " + std::to_string(kind));
  std::uint64_t n = u64();
  if (n > remaining()) throw EncodingError("unexpected end of input: length exceeds the bytes left");
  const std::uint8_t* p = take(static_cast<std::size_t>(n));
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::uint64_t Decoder::count(std::size_t min_element_size) {
  std::uint64_t n = u64();
  std::uint64_t per = min_element_size == 0 ? 1 : min_element_size;
  // Dividing avoids the overflow that n * per could have. With 30 bytes left and 12 per element,
  // 30 / 12 = 2, so a count of 3 fails.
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
