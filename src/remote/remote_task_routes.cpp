// The remote routes of the task family: task records, todos, comments, links and the file viewer, attachments,
// schedules and lane control. Once the router has admitted the device, each handler reads its path, query and body
// and calls the command body the desktop row calls, and answers its result as the desktop row writes it. A paired
// device acts as the desktop user; where a body takes an actor it is given `user:<device id>`, so its audit lines and
// events tell a phone's actions from the desktop's.
#include <algorithm>

#include <fmt/format.h>

#include "commands/desktop_command.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "lanes/lane_commands.hpp"
#include "mail/mailbox_commands.hpp"
#include "projects/projects.hpp"
#include "remote/remote_api.hpp"
#include "remote/remote_multipart.hpp"
#include "remote/remote_readers.hpp"
#include "remote/remote_route_frame.hpp"
#include "remote/remote_task_records.hpp"
#include "remote/remote_text.hpp"
#include "tasks/task_attachments.hpp"
#include "tasks/task_commands.hpp"
#include "tasks/task_comment_commands.hpp"
#include "tasks/task_list.hpp"
#include "workflows/schedule_commands.hpp"

// The defining side of the extern lines in remote_task_records.hpp, kept in this one source file
// so that each record is defined once.
TESSELLAR_JSON_RECORD(tessellar::remote::TaskDependencyInput);
TESSELLAR_JSON_RECORD(tessellar::remote::ReassignTaskInput);
TESSELLAR_JSON_RECORD(tessellar::remote::NotesInput);
TESSELLAR_JSON_RECORD(tessellar::remote::LaneCompletionInput);
TESSELLAR_JSON_RECORD(tessellar::remote::FailureLaneCompletionInput);
TESSELLAR_JSON_RECORD(tessellar::remote::InterventionLaneCompletionInput);

