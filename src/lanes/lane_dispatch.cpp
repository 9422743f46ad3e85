#include "lanes/lane_dispatch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <future>
#include <system_error>
#include <variant>

#include "access/agent_queue.hpp"
#include "access/agents.hpp"
#include "access/command_authorization.hpp"
#include "access/role_queue.hpp"
#include "access/roles.hpp"
#include "access/tool_catalog.hpp"
#include "agents_runtime/agent_dispatch.hpp"
#include "agents_runtime/role_dispatch.hpp"
#include "core/app_state.hpp"
#include "core/ids.hpp"
#include "core/session_tracking.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "lanes/assignment_runs.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/lane_claims.hpp"
#include "lanes/lane_prompt.hpp"
#include "lanes/lane_stale.hpp"
#include "lanes/lane_transitions.hpp"
#include "lanes/lane_workspaces.hpp"
#include "live/lane_confinement.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "projects/repositories.hpp"
#include "records/agents.hpp"
#include "records/tasks.hpp"
#include "records/workflows.hpp"
#include "sessions/session_lifecycle.hpp"
#include "tasks/agent_task_context.hpp"
#include "tasks/assignment_writes.hpp"
#include "tasks/task_file_references.hpp"
#include "tasks/task_repositories.hpp"
#include "tasks/task_views.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::lanes {

namespace fs = std::filesystem;
using core::sqlite::Connection;

