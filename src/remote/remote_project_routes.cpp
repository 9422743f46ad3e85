// The remote routes of the project family: projects and repositories, notes, policies, skills, workflows, channels,
// the inbox, settings, secrets, the Pi harness and provider sign-in. Each handler reads its input, admits the
// device, and runs the body the desktop row of the same purpose runs; it adds no logic of its own.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/access_commands.hpp"
#include "access/note_commands.hpp"
#include "channels/channel_commands.hpp"
#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "harness/harness_commands.hpp"
#include "harness/pi_runtime_settings.hpp"
#include "harness/sign_in_flows.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "mail/mailbox_commands.hpp"
#include "pi/pi_agent_files.hpp"
#include "pi/pi_commands.hpp"
#include "pi/pi_diagnostics.hpp"
#include "pi/pi_setup.hpp"
#include "pi/pi_setup_changes.hpp"
#include "projects/project_commands.hpp"
#include "projects/secret_commands.hpp"
#include "projects/settings_commands.hpp"
#include "remote/remote_api.hpp"
#include "remote/remote_project_records.hpp"
#include "remote/remote_readers.hpp"
#include "remote/remote_route_frame.hpp"
#include "skills/skill_commands.hpp"
#include "workflows/workflow_commands.hpp"

// These registrations stand at global scope and name their types in full, so they have to come
// before namespace tessellar::remote opens. Each type listed here is the body of some with_body
// handler below. Body types from the records namespace and the query types are used further down
// without an entry in this list. A new body record of this family belongs here, ahead of the
// handler that names it.
TESSELLAR_JSON_RECORD(tessellar::remote::DefaultRepositoryInput);
TESSELLAR_JSON_RECORD(tessellar::remote::NoteLocationInput);
TESSELLAR_JSON_RECORD(tessellar::remote::NoteWriteInput);
TESSELLAR_JSON_RECORD(tessellar::remote::NoteCopyMoveInput);
TESSELLAR_JSON_RECORD(tessellar::remote::DuplicateWorkflowInput);
TESSELLAR_JSON_RECORD(tessellar::remote::TelegramBotValidationInput);
TESSELLAR_JSON_RECORD(tessellar::remote::SourceControlSettingsPatchInput);
TESSELLAR_JSON_RECORD(tessellar::remote::SessionPromptSettingsPatchInput);
TESSELLAR_JSON_RECORD(tessellar::remote::TaskAutomationSettingsPatchInput);
TESSELLAR_JSON_RECORD(tessellar::remote::ProjectSourceControlSettingsPatchInput);
TESSELLAR_JSON_RECORD(tessellar::remote::WorkerOverlayPatchInput);
TESSELLAR_JSON_RECORD(tessellar::remote::ProjectSecretCreateApiInput);
TESSELLAR_JSON_RECORD(tessellar::remote::ProjectSecretPatchApiInput);
TESSELLAR_JSON_RECORD(tessellar::remote::PiModelsJsonInput);
TESSELLAR_JSON_RECORD(tessellar::remote::PiProviderApiKeyInput);
TESSELLAR_JSON_RECORD(tessellar::remote::PiLegacyImportInput);
TESSELLAR_JSON_RECORD(tessellar::remote::PiLegacyConfigurationImportInput);
TESSELLAR_JSON_RECORD(tessellar::remote::PiRuntimeSettingsPatchInput);
TESSELLAR_JSON_RECORD(tessellar::remote::PiOAuthStartInput);
TESSELLAR_JSON_RECORD(tessellar::remote::PiOAuthInput);

namespace tessellar::remote {

namespace project_routes {

using records::AuthorizationContext;
using OptionalText = std::optional<std::string>;

// ---- the frame ----------------------------------------------------------------------------------------------

using frame::answer;
using frame::param;
using frame::with_body;
using frame::with_query;

// The acting actor of the routes whose bodies check a permission: the device as the user, or the test header's.
template <class F>
RemoteAnswer acting(RemoteCall& call, const ResolvedRemoteAuth& auth, F&& run) {
  // The lookup gives either an actor or a finished RemoteAnswer in its error slot. A refusal is
  // therefore moved out as the answer itself, and run is not called, so no body starts without an
  // actor.
  auto actor = remote_authorization_context(auth, call.request);
  if (!actor) return std::move(actor.error());
  // The actor lives in this frame. run receives a reference to it and must be done with it on
  // return; a callback that stored the reference for later work would be left with a dangling one.
  return run(*actor);
}

core::AppState& app_state(const RemoteCall& call) {
  return call.context.state();
}

// ---- projects and repositories ------------------------------------------------------------------------------

namespace projects_body = projects::commands;

// Handlers come in two shapes. One like this takes the call and an already resolved auth and
// returns a RemoteAnswer at once; it suits routes with nothing to read beyond the path. The other
// takes only the call and returns an InputRead, and its callback receives the parsed body or query
// together with the auth. Both shapes go into the same handler column of rows.
RemoteAnswer get_projects(RemoteCall&, const ResolvedRemoteAuth&) {
  return answer(projects_body::list_projects());
}

// param finds a path segment by name, so the text "project_id" must match ":project_id" in the row
// that points here. The compiler does not compare the two: after renaming one, search for the
// other.
RemoteAnswer get_project_detail(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(projects_body::get_project(param(call, "project_id")));
}

// The template argument picks the record the body is parsed into. The callback's second parameter
// is the auth, left unnamed where the body called takes no actor. The lambda captures call by
// reference, so the RemoteCall must still be alive whenever the callback runs.
InputRead post_project_create(RemoteCall& call) {
  return with_body<records::ProjectUpsertInput>(
      call, [&](const auto& body, auto&) { return answer(projects_body::create_project(app_state(call), body)); });
}

// The update takes the same record as the create. Which project changes is decided by the path,
// passed as its own argument and not read from the body.
InputRead patch_project_update(RemoteCall& call) {
  return with_body<records::ProjectUpsertInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::update_project(app_state(call), param(call, "project_id"), body));
  });
}

// The outcome goes through answer on success too, so a deletion answers with whatever the body
// returned. The channel deletion further down differs: it answers 204.
RemoteAnswer delete_project_record(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(projects_body::delete_project(app_state(call), param(call, "project_id")));
}

// Wraps the path's id in an optional that is set, because list_repositories takes an optional
// project. With /projects/p1/repositories the body receives "p1" and the listing is tied to that
// project; get_repositories calls the same body with the value from its query.
RemoteAnswer get_project_repositories(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(projects_body::list_repositories(OptionalText(param(call, "project_id"))));
}

