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

using frame::admitted;
using frame::answer;
using frame::param;
using frame::with_body;
using frame::with_query;

// The acting actor of the routes whose bodies check a permission: the device as the user, or the test header's.
template <class F>
RemoteAnswer acting(RemoteCall& call, const ResolvedRemoteAuth& auth, F&& run) {
  auto actor = remote_authorization_context(auth, call.request);
  if (!actor) return std::move(actor.error());
  return run(*actor);
}

core::AppState& app_state(const RemoteCall& call) { return call.context.state(); }

// ---- projects and repositories ------------------------------------------------------------------------------

namespace projects_body = projects::commands;

RemoteAnswer get_projects(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(projects_body::list_projects()); });
}

RemoteAnswer get_project_detail(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(projects_body::get_project(param(call, "project_id"))); });
}

RemoteAnswer post_project_create(RemoteCall& call) {
  return with_body<records::ProjectUpsertInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::create_project(app_state(call), body));
  });
}

RemoteAnswer patch_project_update(RemoteCall& call) {
  return with_body<records::ProjectUpsertInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::update_project(app_state(call), param(call, "project_id"), body));
  });
}

RemoteAnswer delete_project_record(RemoteCall& call) {
  return admitted(call, [&](auto&) {
    return answer(projects_body::delete_project(app_state(call), param(call, "project_id")));
  });
}

RemoteAnswer get_project_repositories(RemoteCall& call) {
  return admitted(call, [&](auto&) {
    return answer(projects_body::list_repositories(OptionalText(param(call, "project_id"))));
  });
}

RemoteAnswer post_project_repository_create(RemoteCall& call) {
  return with_body<records::RepositoryUpsertInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::create_repository(app_state(call), param(call, "project_id"), body));
  });
}

RemoteAnswer post_project_default_repository(RemoteCall& call) {
  return with_body<DefaultRepositoryInput>(call, [&](const auto& body, auto&) {
    return answer(
        projects_body::set_project_default_repository(app_state(call), param(call, "project_id"), body.repository_id));
  });
}

RemoteAnswer get_repositories(RemoteCall& call) {
  return with_query<ProjectScopedQuery>(call, [&](const auto& query, auto&) {
    return answer(projects_body::list_repositories(query.project_id));
  });
}

RemoteAnswer get_repository_detail(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(projects_body::get_repository(param(call, "repository_id"))); });
}

RemoteAnswer patch_repository_update(RemoteCall& call) {
  return with_body<records::RepositoryUpsertInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::update_repository(app_state(call), param(call, "repository_id"), body));
  });
}

RemoteAnswer delete_repository_record(RemoteCall& call) {
  return admitted(call, [&](auto&) {
    return answer(projects_body::delete_repository(app_state(call), param(call, "repository_id")));
  });
}

RemoteAnswer post_repository_attach_remote(RemoteCall& call) {
  return with_body<records::RepositoryRemoteInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::attach_repository_remote(app_state(call), param(call, "repository_id"), body));
  });
}

// ---- notes --------------------------------------------------------------------------------------------------

namespace notes_body = access::commands;

RemoteAnswer get_project_notes_route(RemoteCall& call) {
  return admitted(call, [&](const auto& auth) {
    return acting(call, auth, [&](const AuthorizationContext& actor) {
      return answer(notes_body::list_project_notes(param(call, "project_id"), actor));
    });
  });
}

RemoteAnswer post_project_note_read(RemoteCall& call) {
  return with_body<NoteLocationInput>(call, [&](const auto& body, const auto& auth) {
    return acting(call, auth, [&](const AuthorizationContext& actor) {
      return answer(notes_body::get_project_note(param(call, "project_id"), body.location, actor));
    });
  });
}

RemoteAnswer post_project_note_write(RemoteCall& call) {
  return with_body<NoteWriteInput>(call, [&](const auto& body, const auto& auth) {
    return acting(call, auth, [&](const AuthorizationContext& actor) {
      return answer(
          notes_body::update_project_note(app_state(call), param(call, "project_id"), body.location, body.markdown, actor));
    });
  });
}

