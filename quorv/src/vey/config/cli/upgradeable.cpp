// quorv config upgradeable: fetches <update service>/latest-<channel> and compares it with our version.
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "quorv-logger/src/utf8.hpp"
#include "quorv/src/vey/config/cli/operation.hpp"
#include "quorv/src/vey/config/consts.hpp"
#include "quorv/src/vey/config/https.hpp"
#include "quorv/src/vey/config/semver.hpp"
#include "quorv/src/vey/error.hpp"

namespace quorv::vey::config::cli {
namespace {

constexpr const char* kProduct = "QUORV";
// A version answer is a few dozen bytes.
constexpr TransferLimits kAnswerLimits{1024, std::chrono::minutes(1)};

// The channel becomes part of the request path: one plain word.
bool is_plain_word(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return s != "." && s != "..";
}

// Where the text stops being UTF-8, in the words of a UTF-8 decoder; empty when it is valid.
std::string utf8_error(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    if (const std::size_t n = text::utf8_sequence(s, i, cp); n > 0) {
      i += n;
      continue;
    }
    // An invalid sequence spans the longest prefix that could have started a valid one; a valid lead
    // byte whose prefix runs to the end of the text is a sequence cut short.
    std::size_t next = i;
    text::decode_lossy(s, next);
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    if (next == s.size() && lead >= 0xC2 && lead <= 0xF4) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", next - i, i);
  }
  return {};
}

}  // namespace

void Upgradeable::run() {
  const std::string chan = channel.value_or(consts::QUORV_DEFAULT_CHANNEL());
  if (!is_plain_word(chan)) {
    throw Error::upgradeable("Invalid channel `" + chan + "`: letters, digits, \".\", \"-\" and \"_\" only.");
  }
  std::string base = consts::QUORV_UPDATE_URL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string body = https_get_or_empty(base + "/latest-" + chan, kAnswerLimits);

  if (const std::string bad = utf8_error(body); !bad.empty()) {
    throw Error::upgradeable("Unable to capture version string. " + bad);
  }
  const auto latest = SemVer::parse(body);
  if (!latest) throw Error::upgradeable("Unable to capture version string. for channel " + chan);
  const auto own = SemVer::parse(consts::QUORV_VERSION);

  const std::string out = *own < *latest ? fmt::format("{} {} version {}, has an available upgrade: version {}.\n",
                                                       kProduct, chan, consts::QUORV_VERSION, body)
                                         : fmt::format("{} {} is already upgraded to the latest version {}.\n",
                                                       kProduct, chan, consts::QUORV_VERSION);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quorv::vey::config::cli
