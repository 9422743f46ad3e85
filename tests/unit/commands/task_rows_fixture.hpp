#pragma once
// The task rows through the real desktop dispatch, on a fresh database with a project and a two-lane workflow. The
// window events the rows send are kept; the lane runtime (not in this runner) is stood in for by steps whose answers
// a test sets.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "core/domain_events.hpp"
#include "json/tree_text.hpp"
#include "records/diagnostics.hpp"
#include "tasks/task_lane_steps.hpp"
#include "unit/tasks/task_fixture.hpp"

namespace tessellar::testing {

// The lane runtime's steps as a test wants them, each call written down.
class TaskRowsLaneSteps : public tasks::commands::TaskLaneSteps {
 public:
  using Ids = std::vector<std::string>;
  std::function<core::Outcome<Ids>(const Ids&, std::string_view)> cleanup;
  std::function<core::Outcome<tasks::commands::CommentNotificationTarget>(const records::TaskDetail&)> resolve;
  std::function<std::optional<std::string>(const records::TaskComment&)> dispatch;
  std::vector<std::pair<Ids, std::string>> cleanup_calls;
  std::vector<std::string> dispatched_comment_ids;
  bool offers_ticks = false;
  int ticks = 0;

  core::Outcome<Ids> cleanup_blocked_task_runtime_claims(const core::AppHandle&, const core::sqlite::Connection&,
                                                         const Ids& ids, std::string_view reason,
                                                         const std::optional<std::string>&) override {
    std::lock_guard lock(mutex_);
    cleanup_calls.emplace_back(ids, std::string(reason));
    return cleanup ? cleanup(ids, reason) : Ids{};
  }
  core::Outcome<tasks::commands::CommentNotificationTarget> resolve_comment_notification_target(
      const core::sqlite::Connection&, const records::TaskDetail& task, const records::TaskComment&) override {
    std::lock_guard lock(mutex_);
    return resolve ? resolve(task) : tasks::commands::CommentNotificationTarget{};
  }
  std::optional<std::string> dispatch_comment_notification_target(
      const core::AppHandle&, const core::sqlite::Connection&, const records::TaskDetail&,
      const records::TaskComment& comment, const tasks::commands::CommentNotificationTarget&) override {
    std::lock_guard lock(mutex_);
    dispatched_comment_ids.push_back(comment.id);
    return dispatch ? dispatch(comment) : std::nullopt;
  }

  bool runs_dispatcher_ticks() const override { return offers_ticks; }
  void run_dispatcher_tick(const core::AppHandle&) override { ++ticks; }

 private:
  std::mutex mutex_;
};

class TaskRowsTest : public TaskServiceTest {
 protected:
  struct WindowEvent {
    std::string name;
    nlohmann::json detail;
  };

  void SetUp() override {
    TaskServiceTest::SetUp();
    state_.emplace(nullptr, root_);
    app_.emplace(*state_, [this](std::string_view, std::string_view name, std::string_view detail) {
      std::lock_guard lock(events_mutex_);
      window_events_.push_back({std::string(name), tessellar::json::parse_tree(detail)});
      return true;
    });
    steps_ = std::make_shared<TaskRowsLaneSteps>();
    state_->services().task_lane_steps = steps_;
  }
  void TearDown() override {
    app_.reset();
    state_.reset();
    TaskServiceTest::TearDown();
  }

  commands::Reply call(std::string_view name, const nlohmann::json& args) {
    auto reply = commands::dispatch_desktop_command_for_test(*app_, name, args);
    EXPECT_TRUE(reply.has_value()) << "no command " << name;
    return reply ? *reply : commands::Reply(std::unexpected(std::string("no such command")));
  }
  nlohmann::json ok(std::string_view name, const nlohmann::json& args) {
    auto reply = call(name, args);
    EXPECT_TRUE(reply) << name << ": " << reply.error();
    return reply ? tessellar::json::parse_tree(*reply) : nlohmann::json();
  }
  std::string refused(std::string_view name, const nlohmann::json& args) {
    auto reply = call(name, args);
    EXPECT_FALSE(reply) << name << " answered " << (reply ? *reply : "");
    return reply ? std::string() : reply.error();
  }

  // The task changes sent so far, as {reason, taskIds}; the list is emptied.
  std::vector<std::pair<std::string, std::vector<std::string>>> take_task_changes() {
    std::lock_guard lock(events_mutex_);
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& event : window_events_) {
      if (event.name == "tessellar:task-change") {
        out.emplace_back(event.detail["reason"], event.detail["taskIds"].get<std::vector<std::string>>());
      }
    }
    window_events_.clear();
    return out;
  }
  std::vector<records::DomainEvent> domain_events(const std::string& topic) {
    auto listed = core::list_events(db_);
    EXPECT_TRUE(listed) << listed.error().text;
    std::vector<records::DomainEvent> out;
    for (auto& event : listed.value_or(std::vector<records::DomainEvent>{})) {
      if (event.topic == topic) out.push_back(std::move(event));
    }
    return out;
  }
  // The messages of the app log under a target, oldest first.
  std::vector<std::string> logged(std::string_view target) {
    std::vector<std::string> out;
    for (const auto& entry : state_->log_entries()) {
      if (entry.target == target) out.insert(out.begin(), entry.message);
    }
    return out;
  }
  std::string audit_line(std::string_view action, std::string_view object) {
    return "action=" + std::string(action) + " actor=user:desktop-user permission=none object=" + std::string(object) +
           " outcome=success";
  }

  // In the user's Review lane unless another is named (lane-build is the agent's, where a ready task waits for
  // dispatch).
  static nlohmann::json task_input(const std::string& title, const std::string& status = "ready",
                                   const std::string& lane = "lane-review") {
    return {{"title", title},
            {"type", "task"},
            {"status", status},
            {"priority", "P2"},
            {"assigneeType", "unassigned"},
            {"workflowId", "wf"},
            {"currentLaneId", lane}};
  }
  std::string create_row(const std::string& title, const std::string& status = "ready",
                         const std::string& lane = "lane-review") {
    return ok("create_task", {{"projectId", "project-a"}, {"input", task_input(title, status, lane)}})["id"];
  }

  std::optional<core::AppState> state_;
  std::optional<core::AppHandle> app_;
  std::shared_ptr<TaskRowsLaneSteps> steps_;
  std::mutex events_mutex_;
  std::vector<WindowEvent> window_events_;
};

}  // namespace tessellar::testing