// The note and directory routes that take one location.
template <auto Body>
RemoteAnswer note_at(RemoteCall& call) {
  return with_body<NoteLocationInput>(call, [&](const auto& body, const auto& auth) {
    return acting(call, auth, [&](const AuthorizationContext& actor) {
      return answer(Body(app_state(call), param(call, "project_id"), body.location, actor));
    });
  });
}

// The note and directory routes that take a source and a destination.
template <auto Body>
RemoteAnswer note_from_to(RemoteCall& call) {
  return with_body<NoteCopyMoveInput>(call, [&](const auto& body, const auto& auth) {
    return acting(call, auth, [&](const AuthorizationContext& actor) {
      return answer(Body(app_state(call), param(call, "project_id"), body.source, body.destination, actor));
    });
  });
}

// ---- policies -----------------------------------------------------------------------------------------------

namespace access_body = access::commands;

RemoteAnswer get_policies(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(access_body::list_policies(app_state(call), std::nullopt)); });
}

RemoteAnswer get_policy_tessellar_tools(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(access_body::list_tessellar_tools(app_state(call), std::nullopt)); });
}

RemoteAnswer get_policy_detail(RemoteCall& call) {
  return admitted(call, [&](auto&) {
    return answer(access_body::get_policy(app_state(call), param(call, "policy_id"), std::nullopt));
  });
}

// ---- skills -------------------------------------------------------------------------------------------------

namespace skills_body = skills::commands;
using skills_body::SkillCaller;

template <class F>
RemoteAnswer skill_call(RemoteCall& call, const ResolvedRemoteAuth& auth, F&& run) {
  return acting(call, auth, [&](const AuthorizationContext& actor) { return run(SkillCaller::acting(actor)); });
}

RemoteAnswer get_skills(RemoteCall& call) {
  return with_query<IncludeArchivedQuery>(call, [&](const auto& query, const auto& auth) {
    return skill_call(call, auth, [&](const SkillCaller& caller) {
      return answer(skills_body::list_skills(query.include_archived.value_or(false), caller));
    });
  });
}

RemoteAnswer post_skill_create(RemoteCall& call) {
  return with_body<records::LocalSkillUpsertInput>(call, [&](const auto& body, const auto& auth) {
    return skill_call(call, auth, [&](const SkillCaller& caller) {
      return answer(skills_body::create_local_skill(app_state(call), body, caller));
    });
  });
}

RemoteAnswer get_skills_catalog_diagnostics_route(RemoteCall& call) {
  return admitted(call, [&](const auto& auth) {
    return skill_call(call, auth, [&](const SkillCaller& caller) {
      return answer(skills_body::get_skills_catalog_diagnostics(caller));
    });
  });
}

RemoteAnswer post_refresh_external_skills(RemoteCall& call) {
  return admitted(call, [&](const auto& auth) {
    return skill_call(call, auth, [&](const SkillCaller& caller) {
      return answer(skills_body::refresh_external_skills(app_state(call), caller));
    });
  });
}

RemoteAnswer get_skill_detail_route(RemoteCall& call) {
  return admitted(call, [&](const auto& auth) {
    return skill_call(call, auth, [&](const SkillCaller& caller) {
      return answer(skills_body::get_skill(param(call, "skill_id"), caller));
    });
  });
}

RemoteAnswer patch_skill_update(RemoteCall& call) {
  return with_body<records::LocalSkillUpsertInput>(call, [&](const auto& body, const auto& auth) {
    return skill_call(call, auth, [&](const SkillCaller& caller) {
      return answer(skills_body::update_local_skill(app_state(call), param(call, "skill_id"), body, caller));
    });
  });
}

// Delete, archive and unarchive: the skill in the path and the state.
template <auto Body>
RemoteAnswer skill_by_id(RemoteCall& call) {
  return admitted(call, [&](const auto& auth) {
    return skill_call(call, auth, [&](const SkillCaller& caller) {
      return answer(Body(app_state(call), param(call, "skill_id"), caller));
    });
  });
}

RemoteAnswer post_skill_bindings(RemoteCall& call) {
  return with_body<std::vector<records::SkillBindingInput>>(call, [&](const auto& body, const auto& auth) {
    return skill_call(call, auth, [&](const SkillCaller& caller) {
      return answer(skills_body::set_skill_bindings(app_state(call), param(call, "skill_id"), body, caller));
    });
  });
}