namespace {

// What a dispatch made outside the database, for its failure to take back, and the Pi it started for its caller.
struct DispatchStarted {
  std::optional<fs::path> session_file;
  std::shared_ptr<live::EarlyLaunch> pi;
};

struct DispatchInputs {
  const Connection& db;
  const fs::path& workspace;
  const fs::path& sessions_dir;
  const tasks::TaskLaneState& task;
  const records::WorkflowDefinition& workflow;
  const records::WorkflowLane& lane;
  std::string assignment_id;
  std::string time;
  const core::AppHandle& app;
  bool live_busy_test;  // off for a dispatch from the stores
  bool start_pi;        // the worker's Pi is spawned inside the unit, for the caller's run start to take
  DispatchStarted& started;
};

// What agent dispatch leaves for after the commit.
struct AgentFollowOn {
  std::string session_id;
  records::AgentDefinition agent;
};

std::string entry_title(const records::TaskSummary& task) {
  return fmt::format("{} · {}", task.number, task.title);
}

std::optional<std::string> trimmed_prompt(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = core::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

core::Outcome<std::string> id_by_slug(const Connection& db, std::string_view table, std::string_view noun,
                                      std::string_view slug) {
  auto found = core::sql::read_text(db, fmt::format("SELECT id FROM {} WHERE slug = ?1 LIMIT 1", table), slug);
  if (!found) return core::with_context(found.error(), fmt::format("Unable to query {} slug {}", noun, slug));
  if (!*found)
    return core::failure(
        core::FailureCode::not_found,
        fmt::format("{}{} {} was not found", static_cast<char>(core::ascii_upper(noun[0])), noun.substr(1), slug));
  return **found;
}

core::Outcome<fs::path> managed_path(const Connection& db, std::string_view repository_id) {
  auto repository = TESSELLAR_TRY(projects::get_repository(db, repository_id));
  if (!repository.repository_path) return fs::path{};
  return fs::path(*repository.repository_path);
}

core::Outcome<fs::path> resolve_workspace_path(const Connection& db, const tasks::TaskLaneState& task,
                                               const fs::path& fallback) {
  if (task.repository_id) {
    auto path = TESSELLAR_TRY(managed_path(db, *task.repository_id));
    if (path.empty())
      return core::failure(
          fmt::format("Task {} references repository {} but it does not have a managed repository path", task.id,
                      *task.repository_id));
    return path;
  }
  // Only when the task names no repository of its own: the first referenced file's repository with a managed path.
  // Only their repositories are asked: the rows as stored, without looking the files up on disk.
  auto references = TESSELLAR_TRY(tasks::load_task_file_reference_rows(db, task.id));
  for (const auto& reference : references) {
    auto path = TESSELLAR_TRY(managed_path(db, reference.repository_id));
    if (!path.empty()) return path;
  }
  return fallback;
}

TaskLaneAssignment base_assignment(const DispatchInputs& in, std::string_view worker_type, std::string worker_id,
                                   std::string prompt) {
  TaskLaneAssignment a;
  a.id = in.assignment_id;
  a.task_id = in.task.id;
  a.workflow_id = in.workflow.id;
  a.lane_id = in.lane.id;
  a.worker_type = std::string(worker_type);
  a.worker_id = std::move(worker_id);
  a.status = records::LaneAssignmentStatus::queued;
  a.prompt = std::move(prompt);
  a.started_at = a.created_at = a.updated_at = in.time;
  return a;
}

// The tools a session issued to the actor offers (the same list its process is started with), for the lane prompt;
// none (the prompt's own lines) when they cannot be read.
std::optional<std::vector<OfferedTool>> offered_tools(const Connection& db, std::string_view actor_type,
                                                      std::string_view actor_id) {
  auto tools =
      live::runtime_tools_for_actor(db, records::AuthorizationContext{std::string(actor_type), std::string(actor_id)});
  if (!tools) return std::nullopt;
  std::vector<OfferedTool> offered;
  for (const auto& tool : *tools) offered.push_back({tool.name, tool.description});
  return offered;
}

// The agent's own directory: its recorded one, else the dispatch's workspace. A task's worktree recorded there by
// an earlier lane is no directory of the agent's: that task's cleanup removes it.
std::string agent_runtime_dir(const records::AgentRuntimeState& state, const fs::path& workspace) {
  if (state.runtime_cwd && !tasks::task_workspace_root_of_worktree(*state.runtime_cwd)) return *state.runtime_cwd;
  return workspace.string();
}

// The tools a lane's worker ends its lane with. A worker that may call none of them could only be whipped.
constexpr std::array<std::string_view, 3> lane_completion_tools{"complete_lane_as_success", "complete_lane_as_failure",
                                                                "request_user_intervention"};

// A worker that lacks a permission one of the lane's completion tools needs (the catalogue names it) is refused
// before anything is written, naming the worker and what it lacks.
core::Outcome<void> require_lane_permissions(const Connection& db, std::string_view actor_type,
                                             std::string_view actor_id, std::string_view worker_label,
                                             std::string_view name, std::string_view slug,
                                             std::string_view settings_page, const DispatchInputs& in) {
  auto allowed = TESSELLAR_TRY(
      access::list_allowed_tools(db, records::AuthorizationContext{std::string(actor_type), std::string(actor_id)}));
  std::vector<std::string> tools, permissions;
  for (const auto& entry : access::tool_catalog()) {
    if (std::find(lane_completion_tools.begin(), lane_completion_tools.end(), entry.name) ==
        lane_completion_tools.end())
      continue;
    if (std::any_of(allowed.begin(), allowed.end(), [&](const auto& tool) { return tool.name == entry.name; }))
      continue;
    tools.emplace_back(entry.name);
    if (std::find(permissions.begin(), permissions.end(), entry.required_permission) == permissions.end())
      permissions.emplace_back(entry.required_permission);
  }
  if (permissions.empty()) return {};
  return core::failure(
      core::FailureCode::forbidden,
      fmt::format("{} {} ({}) cannot work lane {} of task {}: it lacks {}, which the lane's completion tools ({}) "
                  "need. Grant {} through a policy or the {}'s direct permissions in Settings > {}, then dispatch "
                  "the task again.",
                  worker_label, name, slug, in.lane.name, in.task.number, fmt::join(permissions, ", "),
                  fmt::join(tools, ", "), permissions.size() == 1 ? "it" : "them", actor_type, settings_page));
}

// The main session's live state: a run registered or a prompt or control operation under way.
bool session_busy(core::AppState& state, std::string_view session_id) {
  if (state.sessions().is_session_running(session_id).value_or(false)) return true;
  auto runtime = live::maybe_runtime(state, session_id);
  return runtime && (runtime->has_active_prompt() || runtime->has_active_control_operation());
}

// Work already waiting for the agent goes first: a lane dispatched while the agent's session frees up joins the
// queue behind it, and the queue's next delivery takes them in order.
core::Outcome<bool> prompt_queued_for_agent(const Connection& db, std::string_view project_id,
                                            std::string_view agent_id) {
  auto entries = TESSELLAR_TRY(access::list_agent_queue_entries_for_project(db, project_id, std::string(agent_id)));
  return std::any_of(entries.begin(), entries.end(), [](const records::AgentQueueEntry& entry) {
    return entry.status == records::AgentQueueEntryStatus::queued && entry.delivery_mode == "prompt";
  });
}

// The worktree's git joined. With a session to start Pi for, the lane's Pi is spawned as soon as its folder, its
// session and what it reads at start (its skills and tools, resolved from the bound session) exist, so that it starts
// while the dispatch commits and its run is prepared; all but the process start itself goes on beside the git. A Pi
// that cannot be started here is started by the run as before, which reports why.
core::Outcome<void> finish_worktrees(const DispatchInputs& in, std::future<core::Outcome<void>>& worktrees,
                                     live::ConfinementHead& confinement, const std::string* session_id,
                                     const std::string& work_dir) {
  if (!session_id) return worktrees.get();
  std::optional<core::Outcome<void>> made;
  const auto folder_ready = [&]() -> core::Outcome<void> {
    made = worktrees.get();
    return *made;
  };
  fs::path session_dir = in.sessions_dir;
  if (auto context = pi::find_session_context_for_session(in.db, *session_id)) session_dir = context->sessions_dir;
  auto launched =
      live::launch_runtime_early(in.app, in.db, work_dir, session_dir, *session_id, folder_ready, &confinement);
  if (!made) made = worktrees.get();
  TESSELLAR_TRY(std::move(*made));
  if (!launched) {
    in.app.state().log("info", "task.dispatch.early_pi",
                       fmt::format("Task {} worker session {} is started with its run instead: {}", in.task.id,
                                   *session_id, launched.error().text));
    return {};
  }
  in.started.pi = std::move(*launched);
  return {};
}

core::Outcome<TaskLaneAssignment> dispatch_agent_lane(const DispatchInputs& in,
                                                      std::optional<AgentFollowOn>& follow_on) {
  if (!in.lane.assigned_entity_id)
    return core::failure(fmt::format("Lane {} is missing an agent reference", in.lane.name));
  const std::string& slug = *in.lane.assigned_entity_id;
  auto agent_id = TESSELLAR_TRY(id_by_slug(in.db, "agents", "agent", slug));
  auto agent = TESSELLAR_TRY(access::get_agent(in.db, agent_id));
  if (agent.scope != "global" && agent.project_id != in.task.project_id)
    return core::failure(fmt::format("Agent {} is not available in project {}", slug, in.task.project_id));
  TESSELLAR_TRY(require_lane_permissions(in.db, "agent", agent.id, "Agent", agent.name, agent.slug, "Agents", in));
  WorkerPromptContext worker{agent.name, agent.slug, trimmed_prompt(agent.system_prompt),    std::nullopt, "agent",
                             "agent",    agent.id,   offered_tools(in.db, "agent", agent.id)};
  auto overlay = TESSELLAR_TRY(load_worker_overlay_prompt(in.db, in.task.project_id, "agent", agent.slug));
  worker.overlay_prompt = overlay;
  auto runtime_state =
      TESSELLAR_TRY(access::ensure_agent_runtime_state_for_project(in.db, in.task.project_id, agent.id));
  const std::string state_project = runtime_state.project_id;
  const std::string runtime_dir = agent_runtime_dir(runtime_state, in.workspace);
  auto context = TESSELLAR_TRY(tasks::get_agent_task_context(in.db, in.task));
  auto cwd = TESSELLAR_TRY(resolve_lane_workspace_cwd(in.db, in.workspace, context, in.lane, runtime_dir));
  // The worktree's git runs beside the database work below, none of which reads the worktree: only the Pi spawned
  // at the end works in it. An early return waits for it.
  auto worktrees =
      std::async(std::launch::async, [&context, &cwd] { return ensure_task_repository_workspaces(context, cwd); });
  // So is the head of the lane's rule set, for the Pi spawned at the end: none where the lane goes to the agent's live
  // Pi or waits behind its work, since the dispatch would wait for a head it never uses.
  live::ConfinementHead confinement;
  // The agent's state keeps its base directory; the lane is worked where its prompt says.
  const std::string work_dir = lane_runtime_cwd(context, in.lane, cwd);
  const bool queue_ahead = TESSELLAR_TRY(prompt_queued_for_agent(in.db, in.task.project_id, agent.id));
  const bool may_spawn = in.start_pi && !queue_ahead && !runtime_state.current_queue_entry_id &&
                         runtime_state.status != "running" &&
                         !(runtime_state.main_session_id &&
                           live::keeps_live_runtime(in.app.state(), *runtime_state.main_session_id, work_dir));
  if (may_spawn) {
    if (auto root = core::default_tessellar_root()) confinement = live::ConfinementHead::start(*root);
  }

  auto create_main = [&](const fs::path& where) -> core::Outcome<std::string> {
    sessions::SessionCreateContext create;
    create.title = fmt::format("{} main session", agent.name);
    create.session_kind = "agent_main";
    create.project_id = in.task.project_id;
    create.agent_id = agent.id;
    create.worker_type = "agent";
    create.worker_id = agent.id;
    create.runtime_cwd = where.string();
    auto stored = TESSELLAR_TRY(sessions::create_session_record(in.db, where, in.sessions_dir, create));
    in.started.session_file = stored.path;
    return stored.record.id;
  };
  core::Outcome<std::string> main_session = core::failure(std::string());
  if (!runtime_state.main_session_id)
    main_session = create_main(runtime_dir);
  else if (pi::find_session_context_for_session(in.db, *runtime_state.main_session_id))
    main_session = *runtime_state.main_session_id;
  else
    main_session = create_main(in.workspace);
  if (!main_session) return std::unexpected(main_session.error());

  const std::string prompt = build_lane_prompt(in.db, context, in.workflow, in.lane, cwd, work_dir, worker);
  const bool busy =
      queue_ahead || runtime_state.current_queue_entry_id || runtime_state.status == "running" ||
      (in.live_busy_test && session_busy(in.app.state(), *main_session)) ||
      TESSELLAR_TRY(agents_runtime::session_holds_another_lane(in.db, *main_session, in.task.id, in.lane.id));
  records::AgentQueueEntryInput entry_input{agent.id,   "workflow_lane", in.task.id,           in.workflow.id,
                                            in.lane.id, "prompt",        entry_title(in.task), prompt};
  auto entry = TESSELLAR_TRY(access::enqueue_agent_work_for_project(in.db, in.task.project_id, entry_input));

  TaskLaneAssignment assignment = base_assignment(in, "agent", agent.id, prompt);
  if (!busy) {
    TESSELLAR_TRY(access::update_agent_runtime_dispatch_state_for_project(
        in.db, state_project, agent.id, runtime_state.status, *main_session, runtime_dir,
        runtime_state.current_queue_entry_id, runtime_state.last_error));
    TESSELLAR_TRY(ensure_lane_run(in.db, in.task.id, in.lane.id, *main_session, in.time));
    auto dispatched =
        access::mark_agent_queue_entry_dispatched(in.db, entry.id, *main_session, core::generate_id("agent-queue-run"));
    if (!dispatched) return std::unexpected(dispatched.error());
    if (!*dispatched) return core::failure(fmt::format("Unable to mark agent queue entry {} dispatched", entry.id));
    TESSELLAR_TRY(access::update_agent_runtime_dispatch_state_for_project(
        in.db, state_project, agent.id, "running", *main_session, runtime_dir, entry.id, std::nullopt));
    assignment.status = records::LaneAssignmentStatus::active;
    assignment.session_id = *main_session;
    assignment.runtime_cwd = work_dir;
  }
  TESSELLAR_TRY(tasks::assignment_writes::insert(in.db, assignment));
  if (!busy) {
    TESSELLAR_TRY(tasks::mark_prompt_comments_read(in.db, assignment));
    sessions::SessionBindContext bind;
    bind.project_id = in.task.project_id;
    bind.task_id = in.task.id;
    bind.workflow_id = in.workflow.id;
    bind.lane_id = in.lane.id;
    bind.assignment_id = assignment.id;
    bind.session_kind = "agent_main";
    bind.worker_type = "agent";
    bind.worker_id = agent.id;
    bind.agent_id = agent.id;
    bind.runtime_cwd = fs::path(work_dir);
    // The work goes on without the binding: it only feeds the session views.
    (void)sessions::bind_session_context(in.db, *main_session, bind);
  }
  TESSELLAR_TRY(
      finish_worktrees(in, worktrees, confinement, !busy && in.start_pi ? &*main_session : nullptr, work_dir));
  follow_on = AgentFollowOn{*main_session, std::move(agent)};
  return assignment;
}

core::Outcome<TaskLaneAssignment> dispatch_role_lane(const DispatchInputs& in) {
  if (!in.lane.assigned_entity_id)
    return core::failure(fmt::format("Lane {} is missing a role reference", in.lane.name));
  const std::string& slug = *in.lane.assigned_entity_id;
  auto role_id = TESSELLAR_TRY(id_by_slug(in.db, "roles", "role", slug));
  auto role = TESSELLAR_TRY(access::get_role(in.db, role_id));
  TESSELLAR_TRY(require_lane_permissions(in.db, "role", role.id, "Role", role.name, role.slug, "Roles", in));
  WorkerPromptContext worker{role.name, role.slug, trimmed_prompt(role.system_prompt),   std::nullopt, "role",
                             "role",    role.id,   offered_tools(in.db, "role", role.id)};
  auto overlay = TESSELLAR_TRY(load_worker_overlay_prompt(in.db, in.task.project_id, "role", role.slug));
  worker.overlay_prompt = overlay;
  auto context = TESSELLAR_TRY(tasks::get_agent_task_context(in.db, in.task));
  std::optional<std::string> entry_cwd;
  if (!lane_uses_separate_worktree(in.lane)) {
    auto cwd = TESSELLAR_TRY(resolve_lane_workspace_cwd(in.db, in.workspace, context, in.lane, std::nullopt));
    entry_cwd = cwd;
  }
  const std::string entry_prompt =
      build_lane_prompt(in.db, context, in.workflow, in.lane, entry_cwd, entry_cwd, worker);
  records::RoleQueueEntryInput entry_input{role.id,    "workflow_lane",      in.task.id,          in.workflow.id,
                                           in.lane.id, entry_title(in.task), in.task.description, entry_prompt};
  auto entry = TESSELLAR_TRY(access::enqueue_role_work(in.db, entry_input));
  TESSELLAR_TRY(agents_runtime::dispatch_role_queue(in.app.state(), in.db, in.workspace, in.sessions_dir, role.id));
  auto reread = TESSELLAR_TRY(access::get_role_queue_entry(in.db, entry.id));

  std::optional<records::RoleInstance> instance;
  if (reread.assigned_instance_id) {
    auto loaded = TESSELLAR_TRY(access::get_role_instance(in.db, *reread.assigned_instance_id));
    if (loaded.worktree_path) TESSELLAR_TRY(ensure_task_repository_workspaces(context, *loaded.worktree_path));
    instance = std::move(loaded);
  }
  // The role's queue writes only its own rows (instances, entries, sessions) and folders: the task's context read
  // above still stands for the prompt.
  const std::optional<std::string> own_cwd = instance ? instance->worktree_path : std::nullopt;
  // The instance's session offers the instance's tools.
  if (instance) worker.offered_tools = offered_tools(in.db, "role_instance", instance->id);
  TaskLaneAssignment assignment = base_assignment(
      in, "role", role.id, build_lane_prompt(in.db, context, in.workflow, in.lane, own_cwd, own_cwd, worker));
  assignment.role_queue_entry_id = entry.id;
  if (instance) {
    assignment.status = records::LaneAssignmentStatus::active;
    assignment.session_id = instance->session_id;
    assignment.runtime_cwd = instance->worktree_path;
    assignment.role_instance_id = instance->id;
  }
  TESSELLAR_TRY(tasks::assignment_writes::insert(in.db, assignment));
  if (assignment.session_id) {
    TESSELLAR_TRY(tasks::mark_prompt_comments_read(in.db, assignment));
    TESSELLAR_TRY(ensure_lane_run(in.db, in.task.id, in.lane.id, *assignment.session_id, in.time));
    sessions::SessionBindContext bind;
    bind.project_id = in.task.project_id;
    bind.task_id = in.task.id;
    bind.workflow_id = in.workflow.id;
    bind.lane_id = in.lane.id;
    bind.assignment_id = assignment.id;
    bind.session_kind = "role_instance";
    bind.worker_type = "role";
    bind.worker_id = role.id;
    bind.role_instance_id = assignment.role_instance_id;
    if (assignment.runtime_cwd) bind.runtime_cwd = fs::path(*assignment.runtime_cwd);
    (void)sessions::bind_session_context(in.db, *assignment.session_id, bind);
  }
  return assignment;
}

// The dispatch's writes, in the unit the entry point holds. The lane's state is read here once, on the unit's
// connection; the project's directories too when the caller names none.
core::Outcome<LaneDispatch> dispatch_in_unit(const Connection& db, const std::optional<ProjectPaths>& given,
                                             std::string_view task_id, const core::AppHandle& app, bool live_busy_test,
                                             bool start_pi, DispatchStarted& started,
                                             std::optional<AgentFollowOn>& follow_on) {
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  if (!task.workflow_id) return core::failure(fmt::format("Task {} is missing a workflow", task_id));
  auto workflow = TESSELLAR_TRY(workflows::get_workflow(db, *task.workflow_id));
  auto lane = TESSELLAR_TRY(resolve_task_lane(workflow, task));
  ProjectPaths paths;
  if (given) {
    paths = *given;
  } else {
    auto project = TESSELLAR_TRY(pi::session_context_for_project_id(db, task.project_id));
    paths = {project.project_runtime_root, project.sessions_dir};
  }
  auto workspace = TESSELLAR_TRY(resolve_workspace_path(db, task, paths.runtime_root));
  if (task.archived)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Task {} is archived and cannot be dispatched", task_id));
  if (task.status == records::TaskStatus::blocked)
    return core::failure(fmt::format("Task {} is blocked and cannot be dispatched until it becomes runnable", task_id));
  if (task.dependency_blocked)
    return core::failure(fmt::format("Task {} is blocked by unresolved dependencies or unfinished subtasks", task_id));
  if (lane.assigned_entity_type == "user")
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Task {} is currently in user-owned lane {} and cannot be dispatched to runtime",
                                     task_id, lane.name));

