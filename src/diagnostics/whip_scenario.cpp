/*
 * Writes the rows of a task in mid-flight, as if a role had taken it up and then gone quiet, and
 * can later move that task's last whip back in time. Seeding builds from the outside in: project,
 * role, workflow and task first, then a session, and then the instance, queue entry, assignment
 * and lane run that tie the task to it. Later steps use ids from earlier ones, so their order
 * matters, and the first failure ends the seeding. The second command works on any task with a
 * current lane assignment, not only a seeded one.
 */
#include "diagnostics/whip_scenario.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "access/role_instance_writes.hpp"
#include "access/role_queue_writes.hpp"
#include "access/roles.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/text.hpp"
#include "lanes/lane_assignments.hpp"
#include "pi/session_contexts.hpp"
#include "projects/projects.hpp"
#include "sessions/session_lifecycle.hpp"
#include "sessions/session_rows.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/assignment_writes.hpp"
#include "tasks/tasks.hpp"
#include "workflows/workflow_store.hpp"

namespace tessellar::diagnostics {
namespace {

std::string seconds_ago(int seconds) {
  return core::format_iso(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
}

}  // namespace

// Returns the ids a caller needs to follow the scenario. Each call creates its own project, role,
// workflow and task, so repeated calls do not reuse earlier rows.
core::Outcome<records::DebugTaskWhipScenario> debug_seed_idle_task_whip_scenario() {
  TESSELLAR_TRY(core::ensure_database_initialized());
  auto db = TESSELLAR_TRY(core::open_connection());

  records::ProjectUpsertInput project_input;
  project_input.name = "Whip Debug Project " + core::generate_uuid_hex();
  // The prefix is "WD" and four upper-cased hex digits: a generated value starting with 3fa9 gives
  // "WD3FA9".
  project_input.task_prefix = core::ascii_upper("WD" + core::generate_uuid_hex().substr(0, 4));
  project_input.description = "Seeded idle task whip debug scenario.";
  auto project = TESSELLAR_TRY(projects::create_project(db, project_input));

  records::RoleUpsertInput role_input;
  role_input.name = "Whip Worker " + core::generate_uuid_hex();
  role_input.capacity = 1;
  role_input.description = "Seeded role for automatic whip testing.";
  role_input.system_prompt = "You are a seeded test worker. Do not complete tasks automatically.";
  role_input.thinking_level = "medium";
  auto role = TESSELLAR_TRY(access::create_role(db, role_input));

  // Chosen here and not read back from the created workflow, because the task, queue entry,
  // assignment, lane run and session binding must all name this same lane. The lane object itself
  // is moved into the workflow input below, so this copy is the one to use afterwards.
  const std::string lane_id = "lane-" + core::generate_uuid_hex();
  records::WorkflowLaneInput lane;
  lane.id = lane_id;
  lane.key = "implement";
  lane.name = "Implement";
  lane.order = 0;
  lane.assigned_entity_type = "role";
  // Lane and task refer to the role by its slug, while the instance, queue entry, assignment and
  // session binding use its id. Mixing the two would still compile, as both are plain text.
  lane.assigned_entity_id = role.slug;
  lane.entry_prompt_template = "Stay assigned and wait for follow-up instructions.";
  lane.success_transition_type = "end";
  lane.failure_transition_type = "end";
  records::WorkflowUpsertInput workflow_input;
  workflow_input.name = "Whip Debug Flow " + core::generate_uuid_hex();
  workflow_input.description = "Single role lane for automatic whip testing.";
  workflow_input.lanes.push_back(std::move(lane));
  auto workflow = TESSELLAR_TRY(workflows::create_workflow(db, workflow_input));

  records::TaskUpsertInput task_input;
  task_input.title = "Seeded automatic whip task";
  task_input.description = "Task with an assigned idle role session that should be whipped automatically.";
  task_input.type = "task";
  // The task starts out in progress on the lane, matching the active assignment added further
  // down.
  task_input.status = records::task_status_name(records::TaskStatus::in_progress);
  task_input.priority = "P1";
  task_input.workflow_id = workflow.id;
  task_input.current_lane_id = lane_id;
  task_input.assignee_type = "role";
  task_input.assignee_id = role.slug;
  task_input.whip_max_attempts = 10;
  auto task = TESSELLAR_TRY(tasks::create_task(db, project.id, task_input));

  auto context = TESSELLAR_TRY(pi::session_context_for_project_id(project.id));
  const auto runtime_dir = context.project_runtime_root / "seeded-whip-runtime";
  std::error_code ec;
  // A folder that already exists is not an error here. The folder must be there before the session
  // is created, as it becomes the working directory of the session, the instance and the
  // assignment.
  std::filesystem::create_directories(runtime_dir, ec);
  if (ec) {
    return core::failure(
        fmt::format("Unable to create seeded whip runtime directory {}: {}", runtime_dir.string(), ec.message()));
  }

  sessions::SessionCreateContext create;
  create.project_id = project.id;
  create.title = "Seeded whip idle session";
  // Created standalone because the instance and assignment that a task session refers to do not
  // exist yet, and they in turn need this session's id. bind_session_context turns it into a task
  // session at the end.
  create.session_kind = "standalone";
  auto session = TESSELLAR_TRY(sessions::create_session_record(db, runtime_dir, context.sessions_dir, create));
  // Refers into `session`, which must therefore stay in place and unmoved until the function
  // returns.
  const std::string& session_id = session.record.id;

  const std::string now = core::now_iso();
  const std::string earlier = seconds_ago(20);
  // These ids are made before any of the rows because the rows point at each other: the instance
  // names its queue entry, and claiming that entry names the instance.
  const std::string queue_id = "queue-" + core::generate_uuid_hex();
  const std::string instance_id = "instance-" + core::generate_uuid_hex();
  const std::string assignment_id = "task-assignment-" + core::generate_uuid_hex();
  const std::string cwd = runtime_dir.string();

  records::RoleInstance instance;
  instance.id = instance_id;
  instance.role_id = role.id;
  instance.display_name = role.name;
  instance.current_queue_entry_id = queue_id;
  instance.session_id = session_id;
  instance.worktree_path = cwd;
  instance.created_at = instance.updated_at = now;
  // The instance counts as running although its session will be idle: the worker still holds the
  // task but is doing nothing.
  if (auto done = access::role_instance_writes::insert(db, instance, records::RoleInstanceStatus::running); !done) {
    return core::with_context(done.error(), "Unable to seed role instance for task whip scenario");
  }
  // Queued, then claimed by the instance: an entry is only ever made queued.
  records::RoleQueueEntry entry;
  entry.id = queue_id;
  entry.role_id = role.id;
  entry.source_type = "workflow_lane";
  entry.source_task_id = task.id;
  entry.source_workflow_id = workflow.id;
  entry.source_lane_id = lane_id;
  entry.title = fmt::format("{} \u00b7 {}", task.number, task.title);
  entry.entry_prompt = "Seeded whip prompt";
  entry.created_at = entry.updated_at = now;
  if (auto done = access::role_queue_writes::insert(db, entry); !done) {
    return core::with_context(done.error(), "Unable to seed role queue entry for task whip scenario");
  }
  if (auto done = access::role_queue_writes::claim(db, queue_id, instance_id, now); !done) {
    return core::with_context(done.error(), "Unable to seed role queue entry for task whip scenario");
  }
  records::TaskLaneAssignment seeded;
  seeded.id = assignment_id;
  seeded.task_id = task.id;
  seeded.workflow_id = workflow.id;
  seeded.lane_id = lane_id;
  seeded.worker_type = "role";
  seeded.worker_id = role.id;
  seeded.status = records::LaneAssignmentStatus::active;
  seeded.session_id = session_id;
  seeded.runtime_cwd = cwd;
  seeded.role_queue_entry_id = queue_id;
  seeded.role_instance_id = instance_id;
  seeded.prompt = "Seeded idle assignment prompt";
  // The assignment and its lane run begin 20 seconds in the past, while the instance and queue
  // entry carry the current time.
  seeded.started_at = seeded.created_at = seeded.updated_at = earlier;
  if (auto done = tasks::assignment_writes::insert(db, seeded); !done)
    return core::with_context(done.error(), "Unable to seed task lane assignment for task whip scenario");
  const std::string run_id = "lane-run-" + core::generate_uuid_hex();
  // The run stays open, with no completion time. Values bind by position, so the arguments must
  // keep the order of ?1 to ?5; `earlier` gives it the same start as the assignment.
  if (auto done = core::sql::write(db,
                                   "INSERT INTO task_lane_runs (id, task_id, lane_id, session_id, result, notes, "
                                   "started_at, completed_at) VALUES (?1, ?2, ?3, ?4, 'needs_user', NULL, ?5, NULL)",
                                   run_id, task.id, lane_id, session_id, earlier);
      !done) {
    return core::with_context(done.error(), "Unable to seed lane run for task whip scenario");
  }

  sessions::SessionBindContext bind;
  bind.project_id = project.id;
  bind.session_kind = "task_assignment";
  bind.worker_type = "role";
  bind.worker_id = role.id;
  bind.role_instance_id = instance_id;
  bind.task_id = task.id;
  bind.workflow_id = workflow.id;
  bind.lane_id = lane_id;
  bind.assignment_id = assignment_id;
  bind.runtime_cwd = runtime_dir;
  TESSELLAR_TRY(sessions::bind_session_context(db, session_id, bind));
  // Binding marks the row active, as for a worker about to run; the scenario's worker has already fallen idle, and
  // the whip step only takes up an idle session.
  TESSELLAR_TRY(sessions::update_session_runtime_status(db, session_id, "idle"));

  // Filled by position, so the order here must follow the record's fields; two ids swapped by
  // mistake would not be noticed by the compiler.
  return records::DebugTaskWhipScenario{project.id, project.name, role.id, task.id, session_id};
}

core::Outcome<void> debug_expire_task_whip_cooldown(std::string_view task_id) {
  TESSELLAR_TRY(core::ensure_database_initialized());
  auto db = TESSELLAR_TRY(core::open_connection());
  auto assignment = TESSELLAR_TRY(tasks::assignment_reads::get_current_lane_assignment(db, task_id));
  // Without a current assignment there is no row to hold a whip time, so the call fails with
  // wrong_state and writes nothing.
  if (!assignment) {
    return core::failure(core::FailureCode::wrong_state,
                         fmt::format("Task {} does not have an active lane assignment", task_id));
  }
  // Counted back from the moment of the call: at 12:01:01 the stored time is 12:00:00.
  const std::string expired = seconds_ago(61);
  return tasks::assignment_writes::set_last_whip_at(db, assignment->id, expired);
}

}  // namespace tessellar::diagnostics