RemoteAnswer get_workflow_skill_links_route(RemoteCall& call) {
  return admitted(call, [&](const auto& auth) {
    return skill_call(call, auth, [&](const SkillCaller& caller) {
      return answer(skills_body::get_workflow_skill_links(param(call, "workflow_id"), caller));
    });
  });
}

// ---- workflows ----------------------------------------------------------------------------------------------

namespace workflows_body = workflows::commands;

RemoteAnswer get_workflows(RemoteCall& call) {
  return with_query<IncludeArchivedQuery>(call, [&](const auto& query, auto&) {
    return answer(workflows_body::list_workflows(query.include_archived.value_or(false)));
  });
}

RemoteAnswer post_workflow_create(RemoteCall& call) {
  return with_body<records::WorkflowUpsertInput>(call, [&](const auto& body, auto&) {
    return answer(workflows_body::create_workflow(app_state(call), body));
  });
}

RemoteAnswer post_validate_workflow(RemoteCall& call) {
  return with_body<records::WorkflowUpsertInput>(
      call, [&](const auto& body, auto&) { return answer(workflows_body::validate_workflow(body)); });
}

RemoteAnswer get_workflow_detail(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(workflows_body::get_workflow(param(call, "workflow_id"))); });
}

RemoteAnswer patch_workflow_update(RemoteCall& call) {
  return with_body<records::WorkflowUpsertInput>(call, [&](const auto& body, auto&) {
    return answer(workflows_body::update_workflow(app_state(call), param(call, "workflow_id"), body));
  });
}

RemoteAnswer delete_workflow_record(RemoteCall& call) {
  return admitted(call, [&](auto&) {
    return answer(workflows_body::delete_workflow(app_state(call), param(call, "workflow_id")));
  });
}

RemoteAnswer get_workflow_delete_impact(RemoteCall& call) {
  return admitted(call, [&](auto&) {
    return answer(workflows_body::get_workflow_delete_impact(param(call, "workflow_id")));
  });
}

RemoteAnswer post_archive_workflow(RemoteCall& call) {
  return admitted(call, [&](auto&) {
    return answer(workflows_body::archive_workflow(app_state(call), param(call, "workflow_id")));
  });
}

RemoteAnswer post_duplicate_workflow(RemoteCall& call) {
  return with_body<DuplicateWorkflowInput>(call, [&](const auto& body, auto&) {
    return answer(workflows_body::duplicate_workflow(app_state(call), param(call, "workflow_id"), body.new_name));
  });
}

RemoteAnswer post_workflow_lane_create(RemoteCall& call) {
  return with_body<records::WorkflowLaneInput>(call, [&](const auto& body, auto&) {
    return answer(workflows_body::add_workflow_lane(app_state(call), param(call, "workflow_id"), body));
  });
}

RemoteAnswer post_workflow_lane_reorder(RemoteCall& call) {
  return with_body<records::WorkflowLaneReorderInput>(call, [&](const auto& body, auto&) {
    return answer(workflows_body::reorder_workflow_lanes(app_state(call), param(call, "workflow_id"), body));
  });
}

RemoteAnswer patch_workflow_lane(RemoteCall& call) {
  return with_body<records::WorkflowLanePatchInput>(call, [&](const auto& body, auto&) {
    return answer(workflows_body::update_workflow_lane(app_state(call), param(call, "workflow_id"),
                                                       param(call, "lane_id"), body));
  });
}

RemoteAnswer delete_workflow_lane(RemoteCall& call) {
  return admitted(call, [&](auto&) {
    return answer(
        workflows_body::delete_workflow_lane(app_state(call), param(call, "workflow_id"), param(call, "lane_id")));
  });
}

// ---- channels -----------------------------------------------------------------------------------------------

namespace channel_body = channels::commands;

RemoteAnswer get_channels(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(channel_body::list_channels()); });
}

RemoteAnswer post_channel_create(RemoteCall& call) {
  return with_body<records::ChannelUpsertInput>(
      call, [&](const auto& body, auto&) { return answer(channel_body::create_channel(call.context.app, body)); });
}

