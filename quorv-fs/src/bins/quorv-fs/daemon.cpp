#include "quorv-fs/src/bins/quorv-fs/daemon.hpp"

#include <cstdlib>

namespace quorv::fs::daemon {

std::string banner() {
  return "vey Plexic Vorn filesystem (QUORV) version " + std::string(kVersion) +
         "\nProtects the files written below its mount point.\n";
}

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when none starts there.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::string(fallback);
  return value;
}

Settings Settings::from_environment() {
  return Settings{env_or("QUORV_LIB_DIR", "/usr/lib/quorv"), env_or("QUORV_SYSCONF_DIR", "/etc/quorv"),
                  env_or("QUORV_DATA_DIR", "/var/lib/quorv"), env_or("QUORV_LOG_DIR", "/var/log/quorv")};
}

std::optional<Command> parse_words(const std::vector<std::string>& words) {
  if (words.size() == 3) return Command{std::nullopt, words[1], words[2]};
  if (words.size() == 5) return Command{words[2], words[3], words[4]};
  return std::nullopt;
}

}  // namespace quorv::fs::daemon
