// Role work against the real Pi: capacity, the claim race between two connections, a provisioning that fails, the
// end of an instance's runs, release outcomes and disposal of own and shared folders.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "agents_runtime/role_dispatch.hpp"
#include "agents_runtime/role_reset.hpp"
#include "agents_runtime_fixture.hpp"
#include "core/database.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_contexts.hpp"
#include "records/agents.hpp"
#include "records/lanes.hpp"

namespace tessellar::agents_runtime {
namespace {

using testing::AgentsRuntimeTest;

// Fixture around one role, r1, with capacity 2 in project p1. Its helpers call the code under test
// and then read the rows back by SQL, so a check sees what was stored and not only what a returned
// view claims.
class RoleDispatchTest : public AgentsRuntimeTest {
 protected:
  // The base set-up comes first because everything after it uses the base's helpers. A fatal
  // failure here makes GoogleTest skip the test body, so no test runs with an empty context_.
  void SetUp() override {
    AgentsRuntimeTest::SetUp();
    exec(
        "INSERT INTO roles (id, slug, name, capacity, created_at, updated_at) VALUES ('r1', 'architect', "
        "'Architect', 2, 't0', 't0')");
    auto context = pi::session_context_for_project_id("p1");
    ASSERT_TRUE(context) << context.error().text;
    context_ = *context;
  }
  // The last step of a provisioning, the instance set running on its new session, is refused by the database.
  void refuse_running_instances() {
    // The trigger looks at the whole new row, whichever column an update touches, and RAISE(ABORT)
    // fails that statement with "instance refused". While it exists add_held_instance cannot be
    // used either: its closing update touches a running instance that already has a session.
    exec(
        "CREATE TRIGGER role_dispatch_refuse_running BEFORE UPDATE ON role_instances WHEN NEW.status = 'running' "
        "AND NEW.session_id IS NOT NULL BEGIN SELECT RAISE(ABORT, 'instance refused'); END");
  }
  // The connection is a parameter so that racing threads can each bring their own; the remaining
  // arguments are the same for all callers.
  core::Outcome<records::RoleOperationsDetail> dispatch(const core::sqlite::Connection& db) {
    return dispatch_role_queue(*state_, db, context_.project_runtime_root, context_.sessions_dir, "r1");
  }
  // Runs on db_, the connection on which a test may already hold a transaction, so a release can
  // be tried both alone and nested.
  core::Outcome<RoleRelease> release(const std::string& instance, const std::string& outcome,
                                     const Opt& reason = std::nullopt) {
    return release_role_instance(*state_, db_, context_.project_runtime_root, context_.sessions_dir, instance, outcome,
                                 reason);
  }
  // A null column comes back from value as the text "(null)", which the tests compare with.
  std::string entry_status(const std::string& id) {
    return value("SELECT status FROM role_queue_entries WHERE id = '" + id + "'");
  }
  // The column name is joined into the statement because SQL cannot bind an identifier as a
  // parameter.
  std::string instance_field(const std::string& column, const std::string& id) {
    return value("SELECT " + column + " FROM role_instances WHERE id = '" + id + "'");
  }
  // An instance that holds an entry and a session of its own.
  void add_held_instance(const std::string& id, const std::string& entry, const Opt& worktree = std::nullopt) {
    // The names follow from the id: "i1" with entry "e1" gets session "s-i1". Instance and entry
    // name each other, so the instance is made without its entry and the update at the end closes
    // the circle. Leaving that out would give an instance that looks free while its entry says
    // assigned.
    add_role_instance(id, "r1", "running", std::string("s-" + id), worktree);
    add_session_row("s-" + id, ", role_instance_id, project_id", ", '" + id + "', 'p1'");
    add_role_entry(entry, "r1", "2026-01-01", "Review", std::nullopt, "assigned", id);
    exec("UPDATE role_instances SET current_queue_entry_id = '" + entry + "' WHERE id = '" + id + "'");
  }