RemoteAnswer get_channel_detail(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(channel_body::get_channel(param(call, "channel_id"))); });
}

RemoteAnswer patch_channel_update(RemoteCall& call) {
  return with_body<records::ChannelUpsertInput>(call, [&](const auto& body, auto&) {
    return answer(channel_body::update_channel(call.context.app, param(call, "channel_id"), body));
  });
}

RemoteAnswer delete_channel_record(RemoteCall& call) {
  return admitted(call, [&](auto&) {
    auto deleted = channel_body::delete_channel(call.context.app, param(call, "channel_id"));
    if (!deleted) return answer(deleted);
    RemoteAnswer none;
    none.status = 204;
    return none;
  });
}

RemoteAnswer get_channel_activity(RemoteCall& call) {
  return with_query<LimitQuery>(call, [&](const auto& query, auto&) {
    return answer(channel_body::list_channel_activity(param(call, "channel_id"), query.limit));
  });
}

// A 401 here would read as a dead device token; the Bot API's refusal of the bot token is the client's input fault.
template <class T>
RemoteAnswer telegram_answer(const std::expected<T, std::string>& result) {
  if (result) return answer(result);
  const unsigned status = command_error_status(result.error());
  return error_answer(status == 401 ? 400 : status, result.error());
}

RemoteAnswer post_validate_telegram_bot(RemoteCall& call) {
  return with_body<TelegramBotValidationInput>(call, [&](const auto& body, auto&) {
    return telegram_answer(channel_body::validate_telegram_bot(call.context.app, body.bot_token.value, body.api_base_url));
  });
}

RemoteAnswer post_list_telegram_chat_candidates(RemoteCall& call) {
  return with_body<TelegramBotValidationInput>(call, [&](const auto& body, auto&) {
    return telegram_answer(
        channel_body::list_telegram_chat_candidates(call.context.app, body.bot_token.value, body.api_base_url));
  });
}

// ---- inbox --------------------------------------------------------------------------------------------------

namespace mail_body = mail::commands;

RemoteAnswer get_inbox_messages(RemoteCall& call) {
  return with_query<InboxListQuery>(call, [&](const auto& query, auto&) {
    return answer(mail_body::list_inbox_messages(query.project_id, query.include_archived.value_or(false)), 500);
  });
}

RemoteAnswer post_send_inbox_message(RemoteCall& call) {
  return with_body<records::SendMailboxMessageInput>(call, [&](const auto& body, auto&) {
    // A database that does not open is the server's failure; everything the send refuses is the request's.
    if (auto db = core::open_connection(); !db) return error_answer(500, db.error());
    return answer(mail_body::send_mailbox_message(call.context.app, body), 400);
  });
}

RemoteAnswer post_mark_inbox_messages_read(RemoteCall& call) {
  return with_body<records::MarkMailboxMessagesReadInput>(call, [&](const auto& body, auto&) {
    return answer(mail_body::mark_mailbox_messages_read(call.context.app, body));
  });
}

RemoteAnswer post_archive_inbox_messages(RemoteCall& call) {
  return with_body<records::ArchiveMailboxMessagesInput>(call, [&](const auto& body, auto&) {
    return answer(mail_body::archive_mailbox_messages(call.context.app, body));
  });
}

// One delivery through the bulk body: a delivery that is not the user's or already done changes nothing and is
// announced to nobody.
RemoteAnswer post_mark_inbox_read(RemoteCall& call) {
  return admitted(call, [&](auto&) {
    records::MarkMailboxMessagesReadInput input;
    input.delivery_ids = std::vector<std::string>{param(call, "delivery_id")};
    return answer(mail_body::mark_mailbox_messages_read(call.context.app, input), 500);
  });
}

RemoteAnswer post_archive_inbox_message(RemoteCall& call) {
  return admitted(call, [&](auto&) {
    records::ArchiveMailboxMessagesInput input;
    input.delivery_ids = std::vector<std::string>{param(call, "delivery_id")};
    return answer(mail_body::archive_mailbox_messages(call.context.app, input), 500);
  });
}