namespace tessellar::remote {

namespace task_routes {

namespace tasks_body = tasks::commands;
namespace lanes_body = lanes::commands;
namespace workflows_body = workflows::commands;

// The file viewer sends a file's text in one answer; beyond this it is refused instead of held in memory.
constexpr std::uint64_t file_content_limit = 8 * 1024 * 1024;

// ---- the frame -------------------------------------------------------------------------------------------------

// How a route turns a failure into a status: by its code (a text alone by its words), or fixed. A missing record is
// 404 also where the route fixes a server fault for the rest; the lane controls answer 400 for every failure, a
// missing task included, as their clients expect.
enum class Fault { by_text, fixed_400, fixed_500 };

// The one place where a command's failure gets its status. With fixed_500, a not_found failure
// answers 404 and an invalid one 500; with fixed_400, both answer 400; with by_text, not_found
// answers 404 and the rest is left to the frame.
template <class E>
RemoteAnswer failure_answer(const E& failure, Fault fault) {
  // The code is looked at only when the error type is core::Failure. Other error types skip this
  // block at compile time, so they need neither a code nor a text member here.
  if constexpr (std::is_same_v<E, core::Failure>) {
    // This must come before the fixed statuses are applied, or a missing record under fixed_500
    // would answer 500. The lane controls' fixed_400 is left out on purpose, so that it covers
    // missing tasks too.
    if (fault != Fault::fixed_400 && core::failed_with(failure, core::FailureCode::not_found))
      return error_answer(404, failure.text);
  }
  // Only the status choice is passed on: 400, 500, or the frame's own marker for picking one by
  // the failure.
  return frame::failure_answer(failure, fault == Fault::fixed_400   ? 400u
                                        : fault == Fault::fixed_500 ? 500u
                                                                    : frame::by_text);
}

// Takes an rvalue only, so a command's result can be passed straight in, while a named one needs
// std::move. A handler that has work to do between success and answer, such as writing a log line,
// calls failure_answer and frame::answer itself.
template <class R, class E>
RemoteAnswer reply(std::expected<R, E>&& outcome, Fault fault = Fault::by_text) {
  if (!outcome) return failure_answer(outcome.error(), fault);
  // The whole expected is moved on, not just its value; the frame is reached here only with a
  // success.
  return frame::answer(std::move(outcome));
}

using frame::then;

// Used by the lane commands that take an actor. Handlers that need it name their auth parameter;
// the others leave it unnamed, since the commands they call take no actor.
lanes_body::Actor device_actor(const ResolvedRemoteAuth& auth) {
  return records::AuthorizationContext{"user", auth.device.id};
}

// A reference into the call's context, good only while the call lives.
const core::AppHandle& app_of(RemoteCall& call) {
  return call.context.app;
}
// Gives an owned copy. Most handlers keep it in a local so that the text outlives the command they
// pass it to.
std::string task_id_of(RemoteCall& call) {
  return std::string(call.param("task_id"));
}

// ---- task records ------------------------------------------------------------------------------------------------

// The tags of a list query: "a, b,,c" is ["a", "b", "c"] for the task list, the pieces as they stand for a project's.
std::optional<std::vector<std::string>> query_tags(const std::optional<std::string>& tags, bool trimmed) {
  // No tags parameter stays nullopt in both modes, which is not the same as a list with nothing in
  // it.
  if (!tags) return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = *tags;
  // Each round takes the text up to the next comma. For "a,b" the comma is at 1, so the piece is
  // "a" and the rest becomes "b"; the next round finds no comma, takes "b" whole and stops.
  while (true) {
    const auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (trimmed) piece = text::trim_space(piece);
    // Empty pieces are dropped only in the trimmed mode. Untrimmed, "a,,b" gives "a", "" and "b",
    // and a space after a comma stays part of its tag. The piece is a view into the query text, so
    // it is copied into the list here.
    if (!trimmed || !piece.empty()) out.emplace_back(piece);
    // The stop has to come before the prefix is removed: npos + 1 wraps to 0, so the rest would
    // never shrink and the loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A trimmed list such as " , " names no tag and counts as no tags given. Untrimmed, the list has
  // at least one entry, since even an empty text yields one empty piece.
  if (trimmed && out.empty()) return std::nullopt;
  return out;
}

// The pattern of the handlers that return InputRead: query and body are read at once, and a
// reading error is returned as the answer; the work itself goes into a continuation that receives
// the device's auth.
InputRead get_tasks(RemoteCall& call) {
  auto query = read_query<TaskListQueryParams>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  // The query is moved into the continuation because this function's locals are gone when it runs.
  // The call is held by reference, so it must stay alive until then. The same holds for the
  // continuations below.
  return then([&call, query = std::move(query)](const ResolvedRemoteAuth&) mutable {
    // The tags go in trimmed here, and the project is whatever the query gave, possibly none.
    return reply(tasks_body::list_tasks(app_of(call), query->project_id, query->include_archived,
                                        query_tags(query->tags, true), query->tag_match, query->sort_by,
                                        query->sort_direction));
  });
}

// Goes to the task list query directly instead of through the list command, so it opens its own
// connection and maps each stage's failure itself. The project comes from the path; a project id
// in the query string is not looked at.
InputRead get_project_tasks(RemoteCall& call) {
  auto query = read_query<TaskListQueryParams>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  return then([&call, query = std::move(query)](const ResolvedRemoteAuth&) mutable {
    auto db = core::open_connection();
    if (!db) return error_answer(500, db.error().text);
    // An absent archive flag counts as false, and the tags keep their spaces and empty pieces.
    auto list = tasks::TaskListQuery::from_raw(query->include_archived.value_or(false), query_tags(query->tags, false),
                                               query->tag_match, query->sort_by, query->sort_direction);
    // Options that do not form a list query are the client's error and answer 400 before any task
    // is read.
    if (!list) return error_answer(400, list.error().text);
    // The path's project is not checked: one that names no project has no tasks. The store's failures answer 500.
    auto listed = tasks::list_tasks_with_query(*db, call.param("project_id"), *list, &call.context.state());
    // Without this swap an unknown project would answer 404, since reply turns not_found into 404
    // even where the rest is fixed at 500. Only that code is replaced; other failures stay in
    // place and reach the reply.
    if (!listed && core::failed_with(listed.error(), core::FailureCode::not_found))
      listed = std::vector<records::TaskSummary>{};
    // A named result, so it has to be moved to bind to reply's rvalue parameter.
    return reply(std::move(listed), Fault::fixed_500);
  });
}

// A missing task answers 404 and every other failure 500, whatever its text says.
RemoteAnswer get_task_detail(RemoteCall& call, const ResolvedRemoteAuth&) {
  const std::string id = task_id_of(call);
  return reply(tasks_body::get_task_context(id), Fault::fixed_500);
}

// The query is read before the body, so when both are bad the client is told about the query. The
// project id is passed on as read, and the command deals with an absent one.
InputRead post_task_create(RemoteCall& call) {
  auto query = read_query<ProjectScopedQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto input = read_json_body<records::TaskUpsertInput>(call.request);
  if (!input) return std::unexpected(std::move(input.error()));
  return then([&call, query = std::move(query), input = std::move(input)](const ResolvedRemoteAuth&) mutable {
    return reply(tasks_body::create_task(app_of(call), query->project_id, *input));
  });
}

// Reads the same body type as creation; the task to change comes from the path alone.
InputRead patch_task_update(RemoteCall& call) {
  auto input = read_json_body<records::TaskUpsertInput>(call.request);
  if (!input) return std::unexpected(std::move(input.error()));
  return then([&call, input = std::move(input)](const ResolvedRemoteAuth&) mutable {
    const std::string id = task_id_of(call);
    return reply(tasks_body::update_task(app_of(call), id, *input));
  });
}

// There is no query or body to read, so this handler answers directly instead of returning a
// continuation. The handlers with this two-argument shape all work that way.
RemoteAnswer delete_task_record(RemoteCall& call, const ResolvedRemoteAuth&) {
  const std::string id = task_id_of(call);
  return reply(tasks_body::delete_task(app_of(call), id));
}

// The path's task is the parent, and the body describes the new task under it.
InputRead post_task_subtask_create(RemoteCall& call) {
  auto input = read_json_body<records::TaskUpsertInput>(call.request);
  if (!input) return std::unexpected(std::move(input.error()));
  return then([&call, input = std::move(input)](const ResolvedRemoteAuth&) mutable {
    const std::string id = task_id_of(call);
    return reply(tasks_body::create_subtask(app_of(call), id, *input));
  });
}

// Served by the mailbox commands, not the task commands, though the route sits under the task.
RemoteAnswer get_task_messages(RemoteCall& call, const ResolvedRemoteAuth&) {
  return reply(mail::commands::list_task_messages(task_id_of(call)));
}

// ---- todos -------------------------------------------------------------------------------------------------------

RemoteAnswer get_task_todos(RemoteCall& call, const ResolvedRemoteAuth&) {
  const std::string id = task_id_of(call);
  return reply(tasks_body::list_task_todos(id));
}

// The lane id only passes through: whether it is absent or names no lane is for the command to
// settle.
InputRead get_unfinished_task_todos(RemoteCall& call) {
  auto query = read_query<LaneScopedQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  return then([&call, query = std::move(query)](const ResolvedRemoteAuth&) mutable {
    const std::string id = task_id_of(call);
    return reply(tasks_body::list_unfinished_task_todos(id, query->lane_id));
  });
}

InputRead post_task_todo_create(RemoteCall& call) {
  auto input = read_json_body<records::TaskTodoInput>(call.request);
  if (!input) return std::unexpected(std::move(input.error()));
  return then([&call, input = std::move(input)](const ResolvedRemoteAuth&) mutable {
    const std::string id = task_id_of(call);
    return reply(tasks_body::add_task_todo(app_of(call), id, *input));
  });
}

RemoteAnswer post_task_todo_finish(RemoteCall& call, const ResolvedRemoteAuth&) {
  return reply(tasks_body::mark_task_todo_finished(app_of(call), std::string(call.param("todo_id"))));
}

RemoteAnswer post_task_todo_unfinish(RemoteCall& call, const ResolvedRemoteAuth&) {
  return reply(tasks_body::mark_task_todo_unfinished(app_of(call), std::string(call.param("todo_id"))));
}

RemoteAnswer delete_task_todo_record(RemoteCall& call, const ResolvedRemoteAuth&) {
  return reply(tasks_body::delete_task_todo(app_of(call), std::string(call.param("todo_id"))));
}

// ---- comments ----------------------------------------------------------------------------------------------------

RemoteAnswer get_task_comments(RemoteCall& call, const ResolvedRemoteAuth&) {
  const std::string id = task_id_of(call);
  return reply(tasks_body::list_task_comments(id));
}

InputRead post_task_comment_create(RemoteCall& call) {
  auto input = read_json_body<records::TaskCommentInput>(call.request);
  if (!input) return std::unexpected(std::move(input.error()));
  return then([&call, input = std::move(input)](const ResolvedRemoteAuth&) mutable {
    const std::string id = task_id_of(call);
    return reply(tasks_body::comment_on_task(app_of(call), id, *input));
  });
}

// A comment is addressed by its own id, without its task, for changing, deleting and asking what a
// deletion would affect.
InputRead patch_task_comment(RemoteCall& call) {
  auto input = read_json_body<records::TaskCommentUpdateInput>(call.request);
  if (!input) return std::unexpected(std::move(input.error()));
  return then([&call, input = std::move(input)](const ResolvedRemoteAuth&) mutable {
    return reply(tasks_body::update_task_comment(app_of(call), std::string(call.param("comment_id")), *input));
  });
}

RemoteAnswer delete_task_comment_record(RemoteCall& call, const ResolvedRemoteAuth&) {
  return reply(tasks_body::delete_task_comment(app_of(call), std::string(call.param("comment_id"))));
}

// Hands over the application state itself, where the neighbouring deletion takes the app handle.
RemoteAnswer get_task_comment_delete_impact(RemoteCall& call, const ResolvedRemoteAuth&) {
  return reply(tasks_body::get_task_comment_delete_impact(call.context.state(), std::string(call.param("comment_id"))));
}

// No device id is passed, so the comments are marked read for the user and not for the one device
// that asked.
RemoteAnswer post_task_comments_read(RemoteCall& call, const ResolvedRemoteAuth&) {
  const std::string id = task_id_of(call);
  return reply(tasks_body::mark_task_comments_read_for_user(app_of(call), id));
}

// The search text and the limit go on as read; no default or upper bound is applied here.
InputRead get_task_comment_file_mentions(RemoteCall& call) {
  auto query = read_query<CommentFileMentionQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  return then([&call, query = std::move(query)](const ResolvedRemoteAuth&) mutable {
    const std::string id = task_id_of(call);
    return reply(tasks_body::search_task_comment_file_mentions(id, query->query, query->limit));
  });
}

// ---- dependencies, file references, repositories, the pull-request view, the file viewer -------------------------

InputRead post_task_dependency_create(RemoteCall& call) {
  // Both tasks are named in the body, blocker first. The two arguments are both ids, so swapping
  // them would still compile and turn the dependency round.
  auto input = read_json_body<TaskDependencyInput>(call.request);
  if (!input) return std::unexpected(std::move(input.error()));
  return then([&call, input = std::move(input)](const ResolvedRemoteAuth&) mutable {
    return reply(tasks_body::add_task_dependency(app_of(call), input->blocker_task_id, input->blocked_task_id));
  });
}

RemoteAnswer delete_task_dependency_record(RemoteCall& call, const ResolvedRemoteAuth&) {
  return reply(tasks_body::remove_task_dependency(app_of(call), std::string(call.param("dependency_id"))));
}

RemoteAnswer get_task_file_references(RemoteCall& call, const ResolvedRemoteAuth&) {
  const std::string id = task_id_of(call);
  return reply(tasks_body::list_task_file_references(id));
}

InputRead post_task_file_reference_create(RemoteCall& call) {
  auto input = read_json_body<records::TaskFileReferenceInput>(call.request);
  if (!input) return std::unexpected(std::move(input.error()));
  return then([&call, input = std::move(input)](const ResolvedRemoteAuth&) mutable {
    const std::string id = task_id_of(call);
    return reply(tasks_body::add_task_file_reference(app_of(call), id, *input));
  });
}

RemoteAnswer delete_task_file_reference_record(RemoteCall& call, const ResolvedRemoteAuth&) {
  return reply(tasks_body::remove_task_file_reference(app_of(call), std::string(call.param("reference_id"))));
}

// Unlike adding and removing a reference, this command takes no app handle, only the reference's
// id.
RemoteAnswer post_default_task_file_reference(RemoteCall& call, const ResolvedRemoteAuth&) {
  return reply(tasks_body::set_default_task_file_reference(std::string(call.param("reference_id"))));
}

RemoteAnswer get_task_repositories(RemoteCall& call, const ResolvedRemoteAuth&) {
  const std::string id = task_id_of(call);
  return reply(tasks_body::list_task_repositories(id));
}

RemoteAnswer get_task_pull_request(RemoteCall& call, const ResolvedRemoteAuth&) {
  const std::string id = task_id_of(call);
  return reply(tasks_body::get_task_pull_request(id));
}

// Only inside managed checkouts and open task workspaces, as the desktop's file viewer reads (the body confines).
InputRead get_task_file_content_route(RemoteCall& call) {
  // The file is named by the query's path, not by a task, which is why the route has no task id.
  auto query = read_query<FileContentQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  return then([&call, query = std::move(query)](const ResolvedRemoteAuth&) mutable {
    // The limit is 8 * 1024 * 1024 = 8388608 bytes. It is given to the command, so that a larger
    // file can be refused there before its text comes back to this handler.
    auto content = tasks_body::get_task_file_content(query->path, file_content_limit);
    // Handled here rather than through reply because a success is sent as plain text, not as a
    // JSON record.
    if (!content) return failure_answer(content.error(), Fault::by_text);
    return plain_answer(200, std::move(*content));
  });
}

// ---- attachments -------------------------------------------------------------------------------------------------

bool utf8_text(std::string_view text) {
  // The check takes a begin and an end pointer, so the text needs no terminator and may contain
  // zero bytes.
  return json::valid_utf8(text.data(), text.data() + text.size());
}

// The upload of a form: `file` (its name, type and bytes), `mediaType` and `caption`; other parts are ignored.
core::Outcome<tasks::TaskAttachmentUpload> read_attachment_form(const RemoteRequest& request) {
  // A request without the header is treated as one with an empty header. Failures here and below
  // gain a prefix that tells the client which step of reading the form went wrong.
  auto boundary = multipart_boundary(request.header("content-type").value_or(""));
  if (!boundary) return core::with_context(boundary.error(), "Unable to parse multipart attachment upload");
  auto parts = read_multipart_parts(request.body, *boundary);
  if (!parts) return core::with_context(parts.error(), "Unable to read multipart attachment upload");
  // Kept optional so that a field that was sent empty stays distinct from one that was not sent: a
  // file of zero bytes still counts as bytes.
  std::optional<std::string> file_name, media_type, bytes, caption;
  for (const auto& part : *parts) {
    // Caption and media type are texts that end up in records, so bytes that are not UTF-8 are
    // refused. The file's own bytes may be anything and are not checked. If either text field is
    // repeated, the later part replaces the earlier one.
    if (part.name == "caption") {
      if (!utf8_text(part.body))
        return core::failure(core::FailureCode::invalid,
                             "Unable to read multipart attachment caption: invalid utf-8 sequence");
      caption = std::string(part.body);
    } else if (part.name == "mediaType") {
      if (!utf8_text(part.body))
        return core::failure(core::FailureCode::invalid,
                             "Unable to read multipart attachment media type: invalid utf-8 sequence");
      media_type = std::string(part.body);
    } else if (part.name == "file") {
      file_name = part.file_name;
      // The explicit mediaType field wins in either order: sent before the file, it is already set
      // and this line leaves it; sent after, it overwrites what was taken here. With mediaType
      // "image/png" and a file part typed "text/plain", the result is "image/png" both ways.
      if (!media_type && part.content_type) media_type = part.content_type;
      bytes = std::string(part.body);
    }
  }
  if (!file_name) return core::failure(core::FailureCode::invalid, "Task attachment uploads require a file field.");
  if (!bytes) return core::failure(core::FailureCode::invalid, "Task attachment uploads require file bytes.");
  // With neither a mediaType field nor a type on the file part, the upload is recorded as plain
  // bytes. The caption may stay absent.
  return tasks::TaskAttachmentUpload{std::move(*file_name), media_type.value_or("application/octet-stream"),
                                     std::move(*bytes), std::move(caption)};
}

// One route takes two kinds of body, so the reading is done inside the handler after looking at
// the content type. A form carries the file's bytes; anything else is read as a JSON attachment
// record and goes to a different command. A body that cannot be read answers 400 in both cases.
RemoteAnswer post_task_attachment_create(RemoteCall& call, const ResolvedRemoteAuth&) {
  const std::string id = task_id_of(call);
  if (is_multipart_form(call.request.header("content-type"))) {
    auto upload = read_attachment_form(call.request);
    if (!upload) return error_answer(400, upload.error().text);
    return reply(tasks_body::add_task_attachment_bytes(app_of(call), id, *upload));
  }
  auto input = read_json_body<records::TaskAttachmentInput>(call.request);
  // The reader's error is itself an answer; its body text is wrapped into a message that says
  // which payload failed.
  if (!input) return error_answer(400, fmt::format("Unable to parse attachment JSON payload: {}", input.error().body));
  return reply(tasks_body::add_task_attachment(app_of(call), id, *input));
}

// Guards text that goes into response headers, where a carriage return or line feed would end the
// header line. A tab is allowed, as header values may contain one.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // The cast matters where char is signed: the byte 0xC3, part of many UTF-8 letters, would be
    // -61 and pass as less than 0x20. As an unsigned value it is 195 and is rightly not a control
    // character.
    const auto byte = static_cast<unsigned char>(c);
    return c != '\t' && (byte < 0x20 || byte == 0x7f);
  });
}

