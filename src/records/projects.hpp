/*
 * Defines plain value records, each with a JSON name and a list that ties JSON keys to members,
 * and one function that pages secret metadata. Larger records hold smaller ones by value: a
 * project its repositories, a secrets listing its availability and metadata, a notes tree its
 * roots and their nested entries. Copying or comparing a record therefore covers everything inside
 * it. The records do not check what they are given: words such as a scope or a status are ordinary
 * strings, and the allowed ones are stated in comments.
 */
#pragma once
// Projects and their repositories, the per-project settings, project secrets and project notes,
// with the inputs that create and change them. Every optional key is written as null except
// `children` of a note entry and `debugStats` of a secrets listing, which are left out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "json/value.hpp"
#include "records/secret_text.hpp"

namespace tessellar::records {

// ---- projects and repositories ------------------------------------------------------------------

struct ProjectSummary {
  // The id and the slug are separate strings, and other records here refer to a project by one or
  // the other: RepositoryRecord holds project_id, the settings records hold project_slug. Both are
  // std::string, so the compiler does not notice if they are swapped.
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::string task_prefix;
  std::optional<std::string> default_repository_id;
  // Times are kept as text here. Equality compares the characters, so the same moment spelled in
  // two ways makes two unequal records.
  std::string created_at;
  std::string updated_at;

  // Compares member by member in the order of declaration, and a member added later is included
  // without a change here. Its type needs an == of its own, or this operator becomes deleted.
  friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;

  static constexpr std::string_view json_name = "ProjectSummary";
  static constexpr auto json_fields() {
    // The JSON key is the string and the member is found through its pointer, so renaming
    // task_prefix in C++ leaves "taskPrefix" as it is. A new member is not part of the JSON until
    // it gets an entry here.
    return json::FieldList{
        json::field("id", &ProjectSummary::id),
        json::field("slug", &ProjectSummary::slug),
        json::field("name", &ProjectSummary::name),
        json::field("description", &ProjectSummary::description),
        json::field("taskPrefix", &ProjectSummary::task_prefix),
        json::field("defaultRepositoryId", &ProjectSummary::default_repository_id),
        json::field("createdAt", &ProjectSummary::created_at),
        json::field("updatedAt", &ProjectSummary::updated_at),
    };
  }
};

struct RepositoryRecord {
  std::string id;
  std::string project_id;
  std::string slug;
  std::string name;
  std::optional<std::string> repository_path;
  // Tied to source_kind below: both are set or both are null. A repository without a source is
  // written with "sourcePath":null and "sourceKind":null, so code that changes one has to change
  // the other.
  std::optional<std::string> source_path;
  // "remote" or "local"; null exactly when `source_path` is null.
  std::optional<std::string> source_kind;
  std::optional<std::string> mode;
  std::optional<std::string> default_branch;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const RepositoryRecord&, const RepositoryRecord&) = default;

  static constexpr std::string_view json_name = "RepositoryRecord";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &RepositoryRecord::id),
        json::field("projectId", &RepositoryRecord::project_id),
        json::field("slug", &RepositoryRecord::slug),
        json::field("name", &RepositoryRecord::name),
        json::field("repositoryPath", &RepositoryRecord::repository_path),
        json::field("sourcePath", &RepositoryRecord::source_path),
        json::field("sourceKind", &RepositoryRecord::source_kind),
        json::field("mode", &RepositoryRecord::mode),
        json::field("defaultBranch", &RepositoryRecord::default_branch),
        json::field("createdAt", &RepositoryRecord::created_at),
        json::field("updatedAt", &RepositoryRecord::updated_at),
    };
  }
};

