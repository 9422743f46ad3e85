/*
 * Moves queued agent work into agents' main sessions and records how each prompt run ends.
 * dispatch_all_agent_queues walks the project and agent pairs, dispatch_agent_queue picks what may
 * go now for one pair, and a prompt or nonblocking delivery hands the text to the session's live
 * runtime. The shared state is current_queue_entry_id in the agent's runtime state: a prompt claim
 * sets it, settling the run clears it, and in between no further prompt is sent. An entry has to
 * be taken in the database before its text reaches a runtime, so that two deliverers do not both
 * send it.
 */
#include "agents_runtime/agent_dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "access/agent_queue.hpp"
#include "access/agent_queue_writes.hpp"
#include "access/agents.hpp"
#include "access/lane_source.hpp"
#include "access/roles.hpp"
#include "agents_runtime/lane_hooks.hpp"
#include "agents_runtime/role_dispatch.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/ids.hpp"
#include "core/record_lookups.hpp"
#include "core/session_tracking.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "json/writer.hpp"
#include "live/session_runtime.hpp"
#include "mail/worker_mail.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_lookup.hpp"
#include "pi/session_queries.hpp"
#include "pi/session_writer.hpp"
#include "projects/projects.hpp"
#include "records/agents.hpp"
#include "records/lanes.hpp"
#include "records/projects.hpp"
#include "sessions/session_lifecycle.hpp"
#include "sessions/session_ownership.hpp"
#include "sessions/session_repair.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::agents_runtime {
namespace {

using Connection = core::sqlite::Connection;
template <class T>
using Result = core::Outcome<T>;

// The id is wall-clock microseconds since the epoch behind a prefix: 1700000000 seconds and 25
// microseconds give agent-dispatch-1700000000000025. Entry and session run carry the same id,
// which settle_agent_run compares later.
std::string prompt_run_id() {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return fmt::format("agent-dispatch-{}", micros);
}

std::string display_path(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The workflow id is not required. True means task id and lane id are both set, and callers
// dereference them on that strength.
bool names_lane(const records::AgentQueueEntry& entry) {
  return entry.source_type == "workflow_lane" && entry.source_task_id && entry.source_lane_id;
}

// A lane entry whose task lane can no longer be worked is canceled. True when the entry may still be delivered.
Result<bool> keep_lane_entry(const Connection& db, const records::AgentQueueEntry& entry) {
  // Entries that are not about a lane cannot go stale this way and pass through. After false the
  // caller must drop the entry, since its own copy still shows the status from before the cancel.
  if (!names_lane(entry)) return true;
  auto valid = TESSELLAR_TRY(access::task_lane_queue_source_is_valid(db, *entry.source_task_id,
                                                                     entry.source_workflow_id, *entry.source_lane_id));
  if (valid) return true;
  TESSELLAR_TRY(access::cancel_agent_queue_entry(db, entry.id));
  return false;
}

// A mail entry whose mail the agent has read meanwhile is closed without delivery.
Result<bool> skip_cleared_mail_entry(const Connection& db, const records::AgentQueueEntry& entry) {
  // False means go on with delivery. The check covers the agent's whole unread mail, not just the
  // mail behind this entry: with one other mail unread, the wake-up still goes out.
  if (entry.source_type != "mail") return false;
  auto unread = TESSELLAR_TRY(mail::load_unread_agent_mail(db, entry.agent_id));
  if (!unread.empty()) return false;
  TESSELLAR_TRY(access::mark_agent_queue_entry_completed(db, entry.id));
  return true;
}

// A mail wake-up waits while the agent should not be woken for it: its last run or lane failed (it stays so until
// it is given work again; the user's own unread mail is such work, since it is how the user answers an agent that
// needs them), or its main session holds an open lane, whose prompt and completion guards bring the mail to the
// worker there.
Result<bool> mail_wake_ups_held(const Connection& db, const records::AgentRuntimeState& state) {
  if (TESSELLAR_TRY(mail::mail_held_for_attention(db, state.agent_id, state.status))) return true;
  if (!state.main_session_id) return false;
  // Whatever assignment the lookup returns holds the mail back; session_holds_another_lane is
  // stricter and counts only an active one.
  auto lane = TESSELLAR_TRY(tasks::assignment_reads::get_active_assignment_for_session(db, *state.main_session_id));
  return lane.has_value();
}

// A lane's prompt waits while the agent's main session still holds another task's active lane.
Result<bool> lane_prompt_held(const Connection& db, const records::AgentRuntimeState& state,
                              const records::AgentQueueEntry& entry) {
  if (!names_lane(entry) || entry.delivery_mode != "prompt" || !state.main_session_id) return false;
  return session_holds_another_lane(db, *state.main_session_id, *entry.source_task_id, *entry.source_lane_id);
}

// Whether an entry is now this delivery's: closed without delivery (read mail), gone to another deliverer, or taken.
enum class Taken { closed, gone, yes };
// Mail is checked before the mark, so a wake-up with nothing left to read is not marked
// dispatched. Callers may touch the session only after yes. No transaction is opened here;
// claim_session_for_entry supplies one.
Result<Taken> take_entry(const Connection& db, const records::AgentQueueEntry& entry, std::string_view session_id,
                         std::string_view run_id) {
  auto skipped = TESSELLAR_TRY(skip_cleared_mail_entry(db, entry));
  if (skipped) return Taken::closed;
  auto marked = TESSELLAR_TRY(access::mark_agent_queue_entry_dispatched(db, entry.id, session_id, run_id));
  return marked ? Taken::yes : Taken::gone;
}

// The session's next prompt is decided in one write unit: the entry is taken and the agent marked running with it
// only while no other delivery or dispatch holds the session, so a lane dispatched meanwhile finds it busy and
// queues behind, and a lane that took the session meanwhile leaves this entry queued.
Result<Taken> claim_session_for_entry(const Connection& db, const records::AgentRuntimeState& runtime_state,
                                      const records::AgentQueueEntry& entry, std::string_view session_id,
                                      std::string_view cwd, std::string_view run_id) {
  // An immediate transaction takes SQLite's write lock at its start, so no other connection can
  // change the agent's state between the check and the update below.
  auto unit = TESSELLAR_TRY(
      core::sqlite::WriteUnit::begin(db, "agent_queue_claim", core::sqlite::Transaction::Kind::immediate));
  // The caller's runtime_state was read earlier on another connection and may be stale, so the
  // checks use this fresh row.
  auto now =
      TESSELLAR_TRY(access::get_agent_runtime_state_for_project(db, runtime_state.project_id, runtime_state.agent_id));
  if (!now || now->current_queue_entry_id) return Taken::gone;
  if (TESSELLAR_TRY(lane_prompt_held(db, *now, entry))) return Taken::gone;
  auto taken = TESSELLAR_TRY(take_entry(db, entry, session_id, run_id));
  // Closed and gone leave the agent's state alone. The commit still runs for them, which keeps the
  // completion that take_entry wrote for read mail.
  if (taken == Taken::yes)
    TESSELLAR_TRY(access::update_agent_runtime_dispatch_state_for_project(
        db, runtime_state.project_id, runtime_state.agent_id, "running", std::string(session_id), std::string(cwd),
        entry.id, std::nullopt));
  TESSELLAR_TRY(unit.commit());
  return taken;
}

// An entry taken for delivery that never reached the session goes back to the queue for the next tick.
Result<void> requeue_dispatched_entry(const Connection& db, std::string_view entry_id) {
  if (auto ran = access::agent_queue_writes::requeue(db, entry_id, core::now_iso()); !ran) {
    return core::with_context(ran.error(), fmt::format("Unable to requeue agent queue entry {}", entry_id));
  }
  return {};
}

// The queues are looked at again once the session's live Pi has ended its turn; without a busy Pi there is nothing
// to wait for.
void look_again_when_idle(const core::AppHandle& app, const std::string& session_id) {
  auto live = live::maybe_runtime(app.state(), session_id);
  if (!live || !live->is_busy()) return;
  live::after_session_run_ends(
      app, session_id, [app] { (void)core::request_dispatcher_check(app.state(), "agent.queue.session_idle"); });
}

// The sessions directory comes from the session's own context, not from the dispatching project;
// cwd only says where the runtime works. Both deliveries read a busy failure from here as a reason
// to requeue.
Result<std::shared_ptr<live::SessionRuntime>> runtime_for(const core::AppHandle& app, std::string_view session_id,
                                                          const std::string& cwd) {
  auto context = TESSELLAR_TRY(pi::find_session_context_for_session(session_id));
  return live::ensure_runtime(app, fs::path(cwd), context.sessions_dir, session_id);
}

// Delivers a prompt entry as the agent's current run. A start that fails frees the agent again with the failure as
// last error: a session found busy only puts the entry back for the next tick and leaves the agent idle; any other
// failure fails the entry and leaves the agent needing the user, since the next try would fail alike.
Result<bool> deliver_prompt_entry(const core::AppHandle& app, const records::AgentRuntimeState& runtime_state,
                                  const records::AgentQueueEntry& entry) {
  // Both values are checked before anything is taken, so these failures leave the entry queued and
  // the agent's state untouched.
  if (!runtime_state.main_session_id) {
    return core::failure(fmt::format("Agent {} has no main session", runtime_state.agent_id));
  }
  if (!runtime_state.runtime_cwd) {
    return core::failure(fmt::format("Agent {} has no runtime cwd", runtime_state.agent_id));
  }
  const std::string& session_id = *runtime_state.main_session_id;
  const std::string& cwd = *runtime_state.runtime_cwd;
  const std::string run_id = prompt_run_id();
  auto db = TESSELLAR_TRY(core::open_connection());
  auto taken = TESSELLAR_TRY(claim_session_for_entry(db, runtime_state, entry, session_id, cwd, run_id));
  // A closed entry counts as progress although no text was sent; gone does not.
  if (taken != Taken::yes) return taken == Taken::closed;

  auto& tracking = app.state().sessions();
  bool run_begun = false;
  // Every failure after the claim has to go through here. A plain return would leave the agent
  // running with current_queue_entry_id set, and dispatch_agent_queue would hold back later
  // prompts. Errors of the clean-up writes are ignored, so the caller gets the original failure
  // text.
  auto give_back = [&](const core::Failure& failure) -> Result<bool> {
    const std::string& error = failure.text;
    // run_begun is captured by reference and turns true only after begin_session_run succeeded, so
    // an earlier failure does not try to end a run that this delivery never began.
    if (run_begun) (void)tracking.end_session_run(session_id, run_id);
    const bool busy = failure.code == core::FailureCode::busy;
    if (busy) {
      (void)requeue_dispatched_entry(db, entry.id);
      look_again_when_idle(app, session_id);
    } else {
      (void)access::mark_agent_queue_entry_failed(db, entry.id);
    }
    (void)access::update_agent_runtime_dispatch_state_for_project(db, runtime_state.project_id, runtime_state.agent_id,
                                                                  busy ? "idle" : "needs_attention", session_id, cwd,
                                                                  std::nullopt, error);
    return core::failure(error);
  };

  // The runtime is started in the folder this hook returns, not in the stored cwd, so the hook has
  // to run before runtime_for.
  auto work_dir = lane_hooks(app.state()).activate_queued_agent_assignment_for_queue_entry(db, entry, session_id, cwd);
  if (!work_dir) return give_back(work_dir.error());
  auto runtime = runtime_for(app, session_id, *work_dir);
  if (!runtime) return give_back(runtime.error());
  if (auto begun = tracking.begin_session_run(session_id, run_id); !begun) return give_back(begun.error());
  run_begun = true;
  if (auto started = (*runtime)->start_delivery_with_hint(run_id, "prompt", entry.message, false, std::nullopt);
      !started) {
    return give_back(started.error());
  }
  // True means only that the start was accepted. The entry stays the agent's current one until
  // complete_agent_run or fail_agent_run settles it.
  return true;
}

// The working directory of the open lane assignment the entry's task holds on the session, if any.
std::optional<std::string> lane_work_dir_of_session(const records::AgentQueueEntry& entry,
                                                    std::string_view session_id) {
  // A failed connection or read gives the same empty answer as no assignment, and the caller keeps
  // its stored folder. An assignment for another task is ignored, so an entry about task A does
  // not move into task B's folder.
  if (!entry.source_task_id) return std::nullopt;
  auto db = core::open_connection();
  if (!db) return std::nullopt;
  auto assignment = tasks::assignment_reads::get_active_assignment_for_session(*db, session_id);
  if (!assignment || !*assignment || (*assignment)->task_id != *entry.source_task_id) return std::nullopt;
  return (*assignment)->runtime_cwd;
}

// Follow-ups, steering and every other mode: finished once the live runtime has taken the text. True when it did.
Result<bool> deliver_nonblocking_entry(const core::AppHandle& app, const fs::path& runtime_root,
                                       const records::AgentRuntimeState& runtime_state,
                                       const records::AgentQueueEntry& entry) {
  if (!runtime_state.main_session_id) {
    return core::failure(fmt::format("Agent {} has no main session", runtime_state.agent_id));
  }
  const std::string& session_id = *runtime_state.main_session_id;
  // A follow-up joins the conversation where it runs: the live Pi's folder, else the folder of the lane the entry
  // is about; a Pi respawned elsewhere for it would lose the lane's working directory.
  std::string cwd = runtime_state.runtime_cwd.value_or(std::string());
  // The first match wins: live runtime, lane folder, stored runtime cwd, then the runtime root.
  // With a live runtime in /w/a and /w/b stored, the text goes to /w/a.
  if (auto live = live::maybe_runtime(app.state(), session_id)) {
    cwd = live->cwd().string();
  } else if (auto lane_cwd = lane_work_dir_of_session(entry, session_id)) {
    cwd = *lane_cwd;
  }
  if (cwd.empty()) {
    const std::string text = runtime_root.string();
    cwd = json::valid_utf8(text.data(), text.data() + text.size()) ? text : std::string(".");
  }
  const std::string run_id = core::generate_uuid_id("queued");
  auto db = TESSELLAR_TRY(core::open_connection());
  // The agent's runtime state is left alone, since this text does not become its current run. Only
  // the mark in take_entry keeps two deliverers from sending the same entry.
  auto taken = TESSELLAR_TRY(take_entry(db, entry, session_id, run_id));
  if (taken != Taken::yes) return taken == Taken::closed;
  // The entry is already marked dispatched, so a failure has to be recorded or it would stay that
  // way. Unlike give_back, this does not change the agent's status or last error.
  auto fail = [&](const core::Failure& error) -> Result<bool> {
    (void)access::mark_agent_queue_entry_failed(db, entry.id);
    return std::unexpected(error);
  };
  auto runtime = runtime_for(app, session_id, cwd);
  if (!runtime && runtime.error().code == core::FailureCode::busy) {
    // Its Pi is busy in another context: the entry waits for the turn to end.
    (void)requeue_dispatched_entry(db, entry.id);
    look_again_when_idle(app, session_id);
    return false;
  }
  if (!runtime) return fail(runtime.error());
  if (auto started =
          (*runtime)->start_delivery_with_hint(run_id, entry.delivery_mode, entry.message, false, std::nullopt);
      !started) {
    return fail(core::Failure{core::FailureCode::failed, started.error().text});
  }
  // Completed at once, because this delivery does not set current_queue_entry_id and
  // settle_agent_run would not find the entry later.
  TESSELLAR_TRY(access::mark_agent_queue_entry_completed(db, entry.id));
  return true;
}

// Marks every open entry of a pair that cannot work at all as failed, so that it is not retried on every tick.
void fail_pair_entries(const core::AppHandle& app, std::string_view project_id, std::string_view agent_id,
                       const std::string& error) {
  app.state().log("error", "agent.queue.dispatch",
                  fmt::format("Unable to dispatch agent work for {} in project {}: {}", agent_id, project_id, error));
  auto db = core::open_connection();
  if (!db) return;
  auto entries = access::list_agent_queue_entries_for_project(*db, project_id, std::string(agent_id));
  if (!entries) return;
  for (const auto& entry : *entries) {
    // Only queued entries are failed; one already dispatched is left for its own run to settle.
    if (entry.status == records::AgentQueueEntryStatus::queued)
      (void)access::mark_agent_queue_entry_failed(*db, entry.id);
  }
}

// Closes the agent's current entry when its run ends; a failure text selects the failed outcome,
// its absence the completed one. The path goes from session to owning agent, runtime state and
// current entry. A session without an agent, or an agent without a current entry, has nothing to
// settle and returns success.
Result<void> settle_agent_run(std::string_view session_id, const std::optional<std::string>& run_id,
                              const std::optional<std::string>& failure) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto owner = TESSELLAR_TRY(agent_for_session(db, session_id));
  if (!owner) return {};
  const auto& [project_id, agent_id] = *owner;
  auto state = access::get_agent_runtime_state_for_project(db, project_id, agent_id);
  if (!state) return std::unexpected(state.error());
  // A global agent's session is bound to the project it last worked in, its state kept under the global key.
  if (!*state && project_id != access::global_agent_runtime_project_id) {
    state = access::get_agent_runtime_state_for_project(db, access::global_agent_runtime_project_id, agent_id);
    if (!state) return std::unexpected(state.error());
  }
  if (!*state || !(*state)->current_queue_entry_id) return {};
  const auto& runtime_state = **state;
  auto entry = TESSELLAR_TRY(access::get_agent_queue_entry(db, *runtime_state.current_queue_entry_id));
  // A late end of an older run must not close a newer one: with agent-dispatch-200 on the entry,
  // an end reported for agent-dispatch-100 changes nothing. Without a run id the test is skipped
  // and the current entry is settled.
  if (run_id && entry.run_id != run_id) return {};
  const std::string_view kind = failure ? "failure" : "completion";
  // Entry and agent state change together. Were the entry closed alone, current_queue_entry_id
  // would go on naming it and block later prompts.
  auto transaction = core::sqlite::Transaction::begin(db);
  if (!transaction) {
    return core::with_context(transaction.error(), fmt::format("Unable to start agent {} transaction", kind));
  }
  TESSELLAR_TRY(failure ? access::mark_agent_queue_entry_failed(db, entry.id)
                        : access::mark_agent_queue_entry_completed(db, entry.id));
  // The row is written under its own project id, which is the global key when the fallback found
  // it. The absent entry id frees the agent for its next prompt.
  TESSELLAR_TRY(access::update_agent_runtime_dispatch_state_for_project(
      db, runtime_state.project_id, agent_id, failure ? "needs_attention" : "idle", std::string(session_id),
      std::nullopt, std::nullopt, failure));
  if (auto committed = transaction->commit(); !committed) {
    return core::with_context(committed.error(), fmt::format("Unable to commit agent {} transaction", kind));
  }
  return {};
}

}  // namespace

