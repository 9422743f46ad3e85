/*
 * Holds the id, time and file name rules that transcript readers and writers share. Time text goes
 * through parse_rfc3339, which accepts a complete, in-range time or nothing; normalizing, sort
 * keys and the choice of the latest time build on it and differ in what they do with unreadable
 * text. The functions keep no state in this code, and the caller of maybe_update_timestamp owns
 * the running latest value.
 */
#include "pi/session_transcript.hpp"

#include <limits>

#include "core/ids.hpp"

namespace tessellar::pi {
namespace {

using namespace std::chrono;

// Reads exactly count decimal digits and accepts no sign or space. On failure out may already hold
// a partial value, so it counts only when the result is true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// The uuid digits of generate_uuid_id, which already has the version and variant bits set.
std::string uuid_hex() {
  const std::string id = core::generate_uuid_id("x");
  return id.substr(2);
}

}  // namespace

// Cuts the hexadecimal digits into groups of 8, 4, 4, 4 and the rest, which is 12 for the 32
// digits of a UUID.
std::string random_session_id() {
  const std::string hex = uuid_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string random_entry_id() {
  return uuid_hex().substr(0, 8);
}

std::string now_iso() {
  return core::now_iso();
}

std::optional<system_clock::time_point> parse_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // 20 characters is the shortest full form, as in 2024-01-02T03:04:05Z. This check makes the
  // fixed positions up to 19 valid to index.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    int scale = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the ninth are read but dropped. ".5" gives 5 with scale 1, and the padding
      // below raises it to 500000000 nanoseconds.
      if (scale < 9) {
        nanos = nanos * 10 + (text[at] - '0');
        ++scale;
      }
      ++at;
    }
    if (at == start) return std::nullopt;
    for (; scale < 9; ++scale) nanos *= 10;
  }
  if (at >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh, om;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted later to reach UTC: 00:30 at +05:30 is 330 minutes ahead, so it
    // becomes 19:00 of the day before.
    offset_minutes = (oh * 60 + om) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  // A leap second written as :60 is refused too.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  // Kept within what the clock can hold (years 1678 to 2261), so that the arithmetic below cannot overflow.
  const auto days_since = sys_days{date}.time_since_epoch().count();
  // 106,000 days are about 9.158e18 nanoseconds, below the int64_t limit of about 9.223e18, with
  // room left for the time of day and the offset.
  if (days_since < -106'000 || days_since > 106'000) return std::nullopt;
  const std::int64_t seconds_since =
      days_since * 86'400 + hour * 3600 + minute * 60 + second - static_cast<std::int64_t>(offset_minutes) * 60;
  return system_clock::time_point{
      duration_cast<system_clock::duration>(nanoseconds{seconds_since * 1'000'000'000 + nanos})};
}

std::string normalize_timestamp(std::string_view text, std::string_view fallback) {
  const auto instant = parse_rfc3339(text);
  return instant ? core::format_iso(*instant) : std::string(fallback);
}

std::int64_t timestamp_sort_key(std::string_view text) {
  const auto instant = parse_rfc3339(text);
  if (!instant) return 0;
  // floor rounds down before 1970 as well: half a millisecond before the epoch gives -1, where a
  // plain cast would give 0.
  return floor<milliseconds>(instant->time_since_epoch()).count();
}

std::optional<std::string> millis_timestamp(std::int64_t millis) {
  // The same range as the text reader accepts.
  constexpr std::int64_t limit = 106'000LL * 86'400 * 1000;
  // Must come before the conversion, which can overflow for larger values on a clock that ticks in
  // nanoseconds.
  if (millis < -limit || millis > limit) return std::nullopt;
  return core::format_iso(system_clock::time_point{duration_cast<system_clock::duration>(milliseconds{millis})});
}

// latest and latest_key describe the same instant and change together. An unreadable candidate has
// key 0 and so cannot replace a latest whose key is 0 or more.
void maybe_update_timestamp(std::string_view candidate, std::string& latest, std::int64_t& latest_key) {
  const std::int64_t key = timestamp_sort_key(candidate);
  if (key > latest_key) {
    latest.assign(candidate);
    latest_key = key;
  }
}

// 2024-05-01T10:20:30.123Z with id ab gives 2024-05-01T10-20-30-123Z_ab.jsonl. The id is added
// after the replacement and stays as given.
std::string session_file_name(std::string_view created_at, std::string_view session_id) {
  std::string name(created_at);
  for (char& c : name) {
    if (c == ':' || c == '.') c = '-';
  }
  name += '_';
  name += session_id;
  name += ".jsonl";
  return name;
}

}  // namespace tessellar::pi