// ---- settings -----------------------------------------------------------------------------------------------

RemoteAnswer get_global_source_control_settings(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(projects_body::get_source_control_settings()); });
}

RemoteAnswer patch_global_source_control_settings(RemoteCall& call) {
  return with_body<SourceControlSettingsPatchInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::update_source_control_settings(body.git_user_name_template, body.git_email_template));
  });
}

RemoteAnswer get_project_session_prompt_settings(RemoteCall& call) {
  return with_query<ProjectSlugQuery>(call, [&](const auto& query, auto&) {
    return answer(projects_body::get_session_prompt_settings(query.project_slug));
  });
}

RemoteAnswer patch_project_session_prompt_settings(RemoteCall& call) {
  return with_body<SessionPromptSettingsPatchInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::update_session_prompt_settings(body.project_slug, body.template_text));
  });
}

RemoteAnswer get_project_task_automation_settings(RemoteCall& call) {
  return with_query<ProjectSlugQuery>(call, [&](const auto& query, auto&) {
    return answer(projects_body::get_task_automation_settings(query.project_slug));
  });
}

RemoteAnswer patch_project_task_automation_settings(RemoteCall& call) {
  return with_body<TaskAutomationSettingsPatchInput>(call, [&](const auto& body, auto&) {
    return answer(
        projects_body::update_task_automation_settings(body.project_slug, body.auto_dispatch_on_blocker_completion));
  });
}

RemoteAnswer get_project_source_control_settings(RemoteCall& call) {
  return with_query<ProjectSlugQuery>(call, [&](const auto& query, auto&) {
    return answer(projects_body::get_project_source_control_settings(query.project_slug));
  });
}

RemoteAnswer patch_project_source_control_settings(RemoteCall& call) {
  return with_body<ProjectSourceControlSettingsPatchInput>(call, [&](const auto& body, auto&) {
    return answer(projects_body::update_project_source_control_settings(body.project_slug, body.git_user_name_template,
                                                                        body.git_email_template));
  });
}

RemoteAnswer get_worker_overlay_settings(RemoteCall& call) {
  return with_query<WorkerOverlayQuery>(call, [&](const auto& query, auto&) {
    return answer(projects_body::get_worker_overlay(query.project_slug, query.worker_type, query.worker_slug));
  });
}

RemoteAnswer patch_worker_overlay_settings(RemoteCall& call) {
  return with_body<WorkerOverlayPatchInput>(call, [&](const auto& body, auto&) {
    return answer(
        projects_body::update_worker_overlay(body.project_slug, body.worker_type, body.worker_slug, body.prompt));
  });
}

// ---- secrets ------------------------------------------------------------------------------------------------

// One line per listing, naming the device and how long the store took; never a value.
RemoteAnswer get_project_secrets_settings(RemoteCall& call) {
  return with_query<ProjectSecretQuery>(call, [&](const auto& query, const ResolvedRemoteAuth& auth) {
    const auto started = std::chrono::steady_clock::now();
    auto secrets = projects_body::get_project_secrets(query.project_slug);
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (secrets) {
      app_state(call).log(
          "info", "remote.api.project_secrets.load",
          fmt::format("device={} project_slug={} availability={} secret_count={} duration_ms={:.1f} debug_stats={}",
                      auth.device.label, secrets->project_slug, secrets->availability.status, secrets->secrets.size(),
                      elapsed, secrets->debug_stats ? json::to_text(*secrets->debug_stats) : std::string("null")));
    } else {
      app_state(call).log("error", "remote.api.project_secrets.load",
                          fmt::format("device={} requested_project_slug={} duration_ms={:.1f} error={}",
                                      auth.device.label, query.project_slug.value_or("(default)"), elapsed,
                                      secrets.error()));
    }
    return answer(secrets);
  });
}

RemoteAnswer post_project_secret_settings(RemoteCall& call) {
  return with_body<ProjectSecretCreateApiInput>(call, [&](const auto& body, auto&) {
    records::ProjectSecretUpsertInput input;
    input.secret_key = body.secret_key;
    input.value = body.value;
    input.description = body.description;
    return answer(projects_body::create_project_secret(body.project_slug, input));
  });
}

