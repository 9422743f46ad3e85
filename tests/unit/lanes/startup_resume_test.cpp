// Lane work picked up after a restart: which assignments are resumed and in what order, the message that tells the
// worker, a resume that goes on past an assignment whose message cannot be built, and a lane held for its model that
// cannot be taken up logged.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/app_state.hpp"
#include "fixtures/live_services.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/wait.hpp"
#include "lanes/lane_assignments.hpp"
#include "lanes/model_holds.hpp"
#include "lanes/startup_resume.hpp"
#include "lanes_fixture.hpp"
#include "records/lanes.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::lanes {
namespace {

class StartupResumeTest : public testing::LanesDatabaseTest {
 protected:
  void resume_assign(const std::string& id, const std::string& task_id, const std::string& status,
                     const std::string& session, const std::string& updated_at,
                     const std::string& lane = "lane-build") {
    const std::string session_value = session == "NULL" ? "NULL" : "'" + session + "'";
    exec(
        "INSERT INTO task_lane_assignments (id, task_id, workflow_id, lane_id, worker_type, worker_id, status, "
        "session_id, started_at, created_at, updated_at) VALUES ('" +
        id + "', '" + task_id + "', 'wf', '" + lane + "', 'agent', 'agent-1', '" + status + "', " + session_value +
        ", 'x', 'x', '" + updated_at + "')");
  }
};

TEST_F(StartupResumeTest, OnlyActiveAssignmentsWithASessionAreResumedOldestUpdateFirst) {
  const auto task = make_task("Resume me");
  resume_assign("as-newer", task.id, "active", "s-2", "2026-01-02T00:00:00+00:00");
  resume_assign("as-older", task.id, "active", "s-1", "2026-01-01T00:00:00+00:00");
  resume_assign("as-blank", task.id, "active", "   ", "2026-01-01T00:00:00+00:00");
  resume_assign("as-empty", task.id, "active", "", "2026-01-01T00:00:00+00:00");
  resume_assign("as-none", task.id, "active", "NULL", "2026-01-01T00:00:00+00:00");
  for (const char* status : {"queued", "awaiting_user_approval", "awaiting_user_intervention", "paused_by_user"})
    resume_assign(std::string("as-") + status, task.id, status, "s-3", "2025-01-01T00:00:00+00:00");

  auto listed = list_restart_resume_candidates(db_);
  ASSERT_TRUE(listed) << listed.error().text;
  std::vector<std::string> ids;
  for (const auto& c : *listed) ids.push_back(c.assignment_id + " " + c.session_id + " " + c.project_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"as-older s-1 project-a", "as-newer s-2 project-a"}));
}

TEST_F(StartupResumeTest, TheMessageNamesTheTaskAndLaneAndATaskWithoutWorkflowHasNone) {
  const auto task = make_task("Resume me");
  resume_assign("as-1", task.id, "active", "s-1", "x");
  resume_assign("as-gone-lane", task.id, "active", "s-2", "x", "lane-removed");
  auto read = [&](const std::string& id) {
    auto a = tasks::assignment_reads::get_assignment_by_id(db_, id);
    EXPECT_TRUE(a && *a);
    return a && *a ? **a : records::TaskLaneAssignment{};
  };

  auto message = build_restart_resume_message(db_, read("as-1"));
  ASSERT_TRUE(message) << message.error().text;
  EXPECT_EQ(*message,
            "Tessellar restarted while you were actively working task TSL-1 (Resume me) in lane Build. Resume the "
            "active task now from the existing session context. Before continuing, call get_unread_task_comments(" +
                task.id + ") and get_unread_mail(" + task.id +
                ") so you pick up anything that arrived while Tessellar was offline, then continue the lane and use "
                "the appropriate completion tool when you are done.");
  auto by_id = build_restart_resume_message(db_, read("as-gone-lane"));
  ASSERT_TRUE(by_id) << by_id.error().text;
  EXPECT_NE(by_id->find("in lane lane-removed."), std::string::npos) << *by_id;

  exec("UPDATE tasks SET workflow_id = NULL WHERE id = '" + task.id + "'");
  auto none = build_restart_resume_message(db_, read("as-1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Task " + task.id + " is missing a workflow");
}

// The failed resume holds no session: the next lane left active on the same session is resumed there, not handed to
// the user as if a lane were resumed beside it.
TEST_F(StartupResumeTest, AnAssignmentThatCannotBeResumedIsLoggedAndTheNextOnItsSessionIsStillTried) {
  testing::ScopedEnv env;
  // A Pi that resolves: the resume gets past its wait, and the delivery is taken (the process it starts does nothing).
  env.set("TESSELLAR_PI_EXECUTABLE", "/bin/true");
  const auto orphan = make_task("Lost its workflow");
  const auto task = make_task("Still in its lane");
  exec("UPDATE tasks SET workflow_id = NULL WHERE id = '" + orphan.id + "'");
  resume_assign("as-orphan", orphan.id, "active", "s-1", "2026-01-01T00:00:00+00:00");
  resume_assign("as-next", task.id, "active", "s-1", "2026-01-02T00:00:00+00:00");

  auto* state = new core::AppState(nullptr, root_ / "logs");  // left alive for the live runtime's watchdogs
  testing::wire_bare_live_services(*state);
  core::AppHandle app(*state, nullptr);
  EXPECT_EQ(resume_active_session_work(app), 1u);
  std::vector<std::string> lines;
  for (const auto& e : state->log_entries())
    if (e.target.starts_with("startup.resume."))
      lines.insert(lines.begin(), e.target + ": " + e.message);  // newest first
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "startup.resume.assignment_failed: Unable to resume assignment as-orphan for task " + orphan.id +
                    " on startup: Task " + orphan.id + " is missing a workflow",
                "startup.resume.assignment: Resumed active assignment as-next for task " + task.id + " on startup",
                "startup.resume.completed: Resumed 1 active task session(s) on startup"}));
}