bool run_agent_queue_step(const core::AppHandle& app) {
  return dispatch_all_agent_queues(app) > 0;
}

// Counts agents whose pass made progress, not entries: an agent that takes three follow-ups in one
// pass adds 1. An error stays with the pair it hit, so one broken project does not stop the
// others.
std::size_t dispatch_all_agent_queues(const core::AppHandle& app) {
  std::vector<std::pair<std::string, std::string>> targets;
  {
    auto db = core::open_connection();
    if (!db) {
      app.state().log("error", "agent.queue.dispatch", fmt::format("Unable to read agent queues: {}", db.error()));
      return 0;
    }
    auto listed = access::list_agent_queue_targets(*db);
    if (!listed) {
      app.state().log("error", "agent.queue.dispatch", fmt::format("Unable to read agent queues: {}", listed.error()));
      return 0;
    }
    targets = std::move(*listed);
  }
  std::size_t delivered = 0;
  for (const auto& [project_id, agent_id] : targets) {
    auto context = pi::session_context_for_project_id(project_id);
    if (!context) {
      fail_pair_entries(app, project_id, agent_id, context.error().text);
      continue;
    }
    // An agent that may no longer work in the project (rescoped, archived, deleted) never will.
    {
      auto db = core::open_connection();
      // A connection failure says nothing about the agent, so its entries stay queued, while a
      // refusal below fails them.
      if (!db) continue;
      if (auto allowed = access::require_agent_in_project(*db, project_id, agent_id); !allowed) {
        fail_pair_entries(app, project_id, agent_id, allowed.error().text);
        continue;
      }
    }
    auto done = dispatch_agent_queue(app, context->project_runtime_root, context->sessions_dir, project_id, agent_id);
    if (!done) {
      app.state().log(
          "error", "agent.queue.dispatch",
          fmt::format("Unable to dispatch agent work for {} in project {}: {}", agent_id, project_id, done.error()));
      continue;
    }
    if (*done) ++delivered;
  }
  return delivered;
}