RemoteAnswer patch_project_secret_settings(RemoteCall& call) {
  return with_body<ProjectSecretPatchApiInput>(call, [&](const auto& body, auto&) {
    records::ProjectSecretUpsertInput input;
    input.secret_key = param(call, "secret_key");
    input.value = body.value;
    input.description = body.description;
    return answer(projects_body::update_project_secret(body.project_slug, input));
  });
}

RemoteAnswer delete_project_secret_settings(RemoteCall& call) {
  return with_query<ProjectSecretQuery>(call, [&](const auto& query, auto&) {
    return answer(projects_body::delete_project_secret(query.project_slug, param(call, "secret_key")));
  });
}

// ---- the Pi harness -----------------------------------------------------------------------------------------

// The desktop window reloads its setup page on this event; paired devices read the answer instead.
void emit_pi_setup_change(const core::AppHandle& app, std::string_view reason, const nlohmann::json& details) {
  nlohmann::json detail{{"reason", reason}};
  if (details.is_object()) {
    for (const auto& [key, value] : details.items()) detail[key] = value;
  }
  (void)core::emit_window_event(app, "tessellar:pi-setup-change", json::JsonValue(std::move(detail)));
}

// A change that succeeded is logged and announced; a failed one leaves neither.
template <class T>
RemoteAnswer announced(RemoteCall& call, const std::expected<T, std::string>& result, std::string_view reason,
                       const std::string& message, const nlohmann::json& details = nullptr) {
  if (result) {
    app_state(call).log("info", std::string(reason), message);
    emit_pi_setup_change(call.context.app, reason, details);
  }
  return answer(result);
}

RemoteAnswer get_pi_model_catalog(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(pi::commands::list_pi_models(app_state(call))); });
}

RemoteAnswer get_pi_setup_state_route(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(pi::get_pi_setup_state()); });
}

RemoteAnswer get_pi_models_json_route(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(pi::get_models_json()); });
}

RemoteAnswer post_pi_models_json_route(RemoteCall& call) {
  return with_body<PiModelsJsonInput>(call, [&](const auto& body, auto&) {
    return announced(call, pi::save_models_json(body.content), "pi.setup.models.saved",
                     "Saved Tessellar-managed Pi models.json from the remote API");
  });
}

RemoteAnswer post_pi_provider_api_key_route(RemoteCall& call) {
  return with_body<PiProviderApiKeyInput>(call, [&](const auto& body, auto&) {
    // The key goes to the store only: not to the log, the event or the answer.
    return announced(call, pi::set_provider_api_key(body.provider_id, body.api_key.value), "pi.setup.api_key.saved",
                     "Saved Tessellar-managed API key for provider " + body.provider_id + " from the remote API",
                     nlohmann::json{{"providerId", body.provider_id}});
  });
}

// The desktop body removes the credential, clears a finished sign-in flow of the provider, logs and announces.
RemoteAnswer delete_pi_provider_credential_route(RemoteCall& call) {
  return admitted(call, [&](auto&) {
    return answer(harness::commands::remove_pi_provider_credential(call.context.app, param(call, "provider_id"),
                                                                   " from the remote API"));
  });
}

RemoteAnswer post_pi_legacy_import_route(RemoteCall& call) {
  return with_body<PiLegacyImportInput>(call, [&](const auto& body, auto&) {
    return announced(call, pi::import_legacy_config(body.replace_existing.value_or(false)), "pi.setup.legacy.imported",
                     "Imported legacy ~/.pi/agent config into Tessellar-managed Pi storage from the remote API");
  });
}

RemoteAnswer post_pi_legacy_dismiss_route(RemoteCall& call) {
  return admitted(call, [&](auto&) {
    return announced(call, pi::dismiss_legacy_import(), "pi.setup.legacy.dismissed",
                     "Dismissed the legacy Pi import prompt for Tessellar-managed Pi setup from the remote API");
  });
}

RemoteAnswer post_legacy_pi_configuration_import_route(RemoteCall& call) {
  return with_body<PiLegacyConfigurationImportInput>(call, [&](const auto& body, auto&) {
    return answer(pi::import_legacy_pi_configuration(body.import_auth, body.import_models));
  });
}

