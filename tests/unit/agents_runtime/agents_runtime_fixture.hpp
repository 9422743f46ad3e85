/*
 * Prepares what a test needs to run agents and roles from queue to finished answer, with no
 * outside model involved. Set-up writes the environment and Pi's configuration files first, then
 * builds the application state, fills in its services and adds the projects. The helpers insert
 * queue rows directly with SQL, so a test can start from a chosen state without going through the
 * enqueue code. Tear-down stops the live runtimes before the base class cleans up.
 */
#pragma once
// A migrated database under its own storage root with two projects, an application state, the agent and role run
// owners registered with the live runtime, stand-ins for the lane runtime and the tool bridge above these folders, and
// the real packaged Pi pointed at the fake model provider.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "../sessions/sessions_test_support.hpp"
#include "agents_runtime/lane_hooks.hpp"
#include "agents_runtime/runtime_commands.hpp"
#include "core/app_state.hpp"
#include "core/session_tracking.hpp"
#include "fake_model_server.hpp"
#include "fixtures/wait.hpp"
#include "live/live_seams.hpp"
#include "pi/session_lookup.hpp"
#include "pi_extension_switches.hpp"
#include "records/diagnostics.hpp"
#include "records/lanes.hpp"
#include "session_commands/session_lane_hooks.hpp"
#include "sessions/session_ownership.hpp"
#include "skills/runtime_skills.hpp"

