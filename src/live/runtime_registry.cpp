// Finding or starting a session's runtime, and the authorization it is started with.
#include <fmt/format.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <set>

#include "access/command_authorization.hpp"
#include "core/database.hpp"
#include "core/session_tracking.hpp"
#include "live/runtime_controls.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_lookup.hpp"
#include "pi/session_queries.hpp"
#include "platform/encoding.hpp"
#include "records/sessions.hpp"
#include "sessions/session_ownership.hpp"
#include "skills/runtime_skills.hpp"
#include "skills/skill_materialisation.hpp"

namespace tessellar::live {
namespace {

using nlohmann::json;

using CommandSent = core::Outcome<std::pair<std::string, std::future<RpcReply>>>;

// A Pi spawned whose start is still to be finished: the command turning its own compaction off is on its way.
struct Spawned {
  // Not in the registry yet: until finish_start puts it there, maybe_runtime cannot find it, and
  // whoever holds this struct has to finish the start or end the process.
  std::shared_ptr<SessionRuntime> runtime;
  // The request's id and the future of its reply, or the error of sending it. finish_start reads
  // it; a failed send is carried along instead of failing the spawn.
  CommandSent compaction;
};

// The application's launches under way, by session, and the Pis started ahead of their session's first delivery.
struct Launches {
  // Guards both containers below. It is held for short lookups and edits, never while a Pi is
  // started or ended.
  std::mutex mutex;
  std::condition_variable done;
  // A session's id is in here exactly as long as a LaunchSlot for it exists. The transparent
  // comparison lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> launching;
  // At most one Pi per session waits here, until ensure_runtime takes it or its EarlyLaunch ends
  // it.
  std::map<std::string, Spawned, std::less<>> early;
};

// One launch per session at a time: a second caller waits and then finds the first one's runtime.
struct LaunchSlot {
  // Blocks until the session's id is free, then claims it under the same lock, so two waiters
  // cannot both go on. A thread that already holds the session's slot must not come here again: it
  // would wait for itself forever.
  LaunchSlot(core::AppState& state, std::string_view session_id) : launches(state.part<Launches>()), id(session_id) {
    std::unique_lock lock(launches.mutex);
    launches.done.wait(lock, [&] { return !launches.launching.contains(id); });
    launches.launching.insert(id);
  }
  // None while another launch of the session is under way.
  static std::optional<LaunchSlot> if_free(core::AppState& state, std::string_view session_id) {
    // The check and the claim happen under one lock, so the slot cannot be taken in between.
    auto& launches = state.part<Launches>();
    std::lock_guard lock(launches.mutex);
    if (launches.launching.contains(session_id)) return std::nullopt;
    // Built in place because a slot can be neither copied nor moved. The private tag-less
    // constructor used here takes no lock, as this function still holds the mutex and locking it
    // twice would hang.
    return std::optional<LaunchSlot>(std::in_place, launches, session_id);
  }
  LaunchSlot(Launches& taken, std::string_view session_id) : launches(taken), id(session_id) {
    launches.launching.insert(id);  // the caller holds the mutex
  }
  // A copy would release the session a second time when it is destroyed, possibly while another
  // launch holds it. Declaring this also leaves the type without a move constructor.
  LaunchSlot(const LaunchSlot&) = delete;
  ~LaunchSlot() {
    {
      std::lock_guard lock(launches.mutex);
      launches.launching.erase(id);
    }
    // Waiters of all sessions share one condition variable, so each is woken and checks its own
    // id; waking a single one could pick a waiter of another session and leave the right one
    // asleep.
    launches.done.notify_all();
  }
  Launches& launches;
  // The slot's own copy, so that the release does not depend on the caller's string still being
  // there.
  std::string id;
};

// Moves the waiting Pi out of the map, and its ownership to the caller. The EarlyLaunch of that Pi
// then finds no entry when it is destroyed, and so does not end a runtime that is now in use.
std::optional<Spawned> take_early(core::AppState& state, std::string_view session_id) {
  auto& launches = state.part<Launches>();
  std::lock_guard lock(launches.mutex);
  auto it = launches.early.find(session_id);
  if (it == launches.early.end()) return std::nullopt;
  Spawned taken = std::move(it->second);
  launches.early.erase(it);
  return taken;
}

}  // namespace

// A second filter on top of the actor's permissions: a tool missing here is not offered to a
// session even when its actor may use it, and a name listed here grants nothing by itself. The
// names must match the tool definitions exactly. The list is built once, at the first call, and
// its views point at string literals.
const std::vector<std::string_view>& runtime_tool_allow_list() {
  static const std::vector<std::string_view> names = {"list_tessellar_tools",
                                                      "list_agents",
                                                      "get_agent",
                                                      "get_agent_memory_info",
                                                      "create_agent",
                                                      "update_agent",
                                                      "archive_agent",
                                                      "list_roles",
                                                      "get_role",
                                                      "create_role",
                                                      "update_role",
                                                      "archive_role",
                                                      "list_role_operations",
                                                      "get_role_operations",
                                                      "enqueue_role_work",
                                                      "list_projects",
                                                      "get_project",
                                                      "create_project",
                                                      "update_project",
                                                      "delete_project",
                                                      "list_repositories",
                                                      "get_repository",
                                                      "create_repository",
                                                      "update_repository",
                                                      "delete_repository",
                                                      "attach_repository_remote",
                                                      "set_project_default_repository",
                                                      "list_project_secrets",
                                                      "search_project_secrets",
                                                      "get_project_secret",
                                                      "add_project_secret",
                                                      "update_project_secret",
                                                      "delete_project_secret",
                                                      "list_tasks",
                                                      "get_task",
                                                      "get_task_context",
                                                      "show_task_browser",
                                                      "get_task_browser_state",
                                                      "navigate_task_browser",
                                                      "set_task_browser_inspect_mode",
                                                      "reveal_task_browser_dom_anchor",
                                                      "list_task_comments",
                                                      "list_task_attachments",
                                                      "search_task_comments",
                                                      "search_task_comment_file_mentions",
                                                      "list_task_todos",
                                                      "list_unfinished_task_todos",
                                                      "get_unread_task_comments",
                                                      "mark_task_comments_read",
                                                      "get_unread_mail",
                                                      "mark_mail_read",
                                                      "send_mail",
                                                      "remind_me",
                                                      "list_task_repositories",
                                                      "list_task_file_references",
                                                      "add_task_file_reference",
                                                      "remove_task_file_reference",
                                                      "create_task",
                                                      "create_subtask",
                                                      "add_task_todo",
                                                      "mark_task_todo_finished",
                                                      "mark_task_todo_unfinished",
                                                      "delete_task_todo",
                                                      "update_task",
                                                      "bulk_update_tasks",
                                                      "comment_on_task",
                                                      "bulk_comment_on_tasks",
                                                      "get_task_comment_delete_impact",
                                                      "delete_task_comment",
                                                      "dispatch_task_lane",
                                                      "complete_lane_as_success",
                                                      "complete_lane_as_failure",
                                                      "request_user_intervention",
                                                      "approve_task_review",
                                                      "mark_task_needs_work",
                                                      "resume_task_lane",
                                                      "pause_task_lane",
                                                      "stop_task_activity",
                                                      "list_sessions",
                                                      "get_session_diagnostics",
                                                      "hide_sessions",
                                                      "restore_sessions",
                                                      "delete_sessions",
                                                      "reconcile_sessions",
                                                      "stop_session_runtime",
                                                      "reassign_task_to_lane",
                                                      "add_task_dependency",
                                                      "remove_task_dependency",
                                                      "add_task_attachment",
                                                      "remove_task_attachment",
                                                      "list_workflows",
                                                      "get_workflow",
                                                      "validate_workflow",
                                                      "create_workflow",
                                                      "update_workflow",
                                                      "add_workflow_lane",
                                                      "update_workflow_lane",
                                                      "delete_workflow_lane",
                                                      "reorder_workflow_lanes",
                                                      "duplicate_workflow",
                                                      "archive_workflow",
                                                      "get_workflow_delete_impact",
                                                      "delete_workflow",
                                                      "list_policies",
                                                      "get_policy",
                                                      "get_agent_permissions",
                                                      "get_role_permissions",
                                                      "get_role_instance_permissions",
                                                      "get_worker_overlay",
                                                      "update_worker_overlay"};
  return names;
}

// A plain comparison without side effects. Any difference in folder, skills or authorization makes
// the runtime unfit for the new work; whether it is busy then decides between respawning now and
// waiting. A busy runtime in /a wanted in /b gives reuse_while_busy, which ensure_runtime answers
// with a busy failure.
ReuseDecision decide_session_runtime_reuse(const std::filesystem::path& runtime_cwd,
                                           const std::filesystem::path& desired_cwd,
                                           std::string_view runtime_skill_hash, std::string_view desired_skill_hash,
                                           std::string_view runtime_auth_hash, std::string_view desired_auth_hash,
                                           bool busy) {
  // Compares folders part by part after normalising the text: /work/app/ ends in an empty part,
  // which is dropped, so it equals /work/app. The disk is not consulted, so a symbolic link and
  // its target count as two folders.
  auto components = [](const std::filesystem::path& path) {
    std::vector<std::string> parts;
    bool first = true;
    for (const auto& part : path.lexically_normal()) {
      const std::string text = part.string();
      if (text.empty() || (text == "." && !first)) continue;
      parts.push_back(text);
      first = false;
    }
    return parts;
  };
  ReuseDecision decision;
  decision.cwd_changed = components(runtime_cwd) != components(desired_cwd);
  decision.skills_changed = runtime_skill_hash != desired_skill_hash;
  decision.auth_tools_changed = runtime_auth_hash != desired_auth_hash;
  // When nothing differs, the kind keeps the default it was created with, and the three flags stay
  // available for the log texts of ensure_runtime.
  if (decision.cwd_changed || decision.skills_changed || decision.auth_tools_changed) {
    decision.kind = busy ? ReuseDecision::Kind::reuse_while_busy : ReuseDecision::Kind::respawn;
  }
  return decision;
}

// Offers the tools that pass both the actor's permissions and runtime_tool_allow_list, in the
// order the access layer lists them. That order matters further on, since the snapshot's hash is
// taken over the list as it stands.
core::Outcome<std::vector<records::TessellarToolDefinition>> runtime_tools_for_actor(
    const core::sqlite::Connection& db, const records::AuthorizationContext& actor) {
  auto tools = TESSELLAR_TRY(access::list_allowed_tools(db, actor));
  const auto& allowed = runtime_tool_allow_list();
  std::vector<records::TessellarToolDefinition> offered;
  for (auto& tool : tools)
    if (std::find(allowed.begin(), allowed.end(), tool.name) != allowed.end()) offered.push_back(std::move(tool));
  return offered;
}

// For callers without a connection: opens one for the duration of the call, so it does not see
// what another connection has not committed.
core::Outcome<RuntimeAuthorizationSnapshot> resolve_runtime_authorization_snapshot(std::string_view session_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return resolve_runtime_authorization_snapshot(db, session_id);
}

// Gathers the actor and its tools and condenses them into one hash. ensure_runtime compares that
// hash with the one of a running Pi, so whatever is put into the text below decides when an idle
// Pi is respawned.
core::Outcome<RuntimeAuthorizationSnapshot> resolve_runtime_authorization_snapshot(const core::sqlite::Connection& db,
                                                                                   std::string_view session_id) {
  RuntimeAuthorizationSnapshot snapshot;
  snapshot.authorization_context = TESSELLAR_TRY(sessions::load_session_runtime_actor(db, session_id));
  // A session gets tools only from the actor it was issued: where the owner withholds one the list stays empty.
  if (const auto& actor = snapshot.authorization_context)
    snapshot.allowed_tools = TESSELLAR_TRY(runtime_tools_for_actor(db, *actor));
  // The text holds each tool's name, description and required permission, so even a reworded
  // description gives a new hash. Object keys are sorted by the JSON library and their order in
  // this code is irrelevant, but the tools form an array, whose order does count.
  std::string text;
  try {
    json tools = json::array();
    for (const auto& tool : snapshot.allowed_tools) {
      tools.push_back(
          {{"description", tool.description}, {"name", tool.name}, {"requiredPermission", tool.required_permission}});
    }
    // A session without an actor is written as null, with an empty tool list beside it, so its
    // hash differs from that of an actor who has no tools.
    json context = nullptr;
    if (snapshot.authorization_context) {
      context = {{"actorId", snapshot.authorization_context->actor_id},
                 {"actorType", snapshot.authorization_context->actor_type}};
    }
    // Serializing throws when a string is not valid UTF-8, for instance in a tool's description;
    // the handler below turns that into an ordinary failure.
    text = json{{"allowedTools", tools}, {"authorizationContext", context}}.dump();
  } catch (const std::exception& error) {
    return core::failure(std::string("Unable to serialize runtime authorization snapshot: ") + error.what());
  }
  snapshot.hash = platform::sha256_hex(text);
  return snapshot;
}

namespace {

// Gives a worker's defaults to a Pi that is already running. Both steps refuse while a run is
// active, so this belongs before the first prompt or on an idle runtime. A failure at the second
// step leaves the model of the first selected.
core::Outcome<void> apply_session_defaults_through(core::AppState& state, SessionRuntime& runtime,
                                                   const pi::SessionDefaults& defaults) {
  // A provider without a model, or the reverse, cannot name a model: Pi then keeps its own, and
  // just the thinking level is set.
  const bool model_given = defaults.provider && defaults.model;
  if (model_given) TESSELLAR_TRY(runtime.select_model(*defaults.provider, *defaults.model));
  // One read of the model state after both changes: the thinking level leaves the model as it is.
  auto changed = TESSELLAR_TRY(runtime.set_thinking_level(defaults.thinking_level));
  // What Pi reports after the model change, as a one-shot change records it.
  if (model_given && changed.current_model) {
    // The snapshot records the model Pi reports, not the one asked for, and is skipped when no
    // recorder is installed.
    if (auto record = pi::application_one_shot_access(state).record_model_snapshot)
      record(runtime.session_id(), *changed.current_model, "runtime_selected");
  }
  return {};
}

}  // namespace

// Waits for a launch under way and then looks, so a caller that arrives in the middle of a start
// gets its runtime instead of none. It takes no slot: the result can still be null, after a failed
// launch for example, and another launch may begin right after the wait. It must not be called by
// the thread holding the session's slot.
std::shared_ptr<SessionRuntime> runtime_after_launch(core::AppState& state, std::string_view session_id) {
  {
    auto& launches = state.part<Launches>();
    std::unique_lock lock(launches.mutex);
    launches.done.wait(lock, [&] { return !launches.launching.contains(session_id); });
  }
  return maybe_runtime(state, session_id);
}

// The lenient lookup: an unreadable registry, a missing entry, a runtime of another type and a
// closed one all give null. Callers that must tell these apart, or need the closed runtime to
// clean it up, use registered_runtime.
std::shared_ptr<SessionRuntime> maybe_runtime(core::AppState& state, std::string_view session_id) {
  // The shared pointer is copied out under the registry's lock, so the runtime stays alive for the
  // caller even if its entry is removed a moment later.
  auto found = state.sessions().session_runtimes.with([&](auto& runtimes) -> std::shared_ptr<core::SessionRuntime> {
    auto it = runtimes.find(session_id);
    return it == runtimes.end() ? nullptr : it->second;
  });
  // Two levels are tested here: whether the registry could be read, and whether it had an entry.
  if (!found || !*found) return nullptr;
  auto runtime = std::dynamic_pointer_cast<SessionRuntime>(*found);
  if (!runtime || runtime->closed()) return nullptr;
  return runtime;
}

namespace {

// What a spawn needs beyond folders and ids. ensure_runtime also compares the plan's context hash
// and the snapshot's hash with those of a running Pi, so they are resolved before it is known
// whether a new one is needed.
struct LaunchInputs {
  skills::ManagedPiSkillLaunchPlan plan;
  RuntimeAuthorizationSnapshot snapshot;
  std::vector<std::filesystem::path> project_repositories;
};

// The skills and the tools a start of the session's Pi is given: read on `db` when one is handed (it sees what the
// caller's open unit wrote), else on connections of their own.
core::Outcome<LaunchInputs> resolve_launch_inputs(core::AppState& state, const core::sqlite::Connection* db,
                                                  std::string_view session_id) {
  // May be null when the service is not set; it is handed on as it is.
  const auto* contexts = state.services().session_worker_contexts.get();
  auto plan = db ? skills::resolve_managed_pi_skill_launch_plan(*db, session_id, contexts)
                 : skills::resolve_managed_pi_skill_launch_plan(session_id, contexts);
  if (!plan) {
    state.log("error", "skills.runtime.collision",
              fmt::format("Failed to resolve managed skills for session {}: {}", session_id, plan.error()));
    return std::unexpected(std::move(plan.error()));
  }
  state.log("info", "skills.runtime.resolved",
            fmt::format("Resolved managed skills for session {} (context_hash={} ambient={} resolved={} suppressed={} "
                        "snapshot={})",
                        session_id, plan->context_hash, plan->diagnostics.ambient_skills.size(),
                        plan->diagnostics.resolved_skills.size(), plan->diagnostics.suppressed_skills.size(),
                        plan->scoped_snapshot ? plan->scoped_snapshot->snapshot_dir.string() : "<none>"));
  auto snapshot =
      db ? resolve_runtime_authorization_snapshot(*db, session_id) : resolve_runtime_authorization_snapshot(session_id);
  if (!snapshot) {
    state.log("error", "sessions.runtime.authorization.failed",
              fmt::format("Failed to resolve runtime authorization snapshot for session {}: {}", session_id,
                          snapshot.error()));
    return std::unexpected(std::move(snapshot.error()));
  }
  // The repositories are the lenient part of the inputs: when no connection can be opened the list
  // stays empty and the start goes on, whereas a failed plan or snapshot above ends it.
  std::vector<std::filesystem::path> repositories;
  if (db) {
    repositories = session_project_repositories(*db, session_id);
  } else if (auto own = core::open_connection()) {
    repositories = session_project_repositories(*own, session_id);
  }
  return LaunchInputs{std::move(*plan), std::move(*snapshot), std::move(repositories)};
}

// Starts the process and sends its first command, but neither waits for the answer nor registers
// the runtime; finish_start does both. With a connection given, the session path is looked up
// through it, so a session the caller has not committed yet can be found.
core::Outcome<Spawned> spawn_runtime(const core::AppHandle& app, const core::sqlite::Connection* db,
                                     const std::filesystem::path& cwd, const std::filesystem::path& session_dir,
                                     std::string_view session_id, const LaunchInputs& inputs,
                                     const std::function<core::Outcome<void>()>& folder_ready = {},
                                     ConfinementHead* confinement = nullptr) {
  auto path = TESSELLAR_TRY(db ? pi::get_session_path(*db, session_dir, session_id)
                               : pi::get_session_path(session_dir, session_id));
  auto runtime = TESSELLAR_TRY(SessionRuntime::spawn(
      app, SpawnRequest{cwd, session_dir, std::string(session_id), path, inputs.project_repositories}, inputs.plan,
      inputs.snapshot, folder_ready, confinement));
  // Pi turns its own compaction off as the command arrives, whatever it is doing: the command goes ahead of the
  // defaults, and its answer is read after theirs.
  auto compaction = runtime->send_command_async(SessionRuntime::auto_compaction_request(false));
  // A failed send does not fail the spawn: it travels in the struct, and finish_start turns it
  // into an unsupported control.
  return Spawned{std::move(runtime), std::move(compaction)};
}

// The rest of a fresh runtime's start, under the session's launch slot: the worker's defaults of a new session, given
// by this Pi before any prompt rather than by a Pi of their own, Pi's compaction off, and its place in the registry.
core::Outcome<std::shared_ptr<SessionRuntime>> finish_start(core::AppState& state, std::string_view session_id,
                                                            Spawned spawned) {
  // The order below is what callers rely on: defaults, then the compaction answer, then the
  // registry. A runtime found through the registry has therefore been set up completely.
  auto& fresh = spawned.runtime;
  auto& compaction = spawned.compaction;
  if (auto pending = pi::take_pending_session_defaults(state, session_id)) {
    if (auto applied = apply_session_defaults_through(state, *fresh, *pending); !applied) {
      state.log("warn", "sessions.runtime.defaults_failed",
                fmt::format("Session {} could not take its worker's model defaults: {}", session_id, applied.error()));
      // The runtime is not registered yet, so no one else could find it to end it; returning
      // without this would leave its process behind.
      fresh->teardown_process();
      return std::unexpected(std::move(applied.error()));
    }
  }
  // Starts out as success and is overwritten by either failure: the command could not be sent, or
  // no good answer came within 30 seconds. Neither stops the start, they just change what the
  // interface is told about the control.
  core::Outcome<void> disabled;
  if (!compaction) {
    disabled = std::unexpected(std::move(compaction.error()));
  } else if (auto answer = fresh->wait_for_reply(compaction->first, compaction->second, std::chrono::seconds(30));
             !answer) {
    disabled = std::unexpected(std::move(answer.error()));
  }
  if (disabled) {
    fresh->set_control_capability("auto_compact", {"supported", std::nullopt});
  } else {
    // The reason separates a Pi that does not know the command from one that knows it and failed,
    // so the interface can explain the missing control.
    const bool unknown = core::failed_with(disabled.error(), core::FailureCode::unsupported);
    fresh->set_control_capability("auto_compact", {"unsupported", std::string(unknown ? "runtime_control_unsupported"
                                                                                      : "runtime_control_failed")});
    state.log("warn", "sessions.auto_compact.init_failed",
              fmt::format("Session {} could not disable PI auto-compaction: {}", session_id, disabled.error().text));
  }
  // The insertion replaces an entry already there without ending its process, so a previous
  // runtime has to be let go before this point, as both callers do through let_go_of.
  auto stored = state.sessions().session_runtimes.with(
      "Unable to access live session runtime state",
      [&](auto& runtimes) { runtimes.insert_or_assign(std::string(session_id), fresh); });
  if (!stored) {
    fresh->teardown_process();  // never left running unobserved
    return std::unexpected(std::move(stored.error()));
  }
  return fresh;
}

// The strict lookup for launches: an unreadable registry is an error, since taking it for an empty
// one would start a second Pi beside a running one. A closed runtime is returned as well, so that
// the launch can clear it away.
core::Outcome<std::shared_ptr<SessionRuntime>> registered_runtime(core::AppState& state, std::string_view session_id) {
  auto found = state.sessions().session_runtimes.with("Unable to access live session runtime state",
                                                      [&](auto& runtimes) -> std::shared_ptr<core::SessionRuntime> {
                                                        auto it = runtimes.find(session_id);
                                                        return it == runtimes.end() ? nullptr : it->second;
                                                      });
  if (!found) return std::unexpected(std::move(found.error()));
  return std::dynamic_pointer_cast<SessionRuntime>(*found);
}

// An old runtime is taken out of the registry and let go; whether its session was followed is kept for the next.
bool let_go_of(core::AppState& state, std::string_view session_id, std::shared_ptr<SessionRuntime> old) {
  // No old runtime counts as not followed, so callers may pass what registered_runtime gave them
  // without a test of their own.
  if (!old) return false;
  (void)state.sessions().remove_session_runtime(session_id);
  // Read before the teardown is handed over, so the answer does not depend on how far that has
  // come. The task keeps its own shared pointer, which holds the runtime alive until its Pi has
  // ended; when no thread can be had, the teardown runs here and the caller waits for it.
  const bool was_subscribed = old->subscribed();
  // A retired or ended runtime takes no more work and is out of the map: its Pi ends (some 130 ms) while the next one
  // starts, rather than before it.
  if (!state.scheduler().run_on_thread([old] { old->teardown_process(); })) old->teardown_process();
  return was_subscribed;
}

// A comparison of the normalised text: /work/a/../b equals /work/b, while a symbolic link does not
// equal its target, as nothing is looked up on disk.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// The Pi started ahead for the session, when it is still running, was started where this start would be, and no
// live runtime of the session came up meanwhile; else it is ended and none is kept.
core::Outcome<std::shared_ptr<SessionRuntime>> adopt_early(core::AppState& state, const std::filesystem::path& cwd,
                                                           const std::filesystem::path& session_dir,
                                                           std::string_view session_id, Spawned early) {
  // Held through finish_start, so no other launch can register a runtime between the check and the
  // insertion. It is released on return, which ensure_runtime depends on: when nothing was adopted
  // it claims the same session's slot again.
  LaunchSlot slot(state, session_id);
  auto& runtime = *early.runtime;
  auto old = TESSELLAR_TRY(registered_runtime(state, session_id));
  // A closed old runtime does not stand in the way: it is let go below, and its follower, if it
  // had one, is carried over. An open one wins over the Pi started ahead.
  if (!runtime.closed() && same_folder(runtime.cwd(), cwd) && same_folder(runtime.session_dir(), session_dir) &&
      (!old || old->closed())) {
    if (let_go_of(state, session_id, std::move(old))) runtime.set_subscribed(true);
    return finish_start(state, session_id, std::move(early));
  }
  // Reached when one of the conditions above failed, for example when the Pi was started in /a and
  // the delivery now wants /b.
  state.log("info", "sessions.runtime.early_dropped",
            fmt::format("Ending the pi RPC runtime started ahead for session {}: it is not the one to run in {}",
                        session_id, cwd.string()));
  runtime.teardown_process();
  // A success holding null: ensure_runtime takes it as "nothing adopted" and goes on with an
  // ordinary start.
  return std::shared_ptr<SessionRuntime>{};
}

}  // namespace

// The handle remembers which Pi it stands for by instance id, not by pointer, and keeps a
// reference to the state, which must outlive it.
EarlyLaunch::EarlyLaunch(core::AppState& state, std::string session_id, std::string instance_id)
    : state_(state), session_id_(std::move(session_id)), instance_id_(std::move(instance_id)) {}

// Dropping the last handle ends a Pi that no delivery has picked up, so a caller that gives up
// needs no cleanup of its own. Once take_early has removed the entry this does nothing.
EarlyLaunch::~EarlyLaunch() {
  auto& launches = state_.part<Launches>();
  std::optional<Spawned> left;
  {
    std::lock_guard lock(launches.mutex);
    auto it = launches.early.find(session_id_);
    // The entry may by now belong to a later early launch of the same session; the instance id
    // keeps this handle from ending that one.
    if (it != launches.early.end() && it->second.runtime->instance_id() == instance_id_) {
      left = std::move(it->second);
      launches.early.erase(it);
    }
  }
  // Done after the lock is released, so launches of other sessions are not held up while the
  // process ends.
  if (left) left->runtime->teardown_process();
}

core::Outcome<std::shared_ptr<EarlyLaunch>> launch_runtime_early(
    const core::AppHandle& app, const core::sqlite::Connection& db, const std::filesystem::path& cwd,
    const std::filesystem::path& session_dir, std::string_view session_id,
    const std::function<core::Outcome<void>()>& folder_ready, ConfinementHead* confinement) {
  // A null success in this function means that nothing was started ahead and the later
  // ensure_runtime does the whole start. An error comes from resolving the inputs or from the
  // spawn.
  auto& state = app.state();
  // A first check without the slot, which spares the rest of the work when the delivery will keep
  // the present runtime or has to wait for it anyway.
  if (keeps_live_runtime(state, session_id, cwd)) return std::shared_ptr<EarlyLaunch>{};
  // Never waited for: the launch under way may itself be waiting for the caller's unit.
  auto slot = LaunchSlot::if_free(state, session_id);
  // The slot, once taken, is held until this function returns, so an ordinary start of the same
  // session waits until the Pi is in the early map or has been given up.
  if (!slot) return std::shared_ptr<EarlyLaunch>{};
  // A live Pi idle in another folder would be respawned by the delivery: it is let go now, as the respawn does, so
  // that the next one starts beside the caller's work.
  bool was_subscribed = false;
  if (auto old = maybe_runtime(state, session_id)) {
    // Checked again now that the slot is held, because a runtime may have come up since the first
    // check. Retiring is the last condition on purpose of order: it changes the runtime, so it
    // must not happen when the folder already fits, and it fails if work has begun in the
    // meantime.
    if (same_folder(old->cwd(), cwd) || !old->retire_if_idle()) return std::shared_ptr<EarlyLaunch>{};
    state.log(
        "info", "sessions.runtime.respawn",
        fmt::format("Respawning live pi RPC runtime for session {} to switch cwd to {}", session_id, cwd.string()));
    // The old runtime is gone from here on, even if the spawn below fails; the session's next
    // ensure_runtime then starts from nothing.
    was_subscribed = let_go_of(state, session_id, std::move(old));
  }
  // Read through the caller's connection, so skills and permissions written in its still open unit
  // are seen.
  auto inputs = TESSELLAR_TRY(resolve_launch_inputs(state, &db, session_id));
  auto spawned =
      TESSELLAR_TRY(spawn_runtime(app, &db, cwd, session_dir, session_id, inputs, folder_ready, confinement));
  if (was_subscribed) spawned.runtime->set_subscribed(true);
  // Made before the spawned runtime is moved into the map, as its instance id is needed here.
  auto launch = std::make_shared<EarlyLaunch>(state, std::string(session_id), spawned.runtime->instance_id());
  std::shared_ptr<SessionRuntime> unkept;
  {
    auto& launches = state.part<Launches>();
    std::lock_guard lock(launches.mutex);
    // When the session already has an entry, try_emplace leaves its argument unmoved; that is what
    // makes it valid to take the runtime back out of it on the next line.
    auto [at, kept] = launches.early.try_emplace(std::string(session_id), std::move(spawned));
    if (!kept) unkept = std::move(spawned.runtime);
  }
  if (unkept) {
    // Ended outside the lock. The handle made above is destroyed on return and does not touch the
    // entry that was kept, since the instance ids differ.
    unkept->teardown_process();
    return std::shared_ptr<EarlyLaunch>{};
  }
  // The Pi now waits in the early map, unregistered and with its compaction answer unread. The
  // caller must keep this handle until the delivery has called ensure_runtime, or the Pi is ended.
  return launch;
}

// True when a delivery into this folder would not replace the runtime on account of its folder: it
// already runs there, or it is busy and cannot be replaced yet. Skills and tools are not compared
// here; ensure_runtime does that.
bool keeps_live_runtime(core::AppState& state, std::string_view session_id, const std::filesystem::path& cwd) {
  auto live = maybe_runtime(state, session_id);
  return live && (same_folder(live->cwd(), cwd) || live->is_busy());
}

core::Outcome<std::shared_ptr<SessionRuntime>> ensure_runtime(const core::AppHandle& app,
                                                              const std::filesystem::path& cwd,
                                                              const std::filesystem::path& session_dir,
                                                              std::string_view session_id) {
  // Without a connection, the session's data is read on connections opened for the purpose.
  return ensure_runtime(app, nullptr, cwd, session_dir, session_id);
}

// The single way for a delivery to get a runtime. It tries, in this order, the Pi started ahead,
// the registered runtime if it fits, and a new one; a registered runtime that does not fit is
// replaced when idle and reported as busy otherwise.
core::Outcome<std::shared_ptr<SessionRuntime>> ensure_runtime(const core::AppHandle& app,
                                                              const core::sqlite::Connection* db,
                                                              const std::filesystem::path& cwd,
                                                              const std::filesystem::path& session_dir,
                                                              std::string_view session_id) {
  auto& state = app.state();
  // Taking the Pi out of the map first makes this call its owner, so the EarlyLaunch can be
  // dropped at any time from now on without ending it.
  if (auto early = take_early(state, session_id)) {
    auto adopted = TESSELLAR_TRY(adopt_early(state, cwd, session_dir, session_id, std::move(*early)));
    if (adopted) return adopted;
  }
  // Resolved before the slot is claimed and before the old runtime is touched: a failure here
  // leaves a running Pi as it was.
  auto inputs = TESSELLAR_TRY(resolve_launch_inputs(state, db, session_id));
  const auto* plan = &inputs.plan;
  const auto* snapshot = &inputs.snapshot;

  // From here to the return no other launch of this session can run. A caller that waited at this
  // line finds the runtime of the launch before it in the registry on the next one, and usually
  // reuses it instead of starting a second Pi.
  LaunchSlot slot(state, session_id);
  std::shared_ptr<SessionRuntime> old = TESSELLAR_TRY(registered_runtime(state, session_id));
  // A closed runtime skips the whole comparison and is replaced below without a log line about
  // respawning.
  if (old && !old->closed()) {
    auto decision = decide_session_runtime_reuse(old->cwd(), cwd, old->skill_context_hash(), plan->context_hash,
                                                 old->auth_tool_snapshot_hash(), snapshot->hash, old->is_busy());
    // A delivery may start on the old runtime until the moment it is retired: then it is still busy.
    if (decision.kind == ReuseDecision::Kind::respawn && !old->retire_if_idle())
      decision.kind = ReuseDecision::Kind::reuse_while_busy;
    if (decision.kind == ReuseDecision::Kind::reuse) {
      state.log("info", "sessions.runtime.reuse",
                fmt::format("Reusing live pi RPC runtime for session {}", session_id));
      // Pending defaults stay pending while a run is active, because changing the model or the
      // thinking level would be refused then; a later call on the idle runtime applies them.
      if (!old->is_busy()) {
        if (auto pending = pi::take_pending_session_defaults(state, session_id)) {
          if (auto applied = apply_session_defaults_through(state, *old, *pending); !applied) {
            state.log(
                "warn", "sessions.runtime.defaults_failed",
                fmt::format("Session {} could not take its worker's model defaults: {}", session_id, applied.error()));
            // Unlike in finish_start, the runtime is not torn down: it was running before this
            // call and stays registered.
            return std::unexpected(std::move(applied.error()));
          }
        }
      }
      return old;
    }
    if (decision.kind == ReuseDecision::Kind::reuse_while_busy) {
      // Work asked for another folder, skills or tools never runs in this Pi: its caller holds it until the Pi is
      // idle, and the next call then respawns it.
      state.log("info", "sessions.runtime.respawn.waiting",
                fmt::format("Holding delivery for busy live pi RPC runtime for session {} until idle (cwd_changed={} "
                            "skills_changed={} auth_tools_changed={} desired_skill_context_hash={} "
                            "desired_auth_tool_snapshot_hash={})",
                            session_id, decision.cwd_changed, decision.skills_changed, decision.auth_tools_changed,
                            plan->context_hash, snapshot->hash));
      return core::failure(core::FailureCode::busy, std::string(runtime_elsewhere_text));
    }
    // By now the old runtime is retired and its replacement certain; what follows up to the log
    // line only explains it.
    std::vector<std::string> reasons;
    if (decision.cwd_changed) reasons.push_back("switch cwd to " + cwd.string());
    if (decision.skills_changed) reasons.push_back("apply new skill context " + plan->context_hash);
    if (decision.auth_tools_changed) reasons.push_back("apply new authorization/tool snapshot " + snapshot->hash);
    std::string joined;
    // A changed folder and changed skills are joined as "switch cwd to /b and apply new skill
    // context" followed by the hash.
    for (const auto& reason : reasons) joined += (joined.empty() ? "" : " and ") + reason;
    if (joined.empty()) joined = "refresh runtime";
    // The log target names one cause even when several apply: skills come before authorization,
    // and the plain target is left for a change of folder.
    const char* target = decision.skills_changed       ? "sessions.runtime.respawn.skills_changed"
                         : decision.auth_tools_changed ? "sessions.runtime.respawn.authorization_changed"
                                                       : "sessions.runtime.respawn";
    state.log("info", target, fmt::format("Respawning live pi RPC runtime for session {} to {}", session_id, joined));
  }
  // The registry entry is removed before the new Pi is spawned, so when the spawn fails the
  // session is left without a runtime and the next call starts afresh. The old one could not be
  // kept, as a retired runtime takes no more work.
  const bool was_subscribed = let_go_of(state, session_id, std::move(old));
  auto spawned = TESSELLAR_TRY(spawn_runtime(app, db, cwd, session_dir, session_id, inputs));
  // Set before the runtime is registered, so a followed session is never found unfollowed in
  // between.
  if (was_subscribed) spawned.runtime->set_subscribed(true);
  return finish_start(state, session_id, std::move(spawned));
}

}  // namespace tessellar::live