// Runs one pass for one agent in one project. An idle agent gets at most one entry, the first in
// list order that is not held; a busy one is offered each queued entry that is not a prompt. With
// prompt A ahead of follow-up B, the first pass sends A, and a pass while A runs sends B.
core::Outcome<bool> dispatch_agent_queue(const core::AppHandle& app, const fs::path& runtime_root,
                                         const fs::path& sessions_dir, std::string_view project_id,
                                         std::string_view agent_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto state = TESSELLAR_TRY(access::ensure_agent_runtime_state_for_project(db, project_id, agent_id));
  auto entries = TESSELLAR_TRY(access::list_agent_queue_entries_for_project(db, project_id, std::string(agent_id)));
  if (entries.empty()) return false;

  if (!state.current_queue_entry_id) {
    const records::AgentQueueEntry* selected = nullptr;
    // Looked up at most once per pass, when the first queued mail entry turns up; empty means not
    // asked yet.
    std::optional<bool> mail_held;
    for (const auto& entry : entries) {
      if (entry.status != records::AgentQueueEntryStatus::queued) continue;
      if (entry.source_type == "mail") {
        if (!mail_held) mail_held = TESSELLAR_TRY(mail_wake_ups_held(db, state));
        if (*mail_held) continue;
      }
      auto keep = TESSELLAR_TRY(keep_lane_entry(db, entry));
      if (!keep) continue;
      auto held = TESSELLAR_TRY(lane_prompt_held(db, state, entry));
      // A held entry stays queued without blocking those behind it, so a later entry can overtake
      // it.
      if (held) continue;
      selected = &entry;
      break;
    }
    if (!selected) return false;
    db.close();
    auto ensured = TESSELLAR_TRY(ensure_main_session(app.state(), runtime_root, sessions_dir, project_id, agent_id));
    if (selected->delivery_mode == "prompt") {
      auto busy = TESSELLAR_TRY(agent_session_has_active_prompt(app.state(), ensured));
      // busy can be true only when a main session is set, so the dereference below holds. Nothing
      // has been taken yet, so the entry simply stays queued.
      if (busy) {
        // The agent's next task waits in its queue until the turn before it is over.
        look_again_when_idle(app, *ensured.main_session_id);
        return false;
      }
      return deliver_prompt_entry(app, ensured, *selected);
    }
    return deliver_nonblocking_entry(app, runtime_root, ensured, *selected);
  }

  // Busy: what joins the running turn goes now; prompts wait for the run to end.
  bool delivered = false;
  for (const auto& entry : entries) {
    if (entry.id == *state.current_queue_entry_id) continue;
    auto keep = TESSELLAR_TRY(keep_lane_entry(db, entry));
    if (!keep || entry.delivery_mode == "prompt" || entry.status != records::AgentQueueEntryStatus::queued) continue;
    auto done = deliver_nonblocking_entry(app, runtime_root, state, entry);
    // The loop goes on after a failure, so one bad entry does not keep those behind it from
    // joining the turn. The idle branch returns the error instead, having tried only one entry.
    if (!done) {
      app.state().log("error", "agent.queue.dispatch",
                      fmt::format("Unable to deliver agent work {}: {}", entry.id, done.error()));
      continue;
    }
    delivered = delivered || *done;
  }
  return delivered;
}