  auto existing = TESSELLAR_TRY(find_open_assignment_for_task_lane(db, task.id, lane.id));
  if (existing) {
    auto stale = TESSELLAR_TRY(stale_assignment_reason_with_options(db, *existing, task, false));
    if (!stale) {
      TESSELLAR_TRY(tasks::assignment_writes::cancel_duplicates_of_task_lane(
          db, task.id, lane.id, existing->id, "Removed duplicate open task lane assignment", core::now_iso()));
      return LaneDispatch{std::move(*existing), false, {}, {}, paths.sessions_dir};
    }
    TESSELLAR_TRY(clear_task_runtime_claims_preserving_status(db, task, stale));
    // Every open assignment of the task was canceled with its claims: the task holds no current one now.
    task.active_lane_assignment.reset();
    task.stored_assignment_status.reset();
    task.active_lane_assignment_status.reset();
  }

  const DispatchInputs in{
      db,  workspace,      paths.sessions_dir, task,   workflow, lane, new_assignment_id(), core::now_iso(),
      app, live_busy_test, start_pi,           started};
  core::Outcome<TaskLaneAssignment> made = core::failure(std::string());
  if (lane.assigned_entity_type == "role")
    made = dispatch_role_lane(in);
  else if (lane.assigned_entity_type == "agent")
    made = dispatch_agent_lane(in, follow_on);
  else
    return core::failure(fmt::format("Unsupported lane worker type: {}", lane.assigned_entity_type));
  if (!made) return std::unexpected(made.error());
  TESSELLAR_TRY(sync_task_lane_owner(db, task, lane));
  return LaneDispatch{std::move(*made), true, {}, {}, paths.sessions_dir};
}

}  // namespace

