/*
 * Defines plain value records that carry the state of the Pi runtime, its setup, its sign-in flow
 * and the model limits out as JSON. A record holds its members, compares member by member, and
 * gives a JSON name and a list that ties each key to a member; small records are nested by value
 * inside larger ones such as the diagnostics, the setup state and the limits snapshot. Nothing
 * here computes or checks a value: the code that fills a record must keep related members in
 * agreement. Limit metrics also travel the other way, from stored text through the tolerant reader
 * declared near the end.
 */
#pragma once
// The outside Pi program and the harness around it: how the runtime was resolved and whether it is
// healthy, its credential and model files, the setup state, a provider sign-in flow, the runtime
// settings with the two packaged extensions, and the per-model usage limits. No key is ever left
// out (the two failure records excepted); absent values are written as null. Policies are stored in the harness
// settings file and metric values in `model_limit_states.metrics_json`, and both are read back.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "records/tolerant.hpp"

namespace tessellar::records {

// ---- runtime resolution and diagnostics ---------------------------------------------------------

struct PiRuntimeHealth {
  // The three leading texts start empty, and an empty text is none of the listed values, so
  // whoever builds the record has to set them before it is written.
  std::string source;  // "override", "bundled" or "system"
  std::string mode;    // "development" or "packaged"
  std::string status;  // "healthy" or "runtime_error"
  // From here on a value may be unknown, for example when resolution failed early. An empty
  // optional is written as null, which a client can tell apart from an empty text.
  std::optional<std::string> resolved_path;
  std::optional<std::string> package_dir;
  std::optional<std::string> agent_dir;
  std::optional<std::string> version;
  std::optional<std::string> built_at;
  std::optional<std::string> manifest_path;
  // Kind and message are separate optionals, and neither is tied to `status` by the type. Code
  // that reports "runtime_error" has to fill them itself, and code that reports "healthy" has to
  // leave them empty.
  std::optional<std::string> error_kind;
  std::optional<std::string> error_message;

  // Compares the members in declaration order, the times and messages included: two results that
  // differ only in `built_at` are unequal. A member added later joins the comparison without any
  // change here.
  friend bool operator==(const PiRuntimeHealth&, const PiRuntimeHealth&) = default;

  // A separate literal, not derived from the type, so renaming the struct leaves this name as it
  // was until it is edited too.
  static constexpr std::string_view json_name = "PiRuntimeHealth";
  // The list is kept by hand. A member that is added above but not listed here still counts in the
  // comparison, yet does not reach the JSON.
  static constexpr auto json_fields() {
    // Built from pointers to members, so the list needs no instance and can be made at compile
    // time. The keys are camel case and the members snake case; the pair on each line is the only
    // link between them.
    return json::FieldList{
        json::field("source", &PiRuntimeHealth::source),
        json::field("mode", &PiRuntimeHealth::mode),
        json::field("status", &PiRuntimeHealth::status),
        json::field("resolvedPath", &PiRuntimeHealth::resolved_path),
        json::field("packageDir", &PiRuntimeHealth::package_dir),
        json::field("agentDir", &PiRuntimeHealth::agent_dir),
        json::field("version", &PiRuntimeHealth::version),
        json::field("builtAt", &PiRuntimeHealth::built_at),
        json::field("manifestPath", &PiRuntimeHealth::manifest_path),
        json::field("errorKind", &PiRuntimeHealth::error_kind),
        json::field("errorMessage", &PiRuntimeHealth::error_message),
    };
  }
};

// A shorter view of the runtime than `PiRuntimeHealth`: one flag for usable or not and one for
// packaged mode in place of the status and mode texts, with a message that is always present.
struct PiRuntimeStatus {
  // Starts false, so a record that nobody filled in says the runtime is not available rather than
  // claiming that it is.
  bool available = false;
  std::string source;
  bool packaged_mode = false;
  std::optional<std::string> resolved_path;
  // Null when there is no error, while `message` below is a plain text and has no null form. A
  // client should test this member for failure, not whether the message is empty.
  std::optional<std::string> error;
  std::string message;

  friend bool operator==(const PiRuntimeStatus&, const PiRuntimeStatus&) = default;

  static constexpr std::string_view json_name = "PiRuntimeStatus";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("available", &PiRuntimeStatus::available),
        json::field("source", &PiRuntimeStatus::source),
        json::field("packagedMode", &PiRuntimeStatus::packaged_mode),
        json::field("resolvedPath", &PiRuntimeStatus::resolved_path),
        json::field("error", &PiRuntimeStatus::error),
        json::field("message", &PiRuntimeStatus::message),
    };
  }
};

// Where the credential, model and settings files are, which of them exist, and what an older agent
// directory offers for import.
struct PiAuthStatus {
  // Its own flag, not worked out from `auth_exists` in this record. The two can differ, so a
  // client should not replace one with the other.
  bool configured = false;
  std::string agent_dir;
  // The paths are plain texts and are written whether or not the files are there. Whether a file
  // exists is told by the flags below; there is no such flag for the settings file.
  std::string auth_path;
  std::string models_path;
  std::string settings_path;
  bool auth_exists = false;
  bool models_exists = false;
  // Null when no older directory is known. The two flags after it start false, so that case needs
  // nothing else set.
  std::optional<std::string> legacy_agent_dir;
  bool legacy_auth_available = false;
  bool legacy_models_available = false;
  // Credentials and models have a time each, so a partial import can be shown: with only the
  // credentials taken over, this one is set and `models_imported_at` stays null.
  std::optional<std::string> auth_imported_at;
  std::optional<std::string> models_imported_at;
  std::string message;

  friend bool operator==(const PiAuthStatus&, const PiAuthStatus&) = default;

