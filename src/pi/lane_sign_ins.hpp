#pragma once
// The provider sign-ins of the lanes' own copies of auth.json (in `runtime/lanes/<session>/agent`): a lane's Pi
// refreshes a signed-in provider's tokens there, and the newest of them go back to the managed file.
#include <filesystem>
#include <string_view>

namespace tessellar::pi {

// Takes into the managed auth.json the newer tokens of the lanes' copies, so that the next lane does not start from a
// refresh token the provider has replaced since: only the tokens and their expiry, of a provider the managed file signs
// in to, and only where they are newer. The managed file's lock (which the sign-in helper and Pi also take) is waited
// for only when there is something to take.
void fold_refreshed_sign_ins(const std::filesystem::path& storage_root, const std::filesystem::path& managed_auth);

// Removes a session's lane folders, its copy of the sign-ins among them, once their newer tokens went back to the
// managed file.
void remove_lane_folders(const std::filesystem::path& storage_root, std::string_view session_id,
                         const std::filesystem::path& managed_auth);

}  // namespace tessellar::pi