// The owning project comes from the path and goes in ahead of the record, so the body's fields
// describe the repository only as far as RepositoryUpsertInput allows, and the path names the
// project it is created under.
InputRead post_project_repository_create(RemoteCall& call) {
  return with_body<records::RepositoryUpsertInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::create_repository(app_state(call), param(call, "project_id"), body));
  });
}

// Two ids from two places: the project from the path, the repository from the body. For
// /projects/p1/default-repository with repository_id "r2" the call is
// set_project_default_repository(state, "p1", "r2").
InputRead post_project_default_repository(RemoteCall& call) {
  return with_body<DefaultRepositoryInput>(call, [&](const auto& body, auto&) {
    return answer(
        projects_body::set_project_default_repository(app_state(call), param(call, "project_id"), body.repository_id));
  });
}

// The counterpart of get_project_repositories without a project in the path. The query's
// project_id is handed over as read, so this handler makes no choice of its own when the client
// leaves it out.
InputRead get_repositories(RemoteCall& call) {
  return with_query<ProjectScopedQuery>(
      call, [&](const auto& query, auto&) { return answer(projects_body::list_repositories(query.project_id)); });
}

RemoteAnswer get_repository_detail(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(projects_body::get_repository(param(call, "repository_id")));
}

// Here the repository's own id is enough; unlike the create, no project id is passed beside the
// record.
InputRead patch_repository_update(RemoteCall& call) {
  return with_body<records::RepositoryUpsertInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::update_repository(app_state(call), param(call, "repository_id"), body));
  });
}

RemoteAnswer delete_repository_record(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(projects_body::delete_repository(app_state(call), param(call, "repository_id")));
}

// Works on an existing repository: the id in the path says which one, and the body holds only the
// remote's data as a RepositoryRemoteInput.
InputRead post_repository_attach_remote(RemoteCall& call) {
  return with_body<records::RepositoryRemoteInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::attach_repository_remote(app_state(call), param(call, "repository_id"), body));
  });
}

// ---- notes --------------------------------------------------------------------------------------------------

namespace notes_body = access::commands;

// The note routes go through acting, unlike the project routes above, because the note bodies take
// the actor as their last argument. If the actor is refused, that refusal is the answer and the
// notes are not listed.
RemoteAnswer get_project_notes_route(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  return acting(call, auth, [&](const AuthorizationContext& actor) {
    return answer(notes_body::list_project_notes(param(call, "project_id"), actor));
  });
}

// A POST although it reads: the note's location travels in the request body, while GET on the
// project's notes path is the listing. The nested callback may use body by reference because
// acting runs it before returning.
InputRead post_project_note_read(RemoteCall& call) {
  return with_body<NoteLocationInput>(call, [&](const auto& body, const auto& auth) {
    return acting(call, auth, [&](const AuthorizationContext& actor) {
      return answer(notes_body::get_project_note(param(call, "project_id"), body.location, actor));
    });
  });
}

// Takes the app state as well as the actor, which the read above does not. The location and the
// markdown come from one record, so a single request names the note and carries its full new text.
InputRead post_project_note_write(RemoteCall& call) {
  return with_body<NoteWriteInput>(call, [&](const auto& body, const auto& auth) {
    return acting(call, auth, [&](const AuthorizationContext& actor) {
      return answer(notes_body::update_project_note(app_state(call), param(call, "project_id"), body.location,
                                                    body.markdown, actor));
    });
  });
}

// The note and directory routes that take one location.
template <auto Body>
InputRead note_at(RemoteCall& call) {
  // Body is a function given as a template argument, so each instantiation is an ordinary function
  // of its own whose address fits the route table. It must accept the state, the project id, the
  // location and the actor in that order. The row note_at<notes_body::delete_project_note> thus
  // ends in delete_project_note(state, project_id, location, actor).
  return with_body<NoteLocationInput>(call, [&](const auto& body, const auto& auth) {
    return acting(call, auth, [&](const AuthorizationContext& actor) {
      return answer(Body(app_state(call), param(call, "project_id"), body.location, actor));
    });
  });
}

// The note and directory routes that take a source and a destination.
template <auto Body>
InputRead note_from_to(RemoteCall& call) {
  // Works as note_at does, with two locations. They are passed by position, source first and
  // destination second, so a body used here must declare them in that order; for a move, the
  // reverse order would name the wrong note as the one to take away.
  return with_body<NoteCopyMoveInput>(call, [&](const auto& body, const auto& auth) {
    return acting(call, auth, [&](const AuthorizationContext& actor) {
      return answer(Body(app_state(call), param(call, "project_id"), body.source, body.destination, actor));
    });
  });
}

// ---- policies -----------------------------------------------------------------------------------------------

namespace access_body = access::commands;

// The policy reads do not go through acting. They pass std::nullopt as the last argument, and
// nothing from the auth reaches the body, so the auth parameter stays unnamed.
RemoteAnswer get_policies(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(access_body::list_policies(app_state(call), std::nullopt));
}

// Its path has as many segments as the one for a single policy, with the fixed word
// "tessellar-tools" where the other has an id. The row for this handler stands ahead of the
// :policy_id row.
RemoteAnswer get_policy_tessellar_tools(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(access_body::list_tessellar_tools(app_state(call), std::nullopt));
}

// Passes the state even though it reads one policy; the id is the second argument and the empty
// optional the third, as in the two listings above with the id put in between.
RemoteAnswer get_policy_detail(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(access_body::get_policy(app_state(call), param(call, "policy_id"), std::nullopt));
}

// ---- skills -------------------------------------------------------------------------------------------------

namespace skills_body = skills::commands;
using skills_body::SkillCaller;

// Adapts acting for the skill bodies, which take a SkillCaller and not an AuthorizationContext.
// The actor is settled first, then wrapped by SkillCaller::acting. The wrapped caller is a
// temporary that lasts until run returns, so callbacks may use it by reference but must not keep
// it.
template <class F>
RemoteAnswer skill_call(RemoteCall& call, const ResolvedRemoteAuth& auth, F&& run) {
  return acting(call, auth, [&](const AuthorizationContext& actor) { return run(SkillCaller::acting(actor)); });
}

// A query without include_archived counts as false, so a plain GET /api/v1/skills ends in
// list_skills(false, caller). Archived skills have to be asked for.
InputRead get_skills(RemoteCall& call) {
  return with_query<IncludeArchivedQuery>(call, [&](const auto& query, const auto& auth) {
    return skill_call(call, auth, [&](const SkillCaller& caller) {
      return answer(skills_body::list_skills(query.include_archived.value_or(false), caller));
    });
  });
}

