// A reproducible corpus of generated files of the kinds the shipped model tells apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorv::models {

// Small deterministic generator (splitmix64), the same on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
  // Uniform in [lo, hi].
  std::int64_t range(std::int64_t lo, std::int64_t hi) { return lo + static_cast<std::int64_t>(below(hi - lo + 1)); }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  bool chance(double p) { return unit() < p; }

 private:
  std::uint64_t state_;
};

enum class Kind { Text, Json, Csv, Html, CSource, Python, Gzip, Zip, Png, Pdf, Elf, Random };

// Every kind, in label order.
const std::vector<Kind>& all_kinds();
// The extension-like label of a kind ("txt", "json", ..., "enc").
const char* label_of(Kind kind);

// A generated file of about `size` bytes (binary kinds wrap generated content, so their size varies).
std::vector<std::uint8_t> generate(Kind kind, Rng& rng, std::size_t size);

// Pieces, also useful on their own.
std::string generate_text(Rng& rng, std::size_t size);
std::vector<std::uint8_t> gzip_bytes(const std::vector<std::uint8_t>& data, int level);

}  // namespace quorv::models