// Repeats the fields of ProjectSummary and adds the repositories. The two structs share no base,
// so a key meant for both has to be added to both, in the members and in the field list.
struct ProjectDetail {
  std::string id;
  std::string slug;
  std::string name;
  std::optional<std::string> description;
  std::string task_prefix;
  // An id in text form, not a link into `repositories`: nothing in this type makes sure that the
  // list has an entry with that id, or that the id is set when the list has entries.
  std::optional<std::string> default_repository_id;
  // Full records, not ids. Equality compares them in order, so the same repositories listed in
  // another order make the details unequal.
  std::vector<RepositoryRecord> repositories;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const ProjectDetail&, const ProjectDetail&) = default;

  static constexpr std::string_view json_name = "ProjectDetail";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &ProjectDetail::id),
        json::field("slug", &ProjectDetail::slug),
        json::field("name", &ProjectDetail::name),
        json::field("description", &ProjectDetail::description),
        json::field("taskPrefix", &ProjectDetail::task_prefix),
        json::field("defaultRepositoryId", &ProjectDetail::default_repository_id),
        json::field("repositories", &ProjectDetail::repositories),
        json::field("createdAt", &ProjectDetail::created_at),
        json::field("updatedAt", &ProjectDetail::updated_at),
    };
  }
};

// Has neither id nor slug, so the project to be changed has to be named outside this record. The
// same goes for the times, which a sender cannot set through it.
struct ProjectUpsertInput {
  std::string name;
  // An optional has one empty state: once read, null holds no more than "no description given". An
  // empty string is a different value and stays one.
  std::optional<std::string> description;
  std::string task_prefix;

  friend bool operator==(const ProjectUpsertInput&, const ProjectUpsertInput&) = default;

  static constexpr std::string_view json_name = "ProjectUpsertInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("name", &ProjectUpsertInput::name),
        json::field("description", &ProjectUpsertInput::description),
        json::field("taskPrefix", &ProjectUpsertInput::task_prefix),
    };
  }
};

// Carries no project id and no repository id, so both have to come from elsewhere. The source
// fields of RepositoryRecord have no counterpart here either.
struct RepositoryUpsertInput {
  std::string name;
  std::optional<std::string> repository_path;
  std::optional<std::string> default_branch;
  std::optional<std::string> mode;

  friend bool operator==(const RepositoryUpsertInput&, const RepositoryUpsertInput&) = default;

  static constexpr std::string_view json_name = "RepositoryUpsertInput";
  static constexpr auto json_fields() {
    // The order differs from the members: "mode" is second here but last in the struct. Brace
    // initialisation follows the struct, so its second value is repository_path, not mode.
    return json::FieldList{
        json::field("name", &RepositoryUpsertInput::name),
        json::field("mode", &RepositoryUpsertInput::mode),
        json::field("repositoryPath", &RepositoryUpsertInput::repository_path),
        json::field("defaultBranch", &RepositoryUpsertInput::default_branch),
    };
  }
};

struct RepositoryRemoteInput {
  std::string remote_url;
  // May be null, while the URL is a plain string. The record puts no default name in its place, so
  // the code that uses the input has to handle null.
  std::optional<std::string> remote_name;

  friend bool operator==(const RepositoryRemoteInput&, const RepositoryRemoteInput&) = default;

  static constexpr std::string_view json_name = "RepositoryRemoteInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("remoteUrl", &RepositoryRemoteInput::remote_url),
        json::field("remoteName", &RepositoryRemoteInput::remote_name),
    };
  }
};

// ---- project settings ---------------------------------------------------------------------------

struct SessionPromptToken {
  std::string token;
  std::string description;

  friend bool operator==(const SessionPromptToken&, const SessionPromptToken&) = default;

  static constexpr std::string_view json_name = "SessionPromptToken";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("token", &SessionPromptToken::token),
        json::field("description", &SessionPromptToken::description),
    };
  }
};

struct ProjectSessionPromptSettings {
  std::string project_slug;
  // Called template_text since `template` is a reserved word in C++; the JSON key below is still
  // "template".
  std::string template_text;
  // Sent next to the current text, so a reader can compare the two or go back to the default
  // without a second request. Neither is optional, so the record has no null to mean "uses the
  // default".
  std::string default_template;
  std::vector<SessionPromptToken> available_tokens;
  // Optional, unlike the times of a project: settings can be described without any time of change,
  // and the key is then written as null.
  std::optional<std::string> updated_at;

