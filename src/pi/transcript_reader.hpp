#pragma once
// Reading a transcript as the operator sees it: its events, title, status and times; and the lighter
// summary that lists and the session catalogue use.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "pi/session_transcript.hpp"

namespace tessellar::pi {

// `run` marks the run in flight's own message and the entries after it.
core::Outcome<StoredSession> parse_session_file(const std::filesystem::path& path, bool subscribed,
                                                const std::optional<records::SessionRunInFlight>& run);

// Trimmed; more than 56 characters become the first 56 and "…".
std::string truncate_for_title(std::string_view text);

// "idle", "active", "paused" or "failed", from the last visible event.
std::string terminal_session_status_for_visible_event(std::optional<std::string_view> kind,
                                                      std::optional<std::string_view> message);

// Id, title, status and times only (no events). A last line that is no JSON is passed over whatever its fault.
core::Outcome<StoredSession> parse_session_file_summary(const std::filesystem::path& path, bool subscribed);
// Header times, the title "Session <first 8 of the id>" and the status "idle".
core::Outcome<StoredSession> fallback_session_file_summary(const std::filesystem::path& path,
                                                           std::string_view header_id, bool subscribed);
core::Outcome<StoredSession> summarize_session_for_catalog(const std::filesystem::path& path);

}  // namespace tessellar::pi