core::Outcome<records::WorkflowLane> resolve_task_lane(const records::WorkflowDefinition& workflow,
                                                       const records::TaskSummary& task) {
  if (!task.current_lane_id) {
    const records::WorkflowLane* first = nullptr;
    for (const auto& lane : workflow.lanes)
      if (!first || lane.order < first->order) first = &lane;
    if (!first) return core::failure(fmt::format("Workflow {} has no lanes", workflow.id));
    return *first;
  }
  for (const auto& lane : workflow.lanes)
    if (lane.id == *task.current_lane_id) return lane;
  return core::failure(core::FailureCode::not_found,
                       fmt::format("Current lane {} was not found in workflow {}", *task.current_lane_id, workflow.id));
}

core::Outcome<void> sync_task_lane_owner(const Connection& db, const records::TaskSummary& task,
                                         const records::WorkflowLane& lane) {
  auto done =
      core::sql::write(db,
                       "UPDATE tasks SET workflow_id = ?2, current_lane_id = ?3, assignee_type = ?4, assignee_id = "
                       "?5, status = ?7, updated_at = ?6 WHERE id = ?1",
                       task.id, task.workflow_id, lane.id, lane.assigned_entity_type, lane.assigned_entity_id,
                       core::now_iso(), records::TaskStatus::in_progress);
  if (!done) return core::with_context(done.error(), fmt::format("Unable to update task {} lane owner", task.id));
  return {};
}

