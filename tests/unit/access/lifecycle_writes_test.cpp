// The writers of role instances and of the two work queues: each arrow moves exactly the rows its drawing lets it
// leave from, and a move the drawing lacks stops a debug build and is refused by a release one.
#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "access/agent_queue_writes.hpp"
#include "access/role_instance_writes.hpp"
#include "access/role_queue_writes.hpp"
#include "unit/access/access_fixture.hpp"

namespace {

using namespace tessellar;
namespace instances = access::role_instance_writes;
namespace role_queue = access::role_queue_writes;
namespace agent_queue = access::agent_queue_writes;
using records::AgentQueueEntryStatus;
using records::RoleInstanceStatus;
using records::RoleQueueEntryStatus;

// The writers take the time from the caller. The rows made here carry other time values.
constexpr std::string_view t = "2026-02-01T00:00:00+00:00";

// A move that answers the rows it changed, as one that answers nothing (the table below looks at the row instead).
core::Outcome<void> moved(const core::Outcome<std::int64_t>& done) {
  // An error is passed on, but a count of zero is a success like any other, so only the row can
  // show whether something moved.
  if (!done) return std::unexpected(done.error());
  return {};
}

// One row made in `from`, the move made on it, and the row as it reads afterwards.
struct Case {
  std::string name;
  // The status as the table stores it, since it is spliced into the INSERT.
  std::string from;
  // Receives the id that run made up for the case, so the table can be written before any row
  // exists.
  std::function<core::Outcome<void>(const std::string&)> move;
  // Columns joined by "|" with "-" for NULL, in the order used by the matching row helper below.
  std::string row;
};

// Every table test follows the same path: a seed helper stores a row in a chosen status with all
// its links filled in, one writer is called on it, and a row helper reads back the status and the
// links as one string. That way a case checks both the new status and which links the move kept or
// cleared.
class LifecycleWritesTest : public tessellar::testing::AccessDatabaseTest {
 protected:
  void SetUp() override {
    AccessDatabaseTest::SetUp();
    add_role("role-dev");
    add_agent("agent-a");
    // instance-held is the instance that seeded role queue entries already belong to, and
    // instance-new is the one a claim tries to give them to. The two names show in the row who
    // won.
    add_instance("instance-held", "role-dev");
    add_instance("instance-new", "role-dev", "idle");
    exec(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES ('tessellar', 'tessellar', "
        "'Tessellar', 'TSL', 't', 't')");
  }
  // The link columns and last_error start with recognisable values, so a move that clears, keeps
  // or overwrites one of them is visible afterwards. The folder contains the id and is checked
  // only after the role reset.
  void instance(const std::string& id, const std::string& status) {
    exec(
        "INSERT INTO role_instances (id, role_id, display_name, status, current_queue_entry_id, session_id, "
        "worktree_path, last_error, created_at, updated_at) VALUES ('" +
        id + "', 'role-dev', 'x', '" + status + "', 'queue-held', 's-held', '/w/" + id + "', 'before', 't', 't')");
  }
  // started_at is seeded as 's' for every status, queued included, so a move that clears the start
  // can be told from one that leaves it alone.
  void role_entry(const std::string& id, const std::string& status, const std::string& task = "task-1") {
    exec(
        "INSERT INTO role_queue_entries (id, role_id, status, source_type, source_task_id, title, "
        "assigned_instance_id, created_at, updated_at, started_at) VALUES ('" +
        id + "', 'role-dev', '" + status + "', 'workflow_lane', '" + task + "', 'x', 'instance-held', 't', 't', 's')");
  }
  // The entry counts as lane work through its source_type. The start-up case at the end of the
  // agent queue test relies on that, and writes its own INSERT for an entry that is not.
  void agent_entry(const std::string& id, const std::string& status, const std::string& task = "task-1") {
    exec(
        "INSERT INTO agent_queue_entries (id, project_id, agent_id, status, source_type, source_task_id, "
        "source_lane_id, delivery_mode, title, message, session_id, run_id, created_at, updated_at) VALUES ('" +
        id + "', 'tessellar', 'agent-a', '" + status + "', 'workflow_lane', '" + task +
        "', 'lane-1', 'prompt', 'x', 'm', 'session-1', 'run-1', 't', 't')");
  }
  // IFNULL is needed because in SQL joining NULL with || makes the whole result NULL, and one
  // cleared link would hide the rest. A freshly seeded running instance reads
  // "running|queue-held|s-held|before".
  std::string instance_row(const std::string& id) {
    return scalar(
        "SELECT status || '|' || IFNULL(current_queue_entry_id, '-') || '|' || IFNULL(session_id, '-') || '|' || "
        "IFNULL(last_error, '-') FROM role_instances WHERE id = '" +
        id + "'");
  }
  std::string role_entry_row(const std::string& id) {
    return scalar(
        "SELECT status || '|' || IFNULL(assigned_instance_id, '-') || '|' || IFNULL(started_at, '-') FROM "
        "role_queue_entries WHERE id = '" +
        id + "'");
  }
  std::string agent_entry_row(const std::string& id) {
    return scalar(
        "SELECT status || '|' || IFNULL(session_id, '-') || '|' || IFNULL(run_id, '-') FROM "
        "agent_queue_entries WHERE id = '" +
        id + "'");
  }
  // Takes the seed and row helpers as arguments, so one loop serves all three tables. Rows of
  // earlier cases stay in the database, which is why each case gets a new id: with prefix "i" the
  // first is i1, the second i2.
  template <class Seed, class Row>
  void run(std::span<const Case> cases, const std::string& prefix, Seed seed, Row row) {
    int n = 0;
    for (const auto& c : cases) {
      const std::string id = prefix + std::to_string(++n);
      seed(id, c.from);
      auto done = c.move(id);
      // A move that returns an error ends the table here, as the row would say little after that.
      // A row that differs is only noted, and the next case still runs. The case name tells which
      // one it was.
      ASSERT_TRUE(done) << c.name << ": " << done.error().text;
      EXPECT_EQ(row(id), c.row) << c.name;
    }
  }
  // A move the drawing lacks: a debug build stops on it; a release one refuses it and writes nothing.
  template <class T>
  void expect_refused(const std::function<core::Outcome<T>()>& move, const std::string& text) {
    // In a debug build the block runs in a child process that has to die with this message, so its
    // writes to memory never reach the test and the inner checks are not what decides. In a
    // release build the block runs in place, and the code and text are compared.
    EXPECT_DEBUG_DEATH(
        {
          auto got = move();
          ASSERT_FALSE(got) << text;
          EXPECT_EQ(got.error().code, core::FailureCode::wrong_state);
          EXPECT_EQ(got.error().text, text);
        },
        "not the writer's arrow");
  }
};

// Each arrow from the status it leaves; an instance already closed is never taken back to work by a move that does
// not read it first.
TEST_F(LifecycleWritesTest, RoleInstanceArrowsMoveOnlyWhatTheyLeaveFrom) {
  // Several moves appear twice, once from a status they leave and once from one they do not. In
  // the second case the call still succeeds and the row keeps its seeded values: claiming a
  // running instance leaves queue-held where an idle one gets queue-new. finish picks its target
  // from the error, idle without one and failed with "boom". Without an error it leaves the older
  // "before" in place.
  const Case cases[] = {
      {"claim of an idle one", "idle", [&](auto& id) { return instances::claim(db_, id, "queue-new", t); },
       "running|queue-new|s-held|before"},
      {"claim of a running one", "running", [&](auto& id) { return instances::claim(db_, id, "queue-new", t); },
       "running|queue-held|s-held|before"},
      {"provisioning failed", "running", [&](auto& id) { return instances::fail_provisioning(db_, id, t); },
       "failed|-|s-held|before"},
      {"wait", "running", [&](auto& id) { return moved(instances::wait(db_, id, t)); },
       "waiting|queue-held|s-held|before"},
      {"wait of a closed one", "completed", [&](auto& id) { return moved(instances::wait(db_, id, t)); },
       "completed|queue-held|s-held|before"},
      {"resume", "waiting", [&](auto& id) { return instances::resume(db_, id, t); },
       "running|queue-held|s-held|before"},
      {"resume of a closed one", "canceled", [&](auto& id) { return instances::resume(db_, id, t); },
       "canceled|queue-held|s-held|before"},
      {"finish", "running",
       [&](auto& id) { return instances::finish(db_, id, RoleInstanceStatus::running, std::nullopt, t); },
       "idle|-|s-held|before"},
      {"finish in error", "waiting",
       [&](auto& id) { return instances::finish(db_, id, RoleInstanceStatus::waiting, "boom", t); },
       "failed|-|s-held|boom"},
      {"release of a closed one", "failed",
       [&](auto& id) {
         // The caller passes the status it has read and the one it wants, so even a closed
         // instance can be moved. Unlike finish, release clears the session, and with no error
         // given it also wipes the old one.
         return instances::release(db_, id, RoleInstanceStatus::failed, RoleInstanceStatus::canceled, std::nullopt, t);
       },
       "canceled|-|-|-"},
      {"dispose", "idle", [&](auto& id) { return instances::dispose(db_, id, RoleInstanceStatus::idle, t); },
       "completed|queue-held|s-held|before"},
      {"cancel", "waiting", [&](auto& id) { return moved(instances::cancel(db_, id, "reset", t)); },
       "canceled|-|-|reset"},
      {"cancel of a closed one", "completed", [&](auto& id) { return moved(instances::cancel(db_, id, "reset", t)); },
       "completed|queue-held|s-held|before"},
  };
  run(
      cases, "i", [&](auto& id, auto& from) { instance(id, from); }, [&](auto& id) { return instance_row(id); });

  // A role reset cancels the open ones; every instance of the role lets go of its work and folder.
  instance("reset-open", "running");
  instance("reset-closed", "failed");
  // The reset treats the two rows differently: the running one is canceled and gets the note,
  // while the failed one keeps its status and its own error and only loses its links.
  ASSERT_TRUE(instances::cancel_all_of_role(db_, "role-dev", "reset note", t));
  EXPECT_EQ(instance_row("reset-open"), "canceled|-|-|reset note");
  EXPECT_EQ(instance_row("reset-closed"), "failed|-|-|before");
  // Counts over the whole table, so the rows left by the cases above are included. They all belong
  // to role-dev.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM role_instances WHERE worktree_path IS NOT NULL"), "0");
}

TEST_F(LifecycleWritesTest, RoleInstanceMovesTheDrawingLacksAreRefused) {
  instance("i-done", "completed");
  // Without an error, finish aims at idle, and there is no arrow from completed to idle. This
  // differs from the cases that change nothing above: there the arrow exists but the row is
  // elsewhere, here the status passed in makes the move itself impossible.
  expect_refused<void>([&] { return instances::finish(db_, "i-done", RoleInstanceStatus::completed, {}, t); },
                       "Role instance i-done cannot move from completed to idle");
  expect_refused<void>(
      [&] {
        return instances::release(db_, "i-done", RoleInstanceStatus::completed, RoleInstanceStatus::running, {}, t);
      },
      "Role instance i-done cannot move from completed to running");
  // The row must read exactly as it was seeded after both attempts.
  EXPECT_EQ(instance_row("i-done"), "completed|queue-held|s-held|before");
}

TEST_F(LifecycleWritesTest, RoleQueueEntryArrowsMoveOnlyWhatTheyLeaveFrom) {
  using enum RoleQueueEntryStatus;
  // The statuses that pause and cancel may leave from are chosen by the caller. This set lacks
  // paused_by_user, so an entry the user has paused is not touched when it is passed.
  constexpr std::array working{queued, assigned};
  // The cases also fix what happens to the link and the start. A claim changes the instance and
  // keeps the seeded start, and a second claim leaves the first holder in place. requeue clears
  // both, so the entry starts afresh, while restore to the queue keeps them. The flag of cancel
  // decides the same thing: true clears the instance and the start, false leaves them as a record.
  const Case cases[] = {
      {"claim", "queued", [&](auto& id) { return moved(role_queue::claim(db_, id, "instance-new", t)); },
       "assigned|instance-new|s"},
      {"claim taken first", "assigned", [&](auto& id) { return moved(role_queue::claim(db_, id, "instance-new", t)); },
       "assigned|instance-held|s"},
      {"requeue", "paused_by_user", [&](auto& id) { return role_queue::requeue(db_, id, t); }, "queued|-|-"},
      {"requeue of a closed one", "completed", [&](auto& id) { return role_queue::requeue(db_, id, t); },
       "completed|instance-held|s"},
      {"pause of working", "assigned", [&](auto& id) { return moved(role_queue::pause(db_, id, working, t)); },
       "paused_by_user|instance-held|s"},
      {"pause leaves a paused one out of working", "paused_by_user",
       [&](auto& id) { return moved(role_queue::pause(db_, id, working, t)); }, "paused_by_user|instance-held|s"},
      {"restore to the queue", "paused_by_user", [&](auto& id) { return role_queue::restore(db_, id, queued, t); },
       "queued|instance-held|s"},
      {"restore of a closed one", "canceled", [&](auto& id) { return role_queue::restore(db_, id, assigned, t); },
       "canceled|instance-held|s"},
      {"reactivate", "paused_by_user", [&](auto& id) { return role_queue::reactivate(db_, id, t); },
       "assigned|instance-held|s"},
      {"reactivate of a queued one", "queued", [&](auto& id) { return role_queue::reactivate(db_, id, t); },
       "queued|instance-held|s"},
      {"close", "assigned", [&](auto& id) { return role_queue::close(db_, id, completed, t); },
       "completed|instance-held|s"},
      {"close of a canceled one", "canceled", [&](auto& id) { return role_queue::close(db_, id, completed, t); },
       "canceled|instance-held|s"},
      {"cancel letting go", "assigned", [&](auto& id) { return moved(role_queue::cancel(db_, id, working, true, t)); },
       "canceled|-|-"},
      {"cancel keeping the record", "paused_by_user",
       [&](auto& id) { return moved(role_queue::cancel(db_, id, records::open_role_queue_entry_statuses, false, t)); },
       "canceled|instance-held|s"},
  };
  run(
      cases, "q", [&](auto& id, auto& from) { role_entry(id, from); }, [&](auto& id) { return role_entry_row(id); });

  // The task-wide moves and the role reset touch only the statuses they name.
  role_entry("task-queued", "queued", "task-2");
  // Together with its neighbours this gives an open and a closed entry of one task and an open
  // entry of another, so a move that ignores either the status or the task is caught.
  role_entry("task-done", "completed", "task-2");
  role_entry("other-task", "queued", "task-3");
  // value_or turns an error into -1, which no expected count matches. Only task-queued is counted:
  // task-done belongs to the same task but is closed.
  EXPECT_EQ(role_queue::pause_of_task(db_, "task-2", records::open_role_queue_entry_statuses, t).value_or(-1), 1);
  EXPECT_EQ(role_entry_row("task-queued"), "paused_by_user|instance-held|s");
  // The entry paused a moment ago is still among the open statuses, so the cancel finds it, and
  // the flag makes it let go of its instance and start.
  EXPECT_EQ(role_queue::cancel_of_task(db_, "task-2", records::open_role_queue_entry_statuses, true, t).value_or(-1),
            1);
  EXPECT_EQ(role_entry_row("task-queued"), "canceled|-|-");
  EXPECT_EQ(role_entry_row("task-done"), "completed|instance-held|s");
  EXPECT_EQ(role_entry_row("other-task"), "queued|instance-held|s");
  role_entry("reset-assigned", "assigned", "task-4");
  // Returning assigned work to the queue clears the instance and the start, just as requeue does
  // for a single entry.
  ASSERT_TRUE(role_queue::requeue_assigned_of_role(db_, "role-dev", t));
  EXPECT_EQ(role_entry_row("reset-assigned"), "queued|-|-");

  // The reset above has just put this entry back to queued, so it can be deleted and counts 1. The
  // completed one is not deleted, and that is a count of 0 and not an error.
  EXPECT_EQ(role_queue::remove(db_, "reset-assigned").value_or(-1), 1);
  EXPECT_EQ(role_queue::remove(db_, "task-done").value_or(-1), 0);
}

TEST_F(LifecycleWritesTest, RoleQueueEntryMovesTheDrawingLacksAreRefused) {
  using enum RoleQueueEntryStatus;
  role_entry("q-done", "completed");
  constexpr std::array closed{completed};
  // The message names the status that restore leaves from, paused_by_user, although the row is
  // completed. The move is judged by its own start and target, not by what the row holds; close
  // below does the same with assigned.
  expect_refused<void>([&] { return role_queue::restore(db_, "q-done", completed, t); },
                       "Role queue entry q-done cannot move from paused_by_user to completed");
  expect_refused<void>([&] { return role_queue::close(db_, "q-done", queued, t); },
                       "Role queue entry q-done cannot move from assigned to queued");
  // cancel has no fixed start, so the refused status is the one found in the set passed in.
  expect_refused<std::int64_t>([&] { return role_queue::cancel(db_, "q-done", closed, false, t); },
                               "Role queue entry q-done cannot move from completed to canceled");
  // A task-wide move has no single entry to name, so its text speaks of the task. task-1 is the
  // default task of the seed helper.
  expect_refused<std::int64_t>([&] { return role_queue::pause_of_task(db_, "task-1", closed, t); },
                               "The role queue entries of task task-1 cannot move from completed to paused_by_user");
  EXPECT_EQ(role_entry_row("q-done"), "completed|instance-held|s");
}

TEST_F(LifecycleWritesTest, AgentQueueEntryArrowsMoveOnlyWhatTheyLeaveFrom) {
  using enum AgentQueueEntryStatus;
  // dispatch replaces the session and run, but only from queued, so a second dispatch cannot take
  // over an entry that is already running. redispatch brings a failed entry back with the session
  // and run it had, whereas requeue clears both. The operator's cancel leaves a paused entry
  // alone. settle is the exception to the pattern, since it closes even a canceled entry as
  // completed.
  const Case cases[] = {
      {"dispatch", "queued", [&](auto& id) { return moved(agent_queue::dispatch(db_, id, "session-2", "run-2", t)); },
       "dispatched|session-2|run-2"},
      {"dispatch of a dispatched one", "dispatched",
       [&](auto& id) { return moved(agent_queue::dispatch(db_, id, "session-2", "run-2", t)); },
       "dispatched|session-1|run-1"},
      {"redispatch after a failed reconcile", "failed", [&](auto& id) { return agent_queue::redispatch(db_, id, t); },
       "dispatched|session-1|run-1"},
      {"redispatch of a canceled one", "canceled", [&](auto& id) { return agent_queue::redispatch(db_, id, t); },
       "canceled|session-1|run-1"},
      {"requeue", "dispatched", [&](auto& id) { return agent_queue::requeue(db_, id, t); }, "queued|-|-"},
      {"requeue of a paused one", "paused_by_user", [&](auto& id) { return agent_queue::requeue(db_, id, t); },
       "paused_by_user|session-1|run-1"},
      {"the operator's cancel", "dispatched", [&](auto& id) { return agent_queue::cancel(db_, id, t); },
       "canceled|session-1|run-1"},
      {"the operator's cancel of a paused one", "paused_by_user",
       [&](auto& id) { return agent_queue::cancel(db_, id, t); }, "paused_by_user|session-1|run-1"},
      {"settle whatever it was", "canceled", [&](auto& id) { return agent_queue::settle(db_, id, completed, t); },
       "completed|session-1|run-1"},
  };
  // Each row gets a task of its own, task-a1, task-a2 and so on, so no two rows of the table share
  // one.
  run(
      cases, "a", [&](auto& id, auto& from) { agent_entry(id, from, "task-" + id); },
      [&](auto& id) { return agent_entry_row(id); });

  // The task-wide moves touch only the statuses they name, and only the task's entries.
  agent_entry("t-queued", "queued", "task-2");
  agent_entry("t-dispatched", "dispatched", "task-2");
  agent_entry("t-done", "completed", "task-2");
  agent_entry("other", "queued", "task-3");
  constexpr std::array working{queued, dispatched};
  constexpr std::array paused{paused_by_user};
  // Both open entries of task-2 are paused. t-done is completed, which is not in the set, and
  // other belongs to task-3.
  EXPECT_EQ(agent_queue::pause_of_task(db_, "task-2", working, t).value_or(-1), 2);
  // Pausing does not remember the earlier status: both entries come back as dispatched, also
  // t-queued, which had never been dispatched before.
  EXPECT_EQ(agent_queue::reactivate_of_task(db_, "task-2", t).value_or(-1), 2);
  EXPECT_EQ(agent_entry_row("t-queued"), "dispatched|session-1|run-1");
  // Nothing is paused any more after the reactivation, so a cancel limited to paused entries finds
  // none and reports 0.
  EXPECT_EQ(agent_queue::cancel_of_task(db_, "task-2", paused, t).value_or(-1), 0);
  // Takes no set of statuses. The two dispatched entries are completed and counted, and t-done,
  // completed from the start, is not counted again.
  EXPECT_EQ(agent_queue::settle_open_of_task(db_, "task-2", t).value_or(-1), 2);
  EXPECT_EQ(agent_entry_row("t-dispatched"), "completed|session-1|run-1");
  EXPECT_EQ(agent_entry_row("other"), "queued|session-1|run-1");

  // Start-up puts back the dispatched work that is not a lane's.
  exec(
      "INSERT INTO agent_queue_entries (id, project_id, agent_id, status, source_type, delivery_mode, title, "
      "message, session_id, run_id, created_at, updated_at) VALUES ('manual', 'tessellar', 'agent-a', 'dispatched', "
      "'manual', 'prompt', 'x', 'm', 'session-1', 'run-1', 't', 't')");
  // Same status as the manual entry, so only the source tells the two apart.
  agent_entry("lane-work", "dispatched", "task-5");
  // The manual entry loses its session and run along with the status, as with a single requeue,
  // while the lane's entry keeps all three.
  ASSERT_TRUE(agent_queue::requeue_dispatched_outside_lanes(db_, t));
  EXPECT_EQ(agent_entry_row("manual"), "queued|-|-");
  EXPECT_EQ(agent_entry_row("lane-work"), "dispatched|session-1|run-1");
}

TEST_F(LifecycleWritesTest, AgentQueueEntryMovesTheDrawingLacksAreRefused) {
  using enum AgentQueueEntryStatus;
  agent_entry("a-done", "completed");
  constexpr std::array closed{completed};
  // As with the role queue, the text gives a start that belongs to the move, here dispatched, and
  // not the completed status of the row. settle only ends work, so queued is no target for it.
  expect_refused<void>([&] { return agent_queue::settle(db_, "a-done", queued, t); },
                       "Agent queue entry a-done cannot move from dispatched to queued");
  // One completed status in the set is enough to refuse the call. Compare the cancel of paused
  // entries in the test above, which was allowed and merely found nothing.
  expect_refused<std::int64_t>([&] { return agent_queue::cancel_of_task(db_, "task-1", closed, t); },
                               "The agent queue entries of task task-1 cannot move from completed to canceled");
  expect_refused<std::int64_t>([&] { return agent_queue::pause_of_task(db_, "task-1", closed, t); },
                               "The agent queue entries of task task-1 cannot move from completed to paused_by_user");
  // a-done belongs to task-1 by default, so the two task-wide calls were aimed at this very row,
  // and it still has to read as it was seeded.
  EXPECT_EQ(agent_entry_row("a-done"), "completed|session-1|run-1");
}

}  // namespace
