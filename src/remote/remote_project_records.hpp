/*
 * Declares the shapes of JSON request bodies as plain structs with no behaviour of their own. Each
 * struct pairs its data members with a json_name and a json_fields() list, which ties a camelCase
 * key to a member through a member pointer. The keys are therefore the wire format: renaming a
 * member leaves clients alone, while changing a key string does not. The structs hold no checks on
 * their values, so a rule such as a non-empty slug has to be kept by whoever uses them. The macro
 * lines after the namespace name the same records once more, and the two sets must stay in step.
 */
#pragma once
// The bodies the project family's routes read: the wrappers the desktop rows take as separate arguments.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "records/projects.hpp"
#include "records/secret_text.hpp"

namespace tessellar::remote {

// The optional gives "no repository" a state of its own, apart from an id that is an empty string.
struct DefaultRepositoryInput {
  std::optional<std::string> repository_id;
  static constexpr std::string_view json_name = "DefaultRepositoryInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("repositoryId", &DefaultRepositoryInput::repository_id)};
  }
};

// Puts the location under a key, so the body is {"location": ...} rather than the location itself.
struct NoteLocationInput {
  records::NoteLocation location;
  static constexpr std::string_view json_name = "NoteLocationInput";
  static constexpr auto json_fields() { return json::FieldList{json::field("location", &NoteLocationInput::location)}; }
};

// markdown is a plain string, so the struct has no way to mark it as left out: a default-built
// record and one with an empty note look the same.
struct NoteWriteInput {
  records::NoteLocation location;
  std::string markdown;
  static constexpr std::string_view json_name = "NoteWriteInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("location", &NoteWriteInput::location),
                           json::field("markdown", &NoteWriteInput::markdown)};
  }
};

// Both ends have the same type, so the compiler does not notice if they are swapped. The key
// strings alone tell which is which.
struct NoteCopyMoveInput {
  records::NoteLocation source;
  records::NoteLocation destination;
  static constexpr std::string_view json_name = "NoteCopyMoveInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("source", &NoteCopyMoveInput::source),
                           json::field("destination", &NoteCopyMoveInput::destination)};
  }
};

// An empty optional means that no name was chosen, which differs from a given name of "".
struct DuplicateWorkflowInput {
  std::optional<std::string> new_name;
  static constexpr std::string_view json_name = "DuplicateWorkflowInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("newName", &DuplicateWorkflowInput::new_name)};
  }
};

// The bot token is read as a secret so that no writer ever shows it.
struct TelegramBotValidationInput {
  records::SecretText bot_token;
  // Without a value the body names no base URL, and the code that uses the record has to settle on
  // one.
  std::optional<std::string> api_base_url;
  static constexpr std::string_view json_name = "TelegramBotValidationInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("botToken", &TelegramBotValidationInput::bot_token),
                           json::field("apiBaseUrl", &TelegramBotValidationInput::api_base_url)};
  }
};

// The two templates are independent optionals, so a patch can carry either one alone. Test for a
// value before using one: an engaged empty string is not the same as no value.
struct SourceControlSettingsPatchInput {
  std::optional<std::string> git_user_name_template;
  std::optional<std::string> git_email_template;
  static constexpr std::string_view json_name = "SourceControlSettingsPatchInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("gitUserNameTemplate", &SourceControlSettingsPatchInput::git_user_name_template),
                           json::field("gitEmailTemplate", &SourceControlSettingsPatchInput::git_email_template)};
  }
};

struct SessionPromptSettingsPatchInput {
  std::optional<std::string> project_slug;
  // Bound to the key "template", which is a C++ keyword and cannot be a member name. It is the one
  // member here whose key is not simply its own name in camel case.
  std::optional<std::string> template_text;
  static constexpr std::string_view json_name = "SessionPromptSettingsPatchInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("projectSlug", &SessionPromptSettingsPatchInput::project_slug),
                           json::field("template", &SessionPromptSettingsPatchInput::template_text)};
  }
};

