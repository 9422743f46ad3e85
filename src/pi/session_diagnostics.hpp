#pragma once
// Each session's small log of diagnostic events, one JSON line per event under the storage root, holding
// the newest 200. Appends come from several threads and processes at once: each one reads, trims and
// replaces the file under one lock, and the file is replaced whole, so readers need no lock.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "json/value.hpp"
#include "records/session_diagnostics.hpp"

namespace tessellar::pi {

inline constexpr std::size_t kMaxSessionDiagnosticEvents = 200;

// <root>/runtime/session-diagnostics/<id>.jsonl; none when the id is not a plain file name.
std::optional<std::filesystem::path> session_diagnostic_log_path_for_root(const std::filesystem::path& root,
                                                                          std::string_view session_id);

// Stamps the event with the current time and appends it to the log under the default storage root.
core::Outcome<void> append_session_diagnostic(
    std::string_view session_id, std::string_view level, std::string_view code, std::string_view message,
    const std::optional<std::string>& run_id, json::JsonValue details,
    const std::optional<records::SessionContextResolution>& context_resolution);

// A repeat of the newest event (all but its time and session id equal) is not written again. Lines that
// do not read as events are kept where they stand; only trimming to the newest 200 events drops them.
core::Outcome<void> append_session_diagnostic_event(const std::filesystem::path& root,
                                                    const records::SessionDiagnosticEvent& event);

// The events in file order, and the lines that do not read as one (numbered from 1), which are passed
// over. No log yet reads as no events.
core::Outcome<records::TolerantList<records::SessionDiagnosticEvent>> read_session_diagnostic_events_from_path(
    const std::filesystem::path& path);

}  // namespace tessellar::pi
