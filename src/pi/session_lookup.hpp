#pragma once
// Finding, loading, listing and deleting sessions by sessions directory and id.
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pi/session_transcript.hpp"

namespace tessellar::pi {

// Matches by the UUID in the file name first, then by every other file's header id.
std::expected<std::optional<std::filesystem::path>, std::string> discover_session_path_in_dir(
    const std::filesystem::path& dir, std::string_view session_id);

std::expected<std::filesystem::path, std::string> get_session_path(const std::filesystem::path& sessions_dir,
                                                                   std::string_view session_id);
std::expected<StoredSession, std::string> resolve_session(const std::filesystem::path& sessions_dir,
                                                          std::string_view session_id, bool subscribed,
                                                          const std::optional<std::string>& run_id);
// Newest updated first; a transcript that cannot be summarised is listed from its header alone.
std::expected<std::vector<records::SessionRecord>, std::string> list_sessions(
    const std::filesystem::path& sessions_dir, const std::set<std::string, std::less<>>& subscribed_ids);
std::expected<void, std::string> delete_session_file(const std::filesystem::path& sessions_dir,
                                                     std::string_view session_id);

}  // namespace tessellar::pi
