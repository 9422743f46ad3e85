/*
 * Turns one chat command, or the data of one pressed button, into a reading of or an action on the
 * channel's current project or its supervisor session, and hands back the reply text with an
 * optional inline keyboard. execute_telegram_command splits the text into a command word and
 * arguments and passes them to the helper for that word. Helpers that name a task or a mail first
 * resolve the user's reference to a record, and only then call the command layer with its id.
 * Failures travel up as the error of the Result, while an unknown command or button is an ordinary
 * reply. No state is kept between calls: what lasts is in the database and the session runtime.
 */
#include "channels/telegram_commands.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "channels/channel_relay.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "lanes/lane_commands.hpp"
#include "mail/inbox.hpp"
#include "mail/mailbox_commands.hpp"
#include "platform/utf8.hpp"
#include "projects/projects.hpp"
#include "records/sessions.hpp"
#include "session_commands/session_commands.hpp"
#include "tasks/task_list.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::channels {

namespace {

// Left off the ids shown in chat to keep them short; resolve_mailbox_message_by_reference accepts
// a reference with or without it.
constexpr std::string_view delivery_prefix = "mail-delivery-";
// The cap on lines in the /tasks and /mail replies. The /projects list is not capped.
constexpr std::size_t list_limit = 10;

// The name keeps its slash and its case as typed; args is empty when the text is a single word.
struct ParsedCommand {
  std::string name;
  std::string args;
};

// The first word is the command; the other words, joined by single spaces, are its arguments.
ParsedCommand parse_command(std::string_view text) {
  // Collapsing comes before the split, so a run of white space cannot leave a blank at the head of
  // the arguments. It also means a message given to /mail-task arrives as one line: "/mail-task
  // T-4  fix this" yields the arguments "T-4 fix this".
  const std::string collapsed = core::collapse_white_space(text);
  const auto space = collapsed.find(' ');
  // A text without a space is all name. Empty text gives an empty name, which matches no command
  // and so gets the unknown-command reply.
  if (space == std::string::npos) return {collapsed, ""};
  return {collapsed.substr(0, space), collapsed.substr(space + 1)};
}

// Folds ASCII letters only, so two names that differ in the case of an accented letter are not
// equal here. The /tasks search folds with unicode_lower instead.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return core::ascii_lower(a) == core::ascii_lower(b);
}

// A reply without a keyboard; a handler that offers buttons builds its TelegramCommandReply
// itself.
TelegramCommandReply reply(std::string text) {
  return TelegramCommandReply{std::move(text), std::nullopt};
}

// The line break goes between entries and not after the last, so an empty entry shows as a blank
// line. The callers use that for spacing.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Provider and model are joined by a slash, the same form /model takes as its argument.
std::string model_label(const records::SessionModelState& state) {
  if (!state.current_model) return "unconfigured";
  return state.current_model->provider + "/" + state.current_model->id;
}

// The id comes from the record the caller loaded. /project writes to the database and not to that
// record, so a new default is seen by commands run on a record loaded afterwards.
Result<records::ProjectDetail> current_project(const Connection& db, const StoredChannelRecord& channel) {
  return core::as_failed(projects::get_project(db, channel.current_project_id()));
}

Result<Connection> connect() {
  return core::open_connection();
}

// A fixed text kept by hand: a command added to execute_telegram_command must be added here too,
// or users will not learn of it.
std::string help_text(const StoredChannelRecord& channel) {
  return join_lines({channel.name,
                     "",
                     "Plain text messages are delivered to the supervisor.",
                     "",
                     "Commands:",
                     "/help",
                     "/status",
                     "/projects",
                     "/project",
                     "/project <slug>",
                     "/tasks",
                     "/tasks <query>",
                     "/task <task-number>",
                     "/approve <task-number>",
                     "/needs-work <task-number>",
                     "/mail",
                     "/mail-read <delivery-id>",
                     "/mail-archive <delivery-id>",
                     "/mail-task <task-number> <message>",
                     "/model",
                     "/model <provider>/<model>",
                     "/stop",
                     "/resume"});
}

