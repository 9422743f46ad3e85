/*
 * Gathers the state of the Pi runtime, its credentials, extensions and confinement into one
 * diagnostics record, and derives from it whether agent work is blocked. The record is put
 * together on each call from the resolver, the files on disk, the migration record and the harness
 * settings; this code keeps nothing between calls. The legacy import changes the files and the
 * migration record first and then returns the same diagnostics. The application information turns
 * diagnostics that fail into a record that blocks dispatch.
 */
#include "pi/pi_diagnostics.hpp"

#include <algorithm>
#include <system_error>

#include "core/build_revision.hpp"
#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "harness_settings/extra_extensions.hpp"
#include "harness_settings/harness_settings.hpp"
#include "pi/pi_agent_files.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/pi_setup.hpp"
#include "platform/confinement.hpp"
#include "platform/files.hpp"
#include "records/remote.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

// Makes the agent directory as a side effect, so even asking for diagnostics creates it. A
// directory that already exists is no error.
core::Outcome<PiAgentPaths> managed_paths() {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  const fs::path dir = core::pi_agent_dir(root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::failure("Unable to create Tessellar Pi agent directory " + dir.string() + ": " + ec.message());
  return pi_agent_paths_for(dir);
}

// Availability follows the health status, not whether resolving succeeded: a resolved runtime with
// a status other than "healthy" is still reported unavailable.
records::PiRuntimeStatus runtime_status() {
  auto resolved = resolve_pi_runtime_internal();
  const records::PiRuntimeHealth health = resolved ? resolved->health() : resolved.error();
  records::PiRuntimeStatus status;
  status.available = health.status == "healthy";
  status.source = health.source;
  status.packaged_mode = true;
  status.resolved_path = health.resolved_path;
  status.error = health.error_message;
  status.message = status.available
                       ? "Pi runtime resolved from " + health.source + " at " + health.resolved_path.value_or("") + "."
                       : "Bundled Pi runtime unavailable.";
  return status;
}

// The first matching case wins, so the order matters. A models.json without auth.json matches
// neither of the first two and counts as not configured. The legacy flags must be set only
// together with legacy_agent_dir, which is dereferenced without a check when either is true.
std::string auth_message(const records::PiAuthStatus& auth) {
  if (auth.auth_exists && auth.models_exists) {
    return "Tessellar is using auth.json and models.json from " + auth.agent_dir + ".";
  }
  if (auth.auth_exists) {
    return "Tessellar is using auth.json from " + auth.agent_dir + ". No Tessellar-managed models.json is present yet.";
  }
  if (auth.legacy_auth_available || auth.legacy_models_available) {
    return "Tessellar Pi auth is not configured yet. Import legacy auth/models from " + *auth.legacy_agent_dir +
           " into " + auth.agent_dir + ".";
  }
  // The move away from ~/.pi/agent is news only to someone who had it; a newcomer hears what to do.
  if (auth.legacy_agent_dir)
    return "Tessellar Pi auth is not configured yet. Tessellar now uses " + auth.agent_dir + " instead of ~/.pi/agent.";
  return "Tessellar Pi auth is not configured yet. Sign in to a provider or add an API key in Settings → Harness.";
}

// Stands in when the diagnostics could not be read. The error goes into the runtime's error field
// as well as its message, because build_app_info blocks dispatch on that field.
records::PiRuntimeDiagnostics fallback_diagnostics(const std::string& error) {
  records::PiRuntimeDiagnostics diagnostics;
  diagnostics.runtime = {false, "bundled", true, std::nullopt, error, error};
  auto& auth = diagnostics.auth;
  auth.agent_dir = auth.auth_path = auth.models_path = auth.settings_path = "<unavailable>";
  auth.message = error;
  diagnostics.add_ons.packaged_mode = true;
  diagnostics.add_ons.allowed = true;
  diagnostics.add_ons.message = error;
  return diagnostics;
}

}  // namespace

records::AppInfo build_app_info_without_pi() {
  records::AppInfo info;
  info.app_name = "Tessellar";
  info.environment = "desktop";
  info.backend_status = "connected";
  info.version_display = "0.1.0-" + std::string(core::build_revision());
  return info;
}

records::AppInfo build_app_info() {
  records::AppInfo info = build_app_info_without_pi();
  auto diagnostics = get_pi_runtime_diagnostics();
  info.pi_runtime_diagnostics = diagnostics ? std::move(*diagnostics) : fallback_diagnostics(diagnostics.error().text);
  // A runtime error takes precedence; the setup check runs only without one, so the user is told
  // of one obstacle at a time.
  if (info.pi_runtime_diagnostics.runtime.error) {
    info.dispatch_blocked_reason = info.pi_runtime_diagnostics.runtime.error;
  } else if (auto ready = require_pi_setup_ready(); !ready) {
    info.dispatch_blocked_reason = ready.error().text;
  }
  // Derived from the reason, so a blocked dispatch has a reason to show and an open one has none.
  info.dispatch_blocked = info.dispatch_blocked_reason.has_value();
  return info;
}

// The switch is tested before the system: with confinement turned off the answer is "off" even
// where the system could not confine.
std::pair<std::string, std::optional<std::string>> agent_confinement_state(bool confine) {
  if (!confine) return {"off", "Agents run unconfined: confinement is turned off in the harness settings"};
  if (auto reason = platform::confinement_unavailable_reason())
    return {"unavailable", "Agents are not confined: " + *reason};
  return {"confined", std::nullopt};
}