  friend bool operator==(const ProjectSessionPromptSettings&, const ProjectSessionPromptSettings&) = default;

  static constexpr std::string_view json_name = "ProjectSessionPromptSettings";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("projectSlug", &ProjectSessionPromptSettings::project_slug),
        json::field("template", &ProjectSessionPromptSettings::template_text),
        json::field("defaultTemplate", &ProjectSessionPromptSettings::default_template),
        json::field("availableTokens", &ProjectSessionPromptSettings::available_tokens),
        json::field("updatedAt", &ProjectSessionPromptSettings::updated_at),
    };
  }
};

// The same settings as ProjectSourceControlSettings but without a project slug, so a value of this
// type does not say which project, if any, it belongs to.
struct SourceControlSettings {
  // Null and an empty string are different values here, in equality as well as in JSON. Code that
  // fills or reads a template should not turn one into the other.
  std::optional<std::string> git_user_name_template;
  std::optional<std::string> git_email_template;
  std::optional<std::string> updated_at;

  friend bool operator==(const SourceControlSettings&, const SourceControlSettings&) = default;

  static constexpr std::string_view json_name = "SourceControlSettings";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("gitUserNameTemplate", &SourceControlSettings::git_user_name_template),
        json::field("gitEmailTemplate", &SourceControlSettings::git_email_template),
        json::field("updatedAt", &SourceControlSettings::updated_at),
    };
  }
};

struct ProjectSourceControlSettings {
  // The one member that SourceControlSettings lacks. The types are otherwise alike but unrelated
  // in C++, so one does not convert to the other and the fields have to be copied one by one.
  std::string project_slug;
  std::optional<std::string> git_user_name_template;
  std::optional<std::string> git_email_template;
  std::optional<std::string> updated_at;

  friend bool operator==(const ProjectSourceControlSettings&, const ProjectSourceControlSettings&) = default;

  static constexpr std::string_view json_name = "ProjectSourceControlSettings";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("projectSlug", &ProjectSourceControlSettings::project_slug),
        json::field("gitUserNameTemplate", &ProjectSourceControlSettings::git_user_name_template),
        json::field("gitEmailTemplate", &ProjectSourceControlSettings::git_email_template),
        json::field("updatedAt", &ProjectSourceControlSettings::updated_at),
    };
  }
};

struct ProjectTaskAutomationSettings {
  std::string project_slug;
  // Starts as false, so the automation is off in a record that nobody filled in. Without the
  // initialiser a default-initialised record would hold an indeterminate bool.
  bool auto_dispatch_on_blocker_completion = false;
  std::optional<std::string> updated_at;

  friend bool operator==(const ProjectTaskAutomationSettings&, const ProjectTaskAutomationSettings&) = default;

  static constexpr std::string_view json_name = "ProjectTaskAutomationSettings";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("projectSlug", &ProjectTaskAutomationSettings::project_slug),
        json::field("autoDispatchOnBlockerCompletion",
                    &ProjectTaskAutomationSettings::auto_dispatch_on_blocker_completion),
        json::field("updatedAt", &ProjectTaskAutomationSettings::updated_at),
    };
  }
};

struct ProjectWorkerOverlay {
  std::string project_slug;
  std::string worker_type;  // "agent" or "role"
  // Read together with worker_type: the slug alone does not say whether an agent or a role is
  // meant.
  std::string worker_slug;
  // Null means that the overlay has no prompt text, which is not the same value as an empty
  // prompt.
  std::optional<std::string> prompt;
  std::optional<std::string> updated_at;

  friend bool operator==(const ProjectWorkerOverlay&, const ProjectWorkerOverlay&) = default;

