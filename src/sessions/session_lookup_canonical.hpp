#pragma once
// Finding a project's sessions through their canonical rows first: the path a row names, the rebuild of the rows
// of a session that only a scan found, and the listing from the rows.
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "pi/session_contexts.hpp"
#include "records/sessions.hpp"
#include "sessions/session_rows.hpp"

namespace tessellar::sessions {

// None when there is no row or it belongs to another project; an error for a row whose path is empty or names
// another session's file.
core::Outcome<std::optional<std::filesystem::path>> resolve_session_path_with_canonical(
    const Connection& db, const pi::SessionContext& context, std::string_view session_id);
// None (and nothing written) when the file is not the session's; otherwise the canonical row and the catalogue row
// are rebuilt from it.
core::Outcome<std::optional<CanonicalSessionRow>> repair_canonical_session_row_from_path(
    const Connection& db, std::string_view project_slug, std::string_view session_id,
    const std::filesystem::path& transcript_path);
// The context's sessions from the rows of its project or with a transcript in its folder, newest first.
core::Outcome<std::vector<records::SessionRecord>> list_context_sessions(
    const Connection& db, const pi::SessionContext& context, const std::set<std::string, std::less<>>& subscribed_ids);

// Hands these lookups to the Pi session lookups below this folder.
void register_canonical_session_index();

}  // namespace tessellar::sessions
