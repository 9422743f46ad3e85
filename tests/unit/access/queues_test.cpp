// The role and agent work queues: input checks, stale lane sources, de-duplication, counts and runtime states.
#include <gtest/gtest.h>

#include "access/agent_queue.hpp"
#include "access/lane_source.hpp"
#include "access/role_queue.hpp"
#include "core/text_pattern.hpp"
#include "unit/access/access_fixture.hpp"

namespace {

using namespace tessellar;

// Seeds one workflow with a role's lane and a user's lane, a ready task in the role's lane, a live
// and an archived role, and agents that are global, bound to project-p, or archived. The static
// builders return input that enqueues successfully against this seed, so a test changes one field
// and knows which check it has hit. Changing a seeded row can therefore shift what several tests
// prove.
class QueuesTest : public tessellar::testing::AccessDatabaseTest {
 protected:
  void SetUp() override {
    // GoogleTest runs just the most derived SetUp, so the base one has to be called by hand, and
    // before the inserts that use its database.
    AccessDatabaseTest::SetUp();
    exec("INSERT INTO workflows (id, slug, name, created_at, updated_at) VALUES ('wf', 'wf', 'WF', 't', 't')");
    // The two lanes differ in who works them: lane-dev is assigned to a role, lane-user to a user.
    // The source checks rest on that difference, since a task sitting in lane-user is no work for
    // a role.
    exec(
        "INSERT INTO workflow_lanes (id, workflow_id, lane_key, name, lane_order, assigned_entity_type, created_at, "
        "updated_at) VALUES ('lane-dev', 'wf', 'dev', 'Dev', 0, 'role', 't', 't'), "
        "('lane-user', 'wf', 'user', 'User', 1, 'user', 't', 't')");
    // The task names project 'tessellar' before that project's row goes in a few lines down, so
    // this seed relies on the insert not being held to an existing project.
    add_task("task-1", "ready", "lane-dev");
    add_role("role-dev");
    // The last argument marks the role as archived. The enqueue and instance tests need a role
    // that exists yet refuses work, which is a different error from a role that is not found.
    add_role("role-old", "'[]'", 1);
    exec(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES "
        "('tessellar', 'tessellar', 'Tessellar', 'TSL', 't', 't'), ('project-p', 'p', 'P', 'PP', 't', 't')");
    add_agent("agent-global");
    // Written out in full because this agent needs scope 'project' and a project_id. It can work
    // in project-p and is refused in tessellar.
    exec(
        "INSERT INTO agents (id, slug, name, scope, project_id, created_at, updated_at) VALUES "
        "('agent-p', 'agent-p', 'Agent P', 'project', 'project-p', 't', 't')");
    add_agent("agent-archived", "'[]'", "NULL", 1);
  }
  // Adds a task of project tessellar in workflow wf. The counter goes up before use, so task-1
  // from SetUp becomes TSL-1 and the first task a test adds becomes TSL-2.
  void add_task(const std::string& id, const std::string& status, const std::string& lane) {
    ++sequence_;
    exec(
        "INSERT INTO tasks (id, project_id, sequence_number, number, title, task_type, status, priority, workflow_id, "
        "current_lane_id, assignee_type, created_at, updated_at) VALUES ('" +
        id + "', 'tessellar', " + std::to_string(sequence_) + ", 'TSL-" + std::to_string(sequence_) +
        "', 't', 'task', '" + status + "', 'P2', 'wf', '" + lane + "', 'unassigned', 't', 't')");
  }
  // Work for role-dev from task-1 in lane-dev, which is where SetUp put the task. The workflow is
  // left unset, which is why the refusal text in the tests reads workflow=None.
  static records::RoleQueueEntryInput lane_work(std::string task = "task-1", std::string lane = "lane-dev") {
    records::RoleQueueEntryInput input;
    input.role_id = "role-dev";
    input.source_type = "workflow_lane";
    input.source_task_id = std::move(task);
    input.source_lane_id = std::move(lane);
    input.title = "Build it";
    return input;
  }
  // A manual prompt with the agent, title, message and delivery mode filled in, as each of these
  // is checked on enqueue. It has no task or lane, so no lane source has to be valid.
  static records::AgentQueueEntryInput agent_work(std::string agent = "agent-global") {
    records::AgentQueueEntryInput input;
    input.agent_id = std::move(agent);
    input.source_type = "manual";
    input.delivery_mode = "prompt";
    input.title = "Look";
    input.message = "Please look";
    return input;
  }
  // Leaving out the status passes no value on, and the instance then starts out idle; the counts
  // test relies on this for its one idle instance.
  static access::RoleInstanceInput instance(std::string role, std::optional<std::string> status = std::nullopt,
                                            std::optional<std::string> entry = std::nullopt,
                                            std::optional<std::string> error = std::nullopt) {
    access::RoleInstanceInput input;
    input.role_id = std::move(role);
    input.status = std::move(status);
    input.current_queue_entry_id = std::move(entry);
    input.last_error = std::move(error);
    return input;
  }
  // GoogleTest builds a new fixture object for each test, so numbering starts again at 1 with
  // every SetUp.
  int sequence_ = 0;
};

TEST_F(QueuesTest, LaneSourceValidity) {
  struct Case {
    // SQL run before the check to put the task in the state under test; empty when the seed will
    // do as it is.
    std::string setup;
    // No value means the caller names no workflow, and the lane alone has to match. A value must
    // also match the task's workflow, so "wf-other" is refused although the lane is right.
    std::optional<std::string> workflow;
    std::string lane;
    bool valid;
  };
  // The two lane-user cases fail for different reasons. In the first, the task is still in
  // lane-dev and the lanes do not match. In the second, the task has been moved there, so they do
  // match and the lane's user assignment is what refuses it.
  const std::vector<Case> cases = {
      {"", std::nullopt, "lane-dev", true},
      {"", "wf", "lane-dev", true},
      {"", "wf-other", "lane-dev", false},
      {"", std::nullopt, "lane-user", false},
      {"UPDATE tasks SET current_lane_id = 'lane-user'", std::nullopt, "lane-user", false},  // a user's lane
      {"UPDATE tasks SET status = 'in_progress'", std::nullopt, "lane-dev", true},
      {"UPDATE tasks SET status = 'blocked'", std::nullopt, "lane-dev", false},
      {"UPDATE tasks SET archived = 1", std::nullopt, "lane-dev", false},
      {"DELETE FROM tasks", std::nullopt, "lane-dev", false},
  };
  for (const auto& c : cases) {
    // Each case changes or deletes the one task, so its change is undone before the next. ROLLBACK
    // TO undoes the work but leaves the savepoint open, hence the RELEASE after it. Without the
    // rollback, the 'blocked' status would make the later cases fail for the wrong reason.
    exec("SAVEPOINT c");
    if (!c.setup.empty()) exec(c.setup);
    auto valid = access::task_lane_queue_source_is_valid(db_, "task-1", c.workflow, c.lane);
    ASSERT_TRUE(valid) << valid.error().text;
    EXPECT_EQ(*valid, c.valid) << c.setup << " " << c.lane;
    exec("ROLLBACK TO c");
    exec("RELEASE c");
  }
  // An open blocker or an open subtask holds the task back.
  add_task("task-blocker", "in_progress", "lane-user");
  // The blocker is named first and the blocked task second: task-blocker holds task-1 back.
  // Swapped, task-1 would be the one that blocks and would remain valid.
  exec(
      "INSERT INTO task_dependencies (id, project_id, blocker_task_id, blocked_task_id, created_at) VALUES "
      "('dep', 'tessellar', 'task-blocker', 'task-1', 't')");
  EXPECT_FALSE(*access::task_lane_queue_source_is_valid(db_, "task-1", std::nullopt, "lane-dev"));
  // The WHERE matters here, as completing task-1 as well would change the very task being checked.
  // The dependency row stays; a completed blocker no longer counts as open.
  exec("UPDATE tasks SET status = 'completed' WHERE id = 'task-blocker'");
  EXPECT_TRUE(*access::task_lane_queue_source_is_valid(db_, "task-1", std::nullopt, "lane-dev"));
  add_task("task-child", "ready", "lane-user");
  // The child sits in the user's lane with status ready, which shows that a subtask holds its
  // parent back wherever the child itself is.
  exec("UPDATE tasks SET parent_task_id = 'task-1' WHERE id = 'task-child'");
  EXPECT_FALSE(*access::task_lane_queue_source_is_valid(db_, "task-1", std::nullopt, "lane-dev"));
  // The child is still ready, so being archived is enough to stop it from holding the parent back.
  exec("UPDATE tasks SET archived = 1 WHERE id = 'task-child'");
  EXPECT_TRUE(*access::task_lane_queue_source_is_valid(db_, "task-1", std::nullopt, "lane-dev"));
}

TEST_F(QueuesTest, RoleEnqueueChecksInput) {
  struct Case {
    std::function<void(records::RoleQueueEntryInput&)> change;
    std::string error;
  };
  // Source types are matched by case, so "Manual" is refused. A title of spaces counts as missing.
  // The role id is not trimmed: " role-dev" is looked up with its space, which gives the two
  // spaces in the expected message. The last case names a lane the task is not in, and its text
  // shows optional values as Some("...") or None.
  const std::vector<Case> cases = {
      {[](auto& i) { i.source_type = "Manual"; }, "Role queue source type must be one of: manual, workflow_lane."},
      {[](auto& i) { i.title = "   "; }, "Role queue title is required."},
      {[](auto& i) { i.role_id = " role-dev"; }, "Role  role-dev was not found"},
      {[](auto& i) { i.role_id = "role-old"; }, "Role role-old is archived and cannot accept runtime work"},
      {[](auto& i) { i.source_lane_id = "lane-user"; },
       "Task/lane source for role work is no longer valid: task=Some(\"task-1\") workflow=None "
       "lane=Some(\"lane-user\")"},
  };
  for (const auto& c : cases) {
    auto input = lane_work();
    c.change(input);
    auto entry = access::enqueue_role_work(db_, input);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().text, c.error);
  }
  // A refused enqueue must leave nothing behind, so the table is still empty after all the bad
  // inputs.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM role_queue_entries"), "0");

