// Every record a door reads, with its fields in their declared order. The order is the array form's and the order in
// which a missing key is named, so a swap silently puts one value into another field (a secret's value shown as its
// description): each record's keys are checked here against the order its readers promise.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"
#include "records/agents.hpp"
#include "records/comments.hpp"
#include "records/mail.hpp"
#include "records/pi.hpp"
#include "records/projects.hpp"
#include "records/reminders.hpp"
#include "records/remote.hpp"
#include "records/sessions.hpp"
#include "records/skills.hpp"
#include "records/tasks.hpp"
#include "records/workflows.hpp"
#include "remote/remote_project_records.hpp"
#include "remote/remote_records.hpp"
#include "remote/remote_session_records.hpp"
#include "remote/remote_task_records.hpp"

namespace {

using namespace tessellar;

// Holds what a record type says about itself, detached from the type. Records are unrelated C++
// types, so a loop can't walk them directly; reduced to this one shape by declared(), they fit in
// a single table. It carries the name and the key order only, so field types, and whether a field
// may be absent, play no part in the comparison.
struct Declared {
  // Taken from T::json_name, which need not match the C++ type's name: SessionCreateBody, for
  // example, is expected to call itself "SessionCreateInput".
  std::string_view name;
  // Position matters here: index 0 is the first declared field. The views own no text, so the
  // characters behind each key must outlive this vector, including after the value returned by
  // json_fields() is gone. A key type that held its own string inside that value would leave these
  // views dangling.
  std::vector<std::string_view> keys;
};

// Builds the actual side of a row from the record type alone, with no instance and no JSON input.
// T has to offer a static json_name and a static json_fields() whose elements each have a key
// member; a type without them, or one that has been renamed, stops the test from compiling instead
// of failing at run time.
template <class T>
Declared declared() {
  // json::apply hands all the field descriptors to the lambda as one parameter pack, and
  // field.key... expands in pack order inside the braces, so the vector keeps the declared
  // sequence. For TaskTodoInput that gives {"laneId", "description"}. The lambda is generic
  // because descriptors may differ in type from one field to the next. Nothing is sorted or
  // deduplicated on the way; either would hide the very thing being tested.
  return {T::json_name, json::apply([](const auto&... field) { return std::vector<std::string_view>{field.key...}; },
                                    T::json_fields())};
}

// One table row: what the record declares beside what is expected of it. Rows are filled by
// position with no member names, so the member order here has to match the way every row below is
// written.
struct Case {
  // Computed from the record's own declaration while the table is being built, so it follows any
  // change to the record. The other two members are written by hand and do not, which is what
  // makes a change show up.
  Declared actual;
  // The expected json_name, spelled out as a literal. It also labels a key mismatch in the test
  // output.
  std::string_view name;
  // The expected keys, first to last. They are typed out here and not derived from the record,
  // since a list taken from the same declaration would agree with it even after a swap.
  std::vector<std::string_view> keys;
};

// One test covers all the rows, so adding a record means adding a row and no new test. A
// deliberate change to a record's fields needs the matching edit in its row, at the same position.
// A record without a row is not checked here.
TEST(InputFieldOrders, EveryReadRecordDeclaresItsFieldsInTheOrderItsReadersPromise) {
  namespace r = records;
  namespace rm = remote;
  namespace rs = remote::session_routes;
  // Similar records do not share positions, so a row can't be copied from its neighbour unchecked.
  // WorkflowLaneInput starts with "id" and WorkflowLanePatchInput has the same keys without it, so
  // "name" is at index 2 in the first and index 1 in the second. Likewise "message" is at index 3
  // in TaskCommentInput but index 2 in BulkTaskCommentInput. Names may repeat: NotesInput and
  // SessionStopBody both expect "NotesInput" with the single key "notes", so a failure under that
  // name can come from either row.
  const std::vector<Case> cases = {
      // Tasks, todos, files, comments and their anchors.
      {declared<r::TaskUpsertInput>(),
       "TaskUpsertInput",
       {"title", "description", "type", "tags", "status", "priority", "workflowId", "currentLaneId", "assigneeType",
        "assigneeId", "repositoryId", "repositoryIds", "parentTaskId", "whipMaxAttempts", "archived"}},
      {declared<r::BulkTaskUpdateInput>(), "BulkTaskUpdateInput", {"taskIds", "input"}},
      {declared<r::BulkTaskUpdatePatchInput>(),
       "BulkTaskUpdatePatchInput",
       {"status", "priority", "archived", "assigneeType", "assigneeId", "tags"}},
      {declared<r::TaskTodoInput>(), "TaskTodoInput", {"laneId", "description"}},
      {declared<r::TaskAttachmentInput>(), "TaskAttachmentInput", {"fileName", "mediaType", "base64Data", "caption"}},
      {declared<r::TaskFileReferenceInput>(), "TaskFileReferenceInput", {"repositoryId", "relativePath"}},
      {declared<r::TaskCommentInput>(),
       "TaskCommentInput",
       {"author", "originType", "originId", "message", "interruptAgent", "parentCommentId", "repositoryId",
        "relativePath", "absolutePath", "lineStart", "lineEnd", "columnStart", "columnEnd", "selectedText", "anchor",
        "diffAnchor"}},
      {declared<r::TaskCommentUpdateInput>(), "TaskCommentUpdateInput", {"message"}},
      {declared<r::BulkTaskCommentInput>(),
       "BulkTaskCommentInput",
       {"taskIds", "author", "message", "interruptAgent", "originType", "originId"}},
      {declared<r::MarkTaskCommentsReadInput>(), "MarkTaskCommentsReadInput", {"commentIds"}},
      {declared<r::TaskCommentFileAnchor>(),
       "TaskCommentFileAnchor",
       {"repositoryId", "relativePath", "lineStart", "lineEnd", "columnStart", "columnEnd", "selectedText",
        "commitHash", "hasUncommittedChanges"}},
      {declared<r::TaskCommentDomAnchor>(),
       "TaskCommentDomAnchor",
       {"browserSessionId", "url", "pageTitle", "domRevision", "locator", "snapshot"}},
      {declared<r::TaskCommentDomAnchorLocator>(),
       "TaskCommentDomAnchorLocator",
       {"cssPath", "xpath", "role", "accessibleName", "textSnippet", "testId", "ordinalPath"}},
      {declared<r::TaskCommentDomAnchorSnapshot>(),
       "TaskCommentDomAnchorSnapshot",
       {"tagName", "id", "classList", "textPreview", "attributes", "outerHtmlSnippet"}},
      {declared<r::TaskCommentDomAnchorOrdinalSegment>(), "TaskCommentDomAnchorOrdinalSegment", {"tag", "index"}},
      {declared<r::TaskDiffCommentAnchor>(),
       "TaskDiffCommentAnchor",
       {"kind", "repositoryId", "oldPath", "newPath", "side", "oldLineStart", "oldLineEnd", "newLineStart",
        "newLineEnd", "baseCommitHash", "headCommitHash"}},
      // Workflows and schedules.
      {declared<r::TaskScheduleUpsertInput>(),
       "TaskScheduleUpsertInput",
       {"task", "enabled", "oneShot", "overlapPolicy", "trigger"}},
      {declared<r::TaskScheduleEventTrigger>(), "TaskScheduleEventTrigger", {"eventKey"}},
      {declared<r::WorkflowUpsertInput>(), "WorkflowUpsertInput", {"name", "description", "lanes"}},
      {declared<r::WorkflowLaneInput>(),
       "WorkflowLaneInput",
       {"id", "key", "name", "description", "order", "assignedEntityType", "assignedEntityId", "entryPromptTemplate",
        "useSeparateWorktree", "requireUserApprovalOnSuccess", "needsWorkTargetLaneId", "successTransitionType",
        "successTargetLaneId", "failureTransitionType", "failureTargetLaneId"}},
      {declared<r::WorkflowLanePatchInput>(),
       "WorkflowLanePatchInput",
       {"key", "name", "description", "order", "assignedEntityType", "assignedEntityId", "entryPromptTemplate",
        "useSeparateWorktree", "requireUserApprovalOnSuccess", "needsWorkTargetLaneId", "successTransitionType",
        "successTargetLaneId", "failureTransitionType", "failureTargetLaneId"}},
      {declared<r::WorkflowLaneReorderInput>(), "WorkflowLaneReorderInput", {"laneIds"}},
      // Agents, roles, work queues and skills.
      {declared<r::AuthorizationContext>(), "AuthorizationContext", {"actorType", "actorId"}},
      {declared<r::AgentUpsertInput>(),
       "AgentUpsertInput",
       {"name", "description", "systemPrompt", "provider", "model", "roleId", "scope", "projectId", "thinkingLevel",
        "compactionWindow", "policyIds", "directPermissions"}},
      {declared<r::RoleUpsertInput>(),
       "RoleUpsertInput",
       {"name", "description", "systemPrompt", "provider", "model", "thinkingLevel", "capacity", "compactionWindow",
        "policyIds", "directPermissions"}},
      {declared<r::AgentQueueEntryInput>(),
       "AgentQueueEntryInput",
       {"agentId", "sourceType", "sourceTaskId", "sourceWorkflowId", "sourceLaneId", "deliveryMode", "title",
        "message"}},
      {declared<r::RoleQueueEntryInput>(),
       "RoleQueueEntryInput",
       {"roleId", "sourceType", "sourceTaskId", "sourceWorkflowId", "sourceLaneId", "title", "summary", "entryPrompt"}},
      {declared<r::SkillBindingInput>(),
       "SkillBindingInput",
       {"scopeKind", "projectId", "roleId", "agentId", "workflowId", "workflowLaneId"}},
      {declared<r::LocalSkillUpsertInput>(), "LocalSkillUpsertInput", {"name", "slug", "markdownBody"}},
      // Projects, repositories, notes and secrets.
      {declared<r::ProjectUpsertInput>(), "ProjectUpsertInput", {"name", "description", "taskPrefix"}},
      {declared<r::RepositoryUpsertInput>(),
       "RepositoryUpsertInput",
       {"name", "mode", "repositoryPath", "defaultBranch"}},
      {declared<r::RepositoryRemoteInput>(), "RepositoryRemoteInput", {"remoteUrl", "remoteName"}},
      {declared<r::NoteLocation>(), "NoteLocation", {"scope", "repositoryId", "path"}},
      {declared<r::ProjectSecretUpsertInput>(), "ProjectSecretUpsertInput", {"secretKey", "description", "value"}},
      // Mail, channels and remote devices. A group chat's owner is this system's own addition, read last.
      {declared<r::SendMailboxMessageInput>(),
       "SendMailboxMessageInput",
       {"projectId", "taskId", "recipientType", "recipientId", "senderLabel", "body", "priority"}},
      {declared<r::ArchiveMailboxMessagesInput>(), "ArchiveMailboxMessagesInput", {"deliveryIds"}},
      {declared<r::MarkMailboxMessagesReadInput>(), "MarkMailboxMessagesReadInput", {"deliveryIds"}},
      {declared<r::ChannelUpsertInput>(),
       "ChannelUpsertInput",
       {"kind", "name", "enabled", "targetAgentId", "defaultProjectId", "telegram"}},
      {declared<r::TelegramChannelConfigInput>(),
       "TelegramChannelConfigInput",
       {"botToken", "apiBaseUrl", "chatId", "chatTitle", "chatType", "commandsEnabled", "notificationScope",
        "ownerUserId"}},
      {declared<r::RemoteAccessSettingsInput>(),
       "RemoteAccessSettingsInput",
       {"enabled", "useTailscale", "bindHost", "port"}},
      {declared<r::RemotePairingCodeInput>(), "RemotePairingCodeInput", {"label", "platform"}},
      {declared<r::RemotePairingCompleteInput>(),
       "RemotePairingCompleteInput",
       {"code", "label", "platform", "pushToken"}},
      {declared<r::RemotePushTokenInput>(), "RemotePushTokenInput", {"pushToken"}},
      // Reminders, session queries and model limits.
      {declared<r::RemindMeInput>(), "RemindMeInput", {"message", "delaySeconds", "delayMinutes"}},
      {declared<r::SessionManagementQuery>(),
       "SessionManagementQuery",
       {"projectId", "projectSlug", "sessionIds", "query", "status", "taskId", "taskNumber", "workerType", "workerName",
        "hidden", "dismissed", "catalogPresent", "legacyCatalogPresent", "legacyListEntryPresent", "fileExists",
        "limit"}},
      {declared<r::HarnessModelLimitPolicy>(),
       "HarnessModelLimitPolicy",
       {"modelRef", "usageSource", "rules", "updatedAt"}},
      {declared<r::HarnessModelRef>(), "HarnessModelRef", {"provider", "modelId", "api"}},
      {declared<r::HarnessUsageSource>(), "HarnessUsageSource", {"adapter", "scopeKey"}},
      {declared<r::HarnessModelLimitRule>(),
       "HarnessModelLimitRule",
       {"metricKey", "thresholdKind", "thresholdValue", "action"}},
      // The remote API's own bodies.
      {declared<rm::ClientErrorReportInput>(), "ClientErrorReportInput", {"target", "message"}},
      {declared<rm::TaskDependencyInput>(), "TaskDependencyInput", {"blockerTaskId", "blockedTaskId"}},
      {declared<rm::ReassignTaskInput>(), "ReassignTaskInput", {"laneId", "notes"}},
      {declared<rm::NotesInput>(), "NotesInput", {"notes"}},
      {declared<rm::LaneCompletionInput>(), "LaneCompletionInput", {"summary", "notes"}},
      {declared<rm::FailureLaneCompletionInput>(),
       "FailureLaneCompletionInput",
       {"summary", "actuallyFailed", "notes"}},
      {declared<rm::InterventionLaneCompletionInput>(),
       "InterventionLaneCompletionInput",
       {"summary", "actuallyBlocked", "notes"}},
      {declared<rm::DefaultRepositoryInput>(), "DefaultRepositoryInput", {"repositoryId"}},
      {declared<rm::DuplicateWorkflowInput>(), "DuplicateWorkflowInput", {"newName"}},
      {declared<rm::NoteLocationInput>(), "NoteLocationInput", {"location"}},
      {declared<rm::NoteWriteInput>(), "NoteWriteInput", {"location", "markdown"}},
      {declared<rm::NoteCopyMoveInput>(), "NoteCopyMoveInput", {"source", "destination"}},
      {declared<rm::SourceControlSettingsPatchInput>(),
       "SourceControlSettingsPatchInput",
       {"gitUserNameTemplate", "gitEmailTemplate"}},
      {declared<rm::ProjectSourceControlSettingsPatchInput>(),
       "ProjectSourceControlSettingsPatchInput",
       {"projectSlug", "gitUserNameTemplate", "gitEmailTemplate"}},
      {declared<rm::SessionPromptSettingsPatchInput>(), "SessionPromptSettingsPatchInput", {"projectSlug", "template"}},
      {declared<rm::TaskAutomationSettingsPatchInput>(),
       "TaskAutomationSettingsPatchInput",
       {"projectSlug", "autoDispatchOnBlockerCompletion"}},
      {declared<rm::WorkerOverlayPatchInput>(),
       "WorkerOverlayPatchInput",
       {"projectSlug", "workerType", "workerSlug", "prompt"}},
      {declared<rm::ProjectSecretCreateApiInput>(),
       "ProjectSecretCreateApiInput",
       {"projectSlug", "secretKey", "description", "value"}},
      {declared<rm::ProjectSecretPatchApiInput>(),
       "ProjectSecretPatchApiInput",
       {"projectSlug", "description", "value"}},
      {declared<rm::TelegramBotValidationInput>(), "TelegramBotValidationInput", {"botToken", "apiBaseUrl"}},
      {declared<rm::PiRuntimeSettingsPatchInput>(),
       "PiRuntimeSettingsPatchInput",
       {"enableBundledSubagents", "enableBundledProcesses", "extraExtensions", "defaultCompactionWindow"}},
      {declared<rm::PiModelsJsonInput>(), "PiModelsJsonInput", {"content"}},
      {declared<rm::PiProviderApiKeyInput>(), "PiProviderApiKeyInput", {"providerId", "apiKey"}},
      {declared<rm::PiOAuthStartInput>(), "PiOAuthStartInput", {"providerId", "methodId"}},
      {declared<rm::PiOAuthInput>(), "PiOAuthInput", {"value"}},
      {declared<rm::PiLegacyImportInput>(), "PiLegacyImportInput", {"replaceExisting"}},
      {declared<rm::PiLegacyConfigurationImportInput>(),
       "PiLegacyConfigurationImportInput",
       {"importAuth", "importModels"}},
      {declared<rs::SessionCreateBody>(), "SessionCreateInput", {"title", "projectSlug", "agentId"}},
      {declared<rs::SessionMessageBody>(), "SessionMessageInput", {"message", "runId", "sendMode"}},
      {declared<rs::SessionModelBody>(), "SessionModelInput", {"provider", "modelId"}},
      {declared<rs::SessionCompactBody>(), "SessionCompactInput", {"customInstructions"}},
      {declared<rs::SessionStopBody>(), "NotesInput", {"notes"}},
      {declared<rs::RoleInstanceReleaseBody>(), "ReleaseRoleInstanceInput", {"outcome", "errorMessage"}},
  };
  // Both checks are EXPECT and not ASSERT, so a mismatch is recorded and the loop goes on. A
  // single run then lists every record that is out of step, not just the first.
  for (const auto& c : cases) {
    // Ties the row to the intended type when the keys alone can't. ArchiveMailboxMessagesInput and
    // MarkMailboxMessagesReadInput both declare just "deliveryIds", so naming the wrong one in
    // declared<>() would still pass the key check and is caught only here. The views are compared
    // by their text, case included, not by address.
    EXPECT_EQ(c.actual.name, c.name);
    // Vector equality needs the same length and the same key at each index, so a missing, extra,
    // renamed or moved field fails. If ProjectSecretUpsertInput declared secretKey, value,
    // description, the lengths would agree at 3 and index 0 would match, but index 1 would hold
    // "value" against the expected "description". The name is streamed in because the two printed
    // key lists don't say which record they belong to.
    EXPECT_EQ(c.actual.keys, c.keys) << c.name;
  }
}

}  // namespace