// Three inputs meet here: the record from the body, the caller from the auth and the state from
// the call. The record is parsed before the callback runs, so a body that cannot be read never
// gets as far as settling the caller.
InputRead post_skill_create(RemoteCall& call) {
  return with_body<records::LocalSkillUpsertInput>(call, [&](const auto& body, const auto& auth) {
    return skill_call(call, auth, [&](const SkillCaller& caller) {
      return answer(skills_body::create_local_skill(app_state(call), body, caller));
    });
  });
}

// Needs the caller but no state, in contrast to the refresh below, which is given both.
RemoteAnswer get_skills_catalog_diagnostics_route(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  return skill_call(call, auth, [&](const SkillCaller& caller) {
    return answer(skills_body::get_skills_catalog_diagnostics(caller));
  });
}

// A POST without input. It uses the direct shape, so whatever body a client sends is not looked at
// by this handler.
RemoteAnswer post_refresh_external_skills(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  return skill_call(call, auth, [&](const SkillCaller& caller) {
    return answer(skills_body::refresh_external_skills(app_state(call), caller));
  });
}

RemoteAnswer get_skill_detail_route(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  return skill_call(call, auth, [&](const SkillCaller& caller) {
    return answer(skills_body::get_skill(param(call, "skill_id"), caller));
  });
}

// Shares its record with the create; the skill to change is named by the path alone and goes in
// between the state and the record.
InputRead patch_skill_update(RemoteCall& call) {
  return with_body<records::LocalSkillUpsertInput>(call, [&](const auto& body, const auto& auth) {
    return skill_call(call, auth, [&](const SkillCaller& caller) {
      return answer(skills_body::update_local_skill(app_state(call), param(call, "skill_id"), body, caller));
    });
  });
}

// Delete, archive and unarchive: the skill in the path and the state.
template <auto Body>
RemoteAnswer skill_by_id(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  // These three actions need nothing from a request body, so the template returns a RemoteAnswer
  // and not an InputRead. Body must accept the state, the skill id and the caller. POST
  // /api/v1/skills/s1/archive, for one, ends in archive_local_skill(state, "s1", caller).
  return skill_call(call, auth, [&](const SkillCaller& caller) {
    return answer(Body(app_state(call), param(call, "skill_id"), caller));
  });
}

// The request body is the list itself and not a record with a list inside. An empty list is a
// readable body too and is passed on like any other; this handler does not treat it as missing
// input.
InputRead post_skill_bindings(RemoteCall& call) {
  return with_body<std::vector<records::SkillBindingInput>>(call, [&](const auto& body, const auto& auth) {
    return skill_call(call, auth, [&](const SkillCaller& caller) {
      return answer(skills_body::set_skill_bindings(app_state(call), param(call, "skill_id"), body, caller));
    });
  });
}

// The path lies under workflows, but a skill body answers it. That is why this handler resolves a
// caller through skill_call, while the handlers in the workflow section leave the auth unused.
RemoteAnswer get_workflow_skill_links_route(RemoteCall& call, const ResolvedRemoteAuth& auth) {
  return skill_call(call, auth, [&](const SkillCaller& caller) {
    return answer(skills_body::get_workflow_skill_links(param(call, "workflow_id"), caller));
  });
}

// ---- workflows ----------------------------------------------------------------------------------------------

namespace workflows_body = workflows::commands;

// Uses the same query record and the same default as the skill listing: without include_archived
// the body is called with false. No caller is involved.
InputRead get_workflows(RemoteCall& call) {
  return with_query<IncludeArchivedQuery>(call, [&](const auto& query, auto&) {
    return answer(workflows_body::list_workflows(query.include_archived.value_or(false)));
  });
}

InputRead post_workflow_create(RemoteCall& call) {
  return with_body<records::WorkflowUpsertInput>(
      call, [&](const auto& body, auto&) { return answer(workflows_body::create_workflow(app_state(call), body)); });
}

// Reads the same record as the create but hands over neither the state nor an id, so a draft can
// be checked before any workflow exists for it.
InputRead post_validate_workflow(RemoteCall& call) {
  return with_body<records::WorkflowUpsertInput>(
      call, [&](const auto& body, auto&) { return answer(workflows_body::validate_workflow(body)); });
}

RemoteAnswer get_workflow_detail(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(workflows_body::get_workflow(param(call, "workflow_id")));
}

// The record is the one the create uses, and the workflow is chosen by the path. Lanes also have
// routes of their own below, for changes that concern one lane or the lane order.
InputRead patch_workflow_update(RemoteCall& call) {
  return with_body<records::WorkflowUpsertInput>(call, [&](const auto& body, auto&) {
    return answer(workflows_body::update_workflow(app_state(call), param(call, "workflow_id"), body));
  });
}

RemoteAnswer delete_workflow_record(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(workflows_body::delete_workflow(app_state(call), param(call, "workflow_id")));
}

// A plain GET next to the deletion. It takes the id only and no state, so a client can ask for the
// impact first and send the DELETE as a separate request.
RemoteAnswer get_workflow_delete_impact(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(workflows_body::get_workflow_delete_impact(param(call, "workflow_id")));
}

// Archiving needs no input beyond the path, so this POST uses the direct shape, whereas the
// duplicate below reads a body for the new name.
RemoteAnswer post_archive_workflow(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(workflows_body::archive_workflow(app_state(call), param(call, "workflow_id")));
}

// The source workflow comes from the path and the copy's name from the body. new_name is passed on
// as read; this handler neither fills in a name nor checks it.
InputRead post_duplicate_workflow(RemoteCall& call) {
  return with_body<DuplicateWorkflowInput>(call, [&](const auto& body, auto&) {
    return answer(workflows_body::duplicate_workflow(app_state(call), param(call, "workflow_id"), body.new_name));
  });
}

// The lane is created under the workflow in the path. Its record, WorkflowLaneInput, is not the
// one that a later PATCH of the lane uses.
InputRead post_workflow_lane_create(RemoteCall& call) {
  return with_body<records::WorkflowLaneInput>(call, [&](const auto& body, auto&) {
    return answer(workflows_body::add_workflow_lane(app_state(call), param(call, "workflow_id"), body));
  });
}

// The new order arrives as one record for the whole workflow, so no lane id appears in the path.
// The path does share its shape with the single-lane routes, with "reorder" standing where they
// have :lane_id.
InputRead post_workflow_lane_reorder(RemoteCall& call) {
  return with_body<records::WorkflowLaneReorderInput>(call, [&](const auto& body, auto&) {
    return answer(workflows_body::reorder_workflow_lanes(app_state(call), param(call, "workflow_id"), body));
  });
}