  static constexpr std::string_view json_name = "PiAuthStatus";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("configured", &PiAuthStatus::configured),
        json::field("agentDir", &PiAuthStatus::agent_dir),
        json::field("authPath", &PiAuthStatus::auth_path),
        json::field("modelsPath", &PiAuthStatus::models_path),
        json::field("settingsPath", &PiAuthStatus::settings_path),
        json::field("authExists", &PiAuthStatus::auth_exists),
        json::field("modelsExists", &PiAuthStatus::models_exists),
        json::field("legacyAgentDir", &PiAuthStatus::legacy_agent_dir),
        json::field("legacyAuthAvailable", &PiAuthStatus::legacy_auth_available),
        json::field("legacyModelsAvailable", &PiAuthStatus::legacy_models_available),
        json::field("authImportedAt", &PiAuthStatus::auth_imported_at),
        json::field("modelsImportedAt", &PiAuthStatus::models_imported_at),
        json::field("message", &PiAuthStatus::message),
    };
  }
};

// The outcome of the policy for extra extensions: whether they are allowed in this mode, which
// ones were asked for and which were held back.
struct PiAddOnPolicyStatus {
  // Also present in `PiRuntimeStatus`. When both sit in one `PiRuntimeDiagnostics` nothing here
  // keeps them equal, so they should be filled from the same source.
  bool packaged_mode = false;
  // Starts false: extensions count as not allowed until the policy code says otherwise.
  bool allowed = false;
  // A plain vector, so having none is an empty list and not null. Comparison is by position: the
  // same names in another order make the records unequal.
  std::vector<std::string> extra_extensions;
  std::vector<std::string> blocked_extensions;
  std::string message;

  friend bool operator==(const PiAddOnPolicyStatus&, const PiAddOnPolicyStatus&) = default;

  static constexpr std::string_view json_name = "PiAddOnPolicyStatus";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("packagedMode", &PiAddOnPolicyStatus::packaged_mode),
        json::field("allowed", &PiAddOnPolicyStatus::allowed),
        json::field("extraExtensions", &PiAddOnPolicyStatus::extra_extensions),
        json::field("blockedExtensions", &PiAddOnPolicyStatus::blocked_extensions),
        json::field("message", &PiAddOnPolicyStatus::message),
    };
  }
};

// Whether agents' Pi processes run confined to their workspace ("confined", "off", "unavailable").
struct PiConfinementStatus {
  // A yes or no beside the three-way `state`. False covers both "off" and "unavailable", so only
  // `state` tells a chosen setting from a system that cannot confine.
  bool confined = false;
  // Starts empty, which is none of the three values, so it must be set together with the flag.
  std::string state;
  std::string message;

  friend bool operator==(const PiConfinementStatus&, const PiConfinementStatus&) = default;

  static constexpr std::string_view json_name = "PiConfinementStatus";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("confined", &PiConfinementStatus::confined),
        json::field("state", &PiConfinementStatus::state),
        json::field("message", &PiConfinementStatus::message),
    };
  }
};

// One report made of the four status records above. It is also embedded in `PiImportLegacyResult`,
// so a change to its shape changes the import answer as well.
struct PiRuntimeDiagnostics {
  // The parts are held by value, which is why their types have to be defined earlier in the
  // header. There is no null form for a part: one that was not filled in appears with its starting
  // values.
  PiRuntimeStatus runtime;
  PiAuthStatus auth;
  PiAddOnPolicyStatus add_ons;
  PiConfinementStatus confinement;

  // Goes down into the four parts, so a changed message in one of them is enough to make two
  // reports differ.
  friend bool operator==(const PiRuntimeDiagnostics&, const PiRuntimeDiagnostics&) = default;

  static constexpr std::string_view json_name = "PiRuntimeDiagnostics";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("runtime", &PiRuntimeDiagnostics::runtime),
        json::field("auth", &PiRuntimeDiagnostics::auth),
        json::field("addOns", &PiRuntimeDiagnostics::add_ons),
        json::field("confinement", &PiRuntimeDiagnostics::confinement),
    };
  }
};

// ---- failure classification ---------------------------------------------------------------------

// A model that cannot run because its provider is not signed in, its sign-in expired or its credentials are
// rejected. The optional keys are left out when absent.
struct NormalizedPiAuthFailure {
  // Kind and code start with the same fixed text, so code that builds this record can leave both
  // alone. They are ordinary members all the same, and an assignment would replace the text.
  std::string kind = "model_auth_required";
  std::string code = "model_auth_required";
  // Has no starting value, unlike the two texts above. "unknown" is a value to set on purpose; an
  // empty text is not a substitute for it.
  std::string reason;  // "missing", "expired", "invalid" or "unknown"
  // Provider and model are given as far as they are known. With only the provider id known,
  // `providerId` is written and the keys `providerName` and `modelId` do not appear.
  std::optional<std::string> provider_id;
  std::optional<std::string> provider_name;
  std::optional<std::string> model_id;
  std::string message;
  // Required here, while `PiRequestFailureDiagnostic` has an optional `detail`. Code that copies
  // from that record into this one has to supply a text when there is none.
  std::string detail;
  // Together with the next member this names a place in the settings, "harness" and then "setup".
  // Clients receive these texts as data, so renaming a tab means changing them too.
  std::string settings_tab = "harness";
  std::string settings_detail_tab = "setup";
  std::string raw_message;

  friend bool operator==(const NormalizedPiAuthFailure&, const NormalizedPiAuthFailure&) = default;

  static constexpr std::string_view json_name = "NormalizedPiAuthFailure";
  static constexpr auto json_fields() {
    using F = NormalizedPiAuthFailure;
    // Only the three fields marked for omission can be missing. The rest are written even when
    // their text is empty, so a reader may rely on those keys but must test for these three.
    return json::FieldList{
        json::field("kind", &F::kind),
        json::field("code", &F::code),
        json::field("reason", &F::reason),
        json::field("providerId", &F::provider_id).omit_when_none(),
        json::field("providerName", &F::provider_name).omit_when_none(),
        json::field("modelId", &F::model_id).omit_when_none(),
        json::field("message", &F::message),
        json::field("detail", &F::detail),
        json::field("settingsTab", &F::settings_tab),
        json::field("settingsDetailTab", &F::settings_detail_tab),
        json::field("rawMessage", &F::raw_message),
    };
  }
};