  static constexpr std::string_view json_name = "ProjectWorkerOverlay";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("projectSlug", &ProjectWorkerOverlay::project_slug),
        json::field("workerType", &ProjectWorkerOverlay::worker_type),
        json::field("workerSlug", &ProjectWorkerOverlay::worker_slug),
        json::field("prompt", &ProjectWorkerOverlay::prompt),
        json::field("updatedAt", &ProjectWorkerOverlay::updated_at),
    };
  }
};

// ---- project secrets ----------------------------------------------------------------------------
// Only `ProjectSecretValueResult` (the value handed to an agent) and `ProjectSecretUpsertInput` hold
// a secret value. The input holds it as a SecretText, so writing the input anywhere never shows it;
// the value result must never be written to a log or to diagnostics.

struct ProjectSecretsAvailability {
  // Speaks of the secret store as a whole. The state of a single secret is in
  // ProjectSecretMetadata::value_state, which has its own set of words: a locked store is "locked"
  // here and "store_locked" there.
  std::string status;  // "available", "unsupported", "locked" or "error"
  std::optional<std::string> message;

  friend bool operator==(const ProjectSecretsAvailability&, const ProjectSecretsAvailability&) = default;

  static constexpr std::string_view json_name = "ProjectSecretsAvailability";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("status", &ProjectSecretsAvailability::status),
        json::field("message", &ProjectSecretsAvailability::message),
    };
  }
};

// Describes a secret without its value. It goes into listings, so a field with the value must not
// be added; value_state says whether the value can be had.
struct ProjectSecretMetadata {
  std::string id;
  std::string project_id;
  std::string project_slug;
  std::string secret_key;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;
  // Kept apart from updated_at, so a change of the description and a change of the value can be
  // told from each other.
  std::string last_rotated_at;
  std::string value_state;  // "ready", "missing_value", "store_locked" or "store_error"
  // Free text that goes with value_state. Code that has to choose by state should test
  // value_state, as this may be null.
  std::optional<std::string> value_state_message;

  friend bool operator==(const ProjectSecretMetadata&, const ProjectSecretMetadata&) = default;

  static constexpr std::string_view json_name = "ProjectSecretMetadata";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &ProjectSecretMetadata::id),
        json::field("projectId", &ProjectSecretMetadata::project_id),
        json::field("projectSlug", &ProjectSecretMetadata::project_slug),
        json::field("secretKey", &ProjectSecretMetadata::secret_key),
        json::field("description", &ProjectSecretMetadata::description),
        json::field("createdAt", &ProjectSecretMetadata::created_at),
        json::field("updatedAt", &ProjectSecretMetadata::updated_at),
        json::field("lastRotatedAt", &ProjectSecretMetadata::last_rotated_at),
        json::field("valueState", &ProjectSecretMetadata::value_state),
        json::field("valueStateMessage", &ProjectSecretMetadata::value_state_message),
    };
  }
};

// The listing in one piece, with no paging fields; ProjectSecretMetadataPagedResult is the form
// cut into pages.
struct ProjectSecretsState {
  std::string project_slug;
  // Held next to the list and not in place of it, so an empty `secrets` can be explained: with
  // "available" there is nothing to list, with another status the store itself had something to
  // report.
  ProjectSecretsAvailability availability;
  std::vector<ProjectSecretMetadata> secrets;
  // Any JSON value, so its shape is not fixed by this type. When it is none the key is missing
  // from the output, and a reader must not count on finding it.
  std::optional<json::JsonValue> debug_stats;

  friend bool operator==(const ProjectSecretsState&, const ProjectSecretsState&) = default;

  static constexpr std::string_view json_name = "ProjectSecretsState";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("projectSlug", &ProjectSecretsState::project_slug),
        json::field("availability", &ProjectSecretsState::availability),
        json::field("secrets", &ProjectSecretsState::secrets),
        json::field("debugStats", &ProjectSecretsState::debug_stats).omit_when_none(),
    };
  }
};