  // Filled by SetUp. The parent of its sessions_dir is also the parent of role-runtimes, from
  // which tests build the folder paths they expect.
  pi::SessionContext context_;
};

// The entries are inserted newest first, so insertion order cannot pass for the right answer.
// Sorted by time and then id they are e1, e2, e3; two places take e1 and e2, and one entry stays
// queued.
TEST_F(RoleDispatchTest, CapacityTwoTakesTheTwoOldestOfThreeEntries) {
  add_role_entry("e3", "r1", "2026-01-02");
  add_role_entry("e2", "r1", "2026-01-01");
  add_role_entry("e1", "r1", "2026-01-01");  // same instant: the smaller id first
  auto view = dispatch(db_);
  ASSERT_TRUE(view) << view.error().text;
  EXPECT_EQ(view->queued_count, 1);
  EXPECT_EQ(view->assigned_count, 2);
  EXPECT_EQ(view->active_instance_count, 2);
  EXPECT_EQ(entry_status("e1"), "assigned");
  EXPECT_EQ(entry_status("e2"), "assigned");
  EXPECT_EQ(entry_status("e3"), "queued");
  const std::string instance = value("SELECT assigned_instance_id FROM role_queue_entries WHERE id = 'e1'");
  // Up to eight characters after the last dash: "instance-abcd1234" gives "abcd1234". The role's
  // slug and this piece together name the instance's folder, here "architect-abcd1234".
  const std::string short_id = instance.substr(instance.rfind('-') + 1, 8);
  const auto worktree = instance_field("worktree_path", instance);
  EXPECT_EQ(worktree, (context_.sessions_dir.parent_path() / "role-runtimes" / ("architect-" + short_id)).string());
  EXPECT_TRUE(std::filesystem::is_directory(worktree));
  const std::string session = instance_field("session_id", instance);
  EXPECT_EQ(value("SELECT title FROM sessions WHERE id = '" + session + "'"), "Architect \u00b7 Review");
  EXPECT_EQ(instance_field("status", instance), "running");
}

// Capacity is raised to the number of entries so that it never holds a racer back; what decides
// who gets an entry is the claim alone.
TEST_F(RoleDispatchTest, TwoConnectionsRacingNeverGiveOneEntryToTwoInstances) {
  exec("UPDATE roles SET capacity = 3");
  add_role_entry("e1", "r1", "2026-01-01");
  add_role_entry("e2", "r1", "2026-01-02");
  add_role_entry("e3", "r1", "2026-01-03");
  // One slot per thread, sized before the threads start. Each thread writes only its own slot and
  // the slots are read after the joins, so no lock is needed.
  std::vector<std::string> errors(2);
  std::vector<std::thread> racers;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop changes i while the thread may already be
    // running.
    racers.emplace_back([&, i] {
      // Each racer opens its own connection, so the two meet in the database as separate writers
      // and not as users of one handle.
      auto db = core::open_connection();
      if (!db) {
        errors[i] = db.error().text;
        return;
      }
      if (auto view = dispatch(*db); !view) errors[i] = view.error().text;
    });
  }
  for (auto& racer : racers) racer.join();
  // Losing a claim is part of normal work, so neither racer may report an error for it.
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  // Every entry went to one running instance of its own; a racer that lost a claim left an idle instance.
  std::set<std::string> holders;
  // The link is followed both ways: the entry names its holder, and that holder must name the same
  // entry as its current one.
  for (const char* entry : {"e1", "e2", "e3"}) {
    EXPECT_EQ(entry_status(entry), "assigned") << entry;
    const std::string holder =
        value(std::string("SELECT assigned_instance_id FROM role_queue_entries WHERE id = '") + entry + "'");
    EXPECT_EQ(instance_field("current_queue_entry_id", holder), entry);
    holders.insert(holder);
  }
  // The set drops repeats, so two entries held by one instance would leave only 2 holders.
  EXPECT_EQ(holders.size(), 3u);
  EXPECT_EQ(value("SELECT count(*) FROM role_instances WHERE status = 'running'"), "3");
  // How many idle instances remain depends on the timing of the race, so their number is not
  // checked, only that they are the sole other kind and hold no entry.
  EXPECT_EQ(value("SELECT count(*) FROM role_instances WHERE status NOT IN ('running', 'idle')"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM role_instances WHERE status = 'idle' AND current_queue_entry_id IS NOT NULL"),
            "0");
}

// A provisioning that fails keeps its entry queued (the cause may pass) and removes what it made; the entry waits a
// while before it is tried again, then goes to a new instance.
TEST_F(RoleDispatchTest, AFailedProvisioningKeepsItsEntryQueuedAndTriesAgainLater) {
  add_role_entry("e1", "r1", "2026-01-01");
  refuse_running_instances();  // after its folder and session were made
  auto view = dispatch(db_);
  // The failure is handed to the caller even though the entry itself remains queued for another
  // attempt.
  ASSERT_FALSE(view);
  EXPECT_EQ(entry_status("e1"), "queued");
  EXPECT_EQ(value("SELECT assigned_instance_id FROM role_queue_entries WHERE id = 'e1'"), "(null)");
  // Without a WHERE clause this relies on the failed attempt having left exactly one instance row.
  const std::string instance = value("SELECT id FROM role_instances");
  EXPECT_EQ(instance_field("status", instance), "failed");
  EXPECT_EQ(instance_field("last_error", instance), "Failed to provision single-use role runtime instance");
  EXPECT_EQ(value("SELECT count(*) FROM sessions"), "0");
  // The directory must be empty as well as the table: a transcript left behind would outlive its
  // deleted session row.
  EXPECT_TRUE(std::filesystem::is_empty(context_.sessions_dir));
  EXPECT_FALSE(std::filesystem::exists(context_.sessions_dir.parent_path() / "role-runtimes" /
                                       ("architect-" + instance.substr(instance.rfind('-') + 1, 8))));
  // The next dispatch right away leaves it waiting and makes nothing new.
  auto again = dispatch(db_);
  // An entry that is still waiting out its delay is no error for the dispatch. The one instance
  // counted next is the failed one from the first attempt.
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(value("SELECT count(*) FROM role_instances"), "1");
  EXPECT_EQ(entry_status("e1"), "queued");

  // Once the cause is gone, a later dispatch gives it to a new instance.
  exec("DROP TRIGGER role_dispatch_refuse_running");
  // Each poll dispatches again, since nothing else here would pick the entry up once its delay has
  // passed. The sixty seconds are an upper limit; the wait ends as soon as the entry is assigned.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        (void)dispatch(db_);
        // The dispatch's own result is ignored; the stored status alone tells whether the entry
        // was taken.
        return entry_status("e1") == "assigned";
      },
      std::chrono::seconds(60)));
  // The repeated dispatches must not have provisioned twice for one entry. The failed instance is
  // still on record but is not running.
  EXPECT_EQ(value("SELECT count(*) FROM role_instances WHERE status = 'running'"), "1");
}