// One failed model request with its context, as session diagnostics and stream events carry it. Every optional
// key is left out when absent.
struct PiRequestFailureDiagnostic {
  // Kind and code have no starting text here, since this record covers more than sign-in failures.
  // Both must be set by the code that classifies the failure.
  std::string kind;
  std::string code;
  // Starts false, so a failure is offered for retry only when the classifying code has said so.
  bool retryable = false;
  std::string message;
  std::optional<std::string> detail;
  // Kept beside `message`, and written even when empty, so the text as received is not lost when a
  // clearer message is shown.
  std::string raw_message;
  std::string phase;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> delivery_type;
  // Optional numbers, so zero and unknown stay apart: an attempt of 0 is written as 0, while an
  // empty optional leaves the key out. Nothing here checks that it stays within `max_attempts`.
  std::optional<std::int64_t> attempt;
  std::optional<std::int64_t> max_attempts;
  std::optional<std::string> provider_id;
  std::optional<std::string> provider_name;
  std::optional<std::string> model_id;
  std::optional<std::string> model_api;
  // The same source, mode and status texts that `PiRuntimeHealth` carries, copied flat and made
  // optional because a failure may be recorded without knowing the runtime.
  std::optional<std::string> pi_runtime_source;
  std::optional<std::string> pi_runtime_mode;
  std::optional<std::string> pi_runtime_status;
  std::optional<std::string> pi_executable_path;
  std::optional<std::string> stderr_tail;
  // Any JSON value, not a fixed record, because the shape of an error answer is up to the
  // provider. Its type must stay comparable, or the comparison below would become deleted.
  std::optional<json::JsonValue> response_error_payload;

  friend bool operator==(const PiRequestFailureDiagnostic&, const PiRequestFailureDiagnostic&) = default;

  static constexpr std::string_view json_name = "PiRequestFailureDiagnostic";
  static constexpr auto json_fields() {
    using F = PiRequestFailureDiagnostic;
    // Six fields lack the omission mark: kind, code, retryable, message, rawMessage and phase. A
    // failure with no context at all is therefore an object with just those six keys. A new
    // optional member needs the mark as well, or it would be written as null against the rule of
    // this record.
    return json::FieldList{
        json::field("kind", &F::kind),
        json::field("code", &F::code),
        json::field("retryable", &F::retryable),
        json::field("message", &F::message),
        json::field("detail", &F::detail).omit_when_none(),
        json::field("rawMessage", &F::raw_message),
        json::field("phase", &F::phase),
        json::field("sessionId", &F::session_id).omit_when_none(),
        json::field("runId", &F::run_id).omit_when_none(),
        json::field("deliveryType", &F::delivery_type).omit_when_none(),
        json::field("attempt", &F::attempt).omit_when_none(),
        json::field("maxAttempts", &F::max_attempts).omit_when_none(),
        json::field("providerId", &F::provider_id).omit_when_none(),
        json::field("providerName", &F::provider_name).omit_when_none(),
        json::field("modelId", &F::model_id).omit_when_none(),
        json::field("modelApi", &F::model_api).omit_when_none(),
        json::field("piRuntimeSource", &F::pi_runtime_source).omit_when_none(),
        json::field("piRuntimeMode", &F::pi_runtime_mode).omit_when_none(),
        json::field("piRuntimeStatus", &F::pi_runtime_status).omit_when_none(),
        json::field("piExecutablePath", &F::pi_executable_path).omit_when_none(),
        json::field("stderrTail", &F::stderr_tail).omit_when_none(),
        json::field("responseErrorPayload", &F::response_error_payload).omit_when_none(),
    };
  }
};

// ---- setup state --------------------------------------------------------------------------------

struct SessionModel {
  // Identifies the model together with `provider`. `HarnessModelRef` carries the same facts under
  // the name `model_id`, so take care which member is copied to which.
  std::string id;
  std::string name;
  std::string provider;
  // Required here but optional in `HarnessModelRef`. A reference built without it does not equal
  // one that has it, even for the same provider and id.
  std::string api;
  bool reasoning = false;
  // Null stands for a size that is not known. Zero would be written as a number, so it should not
  // be used for that.
  std::optional<std::int64_t> context_window;

  friend bool operator==(const SessionModel&, const SessionModel&) = default;

  static constexpr std::string_view json_name = "SessionModel";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &SessionModel::id),
        json::field("name", &SessionModel::name),
        json::field("provider", &SessionModel::provider),
        json::field("api", &SessionModel::api),
        json::field("reasoning", &SessionModel::reasoning),
        json::field("contextWindow", &SessionModel::context_window),
    };
  }
};

// One finding about the setup. The record has no severity of its own: whether it is an issue or a
// warning is told only by which list of `PiSetupState` it is in.
struct PiSetupIssue {
  std::string code;
  std::string message;
  // The optional members point at what the finding is about. Any mix can be set, so a client
  // should test each by itself and not infer one from another.
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> source_kind;
  std::optional<std::string> source_path;
  // An optional list has two forms of nothing: null for a finding without entries to speak of, and
  // an empty list for a source that holds none. They are written differently and compare as
  // unequal.
  std::optional<std::vector<std::string>> source_entries;

  friend bool operator==(const PiSetupIssue&, const PiSetupIssue&) = default;

  static constexpr std::string_view json_name = "PiSetupIssue";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("code", &PiSetupIssue::code),
        json::field("message", &PiSetupIssue::message),
        json::field("providerId", &PiSetupIssue::provider_id),
        json::field("modelId", &PiSetupIssue::model_id),
        json::field("sourceKind", &PiSetupIssue::source_kind),
        json::field("sourcePath", &PiSetupIssue::source_path),
        json::field("sourceEntries", &PiSetupIssue::source_entries),
    };
  }
};

// One way to sign in to a provider, as offered in `PiProviderSetupSummary`.
struct PiProviderAuthMethodSummary {
  // Not interchangeable with `kind`: the device method uses "device_code" for both, but the
  // browser method has the id "browser_oauth" and the kind "browser".
  std::string id;     // "browser_oauth" or "device_code"
  std::string label;  // "Browser sign-in" or "Device code auth"
  std::string kind;   // "browser" or "device_code"
  // Nothing in the type stops two methods, or none, from being marked. The code that builds the
  // list has to mark the one it means.
  bool is_default = false;

