// A worker's conversation: task comments (written as the bound actor, never as anyone else), the unread comments
// of its own lane and their acknowledgement, the worker mailbox, and reminders it sets for itself. What follows a
// stored comment (receipts, the worker's notice, events) never turns the stored comment into a failure: a step
// that fails is answered with the comment under `followOnWarnings`.
#include <algorithm>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge_arms.hpp"
#include "bridge/bridge_payloads.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_events.hpp"
#include "core/dispatcher_state.hpp"
#include "mail/notifications.hpp"
#include "mail/worker_mail.hpp"
#include "records/comments.hpp"
#include "records/mail.hpp"
#include "records/reminders.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/comment_receipts.hpp"
#include "tasks/comments.hpp"
#include "tasks/task_comment_commands.hpp"
#include "tasks/task_comment_file_mentions.hpp"
#include "tasks/task_views.hpp"
#include "workflows/worker_reminders.hpp"

namespace tessellar::bridge {

namespace {

using Call = const BridgeCall&;

// The writer the bound actor is; a record that claims another origin is refused (and audited on `object`) before
// anything is stored.
core::Outcome<tasks::CommentWriter> comment_writer(Call call, const std::optional<std::string>& origin_type,
                                                   const std::optional<std::string>& origin_id,
                                                   std::string_view object) {
  auto writer = TESSELLAR_TRY(tasks::comment_writer_for_actor(call.db, call.acting()));
  // A writer without an origin id is known by the actor's id, so both the comparison and the
  // refusal text below have a concrete id to use.
  const std::string own_id = writer.origin_id.value_or(call.actor.actor_id);
  // Only a claim that is present is compared. A record with neither field passes, one with just a
  // matching type passes, and one with a matching type but another id is refused.
  if ((origin_type && *origin_type != writer.origin_type) || (origin_id && *origin_id != own_id)) {
    return refuse_bridge_call(
        call, object, fmt::format("A comment can only be written as its caller ({}:{})", writer.origin_type, own_id));
  }
  return writer;
}

// The follow-up of one stored comment; its failure text, none when it went through.
std::optional<std::string> comment_follow_up(Call call, const core::sqlite::Connection& db,
                                             const records::TaskComment& comment) {
  // The follow-up needs the task as well as the comment. A failed read is returned as text, not as
  // a failure, because the comment is already stored by now and the caller must still be told so.
  auto task = tasks::get_task(db, comment.task_id);
  if (!task) return task.error().text;
  auto done = tasks::commands::apply_task_comment_side_effects(
      call.app, db, *task, comment, call.acting(),
      [&](std::string_view level, std::string_view target, std::string_view message) {
        // The side effects report through this callback, which puts their lines in the application
        // state's log.
        call.app.state().log(level, target, message);
      });
  if (!done) return done.error().text;
  return std::nullopt;
}

// Stores one comment and then runs its follow-up. Everything up to add_task_comment can fail the
// command; from there on a problem only adds a warning to the answer. A new check therefore
// belongs before the store, and a new notification after it.
BridgeResult comment_on_task(Call call) {
  auto task_id = TESSELLAR_TRY(require_string(call.payload, "taskId"));
  TESSELLAR_TRY(check_permission(call, "tasks.comment"));
  // The lane prompt documents the flat form (taskId, author, message, interruptAgent?, ...); `input` is the record
  // form.
  auto input = TESSELLAR_TRY(input_record<BridgeCommentInput>(call, "task comment", InputFallback::whole_payload));
  // Runs before a connection is opened, so a record claiming someone else's origin is refused and
  // audited on the task with nothing written.
  auto writer = TESSELLAR_TRY(comment_writer(call, input.origin_type, input.origin_id, "task:" + task_id));
  // The store and the follow-up share this one connection, separate from call.db, so the service's
  // transaction does not meet another call's work.
  auto db = TESSELLAR_TRY(core::open_connection());
  auto comment = TESSELLAR_TRY(tasks::add_task_comment(db, task_id, input, writer));
  // Audited as soon as the comment is stored and before the follow-up, so the change is on record
  // even when a later step fails.
  audit_bridge_change(call, "tasks.comment", comment.id);
  std::vector<std::string> failures;
  if (auto failed = comment_follow_up(call, db, comment)) failures.push_back(std::move(*failed));
  return answer_with_follow_ons(comment, failures, "task comment");
}

// The several-task form of comment_on_task: one writer check and one store call cover the whole
// batch, then each stored comment is followed up separately. The record is read from the payload
// itself, so an `input` wrapper is not looked for here.
BridgeResult bulk_comment_on_tasks(Call call) {
  TESSELLAR_TRY(check_permission(call, "tasks.comment"));
  auto input = json::read_payload<records::BulkTaskCommentInput>(call.payload);
  if (!input)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unable to parse bulk task comment input: {}", input.error().message));
  // The refusal is audited on all the tasks at once: for task ids t1 and t2 the object reads
  // "tasks:t1,t2".
  auto writer = TESSELLAR_TRY(comment_writer(call, input->origin_type, input->origin_id,
                                             fmt::format("tasks:{}", fmt::join(input->task_ids, ","))));
  auto db = TESSELLAR_TRY(core::open_connection());
  auto result = TESSELLAR_TRY(tasks::bulk_comment_on_tasks(db, *input, writer));
  std::vector<std::string> stored;
  for (const auto& comment : result.comments) stored.push_back(comment.id);
  // One audit line covers the batch, its object being the stored comment ids joined by commas,
  // such as "c1,c2".
  audit_bridge_change(call, "tasks.comment", fmt::format("{}", fmt::join(stored, ",")));
  // Every stored comment gets its follow-up: one that fails does not leave the later ones unannounced.
  std::vector<std::string> failures;
  for (const auto& comment : result.comments) {
    if (auto failed = comment_follow_up(call, db, comment)) {
      // The task id in front tells the caller which task a warning belongs to, since one answer
      // can carry warnings for several, for example "t2: " followed by the failure text.
      failures.push_back(fmt::format("{}: {}", comment.task_id, *failed));
    }
  }
  return answer_with_follow_ons(result, failures, "bulk task comment result");
}

// The task's queued or active assignment, which the bound actor must work (the user passes).
core::Outcome<records::TaskLaneAssignment> own_active_assignment(Call call, const std::string& task_id) {
  // With false the lookup takes the queued or active assignment, not the one of the current lane.
  // An assignment worked by someone else has already been refused and audited when this returns.
  auto active = TESSELLAR_TRY(own_lane_assignment(call, task_id, false));
  // own_lane_assignment treats a task without an open assignment as a success holding nothing. The
  // callers here need a real assignment to work on, so that case becomes a wrong_state failure.
  if (!active)
    return core::failure(core::FailureCode::wrong_state, fmt::format("Task {} has no active lane assignment", task_id));
  return std::move(*active);
}

BridgeResult get_unread_task_comments(Call call) {
  auto task_id = TESSELLAR_TRY(require_string(call.payload, "taskId"));
  const auto paging = normalize_tool_pagination(call.payload);
  TESSELLAR_TRY(check_permission(call, "tasks.read"));
  // Holding tasks.read is not enough: the caller must also work the task's assignment. The
  // assignment then goes into the query, which needs it to tell what is unread.
  auto assignment = TESSELLAR_TRY(own_active_assignment(call, task_id));
  auto unread = TESSELLAR_TRY(tasks::list_unread_task_comments(call.db, task_id, assignment));
  return paged_result(unread, paging, "unread task comments", true);
}

// The record under `input`, else an object holding only the payload's `key` (null when absent).
json::JsonValue input_or_only(Call call, std::string_view key) {
  const auto& tree = call.payload.get();
  // A present `input` wins even when it is null, and a key beside it is then ignored.
  if (tree.is_object() && tree.contains("input")) return json::JsonValue(tree["input"]);
  nlohmann::json only = nlohmann::json::object();
  // Both tests are needed, since operator[] on a const json value requires an object that has the
  // key. For commentIds, {"taskId":"t1","commentIds":["c1"]} gives {"commentIds":["c1"]}, and a
  // payload without the key gives {"commentIds":null}, leaving the record's reader to judge the
  // null.
  only[std::string(key)] = tree.is_object() && tree.contains(key) ? tree[std::string(key)] : nlohmann::json();
  return json::JsonValue(std::move(only));
}

BridgeResult mark_task_comments_read(Call call) {
  auto task_id = TESSELLAR_TRY(require_string(call.payload, "taskId"));
  TESSELLAR_TRY(check_permission(call, "tasks.comment"));
  // Comes before the ids are parsed, so a caller that does not work the assignment gets the
  // refusal whatever ids it sent. The receipts are then stored against this assignment.
  auto assignment = TESSELLAR_TRY(own_active_assignment(call, task_id));
  auto input = json::read_payload<records::MarkTaskCommentsReadInput>(input_or_only(call, "commentIds"));
  if (!input)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unable to parse task comment receipt input: {}", input.error().message));
  return list_answer(tasks::mark_task_comments_read(call.db, task_id, assignment, input->comment_ids),
                     "task comment receipts");
}

// Searches: the required task and query, paging with `limit` as the other size key.
template <class Search>
BridgeCommand search_command(std::string_view name, std::string_view words, Search search) {
  // Captures by value, but the copied views still point at the caller's text, so name and words
  // must outlive the command, as the literals in the table do. The search callable is copied
  // whole.
  return {name, [=](Call call) -> BridgeResult {
            auto task_id = TESSELLAR_TRY(require_string(call.payload, "taskId"));
            auto query = TESSELLAR_TRY(require_string(call.payload, "query"));
            const auto paging = normalize_tool_pagination(call.payload, "limit");
            TESSELLAR_TRY(check_permission(call, "tasks.read"));
            auto found = TESSELLAR_TRY(search(call, task_id, query));
            return paged_result(found, paging, words);
          }};
}

BridgeResult send_mail(Call call) {
  TESSELLAR_TRY(check_permission(call, "tasks.comment"));
  auto input =
      TESSELLAR_TRY(input_record<records::SendMailboxMessageInput>(call, "mailbox send", InputFallback::whole_payload));
  const core::AppHandle& app = call.app;
  auto sent = mail::send_mailbox_message_from_authorization(app, call.db, call.acting(), call.session_id, input);
  if (!sent) {
    // Only a forbidden send is a refusal to audit. Any other failure, such as an input the mail
    // service rejects, goes back unchanged and leaves no refusal in the audit.
    if (!core::failed_with(sent.error(), core::FailureCode::forbidden)) return std::unexpected(std::move(sent.error()));
    // The audited object is the type and id joined by a colon, or the type alone when the message
    // names no particular recipient.
    const auto recipient = input.recipient_id ? input.recipient_type + ":" + *input.recipient_id : input.recipient_type;
    return refuse_bridge_call(call, recipient, std::move(sent.error()));
  }
  audit_bridge_change(call, "tasks.comment", sent->delivery_id);
  (void)core::emit_inbox_change(app, "mailbox.sent", {sent->delivery_id});
  // The message is already stored, so the results of these announcements are dropped on purpose
  // and cannot turn the send into a failure. The task event goes out only for mail tied to a task.
  if (sent->task_id) (void)core::emit_task_change(app, "mailbox.sent", {*sent->task_id});
  (void)mail::publish_mailbox_notification(app, call.db, *sent);
  return to_result(*sent, "mailbox message");
}

BridgeResult get_unread_mail(Call call) {
  const auto paging = normalize_tool_pagination(call.payload);
  TESSELLAR_TRY(check_permission(call, "tasks.read"));
  auto unread = TESSELLAR_TRY(mail::list_unread_mail_for_authorization(call.db, call.acting(), call.session_id,
                                                                       optional_string(call.payload, "taskId")));
  // Sorted before the page is cut, so pages run from oldest to newest. The delivery id settles
  // equal times: of d1 and d2 created at the same moment, d1 comes first on every call, and no
  // message shifts between pages because of a tie.
  std::ranges::stable_sort(unread, [](const records::MailboxMessage& a, const records::MailboxMessage& b) {
    return std::tie(a.created_at, a.delivery_id) < std::tie(b.created_at, b.delivery_id);
  });
  return paged_result(unread, paging, "unread mail");
}

BridgeResult mark_mail_read(Call call) {
  TESSELLAR_TRY(check_permission(call, "tasks.comment"));
  // Read from the payload itself, so it has to stand beside `input`, not inside it, when the ids
  // are sent in the record form. It may be absent.
  const auto task_id = optional_string(call.payload, "taskId");
  auto input = json::read_payload<records::MarkMailboxMessagesReadInput>(input_or_only(call, "deliveryIds"));
  if (!input)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unable to parse mailbox receipt input: {}", input.error().message));
  return list_answer(
      mail::mark_mail_read_for_authorization(call.db, call.acting(), call.session_id, task_id, input->delivery_ids),
      "mailbox read receipts");
}

BridgeResult remind_me(Call call) {
  TESSELLAR_TRY(check_permission(call, "tasks.read"));
  auto input = TESSELLAR_TRY(input_record<records::RemindMeInput>(call, "remind_me", InputFallback::whole_payload));
  // The outcome is kept instead of being returned early on failure: the block below acts only on a
  // stored reminder, and answer() passes a failure on.
  auto reminder = workflows::schedule_reminder_for_authorization(call.db, call.acting(), call.session_id, input);
  // The dispatcher's wait reads the new due time, so the reminder goes out when it is due.
  if (reminder) {
    core::note_dispatcher_due_change(call.app.state());
    audit_bridge_change(call, "tasks.read", reminder->id);
  }
  // The move comes last because the audit line above still reads the reminder's id.
  return answer(std::move(reminder), "reminder");
}

}  // namespace

std::vector<BridgeCommand> comment_mail_commands() {
  using Ids1 = const std::array<std::string, 1>&;
  // The array's length fixes how many texts keyed_command reads, and so the type Ids1 must match.
  // The command copies the array, so this local may go out of scope.
  constexpr std::array<std::string_view, 1> comment_key{"commentId"};
  return {
      {"comment_on_task", comment_on_task},
      {"bulk_comment_on_tasks", bulk_comment_on_tasks},
      {"list_task_comments",
       [](Call call) -> BridgeResult {
         auto task_id = TESSELLAR_TRY(require_string(call.payload, "taskId"));
         const auto paging = normalize_tool_pagination(call.payload);
         TESSELLAR_TRY(check_permission(call, "tasks.read"));
         auto comments = TESSELLAR_TRY(tasks::list_task_comments(call.db, task_id));
         return paged_result(comments, paging, "task comments", true);
       }},
      search_command("search_task_comments", "task comment search results",
                     [](Call call, const std::string& task_id, const std::string& query) {
                       return tasks::search_task_comments_with_limit(call.db, task_id, query, std::nullopt);
                     }),
      search_command("search_task_comment_file_mentions", "task comment file mention search results",
                     [](Call call, const std::string& task_id, const std::string& query) {
                       // The largest size_t stands for no practical limit, so the page is cut by
                       // search_command from the full set of matches and not from an already
                       // shortened one.
                       return tasks::search_task_comment_file_mentions_with_limit(
                           call.db, task_id, query, std::numeric_limits<std::size_t>::max());
                     }),
      {"get_unread_task_comments", get_unread_task_comments},
      {"mark_task_comments_read", mark_task_comments_read},
      keyed_command("get_task_comment_delete_impact", comment_key, "tasks.comment", "comment delete impact",
                    [](Call call, Ids1 ids) { return tasks::get_task_comment_delete_impact(call.db, ids[0]); }),
      keyed_command("delete_task_comment", comment_key, "tasks.comment.delete", "deleted comment",
                    [](Call, Ids1 ids) {
                      // The connection is opened only after the permission check has passed, and
                      // it is released when the delete returns. If it cannot be opened, that
                      // failure is the answer and nothing is deleted.
                      return on_fresh_connection(
                          [&](const core::sqlite::Connection& db) { return tasks::delete_task_comment(db, ids[0]); });
                    }),
      {"send_mail", send_mail},
      {"get_unread_mail", get_unread_mail},
      {"mark_mail_read", mark_mail_read},
      {"remind_me", remind_me},
  };
}

}  // namespace tessellar::bridge