// Task and lane must both match for a lane not to count as another: with T1/L1 active, an entry
// for T1/L2 is held and one for T1/L1 is not.
core::Outcome<bool> session_holds_another_lane(const Connection& db, std::string_view session_id,
                                               std::string_view task_id, std::string_view lane_id) {
  auto lane = TESSELLAR_TRY(tasks::assignment_reads::get_active_assignment_for_session(db, session_id));
  return lane && lane->status == records::LaneAssignmentStatus::active &&
         (lane->task_id != task_id || lane->lane_id != lane_id);
}

// The tracked run and the live runtime are separate signs of activity, and either is enough. A
// failed tracker read is returned as a failure rather than as idle, so no prompt is started on a
// guess.
core::Outcome<bool> agent_session_has_active_prompt(core::AppState& state,
                                                    const records::AgentRuntimeState& runtime_state) {
  if (!runtime_state.main_session_id) return false;
  auto running = TESSELLAR_TRY(state.sessions().is_session_running(*runtime_state.main_session_id));
  if (running) return true;
  auto runtime = live::maybe_runtime(state, *runtime_state.main_session_id);
  return runtime && (runtime->has_active_prompt() || runtime->has_active_control_operation());
}

core::Outcome<void> complete_agent_run(std::string_view session_id, const std::optional<std::string>& run_id) {
  return settle_agent_run(session_id, run_id, std::nullopt);
}