// Both ids come from the path, workflow first and lane second. param returns the same type for
// both, so swapping the two arguments would still compile and would look for the wrong records.
// The delete below has the same order.
InputRead patch_workflow_lane(RemoteCall& call) {
  return with_body<records::WorkflowLanePatchInput>(call, [&](const auto& body, auto&) {
    return answer(workflows_body::update_workflow_lane(app_state(call), param(call, "workflow_id"),
                                                       param(call, "lane_id"), body));
  });
}

// The workflow id is passed along with the lane id, so the body knows which workflow the lane is
// expected to belong to.
RemoteAnswer delete_workflow_lane(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(
      workflows_body::delete_workflow_lane(app_state(call), param(call, "workflow_id"), param(call, "lane_id")));
}

// ---- channels -----------------------------------------------------------------------------------------------

namespace channel_body = channels::commands;

RemoteAnswer get_channels(RemoteCall&, const ResolvedRemoteAuth&) {
  return answer(channel_body::list_channels());
}

// The channel writes take the app handle from the call's context, where the project and workflow
// writes take the state. The two reads by id and by list take neither.
InputRead post_channel_create(RemoteCall& call) {
  return with_body<records::ChannelUpsertInput>(
      call, [&](const auto& body, auto&) { return answer(channel_body::create_channel(call.context.app, body)); });
}

RemoteAnswer get_channel_detail(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(channel_body::get_channel(param(call, "channel_id")));
}

InputRead patch_channel_update(RemoteCall& call) {
  return with_body<records::ChannelUpsertInput>(call, [&](const auto& body, auto&) {
    return answer(channel_body::update_channel(call.context.app, param(call, "channel_id"), body));
  });
}

// Success is answered by hand with status 204, No Content, which by HTTP carries no body. A client
// must therefore not try to parse the answer of this DELETE as JSON.
RemoteAnswer delete_channel_record(RemoteCall& call, const ResolvedRemoteAuth&) {
  auto deleted = channel_body::delete_channel(call.context.app, param(call, "channel_id"));
  // Only a failure goes through answer, which turns the error into a response. The success path
  // has to part from it here, as answer would otherwise respond with the outcome itself instead of
  // the empty 204.
  if (!deleted) return answer(deleted);
  RemoteAnswer none;
  none.status = 204;
  return none;
}

// Combines a path id with a query value. The limit is passed on as read; unlike include_archived
// in the listings, it gets no default in this handler.
InputRead get_channel_activity(RemoteCall& call) {
  return with_query<LimitQuery>(call, [&](const auto& query, auto&) {
    return answer(channel_body::list_channel_activity(param(call, "channel_id"), query.limit));
  });
}

// A 401 here would read as a dead device token; the Bot API's refusal of the bot token is the client's input fault.
template <class T>
RemoteAnswer telegram_answer(const core::Outcome<T>& result) {
  if (result) return answer(result);
  // Only 401 is replaced. An error whose status is 401 is sent as 400, while one with 404 or 500
  // keeps its number, and the error text is the same in each case. Success has already left
  // through answer above.
  const unsigned status = failure_status(result.error());
  return error_answer(status == 401 ? 400 : status, result.error().text);
}

// The token is held in a wrapper type and opened with .value just for this call. The result has to
// go through telegram_answer, not answer, or a refused bot token would reach the device as a 401.
InputRead post_validate_telegram_bot(RemoteCall& call) {
  return with_body<TelegramBotValidationInput>(call, [&](const auto& body, auto&) {
    return telegram_answer(
        channel_body::validate_telegram_bot(call.context.app, body.bot_token.value, body.api_base_url));
  });
}

// Reads the same record as the validation and needs the same status mapping, because it presents
// the same bot token.
InputRead post_list_telegram_chat_candidates(RemoteCall& call) {
  return with_body<TelegramBotValidationInput>(call, [&](const auto& body, auto&) {
    return telegram_answer(
        channel_body::list_telegram_chat_candidates(call.context.app, body.bot_token.value, body.api_base_url));
  });
}

// ---- inbox --------------------------------------------------------------------------------------------------

namespace mail_body = mail::commands;

// The second argument of answer is the status used for a failure, so a listing that fails is
// reported as 500. Without include_archived the body is called with false.
InputRead get_inbox_messages(RemoteCall& call) {
  return with_query<InboxListQuery>(call, [&](const auto& query, auto&) {
    return answer(mail_body::list_inbox_messages(query.project_id, query.include_archived.value_or(false)), 500);
  });
}

InputRead post_send_inbox_message(RemoteCall& call) {
  return with_body<records::SendMailboxMessageInput>(call, [&](const auto& body, auto&) {
    // A database that does not open is the server's failure; everything the send refuses is the request's.
    if (auto db = core::open_connection(); !db) return error_answer(500, db.error().text);
    // From here on a failure is answered as 400, so the connection check has to come first to keep
    // a database fault apart from a refused message. The checked connection belongs to the if
    // statement alone and is gone before the send begins.
    return answer(mail_body::send_mailbox_message(call.context.app, body), 400);
  });
}

// The bulk form: the client names the deliveries in the body, and the record goes to the mail body
// unchanged. No failure status is given to answer here, unlike in the single-delivery handlers
// below.
InputRead post_mark_inbox_messages_read(RemoteCall& call) {
  return with_body<records::MarkMailboxMessagesReadInput>(call, [&](const auto& body, auto&) {
    return answer(mail_body::mark_mailbox_messages_read(call.context.app, body));
  });
}

InputRead post_archive_inbox_messages(RemoteCall& call) {
  return with_body<records::ArchiveMailboxMessagesInput>(call, [&](const auto& body, auto&) {
    return answer(mail_body::archive_mailbox_messages(call.context.app, body));
  });
}

// One delivery through the bulk body: a delivery that is not the user's or already done changes nothing and is
// announced to nobody.
RemoteAnswer post_mark_inbox_read(RemoteCall& call, const ResolvedRemoteAuth&) {
  // Builds the bulk input by hand with one id, so both forms share one body. POST
  // /api/v1/inbox/d7/read gives delivery_ids = {"d7"}; the other fields of the record keep their
  // defaults. A failure is answered as 500.
  records::MarkMailboxMessagesReadInput input;
  input.delivery_ids = std::vector<std::string>{param(call, "delivery_id")};
  return answer(mail_body::mark_mailbox_messages_read(call.context.app, input), 500);
}