// An unresolved runtime is part of the answer, not a failure. Only the storage root, the agent
// directory, the migration state or the settings can make this fail.
core::Outcome<records::PiRuntimeDiagnostics> get_pi_runtime_diagnostics() {
  auto paths = TESSELLAR_TRY(managed_paths());
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  const auto legacy = legacy_pi_agent_dir();
  auto migration = TESSELLAR_TRY(harness::get_pi_migration_state_in(root));

  records::PiRuntimeDiagnostics diagnostics;
  diagnostics.runtime = runtime_status();

  auto& auth = diagnostics.auth;
  auth.agent_dir = paths.agent_dir.string();
  auth.auth_path = paths.auth_path.string();
  auth.models_path = paths.models_path.string();
  auth.settings_path = paths.settings_path.string();
  auth.auth_exists = platform::path_exists(paths.auth_path);
  auth.models_exists = platform::path_exists(paths.models_path);
  // Judged by the presence of auth.json alone; its content is not read here, and models.json does
  // not count.
  auth.configured = auth.auth_exists;
  if (legacy) {
    auth.legacy_agent_dir = legacy->string();
    auth.legacy_auth_available = platform::path_exists(*legacy / "auth.json");
    auth.legacy_models_available = platform::path_exists(*legacy / "models.json");
  }
  auth.auth_imported_at = migration.auth_imported_at;
  auth.models_imported_at = migration.models_imported_at;
  // Comes after the fields above are filled, since the message is chosen from them.
  auth.message = auth_message(auth);

  auto settings = TESSELLAR_TRY(harness::load_harness_settings(root));
  auto& add_ons = diagnostics.add_ons;
  add_ons.packaged_mode = true;
  add_ons.extra_extensions = settings.harness.pi.extra_extensions;
  add_ons.blocked_extensions = harness::unsupported_extension_entries(add_ons.extra_extensions);
  std::string blocked;
  // Joins the entries with commas: "a" and "b" give "a, b".
  for (const auto& entry : add_ons.blocked_extensions) blocked += (blocked.empty() ? "" : ", ") + entry;
  add_ons.allowed = add_ons.blocked_extensions.empty();
  add_ons.message = add_ons.allowed
                        ? "Packaged mode allows only explicit local filesystem paths for extra Pi runtime extensions."
                        : "Packaged Tessellar blocked unsupported extension entries: " + blocked + ".";
  // A switch missing from the settings counts as on.
  auto [state, detail] = agent_confinement_state(settings.harness.pi.confine_agents.value_or(true));
  diagnostics.confinement.confined = state == "confined";
  diagnostics.confinement.state = state;
  diagnostics.confinement.message = detail.value_or(
      "Agents run confined to their workspace; the rest of the storage root is out of their reach, and "
      "of the user's home they read only the toolchains and settings their tools need.");
  return diagnostics;
}

core::Outcome<records::PiImportLegacyResult> import_legacy_pi_configuration(bool import_auth, bool import_models) {
  auto paths = TESSELLAR_TRY(managed_paths());
  const auto legacy = legacy_pi_agent_dir();
  if (!legacy)
    return core::failure(core::FailureCode::invalid, "No legacy Pi agent directory was found at ~/.pi/agent");

  records::PiImportLegacyResult result;
  // A file that is not wanted appears in neither list; a wanted one that is absent is listed as
  // skipped and does not fail the import.
  const auto import_one = [&](bool wanted, const std::string& name, const fs::path& target) -> core::Outcome<void> {
    if (!wanted) return {};
    const fs::path source = *legacy / name;
    if (!platform::path_exists(source)) {
      result.skipped.push_back(name + " (not found)");
      return {};
    }
    // Owner-only whatever the source's mode: these are credentials.
    auto copied = copy_restricted_file(source, target);
    if (!copied) {
      return core::with_context(
          copied.error(), "Unable to import legacy " + name + " from " + source.string() + " to " + target.string());
    }
    result.imported.push_back(name);
    return {};
  };
  // A failed copy returns here, before the migration record is touched, so import times are
  // written only once the wanted files have been dealt with.
  TESSELLAR_TRY(import_one(import_auth, "auth.json", paths.auth_path));
  TESSELLAR_TRY(import_one(import_models, "models.json", paths.models_path));

  // Reached even when the wanted files were all skipped: last_detected_at then moves on while the
  // import times stay. If only auth.json was copied, auth_imported_at changes and
  // models_imported_at keeps its value.
  if (import_auth || import_models) {
    auto root = TESSELLAR_TRY(core::default_tessellar_root());
    const std::string now = core::now_iso();
    const auto imported = [&](const char* name) {
      return std::find(result.imported.begin(), result.imported.end(), name) != result.imported.end();
    };
    TESSELLAR_TRY(harness::update_pi_migration_state_in(root, [&](records::PiMigrationStateRecord& migration) {
      migration.legacy_agent_dir = legacy->string();
      migration.last_detected_at = now;
      if (imported("auth.json")) migration.auth_imported_at = now;
      if (imported("models.json")) migration.models_imported_at = now;
    }));
  }

  // Read last, so the result already shows the copied files and the new import times.
  auto diagnostics = TESSELLAR_TRY(get_pi_runtime_diagnostics());
  result.diagnostics = std::move(diagnostics);
  return result;
}

}  // namespace tessellar::pi