// The resume at start-up waits for Pi; a lane this process dispatches meanwhile is its own run, and no "restarted"
// prompt goes to it.
TEST_F(StartupResumeTest, AtStartUpOnlyTheWorkActiveBeforeTheStartIsTakenUpHoweverLongPiTakes) {
  testing::ScopedEnv env;
  const auto pi = root_ / "pi-installed-later";
  env.set("TESSELLAR_PI_EXECUTABLE", pi.string());
  const auto before = make_task("Worked when the app quit");
  const auto during = make_task("Dispatched while Pi resolves");
  resume_assign("as-before", before.id, "active", "s-1", "2026-01-01T00:00:00+00:00");

  auto* state = new core::AppState(nullptr, root_ / "logs");  // left alive for the live runtime's watchdogs
  testing::wire_bare_live_services(*state);
  core::AppHandle app(*state, nullptr);
  const auto logged = [&](std::string_view target) {
    std::vector<std::string> lines;
    for (const auto& e : state->log_entries())
      if (e.target.starts_with(target)) lines.insert(lines.begin(), e.target + ": " + e.message);  // newest first
    return lines;
  };
  const auto wait_for = [&](std::string_view target) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         logged(target).empty() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !logged(target).empty();
  };
  resume_active_session_work_on_startup(app);
  // The first check has found no Pi: the next comes two seconds later.
  ASSERT_TRUE(wait_for("pi.dispatch.blocked"));
  resume_assign("as-during", during.id, "active", "s-2", "2026-01-02T00:00:00+00:00");
  std::filesystem::copy_file("/bin/true", pi);

  ASSERT_TRUE(wait_for("startup.resume.completed")) << ::testing::PrintToString(logged("startup.resume."));
  EXPECT_EQ(logged("startup.resume."),
            (std::vector<std::string>{
                "startup.resume.assignment: Resumed active assignment as-before for task " + before.id + " on startup",
                "startup.resume.completed: Resumed 1 active task session(s) on startup"}));
  auto untouched = tasks::assignment_reads::get_assignment_by_id(db_, "as-during");
  ASSERT_TRUE(untouched && *untouched);
  EXPECT_EQ((*untouched)->started_at, "x");
}

// A lane held for its failing model before the restart is tried again after it; when its take-up cannot read what it
// needs, the lane would wait held for good, so the log says why.
TEST_F(StartupResumeTest, AHeldLaneThatCannotBeTakenUpAfterARestartIsLogged) {
  testing::ScopedEnv env;
  env.set("TESSELLAR_SESSION_MODEL_RETRY_BASE_DELAY_MS", "20");
  const auto task = make_task("Held for its model");
  resume_assign("as-held", task.id, "paused_by_user", "s-1", "x");
  exec("UPDATE task_lane_assignments SET completion_notes = 'The model failed: 503. Tessellar holds this lane.'");
  auto* state = new core::AppState(nullptr, root_ / "logs");  // its scheduler may still run after the test
  core::AppHandle app(*state, nullptr);
  const struct {
    std::string column;  // renamed away for the case
    std::string logged;
  } cases[] = {
      // The listing of the held lanes.
      {"completion_notes", "Unable to take up the lanes held after their model failed: "},
      // The read of each listed lane when its wait is over.
      {"prompt", "Unable to read held lane assignment as-held to try it again after its model failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    exec("ALTER TABLE task_lane_assignments RENAME COLUMN " + c.column + " TO gone");
    take_up_model_holds(app);
    EXPECT_TRUE(tessellar::testing::wait_until(
        [&] {
          for (const auto& e : state->log_entries())
            if (e.target == "task.runtime.model_hold" && e.message.starts_with(c.logged)) return true;
          return false;
        },
        std::chrono::seconds(10)));
    exec("ALTER TABLE task_lane_assignments RENAME COLUMN gone TO " + c.column);
  }
}

}  // namespace
}  // namespace tessellar::lanes