// The target session is resolved first because both the session record and the model state are
// looked up by its id. A failure in one of the three steps ends the command with that error and no
// partial status.
Result<TelegramCommandReply> status_text(const core::AppHandle& app, const StoredChannelRecord& channel) {
  auto target = TESSELLAR_TRY(ensure_channel_target_session(app.state(), channel));
  auto session = TESSELLAR_TRY(session_commands::get_session_record(app, target.main_session_id));
  auto model = TESSELLAR_TRY(session_commands::get_session_model_state(app, target.main_session_id));
  // A channel without Telegram settings is reported as covering all projects; only an explicit
  // active_project scope changes the wording.
  const bool active_only =
      channel.telegram && channel.telegram->notification_scope == records::TelegramNotificationScope::active_project;
  return reply(
      join_lines({fmt::format("Supervisor session: {}", session.title), fmt::format("Status: {}", session.status),
                  fmt::format("Default project: {}", target.project_name),
                  fmt::format("Notification scope: {}", active_only ? "active project only" : "all projects"),
                  fmt::format("Model: {}", model_label(model)), fmt::format("Updated: {}", session.updated_at)}));
}

// Lists the projects as text and offers the same ones as buttons, so the user can choose by slug
// or by a press.
Result<TelegramCommandReply> projects_text(const StoredChannelRecord& channel) {
  auto db = TESSELLAR_TRY(connect());
  auto listed = TESSELLAR_TRY(projects::list_projects(db));
  if (listed.empty()) return reply("No projects are configured yet.");
  std::vector<std::string> lines{"Choose the default project for this Telegram channel:"};
  nlohmann::json keyboard = nlohmann::json::array();
  const std::string current = channel.current_project_id();
  for (const auto& project : listed) {
    const bool is_current = project.id == current;
    lines.push_back(fmt::format("{} {} ({})", is_current ? "\u2022" : "\u25e6", project.name, project.slug));
    // Each project gets a keyboard row of its own with one button. The explicit array() makes the
    // row an array, while the inner key and value pairs become the button object. The data
    // "project:" plus the id comes back through execute_telegram_callback, so the prefix must stay
    // the same in both places, and prefix and id together must fit Telegram's 64-byte limit on
    // callback data.
    keyboard.push_back(nlohmann::json::array({{{"text", is_current ? "\u2713 " + project.name : project.name},
                                               {"callback_data", "project:" + project.id}}}));
  }
  return TelegramCommandReply{join_lines(lines), nlohmann::json{{"inline_keyboard", keyboard}}};
}

Result<TelegramCommandReply> tasks_text(const StoredChannelRecord& channel, std::string_view query) {
  auto db = TESSELLAR_TRY(connect());
  auto project = TESSELLAR_TRY(current_project(db, channel));
  auto tasks = tasks::list_tasks_with_query(db, project.id, tasks::TaskListQuery{});
  if (!tasks) return std::unexpected(tasks.error());
  // The whole query is one needle, not separate words: "fix login" finds the title "Fix login
  // page" but not "Login fix". An empty query gives an empty needle, which turns the filter off.
  const std::string needle = core::unicode_lower(query);
  std::vector<std::string> lines{fmt::format("Tasks for {}:", project.name)};
  std::size_t shown = 0;
  for (const auto& task : *tasks) {
    if (!needle.empty()) {
      // One matching field is enough. A task without a lane is tested on number, title and status
      // only, and the word "no-lane" shown for it in the reply cannot be searched for.
      const bool hit =
          core::unicode_lower(task.number).find(needle) != std::string::npos ||
          core::unicode_lower(task.title).find(needle) != std::string::npos ||
          core::unicode_lower(records::task_status_name(task.status)).find(needle) != std::string::npos ||
          (task.current_lane_id && core::unicode_lower(*task.current_lane_id).find(needle) != std::string::npos);
      if (!hit) continue;
    }
    // The count is compared before it grows: hits 1 to 10 see 0 to 9 and are listed, while the
    // eleventh sees 10 and is passed over. It counts hits and not tasks, so zero below means
    // nothing matched.
    if (shown++ >= list_limit) continue;
    lines.push_back(fmt::format("- {} \u2014 {} [{} \u00b7 {}]", task.number, task.title,
                                records::task_status_name(task.status), task.current_lane_id.value_or("no-lane")));
  }
  if (shown == 0) {
    if (needle.empty()) return reply(fmt::format("No tasks found in {}.", project.name));
    return reply(fmt::format("No tasks in {} matched '{}'.", project.name, query));
  }
  lines.push_back("Use /task <task-number> for details.");
  return reply(join_lines(lines));
}