struct TaskAutomationSettingsPatchInput {
  std::optional<std::string> project_slug;
  // A plain bool that starts as true, so a default-built record means enabled, and the struct
  // cannot tell that from a true sent on purpose. Changing the initial value changes what such a
  // record asks for.
  bool auto_dispatch_on_blocker_completion = true;
  static constexpr std::string_view json_name = "TaskAutomationSettingsPatchInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("projectSlug", &TaskAutomationSettingsPatchInput::project_slug),
                           json::field("autoDispatchOnBlockerCompletion",
                                       &TaskAutomationSettingsPatchInput::auto_dispatch_on_blocker_completion)};
  }
};

// Has the same two template keys as SourceControlSettingsPatchInput plus a project slug. The
// structs share no base, so a key added to one does not reach the other.
struct ProjectSourceControlSettingsPatchInput {
  std::optional<std::string> project_slug;
  std::optional<std::string> git_user_name_template;
  std::optional<std::string> git_email_template;
  static constexpr std::string_view json_name = "ProjectSourceControlSettingsPatchInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("projectSlug", &ProjectSourceControlSettingsPatchInput::project_slug),
        json::field("gitUserNameTemplate", &ProjectSourceControlSettingsPatchInput::git_user_name_template),
        json::field("gitEmailTemplate", &ProjectSourceControlSettingsPatchInput::git_email_template)};
  }
};

// The field list starts with projectSlug while the members start with worker_type. Each key is
// tied to its member by pointer, so the difference does no harm in JSON, but positional
// initialization in C++ follows the member order.
struct WorkerOverlayPatchInput {
  std::string worker_type;
  std::string worker_slug;
  std::optional<std::string> project_slug;
  std::optional<std::string> prompt;
  static constexpr std::string_view json_name = "WorkerOverlayPatchInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("projectSlug", &WorkerOverlayPatchInput::project_slug),
                           json::field("workerType", &WorkerOverlayPatchInput::worker_type),
                           json::field("workerSlug", &WorkerOverlayPatchInput::worker_slug),
                           json::field("prompt", &WorkerOverlayPatchInput::prompt)};
  }
};

// Only the key is a plain member; the other three can be without a value. Here too the members are
// declared in another order than the field list.
struct ProjectSecretCreateApiInput {
  std::string secret_key;
  // The optional around the secret keeps "no value given" apart from a secret whose text is empty.
  std::optional<records::SecretText> value;
  std::optional<std::string> description;
  std::optional<std::string> project_slug;
  static constexpr std::string_view json_name = "ProjectSecretCreateApiInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("projectSlug", &ProjectSecretCreateApiInput::project_slug),
                           json::field("secretKey", &ProjectSecretCreateApiInput::secret_key),
                           json::field("description", &ProjectSecretCreateApiInput::description),
                           json::field("value", &ProjectSecretCreateApiInput::value)};
  }
};

// Unlike the create input it has no secretKey, so the body alone does not say which secret is
// patched. Value and description can each be given without the other.
struct ProjectSecretPatchApiInput {
  std::optional<records::SecretText> value;
  std::optional<std::string> description;
  std::optional<std::string> project_slug;
  static constexpr std::string_view json_name = "ProjectSecretPatchApiInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("projectSlug", &ProjectSecretPatchApiInput::project_slug),
                           json::field("description", &ProjectSecretPatchApiInput::description),
                           json::field("value", &ProjectSecretPatchApiInput::value)};
  }
};

// The content travels as a JSON string, not as a nested object: {"content":"{\"a\":1}"} yields the
// text {"a":1}. Nothing in this struct parses that text.
struct PiModelsJsonInput {
  std::string content;
  static constexpr std::string_view json_name = "PiModelsJsonInput";
  static constexpr auto json_fields() { return json::FieldList{json::field("content", &PiModelsJsonInput::content)}; }
};

