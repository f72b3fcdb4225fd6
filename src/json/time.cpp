/*
 * Converts between UTC instants, held as signed 64-bit nanosecond counts, and RFC 3339 text.
 * Formatting splits the count into a day number, a second within that day and a nanosecond
 * remainder, each floored so that instants before 1970 land on the right day, then trims the
 * fraction to 3, 6 or 9 digits. Parsing checks each fixed-position field, reads an optional
 * fraction and the offset, then subtracts the offset and checks the range in 128-bit arithmetic.
 */
#include "json/time.hpp"
#include "json/read_error.hpp"

#include <cstdio>
#include <limits>

namespace corvane::json {

using namespace std::chrono;

std::string format_rfc3339(UtcTime t, UtcOffsetStyle style) {
  // Split in whole seconds first: the day or second an instant near either end of the range
  // falls in can start before that end, so it is never converted back to nanoseconds.
  const long long count = t.time_since_epoch().count();
  long long secs = count / 1'000'000'000, ns = count % 1'000'000'000;
  // C++ division truncates toward zero, so for -1 ns the quotient is 0 s and the remainder is -1.
  // This borrow turns that into -1 s and 999999999 ns, which prints as
  // 1969-12-31T23:59:59.999999999Z.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  long long day = secs / 86'400, in_day = secs % 86'400;
  // The day is floored the same way: secs -1 gives day -1 and in_day 86399, which is 23:59:59 of
  // 1969-12-31.
  if (in_day < 0) {
    in_day += 86'400;
    --day;
  }
  const year_month_day ymd{sys_days{days{day}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(in_day / 3'600), static_cast<int>(in_day / 60 % 60),
                        static_cast<int>(in_day % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (ns != 0) {
    // For example, 250000000 ns prints as .250, 2000 ns as .000002 and 1500 ns as .000001500.
    if (ns % 1'000'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ns / 1'000'000));
    else if (ns % 1'000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(ns / 1'000));
    else
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += style == UtcOffsetStyle::Z ? "Z" : "+00:00";
  return out;
}

namespace {

// Reads exactly count decimal digits at pos into out and leaves out untouched on failure. The
// bound test comes first, so callers may probe past the end of a short text.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Result<UtcTime> parse_rfc3339(std::string_view s) {
  auto bad = [&](const char* why) {
    return std::unexpected(read_error(std::string("invalid RFC 3339 date-time: ") + why));
  };
  int Y, M, D, h, m, sec;
  // The year probe checks its own bounds, and the size test then covers every later fixed index up
  // to 18.
  if (!digits(s, 0, 4, Y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D))
    return bad("bad date");
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return bad("missing 'T'");
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return bad("bad time");
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok()) return bad("no such date");
  if (h > 23 || m > 59 || sec > 59) return bad("time out of range");
  std::size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos, used = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Only the first nine fraction digits count; the rest are consumed and dropped, so
      // .1234567899 gives 123456789 ns.
      if (used < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return bad("empty fraction");
    // Pads the fraction to nanoseconds: .25 is read as 25 with used 2 and becomes 250000000.
    for (; used < 9; ++used) frac *= 10;
  }
  if (pos >= s.size()) return bad("missing offset");
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad("bad offset");
    offset = hours{oh} + minutes{om};
    // A negative offset is subtracted below, so 12:00:00-05:00 becomes 17:00:00 UTC.
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad("bad offset");
  }
  if (pos != s.size()) return bad("trailing characters");
  // Nanoseconds since 1970 in 64 bits reach from 1677-09-21T00:12:43.145224192Z to
  // 2262-04-11T23:47:16.854775807Z; a valid text can lie far outside (year 0000 to 9999).
  const long long secs = static_cast<long long>(sys_days{ymd}.time_since_epoch().count()) * 86'400 +
                         h * 3'600LL + m * 60LL + sec - duration_cast<seconds>(offset).count();
  // The 128-bit product cannot overflow for any year from 0000 to 9999, so comparing it with the
  // 64-bit limits decides the range.
  const __int128 ns = static_cast<__int128>(secs) * 1'000'000'000 + frac;
  if (ns > std::numeric_limits<long long>::max() || ns < std::numeric_limits<long long>::min())
    return bad("instant out of range (1677-09-21 to 2262-04-11)");
  return UtcTime{nanoseconds{static_cast<long long>(ns)}};
}

}  // namespace corvane::json
