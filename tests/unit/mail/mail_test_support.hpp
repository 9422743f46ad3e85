/*
 * Builds what the mail tests run on over SessionsDbTest: seeded rows, an application handle whose
 * event callback appends to events_, and helpers that send mail and assert how it went. Window
 * events can come from a worker thread, so events_ is written and copied under events_mutex_, and
 * events_named filters such a copy. A test that wants live delivery puts a RecordingLiveDelivery
 * into the state's services itself; without that there is none.
 */
#pragma once
// A migrated database of its own with projects, agents, tasks and lane assignments; an application state whose
// window events are recorded; and a recording stand-in for the live session runtime's mail delivery.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "../sessions/sessions_test_support.hpp"
#include "core/app_state.hpp"
#include "mail/live_delivery.hpp"
#include "mail/mailbox.hpp"
#include "pi/session_contexts.hpp"
#include "records/diagnostics.hpp"
#include "records/mail.hpp"

namespace tessellar::testing {

struct WindowEvent {
  std::string name, detail;
};

class RecordingLiveDelivery : public mail::LiveMailDelivery {
 public:
  struct Call {
    std::string assignment_id, session_id, project_slug, source, notice;
    bool interrupt = false;
  };
  // Copies the values out of the views and references, since tests look at them after the call has
  // returned. An assignment without a session is recorded with an empty session id.
  core::Outcome<void> deliver(const core::AppHandle&, const pi::SessionContext& project_context,
                              const records::TaskLaneAssignment& assignment, std::string_view source,
                              std::string_view notice, bool interrupt) override {
    std::lock_guard lock(mutex);
    calls.push_back({assignment.id, assignment.session_id.value_or(""), project_context.project_slug,
                     std::string(source), std::string(notice), interrupt});
    // The call is recorded before the failure is given, so refused deliveries count in calls too.
    if (failure) return core::failure(*failure);
    return {};
  }
  std::mutex mutex;
  std::vector<Call> calls;
  // While set, each delivery fails with this text; reset it to let deliveries succeed again.
  std::optional<std::string> failure;
};

class MailDbTest : public SessionsDbTest {
 protected:
  MailDbTest()
      : state_(nullptr, log_root_),
        app_(state_,
             [this](std::string_view, std::string_view name,
                    std::string_view detail) -> std::expected<bool, std::string> {
               std::lock_guard lock(events_mutex_);
               events_.push_back({std::string(name), std::string(detail)});
               return true;
             }) {}

  void SetUp() override {
    SessionsDbTest::SetUp();
    add_project("p1", "alpha");
    add_project("p2", "beta");
    // Mail that names no task, project or session falls to the most recently updated project, and
    // this date makes that p1. Tests that expect p1 by default depend on it.
    exec("UPDATE projects SET name = 'Alpha', updated_at = 't1' WHERE id = 'p1'");
    add_workflow("w1", "l1");
    add_agent("a1");
    add_agent("a2");
    add_role("r1");
    add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
    add_task("t2", "p2", "in_progress", std::string("w1"), std::string("l1"));
  }
  void TearDown() override {
    SessionsDbTest::TearDown();
    // The error code keeps a failed removal of the log directory from throwing out of the
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(log_root_, ec);
  }

  records::SendMailboxMessageInput input(std::string recipient_type, std::optional<std::string> recipient_id,
                                         std::string body = "Hello",
                                         std::optional<std::string> task_id = std::nullopt) {
    records::SendMailboxMessageInput in;
    in.recipient_type = std::move(recipient_type);
    in.recipient_id = std::move(recipient_id);
    in.body = std::move(body);
    in.task_id = std::move(task_id);
    return in;
  }
  // Sends without a session. On failure the test goes on with an empty message, so later checks
  // may fail as a consequence of the first.
  records::MailboxMessage send_ok(const records::SendMailboxMessageInput& in,
                                  const mail::ResolvedSender& sender = {"user", "User", "desktop-user"}) {
    auto sent = mail::send_mailbox_message_internal(app_, db_, sender, std::nullopt, in);
    EXPECT_TRUE(sent) << sent.error().text;
    return sent.value_or(records::MailboxMessage{});
  }
  core::Failure send_error(const records::SendMailboxMessageInput& in,
                           const mail::ResolvedSender& sender = {"user", "User", "desktop-user"}) {
    auto sent = mail::send_mailbox_message_internal(app_, db_, sender, std::nullopt, in);
    EXPECT_FALSE(sent) << "sent " << (sent ? sent->delivery_id : "");
    return sent ? core::Failure() : sent.error();
  }
  // Keeps the order of the state's log, in which the newest entry comes first.
  std::vector<std::string> logged(std::string_view target) {
    std::vector<std::string> out;
    for (const auto& entry : state_.log_entries()) {
      if (entry.target == target) out.push_back(entry.message);
    }
    return out;
  }
  std::vector<WindowEvent> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  std::vector<WindowEvent> events_named(std::string_view name) {
    std::vector<WindowEvent> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  // Must stay declared before state_: members are initialised in the order of declaration, and
  // state_ is built from this path, as app_ is from state_.
  std::filesystem::path log_root_ = make_temp_dir("mail-log");
  core::AppState state_;
  core::AppHandle app_;
  std::mutex events_mutex_;
  std::vector<WindowEvent> events_;
};

}  // namespace tessellar::testing
