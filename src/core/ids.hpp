#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessellar::core {

// "<prefix>-<UTC microseconds since the Unix epoch>". Within a process every call gives a greater number than the
// one before (the clock's value, or one more than the last when the clock has not moved on), so ids never repeat.
std::string generate_id(std::string_view prefix);
// The same id in place of what `out` held, in its room.
void generate_id_into(std::string& out, std::string_view prefix);

// "<prefix>-<a version 4 UUID as 32 lower-case hexadecimal digits, no hyphens>", from the system's secure random
// source.
std::string generate_uuid_id(std::string_view prefix);
// The same UUID alone: 32 lower-case hexadecimal digits.
std::string generate_uuid_hex();
// 32 hexadecimal digits grouped 8-4-4-4-12, as UUIDs are usually written.
std::string hyphenated_uuid(std::string_view hex);
// A UUID written with or without its hyphens, in either case, as lower-case hyphenated text; nothing when the text
// is no UUID.
std::optional<std::string> canonical_uuid(std::string_view text);

// The current UTC time as RFC 3339 text (see format_iso).
std::string now_iso();

// RFC 3339 in UTC with the offset "+00:00" (never "Z"); the fraction has 3, 6 or 9 digits, the fewest that show the
// sub-second value exactly, and is left out when it is zero.
std::string format_iso(std::chrono::system_clock::time_point time);
// The same, in place of what `out` held, in its room.
void format_iso_into(std::string& out, std::chrono::system_clock::time_point time);
// The current time so, in place of what `out` held, in its room.
void now_iso_into(std::string& out);

}  // namespace tessellar::core
