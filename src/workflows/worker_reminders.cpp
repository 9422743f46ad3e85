/*
 * Stores the reminders that workers set for themselves and, on each pass, tries to put the due
 * ones into a session of their worker. Scheduling checks the input, works out which project,
 * session and task the caller stands in, and writes one row. A pass first collects the ids of the
 * due rows and then handles them one by one: the actor type picks a delivery function, and the
 * Outcome it returns decides whether the row is deleted, put off with a counted failure, or left
 * as it is. Two tables hold the shared state, the reminders and their failed attempts; a reminder
 * with no attempts row counts as never having failed.
 */
#include "workflows/worker_reminders.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

#include "access/agents.hpp"
#include "access/role_queue.hpp"
#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "mail/worker_mail.hpp"
#include "pi/session_contexts.hpp"
#include "records/agents.hpp"
#include "records/row_columns.hpp"
#include "sessions/session_ownership.hpp"

namespace tessellar::workflows {

namespace {

using records::WorkerReminder;

// The order matters beyond reading: the INSERT in schedule_reminder_for_authorization takes its
// column names from this list and binds its values by position. A field added or moved here needs
// the same change in those placeholders and in the run_with arguments.
constexpr json::FieldList reminder_row{
    records::column("id", &WorkerReminder::id),
    records::column("project_id", &WorkerReminder::project_id),
    records::column("actor_type", &WorkerReminder::actor_type),
    records::column("actor_id", &WorkerReminder::actor_id),
    records::column("session_id", &WorkerReminder::session_id),
    records::column("task_id", &WorkerReminder::task_id),
    records::column("message", &WorkerReminder::message),
    records::column("due_at", &WorkerReminder::due_at),
    records::column("created_at", &WorkerReminder::created_at),
    records::column("updated_at", &WorkerReminder::updated_at),
};
constexpr std::string_view reminder_columns = records::select_list<reminder_row>;

// The statement must already stand on a row, and that row must have been selected with
// reminder_columns.
WorkerReminder read_worker_reminder(const core::sqlite::Statement& row) {
  WorkerReminder reminder;
  records::read_columns(row, reminder_row, reminder);
  return reminder;
}

// What the stored row takes from the caller's session. session_id is empty when an agent has no
// session at all.
struct ResolvedContext {
  std::string project_id, session_id;
  std::optional<std::string> task_id;
};

// Tries the calling session first and takes it when the acting agent owns it. Otherwise the
// session found from the authorization comes next, and the calling session is used again only when
// that search finds none.
core::Outcome<ResolvedContext> resolve_agent_context(const Connection& db, const records::AuthorizationContext& actor,
                                                     const std::optional<std::string>& call_session) {
  if (call_session) {
    auto owner = TESSELLAR_TRY(sessions::load_session_worker_context(db, *call_session));
    if (owner && owner->agent_id == actor.actor_id)
      return ResolvedContext{owner->project_id, *call_session, owner->task_id};
  }
  auto live = TESSELLAR_TRY(sessions::load_worker_session_from_authorization(db, actor));
  std::optional<std::string> session = live ? live : call_session;
  // An agent may set a reminder without any session: the row then goes under the project id
  // "tessellar" with an empty session id and no task. handle_reminder tests for that empty id
  // before it announces a session change.
  if (!session || core::trim_white_space(*session).empty()) return ResolvedContext{"tessellar", "", std::nullopt};
  auto owner = TESSELLAR_TRY(sessions::load_session_worker_context(db, *session));
  // A session that is named but has no owner is an error, not a reason to fall back to the default
  // project, since the reminder would then be filed under a project the session may not belong to.
  if (!owner)
    return core::failure(std::string("Unable to resolve agent reminder context from canonical session ownership"));
  return ResolvedContext{owner->project_id, *session, owner->task_id};
}

// Same search order as for agents, but stricter at the end: without a session whose owner has both
// a task and an assignment the request is refused, so there is no default project and the context
// returned always has a task id.
core::Outcome<ResolvedContext> resolve_role_context(const Connection& db, const records::AuthorizationContext& actor,
                                                    const std::optional<std::string>& call_session) {
  const std::string refused = "Role reminders require an active assignment session.";
  auto bound = [&](const sessions::SessionWorkerContext& owner) { return owner.task_id && owner.assignment_id; };
  if (call_session) {
    auto owner = TESSELLAR_TRY(sessions::load_session_worker_context(db, *call_session));
    if (owner && owner->role_instance_id == actor.actor_id && bound(*owner))
      return ResolvedContext{owner->project_id, *call_session, owner->task_id};
  }
  auto live = TESSELLAR_TRY(sessions::load_worker_session_from_authorization(db, actor));
  std::optional<std::string> session = live ? live : call_session;
  if (!session) return core::failure(refused);
  auto owner = TESSELLAR_TRY(sessions::load_session_worker_context(db, *session));
  if (!owner || !bound(*owner)) return core::failure(refused);
  return ResolvedContext{owner->project_id, *session, owner->task_id};
}

// What one try at delivering came to.
struct Outcome {
  // Delivered and dropped both end with the row deleted, retry goes to note_failure and is
  // counted, and unavailable leaves the row and its count alone. The default is retry, so an
  // outcome nobody filled in would not delete a reminder.
  enum class Kind { delivered, dropped, retry, unavailable } kind = Kind::retry;
  std::string text;          // the drop reason or the error
  bool notice_sent = false;  // a role drop whose notice already went out
};

Outcome retry(std::string error) {
  return {Outcome::Kind::retry, std::move(error)};
}

// Each try gets a newly generated run id, also when the same reminder is sent again. Any error
// from steer becomes a retry; nothing here drops a reminder.
Outcome steer_into(const core::AppHandle& app, ReminderSessions& sessions, const std::filesystem::path& cwd,
                   const std::filesystem::path& sessions_dir, std::string_view session_id,
                   const WorkerReminder& reminder) {
  if (auto sent =
          sessions.steer(app, cwd, sessions_dir, session_id, core::generate_id("reminder-delivery"), reminder.message);
      !sent)
    return retry(sent.error().text);
  return {Outcome::Kind::delivered, {}};
}

// The agent is checked before the session service, so a reminder for an archived agent is dropped
// even while sessions are unavailable. The message goes to the agent's main session in the
// reminder's project, which need not be the session the reminder was set from; that stored session
// id plays no part here.
Outcome deliver_to_agent(const core::AppHandle& app, const Connection& db, const WorkerReminder& reminder) {
  auto& state = app.state();
  auto agent = access::get_agent(db, reminder.actor_id);
  if (!agent) return {Outcome::Kind::dropped, fmt::format("agent no longer exists: {}", agent.error())};
  if (agent->archived) return {Outcome::Kind::dropped, fmt::format("agent {} is archived", agent->name)};
  auto sessions = state.services().reminder_sessions;
  if (!sessions) return {Outcome::Kind::unavailable, std::string(reminder_sessions_unavailable)};
  auto project = pi::session_context_for_project_id(reminder.project_id);
  if (!project) return retry(project.error().text);
  auto main = sessions->ensure_agent_main_session(db, *project, reminder.project_id, reminder.actor_id);
  if (!main) return retry(main.error().text);
  if (!main->session_id) return retry(fmt::format("Agent {} has no main session", reminder.actor_id));
  const std::filesystem::path cwd = main->runtime_working_directory
                                        ? std::filesystem::path(*main->runtime_working_directory)
                                        : project->project_runtime_root;
  // The sessions directory comes from the main session's own context, not from the project context
  // loaded above, which serves for making the session and as the fallback working directory.
  auto context = pi::find_session_context_for_session(*main->session_id);
  if (!context) return retry(context.error().text);
  return steer_into(app, *sessions, cwd, context->sessions_dir, *main->session_id, reminder);
}

// Unlike an agent, a role instance is never given a new session: the message can only go to the
// one it already has. The drop checks therefore come first, before the service check, so a
// reminder that can no longer arrive does not wait for the service.
Outcome deliver_to_role_instance(const core::AppHandle& app, const Connection& db, const WorkerReminder& reminder) {
  auto& state = app.state();
  // The notice goes out before the drop is reported. If the mail fails the result is a retry, so
  // the row stays and the user can still be told on a later pass. The two texts differ because the
  // notice is placed after the words "could not be delivered because" in the mail, while the
  // reason goes to the log.
  auto dropped = [&](std::string notice, std::string reason) -> Outcome {
    if (auto told = send_role_reminder_failure_notice(app, db, reminder, notice); !told)
      return retry(told.error().text);
    return {Outcome::Kind::dropped, std::move(reason), true};
  };
  auto instance = access::get_role_instance(db, reminder.actor_id);
  if (!instance)
    return dropped(fmt::format("the role session no longer exists ({})", instance.error()),
                   "role session no longer exists");
  if (!records::status_in(instance->status, records::open_role_instance_statuses)) {
    const auto status = records::role_instance_status_name(instance->status);
    return dropped(fmt::format("the role session is {}", status), fmt::format("role session is {}", status));
  }
  if (!instance->session_id) return dropped("the role session has no session id", "role session has no session id");
  // Looked up only to learn whether the session can still be found; the directories used below
  // come from the role instance and the project.
  auto context = pi::find_session_context_for_session(*instance->session_id);
  if (!context) return dropped("the role session is gone", "role session is gone");
  auto sessions = state.services().reminder_sessions;
  if (!sessions) return {Outcome::Kind::unavailable, std::string(reminder_sessions_unavailable)};
  auto project = pi::session_context_for_project_id(reminder.project_id);
  if (!project) return retry(project.error().text);
  const std::filesystem::path cwd =
      instance->worktree_path ? std::filesystem::path(*instance->worktree_path) : project->project_runtime_root;
  return steer_into(app, *sessions, cwd, project->sessions_dir, *instance->session_id, reminder);
}

std::string who(const WorkerReminder& r) {
  return fmt::format("{}:{}", r.actor_type, r.actor_id);
}

// No row means no failure has been recorded yet, which counts as 0.
core::Outcome<int> previous_failures(const Connection& db, std::string_view id) {
  auto stmt = TESSELLAR_TRY(db.prepare("SELECT attempt_count FROM worker_reminder_attempts WHERE reminder_id = ?1"));
  TESSELLAR_TRY(stmt.bind(1, id));
  auto row = TESSELLAR_TRY(stmt.step());
  return row ? static_cast<int>(stmt.column_int64(0)) : 0;
}

// A failed try: counted and put off, or after the last allowed one the reminder is dropped. True when dropped.
core::Outcome<bool> note_failure(const core::AppHandle& app, const Connection& db, const WorkerReminder& reminder,
                                 const std::string& error, std::chrono::system_clock::time_point now) {
  auto& state = app.state();
  auto before = previous_failures(db, reminder.id);
  if (!before)
    return core::with_context(before.error(),
                              fmt::format("Unable to read delivery attempts of reminder {}", reminder.id));
  // The try that just failed is included. With 4 recorded failures this makes 5, which reaches
  // max_reminder_attempts and drops the reminder; with 3 it makes 4 and one more try is planned.
  const int failures = *before + 1;
  if (failures >= max_reminder_attempts) {
    // Here the row goes before the notice, the reverse of the drops in deliver_to_role_instance. A
    // notice that cannot be sent is therefore not tried again and is only mentioned in the log
    // line. If the delete itself fails, the error goes up before anything is mailed.
    TESSELLAR_TRY(delete_worker_reminder(db, reminder.id));
    std::string line = fmt::format("Dropped reminder {} for {}: delivery failed {} times: {}", reminder.id,
                                   who(reminder), failures, error);
    if (reminder.actor_type == "role_instance") {
      if (auto told = send_role_reminder_failure_notice(
              app, db, reminder, fmt::format("its delivery failed {} times ({})", failures, error));
          !told)
        line += fmt::format("; the user could not be told: {}", told.error());
    }
    state.log("warn", "worker.reminder.dropped", line);
    return true;
  }
  // Counted from the time of the pass, not from the moment the try failed. Since the fifth failure
  // drops the reminder, the pauses that really occur are 30, 60, 120 and 240 seconds, and the cap
  // is not reached.
  const auto next = now + reminder_retry_delay(failures);
  // One row per reminder, overwritten on each failure. The conflict clause needs reminder_id to be
  // unique in the table.
  auto stmt = db.prepare(
      "INSERT INTO worker_reminder_attempts (reminder_id, attempt_count, next_attempt_at, last_error, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(reminder_id) DO UPDATE SET attempt_count = excluded.attempt_count, "
      "next_attempt_at = excluded.next_attempt_at, last_error = excluded.last_error, updated_at = excluded.updated_at");
  core::Outcome<void> done =
      stmt ? stmt->run_with(reminder.id, failures, core::format_iso(next), error, core::format_iso(now))
           : std::unexpected(stmt.error());
  // When the attempt cannot be stored, neither the count nor the pause takes effect, so the
  // reminder is still due at the next pass.
  if (!done)
    return core::with_context(done.error(),
                              fmt::format("Unable to record the delivery attempt of reminder {}", reminder.id));
  state.log("error", "worker.reminder.retry",
            fmt::format("Failed to deliver reminder {} for {}: {} (attempt {} of {}, next at {})", reminder.id,
                        who(reminder), error, failures, max_reminder_attempts, core::format_iso(next)));
  return false;
}

// One due reminder; true when it was delivered or dropped.
core::Outcome<bool> handle_reminder(const core::AppHandle& app, std::string_view id,
                                    std::chrono::system_clock::time_point now, bool& unavailable_said) {
  auto& state = app.state();
  // Each reminder is handled over a connection of its own, opened after the pass has closed the
  // one it read the ids with.
  auto db = TESSELLAR_TRY(core::open_connection());
  auto found = TESSELLAR_TRY(get_worker_reminder(db, id));
  // The ids were collected before any delivery began, so the row may have gone in the meantime.
  // That is no error, and it does not add to the pass's count.
  if (!found) return false;
  const WorkerReminder& reminder = *found;
  Outcome outcome;
  if (reminder.actor_type == "agent") {
    outcome = deliver_to_agent(app, db, reminder);
  } else if (reminder.actor_type == "role_instance") {
    outcome = deliver_to_role_instance(app, db, reminder);
  } else {
    outcome = {Outcome::Kind::dropped, fmt::format("unsupported reminder actor type {}", reminder.actor_type)};
  }
  switch (outcome.kind) {
    case Outcome::Kind::delivered: {
      // The row is deleted only after the message went in. If the delete fails, the error is
      // returned and the reminder stays due, so the same message can be delivered again.
      TESSELLAR_TRY(delete_worker_reminder(db, id));
      state.log("info", "worker.reminder.sent", fmt::format("Delivered reminder {} for {}", id, who(reminder)));
      // The change events are best effort: their results are discarded because the reminder is
      // already delivered and its row gone.
      if (reminder.task_id) (void)core::emit_task_change(app, "worker.reminder.sent", {*reminder.task_id});
      if (!reminder.session_id.empty())
        (void)core::emit_session_change(app, "worker.reminder.sent", {reminder.session_id});
      return true;
    }
    case Outcome::Kind::dropped:
      TESSELLAR_TRY(delete_worker_reminder(db, id));
      state.log("warn", "worker.reminder.dropped",
                fmt::format("Dropped reminder {} for {}: {}", id, who(reminder), outcome.text));
      return true;
    case Outcome::Kind::unavailable:
      // Not the reminder's fault: no try is counted, and the wait is said once a pass, not for every reminder.
      if (!std::exchange(unavailable_said, true))
        state.log("warn", "worker.reminder.unavailable",
                  fmt::format("Due reminders wait: {}", reminder_sessions_unavailable));
      return false;
    case Outcome::Kind::retry:
      // The only path that counts a failure. It returns true when this failure was the last
      // allowed one, so such a reminder counts as handled.
      return note_failure(app, db, reminder, outcome.text, now);
  }
  return false;
}

}  // namespace

// Doubles the base once for each failure after the first and clips the result: 1 gives 30 seconds,
// 2 gives 60, 5 gives 480, and 6 reaches 960 and is cut to 600. The loop stops once the cap is
// reached, so a large count cannot overflow the delay. Zero or less gives the base.
std::chrono::seconds reminder_retry_delay(int failures) {
  auto delay = reminder_retry_base;
  for (int i = 1; i < failures && delay < reminder_retry_cap; ++i) delay *= 2;
  return std::min(delay, reminder_retry_cap);
}

// Two levels of result: a failed read is an error, while an id with no row is a success holding an
// empty optional. Callers must test both.
core::Outcome<std::optional<WorkerReminder>> get_worker_reminder(const Connection& db, std::string_view id) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to load worker reminder {}", id));
  };
  auto stmt = db.prepare(fmt::format("SELECT {} FROM worker_reminders WHERE id = ?1", reminder_columns));
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<WorkerReminder>{};
  return std::optional<WorkerReminder>{read_worker_reminder(*stmt)};
}