  friend bool operator==(const PiProviderAuthMethodSummary&, const PiProviderAuthMethodSummary&) = default;

  static constexpr std::string_view json_name = "PiProviderAuthMethodSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &PiProviderAuthMethodSummary::id),
        json::field("label", &PiProviderAuthMethodSummary::label),
        json::field("kind", &PiProviderAuthMethodSummary::kind),
        json::field("isDefault", &PiProviderAuthMethodSummary::is_default),
    };
  }
};

// One provider as the setup screen needs it: how it can be signed in to, whether it is connected
// and how many models it has.
struct PiProviderSetupSummary {
  std::string id;
  std::string name;
  std::vector<std::string> auth_modes;
  // Separate from `using_oauth`, since a provider can be connected by another of its `auth_modes`.
  // Both start false.
  bool connected = false;
  bool using_oauth = false;
  // A count carried by itself, not taken from the `available_models` list of the setup state. Code
  // that filters that list has to decide whether this number should follow.
  std::uint64_t model_count = 0;
  bool uses_callback_server = false;
  // Null, not an empty list, for a provider without a sign-in method.
  std::optional<std::vector<PiProviderAuthMethodSummary>> oauth_methods;

  friend bool operator==(const PiProviderSetupSummary&, const PiProviderSetupSummary&) = default;

  static constexpr std::string_view json_name = "PiProviderSetupSummary";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("id", &PiProviderSetupSummary::id),
        json::field("name", &PiProviderSetupSummary::name),
        json::field("authModes", &PiProviderSetupSummary::auth_modes),
        json::field("connected", &PiProviderSetupSummary::connected),
        json::field("usingOauth", &PiProviderSetupSummary::using_oauth),
        json::field("modelCount", &PiProviderSetupSummary::model_count),
        json::field("usesCallbackServer", &PiProviderSetupSummary::uses_callback_server),
        json::field("oauthMethods", &PiProviderSetupSummary::oauth_methods),
    };
  }
};

// Whether the Bun program was found, and where. The path is null when there is none, and the
// message is written in both cases.
struct PiBunStatus {
  bool available = false;
  std::optional<std::string> path;
  std::string message;

  friend bool operator==(const PiBunStatus&, const PiBunStatus&) = default;

  static constexpr std::string_view json_name = "PiBunStatus";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("available", &PiBunStatus::available),
        json::field("path", &PiBunStatus::path),
        json::field("message", &PiBunStatus::message),
    };
  }
};

// One settings file that lists packages, with its entries. The file is named by kind, scope and
// path, so entries from the runtime's own settings and from older ones stay apart.
struct PiPackageSourceEntry {
  std::string source_kind;   // "runtime_settings_packages" or "legacy_settings_packages"
  std::string source_scope;  // "runtime_owned" or "legacy"
  std::string source_path;
  // Kept also when `active` is false, so entries that are listed but not in use can still be
  // shown.
  std::vector<std::string> entries;
  bool active = false;

  friend bool operator==(const PiPackageSourceEntry&, const PiPackageSourceEntry&) = default;

  static constexpr std::string_view json_name = "PiPackageSourceEntry";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("sourceKind", &PiPackageSourceEntry::source_kind),
        json::field("sourceScope", &PiPackageSourceEntry::source_scope),
        json::field("sourcePath", &PiPackageSourceEntry::source_path),
        json::field("entries", &PiPackageSourceEntry::entries),
        json::field("active", &PiPackageSourceEntry::active),
    };
  }
};

// What is known about packages during setup: the Bun program, the files that list packages, and
// the result of a probe made without them.
struct PiPackageDiagnostics {
  PiBunStatus bun;
  std::vector<PiPackageSourceEntry> sources;
  // Set by the code that judges the packages, not derived from the members around it.
  bool blocking = false;
  bool package_free_probe_succeeded = false;
  // Zero is also the starting value, so read it together with the flag above: 0 with the flag true
  // is a result, while 0 with the flag false does not say that there are no models.
  std::uint64_t package_free_model_count = 0;
  std::string message;

  friend bool operator==(const PiPackageDiagnostics&, const PiPackageDiagnostics&) = default;

  static constexpr std::string_view json_name = "PiPackageDiagnostics";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("bun", &PiPackageDiagnostics::bun),
        json::field("sources", &PiPackageDiagnostics::sources),
        json::field("blocking", &PiPackageDiagnostics::blocking),
        json::field("packageFreeProbeSucceeded", &PiPackageDiagnostics::package_free_probe_succeeded),
        json::field("packageFreeModelCount", &PiPackageDiagnostics::package_free_model_count),
        json::field("message", &PiPackageDiagnostics::message),
    };
  }
};

// Whether an older setup can still be taken over, and what was already decided about it.
struct PiLegacyImportState {
  bool can_import_legacy = false;
  // Two independent times: an import and a dismissal can both be on record, and the type gives
  // neither of them priority.
  std::optional<std::string> imported_at;
  std::optional<std::string> dismissed_at;

  friend bool operator==(const PiLegacyImportState&, const PiLegacyImportState&) = default;

  static constexpr std::string_view json_name = "PiLegacyImportState";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("canImportLegacy", &PiLegacyImportState::can_import_legacy),
        json::field("importedAt", &PiLegacyImportState::imported_at),
        json::field("dismissedAt", &PiLegacyImportState::dismissed_at),
    };
  }
};

