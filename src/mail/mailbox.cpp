/*
 * Stores mail as a message row plus a delivery row, then tries to notify the recipient. A send
 * resolves project and recipient, stores both rows, and passes the delivery to deliver_message(),
 * which queues work for an agent or pushes a notice into an assignment's live session. Success
 * sets last_notified_at; a failure leaves it NULL, which is what retry_undelivered_mail() looks
 * for. MailInFlight, shared through the app state, keeps that retry away from deliveries still
 * being sent and limits repeated warnings. The rest loads, labels, moves and stamps deliveries.
 */
#include "mail/mailbox.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "access/agent_queue.hpp"
#include "access/agents.hpp"
#include "access/roles.hpp"
#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher_state.hpp"
#include "core/ids.hpp"
#include "core/record_lookups.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "mail/live_delivery.hpp"
#include "pi/session_contexts.hpp"
#include "projects/projects.hpp"
#include "records/agents.hpp"
#include "records/row_columns.hpp"
#include "sessions/session_ownership.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::mail {

namespace {

using Mail = records::MailboxMessage;

// This one list yields both the SELECT columns and the fields read_row() fills, so their order
// cannot drift apart. Each column needs the alias d, m or t that mailbox_row_query() gives its
// table.
constexpr json::FieldList mailbox_row{
    records::column("d.id", &Mail::delivery_id),
    records::column("m.id", &Mail::message_id),
    records::column("m.project_id", &Mail::project_id),
    records::column("m.task_id", &Mail::task_id),
    records::column("t.number", &Mail::task_number),
    records::column("t.title", &Mail::task_title),
    records::column("m.sender_type", &Mail::sender_type),
    records::column("m.sender_id", &Mail::sender_id),
    records::column("m.sender_label", &Mail::sender_label),
    records::column("d.recipient_type", &Mail::recipient_type),
    records::column("d.recipient_id", &Mail::recipient_id),
    records::column("d.recipient_label", &Mail::recipient_label),
    records::column("d.assignment_id", &Mail::assignment_id),
    records::column("m.body", &Mail::body),
    records::column("m.priority", &Mail::priority),
    records::column("d.read_at", &Mail::read_at),
    records::column("d.read_session_id", &Mail::read_session_id),
    records::column("d.archived_at", &Mail::archived_at),
    records::column("d.last_notified_at", &Mail::last_notified_at),
    records::column("m.created_at", &Mail::created_at),
    records::column("d.updated_at", &Mail::updated_at),
};

}  // namespace

// One row per delivery. The LEFT JOIN keeps mail that belongs to no task, with NULL task columns.
// The text ends in a space, so callers append their WHERE clause directly.
std::string mailbox_row_query() {
  return fmt::format(
      "SELECT {} FROM mailbox_message_deliveries d JOIN mailbox_messages m ON m.id = d.message_id LEFT JOIN tasks t "
      "ON t.id = m.task_id ",
      records::select_list<mailbox_row>);
}