core::Outcome<void> delete_worker_reminder(const Connection& db, std::string_view id) {
  auto stmt = db.prepare("DELETE FROM worker_reminders WHERE id = ?1");
  core::Outcome<void> done = stmt ? stmt->run_with(id) : std::unexpected(stmt.error());
  if (!done) return core::with_context(done.error(), fmt::format("Unable to delete worker reminder {}", id));
  return {};
}

core::Outcome<WorkerReminder> schedule_reminder_for_authorization(
    const Connection& db, const std::optional<records::AuthorizationContext>& actor,
    const std::optional<std::string>& session_id, const records::RemindMeInput& input) {
  if (!actor) return core::failure(std::string("remind_me requires a worker authorization context"));
  // Later code relies on this test: past it, an actor that is not an agent must be a role
  // instance, which is how the context resolver is chosen.
  if (actor->actor_type != "agent" && actor->actor_type != "role_instance")
    return core::failure(
        fmt::format("remind_me only supports agent and role instance sessions, not {}", actor->actor_type));
  const std::string message(core::trim_white_space(input.message));
  if (message.empty())
    return core::failure(core::FailureCode::invalid, std::string("message: Reminder message is required."));
  // True when both are given and also when neither is, so one comparison refuses both cases. After
  // it, a missing delay_seconds means delay_minutes can be read.
  if (input.delay_seconds.has_value() == input.delay_minutes.has_value())
    return core::failure(core::FailureCode::invalid,
                         std::string("Provide exactly one of delaySeconds or delayMinutes."));
  std::int64_t delay = 0;
  if (input.delay_seconds) {
    delay = *input.delay_seconds;
  } else if (__builtin_mul_overflow(*input.delay_minutes, std::int64_t{60}, &delay)) {
    delay = std::numeric_limits<std::int64_t>::max();
  }
  if (delay < 1)
    return core::failure(core::FailureCode::invalid, std::string("Reminder delay must be greater than zero."));
  if (delay > max_reminder_delay_seconds)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Reminder delay must be {} seconds or less.", max_reminder_delay_seconds));
  auto context = TESSELLAR_TRY(actor->actor_type == "agent" ? resolve_agent_context(db, *actor, session_id)
                                                            : resolve_role_context(db, *actor, session_id));
  // One clock reading serves for both times, so the due time is the creation time plus exactly the
  // delay.
  const auto now = std::chrono::system_clock::now();
  const std::string id = core::generate_id("worker-reminder");
  const std::string created = core::format_iso(now);
  // Ten columns but nine values: ?9 is used twice, because a new row has the same created_at and
  // updated_at.
  auto stmt = db.prepare(fmt::format(
      "INSERT INTO worker_reminders ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)", reminder_columns));
  core::Outcome<void> done =
      stmt ? stmt->run_with(id, context.project_id, actor->actor_type, actor->actor_id, context.session_id,
                            context.task_id, message, core::format_iso(now + std::chrono::seconds(delay)), created)
           : std::unexpected(stmt.error());
  if (!done) return core::with_context(done.error(), "Unable to store worker reminder");
  // Reads the row back, so the caller gets what the database holds and not a copy put together
  // from the input.
  auto stored = TESSELLAR_TRY(get_worker_reminder(db, id));
  if (!stored) return core::failure(fmt::format("Worker reminder {} was not found after creation", id));
  return std::move(*stored);
}