struct PiProviderApiKeyInput {
  std::string provider_id;
  // Held as SecretText like the bot token above, and not optional, unlike the values of the
  // project secrets.
  records::SecretText api_key;
  static constexpr std::string_view json_name = "PiProviderApiKeyInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("providerId", &PiProviderApiKeyInput::provider_id),
                           json::field("apiKey", &PiProviderApiKeyInput::api_key)};
  }
};

struct PiLegacyImportInput {
  // Has three states: no value, false and true. Testing the optional itself only asks whether a
  // value is there, so a sent false would count as yes; compare the contained value or use
  // value_or.
  std::optional<bool> replace_existing;
  static constexpr std::string_view json_name = "PiLegacyImportInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("replaceExisting", &PiLegacyImportInput::replace_existing)};
  }
};

// Both flags start as false, so a default-built record asks for neither import. In contrast to
// replace_existing above, a flag left at its default cannot be told from a false that was sent.
struct PiLegacyConfigurationImportInput {
  bool import_auth = false;
  bool import_models = false;
  static constexpr std::string_view json_name = "PiLegacyConfigurationImportInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("importAuth", &PiLegacyConfigurationImportInput::import_auth),
                           json::field("importModels", &PiLegacyConfigurationImportInput::import_models)};
  }
};

struct PiRuntimeSettingsPatchInput {
  std::optional<bool> enable_bundled_subagents;
  std::optional<bool> enable_bundled_processes;
  // The only member of this patch without an unset state: an empty list may mean "no extensions"
  // or "not mentioned", and the struct cannot say which. The three optionals around it keep those
  // cases apart.
  std::vector<std::string> extra_extensions;
  std::optional<std::string> default_compaction_window;
  static constexpr std::string_view json_name = "PiRuntimeSettingsPatchInput";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("enableBundledSubagents", &PiRuntimeSettingsPatchInput::enable_bundled_subagents),
        json::field("enableBundledProcesses", &PiRuntimeSettingsPatchInput::enable_bundled_processes),
        json::field("extraExtensions", &PiRuntimeSettingsPatchInput::extra_extensions),
        json::field("defaultCompactionWindow", &PiRuntimeSettingsPatchInput::default_compaction_window)};
  }
};

// The provider is a plain member, while the method may be without a value, in which case the body
// leaves the choice of method open.
struct PiOAuthStartInput {
  std::string provider_id;
  std::optional<std::string> method_id;
  static constexpr std::string_view json_name = "PiOAuthStartInput";
  static constexpr auto json_fields() {
    return json::FieldList{json::field("providerId", &PiOAuthStartInput::provider_id),
                           json::field("methodId", &PiOAuthStartInput::method_id)};
  }
};

// Carries one string and no provider id, so what the value belongs to has to be known from outside
// the body.
struct PiOAuthInput {
  std::string value;
  static constexpr std::string_view json_name = "PiOAuthInput";
  static constexpr auto json_fields() { return json::FieldList{json::field("value", &PiOAuthInput::value)}; }
};

}  // namespace tessellar::remote

// These lines stand outside the namespace and so use full names. There is one for each record
// above, in the order of declaration; a record that is added, renamed or removed needs the same
// change here.
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::DefaultRepositoryInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::NoteLocationInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::NoteWriteInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::NoteCopyMoveInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::DuplicateWorkflowInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::TelegramBotValidationInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::SourceControlSettingsPatchInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::SessionPromptSettingsPatchInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::TaskAutomationSettingsPatchInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::ProjectSourceControlSettingsPatchInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::WorkerOverlayPatchInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::ProjectSecretCreateApiInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::ProjectSecretPatchApiInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::PiModelsJsonInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::PiProviderApiKeyInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::PiLegacyImportInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::PiLegacyConfigurationImportInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::PiRuntimeSettingsPatchInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::PiOAuthStartInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::remote::PiOAuthInput);