  // Manual work needs no task or lane. The source type and title are trimmed before they are
  // checked and stored, and a summary of spaces becomes no summary at all.
  records::RoleQueueEntryInput manual;
  manual.role_id = "role-dev";
  manual.source_type = " manual ";
  manual.title = " Tidy ";
  manual.summary = "  ";
  auto entry = access::enqueue_role_work(db_, manual);
  ASSERT_TRUE(entry) << entry.error().text;
  EXPECT_TRUE(tessellar::core::TextPattern("queue-[0-9a-f]{32}").matches(entry->id));
  EXPECT_EQ(entry->source_type, "manual");
  EXPECT_EQ(entry->title, "Tidy");
  EXPECT_EQ(entry->summary, std::nullopt);
  EXPECT_EQ(entry->status, records::RoleQueueEntryStatus::queued);
}

TEST_F(QueuesTest, RoleEnqueueDedupesOpenLaneWork) {
  auto first = access::enqueue_role_work(db_, lane_work());
  ASSERT_TRUE(first) << first.error().text;
  // The workflow and title differ from the first call, yet the same entry comes back. Neither is
  // part of what makes two pieces of lane work equal, and the repeat does not overwrite the stored
  // title.
  auto with_workflow = lane_work();
  with_workflow.source_workflow_id = "wf";
  with_workflow.title = "Another title";
  auto second = access::enqueue_role_work(db_, with_workflow);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->title, "Build it");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM role_queue_entries"), "1");

  // One queued and one assigned: the assigned one is kept and the queued one canceled.
  exec(
      "INSERT INTO role_queue_entries (id, role_id, status, source_type, source_task_id, source_lane_id, title, "
      "created_at, updated_at) VALUES ('queue-assigned', 'role-dev', 'assigned', 'workflow_lane', 'task-1', "
      "'lane-dev', 'x', 'z', 'z')");
  // Enqueueing the same work a third time is what settles the two open rows. It adds no row and
  // returns the assigned one, as that has already been handed to a worker.
  auto third = access::enqueue_role_work(db_, lane_work());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, "queue-assigned");
  // The losing entry is kept as a canceled row with its completion time set, so it can still be
  // read by id.
  auto canceled = access::get_role_queue_entry(db_, first->id);
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->status, records::RoleQueueEntryStatus::canceled);
  EXPECT_TRUE(canceled->completed_at.has_value());

  // A stale source is refused even with an open entry for it.
  exec("UPDATE tasks SET current_lane_id = 'lane-user'");
  // queue-assigned is still open for this very task and lane, so a lookup of open entries would
  // find it. The refusal shows that the source check wins over de-duplication.
  auto stale = access::enqueue_role_work(db_, lane_work());
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().text.starts_with("Task/lane source for role work is no longer valid"))
      << stale.error().text;

  // The entry is assigned and its source is stale, and deletion is still refused: the stored
  // status decides, not whether the work is still wanted.
  auto assigned = access::delete_role_queue_entry(db_, "queue-assigned");
  ASSERT_FALSE(assigned);
  EXPECT_EQ(assigned.error().text,
            "Role queue entry queue-assigned is assigned and cannot be deleted unless it is queued");
}