// The three instances start out alike, and only i3 is then tied to lane work, so any difference in
// outcome comes from that tie or from the call made.
TEST_F(RoleDispatchTest, ARunEndsOnlyForTheInstancesOwnSessionOutsideALane) {
  add_held_instance("i1", "e1");
  add_held_instance("i2", "e2");
  add_held_instance("i3", "e3");
  // i3's session works an open lane assignment: the lane runtime ends that work.
  add_workflow("w1", "l1");
  add_task("t1", "p1", "in_progress", std::string("w1"), std::string("l1"));
  add_assignment("as1", "t1", "w1", "l1", "role", std::string("r1"), "active", std::string("s-i3"), std::string("i3"));
  // The assignment already names the session and the instance; this adds the link back from the
  // session to the assignment.
  exec("UPDATE sessions SET assignment_id = 'as1', task_id = 't1' WHERE id = 's-i3'");

  // Only the session id is passed in; the instance and its entry are found from it.
  auto completed = complete_role_run("s-i1");
  ASSERT_TRUE(completed) << completed.error().text;
  EXPECT_EQ(instance_field("status", "i1"), "idle");
  EXPECT_EQ(instance_field("current_queue_entry_id", "i1"), "(null)");
  EXPECT_EQ(entry_status("e1"), "completed");
  // A failed run still completes its entry. The failure and its text are kept on the instance, and
  // the entry does not return to the queue.
  ASSERT_TRUE(fail_role_run("s-i2", "model broke"));
  EXPECT_EQ(instance_field("status", "i2"), "failed");
  EXPECT_EQ(instance_field("last_error", "i2"), "model broke");
  EXPECT_EQ(entry_status("e2"), "completed");
  // The call succeeds but leaves the instance running and the entry assigned, so a caller cannot
  // tell from success alone that a run was ended.
  ASSERT_TRUE(complete_role_run("s-i3"));
  EXPECT_EQ(instance_field("status", "i3"), "running");
  EXPECT_EQ(entry_status("e3"), "assigned");
  // A disposed instance keeps its session on record; a later run there does not bring it back as idle.
  add_role_instance("i4", "r1", "completed", std::string("s-i4"));
  add_session_row("s-i4", ", role_instance_id, project_id", ", 'i4', 'p1'");
  ASSERT_TRUE(complete_role_run("s-i4"));
  EXPECT_EQ(instance_field("status", "i4"), "completed");
}