// The whole answer to the question of whether Pi is ready to use: one overall status, then the
// paths, providers, models, findings, import state and package checks behind it.
struct PiSetupState {
  // Starts empty and is not worked out from the lists below, so the building code has to choose it
  // after those are complete.
  std::string status;  // "ready", "needs_setup", "invalid" or "legacy_import_available"
  // These paths repeat the ones in `PiAuthStatus`, without its flags for existing files. Both
  // records should be filled from the same resolved directories, or clients will see two answers.
  std::string agent_dir;
  std::string auth_path;
  std::string models_path;
  std::string settings_path;
  std::optional<std::string> legacy_agent_dir;
  // The lists are plain vectors, so finding nothing gives an empty list. A provider can appear
  // here with no model of its own in the next list.
  std::vector<PiProviderSetupSummary> available_providers;
  std::vector<SessionModel> available_models;
  // The same element type as `warnings`, so putting a finding in the wrong list compiles without
  // complaint and only changes how serious it looks.
  std::vector<PiSetupIssue> issues;
  std::vector<PiSetupIssue> warnings;
  PiLegacyImportState import_state;
  PiPackageDiagnostics package_diagnostics;

  friend bool operator==(const PiSetupState&, const PiSetupState&) = default;

  static constexpr std::string_view json_name = "PiSetupState";
  static constexpr auto json_fields() {
    // The nested records write their own keys, so a key changed in `PiSetupIssue` changes both
    // lists here, and one changed in `PiPackageDiagnostics` changes the end of this object.
    return json::FieldList{
        json::field("status", &PiSetupState::status),
        json::field("agentDir", &PiSetupState::agent_dir),
        json::field("authPath", &PiSetupState::auth_path),
        json::field("modelsPath", &PiSetupState::models_path),
        json::field("settingsPath", &PiSetupState::settings_path),
        json::field("legacyAgentDir", &PiSetupState::legacy_agent_dir),
        json::field("availableProviders", &PiSetupState::available_providers),
        json::field("availableModels", &PiSetupState::available_models),
        json::field("issues", &PiSetupState::issues),
        json::field("warnings", &PiSetupState::warnings),
        json::field("importState", &PiSetupState::import_state),
        json::field("packageDiagnostics", &PiSetupState::package_diagnostics),
    };
  }
};

// What an import would find, as shown before anything is copied. `PiImportLegacyResult` reports
// what was then done.
struct PiLegacyImportPreview {
  // A plain text here, though optional in `PiAuthStatus` and `PiSetupState`. There is no null
  // form, so code that copies from those has to handle the absent case first.
  std::string legacy_agent_dir;
  std::string auth_path;
  std::string models_path;
  bool auth_exists = false;
  bool models_exists = false;
  // Its own flag, not the result of the two above. A client should follow it rather than combine
  // the existence flags itself.
  bool can_import = false;
  std::optional<std::string> warning;

  friend bool operator==(const PiLegacyImportPreview&, const PiLegacyImportPreview&) = default;

  static constexpr std::string_view json_name = "PiLegacyImportPreview";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("legacyAgentDir", &PiLegacyImportPreview::legacy_agent_dir),
        json::field("authPath", &PiLegacyImportPreview::auth_path),
        json::field("modelsPath", &PiLegacyImportPreview::models_path),
        json::field("authExists", &PiLegacyImportPreview::auth_exists),
        json::field("modelsExists", &PiLegacyImportPreview::models_exists),
        json::field("canImport", &PiLegacyImportPreview::can_import),
        json::field("warning", &PiLegacyImportPreview::warning),
    };
  }
};

// The outcome of an import, file by file, with the diagnostics attached so that a client need not
// ask for them separately.
struct PiImportLegacyResult {
  std::vector<std::string> imported;  // file names, such as "auth.json"
  // These are texts to show, with the reason in brackets. Searching this list for exactly
  // "models.json" would not find "models.json (not found)".
  std::vector<std::string> skipped;   // such as "models.json (not found)"
  PiRuntimeDiagnostics diagnostics;

  friend bool operator==(const PiImportLegacyResult&, const PiImportLegacyResult&) = default;

  static constexpr std::string_view json_name = "PiImportLegacyResult";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("imported", &PiImportLegacyResult::imported),
        json::field("skipped", &PiImportLegacyResult::skipped),
        json::field("diagnostics", &PiImportLegacyResult::diagnostics),
    };
  }
};

// ---- provider sign-in flow ----------------------------------------------------------------------

struct PiOAuthAuthStep {
  // Decides how the step is presented: opening a page, or opening a page and typing in a code. The
  // texts are the same as the kinds in `PiProviderAuthMethodSummary`.
  std::string kind;  // "browser" or "device_code"
  std::string url;
  std::string link_label;
  std::optional<std::string> instructions;
  // Null for a step that has no code to type in; the key itself is still written. A client should
  // test this before showing a code field.
  std::optional<std::string> user_code;

  friend bool operator==(const PiOAuthAuthStep&, const PiOAuthAuthStep&) = default;

  static constexpr std::string_view json_name = "PiOAuthAuthStep";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("kind", &PiOAuthAuthStep::kind),
        json::field("url", &PiOAuthAuthStep::url),
        json::field("linkLabel", &PiOAuthAuthStep::link_label),
        json::field("instructions", &PiOAuthAuthStep::instructions),
        json::field("userCode", &PiOAuthAuthStep::user_code),
    };
  }
};

// A question the running sign-in puts to the user. It is carried as an optional in
// `PiOAuthFlowState`, so its absence there means that nothing is being asked.
struct PiOAuthPromptState {
  std::string kind;  // "prompt" or "manual_code"
  std::string message;
  std::optional<std::string> placeholder;
  // Starts false: unless the flow says otherwise, a client should treat an empty answer as not
  // acceptable.
  bool allow_empty = false;

  friend bool operator==(const PiOAuthPromptState&, const PiOAuthPromptState&) = default;

  static constexpr std::string_view json_name = "PiOAuthPromptState";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("kind", &PiOAuthPromptState::kind),
        json::field("message", &PiOAuthPromptState::message),
        json::field("placeholder", &PiOAuthPromptState::placeholder),
        json::field("allowEmpty", &PiOAuthPromptState::allow_empty),
    };
  }
};