// The reference may be an id, a number or a title, as resolve_task_by_reference allows, and is
// looked for in the channel's current project only.
Result<TelegramCommandReply> task_text(const StoredChannelRecord& channel, std::string_view reference) {
  if (reference.empty()) return core::failure(core::FailureCode::invalid, "Expected /task <task-number>.");
  auto db = TESSELLAR_TRY(connect());
  auto project = TESSELLAR_TRY(current_project(db, channel));
  auto task = TESSELLAR_TRY(resolve_task_by_reference(db, project.id, reference));
  std::vector<std::string> lines{fmt::format("{} \u2014 {}", task.number, task.title),
                                 fmt::format("Project: {}", project.name),
                                 fmt::format("Status: {}", records::task_status_name(task.status)),
                                 fmt::format("Priority: {}", task.priority),
                                 fmt::format("Lane: {}", task.current_lane_id.value_or("no-lane")),
                                 task.assignee_id
                                     ? fmt::format("Assignee: {} ({})", task.assignee_type, *task.assignee_id)
                                     : fmt::format("Assignee: {}", task.assignee_type)};
  // The line appears only while an assignment is active; an assignment with no outcome pending
  // shows "none".
  if (task.active_lane_assignment) {
    lines.push_back(fmt::format("Active assignment: {} [{}]",
                                records::lane_assignment_status_name(task.active_lane_assignment->status),
                                task.active_lane_assignment->pending_outcome.value_or("none")));
  }
  // Trimmed before the test, so a missing or blank description adds neither its text nor the empty
  // line before it.
  const std::string description(core::trim_white_space(task.description.value_or("")));
  if (!description.empty()) {
    lines.push_back("");
    lines.push_back(description);
  }
  return reply(join_lines(lines));
}

