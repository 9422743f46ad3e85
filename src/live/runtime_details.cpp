// Runtime details and control snapshot of a session, live or as the next spawn would start it.
#include "live/runtime_details.hpp"

#include <fmt/format.h>

#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/session_tracking.hpp"
#include "core/tessellar_paths.hpp"
#include "harness/pi_runtime_settings.hpp"
#include "harness_settings/extra_extensions.hpp"
#include "live/live_seams.hpp"
#include "live/runtime_controls.hpp"
#include "live/session_runtime.hpp"
#include "pi/pi_environment.hpp"
#include "pi/pi_extensions.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_lookup.hpp"
#include "sessions/compaction_policy.hpp"
#include "skills/runtime_skills.hpp"

namespace tessellar::live {
namespace {

// Added to the notes of both variants, live and expected. In the expected one it comes second,
// after no_runtime_note.
constexpr std::string_view explicit_load_note =
    "Tessellar launches live runtimes with --no-extensions and then explicitly loads only the extensions listed here.";
constexpr std::string_view no_runtime_note =
    "No live runtime is currently attached to this session. These details describe what Tessellar will load the "
    "next time it spawns the live runtime for this session.";

// Either kind of result: the session trackers' readers still fail with text.
bool contains(const auto& ids, std::string_view session_id) {
  // A failed read counts as "not in the set", so a tracker error makes the session show as
  // unattached or unsubscribed and does not fail the whole request.
  return ids && ids->contains(std::string(session_id));
}

// Leaves out health.resolved_path: the executable path is set by each caller, from the runtime
// itself when live and from the health record when only expected.
void copy_health(records::SessionRuntimeDetails& details, const records::PiRuntimeHealth& health) {
  details.pi_runtime_source = health.source;
  details.pi_runtime_mode = health.mode;
  details.pi_runtime_status = health.status;
  details.pi_package_dir = health.package_dir;
  details.pi_agent_dir = health.agent_dir;
  details.pi_runtime_version = health.version;
  details.pi_runtime_built_at = health.built_at;
  details.pi_runtime_manifest_path = health.manifest_path;
  details.pi_runtime_error_kind = health.error_kind;
  details.pi_runtime_error_message = health.error_message;
}

// Availability is simply whether the dispatcher's sync succeeded. TESSELLAR_TRY returns from the
// lambda, so a failed resolve goes to the dispatcher as an error; here the error itself is dropped
// and only false remains.
bool pi_available(core::AppState& state) {
  auto synced = state.dispatcher().sync_pi_runtime_health([]() -> core::Outcome<core::PiRuntimeLocation> {
    auto resolved = TESSELLAR_TRY(pi::resolve_pi_runtime());
    return core::PiRuntimeLocation{resolved.source, resolved.executable_path.string()};
  });
  return synced.has_value();
}

// What a live runtime itself reports; the control capabilities are the snapshot's.
records::SessionRuntimeDetails live_details(const SessionRuntime& runtime) {
  records::SessionRuntimeDetails details;
  details.session_id = runtime.session_id();
  details.source = "live_runtime";
  // Follows closed(), so a runtime that is still registered but already closed reports false here
  // while source stays "live_runtime".
  details.runtime_active = !runtime.closed();
  details.subscribed = runtime.subscribed();
  details.extension_load_mode = "explicit_only";
  details.automatic_extensions_disabled = true;
  details.tessellar_extension_path = runtime.tessellar_extension_path().string();
  const auto& subagents = runtime.subagents_extension();
  const auto& processes = runtime.processes_extension();
  // With no extension on the runtime, the details are built from a null handle and a disabled
  // flag, so the field is filled either way.
  details.bundled_subagents =
      subagents ? subagents->details : pi::bundled_subagents::bundled_subagents_details(nullptr, false);
  details.bundled_processes =
      processes ? processes->details : pi::bundled_processes::bundled_processes_details(nullptr, false);
  details.extra_extensions = runtime.extra_extensions();
  // Keep this order in step with expected_details: Tessellar's own extension, subagents,
  // processes, then the extras.
  details.loaded_extensions.push_back(runtime.tessellar_extension_path().string());
  pi::bundled_subagents::append_loaded_extension_paths(details.loaded_extensions, subagents);
  pi::bundled_processes::append_loaded_extension_paths(details.loaded_extensions, processes);
  details.loaded_extensions.insert(details.loaded_extensions.end(), runtime.extra_extensions().begin(),
                                   runtime.extra_extensions().end());
  copy_health(details, runtime.runtime_health());
  details.pi_executable_path = runtime.pi_executable().string();
  details.shell_path = runtime.shell_path();
  details.project_root = runtime.cwd().string();
  details.session_dir = runtime.session_dir().string();
  details.session_path = runtime.session_path().string();
  details.notes = {std::string(explicit_load_note)};
  details.managed_skills = runtime.skill_diagnostics();
  // A first value only: get_session_runtime_details replaces it with the snapshot's operation,
  // which can fall back to the tracked one.
  details.control_operation = runtime.control_operation();
  return details;
}

// Rebuilds from settings and session files what a spawn would use. Each TESSELLAR_TRY step is
// mandatory: if the context, session path, extension, root, settings or a launch config cannot be
// resolved, the caller gets that error and no partial details.
core::Outcome<records::SessionRuntimeDetails> expected_details(const core::AppHandle& app,
                                                               std::string_view session_id) {
  auto context = TESSELLAR_TRY(pi::find_session_context_for_session(session_id));
  const auto session_path = TESSELLAR_TRY(pi::get_session_path(context.sessions_dir, session_id));
  const auto extension = TESSELLAR_TRY(resolve_tool_extension_path());
  const auto root = TESSELLAR_TRY(core::default_tessellar_root());
  const auto settings = TESSELLAR_TRY(harness::get_pi_runtime_settings_in(root));
  // The bundled extension helpers take this handle, not the app parameter. The same pointer and
  // enable flags go to both the launch configs and the details below, so the two describe the same
  // setup.
  const auto* lookup = pi::app_handle();
  const auto subagents =
      TESSELLAR_TRY(pi::bundled_subagents::resolve_launch_config(lookup, settings.enable_bundled_subagents));
  const auto processes =
      TESSELLAR_TRY(pi::bundled_processes::resolve_launch_config(lookup, settings.enable_bundled_processes));

  records::SessionRuntimeDetails details;
  // Blocked entries are reported, not filtered out. With three extras of which one is unsupported,
  // loaded_extensions and extra_extensions still list all three, while this field and an
  // additional note name the one.
  details.blocked_extra_extensions = harness::unsupported_extension_entries(settings.extra_extensions);
  // Taken before the snapshot below runs its own health sync, so the health fields and the control
  // capabilities come from two separate checks.
  const auto health = pi::current_pi_runtime_health();
  details.shell_path = pi::resolve_user_shell_path();
  details.loaded_extensions.push_back(extension.string());
  pi::bundled_subagents::append_loaded_extension_paths(details.loaded_extensions, subagents);
  pi::bundled_processes::append_loaded_extension_paths(details.loaded_extensions, processes);
  details.loaded_extensions.insert(details.loaded_extensions.end(), settings.extra_extensions.begin(),
                                   settings.extra_extensions.end());
  details.notes = {std::string(no_runtime_note), std::string(explicit_load_note)};
  if (!details.blocked_extra_extensions.empty()) {
    details.notes.push_back(fmt::format("Packaged Tessellar will reject unsupported extra extension entries: {}.",
                                        fmt::join(details.blocked_extra_extensions, ", ")));
  }

  auto& state = app.state();
  const bool attached = contains(state.sessions().terminal_attached_session_ids(), session_id);
  auto snapshot = TESSELLAR_TRY(get_session_control_snapshot(state, session_id, attached));

  details.session_id = std::string(session_id);
  details.source = "expected_config";
  details.runtime_active = false;
  details.subscribed = contains(state.sessions().subscribed_session_ids(), session_id);
  details.extension_load_mode = "explicit_only";
  details.automatic_extensions_disabled = true;
  details.tessellar_extension_path = extension.string();
  details.bundled_subagents =
      pi::bundled_subagents::bundled_subagents_details(lookup, settings.enable_bundled_subagents);
  details.bundled_processes =
      pi::bundled_processes::bundled_processes_details(lookup, settings.enable_bundled_processes);
  details.extra_extensions = settings.extra_extensions;
  copy_health(details, health);
  details.pi_executable_path = health.resolved_path;
  details.project_root = context.project_runtime_root.string();
  details.session_dir = context.sessions_dir.string();
  details.session_path = session_path.string();
  // Skill diagnostics are optional, unlike the steps above: when they cannot be had,
  // managed_skills keeps its default and the details are still returned.
  if (auto skills = skills::get_managed_pi_skill_runtime_diagnostics(
          session_id, app.state().services().session_worker_contexts.get()))
    details.managed_skills = *skills;
  details.control_capabilities = std::move(snapshot.first);
  details.control_operation = std::move(snapshot.second);
  return details;
}

}  // namespace

// The reason is a short code such as "pi_unavailable", not display text. "supported" and "unknown"
// carry no reason in this file.
records::SessionControlCapability unsupported_control(std::string reason) {
  return {"unsupported", std::move(reason)};
}

// Returns the capabilities paired with the latest control operation. Policy and tracked operation
// are read before the runtime lookup, so an error in either fails the call even for a live
// session; an unavailable Pi does not, it only changes the capabilities.
core::Outcome<ControlSnapshot> get_session_control_snapshot(core::AppState& state, std::string_view session_id,
                                                            bool terminal_attached) {
  auto policy = TESSELLAR_TRY(resolve_effective_compaction_policy(session_id));
  const bool available = pi_available(state);
  const auto last = TESSELLAR_TRY(state.sessions().last_session_control_operation(session_id));

  const auto runtime = maybe_runtime(state, session_id);
  if (runtime) {
    ControlSnapshot snapshot{
        runtime->snapshot_control_capabilities(policy.window, policy.source, terminal_attached, available),
        runtime->control_operation()};
    // The runtime's own operation wins; the tracked one only fills a gap. This must come before
    // the reload check, which reads the merged value.
    if (!snapshot.second) snapshot.second = last;
    const auto& op = snapshot.second;
    // A past successful reload proves that reload works. If the runtime says "unknown", has no
    // operation, and the tracked one is a succeeded reload, the result becomes "supported". An
    // "unsupported" status is left alone, so its reason survives.
    if (snapshot.first.reload.status == "unknown" && op && op->kind == "reload" && op->status == "succeeded") {
      snapshot.first.reload = {"supported", std::nullopt};
    }
    return snapshot;
  }

  records::SessionControlCapabilities caps;
  caps.effective_compaction_window = policy.window;
  caps.effective_compaction_window_source = policy.source;
  // Terminal attachment is tested first, so a session that is attached while Pi is also
  // unavailable reports "terminal_attached".
  if (terminal_attached) {
    caps.reload = caps.compact = caps.auto_compact = unsupported_control("terminal_attached");
  } else if (!available) {
    caps.reload = caps.compact = caps.auto_compact = unsupported_control("pi_unavailable");
  } else {
    // Only the latest operation counts: a succeeded reload followed by a compact leaves reload at
    // "unknown".
    const bool reloaded = last && last->kind == "reload" && last->status == "succeeded";
    caps.reload = {reloaded ? "supported" : "unknown", std::nullopt};
    caps.compact = {"supported", std::nullopt};
    // A window of "off" rules out automatic compaction only; manual compact stays "supported".
    caps.auto_compact = policy.window == "off" ? unsupported_control("compaction_window_disabled")
                                               : records::SessionControlCapability{"unknown", std::nullopt};
  }
  return ControlSnapshot{std::move(caps), last};
}

// Chooses the variant by whether a runtime is registered, not by whether it is still open. Both
// variants take their capabilities from get_session_control_snapshot, so the rules for controls
// live in one place.
core::Outcome<records::SessionRuntimeDetails> get_session_runtime_details(const core::AppHandle& app,
                                                                          std::string_view session_id) {
  auto& state = app.state();
  const auto runtime = maybe_runtime(state, session_id);
  if (!runtime) return expected_details(app, session_id);
  const bool attached = contains(state.sessions().terminal_attached_session_ids(), session_id);
  auto snapshot = TESSELLAR_TRY(get_session_control_snapshot(state, session_id, attached));
  auto details = live_details(*runtime);
  // live_details leaves the capabilities unset, so this assignment is what fills them.
  details.control_capabilities = std::move(snapshot.first);
  details.control_operation = std::move(snapshot.second);
  return details;
}

// Works per project, not per session. The slug returned is the one in the detected context, not an
// echo of the argument, and a failed detection is passed on to the caller.
core::Outcome<records::SessionStorageInfo> get_session_storage_info(const std::optional<std::string>& project_slug) {
  auto context = TESSELLAR_TRY(pi::detect_session_context(project_slug));
  return records::SessionStorageInfo{context.storage_root.string(), context.project_slug,
                                     context.sessions_dir.string()};
}

}  // namespace tessellar::live