// A snapshot of one sign-in, complete in itself, so a client can draw the current state from the
// latest one without having seen those before it.
struct PiOAuthFlowState {
  std::string provider_id;
  std::string provider_name;
  // The id and kind of the chosen method, as texts. The two are set separately, and for the
  // browser method they are different words.
  std::string method_id;
  std::string method_kind;
  bool uses_callback_server = false;
  // "running", "awaiting_input", "succeeded", "failed" or "cancelled"
  std::string status;
  // Null as a whole when there is no step to show, not an object with empty texts.
  std::optional<PiOAuthAuthStep> auth_step;
  bool browser_opened = false;
  // Apart from `error`, because failing to open a browser need not end the flow: the address in
  // the auth step can still be opened by hand while the status stays "running".
  std::optional<std::string> browser_open_error;
  // Expected to be filled while the status is "awaiting_input", but the type does not tie them
  // together. Code that changes the status has to set or clear this as well.
  std::optional<PiOAuthPromptState> prompt;
  std::optional<std::string> latest_progress_message;
  std::optional<std::string> error;
  std::string started_at;
  // Null while the flow has not ended. Code that moves to "succeeded", "failed" or "cancelled" has
  // to set it; the status does not do so.
  std::optional<std::string> finished_at;

  friend bool operator==(const PiOAuthFlowState&, const PiOAuthFlowState&) = default;

  static constexpr std::string_view json_name = "PiOAuthFlowState";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("providerId", &PiOAuthFlowState::provider_id),
        json::field("providerName", &PiOAuthFlowState::provider_name),
        json::field("methodId", &PiOAuthFlowState::method_id),
        json::field("methodKind", &PiOAuthFlowState::method_kind),
        json::field("usesCallbackServer", &PiOAuthFlowState::uses_callback_server),
        json::field("status", &PiOAuthFlowState::status),
        json::field("authStep", &PiOAuthFlowState::auth_step),
        json::field("browserOpened", &PiOAuthFlowState::browser_opened),
        json::field("browserOpenError", &PiOAuthFlowState::browser_open_error),
        json::field("prompt", &PiOAuthFlowState::prompt),
        json::field("latestProgressMessage", &PiOAuthFlowState::latest_progress_message),
        json::field("error", &PiOAuthFlowState::error),
        json::field("startedAt", &PiOAuthFlowState::started_at),
        json::field("finishedAt", &PiOAuthFlowState::finished_at),
    };
  }
};

// ---- runtime settings and packaged extensions ---------------------------------------------------

struct PiRuntimeSettings {
  // The two switches start false, and so each packaged extension is off until it is turned on. The
  // members that follow describe the installed packages and can be set while the switch is off.
  bool enable_bundled_subagents = false;
  bool enable_bundled_processes = false;
  // Six values for the subagents extension, kept flat under a shared prefix.
  // `BundledSubagentsDetails` holds the same six without the prefix, so a value added to one
  // usually belongs in the other.
  std::optional<std::string> bundled_subagents_version;
  std::optional<std::string> bundled_subagents_package_root;
  std::optional<std::string> bundled_subagents_extension_path;
  std::optional<std::string> bundled_subagents_skills_path;
  std::optional<std::string> bundled_subagents_prompts_path;
  std::optional<std::string> bundled_subagents_agent_root;
  // Only five values here, as there is no prompts path for this extension. When copying the block
  // above for a change, do not carry that member over.
  std::optional<std::string> bundled_processes_version;
  std::optional<std::string> bundled_processes_package_root;
  std::optional<std::string> bundled_processes_extension_path;
  std::optional<std::string> bundled_processes_skills_path;
  std::optional<std::string> bundled_processes_agent_root;
  // Written as a list even when empty. The order is part of the value for the comparison.
  std::vector<std::string> extra_extensions;
  // A required text that starts empty, so the settings code has to supply the default itself
  // before this record is sent.
  std::string default_compaction_window;
  std::optional<std::string> updated_at;
  // The switch, and whether agents run confined: "confined", "off" (the switch) or "unavailable" (the system).
  bool confine_agents = true;
  // Folders as plain texts, unchecked here. An empty list means that none were added, and it is
  // not written as null.
  std::vector<std::string> lane_readable_folders;
  // The result, where `confine_agents` is the wish. With the switch at its starting value of true,
  // this can still be "unavailable" on a system that cannot confine, so a client must not read the
  // switch as proof of confinement.
  std::string agent_confinement;
  // Null when there is nothing to add to the state, and otherwise a text that explains it.
  std::optional<std::string> agent_confinement_detail;

  friend bool operator==(const PiRuntimeSettings&, const PiRuntimeSettings&) = default;

  static constexpr std::string_view json_name = "PiRuntimeSettings";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("enableBundledSubagents", &PiRuntimeSettings::enable_bundled_subagents),
        json::field("enableBundledProcesses", &PiRuntimeSettings::enable_bundled_processes),
        json::field("bundledSubagentsVersion", &PiRuntimeSettings::bundled_subagents_version),
        json::field("bundledSubagentsPackageRoot", &PiRuntimeSettings::bundled_subagents_package_root),
        json::field("bundledSubagentsExtensionPath", &PiRuntimeSettings::bundled_subagents_extension_path),
        json::field("bundledSubagentsSkillsPath", &PiRuntimeSettings::bundled_subagents_skills_path),
        json::field("bundledSubagentsPromptsPath", &PiRuntimeSettings::bundled_subagents_prompts_path),
        json::field("bundledSubagentsAgentRoot", &PiRuntimeSettings::bundled_subagents_agent_root),
        json::field("bundledProcessesVersion", &PiRuntimeSettings::bundled_processes_version),
        json::field("bundledProcessesPackageRoot", &PiRuntimeSettings::bundled_processes_package_root),
        json::field("bundledProcessesExtensionPath", &PiRuntimeSettings::bundled_processes_extension_path),
        json::field("bundledProcessesSkillsPath", &PiRuntimeSettings::bundled_processes_skills_path),
        json::field("bundledProcessesAgentRoot", &PiRuntimeSettings::bundled_processes_agent_root),
        json::field("extraExtensions", &PiRuntimeSettings::extra_extensions),
        json::field("defaultCompactionWindow", &PiRuntimeSettings::default_compaction_window),
        json::field("updatedAt", &PiRuntimeSettings::updated_at),
        json::field("confineAgents", &PiRuntimeSettings::confine_agents),
        json::field("laneReadableFolders", &PiRuntimeSettings::lane_readable_folders),
        json::field("agentConfinement", &PiRuntimeSettings::agent_confinement),
        json::field("agentConfinementDetail", &PiRuntimeSettings::agent_confinement_detail),
    };
  }
};

