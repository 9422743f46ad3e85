/*
 * Reads and changes the Pi section of the harness settings file. Switches and window are stored as
 * optionals, and their defaults are filled in on reading, so an unset value stays unset in the
 * file. The full read and the two narrow reads share the same default helpers, which keeps their
 * answers alike. An update checks and assigns inside the callback of `update_harness_settings`,
 * then answers with a new full read.
 */
#include "harness/pi_runtime_settings.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "access/compaction_window.hpp"
#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "harness_settings/extra_extensions.hpp"
#include "harness_settings/harness_settings.hpp"
#include "pi/pi_diagnostics.hpp"
#include "pi/pi_extensions.hpp"
#include "pi/pi_runtime.hpp"
#include "platform/confinement.hpp"

namespace tessellar::harness {
namespace fs = std::filesystem;

namespace {

// The stored text is normalized again, so a window the normalizer refuses fails the read instead
// of being passed on. An absent one becomes "10%".
core::Outcome<std::string> default_window_of(const records::StoredHarnessSettings& stored) {
  auto window = TESSELLAR_TRY(access::normalize_compaction_window_spec(stored.harness.pi.default_compaction_window));
  return window.value_or("10%");
}

// A missing value means confined; it takes a stored false to turn confinement off.
bool agents_confined_by(const records::StoredHarnessSettings& stored) {
  return stored.harness.pi.confine_agents.value_or(true);
}

// Whether `inner` is `outer` or lies below it, by whole components of normal paths.
bool within(const fs::path& inner, const fs::path& outer) {
  // `outer` is a prefix when the comparison used up all its components. "/srv/a/x" lies within
  // "/srv/a", but "/srv/ab" does not, though its text begins the same way.
  const auto [stop, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return stop == outer.end();
}

}  // namespace

// The first refused entry fails the whole list. Kept folders stay in the order of first
// appearance: "/srv/a/", a blank and "/srv/a" give just "/srv/a".
core::Outcome<std::vector<std::string>> normalize_lane_readable_folders(const std::vector<std::string>& entries,
                                                                        const fs::path& root) {
  std::vector<std::string> out;
  const fs::path storage = root.lexically_normal();
  for (const auto& raw : entries) {
    const std::string entry(core::trim_white_space(raw));
    if (entry.empty()) continue;
    // Works on the text alone, so the folder need not exist: "/srv/a/../b" becomes "/srv/b".
    fs::path folder = fs::path(entry).lexically_normal();
    if (!folder.is_absolute())
      return core::failure(core::FailureCode::invalid, "A folder for lanes must be an absolute path: " + entry);
    // Normalizing keeps a trailing slash as an empty last component. Left in place, it would upset
    // the component comparison in `within` and let the same folder be listed twice.
    if (folder.has_parent_path() && folder.filename().empty()) folder = folder.parent_path();
    // Either would open every key and sign-in of the user's, or the application's own files, to every lane.
    for (const auto& home : platform::user_homes())
      if (within(home, folder))
        return core::failure(core::FailureCode::invalid,
                             "A folder for lanes cannot be or hold the home folder: " + entry);
    // Refused in both directions, while for a home only the holding side is: a folder below a home
    // is allowed. With the root at "/srv/t", both "/srv" and "/srv/t/x" fail.
    if (within(storage, folder) || within(folder, storage))
      return core::failure(core::FailureCode::invalid,
                           "A folder for lanes cannot lie in or hold the storage root: " + entry);
    if (std::ranges::find(out, folder.string()) == out.end()) out.push_back(folder.string());
  }
  return out;
}

core::Outcome<std::string> default_compaction_window_in(const fs::path& root) {
  return default_window_of(TESSELLAR_TRY(load_harness_settings(root)));
}

core::Outcome<bool> agents_confined_in(const fs::path& root) {
  return agents_confined_by(TESSELLAR_TRY(load_harness_settings(root)));
}

core::Outcome<records::PiRuntimeSettings> get_pi_runtime_settings_in(const fs::path& root) {
  auto stored = TESSELLAR_TRY(load_harness_settings(root));
  const auto& pi_settings = stored.harness.pi;
  // Taken before the package lookups, so a window that cannot be normalized fails the read early.
  auto window = TESSELLAR_TRY(default_window_of(stored));

  records::PiRuntimeSettings settings;
  settings.enable_bundled_subagents = pi_settings.enable_bundled_subagents.value_or(true);
  settings.enable_bundled_processes = pi_settings.enable_bundled_processes.value_or(true);
  // Looked up where a Pi start finds them: the packages lie among the application's resources.
  const auto* lookup = pi::app_handle();
  const auto subagents = pi::bundled_subagents::bundled_subagents_details(lookup, settings.enable_bundled_subagents);
  const auto processes = pi::bundled_processes::bundled_processes_details(lookup, settings.enable_bundled_processes);
  const std::string agent_root = core::pi_agent_dir(root).string();
  settings.bundled_subagents_version = subagents.version;
  settings.bundled_subagents_package_root = subagents.package_root;
  settings.bundled_subagents_extension_path = subagents.extension_path;
  settings.bundled_subagents_skills_path = subagents.skills_path;
  settings.bundled_subagents_prompts_path = subagents.prompts_path;
  settings.bundled_subagents_agent_root = agent_root;
  settings.bundled_processes_version = processes.version;
  settings.bundled_processes_package_root = processes.package_root;
  settings.bundled_processes_extension_path = processes.extension_path;
  settings.bundled_processes_skills_path = processes.skills_path;
  settings.bundled_processes_agent_root = agent_root;
  settings.extra_extensions = pi_settings.extra_extensions;
  settings.default_compaction_window = std::move(window);
  settings.updated_at = pi_settings.updated_at;
  settings.confine_agents = agents_confined_by(stored);
  settings.lane_readable_folders = pi_settings.lane_readable_folders;
  // Works on the effective switch, so `confine_agents` must have been set above.
  std::tie(settings.agent_confinement, settings.agent_confinement_detail) =
      pi::agent_confinement_state(settings.confine_agents);
  return settings;
}

core::Outcome<records::PiRuntimeSettings> get_pi_runtime_settings() {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return get_pi_runtime_settings_in(root);
}

core::Outcome<records::PiRuntimeSettings> update_pi_runtime_settings(
    bool enable_bundled_subagents, bool enable_bundled_processes, const std::vector<std::string>& extra_extensions,
    const std::optional<std::string>& default_compaction_window, std::optional<bool> confine_agents,
    const std::optional<std::vector<std::string>>& lane_readable_folders) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  TESSELLAR_TRY(update_harness_settings(root, [&](records::StoredHarnessSettings& settings) -> core::Outcome<void> {
    auto normalized = normalize_extensions(extra_extensions);
    TESSELLAR_TRY(validate_packaged_mode_extensions(normalized));
    auto window = TESSELLAR_TRY(access::normalize_compaction_window_spec(default_compaction_window));
    auto& pi_settings = settings.harness.pi;
    pi_settings.enable_bundled_subagents = enable_bundled_subagents;
    pi_settings.enable_bundled_processes = enable_bundled_processes;
    pi_settings.extra_extensions = std::move(normalized);
    // A blank window is stored as absent, not as "10%", so the default stays a matter of the read.
    pi_settings.default_compaction_window = std::move(window);
    if (confine_agents) pi_settings.confine_agents = *confine_agents;
    // An empty list clears the stored folders; an absent one keeps them. This check runs after
    // other fields were assigned, so the rule that a failed check writes nothing rests on
    // `update_harness_settings` dropping the changed object when the callback fails.
    if (lane_readable_folders)
      pi_settings.lane_readable_folders = TESSELLAR_TRY(normalize_lane_readable_folders(*lane_readable_folders, root));
    pi_settings.updated_at = core::now_iso();
    return {};
  }));
  // Read after the update has returned, so the answer shows defaults and package details as a
  // later read would.
  return get_pi_runtime_settings_in(root);
}

}  // namespace tessellar::harness