// The bytes themselves, always as a download (the server adds nosniff to every answer), so a stored page or script
// never runs in the hosted interface's origin.
RemoteAnswer get_task_attachment_content_route(RemoteCall& call, const ResolvedRemoteAuth&) {
  // Loads straight from the store, so the connection is opened here. Its failure and the load's
  // are both mapped by reply's default rule, which makes a missing attachment a 404.
  auto db = core::open_connection();
  if (!db) return failure_answer(db.error(), Fault::by_text);
  auto loaded = tasks::load_attachment_bytes(*db, call.param("attachment_id"));
  if (!loaded) return failure_answer(loaded.error(), Fault::by_text);
  // The check below runs on this prepared name, since that is the text the header will carry, and
  // not on the stored file name.
  const std::string name = tasks::content_disposition_file_name(loaded->attachment.file_name);
  if (has_control_character(name))
    return error_answer(500, "Unable to set attachment filename header: invalid HTTP header value");
  RemoteAnswer answer;
  // An unusable media type is replaced by the generic one and the download goes on, whereas an
  // unusable name ends in an error above.
  answer.content_type =
      has_control_character(loaded->attachment.media_type) ? "application/octet-stream" : loaded->attachment.media_type;
  answer.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  // The bytes are moved to spare a second copy of the file; nothing reads them from the loaded
  // record afterwards.
  answer.body = std::move(loaded->bytes);
  return answer;
}