// The paging fields have the same names as those of the result of make_tool_paged_result, from
// which make_project_secret_metadata_paged_result copies them one by one. A paging field added
// here stays at its default until it is copied there too.
struct ProjectSecretMetadataPagedResult {
  std::string project_slug;
  ProjectSecretsAvailability availability;
  std::vector<ProjectSecretMetadata> items;
  // Counts the whole list, while returned_count below is about this page. The zeros matter: the
  // function that builds the result declares it without braces, which would otherwise leave these
  // numbers indeterminate.
  std::int64_t total_count = 0;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  std::int64_t returned_count = 0;
  bool has_more = false;
  // Null when there is no page number to give; the key is still written. A reader can test it or
  // has_more, but must not take null for page 0.
  std::optional<std::int64_t> next_page;

  friend bool operator==(const ProjectSecretMetadataPagedResult&, const ProjectSecretMetadataPagedResult&) = default;

  static constexpr std::string_view json_name = "ProjectSecretMetadataPagedResult";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("projectSlug", &ProjectSecretMetadataPagedResult::project_slug),
        json::field("availability", &ProjectSecretMetadataPagedResult::availability),
        json::field("items", &ProjectSecretMetadataPagedResult::items),
        json::field("totalCount", &ProjectSecretMetadataPagedResult::total_count),
        json::field("page", &ProjectSecretMetadataPagedResult::page),
        json::field("pageSize", &ProjectSecretMetadataPagedResult::page_size),
        json::field("returnedCount", &ProjectSecretMetadataPagedResult::returned_count),
        json::field("hasMore", &ProjectSecretMetadataPagedResult::has_more),
        json::field("nextPage", &ProjectSecretMetadataPagedResult::next_page),
    };
  }
};

// Cuts the page exactly as a tool-bridge list page is cut (see make_tool_paged_result).
ProjectSecretMetadataPagedResult make_project_secret_metadata_paged_result(std::string project_slug,
                                                                           ProjectSecretsAvailability availability,
                                                                           std::vector<ProjectSecretMetadata> all,
                                                                           std::int64_t page, std::int64_t page_size,
                                                                           bool count_only);

struct ProjectSecretValueResult {
  std::string project_slug;
  std::string secret_key;
  // An ordinary string, so it is written out in full, unlike the SecretText of
  // ProjectSecretUpsertInput. Printing or serialising this record shows the secret.
  std::string value;

  friend bool operator==(const ProjectSecretValueResult&, const ProjectSecretValueResult&) = default;

  static constexpr std::string_view json_name = "ProjectSecretValueResult";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("projectSlug", &ProjectSecretValueResult::project_slug),
        json::field("secretKey", &ProjectSecretValueResult::secret_key),
        json::field("value", &ProjectSecretValueResult::value),
    };
  }
};

struct ProjectSecretUpsertInput {
  std::string secret_key;
  // The type does the hiding, so replacing it with std::string would make the written input show
  // the secret. Being optional, it lets an input carry a key and a description without a value.
  std::optional<SecretText> value;
  std::optional<std::string> description;

  friend bool operator==(const ProjectSecretUpsertInput&, const ProjectSecretUpsertInput&) = default;

  static constexpr std::string_view json_name = "ProjectSecretUpsertInput";
  static constexpr auto json_fields() {
    // The value comes last here but second in the struct. Brace initialisation goes by the struct:
    // key, value, description.
    return json::FieldList{
        json::field("secretKey", &ProjectSecretUpsertInput::secret_key),
        json::field("description", &ProjectSecretUpsertInput::description),
        json::field("value", &ProjectSecretUpsertInput::value),
    };
  }
};

// ---- project notes ------------------------------------------------------------------------------

struct NoteLocation {
  std::string scope;  // "project" or "repository"
  // Says which repository when the scope is "repository". The type does not tie the two together,
  // so code that builds a location has to set them to match.
  std::optional<std::string> repository_id;
  std::string path;

  friend bool operator==(const NoteLocation&, const NoteLocation&) = default;