core::Outcome<void> fail_agent_run(std::string_view session_id, const std::optional<std::string>& run_id,
                                   std::string_view error) {
  // Even an empty error text counts as a failure, because settle_agent_run tests whether a value
  // is present, not what it says.
  return settle_agent_run(session_id, run_id, std::string(error));
}

// Absent means the session has no worker context or no agent, which is distinct from a failed
// read. The pair's project is the session's; for a global agent it may differ from the key its
// state is stored under.
core::Outcome<std::optional<std::pair<std::string, std::string>>> agent_for_session(
    const core::sqlite::Connection& connection, std::string_view session_id) {
  auto context = TESSELLAR_TRY(sessions::load_session_worker_context(connection, session_id));
  if (!context || !context->agent_id) return std::nullopt;
  return std::pair(context->project_id, *context->agent_id);
}

// ---- direct agent session context ------------------------------------------------------------------------------

core::Outcome<std::string> build_direct_agent_session_context(const core::sqlite::Connection& connection,
                                                              const records::AgentDefinition& agent,
                                                              const std::optional<std::string>& project_id) {
  // Sections go from who the agent is, through project and role, to its own prompt and
  // permissions, joined by blank lines. Text that is empty after trimming drops its heading too. A
  // project or role that cannot be loaded fails the whole build, so seeding writes no partial
  // note.
  std::vector<std::string> sections;
  sections.push_back(fmt::format("You are {} ({}) inside Tessellar.", agent.name, agent.slug));
  sections.push_back(
      "This is your direct agent chat session. There is no active task assignment unless the user explicitly provides "
      "one or asks you to fetch one.");
  auto trimmed = [](const std::optional<std::string>& text) {
    return text ? std::string(core::trim_white_space(*text)) : std::string();
  };
  if (auto description = trimmed(agent.description); !description.empty()) {
    sections.push_back("Agent description:\n" + description);
  }
  if (project_id) {
    auto project = TESSELLAR_TRY(projects::get_project(connection, *project_id));
    sections.push_back(fmt::format(
        "Current Tessellar project context: {} ({}, id={}). Use this as the default projectId for project-scoped "
        "Tessellar tool calls unless the user explicitly asks for a different project.",
        project.name, project.slug, project.id));
  }
  if (agent.role_id) {
    auto role = TESSELLAR_TRY(access::get_role(connection, *agent.role_id));
    sections.push_back(fmt::format("Assigned role: {} ({})", role.name, role.slug));
    if (auto prompt = trimmed(role.system_prompt); !prompt.empty()) sections.push_back("Role prompt:\n" + prompt);
  }
  if (auto prompt = trimmed(agent.system_prompt); !prompt.empty()) sections.push_back("Agent prompt:\n" + prompt);
  if (!agent.direct_permissions.empty()) {
    sections.push_back(fmt::format("Direct Tessellar permissions: {}", fmt::join(agent.direct_permissions, ", ")));
  }
  return fmt::format("{}", fmt::join(sections, "\n\n"));
}