// The first line of the body, trimmed, at most 72 bytes (cut on a character boundary) and "…".
std::string mail_preview(std::string_view body) {
  // Without a line break find gives npos, and substr then takes the whole body. A body that starts
  // with a line break gives an empty preview.
  std::string_view line = body.substr(0, body.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string preview(core::trim_white_space(line));
  if (preview.size() <= 72) return preview;
  // The limit counts bytes, not characters: a line of 40 two-byte characters is 80 bytes long and
  // is cut to 36 of them. The ellipsis comes on top of the 72 bytes.
  return preview.substr(0, platform::code_point_boundary_before(preview, 72)) + "\u2026";
}

Result<TelegramCommandReply> mail_text(const StoredChannelRecord& channel) {
  auto db = TESSELLAR_TRY(connect());
  auto project = TESSELLAR_TRY(current_project(db, channel));
  auto inbox = TESSELLAR_TRY(mail::list_user_messages(db, project.id, false));
  if (inbox.empty()) return reply(fmt::format("No inbox messages for {}.", project.name));
  std::vector<std::string> lines{fmt::format("Inbox for {}:", project.name)};
  // Takes the first ten in the order list_user_messages returned them; nothing is sorted here.
  for (std::size_t i = 0; i < inbox.size() && i < list_limit; ++i) {
    const auto& m = (inbox)[i];
    lines.push_back(fmt::format("- {} [{} \u00b7 {} \u00b7 {}] {}", shown_delivery_reference(m.delivery_id),
                                m.task_number.value_or("no-task"), m.priority, m.read_at ? "read" : "unread",
                                mail_preview(m.body)));
  }
  lines.push_back("Use /mail-read <delivery-id>, /mail-archive <delivery-id>, or /mail-task <task-number> <message>.");
  return reply(join_lines(lines));
}

// The task a reference names in the channel's current project, on a connection closed before the caller acts.
Result<records::TaskDetail> task_in_current_project(const StoredChannelRecord& channel, std::string_view reference) {
  auto db = TESSELLAR_TRY(connect());
  auto project = TESSELLAR_TRY(current_project(db, channel));
  return resolve_task_by_reference(db, project.id, reference);
}

Result<TelegramCommandReply> approve_text(const core::AppHandle& app, const StoredChannelRecord& channel,
                                          std::string_view reference) {
  if (reference.empty()) return core::failure(core::FailureCode::invalid, "Expected /approve <task-number>.");
  auto task = TESSELLAR_TRY(task_in_current_project(channel, reference));
  // The review door tells the command layer that the approval came through Telegram. The reply is
  // built from the task this call returns, so it shows the status after the approval and not the
  // one read while resolving.
  auto approved = TESSELLAR_TRY(
      lanes::commands::approve_task_review_through(app, task.id, std::nullopt, lanes::commands::ReviewDoor::telegram));
  return reply(fmt::format("Approved {} \u2014 {}. New status: {}.", approved.number, approved.title,
                           records::task_status_name(approved.status)));
}

Result<TelegramCommandReply> needs_work_text(const core::AppHandle& app, const StoredChannelRecord& channel,
                                             std::string_view reference) {
  if (reference.empty()) return core::failure(core::FailureCode::invalid, "Expected /needs-work <task-number>.");
  auto task = TESSELLAR_TRY(task_in_current_project(channel, reference));
  // Only failure matters here. The reply uses the number and title from the task resolved before,
  // and names no status because that copy predates the change.
  TESSELLAR_TRY(lanes::commands::send_lane_back_for_work_through(app, task.id, std::nullopt,
                                                                 lanes::commands::ReviewDoor::telegram));
  return reply(fmt::format("Sent {} \u2014 {} back for more work.", task.number, task.title));
}

// Unlike mail_preview this gives the whole body. Its length is not limited here, since
// send_telegram_message_with_markup splits a long text into several messages.
std::string mail_summary_lines(const records::MailboxMessage& m, std::string_view first) {
  return join_lines({std::string(first), fmt::format("Id: {}", shown_delivery_reference(m.delivery_id)),
                     fmt::format("Task: {}", m.task_number.value_or("no-task")),
                     fmt::format("From: {}", m.sender_label), fmt::format("Priority: {}", m.priority), "",
                     std::string(core::trim_white_space(m.body))});
}

// Serves both /mail-read and /mail-archive, which differ only in the usage text, the command
// called and the reply: archiving confirms in one line, reading shows the message.
Result<TelegramCommandReply> mail_read_text(const core::AppHandle& app, const StoredChannelRecord& channel,
                                            std::string_view reference, bool archive) {
  if (reference.empty()) {
    return core::failure(
        std::string(archive ? "Expected /mail-archive <delivery-id>." : "Expected /mail-read <delivery-id>."));
  }
  auto db = TESSELLAR_TRY(connect());
  auto found = TESSELLAR_TRY(resolve_mailbox_message_by_reference(db, channel, reference));
  // The mail commands take the application and not this connection, so it is closed before they
  // run. The message found is a copy and stays valid afterwards.
  db.close();
  const std::vector<std::string> ids{found.delivery_id};
  if (archive) {
    auto archived = mail::commands::archive_mailbox_messages(app, records::ArchiveMailboxMessagesInput{ids});
    if (!archived) return std::unexpected(archived.error());
    return reply(fmt::format("Archived {} from {}.", shown_delivery_reference(found.delivery_id), found.sender_label));
  }
  auto marked = mail::commands::mark_mailbox_messages_read(app, records::MarkMailboxMessagesReadInput{ids});
  if (!marked) return std::unexpected(marked.error());
  // When the command returns no message, the summary falls back to the copy found before, so
  // front() is never called on an empty list.
  return reply(mail_summary_lines(marked->empty() ? found : marked->front(), "Marked mail as read."));
}

Result<TelegramCommandReply> mail_task_text(const core::AppHandle& app, const StoredChannelRecord& channel,
                                            std::string_view args) {
  // The arguments arrive collapsed and trimmed, so the first space ends the reference and
  // something always follows it. "T-12 please rebase" splits into "T-12" and "please rebase",
  // while "T-12" alone has no space and gets the usage text. A task title of several words
  // therefore cannot serve as the reference here.
  const auto space = args.find(' ');
  if (space == std::string_view::npos)
    return core::failure(core::FailureCode::invalid, "Expected /mail-task <task-number> <message>.");
  const std::string_view reference = args.substr(0, space);
  const std::string message(core::trim_white_space(args.substr(space + 1)));
  auto task = TESSELLAR_TRY(task_in_current_project(channel, reference));
  records::SendMailboxMessageInput input;
  input.project_id = task.project_id;
  input.task_id = task.id;
  // The mail is addressed to whatever assignment is active on the task, not to a named recipient.
  // The reply takes the recipient's label from the sent message, because it is not known before.
  input.recipient_type = "active_assignment";
  input.sender_label = "Telegram";
  input.body = message;
  input.priority = "normal";
  auto sent = TESSELLAR_TRY(mail::commands::send_mailbox_message(app, input));
  return reply(fmt::format("Sent mail about {} to {}.", task.number, sent.recipient_label));
}

Result<TelegramCommandReply> model_text(const core::AppHandle& app, const StoredChannelRecord& channel,
                                        std::string_view args) {
  // Both forms need the session: without arguments its model is read, with arguments it is set.
  auto target = TESSELLAR_TRY(ensure_channel_target_session(app.state(), channel));
  if (args.empty()) {
    auto model = TESSELLAR_TRY(session_commands::get_session_model_state(app, target.main_session_id));
    return reply(fmt::format("Current model: {}", model_label(model)));
  }
  // Only the first slash divides, so a model id may contain slashes itself: "a/b/c" gives provider
  // "a" and model "b/c".
  const auto slash = args.find('/');
  if (slash == std::string_view::npos)
    return core::failure(core::FailureCode::invalid, "Expected /model <provider>/<model>");
  const std::string provider(args.substr(0, slash));
  const std::string model(args.substr(slash + 1));
  auto changed = TESSELLAR_TRY(session_commands::set_session_model(app, target.main_session_id, provider, model));
  return reply(fmt::format("Model changed to {}/{}.", provider, model));
}

Result<TelegramCommandReply> stop_text(const core::AppHandle& app, const StoredChannelRecord& channel) {
  auto target = TESSELLAR_TRY(ensure_channel_target_session(app.state(), channel));
  const std::string stopped = "Stopped from Telegram.";
  // The runtime is stopped before the rows are touched. In the other order a failed stop would
  // leave messages marked as failed while their run went on.
  TESSELLAR_TRY(session_commands::stop_session_runtime(app, target.main_session_id, stopped, nullptr));
  // The messages whose run this ended are settled here: the next start would otherwise ask the supervisor again.
  auto db = TESSELLAR_TRY(core::open_connection());
  // Touches only this session's inbound messages that were dispatched; rows in another status keep
  // it. With none waiting the update changes no row, which still counts as success.
  auto settled = core::sql::exec(db,
                                 "UPDATE channel_activity SET status = 'failed', error = ?2, updated_at = ?3 WHERE "
                                 "session_id = ?1 AND direction = 'inbound' AND message_kind = 'message' AND status = "
                                 "'dispatched'",
                                 target.main_session_id, stopped, core::now_iso());
  if (!settled) return core::with_context(settled.error(), "Unable to update channel activity status");
  return reply("Stopped supervisor activity.");
}

}  // namespace