namespace {

bool is_blank(const std::optional<std::string>& text) {
  return !text || core::trim_white_space(*text).empty();
}

void warn(const core::AppHandle& app, std::string_view target, const std::string& message) {
  app.state().log("warn", target, message);
}

// The application's mail deliveries under way and warned about.
struct MailInFlight {
  std::mutex mutex;
  // Deliveries whose first delivery is under way: the retry step leaves them to their sender.
  std::set<std::string> sending;
  // Deliveries whose failed retry has been logged, so that a delivery failing tick after tick warns once.
  std::set<std::string> warned;
};

// Marks a delivery as being sent for the lifetime of the object, so that each way out of the scope
// clears the mark, early returns included. Both ends lock the mutex, which is not recursive: the
// owner must not hold it when the guard is made or destroyed.
class InFlight {
 public:
  InFlight(MailInFlight& mail, std::string id) : mail_(mail), id_(std::move(id)) {
    std::lock_guard lock(mail_.mutex);
    mail_.sending.insert(id_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    std::lock_guard lock(mail_.mutex);
    mail_.sending.erase(id_);
  }

 private:
  MailInFlight& mail_;
  std::string id_;
};

void warn_delivery_failure(const core::AppHandle& app, std::string_view delivery_id, const ResolvedRecipient& recipient,
                           const DeliveryFailure& failure) {
  // Both warnings concern mail that is already stored. The flag separates a notice that did not
  // get into a live session from other failures, such as a queue entry that could not be written.
  if (failure.live) {
    warn(app, "mail.assignment_notification_failed",
         fmt::format("Mailbox delivery {} for active assignment {} was saved, but live notification delivery "
                     "degraded: {}",
                     delivery_id, recipient.assignment_id.value_or(""), failure.error));
  } else {
    warn(app, "mailbox.delivery_failed",
         fmt::format("Mailbox delivery {} to {} was saved, but its delivery failed and will be retried: {}",
                     delivery_id, recipient.recipient_label, failure.error));
  }
}

// The first source that answers wins: the task's project, the project named in the input, the
// session's project, the project of the agent's worker session, then the default project. Input
// that names both a task and a project gets the task's project, without a comparison of the two. A
// lookup that fails ends the search with its error, while a session without a project just passes
// on to the next source.
core::Outcome<std::string> resolve_project(const Connection& db, const ResolvedSender& sender,
                                           const std::optional<std::string>& session_id,
                                           const records::SendMailboxMessageInput& input) {
  if (input.task_id) {
    auto project = core::project_of_task(db, *input.task_id);
    if (!project)
      return core::with_context(project.error(), fmt::format("Unable to resolve task project {}", *input.task_id));
    if (!*project)
      return core::failure(core::FailureCode::not_found, fmt::format("Task {} was not found", *input.task_id));
    return std::move(**project);
  }
  if (!is_blank(input.project_id)) {
    TESSELLAR_TRY(projects::ensure_project_exists(db, *input.project_id));
    return *input.project_id;
  }
  if (session_id) {
    auto project = TESSELLAR_TRY(sessions::load_session_project_id(db, *session_id));
    if (project) return *project;
  }
  if (sender.sender_type == "agent" && sender.sender_id) {
    auto session = TESSELLAR_TRY(sessions::load_worker_session_from_authorization(db, {"agent", *sender.sender_id}));
    if (session) {
      auto project = TESSELLAR_TRY(sessions::load_session_project_id(db, *session));
      if (project) return *project;
    }
  }
  auto fallback = TESSELLAR_TRY(projects::resolve_default_project_id(db));
  if (!fallback)
    return core::failure(core::FailureCode::invalid,
                         "Create a project first before sending mail without a task context.");
  return *fallback;
}

core::Outcome<ResolvedRecipient> assignment_recipient(const Connection& db, records::TaskLaneAssignment assignment) {
  auto label = TESSELLAR_TRY(build_assignment_label(db, assignment));
  // The worker and assignment ids are copied here, before the assignment itself is moved into the
  // result below.
  ResolvedRecipient out{"assignment", std::move(label), assignment.worker_id, assignment.id, std::nullopt};
  out.assignment = std::move(assignment);
  return out;
}

// Turns the recipient named in the input into the values stored with the delivery, and refuses one
// that cannot take mail before any row is written. Called by send_mailbox_message_internal() under
// the write lock, so the assignment read here is still the current one when the rows are stored.
core::Outcome<ResolvedRecipient> resolve_recipient(const Connection& db, std::string_view project_id,
                                                   const records::SendMailboxMessageInput& input) {
  using core::FailureCode;
  const std::string& kind = input.recipient_type;
  if (kind == "user") return user_recipient();
  if (kind == "agent") {
    if (is_blank(input.recipient_id))
      return core::failure(FailureCode::invalid, "recipientId: Agent recipient id is required.");
    auto agent = TESSELLAR_TRY(access::get_agent_by_id_or_slug(db, *input.recipient_id));
    // Refused here rather than by the queue after the rows are stored: mail the agent can never take must not
    // be answered as sent. An agent of another project is one the sender may not steer.
    if (auto allowed = access::require_agent_in_project(db, project_id, agent.id); !allowed)
      return core::failure(FailureCode::forbidden, std::move(allowed.error().text));
    TESSELLAR_TRY(access::ensure_agent_runtime_state_for_project(db, project_id, agent.id));
    if (agent.archived) {
      return core::failure(FailureCode::invalid,
                           fmt::format("Agent {} is archived and cannot accept runtime work", agent.name));
    }
    return ResolvedRecipient{"agent", agent.name, agent.id, std::nullopt, std::nullopt};
  }
  if (kind == "assignment") {
    if (is_blank(input.recipient_id))
      return core::failure(FailureCode::invalid, "recipientId: Assignment recipient id is required.");
    auto assignment = TESSELLAR_TRY(load_assignment(db, *input.recipient_id));
    if (!assignment)
      return core::failure(FailureCode::not_found, fmt::format("Assignment {} was not found", *input.recipient_id));
    // An assignment named by its id must be running and have a session. The "active_assignment"
    // kind below makes no such check: whatever current assignment the task has is accepted, and
    // deliver_to_assignment() pushes a notice only if it is active.
    if (assignment->status != records::LaneAssignmentStatus::active || !assignment->session_id) {
      return core::failure(FailureCode::invalid,
                           fmt::format("Assignment {} is not active and cannot receive mail.", *input.recipient_id));
    }
    return assignment_recipient(db, std::move(*assignment));
  }
  if (kind == "active_assignment") {
    if (!input.task_id) {
      return core::failure(FailureCode::invalid,
                           "taskId: taskId is required when sending mail to the active assignment.");
    }
    auto assignment = TESSELLAR_TRY(tasks::assignment_reads::get_current_lane_assignment(db, *input.task_id));
    if (!assignment)
      return core::failure(FailureCode::invalid,
                           fmt::format("Task {} has no current assignment mailbox.", *input.task_id));
    if (assignment->worker_type == "user") {
      return core::failure(FailureCode::invalid, "User-owned lanes do not expose an active assignment mailbox.");
    }
    return assignment_recipient(db, std::move(*assignment));
  }
  return core::failure(FailureCode::invalid, fmt::format("recipientType: Unsupported recipient type {}.", kind));
}

std::expected<void, DeliveryFailure> deliver_to_agent(const core::AppHandle& app, const Connection& db,
                                                      std::string_view project_id,
                                                      const std::optional<std::string>& task_id,
                                                      std::string_view notice, std::string_view delivery_id,
                                                      const ResolvedRecipient& recipient) {
  // Failures on this path are reported as not live, since nothing is pushed into a session here:
  // the agent gets its mail through its queue.
  auto failed = [](std::string e) { return std::unexpected(DeliveryFailure{false, std::move(e)}); };
  const std::string agent_id = recipient.recipient_id.value_or("");
  // The queue entry and the notified mark go together, so that a retry never queues the same mail twice. The write
  // lock is taken first: a unit that read before another writer's commit could not write after it, and the mail would
  // wait for the next retry.
  auto unit = core::sqlite::WriteUnit::begin(db, "mail_agent_delivery", core::sqlite::Transaction::Kind::immediate);
  if (!unit) return failed(unit.error().text);
  auto state = access::ensure_agent_runtime_state_for_project(db, project_id, agent_id);
  if (!state) return failed(state.error().text);
  records::AgentQueueEntryInput entry;
  entry.agent_id = agent_id;
  entry.source_type = "mail";
  // An agent that holds a current queue entry or is running gets the mail as steering, otherwise
  // as a new prompt. A state of any other status with a current entry therefore still gives
  // "steer".
  entry.delivery_mode = state->current_queue_entry_id || state->status == "running" ? "steer" : "prompt";
  entry.title = task_id ? fmt::format("Mail for task {}", *task_id) : std::string("Mailbox delivery");
  entry.message = std::string(notice);
  entry.source_task_id = task_id;
  if (auto queued = access::enqueue_agent_work_for_project(db, project_id, entry); !queued) {
    return failed(queued.error().text);
  }
  if (auto marked = mark_delivery_notified(db, delivery_id); !marked) return failed(std::move(marked.error().text));
  // The event and the dispatcher's wake-up follow the commit, so that whoever reacts to them can
  // already read the queue entry. Their results are dropped, as the mail is queued either way.
  if (auto committed = unit->commit(); !committed) return failed(committed.error().text);
  (void)core::emit_session_change(app, "mail.sent", {});
  // The dispatcher hands the entry out; woken now, the mail does not wait up to a minute for its back-off.
  (void)core::request_dispatcher_check(app.state(), "mail.sent");
  return {};
}

std::expected<void, DeliveryFailure> deliver_to_assignment(const core::AppHandle& app, const Connection& db,
                                                           std::string_view project_id, std::string_view notice,
                                                           bool interrupt, std::string_view delivery_id,
                                                           const ResolvedRecipient& recipient) {
  // `live` is set only for failures to reach the session itself, which selects the wording in
  // warn_delivery_failure().
  auto failed = [](std::string e, bool live = false) { return std::unexpected(DeliveryFailure{live, std::move(e)}); };
  if (!recipient.assignment)
    return failed(fmt::format("Assignment {} was not found", recipient.assignment_id.value_or("")));
  // Only the project's context is needed for the push, but it is resolved for an inactive
  // assignment as well, and a failure there leaves the delivery to the retry.
  auto context = pi::session_context_for_project_id(project_id);
  if (!context) return failed(context.error().text);
  // Mail to a lane that is not running waits for the worker's mailbox check; there is nothing to push.
  if (recipient.assignment->status == records::LaneAssignmentStatus::active) {
    const auto live = app.state().services().live_mail_delivery;
    if (!live) return failed(std::string(live_delivery_unavailable), true);
    // The push comes before the mark. If it fails, last_notified_at stays NULL and the retry step
    // tries again; if the mark fails after a push that got in, the retry sends the notice a second
    // time.
    auto delivered = live->deliver(app, *context, *recipient.assignment, "task-mail", notice, interrupt);
    if (!delivered) return failed(std::move(delivered.error().text), true);
  }
  // Passing the assignment id limits the update to a delivery that still belongs to this
  // assignment. If carry_unread_assignment_mail() moved it during the push, no row matches, and
  // the delivery stays unnotified for the assignment that now has it.
  if (auto marked = mark_delivery_notified(db, delivery_id, recipient.assignment->id); !marked)
    return failed(std::move(marked.error().text));
  return {};
}

records::MailboxMessage read_row(const core::sqlite::Statement& r) {
  records::MailboxMessage m;
  records::read_columns(r, mailbox_row, m);
  return m;
}

std::string json_id_list(const std::vector<std::string>& ids) {
  // Gives a compact array such as ["a","b"] for json_each() in the queries, or [] for no ids,
  // which matches no row. The replace handler swaps invalid UTF-8 for the replacement character,
  // where dump() would otherwise throw.
  return nlohmann::json(ids).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ResolvedRecipient user_recipient() {
  return {"user", std::string(desktop_user_label), std::string(desktop_user_id), std::nullopt, std::nullopt};
}

std::string user_sender_label(const std::optional<std::string>& sender_label) {
  // Trimming only decides whether there is a label: one of blanks gives the default, while " Ops "
  // is used with its spaces.
  return core::trim_white_space_or_none(sender_label) ? *sender_label : std::string(desktop_user_label);
}

// Writes the message first and then the delivery that refers to it. It opens no transaction of its
// own, so the two rows stand or fall together only inside one of the caller's. The two failure
// texts are format strings checked at run time, and each must have a valid {} for the error.
core::Outcome<void> store_message_rows(const Connection& db, std::string_view message_id, std::string_view delivery_id,
                                       std::string_view project_id, const std::optional<std::string>& task_id,
                                       const ResolvedSender& sender, std::string_view body, std::string_view priority,
                                       const ResolvedRecipient& recipient, std::string_view now,
                                       std::string_view message_failure, std::string_view delivery_failure) {
  auto message = db.prepare(
      "INSERT INTO mailbox_messages (id, project_id, task_id, sender_type, sender_id, sender_label, body, priority, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)");
  if (!message) return core::failure(message.error().code, fmt::format(fmt::runtime(message_failure), message.error()));
  if (auto done = message->run_with(message_id, project_id, task_id, sender.sender_type, sender.sender_id,
                                    sender.sender_label, body, priority, now);
      !done) {
    return core::failure(done.error().code, fmt::format(fmt::runtime(message_failure), done.error()));
  }
  // The NULL stamps make the new delivery unread, unarchived and not yet notified. The last of
  // these lets the retry step find it if the first delivery does not succeed.
  auto delivery = db.prepare(
      "INSERT INTO mailbox_message_deliveries (id, message_id, recipient_type, recipient_id, recipient_label, "
      "assignment_id, read_at, read_session_id, archived_at, last_notified_at, created_at, updated_at) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, NULL, NULL, NULL, NULL, ?7, ?7)");
  if (!delivery)
    return core::failure(delivery.error().code, fmt::format(fmt::runtime(delivery_failure), delivery.error()));
  if (auto done = delivery->run_with(delivery_id, message_id, recipient.recipient_type, recipient.recipient_id,
                                     recipient.recipient_label, recipient.assignment_id, now);
      !done) {
    return core::failure(done.error().code, fmt::format(fmt::runtime(delivery_failure), done.error()));
  }
  return {};
}

// Validates the input, stores the mail under the write lock and then delivers it. An error is
// returned when nothing was accepted for storage or the final read fails; a failed delivery is
// only logged, because the stored mail is tried again later.
core::Outcome<records::MailboxMessage> send_mailbox_message_internal(const core::AppHandle& app, const Connection& db,
                                                                     const ResolvedSender& sender,
                                                                     const std::optional<std::string>& session_id,
                                                                     const records::SendMailboxMessageInput& input) {
  const std::string body(core::trim_white_space(input.body));
  if (body.empty()) return core::failure(core::FailureCode::invalid, "body: Message body is required.");
  std::string priority = "normal";
  if (input.priority) {
    // Spaces around the word are accepted, so " interrupt " counts as "interrupt". An absent
    // priority means normal, but a given one that is blank is refused.
    priority = std::string(core::trim_white_space(*input.priority));
    if (priority != "interrupt" && priority != "normal") {
      return core::failure(core::FailureCode::invalid, fmt::format("priority: Unsupported priority {}.", priority));
    }
  }
  const auto project = TESSELLAR_TRY(resolve_project(db, sender, session_id, input));

  const std::string message_id = core::generate_id("mail-message");
  // The id is made before the row exists, so that the delivery can be marked as being sent first.
  const std::string delivery_id = core::generate_id("mail-delivery");
  {
    auto& mail = app.state().part<MailInFlight>();
    // Marked before the commit makes the row visible: a retry that reads the new row finds its id
    // in `sending` and leaves it alone. The mark lasts until the delivery attempt below has ended.
    InFlight guard(mail, delivery_id);
    // The recipient is read and the rows stored under one write lock, so that a rotation of the recipient's session
    // commits wholly before (the mail goes to the assignment that replaced it) or wholly after (which carries the
    // mail over). Read before the lock, the mail could be stored for an assignment already replaced, where no worker
    // reads it. A caller's own transaction holds its lock itself.
    std::optional<core::sqlite::Transaction> unit;
    // SQLite does not allow a BEGIN inside a transaction, so one is opened only when the
    // connection has none. Otherwise `unit` stays empty and the commit is left to the caller.
    if (!db.in_transaction()) {
      auto begun = core::sqlite::Transaction::begin(db, core::sqlite::Transaction::Kind::immediate);
      if (!begun) return core::with_context(begun.error(), "Unable to store mailbox message");
      unit.emplace(std::move(*begun));
    }
    const auto recipient = TESSELLAR_TRY(resolve_recipient(db, project, input));
    TESSELLAR_TRY(store_message_rows(db, message_id, delivery_id, project, input.task_id, sender, body, priority,
                                     recipient, core::now_iso(), "Unable to store mailbox message: {}",
                                     "Unable to store mailbox delivery: {}"));
    if (unit) {
      if (auto committed = unit->commit(); !committed)
        return core::with_context(committed.error(), "Unable to store mailbox message");
    }
    // Delivered after the commit: a live delivery waits on the worker's Pi, which must not hold the database.
    auto delivered =
        deliver_message(app, db, project, input.task_id, sender.sender_label, priority, delivery_id, recipient);
    if (!delivered) {
      warn_delivery_failure(app, delivery_id, recipient, delivered.error());
      std::lock_guard lock(mail.mutex);
      // The failure has just been logged, so the id is noted to keep the retry step from logging
      // it again. The lock ends with this block, before `guard` locks the same mutex in its
      // destructor.
      mail.warned.insert(delivery_id);
    }
  }
  // Read back from the database, so that the answer shows the last_notified_at the delivery may
  // have set.
  return get_message_delivery(db, delivery_id);
}

// Shared by the first send and the retry step. Mail to the user needs no notice and succeeds
// without being marked as notified; the retry query does not select user deliveries, so they are
// not picked up there.
std::expected<void, DeliveryFailure> deliver_message(const core::AppHandle& app, const Connection& db,
                                                     std::string_view project_id,
                                                     const std::optional<std::string>& task_id,
                                                     std::string_view sender_label, std::string_view priority,
                                                     std::string_view delivery_id, const ResolvedRecipient& recipient) {
  if (recipient.recipient_type == "user") return {};
  // The notice tells of the mail without its body; the recipient is told to fetch that with
  // get_unread_mail().
  const std::string notice = build_unread_mail_delivery_message(task_id, sender_label, priority);
  if (recipient.recipient_type == "agent") {
    // For an agent the priority changes only the wording of the notice. For an assignment it also
    // decides whether a busy session is interrupted.
    return deliver_to_agent(app, db, project_id, task_id, notice, delivery_id, recipient);
  }
  return deliver_to_assignment(app, db, project_id, notice, priority == "interrupt", delivery_id, recipient);
}

// Goes through the stored mail whose recipient has not been notified, oldest first, and returns
// how many deliveries succeeded in this pass. One that fails is not counted and does not stop
// those after it; only a failure to load the list ends the call with an error.
core::Outcome<std::size_t> retry_undelivered_mail(const core::AppHandle& app, const Connection& db) {
  // Unread assignment mail is chosen only while its assignment is active. Mail of an inactive one
  // is left out until it becomes active or the mail is carried over to another.
  const auto pending = TESSELLAR_TRY(load_messages_with_sql(
      db,
      mailbox_row_query() +
          "WHERE d.read_at IS NULL AND d.last_notified_at IS NULL AND (d.recipient_type = 'agent' OR "
          "(d.recipient_type = 'assignment' AND EXISTS (SELECT 1 FROM task_lane_assignments a WHERE a.id = "
          "d.assignment_id AND a.status = 'active'))) ORDER BY m.created_at ASC, d.id ASC",
      {}));
  auto& deliveries = app.state().part<MailInFlight>();
  std::size_t delivered = 0;
  for (const records::MailboxMessage& mail : pending) {
    {
      // This block ends before the guard below is made, since InFlight locks the same mutex and
      // would otherwise deadlock.
      std::lock_guard lock(deliveries.mutex);
      if (deliveries.sending.contains(mail.delivery_id)) continue;
    }
    InFlight guard(deliveries, mail.delivery_id);
    // The recipient is rebuilt from the stored row instead of being resolved anew, so the checks
    // of resolve_recipient() do not run again. Only the assignment is loaded afresh, to have its
    // present status and session.
    ResolvedRecipient recipient{mail.recipient_type, mail.recipient_label, mail.recipient_id, mail.assignment_id,
                                std::nullopt};
    // A default-made expected holds success, so mail without an assignment goes straight on to the
    // delivery.
    std::expected<void, DeliveryFailure> outcome;
    if (mail.assignment_id) {
      auto assignment = load_assignment(db, *mail.assignment_id);
      if (!assignment) {
        // Kept as this mail's outcome instead of being returned, so that the remaining mail still
        // gets its turn. An assignment that no longer exists is no error here: the recipient is
        // left without one, and deliver_to_assignment() reports it as not found.
        outcome = std::unexpected(DeliveryFailure{false, std::move(assignment.error().text)});
      } else {
        recipient.assignment = std::move(*assignment);
      }
    }
    if (outcome) {
      outcome = deliver_message(app, db, mail.project_id, mail.task_id, mail.sender_label, mail.priority,
                                mail.delivery_id, recipient);
    }
    // Declared after `guard` and so released before it, which leaves the mutex free for the
    // guard's destructor. The lock is taken only now because a delivery can wait on a live
    // session.
    std::lock_guard lock(deliveries.mutex);
    // Suppose the first send failed and was logged. The id is then in `warned`, so failed retries
    // insert nothing and stay silent, until a success removes it. Should the mail later be carried
    // to another assignment and fail there, it is logged once more.
    if (outcome) {
      ++delivered;
      deliveries.warned.erase(mail.delivery_id);
    } else if (deliveries.warned.insert(mail.delivery_id).second) {
      warn_delivery_failure(app, mail.delivery_id, recipient, outcome.error());
    }
  }
  return delivered;
}

std::string build_unread_mail_delivery_message(const std::optional<std::string>& task_id, std::string_view sender_label,
                                               std::string_view priority) {
  // Only the exact word "interrupt" changes the label, so callers pass the priority already
  // trimmed and checked.
  const std::string_view label = priority == "interrupt" ? "Important unread mail" : "Unread mail";
  if (task_id) {
    return fmt::format(
        "{} from {} about task {}. Call get_unread_mail({}), review the unread mail, respond if needed, then call "
        "mark_mail_read({}) before you continue or complete the lane. After handling the mail, continue your "
        "current work.",
        label, sender_label, *task_id, *task_id, *task_id);
  }
  return fmt::format(
      "{} from {}. Call get_unread_mail(), review the unread mail, respond if needed, then call mark_mail_read() "
      "before you continue with other Tessellar work.",
      label, sender_label);
}

// Builds the recipient label stored with a delivery: the worker's name and the task's number,
// joined by a middle dot. A failed lookup of the task, agent or role is returned as an error,
// which stops the send before anything is stored.
core::Outcome<std::string> build_assignment_label(const Connection& db, const records::TaskLaneAssignment& assignment) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to resolve task number for assignment {}", assignment.id));
  };
  auto stmt = db.prepare("SELECT number FROM tasks WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, assignment.task_id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // Without a task row the task's id stands in for its number.
  const std::string task_ref = *row ? stmt->column_text(0) : assignment.task_id;

  // The general word stays for any worker type other than agent or role, and "Agent" or "Role" for
  // an assignment that has no worker id.
  std::string worker = "Worker";
  if (assignment.worker_type == "agent") {
    worker = "Agent";
    if (assignment.worker_id) {
      worker = TESSELLAR_TRY(access::get_agent(db, *assignment.worker_id)).name;
    }
  } else if (assignment.worker_type == "role") {
    worker = "Role";
    if (assignment.worker_id) {
      worker = TESSELLAR_TRY(access::get_role(db, *assignment.worker_id)).name;
    }
  }
  return fmt::format("{} \u00b7 {}", worker, task_ref);
}

core::Outcome<std::optional<records::TaskLaneAssignment>> load_assignment(const Connection& db,
                                                                          std::string_view assignment_id) {
  return tasks::assignment_reads::get_assignment_by_id(db, assignment_id);
}

// With no assignment id, ?3 is NULL and the delivery id alone selects the row. With one, the
// delivery must belong to that assignment too. Matching no row is still a success, so the result
// does not tell whether the mark was set.
core::Outcome<void> mark_delivery_notified(const Connection& db, std::string_view delivery_id,
                                           const std::optional<std::string>& assignment_id) {
  auto fail = [&](const auto& e) {
    return core::with_context(e, fmt::format("Unable to record mailbox delivery notification {}", delivery_id));
  };
  auto stmt = db.prepare(
      "UPDATE mailbox_message_deliveries SET last_notified_at = ?1, updated_at = ?1 WHERE id = ?2 AND (?3 IS NULL OR "
      "assignment_id = ?3)");
  if (!stmt) return fail(stmt.error());
  if (auto done = stmt->run_with(core::now_iso(), delivery_id, assignment_id); !done) return fail(done.error());
  return {};
}

// Moves the unread mail of one assignment to another. Clearing last_notified_at makes the mail
// undelivered again, so the retry step notifies the new assignment once it is active. Mail already
// read stays where it is, and the recipient id and label keep the values stored when the mail was
// sent.
core::Outcome<void> carry_unread_assignment_mail(const Connection& db, std::string_view from_assignment_id,
                                                 std::string_view to_assignment_id, std::string_view now) {
  auto moved = core::sql::exec(
      db,
      "UPDATE mailbox_message_deliveries SET assignment_id = ?2, last_notified_at = NULL, updated_at = ?3 WHERE "
      "recipient_type = 'assignment' AND assignment_id = ?1 AND read_at IS NULL",
      from_assignment_id, to_assignment_id, now);
  if (!moved)
    return core::with_context(moved.error(), fmt::format("Unable to carry mailbox deliveries of assignment {} to {}",
                                                         from_assignment_id, to_assignment_id));
  return {};
}

// The common reader of this mailbox: `sql` must begin with the columns of mailbox_row_query(),
// because read_row() takes them in that order. Parameters are bound as text by position, so the
// element at index 0 becomes ?1. An error partway drops the rows already read.
core::Outcome<std::vector<records::MailboxMessage>> load_messages_with_sql(const Connection& db, std::string_view sql,
                                                                           const std::vector<std::string>& parameters) {
  auto stmt = db.prepare(sql);
  if (!stmt) return core::with_context(stmt.error(), "Unable to prepare mailbox message query");
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (auto bound = stmt->bind(static_cast<int>(i + 1), parameters[i]); !bound) {
      return core::with_context(bound.error(), "Unable to query mailbox messages");
    }
  }
  std::vector<records::MailboxMessage> out;
  // SQLite runs a query as it is stepped, so errors can arise at the first step or between rows.
  // The flag only picks the wording that tells the two apart.
  bool first = true;
  while (true) {
    auto more = stmt->step();
    if (!more) {
      return core::failure(
          more.error().code,
          (first ? "Unable to query mailbox messages: " : "Unable to collect mailbox messages: ") + more.error().text);
    }
    first = false;
    if (!*more) break;
    out.push_back(read_row(*stmt));
  }
  return out;
}

core::Outcome<records::MailboxMessage> get_message_delivery(const Connection& db, std::string_view delivery_id) {
  auto found = TESSELLAR_TRY(
      load_messages_with_sql(db, mailbox_row_query() + "WHERE d.id = ?1 LIMIT 1", {std::string(delivery_id)}));
  if (found.empty())
    return core::failure(core::FailureCode::not_found, fmt::format("Mailbox delivery {} was not found", delivery_id));
  return std::move(found.front());
}

// The rows come newest first whatever the order of the ids. An unknown id gives no row and no
// error, and an id listed twice gives one row.
core::Outcome<std::vector<records::MailboxMessage>> load_deliveries_by_id(
    const Connection& db, const std::vector<std::string>& delivery_ids) {
  return load_messages_with_sql(db,
                                mailbox_row_query() +
                                    "WHERE d.id IN (SELECT value FROM json_each(?1)) ORDER BY m.created_at DESC, d.id "
                                    "DESC",
                                {json_id_list(delivery_ids)});
}

// Stamps the named deliveries with the current time whatever stamps they already have, so callers
// must filter first, as change_user_mail() does by its candidates. `read_session_id` is stored
// only with the read stamp and ignored when archiving.
core::Outcome<void> stamp_deliveries(const Connection& db, DeliveryStamp stamp,
                                     const std::optional<std::string>& read_session_id,
                                     const std::vector<std::string>& delivery_ids, std::string_view failure) {
  // The ids travel as one bound JSON array: one statement however many there are, no SQL text built from them.
  const bool read = stamp == DeliveryStamp::read;
  auto stmt =
      db.prepare(read ? "UPDATE mailbox_message_deliveries SET read_at = ?1, read_session_id = ?2, updated_at = "
                        "?1 WHERE id IN (SELECT value FROM json_each(?3))"
                      : "UPDATE mailbox_message_deliveries SET archived_at = ?1, updated_at = ?1 WHERE id IN "
                        "(SELECT value FROM json_each(?2))");
  if (!stmt) return core::failure(stmt.error().code, fmt::format(fmt::runtime(failure), stmt.error()));
  const std::string ids = json_id_list(delivery_ids);
  // The values must match the placeholders of the statement chosen above: the id list is ?3 when
  // marking read, but ?2 when archiving, which has no session value.
  auto done = read ? stmt->run_with(core::now_iso(), read_session_id, ids) : stmt->run_with(core::now_iso(), ids);
  if (!done) return core::failure(done.error().code, fmt::format(fmt::runtime(failure), done.error()));
  return {};
}

std::vector<std::string> select_deliveries(const std::vector<records::MailboxMessage>& candidates,
                                           const std::optional<std::vector<std::string>>& requested) {
  std::vector<std::string> out;
  if (!requested || requested->empty()) {
    for (const auto& mail : candidates) out.push_back(mail.delivery_id);
    return out;
  }
  // Going through the candidates instead of the requested ids keeps the candidates' order and
  // drops any id outside them, such as another recipient's mail. With candidates a, b and c, a
  // request for c, x, a and c gives a, c.
  const std::set<std::string> wanted(requested->begin(), requested->end());
  for (const auto& mail : candidates) {
    if (wanted.contains(mail.delivery_id)) out.push_back(mail.delivery_id);
  }
  return out;
}

}  // namespace tessellar::mail