// Only a failure to send the mail is returned. The inbox and task events that follow are best
// effort, so callers can take success to mean that the message was stored for the user.
core::Outcome<void> send_role_reminder_failure_notice(const core::AppHandle& app, const Connection& db,
                                                      const WorkerReminder& reminder, std::string_view reason) {
  records::SendMailboxMessageInput input;
  input.project_id = reminder.project_id;
  input.task_id = reminder.task_id;
  input.recipient_type = "user";
  input.sender_label = "Tessellar reminder daemon";
  input.priority = "normal";
  input.body =
      fmt::format("A scheduled reminder for role session {} could not be delivered because {}. Original reminder: {}",
                  reminder.actor_id, reason, reminder.message);
  auto sent = TESSELLAR_TRY(mail::send_mailbox_message_from_authorization(app, db, std::nullopt, std::nullopt, input));
  (void)core::emit_inbox_change(app, "worker.reminder.failed", {sent.delivery_id});
  if (sent.task_id) (void)core::emit_task_change(app, "worker.reminder.failed", {*sent.task_id});
  return {};
}

// For each reminder the later of due time and next try counts: due at 10:00 with a next try at
// 10:04 gives 10:04. COALESCE is needed because SQLite's two-argument MAX yields NULL when either
// side is NULL, which would hide reminders that never failed. The comparison with the given
// instant is strict, so reminders already due are not found here; reminder_due_at covers those.
core::Outcome<std::optional<std::chrono::system_clock::time_point>> next_reminder_due_after(
    const Connection& db, std::chrono::system_clock::time_point after) {
  // The pass takes a reminder once both its due time and its next try have come, compared as text.
  auto next = core::sql::read_instant(
      db,
      "SELECT MIN(due) FROM (SELECT MAX(r.due_at, COALESCE(a.next_attempt_at, r.due_at)) AS due FROM "
      "worker_reminders r LEFT JOIN worker_reminder_attempts a ON a.reminder_id = r.id) WHERE due > ?1",
      core::format_iso(after));
  if (!next) return core::with_context(next.error(), "Unable to read the next reminder due time");
  return *next;
}

