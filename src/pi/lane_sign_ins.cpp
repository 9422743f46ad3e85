#include "pi/lane_sign_ins.hpp"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/tessellar_paths.hpp"
#include "json/tree_text.hpp"
#include "pi/file_lock.hpp"
#include "pi/pi_agent_files.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {

namespace fs = std::filesystem;

namespace {

// Takes into `managed` the newer tokens of the lanes' copies; whether any was taken.
bool take_newer_tokens(nlohmann::json& managed, const fs::path& lanes) {
  bool changed = false;
  std::error_code ec;
  for (fs::directory_iterator it(lanes, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path copy = it->path() / "agent" / "auth.json";
    std::error_code link_ec;
    if (fs::is_symlink(copy, link_ec) || fs::file_size(copy, link_ec) > 1 << 20 || link_ec) continue;
    auto lane_text = platform::read_file(copy);
    if (!lane_text) continue;
    const auto lane = json::parse_tree_or_discarded(*lane_text);
    if (!lane.is_object()) continue;
    for (auto& [provider, entry] : managed.items()) {
      const auto found = lane.find(provider);
      if (!entry.is_object() || entry.value("type", nlohmann::json()) != "oauth" || found == lane.end() ||
          !found->is_object())
        continue;
      const auto& fresh = *found;
      const auto newer = fresh.find("expires");
      const auto older = std::as_const(entry).find("expires");
      if (newer == fresh.end() || !newer->is_number() ||
          (older != entry.end() && older->is_number() && *newer <= *older))
        continue;
      if (!fresh.value("access", nlohmann::json()).is_string() || !fresh.value("refresh", nlohmann::json()).is_string())
        continue;
      for (const char* key : {"access", "refresh", "expires"}) entry[key] = fresh[key];
      changed = true;
    }
  }
  return changed;
}

nlohmann::json read_auth(const fs::path& file) {
  auto text = platform::read_file(file);
  return text ? json::parse_tree_or_discarded(*text) : nlohmann::json();
}

}  // namespace

void fold_refreshed_sign_ins(const fs::path& storage_root, const fs::path& managed_auth) {
  const fs::path lanes = core::session_lanes_dir(storage_root);
  std::error_code ec;
  if (!fs::exists(managed_auth, ec) || !fs::is_directory(lanes, ec)) return;
  if (auto seen = read_auth(managed_auth); !seen.is_object() || !take_newer_tokens(seen, lanes)) return;
  (void)with_file_lock(managed_auth, [&]() -> core::Outcome<void> {
    auto managed = read_auth(managed_auth);
    if (managed.is_object() && take_newer_tokens(managed, lanes))
      TESSELLAR_TRY(write_restricted_file(managed_auth, managed.dump(2) + "\n"));
    return {};
  });
}

void remove_lane_folders(const fs::path& storage_root, std::string_view session_id, const fs::path& managed_auth) {
  const fs::path lane = core::session_lane_dir(storage_root, session_id);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(lane, ec))) return;
  fold_refreshed_sign_ins(storage_root, managed_auth);
  // A link the lane left in a folder's place goes as a link: nothing it points at is removed.
  fs::remove_all(lane, ec);
}

}  // namespace tessellar::pi
