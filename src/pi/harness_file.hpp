#pragma once
// The members of the harness settings file (storage root + settings.json) that the Pi setup reads and writes: the
// setup metadata (`harness.pi.setup`), the legacy migration record (`harness.pi.migration`) and the extra extension
// list (`harness.pi.extraExtensions`). Changes are made under the file's lock and written atomically, owner-only;
// every other member of the file stays as it was.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessellar::pi {

std::filesystem::path harness_settings_path(const std::filesystem::path& storage_root);

struct PiMigrationState {
  std::optional<std::string> legacy_agent_dir;
  std::optional<std::string> auth_imported_at;
  std::optional<std::string> models_imported_at;
  std::optional<std::string> dismissed_at;
  std::optional<std::string> last_detected_at;
};
std::expected<PiMigrationState, std::string> read_pi_migration_state(const std::filesystem::path& storage_root);

std::expected<std::vector<std::string>, std::string> read_extra_extensions(const std::filesystem::path& storage_root);

// Sets the named text members of `harness.pi.<section>` (an absent value is written as null).
using HarnessMemberChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
std::expected<void, std::string> update_harness_pi_section(const std::filesystem::path& storage_root,
                                                           std::string_view section,
                                                           const HarnessMemberChanges& changes);

// The packaged-mode rule for extra extension entries: only explicit local filesystem paths pass.
bool is_blocked_packaged_extension(std::string_view entry);

}  // namespace tessellar::pi