namespace {

// The reminders whose due time and next try have both come at ?1.
constexpr std::string_view due_reminders_from =
    "FROM worker_reminders r LEFT JOIN worker_reminder_attempts a ON a.reminder_id = r.id WHERE r.due_at <= ?1 AND "
    "(a.next_attempt_at IS NULL OR a.next_attempt_at <= ?1)";

}  // namespace

// Shares its FROM and WHERE text with the pass, so the two cannot disagree about what is due. A
// change to the rule belongs in that shared text and in next_reminder_due_after, which spells it
// out separately.
core::Outcome<bool> reminder_due_at(const Connection& db, std::chrono::system_clock::time_point now) {
  auto found = core::sql::has_row(db, fmt::format("SELECT 1 {} LIMIT 1", due_reminders_from), core::format_iso(now));
  if (!found) return core::with_context(found.error(), "Unable to query due reminders");
  return *found;
}

core::Outcome<std::size_t> process_due_reminders_at(const core::AppHandle& app,
                                                    std::chrono::system_clock::time_point now) {
  auto& state = app.state();
  const std::string now_text = core::format_iso(now);
  std::vector<std::string> due;
  {
    // The block closes the statement and the connection before the first delivery, so no read is
    // open while rows are deleted or attempts written.
    auto db = TESSELLAR_TRY(core::open_connection());
    auto stmt =
        db.prepare(fmt::format("SELECT r.id {} ORDER BY r.due_at ASC, r.created_at ASC, r.id ASC", due_reminders_from));
    if (!stmt) return core::with_context(stmt.error(), "Unable to prepare due reminder query");
    if (auto bound = stmt->bind(1, now_text); !bound)
      return core::with_context(bound.error(), "Unable to query due reminders");
    while (true) {
      auto row = stmt->step();
      if (!row) return core::with_context(row.error(), "Unable to read due reminders");
      if (!*row) break;
      due.push_back(stmt->column_text(0));
    }
  }
  std::size_t handled = 0;
  bool unavailable_said = false;
  for (const auto& id : due) {
    auto done = handle_reminder(app, id, now, unavailable_said);
    // A reminder that fails here is logged and left out of the count, and the loop goes on to the
    // next id.
    if (!done) {
      state.log("error", "worker.reminder.failed", fmt::format("Unable to handle reminder {}: {}", id, done.error()));
    } else if (*done) {
      ++handled;
    }
  }
  return handled;
}

// Returned errors and exceptions both end in the log and a result of 0. A 0 can therefore also
// mean that nothing was due or nothing was finished; only the log tells these apart.
std::size_t process_due_reminders(const core::AppHandle& app) noexcept {
  auto& state = app.state();
  try {
    auto done = process_due_reminders_at(app, std::chrono::system_clock::now());
    if (done) return *done;
    state.log("error", "worker.reminder.failed", done.error().text);
  } catch (const std::exception& error) {
    state.log("error", "worker.reminder.failed", error.what());
  } catch (...) {
    state.log("error", "worker.reminder.failed", "Reminder pass ended by an unknown failure");
  }
  return 0;
}

}  // namespace tessellar::workflows