core::Outcome<void> seed_direct_agent_session_context(const core::sqlite::Connection& connection,
                                                      const fs::path& sessions_dir, std::string_view session_id,
                                                      const records::AgentDefinition& agent,
                                                      const std::optional<std::string>& project_id) {
  auto text = TESSELLAR_TRY(build_direct_agent_session_context(connection, agent, project_id));
  return pi::append_session_system_message(sessions_dir, session_id, text, pi::SystemNoteAudience::agent);
}

// ---- main sessions ---------------------------------------------------------------------------------------------

sessions::SessionBindContext main_session_binding(const core::sqlite::Connection& connection,
                                                  std::string_view session_id, std::string_view project_id,
                                                  std::string_view agent_id, const fs::path& runtime_root) {
  // Starts from the plain binding of a main session and narrows it to the open lane if this agent
  // holds one. Without that step, rebinding during lane work would pass on no task, lane or lane
  // folder. A failed assignment read also gives the plain binding.
  sessions::SessionBindContext bind;
  bind.project_id = std::string(project_id);
  bind.session_kind = "agent_main";
  bind.worker_type = "agent";
  bind.worker_id = std::string(agent_id);
  bind.agent_id = std::string(agent_id);
  bind.runtime_cwd = runtime_root;
  auto lane = tasks::assignment_reads::get_active_assignment_for_session(connection, session_id);
  if (!lane || !*lane) return bind;
  const records::TaskLaneAssignment& a = **lane;
  if (a.worker_type != "agent" || a.worker_id != agent_id) return bind;
  // The task's project replaces the caller's: a request from P1 while the lane's task belongs to
  // P2 binds to P2. If the lookup finds none, the caller's project stays.
  if (auto task_project = core::project_of_task(connection, a.task_id); task_project && *task_project)
    bind.project_id = **task_project;
  bind.task_id = a.task_id;
  bind.workflow_id = a.workflow_id;
  bind.lane_id = a.lane_id;
  bind.assignment_id = a.id;
  if (a.runtime_cwd) bind.runtime_cwd = fs::path(*a.runtime_cwd);
  return bind;
}

