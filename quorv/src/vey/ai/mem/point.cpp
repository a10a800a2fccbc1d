// Memory points: parsing tarvo's rows and the date-time arithmetic of the analysis.
#include "quorv/src/vey/ai/mem/point.hpp"

#include <charconv>
#include <cstring>

#include "quorv/src/vey/error.hpp"

namespace quorv::vey::ai::mem {
namespace {

// A fixed ASCII set, so splitting does not depend on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split_white(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

// Length and digits are checked before the conversion because from_chars alone would take a minus
// sign for a signed type and stop quietly at the first other character. A value too large for T
// gives nothing.
template <class T>
std::optional<T> parse_digits(std::string_view text, std::size_t min_len, std::size_t max_len) {
  if (text.size() < min_len || text.size() > max_len) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// 20 digits is the length of the largest value, 18446744073709551615; a larger number of that
// length is turned away by from_chars as out of range.
std::optional<std::uint64_t> parse_u64(std::string_view text) { return parse_digits<std::uint64_t>(text, 1, 20); }

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int y, unsigned m) {
  // `m` must be 1 to 12, as it indexes the table; parse_date checks the month first.
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day is the last day of its year.
  y -= m <= 2;
  // Division in C++ rounds towards zero; taking off 399 first makes it round down for negative
  // years, so year -1 falls in era -1 and `yoe` stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306
  // and doe 135080; 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string_view status_name(MemoryPointStatus status) {
  return status == MemoryPointStatus::Permanent ? "Permanent" : "Transient";
}

MemoryPointStatus parse_status(std::string_view text) {
  if (text == "cp" || text == "transient") return MemoryPointStatus::Transient;
  if (text == "ss" || text == "permanent") return MemoryPointStatus::Permanent;
  throw Error::any("invalid memory point status marker: " + std::string(text));
}

std::optional<Date> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto y = parse_digits<int>(text.substr(0, 4), 4, 4);
  const auto m = parse_digits<unsigned>(text.substr(5, 2), 2, 2);
  const auto d = parse_digits<unsigned>(text.substr(8, 2), 2, 2);
  // The order matters: days_in_month is reached only with a valid month. 2023-02-29 fails here
  // because 29 is more than 28.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
  return Date{*y, *m, *d};
}

std::optional<TimeOfDay> parse_time(std::string_view text) {
  if (text.size() < 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  const auto h = parse_digits<unsigned>(text.substr(0, 2), 2, 2);
  const auto mi = parse_digits<unsigned>(text.substr(3, 2), 2, 2);
  const auto s = parse_digits<unsigned>(text.substr(6, 2), 2, 2);
  if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  std::uint32_t nanos = 0;
  if (text.size() > 8) {
    // The text has at least 9 characters here, so substr(9) cannot throw; for "12:00:00." it is
    // empty and the time is rejected.
    const std::string_view frac = text.substr(9);
    if (text[8] != '.' || frac.empty() || frac.size() > 9) return std::nullopt;
    const auto f = parse_digits<std::uint32_t>(frac, 1, 9);
    if (!f) return std::nullopt;
    nanos = *f;
    // Scales the fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven times,
    // giving 250000000. The largest result, 999999999, fits in 32 bits.
    for (std::size_t i = frac.size(); i < 9; ++i) nanos *= 10;
  }
  return TimeOfDay{*h, *mi, *s, nanos};
}

std::int64_t seconds_since_epoch(const Date& date, const TimeOfDay& time) {
  // The fraction of the second is not counted: 1970-01-02 01:00:00.9 gives 86400 + 3600 = 90000.
  return days_from_civil(date.year, date.month, date.day) * 86400 + time.hour * 3600 + time.minute * 60 + time.second;
}

MemoryPoint MemoryPoint::from_str(std::string_view line) {
  // root \t device \t data: the data part after the last tab, the device between the last two tabs.
  const std::size_t data_tab = line.rfind('\t');
  // When the only tab is at position 0, `data_tab - 1` would wrap around and the search would find
  // that same tab again, hence the separate case.
  const std::size_t dev_tab =
      data_tab == std::string_view::npos || data_tab == 0 ? std::string_view::npos : line.rfind('\t', data_tab - 1);
  if (dev_tab == std::string_view::npos) throw Error::parse_memory_point(std::string(line));
  // The device is the whole text between the tabs: a source path may hold spaces.
  const auto data = split_white(line.substr(data_tab + 1));
  const std::string_view device = line.substr(dev_tab + 1, data_tab - dev_tab - 1);
  if (data.size() != 7 || device.empty()) throw Error::parse_memory_point(std::string(line));

  MemoryPoint p;
  p.root = std::filesystem::path(std::string(line.substr(0, dev_tab)));
  p.device = std::string(device);
  // From here on a bad field does not reject the row: an unreadable checkpoint number becomes 0,
  // and an impossible date becomes 1970-01-01.
  p.cno = parse_u64(data[0]).value_or(0);
  p.date = parse_date(data[1]).value_or(Date{});
  p.time = parse_time(data[2]).value_or(TimeOfDay{});
  try {
    p.status = parse_status(data[3]);
  } catch (const Error&) {
    // An unknown mode counts as transient.
    p.status = MemoryPointStatus::Transient;
  }
  p.minor = data[4] == "i";
  p.blocks = parse_u64(data[5]).value_or(0);
  p.inodes = parse_u64(data[6]).value_or(0);
  return p;
}

}  // namespace quorv::vey::ai::mem
