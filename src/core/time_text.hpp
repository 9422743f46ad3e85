#pragma once
// RFC 3339 times as text: reading one apart and writing one back with its own offset (the current time and UTC
// text are in core/ids.hpp).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessellar::core {

struct Rfc3339Time {
  std::chrono::year_month_day date;
  int hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offset_minutes = 0;  // east of UTC
};

// "YYYY-MM-DDTHH:MM:SS", optionally "." and one or more digits, then "Z" or "+HH:MM"/"-HH:MM" ("t" or a blank for
// "T", "z" for "Z", and a second of 60 are accepted too); anything else gives nothing.
std::optional<Rfc3339Time> parse_rfc3339(std::string_view s);
// The instant an RFC 3339 text names, with its offset applied; none when it does not read.
std::optional<std::chrono::system_clock::time_point> rfc3339_instant(std::string_view s);

// The same wall-clock time one day later: with a fixed offset, 86,400 seconds on is the next calendar day. Written
// with "T" and the offset as "+HH:MM"/"-HH:MM"; the fraction has 3, 6 or 9 digits, the fewest that show it exactly,
// and is left out when it is zero.
std::string one_day_later(const Rfc3339Time& t);
// The time moved by whole seconds, written the same way with the input's own offset.
std::string shifted_by(const Rfc3339Time& t, std::chrono::seconds by);

}  // namespace tessellar::core
