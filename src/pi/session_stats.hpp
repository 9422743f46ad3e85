#pragma once
// Session statistics: from Pi's own answer when Pi can be asked, computed from the transcript when it cannot.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "pi/pi_rpc.hpp"
#include "records/sessions.hpp"

namespace tessellar::pi {

struct OneShotSessionAccess;

core::Outcome<records::SessionStats> load_session_stats_from_transcript_path(const std::filesystem::path& path,
                                                                             std::string_view session_id);

// Pi's "get_session_stats" response, whichever process answered it. Only missing data or token totals fail; a
// context usage that had to be derived or could not be resolved leaves one entry in the session's log.
core::Outcome<records::SessionStats> parse_session_stats_payload(const json::JsonValue& response,
                                                                 std::string_view session_id,
                                                                 const SessionDiagnosticSink& diagnostics);

// Asks a one-shot Pi on the session's transcript (refused while the session has a live Pi process).
core::Outcome<records::SessionStats> get_session_stats(const OneShotSessionAccess& access,
                                                       const std::filesystem::path& cwd,
                                                       const std::filesystem::path& sessions_dir,
                                                       std::string_view session_id);

}  // namespace tessellar::pi