namespace {

core::Outcome<LaneDispatch> dispatch_lane(const Connection& db, const std::optional<ProjectPaths>& paths,
                                          std::string_view task_id, const core::AppHandle& app, bool live_busy_test,
                                          bool start_pi) {
  std::optional<AgentFollowOn> follow_on;
  DispatchStarted started;
  // Only a unit of its own is committed before the caller starts the run: inside the caller's, no Pi is started.
  start_pi = start_pi && !db.in_transaction();
  core::Outcome<LaneDispatch> dispatched = core::failure(std::string());
  {
    // The write lock is the claim: a second dispatch of the lane waits here and then finds this one's assignment.
    auto unit = core::sqlite::WriteUnit::begin(db, "lane_dispatch", core::sqlite::Transaction::Kind::immediate);
    if (!unit)
      return core::with_context(unit.error(), fmt::format("Unable to start lane dispatch for task {}", task_id));
    dispatched = dispatch_in_unit(db, paths, task_id, app, live_busy_test, start_pi, started, follow_on);
    if (dispatched) {
      if (auto committed = unit->commit(); !committed) dispatched = std::unexpected(std::move(committed.error()));
    }
  }
  if (!dispatched) {
    // Taken back with the unit: the Pi started for the session, and the file of a session the unit made.
    started.pi.reset();
    std::error_code ignored;
    if (started.session_file) fs::remove(*started.session_file, ignored);
    return dispatched;
  }
  dispatched->early_pi = std::move(started.pi);
  // Kept for the Pi the lane's prompt starts in the lane's own folder: a Pi started for them here would run in
  // another folder, and the lane's start would replace it under its first delivery.
  if (follow_on && dispatched->created)
    agents_runtime::queue_agent_session_defaults(app.state(), follow_on->session_id, follow_on->agent);
  return dispatched;
}

}  // namespace