// The archive twin of the handler above: a list of one id, the bulk archive body and 500 on
// failure. Keep the two alike when the bulk records change.
RemoteAnswer post_archive_inbox_message(RemoteCall& call, const ResolvedRemoteAuth&) {
  records::ArchiveMailboxMessagesInput input;
  input.delivery_ids = std::vector<std::string>{param(call, "delivery_id")};
  return answer(mail_body::archive_mailbox_messages(call.context.app, input), 500);
}

// ---- settings -----------------------------------------------------------------------------------------------

RemoteAnswer get_global_source_control_settings(RemoteCall&, const ResolvedRemoteAuth&) {
  // These settings are not tied to a project, so nothing is read from the call. The project's own
  // version further down needs a slug.
  return answer(projects_body::get_source_control_settings());
}

// Both templates are passed by position, user name first and email second, and exactly as read.
// Swapping them would store each text under the other setting.
InputRead patch_global_source_control_settings(RemoteCall& call) {
  return with_body<SourceControlSettingsPatchInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::update_source_control_settings(body.git_user_name_template, body.git_email_template));
  });
}

// The project settings are addressed by slug and not by the id used under /projects. A GET takes
// the slug from the query, the matching PATCH from its body; the session prompt, task automation,
// source control and worker overlay pairs all follow this.
InputRead get_project_session_prompt_settings(RemoteCall& call) {
  return with_query<ProjectSlugQuery>(call, [&](const auto& query, auto&) {
    return answer(projects_body::get_session_prompt_settings(query.project_slug));
  });
}

// The slug and the new text come in the same record, so the request URL alone does not show which
// project a PATCH changes.
InputRead patch_project_session_prompt_settings(RemoteCall& call) {
  return with_body<SessionPromptSettingsPatchInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::update_session_prompt_settings(body.project_slug, body.template_text));
  });
}

InputRead get_project_task_automation_settings(RemoteCall& call) {
  return with_query<ProjectSlugQuery>(call, [&](const auto& query, auto&) {
    return answer(projects_body::get_task_automation_settings(query.project_slug));
  });
}

// The slug goes first and the flag second. The flag is handed over as read, with no default set
// here for a body that omits it.
InputRead patch_project_task_automation_settings(RemoteCall& call) {
  return with_body<TaskAutomationSettingsPatchInput>(call, [&](const auto& body, auto&) {
    return answer(
        projects_body::update_task_automation_settings(body.project_slug, body.auto_dispatch_on_blocker_completion));
  });
}

InputRead get_project_source_control_settings(RemoteCall& call) {
  return with_query<ProjectSlugQuery>(call, [&](const auto& query, auto&) {
    return answer(projects_body::get_project_source_control_settings(query.project_slug));
  });
}

// The same two templates as in the global settings, with the slug put in front. Only the leading
// argument and the body function tell the two handlers apart, so take care when copying between
// them.
InputRead patch_project_source_control_settings(RemoteCall& call) {
  return with_body<ProjectSourceControlSettingsPatchInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::update_project_source_control_settings(body.project_slug, body.git_user_name_template,
                                                                        body.git_email_template));
  });
}

// An overlay is found by three values: project slug, worker type and worker slug. They must be
// passed in this order, which the PATCH below repeats before adding the prompt.
InputRead get_worker_overlay_settings(RemoteCall& call) {
  return with_query<WorkerOverlayQuery>(call, [&](const auto& query, auto&) {
    return answer(projects_body::get_worker_overlay(query.project_slug, query.worker_type, query.worker_slug));
  });
}

// This is the one write among the settings and secrets handlers that is given the app state.
InputRead patch_worker_overlay_settings(RemoteCall& call) {
  return with_body<WorkerOverlayPatchInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::update_worker_overlay(app_state(call), body.project_slug, body.worker_type,
                                                       body.worker_slug, body.prompt));
  });
}

// ---- secrets ------------------------------------------------------------------------------------------------

// One line per listing, naming the device and how long the store took; never a value.
InputRead get_project_secrets_settings(RemoteCall& call) {
  return with_query<ProjectSecretQuery>(call, [&](const auto& query, const ResolvedRemoteAuth& auth) {
    // The steady clock cannot be moved by a change of the system time, so the duration is never
    // negative. It covers the store call alone; writing the log line and building the answer come
    // after the second reading.
    const auto started = std::chrono::steady_clock::now();
    auto secrets = projects_body::get_project_secrets(query.project_slug);
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // On success the line shows the slug the store settled on, which may be known even when the
    // client sent none. Of the secrets it gives only the count, and debug_stats is written as JSON
    // text or as "null" when absent. An elapsed time of 12.34 is printed as duration_ms=12.3.
    if (secrets) {
      app_state(call).log(
          "info", "remote.api.project_secrets.load",
          fmt::format("device={} project_slug={} availability={} secret_count={} duration_ms={:.1f} debug_stats={}",
                      auth.device.label, secrets->project_slug, secrets->availability.status, secrets->secrets.size(),
                      elapsed, secrets->debug_stats ? json::to_text(*secrets->debug_stats) : std::string("null")));
    } else {
      // With no result there is no resolved slug, so the line shows what was requested, or
      // "(default)" when the query named no project. The field is called requested_project_slug to
      // keep it apart from the slug in the success line.
      app_state(call).log(
          "error", "remote.api.project_secrets.load",
          fmt::format("device={} requested_project_slug={} duration_ms={:.1f} error={}", auth.device.label,
                      query.project_slug.value_or("(default)"), elapsed, secrets.error()));
    }
    // Logging has only read from secrets, so the outcome is still whole here, and success and
    // failure share this one exit.
    return answer(secrets);
  });
}

// Repacks the API's record into the one the store takes. The store's record is filled without the
// project slug, which goes separately as the first argument. A field added to the API record
// reaches the store only if it is copied here and in the update below.
InputRead post_project_secret_settings(RemoteCall& call) {
  return with_body<ProjectSecretCreateApiInput>(call, [&](const auto& body, auto&) {
    records::ProjectSecretUpsertInput input;
    input.secret_key = body.secret_key;
    input.value = body.value;
    input.description = body.description;
    return answer(projects_body::create_project_secret(body.project_slug, input));
  });
}

// The key comes from the path and not from the body, so this route changes the value and
// description of a named secret and offers no way to give it another key.
InputRead patch_project_secret_settings(RemoteCall& call) {
  return with_body<ProjectSecretPatchApiInput>(call, [&](const auto& body, auto&) {
    records::ProjectSecretUpsertInput input;
    input.secret_key = param(call, "secret_key");
    input.value = body.value;
    input.description = body.description;
    return answer(projects_body::update_project_secret(body.project_slug, input));
  });
}

