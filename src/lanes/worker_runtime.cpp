/*
 * Forwards three lane steps to the runtime object held by the application state's services. Each
 * call looks the runtime up afresh, then hands back its result, failures included, unchanged.
 */
#include "lanes/worker_runtime.hpp"

#include "core/app_state.hpp"

namespace tessellar::lanes {

namespace {

// Null stands for both a null state and services holding no runtime, so callers need one check.
// The pointer is borrowed: the services keep ownership, so don't delete or store it.
LaneWorkerRuntime* runtime_of(core::AppState* state) {
  return state ? state->services().lane_worker_runtime.get() : nullptr;
}

// Returning the bare `std::unexpected` lets one helper serve both result types here, void and
// optional string.
std::unexpected<std::string> unavailable() {
  return std::unexpected(std::string(worker_runtime_unavailable));
}

}  // namespace

std::expected<void, std::string> dispatch_role_queue(core::AppState* state, const core::sqlite::Connection& db,
                                                     const std::filesystem::path& workspace_path,
                                                     const std::filesystem::path& sessions_dir,
                                                     std::string_view role_id) {
  auto* runtime = runtime_of(state);
  // Checked before the database or paths are used, so this failure leaves no work half done.
  if (!runtime) return unavailable();
  return runtime->dispatch_role_queue(db, workspace_path, sessions_dir, role_id);
}

std::expected<void, std::string> release_role_instance(core::AppState* state, const core::sqlite::Connection& db,
                                                       const std::filesystem::path& runtime_root,
                                                       const std::filesystem::path& sessions_dir,
                                                       std::string_view instance_id, std::string_view outcome,
                                                       const std::optional<std::string>& error) {
  auto* runtime = runtime_of(state);
  if (!runtime) return unavailable();
  // `outcome` and `error` are not checked against each other here; the runtime receives whatever
  // pair the caller gave.
  return runtime->release_role_instance(db, runtime_root, sessions_dir, instance_id, outcome, error);
}

// Callers must tell three results apart: a failure, a success holding none, and a success holding
// a string. A null state gives the first, never the second.
std::expected<std::optional<std::string>, std::string> ensure_main_session(core::AppState* state,
                                                                           const core::sqlite::Connection& db,
                                                                           std::string_view agent_id,
                                                                           std::string_view project_id) {
  auto* runtime = runtime_of(state);
  if (!runtime) return unavailable();
  return runtime->ensure_main_session(db, agent_id, project_id);
}

}  // namespace tessellar::lanes
