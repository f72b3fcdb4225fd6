#pragma once
// RFC 3339 date-time texts, always in UTC.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace corvane::json {

// A UTC instant with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcOffsetStyle {
  Z,         // 2025-03-07T09:05:02.250Z
  PlusZero,  // 2025-03-07T09:05:02.250+00:00
};

// Year-month-dayThh:mm:ss, then no fraction when the nanoseconds are 0, else 3 digits when they
// are whole milliseconds, 6 when whole microseconds, otherwise 9; then the offset.
std::string format_rfc3339(UtcTime t, UtcOffsetStyle style = UtcOffsetStyle::Z);

// Reads "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)" ('t', 'z' and a blank in place of
// 'T' accepted too; fraction digits beyond nanoseconds are dropped) and converts it to UTC.
Result<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace corvane::json