TEST_F(QueuesTest, RoleInstancesAndCounts) {
  // Both the status and the role are bad here. The status error comes back, so the status is
  // checked before the role; the next call, with no status, reaches the archived role.
  auto bad = access::create_role_instance(db_, instance("role-old", "Idle"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "Role instance status must be one of: idle, running, waiting, completed, failed, canceled.");
  auto archived = access::create_role_instance(db_, instance("role-old"));
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().text, "Role role-old is archived and cannot accept runtime work");

  auto queued = access::enqueue_role_work(db_, lane_work());
  ASSERT_TRUE(queued);
  auto idle = access::create_role_instance(db_, instance("role-dev"));
  ASSERT_TRUE(idle) << idle.error().text;
  EXPECT_TRUE(tessellar::core::TextPattern("role-dev [0-9a-f]{6}").matches(idle->display_name)) << idle->display_name;
  EXPECT_TRUE(tessellar::core::TextPattern("instance-[0-9a-f]{32}").matches(idle->id));
  ASSERT_TRUE(access::create_role_instance(db_, instance("role-dev", "running")));
  // This running instance points at a queue entry that does not exist. Along with the running one
  // that has no entry, it shows that a stored 'running' is not enough to count: two instances are
  // running, but the active count below is 1.
  ASSERT_TRUE(access::create_role_instance(db_, instance("role-dev", "running", "queue-deleted")));
  ASSERT_TRUE(access::create_role_instance(db_, instance("role-dev", "waiting", std::nullopt, "  ")));
  ASSERT_TRUE(access::create_role_instance(db_, instance("role-dev", "failed", std::nullopt, "boom")));

  auto detail = access::get_role_operations(db_, "role-dev");
  ASSERT_TRUE(detail) << detail.error().text;
  EXPECT_EQ(detail->queued_count, 1);
  EXPECT_EQ(detail->active_instance_count, 1);
  EXPECT_EQ(detail->idle_instance_count, 1);
  // The list holds the five instances created above, including the failed one and those that
  // neither count takes in.
  EXPECT_EQ(detail->instances.size(), 5u);

  // With the task moved away, the entry's source is stale. It drops out of the queued count but
  // stays in the list, so the two numbers may differ on purpose.
  exec("UPDATE tasks SET current_lane_id = 'lane-user'");
  auto moved = access::get_role_operations(db_, "role-dev");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->queued_count, 0);
  EXPECT_EQ(moved->queue_entries.size(), 1u);

  // Passing false leaves out the archived role-old, so one snapshot is left, that of role-dev.
  auto snapshots = access::list_role_operations(db_, false);
  ASSERT_TRUE(snapshots) << snapshots.error().text;
  ASSERT_EQ(snapshots->size(), 1u);
  EXPECT_EQ(snapshots->front().latest_error, "boom");

  // A stored status that names none (another build's) reads as canceled, flagged with its text: the views still
  // show, count it nowhere, and the row can be mended from them.
  exec("UPDATE role_queue_entries SET status = 'parked'");
  // This is the instance that made the idle count 1 above. Its unreadable status takes that count
  // to 0.
  exec("UPDATE role_instances SET status = 'napping' WHERE id = '" + idle->id + "'");
  ASSERT_TRUE(access::list_role_operations(db_, false));
  auto odd = access::get_role_operations(db_, "role-dev");
  ASSERT_TRUE(odd) << odd.error().text;
  EXPECT_EQ(odd->idle_instance_count, 0);
  ASSERT_EQ(odd->queue_entries.size(), 1u);
  EXPECT_EQ(odd->queue_entries[0].status, records::RoleQueueEntryStatus::canceled);
  EXPECT_EQ(odd->queue_entries[0].unknown_status, "parked");
  // The flag belongs to the one row with the odd status; the other four instances must have none,
  // or views would mark good rows as broken.
  for (const auto& i : odd->instances)
    EXPECT_EQ(i.unknown_status, i.id == idle->id ? std::optional<std::string>("napping") : std::nullopt) << i.id;
  // Held by nothing, the entry can be deleted.
  const std::string odd_id = odd->queue_entries[0].id;
  // The stored text is 'parked', not 'queued', and still the delete goes through, unlike for the
  // assigned entry in the test above. Otherwise such a row could not be removed.
  auto removed = access::delete_role_queue_entry(db_, odd_id);
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_TRUE(access::get_role_operations(db_, "role-dev")->queue_entries.empty());
}