RemoteAnswer delete_task_attachment_record(RemoteCall& call, const ResolvedRemoteAuth&) {
  return reply(tasks_body::remove_task_attachment(app_of(call), std::string(call.param("attachment_id"))));
}

// ---- schedules ---------------------------------------------------------------------------------------------------

InputRead get_task_schedules(RemoteCall& call) {
  // The project id may be absent and is passed on that way; only creating a schedule settles on a
  // project in this file.
  auto query = read_query<ProjectScopedQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  return then([&call, query = std::move(query)](const ResolvedRemoteAuth&) mutable {
    return reply(workflows_body::list_task_schedules(query->project_id));
  });
}

RemoteAnswer get_task_schedule_detail(RemoteCall& call, const ResolvedRemoteAuth&) {
  return reply(workflows_body::get_task_schedule(std::string(call.param("schedule_id"))));
}

// A schedule needs a project, so one is resolved before the command is called. Query and body are
// read first, which means a malformed request is answered without opening the database.
InputRead post_task_schedule_create(RemoteCall& call) {
  auto query = read_query<ProjectScopedQuery>(call.request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto input = read_json_body<records::TaskScheduleUpsertInput>(call.request);
  if (!input) return std::unexpected(std::move(input.error()));
  return then([&call, query = std::move(query), input = std::move(input)](const ResolvedRemoteAuth&) mutable {
    auto db = core::open_connection();
    if (!db) return error_answer(500, db.error().text);
    // There are three results: a failure, a success holding no project id, and a success holding
    // one. The two checks below take the first two in that order, since looking inside a failed
    // result is not allowed.
    auto project = projects::resolve_requested_or_default_project_id(*db, query->project_id);
    if (!project) return failure_answer(project.error(), Fault::by_text);
    if (!*project) return error_answer(400, "Create a project first before adding schedules.");
    // The first star unwraps the outcome and the second the optional id inside it; the checks
    // above make both valid.
    return reply(workflows_body::create_task_schedule(app_of(call), **project, *input));
  });
}

// No project is resolved for an update: the schedule's own id from the path is all the command
// gets.
InputRead patch_task_schedule_update(RemoteCall& call) {
  auto input = read_json_body<records::TaskScheduleUpsertInput>(call.request);
  if (!input) return std::unexpected(std::move(input.error()));
  return then([&call, input = std::move(input)](const ResolvedRemoteAuth&) mutable {
    return reply(workflows_body::update_task_schedule(app_of(call), std::string(call.param("schedule_id")), *input));
  });
}

RemoteAnswer delete_task_schedule_record(RemoteCall& call, const ResolvedRemoteAuth&) {
  return reply(workflows_body::delete_task_schedule(app_of(call), std::string(call.param("schedule_id"))));
}

// ---- lane control ------------------------------------------------------------------------------------------------

// After a lane control succeeded: the line naming the device.
void log_device_action(RemoteCall& call, std::string_view target, const std::string& message) {
  call.context.state().log("info", target, message);
}

// Takes no notes and writes no device line, and its failures follow the default rule instead of
// the fixed 400 of pause and resume.
RemoteAnswer post_task_dispatch(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  const std::string id = task_id_of(call);
  return reply(lanes_body::dispatch_task_lane(app_of(call), id, device_actor(auth)));
}

using NotedControl = lanes_body::Result<lanes_body::TaskLaneCommandResult> (*)(const core::AppHandle&, std::string_view,
                                                                               const std::optional<std::string>&,
                                                                               const lanes_body::Actor&);

// Pause, resume, stop-activity and needs-work: an optional body of notes, 400 for every failure, and on success a line
// naming the device.
InputRead noted_control(RemoteCall& call, NotedControl control, std::string_view target, std::string_view action) {
  // A body that is missing or cannot be read leaves this empty, so the control still runs, just
  // without notes. That is why no reading error is returned here, and why the rows of these four
  // routes mark the body as optional.
  const auto notes = read_optional_json_body<NotesInput>(call.request);
  // The function pointer and the two views are copied into the continuation. The views do not own
  // their text, so callers must pass strings that outlive it, as the literals below do.
  return then([&call, notes, control, target, action](const ResolvedRemoteAuth& auth) {
    const std::string id = task_id_of(call);
    auto done = control(app_of(call), id, notes ? notes->notes : std::nullopt, device_actor(auth));
    // Returning here keeps a failed control out of the log, and even a missing task answers 400.
    if (!done) return failure_answer(done.error(), Fault::fixed_400);
    // The format is a run-time value, so its placeholders are not checked at compile time. It
    // takes the device's label first and the task id second: "{} paused task {}" with "Phone" and
    // "t1" gives "Phone paused task t1". A third placeholder would throw after the control has
    // already taken effect.
    log_device_action(call, target, fmt::format(fmt::runtime(action), auth.device.label, id));
    return frame::answer(done);
  });
}

// The four wrappers differ only in the lane command, the log target and the wording; answers and
// failures are settled in noted_control.
InputRead post_task_pause(RemoteCall& call) {
  return noted_control(call, lanes_body::pause_task_lane, "remote.api.task.pause", "{} paused task {}");
}

InputRead post_task_resume(RemoteCall& call) {
  return noted_control(call, lanes_body::resume_task_lane, "remote.api.task.resume", "{} resumed task {}");
}

InputRead post_task_stop_activity(RemoteCall& call) {
  return noted_control(call, lanes_body::stop_task_activity, "remote.api.task.stop_activity",
                       "{} stopped task activity for {}");
}

// Here the words go on after the task id, but the order of label and id must stay the same as in
// the other three.
InputRead post_task_needs_work(RemoteCall& call) {
  return noted_control(call, lanes_body::mark_task_needs_work, "remote.api.task.needs_work",
                       "{} sent task {} back for work");
}

// The lane id makes this body a required one, so a body that cannot be read is an error here,
// unlike the notes of pause and resume. Failures follow the default rule, so a missing task
// answers 404.
InputRead post_task_reassign(RemoteCall& call) {
  auto input = read_json_body<ReassignTaskInput>(call.request);
  if (!input) return std::unexpected(std::move(input.error()));
  return then([&call, input = std::move(input)](const ResolvedRemoteAuth& auth) mutable {
    const std::string id = task_id_of(call);
    return reply(lanes_body::reassign_task_to_lane(app_of(call), id, input->lane_id, input->notes, device_actor(auth)));
  });
}

// Passes the acting device like the other lane commands, but reads no notes and adds no log line.
RemoteAnswer post_task_manual_whip(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  const std::string id = task_id_of(call);
  return reply(lanes_body::manual_task_whip(app_of(call), id, device_actor(auth)));
}

// Leaves the ready task to the dispatcher's next tick: no check asked, no dispatch of its own.
RemoteAnswer post_task_reset_runtime(RemoteCall& call, const ResolvedRemoteAuth&) {
  const std::string id = task_id_of(call);
  return reply(lanes_body::reset_task_runtime(app_of(call), id, false));
}

// /approve and /approve-review: the approval with a line naming the device. Its failures map as /approve-completion's
// do, the same body answering.
RemoteAnswer post_task_approve(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  // Calls the same command as post_task_approve_completion with the same arguments; the two differ
  // only in the line logged after a success.
  const std::string id = task_id_of(call);
  auto approved = lanes_body::approve_task_review(app_of(call), id, device_actor(auth));
  if (!approved) return failure_answer(approved.error(), Fault::by_text);
  // Written only once the approval has gone through, so the log does not name a device for an
  // approval that failed.
  log_device_action(call, "remote.api.task.approve", fmt::format("{} approved task {}", auth.device.label, id));
  return frame::answer(approved);
}

// With nothing to do between the command and the answer, the result goes straight through reply,
// whose default rule matches the one spelled out in post_task_approve.
RemoteAnswer post_task_approve_completion(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  const std::string id = task_id_of(call);
  return reply(lanes_body::approve_task_review(app_of(call), id, device_actor(auth)));
}

// The three completions: the body read, then the lane completed as the admitted device.
template <class Input>
InputRead complete_lane(RemoteCall& call, std::string outcome, std::optional<bool> (*actually)(const Input&)) {
  // The caller picks the body type, and the function pointer bridges the one difference between
  // the three: which flag, if there is one, the body carries. Since the type is given explicitly,
  // the captureless lambdas below convert to that pointer.
  auto input = read_json_body<Input>(call.request);
  if (!input) return std::unexpected(std::move(input.error()));
  // The body is moved out of its expected, so the continuation holds the plain struct and reads it
  // without a further check.
  return then([&call, outcome = std::move(outcome), input = std::move(*input),
               actually](const ResolvedRemoteAuth& auth) {
    const std::string id = task_id_of(call);
    // The braces fill the completion by position: outcome, summary, the flag, the notes and a last
    // field that this route leaves unset. A change to the order of those fields has to be followed
    // here.
    return reply(lanes_body::complete_lane_command(
        app_of(call), id, {outcome, input.summary, actually(input), input.notes, std::nullopt}, device_actor(auth)));
  });
}

// A success has no flag to report, so nullopt is given rather than false.
InputRead post_task_complete_success(RemoteCall& call) {
  return complete_lane<LaneCompletionInput>(
      call, "success", [](const LaneCompletionInput&) -> std::optional<bool> { return std::nullopt; });
}

// The flag is wrapped as a present value, so a failure sent with actuallyFailed false reaches the
// command as false and not as unset.
InputRead post_task_complete_failure(RemoteCall& call) {
  return complete_lane<FailureLaneCompletionInput>(
      call, "failure",
      [](const FailureLaneCompletionInput& input) -> std::optional<bool> { return input.actually_failed; });
}

// The outcome text is "needs_user" with an underscore, while the path ends in "needs-user"; the
// flag passed along is the body's actuallyBlocked.
InputRead post_task_request_user_intervention(RemoteCall& call) {
  return complete_lane<InterventionLaneCompletionInput>(
      call, "needs_user",
      [](const InterventionLaneCompletionInput& input) -> std::optional<bool> { return input.actually_blocked; });
}

}  // namespace task_routes

