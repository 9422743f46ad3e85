#include "pi/lane_sign_ins.hpp"

#include <system_error>

#include "core/tessellar_paths.hpp"

namespace tessellar::pi {

namespace fs = std::filesystem;

void remove_lane_folders(const fs::path& storage_root, std::string_view session_id) {
  const fs::path lane = core::session_lane_dir(storage_root, session_id);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(lane, ec))) return;
  // A link the lane left in a folder's place goes as a link: nothing it points at is removed.
  fs::remove_all(lane, ec);
}

void remove_lane_credentials(const fs::path& storage_root, std::string_view session_id) {
  const fs::path agent = core::session_lane_dir(storage_root, session_id) / "agent";
  std::error_code ec;
  for (const char* name : {"auth.json", "models.json"}) fs::remove(agent / name, ec);
}

}  // namespace tessellar::pi