TEST_F(QueuesTest, AgentEnqueueChecksInputAndKeysGlobalStatesUnderTessellar) {
  struct Case {
    std::string project;
    std::function<void(records::AgentQueueEntryInput&)> change;
    std::string error;
  };
  // Field errors start with the input's field name, such as "agentId:", while errors about the
  // agent or the source do not. Delivery modes are matched exactly, so "follow-up" with a hyphen
  // is refused. In the last case the lane exists but the task does not.
  const std::vector<Case> cases = {
      {"tessellar", [](auto& i) { i.agent_id = "  "; }, "agentId: Agent id is required."},
      {"tessellar", [](auto& i) { i.title = " "; }, "title: Queue entry title is required."},
      {"tessellar", [](auto& i) { i.message = ""; }, "message: Queue entry message is required."},
      {"tessellar", [](auto& i) { i.delivery_mode = "Prompt"; },
       "deliveryMode: Must be one of prompt, follow_up, steer."},
      {"tessellar", [](auto& i) { i.delivery_mode = "follow-up"; },
       "deliveryMode: Must be one of prompt, follow_up, steer."},
      {"tessellar", [](auto& i) { i.agent_id = "agent-p"; },
       "Agent Agent P is scoped to project project-p and cannot operate in project tessellar"},
      {"tessellar", [](auto& i) { i.agent_id = "agent-archived"; },
       "Agent agent-archived is archived and cannot accept runtime work"},
      {"tessellar",
       [](auto& i) {
         i.source_type = "workflow_lane";
         i.source_task_id = "task-gone";
         i.source_lane_id = "lane-dev";
       },
       "Task/lane source for agent work is no longer valid: task=Some(\"task-gone\") workflow=None "
       "lane=Some(\"lane-dev\")"},
  };
  for (const auto& c : cases) {
    auto input = agent_work();
    c.change(input);
    auto entry = access::enqueue_agent_work_for_project(db_, c.project, input);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().text, c.error);
  }

  auto input = agent_work();
  // Agent work is not held to a fixed list of source types as role work is: blanks pass here and
  // are trimmed away.
  input.source_type = "  ";
  auto entry = access::enqueue_agent_work_for_project(db_, "project-p", input);
  ASSERT_TRUE(entry) << entry.error().text;
  EXPECT_TRUE(tessellar::core::TextPattern("agent-queue-[0-9a-f]{32}").matches(entry->id));
  EXPECT_EQ(entry->project_id, "project-p");
  EXPECT_EQ(entry->source_type, "");
  // The entry keeps the project it was queued for, project-p, but a global agent has a single
  // runtime state, kept under 'tessellar'. Looking for that state under the entry's project would
  // miss it.
  EXPECT_EQ(scalar("SELECT project_id FROM agent_runtime_states WHERE agent_id = 'agent-global'"), "tessellar");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_runtime_states"), "1");
  ASSERT_TRUE(access::enqueue_agent_work_for_project(db_, "project-p", agent_work("agent-p")));
  EXPECT_EQ(scalar("SELECT project_id FROM agent_runtime_states WHERE agent_id = 'agent-p'"), "project-p");

  // Targets are pairs of project and agent taken from the entries, not from the runtime states. So
  // agent-global is listed under project-p although its state is kept under tessellar.
  auto targets = access::list_agent_queue_targets(db_);
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (std::vector<std::pair<std::string, std::string>>{{"project-p", "agent-global"},
                                                                        {"project-p", "agent-p"}}));
}