TEST_F(RoleDispatchTest, ReleaseOutcomes) {
  // The outcome and reason go into the release; the other three members are what the rows must
  // hold afterwards.
  struct Row {
    std::string outcome;
    Opt reason;
    std::string entry_status, instance_status, last_error;
  };
  // The outcome is read without regard to case or outer spaces, so "  Failure " counts as failure.
  // The reason is trimmed too: " tests red " is stored as "tests red" and a blank one as null. A
  // reason given with canceled is not stored.
  const std::vector<Row> rows = {
      {"success", std::nullopt, "completed", "completed", "(null)"},
      {"  Failure ", std::string(" tests red "), "completed", "failed", "tests red"},
      {"failure", std::string("   "), "completed", "failed", "(null)"},
      {"canceled", std::string("why"), "canceled", "canceled", "(null)"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.outcome);
    // The two declarators are evaluated in order, so the first raises n and the second reads the
    // new value: i1 goes with e1, i2 with e2.
    const std::string id = "i" + std::to_string(++n), entry = "e" + std::to_string(n);
    add_held_instance(id, entry);
    // An error is planted first, so that a null afterwards proves the release cleared it and did
    // not merely leave the column alone.
    exec("UPDATE role_instances SET last_error = 'earlier' WHERE id = '" + id + "'");
    auto view = release(id, row.outcome, row.reason);
    ASSERT_TRUE(view) << view.error().text;
    // Each pass ends its only entry, so the dispatch that follows a release finds an empty queue
    // and has nothing that could fail.
    EXPECT_FALSE(view->redispatch_failure);
    EXPECT_EQ(entry_status(entry), row.entry_status);
    EXPECT_EQ(instance_field("status", id), row.instance_status);
    EXPECT_EQ(instance_field("last_error", id), row.last_error);
    EXPECT_EQ(instance_field("session_id", id), "(null)");
    EXPECT_EQ(instance_field("current_queue_entry_id", id), "(null)");
  }
  // This instance stays held after the refused outcome and is released properly further down.
  add_held_instance("i9", "e9");
  auto refused = release("i9", "done");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Role release outcome must be one of: success, failure, canceled.");
  EXPECT_EQ(instance_field("status", "i9"), "running");
  EXPECT_EQ(entry_status("e9"), "assigned");

  // Inside the caller's transaction (a lane's close) the release is a part of it, rolled back with it.
  add_held_instance("i10", "e10");
  {
    // The transaction is opened on the connection release uses, so the release has to join it:
    // SQLite does not allow a second BEGIN inside an open transaction.
    auto outer = core::sqlite::Transaction::begin(db_, core::sqlite::Transaction::Kind::immediate);
    ASSERT_TRUE(outer) << outer.error().text;
    auto inside = release("i10", "failure", std::string("gone"));
    ASSERT_TRUE(inside) << inside.error().text;
    EXPECT_EQ(instance_field("status", "i10"), "failed");
  }
  // The transaction left its scope without a commit, which undid the release: i10 is running again
  // and holds e10.
  EXPECT_EQ(instance_field("status", "i10"), "running");
  EXPECT_EQ(entry_status("e10"), "assigned");

  // A re-dispatch that fails is logged and handed back; the release itself stands.
  add_role_entry("waiting", "r1", "2026-02-01");
  // i9 and i10 now fill both places. Releasing i9 frees one, so the waiting entry is tried and its
  // provisioning meets the trigger. The release is not stopped by it, because i9's new status is
  // completed and not running.
  refuse_running_instances();
  auto released = release("i9", "success");
  ASSERT_TRUE(released) << released.error().text;
  EXPECT_EQ(instance_field("status", "i9"), "completed");
  EXPECT_EQ(count_logs("role.queue.dispatch"), 1);
  ASSERT_TRUE(released->redispatch_failure);
  EXPECT_NE(released->redispatch_failure->text.find("instance refused"), std::string::npos)
      << released->redispatch_failure->text;
  // An archived role dispatches nothing, and its release reports no failure for it.
  exec("DROP TRIGGER role_dispatch_refuse_running");
  // This has to come after the trigger is dropped, which would refuse the update that links the
  // instance to its entry.
  add_held_instance("i11", "e11");
  exec("UPDATE roles SET archived = 1 WHERE id = 'r1'");
  auto archived = release("i11", "success");
  ASSERT_TRUE(archived) << archived.error().text;
  EXPECT_FALSE(archived->redispatch_failure);
  EXPECT_EQ(instance_field("status", "i11"), "completed");
  // The count is still the one from the failed dispatch above, so the archived role added no log
  // entry.
  EXPECT_EQ(count_logs("role.queue.dispatch"), 1);
}

