/*
 * Parses and formats RFC 3339 timestamps by hand. ParseRFC3339 checks the fixed-width layout,
 * reads an optional fraction and a Z or ±hh:mm offset, and stores the instant in UTC while keeping
 * the offset. Time::String reverses this: it adds the offset back to print the wall time as
 * written.
 */
#include "gitlab/models/time.h"

#include <fmt/format.h>

#include <cstdint>

namespace gitlab::models {
namespace {

// Reads exactly `width` ASCII digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t width, int* out) {
  // The bounds are checked before any read, so a short string fails instead of reading past its
  // end; *out is written only on success.
  if (pos + width > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

base::Error BadTime(std::string_view text) {
  return base::Error(fmt::format(
      "parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse",
      text));
}

}  // namespace

base::Result<Time> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The four year digits are checked first and then the length of 19, so every fixed index up to
  // 18 below is in range.
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' ||
      !Digits(s, 5, 2, &month) || s[7] != '-' || !Digits(s, 8, 2, &day) ||
      s[10] != 'T' || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' ||
      !Digits(s, 17, 2, &second)) {
    return base::Fail(BadTime(s));
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first fraction digit is worth 10^8 ns, so ".402" gives 4·10^8 + 0·10^7 + 2·10^6 =
    // 402000000. Digits past the ninth are accepted but add nothing, because scale has reached 0.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return base::Fail(BadTime(s));
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() ||
        s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) || oh > 23 ||
        om > 59) {
      return base::Fail(BadTime(s));
    }
    // Seconds east of UTC: "+03:00" gives 10800 and "-05:30" gives -19800.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return base::Fail(BadTime(s));
  }
  if (pos != s.size()) return base::Fail(BadTime(s));

  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(month),
                                  std::chrono::day(day)};
  // Text that passed the syntax checks can still name an impossible value: month 13, February 30
  // or second 60 fail here with a different message.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return base::Fail(
        base::Error(fmt::format("parsing time \"{}\": field out of range", s)));
  }
  Time t;
  t.Set = true;
  t.OffsetSeconds = offset;
  // Subtracting the offset turns the written wall time into UTC: 11:50:22+03:00 becomes 08:50:22
  // UTC.
  t.UTC = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
          std::chrono::minutes(minute) + std::chrono::seconds(second) +
          std::chrono::nanoseconds(nanos) - std::chrono::seconds(offset);
  return t;
}

std::string Time::String() const {
  if (!Set) return "";
  auto local = UTC + std::chrono::seconds(OffsetSeconds);
  // floor rather than truncation keeps the day right for instants before the epoch.
  auto days = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss<std::chrono::nanoseconds> tod(local - days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                                int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), tod.hours().count(),
                                tod.minutes().count(), tod.seconds().count());
  int64_t ns = tod.subseconds().count();
  if (ns != 0) {
    // Formats nine digits and then drops the trailing zeros, so 402000000 ns prints as ".402".
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (OffsetSeconds == 0) return out + "Z";
  int off = OffsetSeconds < 0 ? -OffsetSeconds : OffsetSeconds;
  return out + fmt::format("{}{:02d}:{:02d}", OffsetSeconds < 0 ? '-' : '+',
                           off / 3600, off / 60 % 60);
}

}  // namespace gitlab::models