  static constexpr std::string_view json_name = "NoteLocation";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("scope", &NoteLocation::scope),
        json::field("repositoryId", &NoteLocation::repository_id),
        json::field("path", &NoteLocation::path),
    };
  }
};

struct NoteDetail {
  // Repeated in the answer, so the detail can be understood without the request that led to it.
  NoteLocation location;
  std::string markdown;
  // Tells a missing note from an empty one: both can have empty markdown, and just this flag
  // differs. It starts as false, so a record that nobody filled in does not claim that a note is
  // there.
  bool exists = false;

  friend bool operator==(const NoteDetail&, const NoteDetail&) = default;

  static constexpr std::string_view json_name = "NoteDetail";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("location", &NoteDetail::location),
        json::field("markdown", &NoteDetail::markdown),
        json::field("exists", &NoteDetail::exists),
    };
  }
};

// A tree by nesting: each directory owns its entries by value, so copying a node copies everything
// below it. A vector may be declared with the type still incomplete, which is what lets the struct
// contain itself.
struct NoteTreeNode {
  std::string kind;  // "directory" or "note"
  std::string name;
  // A node has no scope and no repository id. Those are in the NotesRoot above it, so a path taken
  // out of the tree needs them from there to make a full NoteLocation.
  std::string path;
  // A directory's entries (empty for an empty directory); none for a note, whose key is left out.
  std::optional<std::vector<NoteTreeNode>> children;

  // Goes down through the children and compares them in order. A node with no children value is
  // not equal to one with an empty list, so a note and an empty directory differ here too.
  friend bool operator==(const NoteTreeNode&, const NoteTreeNode&) = default;

  static constexpr std::string_view json_name = "NoteTreeNode";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("kind", &NoteTreeNode::kind),
        json::field("name", &NoteTreeNode::name),
        json::field("path", &NoteTreeNode::path),
        json::field("children", &NoteTreeNode::children).omit_when_none(),
    };
  }
};

struct NotesRoot {
  // Scope and repository id have the same types and keys as in NoteLocation.
  std::string scope;
  std::optional<std::string> repository_id;
  std::string label;
  // Kept apart from `children`, since an empty list alone does not say whether the docs are there.
  bool docs_exists = false;
  // Not optional, unlike the children of a node: a root without entries has an empty list, and its
  // key is not left out.
  std::vector<NoteTreeNode> children;

  friend bool operator==(const NotesRoot&, const NotesRoot&) = default;

  static constexpr std::string_view json_name = "NotesRoot";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("scope", &NotesRoot::scope),       json::field("repositoryId", &NotesRoot::repository_id),
        json::field("label", &NotesRoot::label),       json::field("docsExists", &NotesRoot::docs_exists),
        json::field("children", &NotesRoot::children),
    };
  }
};

struct NotesTree {
  std::string project_id;
  // A list, so one project can have several roots, each with its own scope and entries. Equality
  // takes their order into account.
  std::vector<NotesRoot> roots;

  friend bool operator==(const NotesTree&, const NotesTree&) = default;

  static constexpr std::string_view json_name = "NotesTree";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("projectId", &NotesTree::project_id),
        json::field("roots", &NotesTree::roots),
    };
  }
};

}  // namespace tessellar::records

// These lines follow the closed namespace and use full names. Each has its counterpart in
// projects.cpp, so a new record is added in both places.
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ProjectSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RepositoryRecord);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ProjectDetail);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ProjectUpsertInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RepositoryUpsertInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::RepositoryRemoteInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionPromptToken);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ProjectSessionPromptSettings);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SourceControlSettings);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ProjectSourceControlSettings);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ProjectTaskAutomationSettings);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ProjectWorkerOverlay);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ProjectSecretsAvailability);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ProjectSecretMetadata);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ProjectSecretsState);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ProjectSecretMetadataPagedResult);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ProjectSecretValueResult);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ProjectSecretUpsertInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::NoteLocation);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::NoteDetail);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::NoteTreeNode);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::NotesRoot);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::NotesTree);