RemoteAnswer get_pi_runtime_settings_route(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(harness::get_pi_runtime_settings()); });
}

RemoteAnswer patch_pi_runtime_settings_route(RemoteCall& call) {
  return with_body<PiRuntimeSettingsPatchInput>(call, [&](const auto& body, auto&) {
    return announced(call,
                     harness::commands::update_pi_runtime_settings(body.enable_bundled_subagents,
                                                                   body.enable_bundled_processes, body.extra_extensions,
                                                                   body.default_compaction_window),
                     "pi.runtime.settings.saved", "Saved Tessellar-managed Harness runtime settings from the remote API");
  });
}

// ---- provider sign-in ---------------------------------------------------------------------------------------

RemoteAnswer get_pi_oauth_flow_route(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(std::expected<std::optional<records::PiOAuthFlowState>, std::string>(harness::get_flow_state())); });
}

// The device that starts a flow opens the sign-in page itself: the desktop machine opens no browser for it.
RemoteAnswer post_pi_oauth_start_route(RemoteCall& call) {
  return with_body<PiOAuthStartInput>(call, [&](const auto& body, auto&) {
    return answer(harness::start_flow(call.context.app, body.provider_id, body.method_id,
                                      harness::PiOAuthBrowserLaunchMode::ClientManaged));
  });
}

RemoteAnswer post_pi_oauth_input_route(RemoteCall& call) {
  return with_body<PiOAuthInput>(
      call, [&](const auto& body, auto&) { return answer(harness::submit_flow_input(call.context.app, body.value)); });
}

RemoteAnswer post_pi_oauth_cancel_route(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(harness::cancel_flow(call.context.app)); });
}

RemoteAnswer post_pi_oauth_dismiss_route(RemoteCall& call) {
  return admitted(call, [&](auto&) { return answer(harness::dismiss_flow(call.context.app)); });
}