TEST_F(QueuesTest, AgentEntryMovesAndRuntimeState) {
  auto entry = access::enqueue_agent_work_for_project(db_, "tessellar", agent_work());
  ASSERT_TRUE(entry);
  auto dispatched = access::mark_agent_queue_entry_dispatched(db_, entry->id, "session-1", "run-1");
  ASSERT_TRUE(dispatched);
  ASSERT_TRUE(dispatched->has_value());
  EXPECT_EQ((*dispatched)->session_id, "session-1");
  // A second dispatch is not an error: the call succeeds with an empty optional, and the first
  // session and run stand. A caller has to test both the result and the optional inside it to know
  // whether it got the entry.
  auto again = access::mark_agent_queue_entry_dispatched(db_, entry->id, "session-2", "run-2");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
  auto deleted = access::delete_agent_queue_entry(db_, entry->id);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text,
            "Agent queue entry " + entry->id + " is dispatched and cannot be deleted unless it is queued");
  ASSERT_TRUE(access::mark_agent_queue_entry_completed(db_, entry->id));
  // Completed is an end state. Cancel accepts queued or dispatched entries, which is wider than
  // delete, which accepts queued ones.
  auto cancel = access::cancel_agent_queue_entry(db_, entry->id);
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().text, "Agent queue entry " + entry->id +
                                     " is completed and cannot be canceled unless it is queued or dispatched");
  // Marking an unknown id as failed still succeeds, so success here does not prove that a row was
  // changed.
  EXPECT_TRUE(access::mark_agent_queue_entry_failed(db_, "agent-queue-unknown"));

  // The call names project-p, but the state comes back under tessellar, as this agent is global.
  // The entry it points at was completed above, which sets up the difference between view and row
  // checked next.
  auto state = access::update_agent_runtime_dispatch_state_for_project(db_, "project-p", "agent-global", "running",
                                                                       "session-main", "/cwd", entry->id, "oops");
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->project_id, "tessellar");
  EXPECT_TRUE(state->last_dispatch_at.has_value());
  // The entry is closed, so the operations view shows the agent idle; the row itself is unchanged.
  auto view = access::get_agent_operations_for_project(db_, "tessellar", "agent-global");
  ASSERT_TRUE(view) << view.error().text;
  EXPECT_EQ(view->runtime_state.status, "idle");
  EXPECT_EQ(view->runtime_state.current_queue_entry_id, std::nullopt);
  EXPECT_EQ(scalar("SELECT status FROM agent_runtime_states WHERE agent_id = 'agent-global'"), "running");

  // An absent value means two things here. For the session and working directory it keeps what is
  // stored; for the current entry and last error it clears them. The last dispatch time stays as
  // the earlier call left it.
  auto cleared = access::update_agent_runtime_dispatch_state_for_project(
      db_, "tessellar", "agent-global", "waiting", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->main_session_id, "session-main");
  EXPECT_EQ(cleared->runtime_cwd, "/cwd");
  EXPECT_EQ(cleared->current_queue_entry_id, std::nullopt);
  EXPECT_EQ(cleared->last_error, std::nullopt);
  EXPECT_EQ(cleared->last_dispatch_at, state->last_dispatch_at);
}