// The subagents part of the runtime settings by itself, with `enabled` in the place of
// `enable_bundled_subagents`.
struct BundledSubagentsDetails {
  bool enabled = false;
  // Independent of `enabled`: a version with the flag false describes a package that is present
  // but switched off, and null with the flag true one that is wanted but not found.
  std::optional<std::string> version;
  std::optional<std::string> package_root;
  std::optional<std::string> extension_path;
  std::optional<std::string> skills_path;
  std::optional<std::string> prompts_path;
  std::optional<std::string> agent_root;

  friend bool operator==(const BundledSubagentsDetails&, const BundledSubagentsDetails&) = default;

  static constexpr std::string_view json_name = "BundledSubagentsDetails";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("enabled", &BundledSubagentsDetails::enabled),
        json::field("version", &BundledSubagentsDetails::version),
        json::field("packageRoot", &BundledSubagentsDetails::package_root),
        json::field("extensionPath", &BundledSubagentsDetails::extension_path),
        json::field("skillsPath", &BundledSubagentsDetails::skills_path),
        json::field("promptsPath", &BundledSubagentsDetails::prompts_path),
        json::field("agentRoot", &BundledSubagentsDetails::agent_root),
    };
  }
};

// The processes extension has no prompts directory.
struct BundledProcessesDetails {
  // The same meaning as in `BundledSubagentsDetails`, but the types are unrelated, so a change to
  // one does not reach the other.
  bool enabled = false;
  std::optional<std::string> version;
  std::optional<std::string> package_root;
  std::optional<std::string> extension_path;
  std::optional<std::string> skills_path;
  std::optional<std::string> agent_root;

  friend bool operator==(const BundledProcessesDetails&, const BundledProcessesDetails&) = default;

  static constexpr std::string_view json_name = "BundledProcessesDetails";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("enabled", &BundledProcessesDetails::enabled),
        json::field("version", &BundledProcessesDetails::version),
        json::field("packageRoot", &BundledProcessesDetails::package_root),
        json::field("extensionPath", &BundledProcessesDetails::extension_path),
        json::field("skillsPath", &BundledProcessesDetails::skills_path),
        json::field("agentRoot", &BundledProcessesDetails::agent_root),
    };
  }
};

// ---- model limits -------------------------------------------------------------------------------

struct HarnessModelRef {
  std::string provider;
  std::string model_id;
  // Part of the identity. A reference with provider "p", model "m" and no api does not equal one
  // with the same two and an api, so a policy and a state must be built the same way to match.
  std::optional<std::string> api;

  // Equal when all three are equal, texts compared exactly (an absent api only equals an absent one).
  friend bool operator==(const HarnessModelRef&, const HarnessModelRef&) = default;

  static constexpr std::string_view json_name = "HarnessModelRef";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("provider", &HarnessModelRef::provider),
        json::field("modelId", &HarnessModelRef::model_id),
        json::field("api", &HarnessModelRef::api),
    };
  }
};

// Where the usage figures of a model come from, and which models share them.
struct HarnessUsageSource {
  // "unsupported" is a real value to be stored, so a model whose usage cannot be read still has a
  // complete record.
  std::string adapter;    // "zai_quota" or "unsupported"
  // Models with the same key share one set of figures. Otherwise the key is built per model:
  // provider "p" and model "m" give "p:m". Use it whole for comparing; a model id may hold a colon
  // of its own, so it is not meant to be split again.
  std::string scope_key;  // "shared_supported_models", or provider ":" model id

  friend bool operator==(const HarnessUsageSource&, const HarnessUsageSource&) = default;

  static constexpr std::string_view json_name = "HarnessUsageSource";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("adapter", &HarnessUsageSource::adapter),
        json::field("scopeKey", &HarnessUsageSource::scope_key),
    };
  }
};

// One limit: which metric is watched, the value it is held against, and what happens when that is
// reached.
struct HarnessModelLimitRule {
  // Matched by text with `metric_key` in `HarnessModelLimitMetricValue`, so both sides must spell
  // it alike. A rule whose key has no metric has nothing to be compared with.
  std::string metric_key;      // "rolling_5h_percent" or "weekly_percent"
  std::string threshold_kind;  // "percent"
  // A whole number on the same scale as the metric: 80 with the kind "percent" means 80 percent,
  // and 0.8 cannot be held. No range is enforced here, and the starting value of 0 is a number
  // like others, not a sign for unset.
  std::int64_t threshold_value = 0;
  std::string action;  // "pause"

  friend bool operator==(const HarnessModelLimitRule&, const HarnessModelLimitRule&) = default;

  static constexpr std::string_view json_name = "HarnessModelLimitRule";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("metricKey", &HarnessModelLimitRule::metric_key),
        json::field("thresholdKind", &HarnessModelLimitRule::threshold_kind),
        json::field("thresholdValue", &HarnessModelLimitRule::threshold_value),
        json::field("action", &HarnessModelLimitRule::action),
    };
  }
};

// One element of `harness.models.policies` in the harness settings file. The settings file reads the
// list strictly: a policy that does not read makes the file unreadable, so that no change rewrites it
// without that policy.
struct HarnessModelLimitPolicy {
  // The key by which a policy is matched to a state. Nothing in the type prevents two policies for
  // the same model, so code that adds one has to look for an existing one first.
  HarnessModelRef model_ref;
  HarnessUsageSource usage_source;
  // Can hold a rule per metric, for example one for "rolling_5h_percent" and one for
  // "weekly_percent". An empty list is a policy that limits nothing.
  std::vector<HarnessModelLimitRule> rules;
  std::optional<std::string> updated_at;

