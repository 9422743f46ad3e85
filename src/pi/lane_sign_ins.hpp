#pragma once
// A lane's own folders (in `runtime/lanes/<session>`), its copies of Pi's agent files among them. Nothing a lane writes
// there goes back to the managed files: a lane could otherwise sign every later lane, and the user, in to an account of
// its choosing.
#include <filesystem>
#include <string_view>

namespace tessellar::pi {

// Removes a session's lane folders.
void remove_lane_folders(const std::filesystem::path& storage_root, std::string_view session_id);
// Removes a session's copies of Pi's credential files (a dismissed session keeps the rest of its folders); a start
// writes them again.
void remove_lane_credentials(const std::filesystem::path& storage_root, std::string_view session_id);

}  // namespace tessellar::pi