namespace tessellar::testing {

// Agent and role dispatch with no lane runtime: no lane work to activate, no task worktrees, nothing to requeue.
class NoLaneHooks final : public agents_runtime::LaneHooks {
 public:
  // Hands back the folder it was given, so the agent goes on working where it would have without a
  // lane assignment.
  core::Outcome<std::string> activate_queued_agent_assignment_for_queue_entry(const core::sqlite::Connection&,
                                                                              const records::AgentQueueEntry&,
                                                                              std::string_view,
                                                                              std::string_view runtime_cwd) override {
    return std::string(runtime_cwd);
  }
  core::Outcome<void> ensure_task_repository_workspaces(const core::sqlite::Connection&, const records::TaskDetail&,
                                                        std::string_view) override {
    return {};
  }
  // An empty list is a success that reports no assignment as reset.
  core::Outcome<std::vector<records::TaskLaneAssignment>> reset_role_assignments_to_queue(
      const core::sqlite::Connection&, std::string_view, std::string_view) override {
    return std::vector<records::TaskLaneAssignment>{};
  }
};

// The session commands with no lane runtime: a lane session is not rotated nor its run started, and its work stays
// where the assignment stores it.
class NoSessionLaneHooks final : public session_commands::SessionLaneHooks {
 public:
  // Fails rather than pretending to rotate, so a test that reaches this by mistake gets a message
  // naming the assignment.
  core::Outcome<session_commands::RotatedSession> rotate_assignment_session(
      const core::sqlite::Connection&, const records::TaskLaneAssignment& assignment, std::string_view) override {
    return core::failure("Unable to rotate the session of lane assignment " + assignment.id +
                         ": the lane runtime is not running");
  }
  core::Outcome<session_commands::RotatedSession> rotate_role_instance_assignment_session(
      const core::sqlite::Connection& db, const records::TaskLaneAssignment& assignment, std::string_view,
      const std::filesystem::path&, std::string_view source) override {
    // Shares the failure above; the extra folder argument plays no part.
    return rotate_assignment_session(db, assignment, source);
  }
  core::Outcome<void> start_assignment_run(const core::AppHandle&,
                                           const records::TaskLaneAssignment& assignment) override {
    return core::failure("Unable to start lane assignment " + assignment.id + ": the lane runtime is not running");
  }
  core::Outcome<std::optional<std::string>> resolve_assignment_workspace_cwd(
      const core::sqlite::Connection&, const records::TaskLaneAssignment& assignment, std::string_view,
      std::string_view) override {
    return assignment.runtime_cwd;
  }
};

class AgentsRuntimeTest : public SessionsDbTest {
 protected:
  void SetUp() override {
    SessionsDbTest::SetUp();
    // Whatever starts the user's shell gets a program that exits at once with a failure, so no
    // personal shell profile affects the test.
    env_.set("SHELL", "/bin/false");
    env_.set("TESSELLAR_SESSION_TEARDOWN_GRACE_MS", "300");
    env_.set("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR);
    // The extension is loadable but its function does nothing, so it adds no tools to a session.
    write_file(base_ / "ext/tool.js", "export default function () {}\n");
    env_.set("TESSELLAR_EXTENSION_PATH", (base_ / "ext/tool.js").string());
    // The server is a member and thus already constructed when set-up runs, which lets it describe
    // itself here.
    write_file(agent_dir() / "models.json", server_.models_json());
    write_file(agent_dir() / "auth.json", "{}");
    switch_off_pi_extensions(root_);
    // Sessions that choose no model use the fake one. With retries off, a failed model call is not
    // repeated behind the test's back.
    write_file(agent_dir() / "settings.json",
               R"({"defaultProvider":"fake","defaultModel":"fake-1","retry":{"enabled":false}})");
    // Watchdog threads of live runtimes look the state up when they wake, so it lives as long as the process.
    state_ = new core::AppState(nullptr, base_ / "logs");
    // The handle refers to the state, so the state has to be created first.
    app_ = std::make_unique<core::AppHandle>(*state_, nullptr);
    state_->services().run_owners = {agents_runtime::agent_role_run_owner()};
    state_->services().lane_hooks = std::make_shared<NoLaneHooks>();
    state_->services().session_lane_hooks = std::make_shared<NoSessionLaneHooks>();
    state_->services().bridge_environment = std::make_shared<live::BridgeEnvironment>();  // no bridge
    // As start-up does: a spawn reads the session's worker context for its skills.
    state_->services().session_worker_contexts = live::session_worker_contexts();
    // The first argument is the project id and the second its slug: queue rows and sessions use
    // "p1", folders use "alpha".
    add_project("p1", "alpha");
    add_project("p2", "beta");
  }
  void TearDown() override {
    (void)state_->sessions().shutdown_all_session_runtimes();
    // Comes after the shutdown because running sessions still use the folders and database that
    // the base class set up.
    SessionsDbTest::TearDown();
  }

  // Pi cannot be found: every one-shot query and every spawn fails.
  void hide_pi() {
    // Both variables point below a folder that the fixture does not create. Call this after any
    // step that needs a working Pi, such as creating a main session.
    env_.set("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", (base_ / "no-pi").string());
    env_.set("TESSELLAR_PI_EXECUTABLE", (base_ / "no-pi/pi").string());
  }

  // The created text fills both timestamps and decides the age of the entry, so "2026-01-00" is
  // older than "2026-01-01". Passing "dispatched" changes this row only: the agent's runtime
  // state, the run id and the session id must be set separately for a run to count as in flight.
  void add_agent_entry(const std::string& id, const std::string& agent, const std::string& mode,
                       const std::string& created, const std::string& project = "p1",
                       const std::string& source = "manual", const Opt& task = std::nullopt,
                       const Opt& lane = std::nullopt, const std::string& status = "queued") {
    exec(
        "INSERT INTO agent_queue_entries (id, project_id, agent_id, status, source_type, source_task_id, "
        "source_lane_id, delivery_mode, title, message, created_at, updated_at) VALUES (" +
        sql_text(id) + ", " + sql_text(project) + ", " + sql_text(agent) + ", " + sql_text(status) + ", " +
        sql_text(source) + ", " + sql_text(task) + ", " + sql_text(lane) + ", " + sql_text(mode) + ", 'T', " +
        sql_text("message " + id) + ", " + sql_text(created) + ", " + sql_text(created) + ")");
  }
  // The source type follows from the task: with one the entry is "workflow_lane", without one
  // "manual".
  void add_role_entry(const std::string& id, const std::string& role, const std::string& created,
                      const std::string& title = "Review", const Opt& task = std::nullopt,
                      const std::string& status = "queued", const Opt& instance = std::nullopt) {
    exec(
        "INSERT INTO role_queue_entries (id, role_id, status, source_type, source_task_id, title, "
        "assigned_instance_id, created_at, updated_at) VALUES (" +
        sql_text(id) + ", " + sql_text(role) + ", " + sql_text(status) + ", " +
        sql_text(task ? "workflow_lane" : "manual") + ", " + sql_text(task) + ", " + sql_text(title) + ", " +
        sql_text(instance) + ", " + sql_text(created) + ", " + sql_text(created) + ")");
  }
  // An absent value becomes "(null)", so a test can compare it as plain text, for example to see
  // that an agent has no current entry.
  std::string value(const std::string& sql) { return text(sql).value_or("(null)"); }

  // A file that cannot be opened reads as an empty string without an error, so two reads of a
  // missing file compare as equal.
  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  int count_logs(std::string_view target) const {
    int count = 0;
    // The comparison adds 1 for an exact match of the target and 0 otherwise; a longer target with
    // the same beginning does not count.
    for (const auto& entry : state_->log_entries()) count += entry.target == target;
    return count;
  }
  std::string transcript_of(const std::filesystem::path& sessions_dir, const std::string& session_id) {
    auto path = pi::get_session_path(sessions_dir, session_id);
    // A failed lookup marks the test as failed but does not stop it; the caller then gets an empty
    // string. The error is read only in that case.
    EXPECT_TRUE(path) << path.error().text;
    return path ? read_text(*path) : std::string();
  }
  // Takes the slug, not the id: "alpha" gives projects/alpha below the storage root.
  std::filesystem::path runtime_root(const std::string& slug) const { return root_ / "projects" / slug; }

  // Destroyed with the fixture object, after tear-down, so the server still answers while the
  // sessions are being shut down.
  FakeModelServer server_;
  core::AppState* state_ = nullptr;
  std::unique_ptr<core::AppHandle> app_;
};

}  // namespace tessellar::testing