// "mail-delivery-ab12" becomes "ab12"; an id without the prefix is returned as it is. The size
// test keeps an id that is nothing but the prefix whole, so a non-empty id never shows as empty
// text.
std::string shown_delivery_reference(std::string_view delivery_id) {
  if (delivery_id.starts_with(delivery_prefix) && delivery_id.size() > delivery_prefix.size()) {
    return std::string(delivery_id.substr(delivery_prefix.size()));
  }
  return std::string(delivery_id);
}

// Tells commands that change something from those that only show. /project and /model act only
// with an argument: "/model" is false, "/model a/b" is true. The others count even when their
// argument is missing and the handler would refuse them. A new acting command must be added here
// as well as to the dispatch.
bool is_acting_telegram_command(std::string_view text) {
  const ParsedCommand parsed = parse_command(core::trim_white_space(text));
  const std::string& name = parsed.name;
  if (name == "/project" || name == "/model") return !parsed.args.empty();
  return name == "/approve" || name == "/needs-work" || name == "/mail-read" || name == "/mail-archive" ||
         name == "/mail-task" || name == "/stop" || name == "/resume";
}

Result<TelegramCommandReply> execute_telegram_command(const core::AppHandle& app, const LoadedChannel& loaded,
                                                      std::string_view text) {
  const StoredChannelRecord& channel = loaded.record;
  // Split in the same way as in is_acting_telegram_command, so both functions see the same name
  // for the same text.
  const ParsedCommand parsed = parse_command(core::trim_white_space(text));
  const std::string& name = parsed.name;
  const std::string args(core::trim_white_space(parsed.args));
  // Names are compared exactly, case included, so "/Help" falls through to the reply at the end.
  if (name == "/help" || name == "/start") return reply(help_text(channel));
  if (name == "/status") return status_text(app, channel);
  if (name == "/projects") return projects_text(channel);
  if (name == "/project") {
    // Shared with the project buttons; an empty argument asks for the current default and changes
    // nothing.
    auto text_reply = TESSELLAR_TRY(telegram_project_text(loaded, args));
    return reply(std::move(text_reply));
  }
  if (name == "/tasks") return tasks_text(channel, args);
  if (name == "/task") return task_text(channel, args);
  if (name == "/approve") return approve_text(app, channel, args);
  if (name == "/needs-work") return needs_work_text(app, channel, args);
  if (name == "/mail") return mail_text(channel);
  if (name == "/mail-read") return mail_read_text(app, channel, args, false);
  if (name == "/mail-archive") return mail_read_text(app, channel, args, true);
  if (name == "/mail-task") return mail_task_text(app, channel, args);
  if (name == "/model") return model_text(app, channel, args);
  if (name == "/stop") return stop_text(app, channel);
  // Makes sure the channel has its target session and reports the id; no message is passed to the
  // session here.
  if (name == "/resume") {
    auto target = TESSELLAR_TRY(ensure_channel_target_session(app.state(), channel));
    return reply(fmt::format("Supervisor session ready: {}", target.main_session_id));
  }
  return reply("Unknown command. Use /help for available commands.");
}