// A DELETE that reads input: the project slug is in the query and the key in the path, so no
// request body is needed.
InputRead delete_project_secret_settings(RemoteCall& call) {
  return with_query<ProjectSecretQuery>(call, [&](const auto& query, auto&) {
    return answer(projects_body::delete_project_secret(query.project_slug, param(call, "secret_key")));
  });
}

// ---- the Pi harness -----------------------------------------------------------------------------------------

// The desktop window reloads its setup page on this event; paired devices read the answer instead.
void emit_pi_setup_change(const core::AppHandle& app, std::string_view reason, const nlohmann::json& details) {
  // The double braces make a JSON object with a single entry, not an array. With the reason
  // "pi.setup.api_key.saved" and the details {"providerId": "p1"}, the finished object holds both
  // the reason and the providerId.
  nlohmann::json detail{{"reason", reason}};
  // Details are optional: callers without any pass null, which is not an object, and the event
  // then carries the reason alone. Inside the loop an existing key is overwritten, so details must
  // not use the key "reason".
  if (details.is_object()) {
    for (const auto& [key, value] : details.items()) detail[key] = value;
  }
  // The reason is passed twice, as an argument and inside the object. Since detail is moved from
  // here, nothing after this line may use it.
  core::announce_pi_setup_change(app, reason, json::JsonValue(std::move(detail)));
}

// A change that succeeded is logged and announced; a failed one leaves neither.
template <class T>
RemoteAnswer announced(RemoteCall& call, const core::Outcome<T>& result, std::string_view reason,
                       const std::string& message, const nlohmann::json& details = nullptr) {
  // The change has already run by now, because callers evaluate it as the argument result. The
  // reason serves both as the name of the log entry and as the reason of the event, so changing
  // that string changes what the log and the desktop window see.
  if (result) {
    app_state(call).log("info", std::string(reason), message);
    emit_pi_setup_change(call.context.app, reason, details);
  }
  // Both paths end here. On failure this is the only thing that happens, so the device still
  // learns of the error although the desktop window hears nothing.
  return answer(result);
}

// The catalogue comes from the Pi commands and needs the state, while the setup state and
// models.json reads below are called with no arguments.
RemoteAnswer get_pi_model_catalog(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(pi::commands::list_pi_models(app_state(call)));
}

RemoteAnswer get_pi_setup_state_route(RemoteCall&, const ResolvedRemoteAuth&) {
  return answer(pi::get_pi_setup_state());
}

RemoteAnswer get_pi_models_json_route(RemoteCall&, const ResolvedRemoteAuth&) {
  return answer(pi::get_models_json());
}

// The content is handed over as one text. The log message is fixed and the event has no details,
// so what the client sent appears in neither.
InputRead post_pi_models_json_route(RemoteCall& call) {
  return with_body<PiModelsJsonInput>(call, [&](const auto& body, auto&) {
    return announced(call, pi::save_models_json(body.content), "pi.setup.models.saved",
                     "Saved Tessellar-managed Pi models.json from the remote API");
  });
}

// The provider id appears in the log message and, as providerId, in the event's details. For "p1"
// the message ends in "for provider p1 from the remote API".
InputRead post_pi_provider_api_key_route(RemoteCall& call) {
  return with_body<PiProviderApiKeyInput>(call, [&](const auto& body, auto&) {
    // The key goes to the store only: not to the log, the event or the answer.
    return announced(call, pi::set_provider_api_key(body.provider_id, body.api_key.value), "pi.setup.api_key.saved",
                     "Saved Tessellar-managed API key for provider " + body.provider_id + " from the remote API",
                     nlohmann::json{{"providerId", body.provider_id}});
  });
}

// The desktop body removes the credential, clears a finished sign-in flow of the provider, logs and announces.
RemoteAnswer delete_pi_provider_credential_route(RemoteCall& call, const ResolvedRemoteAuth&) {
  // Not wrapped in announced, since the body already logs and announces; wrapping it would do both
  // twice. The text passed last begins with a space because it is a suffix, giving the same ending
  // as the messages written in this section.
  return answer(harness::commands::remove_pi_provider_credential(call.context.app, param(call, "provider_id"),
                                                                 " from the remote API"));
}

// A body without replace_existing counts as false, so replacing what is already there has to be
// asked for explicitly.
InputRead post_pi_legacy_import_route(RemoteCall& call) {
  return with_body<PiLegacyImportInput>(call, [&](const auto& body, auto&) {
    return announced(call, pi::import_legacy_config(body.replace_existing.value_or(false)), "pi.setup.legacy.imported",
                     "Imported legacy ~/.pi/agent config into Tessellar-managed Pi storage from the remote API");
  });
}

// Dismissing also goes through announced, so an open desktop setup page learns that the prompt has
// been dealt with from a device.
RemoteAnswer post_pi_legacy_dismiss_route(RemoteCall& call, const ResolvedRemoteAuth&) {
  return announced(call, pi::dismiss_legacy_import(), "pi.setup.legacy.dismissed",
                   "Dismissed the legacy Pi import prompt for Tessellar-managed Pi setup from the remote API");
}

// A different import from the one above, with its own path and two choices, auth and models,
// passed in that order. Its outcome goes straight to answer, so this handler itself writes no log
// line and sends no event.
InputRead post_legacy_pi_configuration_import_route(RemoteCall& call) {
  return with_body<PiLegacyConfigurationImportInput>(call, [&](const auto& body, auto&) {
    return answer(pi::import_legacy_pi_configuration(body.import_auth, body.import_models));
  });
}

RemoteAnswer get_pi_runtime_settings_route(RemoteCall&, const ResolvedRemoteAuth&) {
  return answer(harness::get_pi_runtime_settings());
}

InputRead patch_pi_runtime_settings_route(RemoteCall& call) {
  return with_body<PiRuntimeSettingsPatchInput>(call, [&](const auto& body, auto&) {
    return announced(
        call,
        harness::commands::update_pi_runtime_settings(body.enable_bundled_subagents, body.enable_bundled_processes,
                                                      body.extra_extensions, body.default_compaction_window),
        "pi.runtime.settings.saved", "Saved Tessellar-managed Harness runtime settings from the remote API");
  });
}

// ---- provider sign-in ---------------------------------------------------------------------------------------

RemoteAnswer get_pi_oauth_flow_route(RemoteCall& call, const ResolvedRemoteAuth&) {
  // The flow state is an optional, and the explicit Outcome puts it in the form answer takes.
  // Having no flow is thus a success with an empty value and not an error, which lets a device
  // poll this route before, during and after a sign-in.
  return answer(core::Outcome<std::optional<records::PiOAuthFlowState>>(harness::get_flow_state(call.context.app)));
}