  friend bool operator==(const HarnessModelLimitPolicy&, const HarnessModelLimitPolicy&) = default;

  static constexpr std::string_view json_name = "HarnessModelLimitPolicy";
  // These keys are a stored format as well as an answer to clients. Renaming the key of a required
  // member would make settings files written earlier fail to read.
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("modelRef", &HarnessModelLimitPolicy::model_ref),
        json::field("usageSource", &HarnessModelLimitPolicy::usage_source),
        json::field("rules", &HarnessModelLimitPolicy::rules),
        json::field("updatedAt", &HarnessModelLimitPolicy::updated_at),
    };
  }
};

// One element of the JSON array stored in `model_limit_states.metrics_json`; `value` comes before
// `unit`, which the array form follows.
struct HarnessModelLimitMetricValue {
  // The name that a rule's `metric_key` is looked up by. The list in a state may hold several
  // metrics, and the type does not stop a name from appearing twice.
  std::string metric_key;
  // Whole units of `unit`: 73 with "percent" is 73 percent used. Compare it directly with a rule's
  // threshold, without scaling.
  std::int64_t value = 0;
  std::string unit;  // "percent"
  // Null when the source gives no reset time, which is different from a reset that is already
  // past.
  std::optional<std::string> next_reset_at;

  friend bool operator==(const HarnessModelLimitMetricValue&, const HarnessModelLimitMetricValue&) = default;

  static constexpr std::string_view json_name = "HarnessModelLimitMetricValue";
  static constexpr auto json_fields() {
    // A stored element looks like
    // {"metricKey":"weekly_percent","value":73,"unit":"percent","nextResetAt":null}. Renaming a
    // required key would cause rows stored earlier to lose those elements, since the tolerant
    // reader skips them and still reports success.
    return json::FieldList{
        json::field("metricKey", &HarnessModelLimitMetricValue::metric_key),
        json::field("value", &HarnessModelLimitMetricValue::value),
        json::field("unit", &HarnessModelLimitMetricValue::unit),
        json::field("nextResetAt", &HarnessModelLimitMetricValue::next_reset_at),
    };
  }
};

// What the last usage check found for one model: whether it is capped, when that changed, and the
// figures behind it.
struct HarnessModelLimitState {
  HarnessModelRef model_ref;
  HarnessUsageSource usage_source;
  // The current answer. The two times below are history and can both be set after a cap was
  // lifted, so do not work out the state from whether `capped_at` is present.
  bool capped = false;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> capped_at;
  std::optional<std::string> cleared_at;
  // Separate from `reason`: this is for a check that went wrong, the other for why the model is in
  // its present state. A failed check can therefore be recorded without touching the cap.
  std::optional<std::string> last_error;
  std::optional<std::string> reason;
  // The element type is the one that `read_model_limit_metrics` returns. An empty list can mean
  // that nothing was measured or that no stored element could be read, so it is not proof of zero
  // usage.
  std::vector<HarnessModelLimitMetricValue> metrics;

  friend bool operator==(const HarnessModelLimitState&, const HarnessModelLimitState&) = default;

  static constexpr std::string_view json_name = "HarnessModelLimitState";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("modelRef", &HarnessModelLimitState::model_ref),
        json::field("usageSource", &HarnessModelLimitState::usage_source),
        json::field("capped", &HarnessModelLimitState::capped),
        json::field("lastCheckedAt", &HarnessModelLimitState::last_checked_at),
        json::field("cappedAt", &HarnessModelLimitState::capped_at),
        json::field("clearedAt", &HarnessModelLimitState::cleared_at),
        json::field("lastError", &HarnessModelLimitState::last_error),
        json::field("reason", &HarnessModelLimitState::reason),
        json::field("metrics", &HarnessModelLimitState::metrics),
    };
  }
};

// Policies and states side by side for one answer to a client.
struct HarnessModelLimitsSnapshot {
  // The two lists are not joined and need not have the same length or order. Match them through
  // `model_ref`, not by position, and expect a policy without a state.
  std::vector<HarnessModelLimitPolicy> policies;
  std::vector<HarnessModelLimitState> states;

  friend bool operator==(const HarnessModelLimitsSnapshot&, const HarnessModelLimitsSnapshot&) = default;

  static constexpr std::string_view json_name = "HarnessModelLimitsSnapshot";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("policies", &HarnessModelLimitsSnapshot::policies),
        json::field("states", &HarnessModelLimitsSnapshot::states),
    };
  }
};

// The metric values of a `metrics_json` column. The usage checks load the states on every tick, so
// an element that does not read is skipped (and handed back for the caller to log) rather than
// failing every later check; only a column that is not a JSON array fails.
std::expected<TolerantList<HarnessModelLimitMetricValue>, json::ReadError> read_model_limit_metrics(
    std::string_view metrics_json);

}  // namespace tessellar::records

// Placed after the namespace is closed, hence the full names. Each line has its partner without
// EXTERN in `pi.cpp`; add or remove both together.
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiRuntimeHealth);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiRuntimeStatus);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiAuthStatus);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiAddOnPolicyStatus);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiRuntimeDiagnostics);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::NormalizedPiAuthFailure);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiRequestFailureDiagnostic);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionModel);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiSetupIssue);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiProviderAuthMethodSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiProviderSetupSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiBunStatus);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiPackageSourceEntry);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiPackageDiagnostics);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiLegacyImportState);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiSetupState);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiLegacyImportPreview);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiImportLegacyResult);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiOAuthAuthStep);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiOAuthPromptState);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiOAuthFlowState);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::PiRuntimeSettings);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BundledSubagentsDetails);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::BundledProcessesDetails);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::HarnessModelRef);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::HarnessUsageSource);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::HarnessModelLimitRule);
// Covers a single policy. The tolerant list of policies has no line here, because its alias is
// known only inside `pi.cpp`.
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::HarnessModelLimitPolicy);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::HarnessModelLimitMetricValue);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::HarnessModelLimitState);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::HarnessModelLimitsSnapshot);