// An agent's lane entry closes with its turn while the task stays in its lane, worked by the agent: the operations view
// shows that lane's newest entry as the agent's active work until the lane is left, then as its completed work.
TEST_F(QueuesTest, LaneWorkBetweenTurnsIsTheAgentsActiveWork) {
  // This is the second task of the test, so it is numbered TSL-2, the number used in the entry
  // titles below.
  add_task("task-2", "in_progress", "lane-dev");
  // The rows are inserted directly so that their times are fixed. As text they sort t1, t2, t2a,
  // so entry-new is the later of the two lane turns and the nudge comes after both.
  exec(
      "INSERT INTO agent_queue_entries (id, project_id, agent_id, status, source_type, source_task_id, "
      "source_workflow_id, source_lane_id, delivery_mode, title, message, session_id, run_id, dispatched_at, "
      "completed_at, created_at, updated_at) VALUES "
      "('entry-old', 'tessellar', 'agent-global', 'completed', 'workflow_lane', 'task-2', 'wf', 'lane-dev', 'prompt', "
      "'TSL-2 · t', 'Work', 's', 'r1', 't1', 't1', 't1', 't1'), "
      "('entry-new', 'tessellar', 'agent-global', 'completed', 'workflow_lane', 'task-2', 'wf', 'lane-dev', 'prompt', "
      "'TSL-2 · t', 'Work', 's', 'r2', 't2', 't2', 't2', 't2'), "
      "('entry-nudge', 'tessellar', 'agent-global', 'completed', 'task_whip', 'task-2', 'wf', 'lane-dev', "
      "'follow_up', 'TSL-2 · t · keep working', 'Go on', 's', 'q1', 't2a', 't2a', 't2a', 't2a')");
  // This active assignment is what ties the agent to the lane between turns, when each of its
  // queue entries is already completed.
  exec(
      "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
      "started_at, created_at, updated_at) VALUES ('as-1', 'task-2', 'wf', 'lane-dev', 'agent', 'agent-global', "
      "'active', 't', 't', 't')");
  // The nudge sent into the lane since its last turn leaves the lane the agent's work in progress.
  auto view = access::get_agent_operations_for_project(db_, "tessellar", "agent-global");
  ASSERT_TRUE(view) << view.error().text;
  EXPECT_EQ(view->dispatched_count, 1);
  EXPECT_EQ(view->finished_count, 0);
  EXPECT_EQ(view->runtime_state.status, "running");
  // Three completed rows give two in the view: entry-old is folded into entry-new, the later turn
  // in the same lane. entry-new is shown as dispatched and makes the count 1, while the nudge is
  // listed without being counted.
  ASSERT_EQ(view->queue_entries.size(), 2u);
  EXPECT_EQ(view->queue_entries[0].id, "entry-new");
  EXPECT_EQ(view->queue_entries[0].status, records::AgentQueueEntryStatus::dispatched);
  EXPECT_EQ(view->queue_entries[1].id, "entry-nudge");
  // The dispatched status exists in the view alone; the stored row must stay completed.
  EXPECT_EQ(scalar("SELECT status FROM agent_queue_entries WHERE id = 'entry-new'"), "completed");
  // The snapshot is a second way to the same counts, so it is checked against the view both before
  // and after the move.
  auto listed = access::build_agent_operations_snapshot(db_, "tessellar", "agent-global");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dispatched_count, 1);

  // The task moved on to the user's lane: the agent's work there is done: nothing is out with it, and the lane is its
  // finished work, once however many turns and nudges it took; ended work never dispatched is not finished work.
  exec("UPDATE tasks SET current_lane_id = 'lane-user' WHERE id = 'task-2'");
  // This entry was canceled with no dispatch time. It appears in the list but must not raise the
  // finished count, which stays at 1 for the lane's work.
  exec(
      "INSERT INTO agent_queue_entries (id, project_id, agent_id, status, source_type, delivery_mode, title, message, "
      "completed_at, created_at, updated_at) VALUES ('entry-dropped', 'tessellar', 'agent-global', 'canceled', "
      "'manual', 'prompt', 'Dropped', 'Work', 't3', 't3', 't3')");
  // The assignment row is still 'active', since the move changed nothing but the task's lane. The
  // lane the task is in now therefore decides that the work is over.
  view = access::get_agent_operations_for_project(db_, "tessellar", "agent-global");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->dispatched_count, 0);
  EXPECT_EQ(view->finished_count, 1);
  EXPECT_EQ(view->queued_count, 0);
  EXPECT_EQ(view->runtime_state.status, "idle");
  ASSERT_EQ(view->queue_entries.size(), 3u);
  EXPECT_EQ(view->queue_entries[0].id, "entry-new");
  EXPECT_EQ(view->queue_entries[0].status, records::AgentQueueEntryStatus::completed);
  EXPECT_EQ(view->queue_entries[2].id, "entry-dropped");
  listed = access::build_agent_operations_snapshot(db_, "tessellar", "agent-global");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dispatched_count, 0);
  EXPECT_EQ(listed->finished_count, 1);
}