// The device that starts a flow opens the sign-in page itself: the desktop machine opens no browser for it.
InputRead post_pi_oauth_start_route(RemoteCall& call) {
  return with_body<PiOAuthStartInput>(call, [&](const auto& body, auto&) {
    return answer(harness::start_flow(call.context.app, body.provider_id, body.method_id,
                                      harness::PiOAuthBrowserLaunchMode::ClientManaged));
  });
}

// Only the value is passed, with no flow id. Input, cancel, dismiss and the state read all work on
// the flow held for the app handle, whichever client started it.
InputRead post_pi_oauth_input_route(RemoteCall& call) {
  return with_body<PiOAuthInput>(
      call, [&](const auto& body, auto&) { return answer(harness::submit_flow_input(call.context.app, body.value)); });
}

// Cancel and dismiss are separate calls with the same shape. Neither takes input, so a device
// needs only its token to act on the current flow.
RemoteAnswer post_pi_oauth_cancel_route(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(harness::cancel_flow(call.context.app));
}

RemoteAnswer post_pi_oauth_dismiss_route(RemoteCall& call, const ResolvedRemoteAuth&) {
  return answer(harness::dismiss_flow(call.context.app));
}

// Each row joins a method, a path pattern, the access rule and a handler; a handler without a row
// cannot be reached through this table. Names after a colon must match the param calls in the
// handler. Fixed paths stand ahead of patterns they could be mistaken for: GET
// /policies/tessellar-tools also fits /policies/:policy_id with the id "tessellar-tools". Keep
// that order when adding rows. All rows here ask for a device token.
constexpr RemoteRoute rows[] = {
    {"GET", "/api/v1/models", RouteAccess::device_token, get_pi_model_catalog},
    {"GET", "/api/v1/harness/runtime-settings", RouteAccess::device_token, get_pi_runtime_settings_route},
    {"PATCH", "/api/v1/harness/runtime-settings", RouteAccess::device_token, patch_pi_runtime_settings_route},
    {"GET", "/api/v1/harness/setup-state", RouteAccess::device_token, get_pi_setup_state_route},
    {"GET", "/api/v1/harness/models-json", RouteAccess::device_token, get_pi_models_json_route},
    {"POST", "/api/v1/harness/models-json", RouteAccess::device_token, post_pi_models_json_route},
    {"POST", "/api/v1/harness/provider-api-key", RouteAccess::device_token, post_pi_provider_api_key_route},
    {"DELETE", "/api/v1/harness/providers/:provider_id/credential", RouteAccess::device_token,
     delete_pi_provider_credential_route},
    {"POST", "/api/v1/harness/legacy/import", RouteAccess::device_token, post_pi_legacy_import_route},
    {"POST", "/api/v1/harness/legacy/dismiss", RouteAccess::device_token, post_pi_legacy_dismiss_route},
    {"POST", "/api/v1/harness/legacy-configuration/import", RouteAccess::device_token,
     post_legacy_pi_configuration_import_route},
    {"GET", "/api/v1/harness/oauth-flow", RouteAccess::device_token, get_pi_oauth_flow_route},
    {"POST", "/api/v1/harness/oauth/start", RouteAccess::device_token, post_pi_oauth_start_route},
    {"POST", "/api/v1/harness/oauth/input", RouteAccess::device_token, post_pi_oauth_input_route},
    {"POST", "/api/v1/harness/oauth/cancel", RouteAccess::device_token, post_pi_oauth_cancel_route},
    {"POST", "/api/v1/harness/oauth/dismiss", RouteAccess::device_token, post_pi_oauth_dismiss_route},
    {"GET", "/api/v1/settings/source-control", RouteAccess::device_token, get_global_source_control_settings},
    {"PATCH", "/api/v1/settings/source-control", RouteAccess::device_token, patch_global_source_control_settings},
    {"GET", "/api/v1/project-settings/session-prompt", RouteAccess::device_token, get_project_session_prompt_settings},
    {"PATCH", "/api/v1/project-settings/session-prompt", RouteAccess::device_token,
     patch_project_session_prompt_settings},
    {"GET", "/api/v1/project-settings/task-automation", RouteAccess::device_token,
     get_project_task_automation_settings},
    {"PATCH", "/api/v1/project-settings/task-automation", RouteAccess::device_token,
     patch_project_task_automation_settings},
    {"GET", "/api/v1/project-settings/source-control", RouteAccess::device_token, get_project_source_control_settings},
    {"PATCH", "/api/v1/project-settings/source-control", RouteAccess::device_token,
     patch_project_source_control_settings},
    {"GET", "/api/v1/project-settings/secrets", RouteAccess::device_token, get_project_secrets_settings},
    {"POST", "/api/v1/project-settings/secrets", RouteAccess::device_token, post_project_secret_settings},
    {"PATCH", "/api/v1/project-settings/secrets/:secret_key", RouteAccess::device_token, patch_project_secret_settings},
    {"DELETE", "/api/v1/project-settings/secrets/:secret_key", RouteAccess::device_token,
     delete_project_secret_settings},
    {"GET", "/api/v1/project-settings/worker-overlay", RouteAccess::device_token, get_worker_overlay_settings},
    {"PATCH", "/api/v1/project-settings/worker-overlay", RouteAccess::device_token, patch_worker_overlay_settings},
    {"GET", "/api/v1/projects", RouteAccess::device_token, get_projects},
    {"POST", "/api/v1/projects", RouteAccess::device_token, post_project_create},
    {"GET", "/api/v1/projects/:project_id", RouteAccess::device_token, get_project_detail},
    {"PATCH", "/api/v1/projects/:project_id", RouteAccess::device_token, patch_project_update},
    {"DELETE", "/api/v1/projects/:project_id", RouteAccess::device_token, delete_project_record},
    {"GET", "/api/v1/projects/:project_id/repositories", RouteAccess::device_token, get_project_repositories},
    {"POST", "/api/v1/projects/:project_id/repositories", RouteAccess::device_token, post_project_repository_create},
    {"POST", "/api/v1/projects/:project_id/default-repository", RouteAccess::device_token,
     post_project_default_repository},
    {"GET", "/api/v1/repositories", RouteAccess::device_token, get_repositories},
    {"GET", "/api/v1/repositories/:repository_id", RouteAccess::device_token, get_repository_detail},
    {"PATCH", "/api/v1/repositories/:repository_id", RouteAccess::device_token, patch_repository_update},
    {"DELETE", "/api/v1/repositories/:repository_id", RouteAccess::device_token, delete_repository_record},
    {"POST", "/api/v1/repositories/:repository_id/attach-remote", RouteAccess::device_token,
     post_repository_attach_remote},
    {"GET", "/api/v1/workflows", RouteAccess::device_token, get_workflows},
    {"POST", "/api/v1/workflows", RouteAccess::device_token, post_workflow_create},
    {"POST", "/api/v1/workflows/validate", RouteAccess::device_token, post_validate_workflow},
    {"GET", "/api/v1/workflows/:workflow_id", RouteAccess::device_token, get_workflow_detail},
    {"PATCH", "/api/v1/workflows/:workflow_id", RouteAccess::device_token, patch_workflow_update},
    {"DELETE", "/api/v1/workflows/:workflow_id", RouteAccess::device_token, delete_workflow_record},
    {"GET", "/api/v1/workflows/:workflow_id/delete-impact", RouteAccess::device_token, get_workflow_delete_impact},
    {"POST", "/api/v1/workflows/:workflow_id/archive", RouteAccess::device_token, post_archive_workflow},
    {"POST", "/api/v1/workflows/:workflow_id/duplicate", RouteAccess::device_token, post_duplicate_workflow},
    {"GET", "/api/v1/workflows/:workflow_id/skills", RouteAccess::device_token, get_workflow_skill_links_route},
    {"POST", "/api/v1/workflows/:workflow_id/lanes", RouteAccess::device_token, post_workflow_lane_create},
    {"POST", "/api/v1/workflows/:workflow_id/lanes/reorder", RouteAccess::device_token, post_workflow_lane_reorder},
    {"PATCH", "/api/v1/workflows/:workflow_id/lanes/:lane_id", RouteAccess::device_token, patch_workflow_lane},
    {"DELETE", "/api/v1/workflows/:workflow_id/lanes/:lane_id", RouteAccess::device_token, delete_workflow_lane},
    {"GET", "/api/v1/policies", RouteAccess::device_token, get_policies},
    {"GET", "/api/v1/policies/tessellar-tools", RouteAccess::device_token, get_policy_tessellar_tools},
    {"GET", "/api/v1/policies/:policy_id", RouteAccess::device_token, get_policy_detail},
    {"GET", "/api/v1/channels", RouteAccess::device_token, get_channels},
    {"POST", "/api/v1/channels", RouteAccess::device_token, post_channel_create},
    {"POST", "/api/v1/channels/telegram/validate-bot", RouteAccess::device_token, post_validate_telegram_bot},
    {"POST", "/api/v1/channels/telegram/chat-candidates", RouteAccess::device_token,
     post_list_telegram_chat_candidates},
    {"GET", "/api/v1/channels/:channel_id", RouteAccess::device_token, get_channel_detail},
    {"PATCH", "/api/v1/channels/:channel_id", RouteAccess::device_token, patch_channel_update},
    {"DELETE", "/api/v1/channels/:channel_id", RouteAccess::device_token, delete_channel_record},
    {"GET", "/api/v1/channels/:channel_id/activity", RouteAccess::device_token, get_channel_activity},
    {"GET", "/api/v1/skills", RouteAccess::device_token, get_skills},
    {"POST", "/api/v1/skills", RouteAccess::device_token, post_skill_create},
    {"GET", "/api/v1/skills/catalog-diagnostics", RouteAccess::device_token, get_skills_catalog_diagnostics_route},
    {"POST", "/api/v1/skills/refresh-external", RouteAccess::device_token, post_refresh_external_skills},
    {"GET", "/api/v1/skills/:skill_id", RouteAccess::device_token, get_skill_detail_route},
    {"PATCH", "/api/v1/skills/:skill_id", RouteAccess::device_token, patch_skill_update},
    {"DELETE", "/api/v1/skills/:skill_id", RouteAccess::device_token, skill_by_id<skills_body::delete_local_skill>},
    {"POST", "/api/v1/skills/:skill_id/archive", RouteAccess::device_token,
     skill_by_id<skills_body::archive_local_skill>},
    {"POST", "/api/v1/skills/:skill_id/unarchive", RouteAccess::device_token,
     skill_by_id<skills_body::unarchive_local_skill>},
    {"POST", "/api/v1/skills/:skill_id/bindings", RouteAccess::device_token, post_skill_bindings},
    {"GET", "/api/v1/projects/:project_id/notes", RouteAccess::device_token, get_project_notes_route},
    {"POST", "/api/v1/projects/:project_id/notes/read", RouteAccess::device_token, post_project_note_read},
    {"POST", "/api/v1/projects/:project_id/notes/write", RouteAccess::device_token, post_project_note_write},
    {"POST", "/api/v1/projects/:project_id/notes/delete", RouteAccess::device_token,
     note_at<notes_body::delete_project_note>},
    {"POST", "/api/v1/projects/:project_id/notes/copy", RouteAccess::device_token,
     note_from_to<notes_body::copy_project_note>},
    {"POST", "/api/v1/projects/:project_id/notes/move", RouteAccess::device_token,
     note_from_to<notes_body::move_project_note>},
    {"POST", "/api/v1/projects/:project_id/notes/directories/create", RouteAccess::device_token,
     note_at<notes_body::create_project_notes_directory>},
    {"POST", "/api/v1/projects/:project_id/notes/directories/delete", RouteAccess::device_token,
     note_at<notes_body::delete_project_notes_directory>},
    {"POST", "/api/v1/projects/:project_id/notes/directories/copy", RouteAccess::device_token,
     note_from_to<notes_body::copy_project_notes_directory>},
    {"POST", "/api/v1/projects/:project_id/notes/directories/move", RouteAccess::device_token,
     note_from_to<notes_body::move_project_notes_directory>},
    {"GET", "/api/v1/inbox", RouteAccess::device_token, get_inbox_messages},
    {"POST", "/api/v1/inbox/send", RouteAccess::device_token, post_send_inbox_message},
    {"POST", "/api/v1/inbox/read", RouteAccess::device_token, post_mark_inbox_messages_read},
    {"POST", "/api/v1/inbox/archive", RouteAccess::device_token, post_archive_inbox_messages},
    {"POST", "/api/v1/inbox/:delivery_id/read", RouteAccess::device_token, post_mark_inbox_read},
    {"POST", "/api/v1/inbox/:delivery_id/archive", RouteAccess::device_token, post_archive_inbox_message},
};

}  // namespace project_routes

// The span points at the constexpr array, which lasts for the whole run of the program, so callers
// may keep it without copying. Its length comes from the array, and a new row needs no change
// here.
std::span<const RemoteRoute> project_route_rows() {
  return project_routes::rows;
}

}  // namespace tessellar::remote