// Whether a folder is an instance's own is judged by its place and name: under role-runtimes,
// ending in the short id of that instance.
TEST_F(RoleDispatchTest, DisposalRemovesOnlyTheInstancesOwnFolder) {
  const auto own = context_.sessions_dir.parent_path() / "role-runtimes" / "architect-abcd1234";
  const auto shared = context_.sessions_dir.parent_path() / "task-workspaces" / "tasks" / "T-1";
  std::filesystem::create_directories(own / "tasks" / "T-1");
  std::filesystem::create_directories(shared);
  // The recorded path lies two levels below the instance's folder. Disposal must climb to
  // architect-abcd1234 and remove all of it, not just the T-1 folder.
  add_role_instance("instance-abcd1234", "r1", "idle", std::nullopt, (own / "tasks" / "T-1").string());
  add_role_instance("instance-eeee0000", "r1", "idle", std::nullopt, shared.string());
  ASSERT_TRUE(dispose_role_instance(db_, context_.project_runtime_root, "instance-abcd1234"));
  ASSERT_TRUE(dispose_role_instance(db_, context_.project_runtime_root, "instance-eeee0000"));
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(shared));
  EXPECT_EQ(instance_field("status", "instance-abcd1234"), "completed");
  EXPECT_EQ(instance_field("status", "instance-eeee0000"), "completed");

  // A folder of the instance's name outside the storage root, or reached through a link in it, is not its own.
  const auto outside = base_ / "outside" / "role-runtimes" / "architect-ffff1111";
  const auto linked_target = base_ / "linked-target";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(linked_target / "architect-cccc2222");
  std::filesystem::create_directories(root_ / "elsewhere");
  // By its text the path below this link lies inside the root, but it resolves to linked-target
  // outside it. A check on the text alone would delete a foreign folder.
  std::filesystem::create_directory_symlink(linked_target, root_ / "elsewhere" / "role-runtimes");
  add_role_instance("instance-ffff1111", "r1", "idle", std::nullopt, outside.string());
  add_role_instance("instance-cccc2222", "r1", "idle", std::nullopt,
                    (root_ / "elsewhere" / "role-runtimes" / "architect-cccc2222").string());
  ASSERT_TRUE(dispose_role_instance(db_, context_.project_runtime_root, "instance-ffff1111"));
  ASSERT_TRUE(dispose_role_instance(db_, context_.project_runtime_root, "instance-cccc2222"));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(linked_target / "architect-cccc2222"));
  // Keeping a folder that is not its own is no failure: the instance is completed all the same.
  EXPECT_EQ(instance_field("status", "instance-ffff1111"), "completed");

  add_held_instance("held", "e1");
  // An instance that still holds an entry is refused; its work has to be released first.
  auto refused = dispose_role_instance(db_, context_.project_runtime_root, "held");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Role instance held is still assigned and cannot be disposed");
}

}  // namespace
}  // namespace tessellar::agents_runtime