TEST_F(QueuesTest, StartUpReconcileFreesTheAgentsAndQueuesCutOffWorkAgain) {
  auto lost = access::enqueue_agent_work_for_project(db_, "tessellar", agent_work());
  auto waiting = access::enqueue_agent_work_for_project(db_, "tessellar", agent_work());
  ASSERT_TRUE(lost && waiting);
  ASSERT_TRUE(access::mark_agent_queue_entry_dispatched(db_, lost->id, "s", "r"));
  // Dispatching an entry and pointing the agent's state at it are separate calls. Both are needed
  // to build what a cut-off run leaves behind.
  ASSERT_TRUE(access::update_agent_runtime_dispatch_state_for_project(db_, "tessellar", "agent-global", "running", "s",
                                                                      std::nullopt, lost->id, std::nullopt));
  // Creates the state row that the next UPDATE changes. Without it the UPDATE would match nothing,
  // and the check after the reconcile would have no row to read.
  ASSERT_TRUE(access::ensure_agent_runtime_state_for_project(db_, "project-p", "agent-p"));
  exec("UPDATE agent_runtime_states SET status = 'needs_attention' WHERE agent_id = 'agent-p'");

  // A lane's entry, dispatched with its lane's run.
  exec(
      "INSERT INTO agent_queue_entries (id, project_id, agent_id, status, source_type, source_task_id, "
      "source_lane_id, delivery_mode, title, message, session_id, run_id, dispatched_at, created_at, updated_at) "
      "VALUES ('lane-entry', 'tessellar', 'agent-p', 'dispatched', 'workflow_lane', 'task-1', 'lane-1', 'prompt', "
      "'Lane', 'Work the lane', 's-lane', 'r-lane', 't', 't', 't')");

  // One call has four cases to tell apart: a running agent is freed, 'needs_attention' is kept,
  // dispatched manual work is queued again, and a dispatched lane entry keeps its status and run.
  ASSERT_TRUE(access::reconcile_agent_runtime_states(db_));
  // Joining text with NULL gives NULL in SQL, so IFNULL turns a cleared entry into '-'. The
  // expected "idle|-" checks both columns at once.
  EXPECT_EQ(scalar("SELECT status || '|' || IFNULL(current_queue_entry_id, '-') FROM agent_runtime_states WHERE "
                   "agent_id = 'agent-global'"),
            "idle|-");
  EXPECT_EQ(scalar("SELECT status FROM agent_runtime_states WHERE agent_id = 'agent-p'"), "needs_attention");
  // The work cut off with its run is queued again, as if it had never been handed out.
  auto requeued = access::get_agent_queue_entry(db_, lost->id);
  ASSERT_TRUE(requeued);
  EXPECT_EQ(requeued->status, records::AgentQueueEntryStatus::queued);
  // The old session and run must go along with the status, or the entry would be queued while
  // still pointing at the run that was lost.
  EXPECT_EQ(requeued->session_id, std::nullopt);
  EXPECT_EQ(requeued->run_id, std::nullopt);
  EXPECT_EQ(requeued->dispatched_at, std::nullopt);
  EXPECT_EQ(requeued->completed_at, std::nullopt);
  EXPECT_EQ(access::get_agent_queue_entry(db_, waiting->id)->status, records::AgentQueueEntryStatus::queued);
  // The lane's entry waits for the lane's resume.
  EXPECT_EQ(scalar("SELECT status || '|' || run_id FROM agent_queue_entries WHERE id = 'lane-entry'"),
            "dispatched|r-lane");
  auto targets = access::list_agent_queue_targets(db_);
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->size(), 2u);
}

TEST_F(QueuesTest, GlobalAgentInheritsItsLatestMainSession) {
  // The times sort a, b, c, so the newest row is the one whose session is blank. It must be passed
  // over in favor of session-new, the latest row with a real session.
  exec(
      "INSERT INTO agent_runtime_states (project_id, agent_id, status, main_session_id, created_at, updated_at) "
      "VALUES ('project-old', 'agent-global', 'idle', 'session-old', 'a', 'a'), "
      "('project-new', 'agent-global', 'idle', 'session-new', 'b', 'b'), "
      "('project-blank', 'agent-global', 'idle', '  ', 'c', 'c')");
  auto state = access::ensure_agent_runtime_state_for_project(db_, "project-p", "agent-global");
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->project_id, "tessellar");
  EXPECT_EQ(state->main_session_id, "session-new");
  // agent-p has no earlier state to take a session from, so it starts with none; the sessions of
  // another agent must not reach it.
  auto project_agent = access::ensure_agent_runtime_state_for_project(db_, "project-p", "agent-p");
  ASSERT_TRUE(project_agent);
  EXPECT_EQ(project_agent->main_session_id, std::nullopt);
}

}  // namespace
