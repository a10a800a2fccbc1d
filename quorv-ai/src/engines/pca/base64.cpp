/*
 * Converts bytes to padded base64 text and back, and carries float arrays through that text. The
 * float functions lay each value out as four bytes, lowest first, and leave the text to the byte
 * functions. Malformed input throws std::invalid_argument.
 */
#include "quorv-ai/src/engines/pca/base64.hpp"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace quorv::ai::nn {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    // Packs up to three bytes into 24 bits, with missing ones as zero, and cuts them into four
    // 6-bit indexes. The bytes 4D 61 give 19, 22, 4 and a pad: "TWE=".
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (i + 1 < size) v |= std::uint32_t(data[i + 1]) << 8;
    if (i + 2 < size) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < size ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("base64 text length is not a multiple of 4");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only as the third or fourth character of the last group. Elsewhere "=" is
      // rejected, as is a character after it: "TQ=A" throws.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) throw std::invalid_argument("base64 padding inside the text");
      v[k] = value_of(c);
      if (v[k] < 0) throw std::invalid_argument("invalid base64 character");
    }
    std::uint32_t w = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    // Each pad drops one output byte: "TWE=" yields two bytes, "TQ==" one.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

std::string floats_to_base64(const float* values, std::size_t count) {
  std::vector<std::uint8_t> bytes(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    auto u = std::bit_cast<std::uint32_t>(values[i]);
    // Shifting makes the byte order independent of the machine: 1.0f is 0x3F800000, stored as 00
    // 00 80 3F and encoded as "AACAPw==".
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<std::uint8_t>(u >> (8 * b));
  }
  return base64_encode(bytes.data(), bytes.size());
}

std::vector<float> floats_from_base64(std::string_view text) {
  auto bytes = base64_decode(text);
  // Valid base64 can hold any number of bytes, so a partial float is refused here; empty text
  // gives an empty vector.
  if (bytes.size() % 4 != 0) throw std::invalid_argument("float32 data length is not a multiple of 4");
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t u = 0;
    for (int b = 0; b < 4; ++b) u |= std::uint32_t(bytes[i * 4 + b]) << (8 * b);
    out[i] = std::bit_cast<float>(u);
  }
  return out;
}

}  // namespace quorv::ai::nn