// Handles the data of the buttons built by projects_text: "project:p1" selects the project with
// the id "p1".
Result<TelegramCommandReply> execute_telegram_callback(const LoadedChannel& channel, std::string_view data) {
  constexpr std::string_view prefix = "project:";
  if (!data.starts_with(prefix)) return reply("Unknown Telegram action.");
  auto text = TESSELLAR_TRY(telegram_project_text(channel, data.substr(prefix.size())));
  return reply(std::move(text));
}

Result<std::string> telegram_project_text(const LoadedChannel& loaded, std::string_view reference) {
  const StoredChannelRecord& channel = loaded.record;
  auto db = TESSELLAR_TRY(connect());
  if (reference.empty()) {
    // Without a stored default there is no id to look up, so a fixed name is given.
    if (!channel.default_project_id) return std::string("Current default project: Tessellar");
    auto project = TESSELLAR_TRY(projects::get_project(db, *channel.default_project_id));
    return fmt::format("Current default project: {}", project.name);
  }
  auto listed = TESSELLAR_TRY(projects::list_projects(db));
  // Points into the list, which must therefore outlive its last use in the reply below.
  const records::ProjectSummary* chosen = nullptr;
  for (const auto& project : listed) {
    // Slug and id must match exactly, the name in any ASCII case. The id is accepted because the
    // buttons send it. Each project is tested on all three before the next one, so an earlier
    // project's name wins over a later project's equal slug.
    if (project.slug == reference || project.id == reference || ascii_iequal(project.name, reference)) {
      chosen = &project;
      break;
    }
  }
  if (!chosen) return core::failure(core::FailureCode::not_found, fmt::format("Project '{}' was not found", reference));
  records::ChannelUpsertInput input;
  input.default_project_id = chosen->id;
  TESSELLAR_TRY(update_channel(db, channel.id, input));
  return fmt::format("Default project set to {}.", chosen->name);
}

