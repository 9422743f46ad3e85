#pragma once
// Bringing one session's canonical row in line with its transcript file: refreshed when it exists, rebuilt from
// every table that names the session when it does not.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "sessions/session_rows.hpp"

namespace tessellar::sessions {

core::Outcome<CanonicalSessionRow> repair_session_row_from_transcript_path(
    const Connection& db, std::string_view session_id, const std::optional<std::string>& project_id,
    const std::optional<std::string>& session_kind, const std::filesystem::path& transcript_path);

}  // namespace tessellar::sessions