std::optional<ResolvedAgentMainSession> resolve_bound_agent_main_session(
    const core::sqlite::Connection& connection, const fs::path& runtime_root, const fs::path& sessions_dir,
    std::string_view project_id, std::string_view agent_id, std::string_view session_id) {
  // Tries the session's own location first, then the caller's, and returns the first where the
  // session can be both read and bound. Each failure moves on to the next candidate, so an absent
  // result does not tell missing from unbindable.
  std::vector<std::pair<fs::path, fs::path>> candidates;
  if (auto own = pi::find_session_context_for_session(session_id)) {
    candidates.emplace_back(own->project_runtime_root, own->sessions_dir);
  }
  // Normalized paths keep one directory from being tried twice: /p/./s equals /p/s. The comparison
  // is purely textual, so a symbolic link still adds a second candidate.
  if (candidates.empty() || candidates.front().second.lexically_normal() != sessions_dir.lexically_normal()) {
    candidates.emplace_back(runtime_root, sessions_dir);
  }
  const sessions::SessionBindContext bind =
      main_session_binding(connection, session_id, project_id, agent_id, runtime_root);
  for (const auto& [root, dir] : candidates) {
    if (!pi::resolve_session(dir, session_id, false, std::nullopt)) continue;
    // A failed bind gets one repair from the transcript file and one more try. The second bind is
    // needed because the repair is given only project and kind, not the task and lane held in
    // bind.
    if (!sessions::bind_session_context(connection, session_id, bind)) {
      auto path = pi::get_session_path(dir, session_id);
      if (!path) continue;
      if (!sessions::repair_session_row_from_transcript_path(connection, session_id, std::string(project_id),
                                                             std::string("agent_main"), *path)) {
        continue;
      }
      if (!sessions::bind_session_context(connection, session_id, bind)) continue;
    }
    auto again = pi::resolve_session(dir, session_id, false, std::nullopt);
    if (!again) continue;
    return ResolvedAgentMainSession{std::move(*again), root, dir};
  }
  return std::nullopt;
}

