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

using Fail = std::unexpected<std::string>;

struct InView {
  std::optional<records::TaskLaneAssignment> assignment;
  std::optional<std::string> agent_id;
};

std::expected<InView, std::string> resolve_in_view(const Connection& db, const Actor& actor,
                                                   const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& task_id) {
  InView view;
  if (task_id) {
    auto found = tasks::assignment_reads::get_active_lane_assignment(db, *task_id);
    if (!found) return Fail(found.error().text);
    view.assignment = std::move(*found);
  }
  if (!view.assignment && session_id) {
    auto found = sessions::load_session_open_assignment(db, *session_id);
    if (!found) return Fail(found.error());
    view.assignment = std::move(*found);
  }
  if (view.assignment) {
    if (auto allowed = tasks::assignment_reads::validate_assignment_authorization(*view.assignment, actor); !allowed) {
      return Fail(allowed.error().text);
    }
  }
  if (actor && actor->actor_type == "agent") {
    view.agent_id = actor->actor_id;
  } else if (view.assignment && view.assignment->worker_type == "agent" && view.assignment->worker_id) {
    view.agent_id = view.assignment->worker_id;
  }
  return view;
}

constexpr std::string_view oldest_first = " AND d.read_at IS NULL ORDER BY m.created_at ASC, d.id ASC";

std::expected<std::vector<records::MailboxMessage>, std::string> load_unread_assignment_mail(
    const Connection& db, std::string_view assignment_id) {
  return load_messages_with_sql(
      db, std::string(mailbox_row_query) + "WHERE d.recipient_type = 'assignment' AND d.assignment_id = ?1" +
              std::string(oldest_first),
      {std::string(assignment_id)});
}

std::expected<ResolvedSender, std::string> resolve_sender(const Connection& db, const Actor& actor,
                                                          const records::SendMailboxMessageInput& input) {
  const auto user_label = [&] { return user_sender_label(input.sender_label); };
  if (!actor) return ResolvedSender{"user", user_label(), std::string(desktop_user_id)};
  const std::string& type = actor->actor_type;
  if (type == "user") return ResolvedSender{"user", user_label(), actor->actor_id};
  if (type == "role") {
    auto role = access::get_role(db, actor->actor_id);
    if (!role) return Fail(role.error().text);
    return ResolvedSender{"role", role->name, role->id};
  }
  if (type == "agent") {
    auto agent = access::get_agent(db, actor->actor_id);
    if (!agent) return Fail(agent.error().text);
    return ResolvedSender{"agent", agent->name, agent->id};
  }
  if (type == "role_instance") {
    auto fail = [](const std::string& e) { return Fail("Unable to resolve role instance sender: " + e); };
    auto stmt = db.prepare("SELECT display_name, role_id FROM role_instances WHERE id = ?1");
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind(1, actor->actor_id); !bound) return fail(bound.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return Fail(fmt::format("Role instance {} was not found", actor->actor_id));
    const auto display_name = stmt->column_optional_text(0);
    const std::string role_id = stmt->column_text(1);
    if (core::trim_white_space_or_none(display_name)) return ResolvedSender{"role_instance", *display_name, actor->actor_id};
    auto role = access::get_role(db, role_id);
    if (!role) return Fail(role.error().text);
    return ResolvedSender{"role_instance", role->name, actor->actor_id};
  }
  return Fail("Unsupported mailbox sender type: " + type);
}

}  // namespace

std::expected<std::vector<records::MailboxMessage>, std::string> load_unread_agent_mail(const Connection& db,
                                                                                        std::string_view agent_id) {
  return load_messages_with_sql(
      db, std::string(mailbox_row_query) + "WHERE d.recipient_type = 'agent' AND d.recipient_id = ?1" +
              std::string(oldest_first),
      {std::string(agent_id)});
}

std::expected<std::vector<records::MailboxMessage>, std::string> list_unread_mail_for_authorization(
    const Connection& db, const Actor& actor, const std::optional<std::string>& session_id,
    const std::optional<std::string>& task_id) {
  auto view = resolve_in_view(db, actor, session_id, task_id);
  if (!view) return Fail(view.error());
  std::vector<records::MailboxMessage> out;
  if (view->agent_id) {
    auto agent_mail = load_unread_agent_mail(db, *view->agent_id);
    if (!agent_mail) return Fail(agent_mail.error());
    out = std::move(*agent_mail);
  }
  if (view->assignment) {
    auto assignment_mail = load_unread_assignment_mail(db, view->assignment->id);
    if (!assignment_mail) return Fail(assignment_mail.error());
    out.insert(out.end(), std::make_move_iterator(assignment_mail->begin()),
               std::make_move_iterator(assignment_mail->end()));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.delivery_id < b.delivery_id; });
  return out;
}

std::expected<std::vector<records::MailboxMessage>, std::string> mark_mail_read_for_authorization(
    const Connection& db, const Actor& actor, const std::optional<std::string>& session_id,
    const std::optional<std::string>& task_id, const std::optional<std::vector<std::string>>& delivery_ids) {
  auto mailbox = list_unread_mail_for_authorization(db, actor, session_id, task_id);
  if (!mailbox) return Fail(mailbox.error());
  const std::vector<std::string> marked = select_deliveries(*mailbox, delivery_ids);
  if (marked.empty()) return std::vector<records::MailboxMessage>{};
  if (auto done = stamp_deliveries(db, DeliveryStamp::read, session_id, marked, "Unable to mark mail read: {}");
      !done) {
    return Fail(done.error());
  }
  return load_deliveries_by_id(db, marked);
}

std::expected<records::MailboxMessage, std::string> send_mailbox_message_from_authorization(
    const core::AppHandle& app, const Connection& db, const Actor& actor, const std::optional<std::string>& session_id,
    const records::SendMailboxMessageInput& input) {
  auto sender = resolve_sender(db, actor, input);
  if (!sender) return Fail(sender.error());
  return send_mailbox_message_internal(app, db, *sender, session_id, input);
}

}  // namespace tessellar::mail