namespace tessellar::agents_runtime {
namespace {

// Until the lane runtime registers itself, a stand-in that requeues nothing lets the later reset stages run over
// open lane work.
using RoleResetTest = RoleDispatchTest;

TEST_F(RoleResetTest, AResetStopsTheRuntimeBeforeDeletingTheTranscript) {
  // i1 works manual entry e1 in a live session; i2 failed earlier.
  add_held_instance("i1", "e1", (base_ / "work").string());
  write_transcript(context_.sessions_dir / "s-i1.jsonl", "s-i1");
  exec("UPDATE sessions SET session_path = " + testing::sql_text((context_.sessions_dir / "s-i1.jsonl").string()) +
       " WHERE id = 's-i1'");
  add_role_instance("i2", "r1", "failed", std::nullopt, std::string("/old/worktree"));
  exec("UPDATE role_instances SET last_error = 'old failure' WHERE id = 'i2'");
  std::filesystem::create_directories(base_ / "work");
  // The returned pointer is kept through the reset, so the runtime can still be asked whether it
  // was closed after the state has let go of it.
  auto runtime = live::ensure_runtime(*app_, base_ / "work", context_.sessions_dir, "s-i1");
  ASSERT_TRUE(runtime) << runtime.error().text;

  auto view = commands::reset_role_assignments(*app_, "r1");
  ASSERT_TRUE(view) << view.error().text;
  EXPECT_EQ(live::maybe_runtime(*state_, "s-i1"), nullptr);
  EXPECT_TRUE((*runtime)->closed());
  // The file may disappear after the reset has answered, so its removal is waited for.
  EXPECT_TRUE(testing::wait_until([&] { return !std::filesystem::exists(context_.sessions_dir / "s-i1.jsonl"); },
                                  std::chrono::seconds(10)));
  // The manual entry returns to the queue without a holder, while the instance that worked it is
  // canceled and loses its session.
  EXPECT_EQ(entry_status("e1"), "queued");
  EXPECT_EQ(value("SELECT assigned_instance_id FROM role_queue_entries WHERE id = 'e1'"), "(null)");
  EXPECT_EQ(instance_field("status", "i1"), "canceled");
  EXPECT_EQ(instance_field("last_error", "i1"), "Role assignments reset by operator");
  EXPECT_EQ(instance_field("session_id", "i1"), "(null)");
  // An instance that had already failed keeps its status and its own error, and only its folder
  // path is cleared.
  EXPECT_EQ(instance_field("status", "i2"), "failed");
  EXPECT_EQ(instance_field("last_error", "i2"), "old failure");
  EXPECT_EQ(instance_field("worktree_path", "i2"), "(null)");
  EXPECT_EQ(view->queued_count, 1);
  EXPECT_EQ(count_logs("role.assignments.reset"), 1);

  // A role with nothing to reset changes nothing and names no session.
  auto outcome = reset_role_assignments(*state_, db_, "r1");
  // This second reset finds e1 queued and no instance at work, so it succeeds with empty lists.
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_TRUE(outcome->sessions.empty());
  EXPECT_TRUE(outcome->task_ids.empty());
}

// Two queued assignments of one task on one lane are duplicates, and a reset leaves one of them.
// as-b is inserted first, so keeping as-a shows that the id decides between equal times, not the
// insertion order.
TEST_F(RoleResetTest, DuplicateLaneWorkKeepsTheOlderAssignmentAndItsEntry) {
  add_workflow("w1", "l1");
  add_task("t1", "p1", "ready", std::string("w1"), std::string("l1"));
  exec(
      "INSERT INTO role_queue_entries (id, role_id, status, source_type, source_task_id, source_lane_id, title, "
      "created_at, updated_at) VALUES ('q-old', 'r1', 'queued', 'workflow_lane', 't1', 'l1', 'T', 't1', 't1'), "
      "('q-new', 'r1', 'queued', 'workflow_lane', 't1', 'l1', 'T', 't2', 't2')");
  add_assignment("as-b", "t1", "w1", "l1", "role", std::string("r1"), "queued", std::nullopt);
  add_assignment("as-a", "t1", "w1", "l1", "role", std::string("r1"), "queued", std::nullopt);  // same time: id first
  // The kept assignment is tied to the younger entry on purpose. Choosing entries by age would
  // keep q-old and cancel the one that as-a depends on.
  exec("UPDATE task_lane_assignments SET role_queue_entry_id = 'q-new' WHERE id = 'as-a'");
  auto outcome = reset_role_assignments(*state_, db_, "r1");
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(value("SELECT status FROM task_lane_assignments WHERE id = 'as-a'"), "queued");
  EXPECT_EQ(value("SELECT status FROM task_lane_assignments WHERE id = 'as-b'"), "canceled");
  EXPECT_EQ(value("SELECT completion_notes FROM task_lane_assignments WHERE id = 'as-b'"),
            "Duplicate role lane assignment removed during role reset");
  // The kept assignment's own entry survives; the other is canceled.
  EXPECT_EQ(entry_status("q-new"), "queued");
  EXPECT_EQ(entry_status("q-old"), "canceled");
}

}  // namespace
}  // namespace tessellar::agents_runtime