constexpr NamedRouteHandler handlers[] = {
    {"get_projects", get_projects},
    {"get_project_detail", get_project_detail},
    {"post_project_create", post_project_create},
    {"patch_project_update", patch_project_update},
    {"delete_project_record", delete_project_record},
    {"get_project_repositories", get_project_repositories},
    {"post_project_repository_create", post_project_repository_create},
    {"post_project_default_repository", post_project_default_repository},
    {"get_repositories", get_repositories},
    {"get_repository_detail", get_repository_detail},
    {"patch_repository_update", patch_repository_update},
    {"delete_repository_record", delete_repository_record},
    {"post_repository_attach_remote", post_repository_attach_remote},
    {"get_project_notes_route", get_project_notes_route},
    {"post_project_note_read", post_project_note_read},
    {"post_project_note_write", post_project_note_write},
    {"post_project_note_delete", note_at<notes_body::delete_project_note>},
    {"post_project_note_copy", note_from_to<notes_body::copy_project_note>},
    {"post_project_note_move", note_from_to<notes_body::move_project_note>},
    {"post_project_notes_directory_create", note_at<notes_body::create_project_notes_directory>},
    {"post_project_notes_directory_delete", note_at<notes_body::delete_project_notes_directory>},
    {"post_project_notes_directory_copy", note_from_to<notes_body::copy_project_notes_directory>},
    {"post_project_notes_directory_move", note_from_to<notes_body::move_project_notes_directory>},
    {"get_policies", get_policies},
    {"get_policy_tessellar_tools", get_policy_tessellar_tools},
    {"get_policy_detail", get_policy_detail},
    {"get_skills", get_skills},
    {"post_skill_create", post_skill_create},
    {"get_skills_catalog_diagnostics_route", get_skills_catalog_diagnostics_route},
    {"post_refresh_external_skills", post_refresh_external_skills},
    {"get_skill_detail_route", get_skill_detail_route},
    {"patch_skill_update", patch_skill_update},
    {"delete_skill_record", skill_by_id<skills_body::delete_local_skill>},
    {"post_archive_skill", skill_by_id<skills_body::archive_local_skill>},
    {"post_unarchive_skill", skill_by_id<skills_body::unarchive_local_skill>},
    {"post_skill_bindings", post_skill_bindings},
    {"get_workflow_skill_links_route", get_workflow_skill_links_route},
    {"get_workflows", get_workflows},
    {"post_workflow_create", post_workflow_create},
    {"post_validate_workflow", post_validate_workflow},
    {"get_workflow_detail", get_workflow_detail},
    {"patch_workflow_update", patch_workflow_update},
    {"delete_workflow_record", delete_workflow_record},
    {"get_workflow_delete_impact", get_workflow_delete_impact},
    {"post_archive_workflow", post_archive_workflow},
    {"post_duplicate_workflow", post_duplicate_workflow},
    {"post_workflow_lane_create", post_workflow_lane_create},
    {"post_workflow_lane_reorder", post_workflow_lane_reorder},
    {"patch_workflow_lane", patch_workflow_lane},
    {"delete_workflow_lane", delete_workflow_lane},
    {"get_channels", get_channels},
    {"post_channel_create", post_channel_create},
    {"get_channel_detail", get_channel_detail},
    {"patch_channel_update", patch_channel_update},
    {"delete_channel_record", delete_channel_record},
    {"get_channel_activity", get_channel_activity},
    {"post_validate_telegram_bot", post_validate_telegram_bot},
    {"post_list_telegram_chat_candidates", post_list_telegram_chat_candidates},
    {"get_inbox_messages", get_inbox_messages},
    {"post_send_inbox_message", post_send_inbox_message},
    {"post_mark_inbox_messages_read", post_mark_inbox_messages_read},
    {"post_archive_inbox_messages", post_archive_inbox_messages},
    {"post_mark_inbox_read", post_mark_inbox_read},
    {"post_archive_inbox_message", post_archive_inbox_message},
    {"get_global_source_control_settings", get_global_source_control_settings},
    {"patch_global_source_control_settings", patch_global_source_control_settings},
    {"get_project_session_prompt_settings", get_project_session_prompt_settings},
    {"patch_project_session_prompt_settings", patch_project_session_prompt_settings},
    {"get_project_task_automation_settings", get_project_task_automation_settings},
    {"patch_project_task_automation_settings", patch_project_task_automation_settings},
    {"get_project_source_control_settings", get_project_source_control_settings},
    {"patch_project_source_control_settings", patch_project_source_control_settings},
    {"get_worker_overlay_settings", get_worker_overlay_settings},
    {"patch_worker_overlay_settings", patch_worker_overlay_settings},
    {"get_project_secrets_settings", get_project_secrets_settings},
    {"post_project_secret_settings", post_project_secret_settings},
    {"patch_project_secret_settings", patch_project_secret_settings},
    {"delete_project_secret_settings", delete_project_secret_settings},
    {"get_pi_model_catalog", get_pi_model_catalog},
    {"get_pi_setup_state_route", get_pi_setup_state_route},
    {"get_pi_models_json_route", get_pi_models_json_route},
    {"post_pi_models_json_route", post_pi_models_json_route},
    {"post_pi_provider_api_key_route", post_pi_provider_api_key_route},
    {"delete_pi_provider_credential_route", delete_pi_provider_credential_route},
    {"post_pi_legacy_import_route", post_pi_legacy_import_route},
    {"post_pi_legacy_dismiss_route", post_pi_legacy_dismiss_route},
    {"post_legacy_pi_configuration_import_route", post_legacy_pi_configuration_import_route},
    {"get_pi_runtime_settings_route", get_pi_runtime_settings_route},
    {"patch_pi_runtime_settings_route", patch_pi_runtime_settings_route},
    {"get_pi_oauth_flow_route", get_pi_oauth_flow_route},
    {"post_pi_oauth_start_route", post_pi_oauth_start_route},
    {"post_pi_oauth_input_route", post_pi_oauth_input_route},
    {"post_pi_oauth_cancel_route", post_pi_oauth_cancel_route},
    {"post_pi_oauth_dismiss_route", post_pi_oauth_dismiss_route},
};

}  // namespace project_routes

std::span<const NamedRouteHandler> project_route_handlers() { return project_routes::handlers; }

}  // namespace tessellar::remote
