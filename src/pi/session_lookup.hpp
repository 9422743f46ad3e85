#pragma once
// Finding, loading, listing and deleting sessions by sessions directory and id.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_transcript.hpp"

namespace tessellar::pi {

// The canonical session rows live above this folder; the session records register their lookups at start-up.
// Without them a project's sessions are found by registry and scan alone.
struct CanonicalSessionIndex {
  // The row's transcript when the row belongs to the context; an error for a row whose path is missing or stale.
  // Read on `db` when one is handed (the caller's, which holds the context's database), else on one of its own.
  std::function<core::Outcome<std::optional<std::filesystem::path>>(const SessionContext&, std::string_view session_id,
                                                                    const core::sqlite::Connection* db)>
      resolve_path;
  // Rebuilds the rows of a session that only a scan found; its outcome never fails a lookup.
  std::function<void(const SessionContext&, std::string_view session_id, const std::filesystem::path&)> repair;
  // The context's sessions from their rows, newest first.
  std::function<core::Outcome<std::vector<records::SessionRecord>>(
      const SessionContext&, const std::set<std::string, std::less<>>& subscribed_ids)>
      list;
  // The row's record of a loaded session; none without a row.
  std::function<core::Outcome<std::optional<records::SessionRecord>>(const SessionContext&, std::string_view session_id,
                                                                     bool subscribed)>
      record;
};
void set_canonical_session_index(CanonicalSessionIndex index);

// Matches by the UUID in the file name first, then by every other file's header id.
core::Outcome<std::optional<std::filesystem::path>> discover_session_path_in_dir(const std::filesystem::path& dir,
                                                                                 std::string_view session_id);

core::Outcome<std::filesystem::path> get_session_path(const std::filesystem::path& sessions_dir,
                                                      std::string_view session_id);
// The same, its rows read on the caller's connection.
core::Outcome<std::filesystem::path> get_session_path(const core::sqlite::Connection& db,
                                                      const std::filesystem::path& sessions_dir,
                                                      std::string_view session_id);
// Fails with `not_found` when no transcript or canonical row holds the session.
core::Outcome<StoredSession> resolve_session(const std::filesystem::path& sessions_dir, std::string_view session_id,
                                             bool subscribed, const std::optional<records::SessionRunInFlight>& run);
// Newest updated first; a transcript that cannot be summarised is listed from its header alone.
core::Outcome<std::vector<records::SessionRecord>> list_sessions(
    const std::filesystem::path& sessions_dir, const std::set<std::string, std::less<>>& subscribed_ids);
core::Outcome<void> delete_session_file(const std::filesystem::path& sessions_dir, std::string_view session_id);

}  // namespace tessellar::pi
