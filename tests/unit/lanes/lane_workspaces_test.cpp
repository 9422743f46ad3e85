// Task workspaces on real git repositories: where a lane works, the per-task worktrees made from the managed
// checkout's default branch (local first, then origin's), and what an existing assignment reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lanes/lane_dispatch.hpp"
#include "lanes/lane_role_queue.hpp"
#include "lanes/lane_workspaces.hpp"
#include "lanes_fixture.hpp"
#include "pi/session_contexts.hpp"
#include "records/agents.hpp"
#include "records/lanes.hpp"
#include "records/workflows.hpp"
#include "tasks/agent_task_context.hpp"
#include "tasks/task_repositories.hpp"

namespace tessellar::lanes {
namespace {
namespace fs = std::filesystem;

class LaneWorkspacesTest : public testing::LanesDatabaseTest {
 protected:
  // A repository with one commit on `branch`, linked to the task as `slug`.
  fs::path add_repository(const std::string& task_id, const std::string& slug, const std::string& branch,
                          const std::optional<std::string>& default_branch) {
    const fs::path repo = root_ / "projects/project-a/repositories" / slug / "repository";
    fs::create_directories(repo);
    const std::string git = "git -c user.name=t -c user.email=t@example.invalid -C '" + repo.string() + "' ";
    EXPECT_EQ(std::system((git + "init -q -b " + branch + " && " + git + "commit -q --allow-empty -m seed").c_str()),
              0);
    exec(
        "INSERT INTO repositories (id, project_id, slug, name, local_path, default_branch, created_at, updated_at) "
        "VALUES ('repo-" +
        slug + "', 'project-a', '" + slug + "', 'Repo " + slug + "', '" + repo.string() + "', " +
        (default_branch ? "'" + *default_branch + "'" : std::string("NULL")) + ", 'x', 'x')");
    exec("INSERT INTO task_repositories (task_id, repository_id, created_at) VALUES ('" + task_id + "', 'repo-" + slug +
         "', '2026-01-01T00:00:0" + std::to_string(++repositories_) + "+00:00')");
    return repo;
  }
  records::AgentTaskContext context(const std::string& task_id) {
    auto found = tasks::get_agent_task_context(db_, task_id);
    EXPECT_TRUE(found) << (found ? "" : found.error().text);
    return found ? *found : records::AgentTaskContext{};
  }
  static records::WorkflowLane lane(std::string owner, bool separate) {
    records::WorkflowLane l;
    l.id = "lane-build";
    l.name = "Build";
    l.assigned_entity_type = std::move(owner);
    l.use_separate_worktree = separate;
    return l;
  }
  int repositories_ = 0;
};

TEST_F(LaneWorkspacesTest, WhereALaneWorks) {
  const auto task = make_task("Where");
  const auto ctx = context(task.id);
  auto project = pi::session_context_for_project_id("project-a");
  ASSERT_TRUE(project) << project.error().text;
  const fs::path shared = project->project_runtime_root / "task-workspaces" / "tasks";
  EXPECT_EQ(resolve_lane_workspace_cwd(db_, root_, ctx, lane("agent", false), "/elsewhere").value(),
            (shared / "TSL-1").string());
  // A workspace made under the task's id before the task had a number is still found.
  fs::create_directories(shared / task.id);
  EXPECT_EQ(resolve_lane_workspace_cwd(db_, root_, ctx, lane("agent", false), std::nullopt).value(),
            (shared / task.id).string());
  EXPECT_EQ(resolve_lane_workspace_cwd(db_, root_, ctx, lane("agent", true), "/agent/home").value(),
            "/agent/home/tasks/TSL-1");
  EXPECT_EQ(resolve_lane_workspace_cwd(db_, root_, ctx, lane("role", true), std::nullopt).error().text,
            "Lane Build requires a separate worktree but no runtime cwd was available");
  // A user lane never has a worktree of its own, whatever its flag says.
  EXPECT_EQ(resolve_lane_workspace_cwd(db_, root_, ctx, lane("user", true), std::nullopt).value(),
            (shared / task.id).string());
}

TEST_F(LaneWorkspacesTest, WorktreesFromTheDefaultBranch) {
  const auto task = make_task("Worktrees");
  add_repository(task.id, "app", "main", std::nullopt);
  const fs::path trunk = add_repository(task.id, "lib", "trunk", std::string(" trunk "));
  exec(
      "INSERT INTO repositories (id, project_id, slug, name, created_at, updated_at) VALUES ('repo-bare', "
      "'project-a', 'bare', 'No checkout', 'x', 'x')");
  exec("INSERT INTO task_repositories (task_id, repository_id, created_at) VALUES ('" + task.id +
       "', 'repo-bare', '2026-01-01T00:00:09+00:00')");
  const fs::path workspace = root_ / "ws" / "tasks" / "TSL-1";
  ASSERT_TRUE(ensure_task_repository_workspaces(context(task.id), workspace.string()));
  EXPECT_TRUE(fs::exists(workspace / "repos" / "app" / ".git"));
  EXPECT_TRUE(fs::exists(workspace / "repos" / "lib" / ".git"));
  EXPECT_FALSE(fs::exists(workspace / "repos" / "bare"));
  // The managed checkout left its default branch for the working branch.
  EXPECT_EQ(std::system(("git -C '" + trunk.string() + "' symbolic-ref --short HEAD | grep -qx project").c_str()), 0);

  // Present worktrees are left as they are: a marker inside one survives a second pass.
  std::ofstream(workspace / "repos" / "app" / "marker") << "kept";
  ASSERT_TRUE(ensure_task_repository_workspaces(context(task.id), workspace.string()));
  EXPECT_TRUE(fs::exists(workspace / "repos" / "app" / "marker"));
}

TEST_F(LaneWorkspacesTest, AWorktreeComesFromOriginsBranchWhenTheCheckoutHasNoLocalOne) {
  const auto task = make_task("Origin only");
  const fs::path upstream = add_repository(task.id, "up", "main", std::nullopt);
  const fs::path clone = root_ / "projects/project-a/repositories/clone/repository";
  const std::string git = "git -C '" + clone.string() + "' ";
  ASSERT_EQ(std::system(("git clone -q '" + upstream.string() + "' '" + clone.string() + "' && " + git +
                         "checkout -q -b project && " + git + "branch -q -D main")
                            .c_str()),
            0);
  exec("UPDATE repositories SET local_path = '" + clone.string() + "' WHERE id = 'repo-up'");
  const fs::path workspace = root_ / "ws" / "tasks" / "TSL-1";
  ASSERT_TRUE(ensure_task_repository_workspaces(context(task.id), workspace.string()));
  EXPECT_TRUE(fs::exists(workspace / "repos" / "up" / ".git"));
}

TEST_F(LaneWorkspacesTest, ADefaultBranchThatIsNowhereFails) {
  const auto task = make_task("Missing branch");
  add_repository(task.id, "odd", "develop", std::nullopt);
  auto made = ensure_task_repository_workspaces(context(task.id), (root_ / "ws").string());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text, "Unable to resolve default branch main for repository odd");
}

TEST_F(LaneWorkspacesTest, AssignmentWorkspaces) {
  const auto task = make_task("Assigned");
  records::TaskLaneAssignment a;
  a.id = "task-assignment-x";
  a.task_id = task.id;
  a.workflow_id = "wf";
  a.lane_id = "lane-build";
  a.worker_type = "role";
  EXPECT_EQ(resolve_assignment_workspace_cwd(db_, a, task.id, "project-a").value(), std::nullopt);
  a.runtime_cwd = "/role/instance/dir";
  EXPECT_EQ(resolve_assignment_workspace_cwd(db_, a, task.id, "project-a").value(), "/role/instance/dir");
  a.worker_type = "agent";
  a.runtime_cwd = (root_ / "agent").string();
  fs::create_directories(root_ / "agent" / "tasks" / "TSL-1");
  EXPECT_EQ(resolve_assignment_workspace_cwd(db_, a, task.id, "project-a").value(),
            (root_ / "agent" / "tasks" / "TSL-1").string());
  // An agent in a lane with a worktree of its own stores that worktree; its workspace is the task's root above it.
  exec("UPDATE workflow_lanes SET use_separate_worktree = 1 WHERE id = 'lane-build'");
  const fs::path own_root = root_ / "agent" / "tasks" / "TSL-1";
  a.runtime_cwd = (own_root / "repos" / "app").string();
  EXPECT_EQ(resolve_assignment_workspace_cwd(db_, a, task.id, "project-a").value(), own_root.string());
  // A task of several repositories stores the root itself.
  a.runtime_cwd = own_root.string();
  EXPECT_EQ(resolve_assignment_workspace_cwd(db_, a, task.id, "project-a").value(), own_root.string());
  // A worktree of another task is not taken for this one's.
  a.runtime_cwd = (root_ / "agent" / "tasks" / "TSL-9" / "repos" / "app").string();
  EXPECT_EQ(resolve_assignment_workspace_cwd(db_, a, task.id, "project-a").value(),
            (root_ / "agent" / "tasks" / "TSL-9" / "repos" / "app" / "tasks" / "TSL-1").string());
  a.lane_id = "lane-gone";
  EXPECT_EQ(resolve_assignment_workspace_cwd(db_, a, task.id, "project-a").error().text,
            "Unable to resolve workflow lane lane-gone for assignment task-assignment-x");
}

TEST_F(LaneWorkspacesTest, TheWorktreeALaneRunsIn) {
  const auto task = make_task("Own worktree");
  const fs::path workspace = root_ / "ws" / "tasks" / "TSL-1";
  EXPECT_EQ(lane_worktree_cwd(context(task.id), workspace.string()), workspace.string());
  add_repository(task.id, "app", "main", std::nullopt);
  EXPECT_EQ(lane_worktree_cwd(context(task.id), workspace.string()), (workspace / "repos" / "app").string());
  // With several, the root that holds them all, whichever is the task's own.
  add_repository(task.id, "lib", "main", std::nullopt);
  EXPECT_EQ(lane_worktree_cwd(context(task.id), workspace.string()), workspace.string());
  exec("UPDATE tasks SET repository_id = 'repo-lib' WHERE id = '" + task.id + "'");
  EXPECT_EQ(lane_worktree_cwd(context(task.id), workspace.string()), workspace.string());
}

// The agent, its prompt (its runtime cwd too) and the task's repositories all name the task's own worktree, whether
// the lane starts at once or waits for a busy agent; the agent keeps its base directory for the next task.
TEST_F(LaneWorkspacesTest, AnAgentInALaneWithItsOwnWorktreeWorksThere) {
  exec("UPDATE workflow_lanes SET use_separate_worktree = 1 WHERE id = 'lane-build'");
  const fs::path base = root_ / "runtime";
  fs::create_directories(root_ / "sessions");
  const auto first = make_task("First");
  add_repository(first.id, "app", "main", std::nullopt);
  const auto second = make_task("Second");
  add_repository(second.id, "lib", "main", std::nullopt);

  auto started = dispatch_task_lane_in_transaction(db_, base, root_ / "sessions", first.id, lanes_app());
  ASSERT_TRUE(started) << started.error().text;
  const auto& a = started->assignment;
  ASSERT_EQ(a.status, records::LaneAssignmentStatus::active);
  // The agent's task workspaces sit side by side in a folder of its own, outside its runtime directory.
  const auto shared = tasks::project_shared_task_workspaces_root(db_, "project-a");
  ASSERT_TRUE(shared);
  const fs::path own = fs::path(*shared) / "agents" / "builder" / "tasks";
  const fs::path worktree = own / "TSL-1" / "repos" / "app";
  EXPECT_EQ(a.runtime_cwd, worktree.string());
  EXPECT_TRUE(fs::is_regular_file(worktree / ".git"));
  EXPECT_NE(a.prompt->find("available in this session at " + worktree.string()), std::string::npos) << *a.prompt;
  EXPECT_NE(a.prompt->find("Runtime cwd: " + worktree.string() + "\n"), std::string::npos) << *a.prompt;
  auto root = resolve_assignment_workspace_cwd(db_, a, first.id, "project-a");
  ASSERT_TRUE(root && *root) << (root ? "none" : root.error().text);
  auto repositories = tasks::load_task_repositories(db_, first.id, *root);
  ASSERT_TRUE(repositories && repositories->size() == 1u);
  EXPECT_EQ(repositories->front().task_worktree_path, worktree.string());
  EXPECT_EQ(scalar("SELECT runtime_cwd FROM agent_runtime_states WHERE agent_id = 'agent-1'"), base.string());

  auto waiting = dispatch_task_lane_in_transaction(db_, base, root_ / "sessions", second.id, lanes_app());
  ASSERT_TRUE(waiting) << waiting.error().text;
  ASSERT_EQ(waiting->assignment.status, records::LaneAssignmentStatus::queued);
  const fs::path second_worktree = own / "TSL-2" / "repos" / "lib";
  EXPECT_NE(waiting->assignment.prompt->find("Runtime cwd: " + second_worktree.string() + "\n"), std::string::npos)
      << *waiting->assignment.prompt;
  records::AgentQueueEntry entry;
  entry.agent_id = "agent-1";
  entry.source_task_id = second.id;
  entry.source_workflow_id = "wf";
  entry.source_lane_id = "lane-build";
  auto work_dir = activate_queued_agent_assignment_for_queue_entry(db_, entry, "session-main", base.string());
  ASSERT_TRUE(work_dir) << work_dir.error().text;
  EXPECT_EQ(*work_dir, second_worktree.string());
  EXPECT_TRUE(fs::is_regular_file(second_worktree / ".git"));
  EXPECT_EQ(scalar("SELECT status || ' ' || runtime_cwd FROM task_lane_assignments WHERE id = '" +
                   waiting->assignment.id + "'"),
            "active " + second_worktree.string());
}

}  // namespace
}  // namespace tessellar::lanes