core::Outcome<LaneDispatch> dispatch_task_lane_in_transaction(const Connection& db, const fs::path& workspace_path,
                                                              const fs::path& sessions_dir, std::string_view task_id,
                                                              const core::AppHandle& app) {
  return dispatch_lane(db, ProjectPaths{workspace_path, sessions_dir}, task_id, app, true, false);
}

core::Outcome<LaneDispatch> dispatch_task_lane_starting_pi(const Connection& db, std::string_view task_id,
                                                           const core::AppHandle& app) {
  return dispatch_lane(db, std::nullopt, task_id, app, true, true);
}

core::Outcome<records::TaskLaneAssignment> hold_lane_for_user(const Connection& db, std::string_view task_id,
                                                              std::string_view reason) {
  auto unit =
      TESSELLAR_TRY(core::sqlite::WriteUnit::begin(db, "lane_hold", core::sqlite::Transaction::Kind::immediate));
  auto task = TESSELLAR_TRY(tasks::get_task_lane_state(db, task_id));
  if (!task.workflow_id) return core::failure(fmt::format("Task {} is missing a workflow", task_id));
  auto workflow = TESSELLAR_TRY(workflows::get_workflow(db, *task.workflow_id));
  auto lane = TESSELLAR_TRY(resolve_task_lane(workflow, task));
  const bool role = lane.assigned_entity_type == "role";
  if ((!role && lane.assigned_entity_type != "agent") || !lane.assigned_entity_id)
    return core::failure(fmt::format("Lane {} has no worker to hold for the user", lane.name));
  auto worker_id =
      TESSELLAR_TRY(id_by_slug(db, role ? "roles" : "agents", role ? "role" : "agent", *lane.assigned_entity_id));
  TaskLaneAssignment held;
  held.id = new_assignment_id();
  held.task_id = task.id;
  held.workflow_id = workflow.id;
  held.lane_id = lane.id;
  held.worker_type = lane.assigned_entity_type;
  held.worker_id = std::move(worker_id);
  held.status = records::LaneAssignmentStatus::awaiting_user_intervention;
  held.pending_outcome = "needs_user";
  held.completion_summary = held.completion_notes = std::string(reason);
  held.started_at = held.created_at = held.updated_at = core::now_iso();
  TESSELLAR_TRY(tasks::assignment_writes::insert(db, held));
  TESSELLAR_TRY(move_task_to_user_review(db, task.id, lane.id, held.updated_at));
  TESSELLAR_TRY(unit.commit());
  return held;
}

core::Outcome<LaneDispatch> dispatch_task_lane_from_stores(const Connection& db, const fs::path& workspace_path,
                                                           const fs::path& sessions_dir, std::string_view task_id,
                                                           const core::AppHandle& app) {
  return dispatch_lane(db, ProjectPaths{workspace_path, sessions_dir}, task_id, app, false, false);
}

}  // namespace tessellar::lanes