// The table joining method and path to the handlers above. Its last handler column takes both
// shapes: those that answer directly from call and auth, and those that read first and return a
// continuation. Every row asks for a device token, and a new handler is reachable through this
// table only once it has a row.
std::span<const RemoteRoute> task_route_rows() {
  using namespace task_routes;
  static constexpr RemoteRoute rows[] = {
      {"GET", "/api/v1/projects/:project_id/tasks", RouteAccess::device_token, get_project_tasks},
      {"GET", "/api/v1/tasks", RouteAccess::device_token, get_tasks},
      {"POST", "/api/v1/tasks", RouteAccess::device_token, post_task_create},
      {"GET", "/api/v1/tasks/:task_id", RouteAccess::device_token, get_task_detail},
      {"PATCH", "/api/v1/tasks/:task_id", RouteAccess::device_token, patch_task_update},
      {"DELETE", "/api/v1/tasks/:task_id", RouteAccess::device_token, delete_task_record},
      {"POST", "/api/v1/tasks/:task_id/subtasks", RouteAccess::device_token, post_task_subtask_create},
      {"GET", "/api/v1/tasks/:task_id/todos", RouteAccess::device_token, get_task_todos},
      {"POST", "/api/v1/tasks/:task_id/todos", RouteAccess::device_token, post_task_todo_create},
      {"GET", "/api/v1/tasks/:task_id/todos/unfinished", RouteAccess::device_token, get_unfinished_task_todos},
      {"POST", "/api/v1/task-todos/:todo_id/finish", RouteAccess::device_token, post_task_todo_finish},
      {"POST", "/api/v1/task-todos/:todo_id/unfinish", RouteAccess::device_token, post_task_todo_unfinish},
      {"DELETE", "/api/v1/task-todos/:todo_id", RouteAccess::device_token, delete_task_todo_record},
      {"GET", "/api/v1/tasks/:task_id/comments", RouteAccess::device_token, get_task_comments},
      {"POST", "/api/v1/tasks/:task_id/comments", RouteAccess::device_token, post_task_comment_create},
      {"POST", "/api/v1/tasks/:task_id/comments/read", RouteAccess::device_token, post_task_comments_read},
      {"GET", "/api/v1/tasks/:task_id/comment-file-mentions", RouteAccess::device_token,
       get_task_comment_file_mentions},
      {"PATCH", "/api/v1/task-comments/:comment_id", RouteAccess::device_token, patch_task_comment},
      {"DELETE", "/api/v1/task-comments/:comment_id", RouteAccess::device_token, delete_task_comment_record},
      {"GET", "/api/v1/task-comments/:comment_id/delete-impact", RouteAccess::device_token,
       get_task_comment_delete_impact},
      {"GET", "/api/v1/tasks/:task_id/messages", RouteAccess::device_token, get_task_messages},
      {"POST", "/api/v1/task-dependencies", RouteAccess::device_token, post_task_dependency_create},
      {"DELETE", "/api/v1/task-dependencies/:dependency_id", RouteAccess::device_token, delete_task_dependency_record},
      {"GET", "/api/v1/tasks/:task_id/repositories", RouteAccess::device_token, get_task_repositories},
      {"GET", "/api/v1/tasks/:task_id/file-references", RouteAccess::device_token, get_task_file_references},
      {"POST", "/api/v1/tasks/:task_id/file-references", RouteAccess::device_token, post_task_file_reference_create},
      {"GET", "/api/v1/tasks/:task_id/pull-request", RouteAccess::device_token, get_task_pull_request},
      {"POST", "/api/v1/task-file-references/:reference_id/default", RouteAccess::device_token,
       post_default_task_file_reference},
      {"DELETE", "/api/v1/task-file-references/:reference_id", RouteAccess::device_token,
       delete_task_file_reference_record},
      {"GET", "/api/v1/task-file-content", RouteAccess::device_token, get_task_file_content_route},
      {"POST", "/api/v1/tasks/:task_id/attachments", RouteAccess::device_token, post_task_attachment_create},
      {"GET", "/api/v1/task-attachments/:attachment_id/content", RouteAccess::device_token,
       get_task_attachment_content_route},
      {"DELETE", "/api/v1/task-attachments/:attachment_id", RouteAccess::device_token, delete_task_attachment_record},
      {"GET", "/api/v1/task-schedules", RouteAccess::device_token, get_task_schedules},
      {"POST", "/api/v1/task-schedules", RouteAccess::device_token, post_task_schedule_create},
      {"GET", "/api/v1/task-schedules/:schedule_id", RouteAccess::device_token, get_task_schedule_detail},
      {"PATCH", "/api/v1/task-schedules/:schedule_id", RouteAccess::device_token, patch_task_schedule_update},
      {"DELETE", "/api/v1/task-schedules/:schedule_id", RouteAccess::device_token, delete_task_schedule_record},
      {"POST", "/api/v1/tasks/:task_id/dispatch", RouteAccess::device_token, post_task_dispatch},
      {"POST", "/api/v1/tasks/:task_id/approve", RouteAccess::device_token, post_task_approve},
      {"POST", "/api/v1/tasks/:task_id/approve-review", RouteAccess::device_token, post_task_approve},
      {"POST", "/api/v1/tasks/:task_id/approve-completion", RouteAccess::device_token, post_task_approve_completion},
      {"POST", "/api/v1/tasks/:task_id/complete/success", RouteAccess::device_token, post_task_complete_success},
      {"POST", "/api/v1/tasks/:task_id/complete/failure", RouteAccess::device_token, post_task_complete_failure},
      {"POST", "/api/v1/tasks/:task_id/complete/needs-user", RouteAccess::device_token,
       post_task_request_user_intervention},
      {"POST", "/api/v1/tasks/:task_id/needs-work", RouteAccess::device_token, post_task_needs_work,
       RouteBody::optional},
      {"POST", "/api/v1/tasks/:task_id/resume", RouteAccess::device_token, post_task_resume, RouteBody::optional},
      {"POST", "/api/v1/tasks/:task_id/pause", RouteAccess::device_token, post_task_pause, RouteBody::optional},
      {"POST", "/api/v1/tasks/:task_id/stop-activity", RouteAccess::device_token, post_task_stop_activity,
       RouteBody::optional},
      {"POST", "/api/v1/tasks/:task_id/reassign", RouteAccess::device_token, post_task_reassign},
      {"POST", "/api/v1/tasks/:task_id/manual-whip", RouteAccess::device_token, post_task_manual_whip},
      {"POST", "/api/v1/tasks/:task_id/reset-runtime", RouteAccess::device_token, post_task_reset_runtime},
  };
  // The span only points at the rows, so the array has to be static; a local one would be gone
  // once this function returned.
  return rows;
}

}  // namespace tessellar::remote