core::Outcome<records::AgentRuntimeState> ensure_main_session(core::AppState& app_state, const fs::path& runtime_root,
                                                              const fs::path& sessions_dir, std::string_view project_id,
                                                              std::string_view agent_id) {
  // Three sources are tried in order: the session the state names, the one
  // find_global_main_session_id returns, and a new one. The two project ids are not
  // interchangeable: state.project_id is the key for reading and writing the runtime state, while
  // project_id is the project the session is wanted for.
  auto db = TESSELLAR_TRY(core::open_connection());
  auto state = TESSELLAR_TRY(access::ensure_agent_runtime_state_for_project(db, project_id, agent_id));
  const std::string cwd = display_path(runtime_root);
  auto reread = [&](std::string_view after) -> Result<records::AgentRuntimeState> {
    auto stored = TESSELLAR_TRY(access::get_agent_runtime_state_for_project(db, state.project_id, agent_id));
    if (!stored)
      return core::failure(core::FailureCode::not_found,
                           fmt::format("Agent runtime state for {} was not found after {}", agent_id, after));
    return std::move(*stored);
  };
  // Binding a found session: only the main session and the working directory change.
  auto point_at = [&](const std::string& session_id) -> Result<records::AgentRuntimeState> {
    // Status, current entry and last error are passed back as they were read, so rebinding does
    // not free a busy agent or hide its last failure.
    TESSELLAR_TRY(access::update_agent_runtime_dispatch_state_for_project(
        db, state.project_id, agent_id, state.status, session_id, cwd, state.current_queue_entry_id, state.last_error));
    return reread("bind");
  };
  if (state.main_session_id &&
      resolve_bound_agent_main_session(db, runtime_root, sessions_dir, project_id, agent_id, *state.main_session_id)) {
    if (state.runtime_cwd == cwd) return state;
    return point_at(*state.main_session_id);
  }
  auto newest = TESSELLAR_TRY(access::find_global_main_session_id(db, agent_id));
  if (newest && resolve_bound_agent_main_session(db, runtime_root, sessions_dir, project_id, agent_id, *newest)) {
    return point_at(*newest);
  }

  auto agent = TESSELLAR_TRY(access::get_agent(db, agent_id));
  sessions::SessionCreateContext create;
  create.project_id = std::string(project_id);
  create.title = fmt::format("{} main session", agent.name);
  create.session_kind = "agent_main";
  create.agent_id = std::string(agent_id);
  create.worker_type = "agent";
  create.worker_id = std::string(agent_id);
  create.runtime_cwd = cwd;
  // Creation is handed the agent state as well, with status, current entry and last error
  // unchanged, so this path does not call point_at.
  create.agent_runtime = sessions::AgentRuntimeUpdate{
      state.project_id, std::string(agent_id), state.status, cwd, state.current_queue_entry_id, state.last_error};
  auto created = TESSELLAR_TRY(sessions::create_session_record(db, runtime_root, sessions_dir, create));
  const std::string& session_id = created.record.id;
  // Only a new session gets the context note and defaults; a found one has returned above, so its
  // transcript does not collect a second copy.
  TESSELLAR_TRY(seed_direct_agent_session_context(db, sessions_dir, session_id, agent, std::string(project_id)));
  TESSELLAR_TRY(apply_agent_session_defaults(app_state, session_id, agent));
  // state was read before this session existed, so the row is read again to give the caller the
  // stored result.
  return reread("create");
}

}  // namespace tessellar::agents_runtime