// Finds a task by its id, its full number, its exact title or the bare digits of its number, and
// reads the full record of the first match.
Result<records::TaskDetail> resolve_task_by_reference(const Connection& db, std::string_view project_id,
                                                      std::string_view reference) {
  const std::string trimmed(core::trim_white_space(reference));
  auto tasks = tasks::list_tasks_with_query(db, project_id, tasks::TaskListQuery{});
  // The failure is rebuilt from the text alone, so the code of the original error is not carried
  // over.
  if (!tasks) return core::failure(tasks.error().text);
  std::optional<std::int64_t> number;
  {
    std::int64_t value = 0;
    const char* begin = trimmed.data();
    const char* end = trimmed.data() + trimmed.size();
    // from_chars does not accept a leading plus, so it is skipped by hand.
    if (begin != end && *begin == '+') ++begin;
    const auto [at, error] = std::from_chars(begin, end, value);
    // The digits must reach the end of the text: "12a" or a value too large for 64 bits leaves the
    // number unset, and only the id, number and title comparisons remain. Leading zeros vanish, so
    // "007" is looked up as 7.
    if (error == std::errc() && at == end && begin != end) number = value;
  }
  for (const auto& task : *tasks) {
    // The hyphen in the suffix keeps whole numbers apart: 7 matches "ABC-7" but not "ABC-17". All
    // four tests run on one task before the next is tried, so the first task in list order that
    // passes any of them is taken.
    const bool hit = task.id == trimmed || ascii_iequal(task.number, trimmed) || ascii_iequal(task.title, trimmed) ||
                     (number && core::ascii_lower(task.number).ends_with("-" + std::to_string(*number)));
    // The list is used only for matching; the detail the callers need is read separately by id.
    if (hit) return core::as_failed(tasks::get_task(db, task.id));
  }
  return core::failure(core::FailureCode::not_found,
                       fmt::format("Task '{}' was not found in the current project.", trimmed));
}

Result<records::MailboxMessage> resolve_mailbox_message_by_reference(const Connection& db,
                                                                     const StoredChannelRecord& channel,
                                                                     std::string_view reference) {
  auto inbox = TESSELLAR_TRY(mail::list_user_messages(db, channel.current_project_id(), true));
  std::vector<const records::MailboxMessage*> hits;
  // All matches are collected instead of stopping at the first, so that an ambiguous reference can
  // be told from a unique one. With the ids "mail-delivery-ab12" and "mail-delivery-ac34", "ab"
  // has one hit and "a" has two. The prefix tests respect case, and they skip an empty reference
  // because every string starts with the empty one.
  for (const auto& m : inbox) {
    // The whole id in any case, a prefix of it, or a prefix of the reference the chat is shown.
    if (ascii_iequal(m.delivery_id, reference) || (!reference.empty() && m.delivery_id.starts_with(reference)) ||
        (!reference.empty() && shown_delivery_reference(m.delivery_id).starts_with(reference))) {
      hits.push_back(&m);
    }
  }
  if (hits.empty())
    return core::failure(core::FailureCode::not_found,
                         fmt::format("Mail '{}' was not found in the current project inbox.", reference));
  // Several matches are refused, unlike with tasks, where the first wins: the caller goes on to
  // mark or archive the message and must not pick one by chance.
  if (hits.size() > 1) {
    return core::failure(
        fmt::format("Mail reference '{}' matched multiple inbox messages. Use a longer id.", reference));
  }
  // Returned as a copy, since the pointers refer to the inbox list, which ends with this call.
  return *hits.front();
}

}  // namespace tessellar::channels
