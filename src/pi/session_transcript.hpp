#pragma once
// The transcript of an agent session: a JSON-lines file that this system and Pi both extend. Names, ids
// and the time rules shared by every reader and writer of a transcript.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/sessions.hpp"

namespace tessellar::pi {

// A session as loaded from its transcript, with the transcript's path.
struct StoredSession {
  records::SessionRecord record;
  std::filesystem::path path;
};

// A fresh session id: a version 4 UUID, hyphenated, lower case.
std::string random_session_id();
// A fresh entry id: 8 lower-case hexadecimal digits.
std::string random_entry_id();
std::string now_iso();

// The instant of RFC 3339 text with any offset; none when the text is no such time.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
// The instant written as UTC RFC 3339 text; `fallback` unchanged when the text is no time. Readers pass a
// time that stays the same from read to read, so that an unreadable time does not move a session's order.
std::string normalize_timestamp(std::string_view text, std::string_view fallback);
// Milliseconds since the epoch (sub-millisecond parts dropped), 0 when the text is no time.
std::int64_t timestamp_sort_key(std::string_view text);
// A message's own millisecond time as UTC RFC 3339 text; none when the instant cannot be written.
std::optional<std::string> millis_timestamp(std::int64_t millis);
// When the candidate's instant is strictly later than the latest, the latest becomes the candidate.
void maybe_update_timestamp(std::string_view candidate, std::string& latest, std::int64_t& latest_key);

// "<creation time with ':' and '.' as '-'>_<session id>.jsonl"
std::string session_file_name(std::string_view created_at, std::string_view session_id);

// The note that opens every transcript this system creates.
inline constexpr std::string_view kSessionReadyMessage = "Real pi session ready. Send a message to begin.";
// The `customType` of the `custom` entries that hold this system's own system notes ({"data": {"text": ...}}).
inline constexpr std::string_view kSystemNoteEntryType = "tessellar-system";

}  // namespace tessellar::pi
