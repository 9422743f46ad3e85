/*
 * Decides which mailboxes a caller may read or mark, and under which name a caller sends. Reading
 * and marking both start by working out an agent and an assignment from the actor, session and
 * task; the unread deliveries of the two are then merged into one list. Marking picks from that
 * same list, so it cannot reach mail the caller would not be shown. Sending first turns the actor
 * into a sender record, then hands over to the shared send function. A failed lookup ends the call
 * at once with its error.
 */
#include "mail/worker_mail.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "access/agents.hpp"
#include "access/roles.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "sessions/session_ownership.hpp"
#include "tasks/assignment_reads.hpp"

namespace tessellar::mail {
namespace {

// Whose mail a call covers. Either part may be empty, and with both empty the unread list is empty
// too.
struct InView {
  std::optional<records::TaskLaneAssignment> assignment;
  std::optional<std::string> agent_id;
};

core::Outcome<InView> resolve_in_view(const Connection& db, const Actor& actor,
                                      const std::optional<std::string>& session_id,
                                      const std::optional<std::string>& task_id) {
  InView view;
  if (task_id) view.assignment = TESSELLAR_TRY(tasks::assignment_reads::get_active_lane_assignment(db, *task_id));
  // The task takes precedence; the session's open assignment is consulted only when no task was
  // given or the task has no active assignment.
  if (!view.assignment && session_id)
    view.assignment = TESSELLAR_TRY(sessions::load_session_open_assignment(db, *session_id));
  // Must come before the assignment is used for anything, since both its own mail and its worker's
  // mail are opened through it.
  if (view.assignment)
    TESSELLAR_TRY(tasks::assignment_reads::validate_assignment_authorization(*view.assignment, actor));
  // An agent sees its own mail even when the assignment belongs to another worker. Any other
  // caller, including none, gets the mail of the agent working on the assignment, if an agent is.
  if (actor && actor->actor_type == "agent") {
    view.agent_id = actor->actor_id;
  } else if (view.assignment && view.assignment->worker_type == "agent" && view.assignment->worker_id) {
    view.agent_id = view.assignment->worker_id;
  }
  return view;
}

// Begins with AND, so it must follow a WHERE condition, and it relies on the aliases d and m of
// the row query. The delivery id settles the order of messages created at the same time.
constexpr std::string_view oldest_first = " AND d.read_at IS NULL ORDER BY m.created_at ASC, d.id ASC";

core::Outcome<std::vector<records::MailboxMessage>> load_unread_assignment_mail(const Connection& db,
                                                                                std::string_view assignment_id) {
  return load_messages_with_sql(db,
                                mailbox_row_query() + "WHERE d.recipient_type = 'assignment' AND d.assignment_id = ?1" +
                                    std::string(oldest_first),
                                {std::string(assignment_id)});
}

// Only users have a say in their label through the input. For the other types the name is read
// from the database, so an agent or role cannot send under a name of its choosing.
core::Outcome<ResolvedSender> resolve_sender(const Connection& db, const Actor& actor,
                                             const records::SendMailboxMessageInput& input) {
  const auto user_label = [&] { return user_sender_label(input.sender_label); };
  // No actor means the desktop user, who gets a fixed id.
  if (!actor) return ResolvedSender{"user", user_label(), std::string(desktop_user_id)};
  const std::string& type = actor->actor_type;
  if (type == "user") return ResolvedSender{"user", user_label(), actor->actor_id};
  if (type == "role") {
    auto role = TESSELLAR_TRY(access::get_role(db, actor->actor_id));
    return ResolvedSender{"role", role.name, role.id};
  }
  if (type == "agent") {
    auto agent = TESSELLAR_TRY(access::get_agent(db, actor->actor_id));
    return ResolvedSender{"agent", agent.name, agent.id};
  }
  if (type == "role_instance") {
    auto fail = [](const auto& e) { return core::with_context(e, "Unable to resolve role instance sender"); };
    auto stmt = db.prepare("SELECT display_name, role_id FROM role_instances WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind(1, actor->actor_id); !bound) return fail(bound.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // A step that succeeds without a row means the id is unknown, which is reported as not found
    // and kept apart from a database error.
    if (!*row)
      return core::failure(core::FailureCode::not_found,
                           fmt::format("Role instance {} was not found", actor->actor_id));
    const auto display_name = stmt->column_optional_text(0);
    const std::string role_id = stmt->column_text(1);
    // Trimming only decides whether there is a name at all; the stored text is used untrimmed. An
    // instance without one goes by its role's name but keeps its own id.
    if (core::trim_white_space_or_none(display_name))
      return ResolvedSender{"role_instance", *display_name, actor->actor_id};
    return ResolvedSender{"role_instance", TESSELLAR_TRY(access::get_role(db, role_id)).name, actor->actor_id};
  }
  return core::failure(core::FailureCode::invalid, "Unsupported mailbox sender type: " + type);
}

}  // namespace

core::Outcome<std::vector<records::MailboxMessage>> load_unread_agent_mail(const Connection& db,
                                                                           std::string_view agent_id) {
  return load_messages_with_sql(
      db, mailbox_row_query() + "WHERE d.recipient_type = 'agent' AND d.recipient_id = ?1" + std::string(oldest_first),
      {std::string(agent_id)});
}

// Under "needs_attention", one unread message from the user is enough to lift the hold. Two unread
// messages from agents give true, adding one from the user gives false, and an empty mailbox gives
// true. Any other status gives false without a query.
core::Outcome<bool> mail_held_for_attention(const Connection& db, std::string_view agent_id, std::string_view status) {
  if (status != "needs_attention") return false;
  const auto unread = TESSELLAR_TRY(load_unread_agent_mail(db, agent_id));
  return std::none_of(unread.begin(), unread.end(), [](const auto& m) { return m.sender_type == "user"; });
}

core::Outcome<std::vector<records::MailboxMessage>> list_unread_mail_for_authorization(
    const Connection& db, const Actor& actor, const std::optional<std::string>& session_id,
    const std::optional<std::string>& task_id) {
  const auto view = TESSELLAR_TRY(resolve_in_view(db, actor, session_id, task_id));
  std::vector<records::MailboxMessage> out;
  if (view.agent_id) out = TESSELLAR_TRY(load_unread_agent_mail(db, *view.agent_id));
  if (view.assignment) {
    auto assignment_mail = TESSELLAR_TRY(load_unread_assignment_mail(db, view.assignment->id));
    out.insert(out.end(), std::make_move_iterator(assignment_mail.begin()),
               std::make_move_iterator(assignment_mail.end()));
  }
  // Orders both mailboxes together by delivery id, which replaces the creation time order the
  // queries returned.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.delivery_id < b.delivery_id; });
  return out;
}

core::Outcome<std::vector<records::MailboxMessage>> mark_mail_read_for_authorization(
    const Connection& db, const Actor& actor, const std::optional<std::string>& session_id,
    const std::optional<std::string>& task_id, const std::optional<std::vector<std::string>>& delivery_ids) {
  const auto mailbox = TESSELLAR_TRY(list_unread_mail_for_authorization(db, actor, session_id, task_id));
  const std::vector<std::string> marked = select_deliveries(mailbox, delivery_ids);
  // Nothing selected is a success with an empty list, and no stamp is written.
  if (marked.empty()) return std::vector<records::MailboxMessage>{};
  TESSELLAR_TRY(stamp_deliveries(db, DeliveryStamp::read, session_id, marked, "Unable to mark mail read: {}"));
  // Read again by id because `mailbox` was loaded before the stamp and still holds the unread
  // state.
  return load_deliveries_by_id(db, marked);
}

core::Outcome<records::MailboxMessage> send_mailbox_message_from_authorization(
    const core::AppHandle& app, const Connection& db, const Actor& actor, const std::optional<std::string>& session_id,
    const records::SendMailboxMessageInput& input) {
  const auto sender = TESSELLAR_TRY(resolve_sender(db, actor, input));
  return send_mailbox_message_internal(app, db, sender, session_id, input);
}

}  // namespace tessellar::mail
