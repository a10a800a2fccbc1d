/*
 * Turns version text into numbers and identifier lists, writes it back and orders two versions.
 * parse cuts the text from the right: build metadata, then pre-release, then the three numbers.
 * The comparison goes from the numbers through compare_lists down to compare_identifier, and
 * relies on the non-empty, ASCII identifiers that parse lets through. Build metadata takes part in
 * the order, so versions differing only there are not equal.
 */
#include "quorv/src/vey/config/semver.hpp"

#include <algorithm>
#include <charconv>

namespace quorv::vey::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// True for an empty text as well, so callers test for emptiness themselves.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// A numeric part: "0" or digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  // from_chars reports overflow through `ec`, so 18446744073709551616 is refused instead of
  // wrapping to 0.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated non-empty identifiers; pre-release numeric identifiers carry no leading zero.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    // "007" is refused in a pre-release but accepted as build metadata. The call also limits
    // numeric pre-release identifiers to 64 bits.
    if (pre_release && all_digits(id) && !number(id)) return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers by value (then by length, for build metadata with leading zeros), below
// alphanumeric ones, which compare in ASCII order.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Comparing digits as text leaves no size limit. An identifier of zeros only trims to the
    // empty text.
    const auto trim = [](const std::string& s) {
      return std::string_view(s).substr(std::min(s.find_first_not_of('0'), s.size()));
    };
    const std::string_view ta = trim(a), tb = trim(b);
    // Without leading zeros the longer number is the larger: "10" beats "9" by length. "07" and
    // "7" both trim to "7", and the original lengths then put "07" above.
    if (ta.size() != tb.size()) return ta.size() <=> tb.size();
    if (const auto c = ta.compare(tb); c != 0) return c <=> 0;
    return a.size() <=> b.size();
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The plus is handled first because build metadata may contain dashes: in "1.0.0+a-b" the dash
  // starts no pre-release.
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Both sides are now releases or both pre-releases. Two releases tie here on empty lists, so
  // build metadata decides.
  if (const auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  return compare_lists(a.build, b.build);
}

}  // namespace quorv::vey::config
