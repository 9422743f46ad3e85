/*
 * Holds session data as plain value structs and gives each JSON record a compile-time table that
 * ties its keys to its members. Small records nest in larger ones: events, runtime UI state,
 * control capabilities and the last operation sit inside SessionRecord, and the last two appear
 * again in SessionRuntimeDetails. Two functions work on a filled SessionRecord:
 * set_session_list_state stores the list state and what it means for messages, then
 * apply_session_record_view turns that into the status to show. The structs do not check their
 * string fields, so the code that fills them must keep to the listed words.
 */
#pragma once
// What the system says about an agent session: the session as lists and views show it, its
// transcript events, the runtime controls and the last control operation, the model state and
// statistics, the live runtime's details, the envelope of a live stream event, the answer to a sent
// message, and the filters of the session inventory. Optional keys are written as null except where
// a field is marked "left out".
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "json/value.hpp"
#include "records/pi.hpp"
#include "records/session_diagnostics.hpp"
#include "records/skills.hpp"

namespace tessellar::records {

// Where a session stands in the session list. This is kept apart from SessionRecord::status, which
// is free text and may say "idle" while the list state says hidden; apply_session_record_view
// reconciles the two.
enum class SessionListVisibilityState : std::uint8_t { active, hidden, closed };
// The parameter has no name because its value is not used; its type alone selects this overload.
// The names stand in the order of the enumerators, so "hidden" is at index 1 just as `hidden` has
// the value 1. Add or move an enumerator and its name together, and adjust the array size.
constexpr auto json_enum_names(SessionListVisibilityState) {
  return std::array<std::string_view, 3>{"active", "hidden", "closed"};
}

// Whether a session takes messages. It is a separate question from visibility, since a hidden
// session can be either.
enum class SessionMessageability : std::uint8_t { messageable, closed };
// Same order rule as above: index 0 is "messageable", index 1 is "closed". The word "closed" is
// also a list state and a status, so the key it stands under tells which one is meant.
constexpr auto json_enum_names(SessionMessageability) {
  return std::array<std::string_view, 2>{"messageable", "closed"};
}

// ---- session as listed and viewed ---------------------------------------------------------------

// The run a session works on now and when it began: a transcript's messages from before then are earlier runs'.
struct SessionRunInFlight {
  // This struct has no json_fields() and no equality operator, unlike the records below; it is a
  // value for use inside the program.
  std::string id;
  // A real time point, while the records carry their times as strings. A transcript timestamp
  // therefore has to be parsed before it can be compared with this one. Left unset, it is the
  // clock's epoch, which would make practically every message look like part of the current run.
  std::chrono::system_clock::time_point began_at;
};

// One transcript entry. The first four strings are present in every event, though they may be
// empty; the optional ones add detail that only some entries have.
struct SessionEvent {
  std::string id;
  std::string kind;
  std::string message;
  std::string timestamp;
  std::optional<std::string> thinking_text;  // left out when absent, as the four below
  // Absent when the entry names no run. Absent and empty are different values: an empty string is
  // still written under "runId", an absent one drops the key.
  std::optional<std::string> run_id;
  std::optional<std::string> label;
  std::optional<std::string> presentation;
  // The tool call a tool-call or tool-result entry is about: the stream names its live card by it.
  std::optional<std::string> tool_call_id;

  // Compares every member, not just `id`. Two copies of one event that differ only in `label` are
  // unequal, so this detects a changed entry and does not serve as an identity test.
  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;

  static constexpr std::string_view json_name = "SessionEvent";
  static constexpr auto json_fields() {
    // Each optional member needs its own omit_when_none() here. Without it, an absent value would
    // come out as null instead of dropping the key, and readers would see a different shape.
    return json::FieldList{
        json::field("id", &SessionEvent::id),
        json::field("kind", &SessionEvent::kind),
        json::field("message", &SessionEvent::message),
        json::field("timestamp", &SessionEvent::timestamp),
        json::field("thinkingText", &SessionEvent::thinking_text).omit_when_none(),
        json::field("runId", &SessionEvent::run_id).omit_when_none(),
        json::field("label", &SessionEvent::label).omit_when_none(),
        json::field("presentation", &SessionEvent::presentation).omit_when_none(),
        json::field("toolCallId", &SessionEvent::tool_call_id).omit_when_none(),
    };
  }
};

// File system locations tied to a session, each known or unknown by itself.
struct SessionDebugInfo {
  // None of the five fields is marked for omission, so a record with just a session path still has
  // all five keys, four of them null. That differs from SessionRecord, where an absent debug info
  // drops the whole "debugInfo" key.
  std::optional<std::string> project_root;
  std::optional<std::string> managed_repository_path;
  std::optional<std::string> worktree_path;
  std::optional<std::string> session_cwd;
  std::optional<std::string> session_path;

  friend bool operator==(const SessionDebugInfo&, const SessionDebugInfo&) = default;

  static constexpr std::string_view json_name = "SessionDebugInfo";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("projectRoot", &SessionDebugInfo::project_root),
        json::field("managedRepositoryPath", &SessionDebugInfo::managed_repository_path),
        json::field("worktreePath", &SessionDebugInfo::worktree_path),
        json::field("sessionCwd", &SessionDebugInfo::session_cwd),
        json::field("sessionPath", &SessionDebugInfo::session_path),
    };
  }
};

// A block of text lines that the runtime asks to have shown, with the place to show it.
struct SessionRuntimeUiWidget {
  std::vector<std::string> lines;
  // As the runtime named it; "aboveEditor" when it named none.
  std::string placement = std::string(default_placement);

  // The initializer of `placement` may use this constant although it is declared later, because
  // default member initializers see the complete class. The explicit std::string there is needed,
  // as a string_view does not convert to a string implicitly. Being static, the constant takes no
  // part in comparison or in the JSON.
  static constexpr std::string_view default_placement = "aboveEditor";

  friend bool operator==(const SessionRuntimeUiWidget&, const SessionRuntimeUiWidget&) = default;

  static constexpr std::string_view json_name = "SessionRuntimeUiWidget";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("lines", &SessionRuntimeUiWidget::lines),
        json::field("placement", &SessionRuntimeUiWidget::placement),
    };
  }
};

// Both maps come out in ascending key order whatever order the runtime set them in.
struct SessionRuntimeUiState {
  // One text per key; setting a key again by assignment replaces its text. For example, keys set
  // as "b" then "a" are written as "a" then "b", so equal states give the same key order.
  std::map<std::string, std::string> statuses;
  // Keyed independently of `statuses`: the same key may occur in both maps without any link
  // between the two entries.
  std::map<std::string, SessionRuntimeUiWidget> widgets;

  friend bool operator==(const SessionRuntimeUiState&, const SessionRuntimeUiState&) = default;

  static constexpr std::string_view json_name = "SessionRuntimeUiState";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("statuses", &SessionRuntimeUiState::statuses),
        json::field("widgets", &SessionRuntimeUiState::widgets),
    };
  }
};

// ---- controls -----------------------------------------------------------------------------------

struct SessionControlCapability {
  // Starts as an empty string, which is none of the three words, so code that builds a capability
  // has to set it.
  std::string status;  // "supported", "unsupported" or "unknown"
  // For "unsupported": "pi_unavailable", "terminal_attached", "compaction_window_disabled",
  // "runtime_control_unsupported", "runtime_control_failed" or "context_usage_unavailable".
  std::optional<std::string> reason;

  friend bool operator==(const SessionControlCapability&, const SessionControlCapability&) = default;

  static constexpr std::string_view json_name = "SessionControlCapability";
  static constexpr auto json_fields() {
    // `reason` is not marked for omission, so a supported control with no reason is written as
    // {"status":"supported","reason":null}.
    return json::FieldList{
        json::field("status", &SessionControlCapability::status),
        json::field("reason", &SessionControlCapability::reason),
    };
  }
};

// What can be done to a session's runtime now, one verdict for each control, along with the
// compaction window in force.
struct SessionControlCapabilities {
  // The three verdicts are held by value and not as optionals, so their objects are in every
  // record. A control whose state is not known is expressed by the status "unknown", not by a
  // missing object.
  SessionControlCapability reload;
  SessionControlCapability compact;
  SessionControlCapability auto_compact;
  // Text and not a number, because it has to hold the word "off" as well. Null says that no window
  // is given, which is not the same as "off".
  std::optional<std::string> effective_compaction_window;         // "off" turns auto compaction off
  // Names the level the window above was taken from. The struct does not tie the two together, so
  // set or clear them as a pair.
  std::optional<std::string> effective_compaction_window_source;  // "global", "agent" or "role"

  friend bool operator==(const SessionControlCapabilities&, const SessionControlCapabilities&) = default;

  static constexpr std::string_view json_name = "SessionControlCapabilities";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("reload", &SessionControlCapabilities::reload),
        json::field("compact", &SessionControlCapabilities::compact),
        json::field("autoCompact", &SessionControlCapabilities::auto_compact),
        json::field("effectiveCompactionWindow", &SessionControlCapabilities::effective_compaction_window),
        json::field("effectiveCompactionWindowSource", &SessionControlCapabilities::effective_compaction_window_source),
    };
  }
};

// The latest reload or compaction of a session, while it runs and after it has ended.
struct SessionControlOperationState {
  std::string kind;     // "reload" or "compact"
  std::string trigger;  // "manual" or "auto"
  // Must agree with `finished_at`: when this moves from "running" to "succeeded" or "failed", the
  // end time has to be set in the same step, or readers see an ended operation without an end.
  std::string status;   // "running", "succeeded" or "failed"
  std::string started_at;
  std::optional<std::string> finished_at;  // null while running
  // Optional text about the operation. Absent, it is written as null, like the end time.
  std::optional<std::string> message;

  friend bool operator==(const SessionControlOperationState&, const SessionControlOperationState&) = default;

  static constexpr std::string_view json_name = "SessionControlOperationState";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("kind", &SessionControlOperationState::kind),
        json::field("trigger", &SessionControlOperationState::trigger),
        json::field("status", &SessionControlOperationState::status),
        json::field("startedAt", &SessionControlOperationState::started_at),
        json::field("finishedAt", &SessionControlOperationState::finished_at),
        json::field("message", &SessionControlOperationState::message),
    };
  }
};

// Built from the canonical row (every optional part absent, no events) and decorated by the session
// commands. Every optional key is left out when absent.
struct SessionRecord {
  // A default-constructed record has empty strings here and in the four members below, so the
  // builder has to fill them from the row.
  std::string id;
  std::string title;
  // apply_session_record_view may overwrite this value, and the earlier one is not kept anywhere
  // in the record. Code that needs the transcript's own status has to read it before the view is
  // applied.
  std::string status;  // "idle", "active" or "paused" while open; "closed"
  std::string created_at;
  std::string updated_at;
  bool subscribed = false;
  // Not optional, so a record without events carries an empty array and not a missing key. An
  // empty array can therefore also mean that the events were not filled in.
  std::vector<SessionEvent> events;
  // Absent and empty differ: absent drops the "runtimeUi" key, while a present state with no
  // entries is written with two empty maps.
  std::optional<SessionRuntimeUiState> runtime_ui;
  bool terminal_attached = false;
  std::optional<SessionDebugInfo> debug_info;
  // The four task fields are separate optionals with no check that they come together. Fill or
  // clear them as a group, so that a number or title is not left beside another task's id.
  std::optional<std::string> task_id;
  std::optional<std::string> task_project_id;
  std::optional<std::string> task_number;
  std::optional<std::string> task_title;
  // A second, independent group of the same shape. Setting one group does not change the other,
  // and both may be present at once.
  std::optional<std::string> active_task_id;
  std::optional<std::string> active_task_project_id;
  std::optional<std::string> active_task_number;
  std::optional<std::string> active_task_title;
  // Goes with `worker_name`: the type says which kind of worker the name refers to.
  std::optional<std::string> worker_type;  // "agent" or "role"
  std::optional<std::string> worker_name;
  // Absent means that no list state is known, and both functions below then go by `status`. Change
  // it through set_session_list_state, since assigning it directly leaves the old messageability
  // in place.
  std::optional<SessionListVisibilityState> list_visibility;
  // Stays absent until one of the two functions sets it. apply_session_record_view sets it only
  // when there is no list state; otherwise it reads the value given here, and for a hidden session
  // that value decides the detail view.
  std::optional<SessionMessageability> messageability;
  // The same type as in SessionRuntimeDetails, but absent values are written differently: here the
  // key is dropped, there it is null. The same holds for the operation below.
  std::optional<SessionControlCapabilities> control_capabilities;
  std::optional<SessionControlOperationState> control_operation;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;

  static constexpr std::string_view json_name = "SessionRecord";
  static constexpr auto json_fields() {
    // Eight keys are in every record: id, title, status, the two times, subscribed, events and
    // terminalAttached. The other sixteen are marked for omission, so a record fresh from its row
    // is short. A new optional member needs the same mark to follow that rule.
    return json::FieldList{
        json::field("id", &SessionRecord::id),
        json::field("title", &SessionRecord::title),
        json::field("status", &SessionRecord::status),
        json::field("createdAt", &SessionRecord::created_at),
        json::field("updatedAt", &SessionRecord::updated_at),
        json::field("subscribed", &SessionRecord::subscribed),
        json::field("events", &SessionRecord::events),
        json::field("runtimeUi", &SessionRecord::runtime_ui).omit_when_none(),
        json::field("terminalAttached", &SessionRecord::terminal_attached),
        json::field("debugInfo", &SessionRecord::debug_info).omit_when_none(),
        json::field("taskId", &SessionRecord::task_id).omit_when_none(),
        json::field("taskProjectId", &SessionRecord::task_project_id).omit_when_none(),
        json::field("taskNumber", &SessionRecord::task_number).omit_when_none(),
        json::field("taskTitle", &SessionRecord::task_title).omit_when_none(),
        json::field("activeTaskId", &SessionRecord::active_task_id).omit_when_none(),
        json::field("activeTaskProjectId", &SessionRecord::active_task_project_id).omit_when_none(),
        json::field("activeTaskNumber", &SessionRecord::active_task_number).omit_when_none(),
        json::field("activeTaskTitle", &SessionRecord::active_task_title).omit_when_none(),
        json::field("workerType", &SessionRecord::worker_type).omit_when_none(),
        json::field("workerName", &SessionRecord::worker_name).omit_when_none(),
        json::field("listVisibility", &SessionRecord::list_visibility).omit_when_none(),
        json::field("messageability", &SessionRecord::messageability).omit_when_none(),
        json::field("controlCapabilities", &SessionRecord::control_capabilities).omit_when_none(),
        json::field("controlOperation", &SessionRecord::control_operation).omit_when_none(),
    };
  }
};

// Sets `listVisibility` and `messageability` together so that the pair stays consistent: an active
// session is messageable, a closed one is closed, a hidden one takes `hidden_messageability` (what
// the session list gives it). With no list state, `listVisibility` is left out and the session is
// closed to messages exactly when its status is "closed".
void set_session_list_state(SessionRecord& record, std::optional<SessionListVisibilityState> list_state,
                            SessionMessageability hidden_messageability);

// How a record is shown: in a list of sessions, or alone (its detail, and the session inventory).
enum class SessionRecordView : std::uint8_t { list, detail };
// Rewrites `status` from the list state, so that a list and a session's own record agree: a list shows a visible
// session as "active" or "closed" and a hidden one as "closed"; alone, a session keeps its (transcript's) status
// unless it is closed to messages. Without a list state, messageability follows the status as it is now.
void apply_session_record_view(SessionRecord& record, SessionRecordView view);

// ---- models and statistics ----------------------------------------------------------------------

struct SessionModelState {
  // The model a session uses and the ones it can choose from, for the session with this id.
  std::string session_id;
  // Null when no model is set. The struct does not require the current model to be among
  // `available_models`, so a search for it there has to allow for no match.
  std::optional<SessionModel> current_model;
  // Plain text with no default, so it is empty until set; unlike the model, it has no null form.
  std::string current_thinking_level;  // "off", "minimal", "low", "medium", "high" or "xhigh"
  std::vector<SessionModel> available_models;

  friend bool operator==(const SessionModelState&, const SessionModelState&) = default;

  static constexpr std::string_view json_name = "SessionModelState";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("sessionId", &SessionModelState::session_id),
        json::field("currentModel", &SessionModelState::current_model),
        json::field("currentThinkingLevel", &SessionModelState::current_thinking_level),
        json::field("availableModels", &SessionModelState::available_models),
    };
  }
};

// Token counts, split by how the tokens were used.
struct SessionTokenUsage {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t cache_read = 0;
  std::int64_t cache_write = 0;
  // Stored, not computed: changing one of the four counts above leaves it as it was. Whoever fills
  // the record must set it too.
  std::int64_t total = 0;

  friend bool operator==(const SessionTokenUsage&, const SessionTokenUsage&) = default;

  static constexpr std::string_view json_name = "SessionTokenUsage";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("input", &SessionTokenUsage::input),
        json::field("output", &SessionTokenUsage::output),
        json::field("cacheRead", &SessionTokenUsage::cache_read),
        json::field("cacheWrite", &SessionTokenUsage::cache_write),
        json::field("total", &SessionTokenUsage::total),
    };
  }
};

// How much of the model's context window a session takes up.
struct SessionContextUsage {
  // Null means unknown, and 0 means a known count of zero; do not fold one into the other.
  std::optional<std::int64_t> tokens;
  std::int64_t context_window = 0;
  // Independent of `tokens` and not computed here, so either may be null while the other is set.
  // Code that divides by `context_window` to get a share of its own must first rule out 0, which
  // is the default.
  std::optional<double> percent;

  friend bool operator==(const SessionContextUsage&, const SessionContextUsage&) = default;

  static constexpr std::string_view json_name = "SessionContextUsage";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("tokens", &SessionContextUsage::tokens),
        json::field("contextWindow", &SessionContextUsage::context_window),
        json::field("percent", &SessionContextUsage::percent),
    };
  }
};

// Counts, cost and context use of one session, gathered in a single answer.
struct SessionStats {
  std::string session_id;
  // Null when no file is known; the key is written all the same.
  std::optional<std::string> session_file;
  std::int64_t user_messages = 0;
  std::int64_t assistant_messages = 0;
  std::int64_t tool_calls = 0;
  std::int64_t tool_results = 0;
  // A stored figure like the token total. It is not derived from the counts above, so it has to be
  // set along with them.
  std::int64_t total_messages = 0;
  // Held by value, so the JSON has a full object of zeros when no tokens were counted, whereas
  // `context_usage` becomes null when absent.
  SessionTokenUsage tokens;
  double cost = 0.0;
  std::optional<SessionContextUsage> context_usage;
  std::optional<SessionContextResolution> context_resolution;

  // Also compares `cost` as a double, exactly. Sums built in another order may differ in the last
  // bits, as 0.1 + 0.2 and 0.3 do, and then two records that look alike are unequal.
  friend bool operator==(const SessionStats&, const SessionStats&) = default;

  static constexpr std::string_view json_name = "SessionStats";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("sessionId", &SessionStats::session_id),
        json::field("sessionFile", &SessionStats::session_file),
        json::field("userMessages", &SessionStats::user_messages),
        json::field("assistantMessages", &SessionStats::assistant_messages),
        json::field("toolCalls", &SessionStats::tool_calls),
        json::field("toolResults", &SessionStats::tool_results),
        json::field("totalMessages", &SessionStats::total_messages),
        json::field("tokens", &SessionStats::tokens),
        json::field("cost", &SessionStats::cost),
        json::field("contextUsage", &SessionStats::context_usage),
        json::field("contextResolution", &SessionStats::context_resolution),
    };
  }
};

// ---- live runtime -------------------------------------------------------------------------------

// Every key is always written, absent values as null.
struct SessionRuntimeDetails {
  std::string session_id;
  // Tells how to read the rest: with "live_runtime" the details come from a running session, with
  // "expected_config" they are what the configuration leads one to expect.
  std::string source;  // "live_runtime" or "expected_config"
  bool runtime_active = false;
  bool subscribed = false;
  std::string extension_load_mode;  // "explicit_only"
  bool automatic_extensions_disabled = false;
  std::optional<std::string> tessellar_extension_path;
  std::optional<BundledSubagentsDetails> bundled_subagents;
  std::optional<BundledProcessesDetails> bundled_processes;
  // The extension lists are plain vectors, so "none" is an empty array and not null. The null form
  // is used just for the optional members.
  std::vector<std::string> extra_extensions;
  std::vector<std::string> blocked_extra_extensions;
  std::vector<std::string> loaded_extensions;
  // The `pi_` members are separate optionals, so a partly known runtime can be reported: a path
  // may be set while version and build time are null.
  std::optional<std::string> pi_runtime_source;
  std::optional<std::string> pi_runtime_mode;
  std::optional<std::string> pi_runtime_status;
  std::optional<std::string> pi_executable_path;
  std::optional<std::string> pi_package_dir;
  std::optional<std::string> pi_agent_dir;
  std::optional<std::string> pi_runtime_version;
  std::optional<std::string> pi_runtime_built_at;
  std::optional<std::string> pi_runtime_manifest_path;
  // Kind and text of a runtime error are stored apart. Set and clear both together, so that a text
  // does not outlive its kind.
  std::optional<std::string> pi_runtime_error_kind;
  std::optional<std::string> pi_runtime_error_message;
  std::optional<std::string> shell_path;
  std::optional<std::string> project_root;
  std::optional<std::string> session_dir;
  std::optional<std::string> session_path;
  std::vector<std::string> notes;
  std::optional<ManagedSkillRuntimeDiagnostics> managed_skills;
  std::optional<SessionControlCapabilities> control_capabilities;
  std::optional<SessionControlOperationState> control_operation;

  friend bool operator==(const SessionRuntimeDetails&, const SessionRuntimeDetails&) = default;

  static constexpr std::string_view json_name = "SessionRuntimeDetails";
  static constexpr auto json_fields() {
    // None of the 31 entries carries omit_when_none(), and that is what keeps the set of keys
    // constant. Adding the mark to one would break readers that count on finding each key.
    return json::FieldList{
        json::field("sessionId", &SessionRuntimeDetails::session_id),
        json::field("source", &SessionRuntimeDetails::source),
        json::field("runtimeActive", &SessionRuntimeDetails::runtime_active),
        json::field("subscribed", &SessionRuntimeDetails::subscribed),
        json::field("extensionLoadMode", &SessionRuntimeDetails::extension_load_mode),
        json::field("automaticExtensionsDisabled", &SessionRuntimeDetails::automatic_extensions_disabled),
        json::field("tessellarExtensionPath", &SessionRuntimeDetails::tessellar_extension_path),
        json::field("bundledSubagents", &SessionRuntimeDetails::bundled_subagents),
        json::field("bundledProcesses", &SessionRuntimeDetails::bundled_processes),
        json::field("extraExtensions", &SessionRuntimeDetails::extra_extensions),
        json::field("blockedExtraExtensions", &SessionRuntimeDetails::blocked_extra_extensions),
        json::field("loadedExtensions", &SessionRuntimeDetails::loaded_extensions),
        json::field("piRuntimeSource", &SessionRuntimeDetails::pi_runtime_source),
        json::field("piRuntimeMode", &SessionRuntimeDetails::pi_runtime_mode),
        json::field("piRuntimeStatus", &SessionRuntimeDetails::pi_runtime_status),
        json::field("piExecutablePath", &SessionRuntimeDetails::pi_executable_path),
        json::field("piPackageDir", &SessionRuntimeDetails::pi_package_dir),
        json::field("piAgentDir", &SessionRuntimeDetails::pi_agent_dir),
        json::field("piRuntimeVersion", &SessionRuntimeDetails::pi_runtime_version),
        json::field("piRuntimeBuiltAt", &SessionRuntimeDetails::pi_runtime_built_at),
        json::field("piRuntimeManifestPath", &SessionRuntimeDetails::pi_runtime_manifest_path),
        json::field("piRuntimeErrorKind", &SessionRuntimeDetails::pi_runtime_error_kind),
        json::field("piRuntimeErrorMessage", &SessionRuntimeDetails::pi_runtime_error_message),
        json::field("shellPath", &SessionRuntimeDetails::shell_path),
        json::field("projectRoot", &SessionRuntimeDetails::project_root),
        json::field("sessionDir", &SessionRuntimeDetails::session_dir),
        json::field("sessionPath", &SessionRuntimeDetails::session_path),
        json::field("notes", &SessionRuntimeDetails::notes),
        json::field("managedSkills", &SessionRuntimeDetails::managed_skills),
        json::field("controlCapabilities", &SessionRuntimeDetails::control_capabilities),
        json::field("controlOperation", &SessionRuntimeDetails::control_operation),
    };
  }
};

// Wraps one runtime event with the session it belongs to, so that events of several sessions can
// be told apart by the envelope alone.
struct SessionStreamEnvelope {
  std::string session_id;
  // The one key of the envelope that can be missing; a reader has to test for it before it matches
  // an event to a run.
  std::optional<std::string> run_id;  // left out when absent
  // Held as a generic JSON value and not as a typed record, so an event kind unknown to this code
  // can still be passed on.
  json::JsonValue event;              // the runtime's event object as received
  // The time of receipt, which need not equal a time inside `event`.
  std::string received_at;

  friend bool operator==(const SessionStreamEnvelope&, const SessionStreamEnvelope&) = default;

  static constexpr std::string_view json_name = "SessionStreamEnvelope";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("sessionId", &SessionStreamEnvelope::session_id),
        json::field("runId", &SessionStreamEnvelope::run_id).omit_when_none(),
        json::field("event", &SessionStreamEnvelope::event),
        json::field("receivedAt", &SessionStreamEnvelope::received_at),
    };
  }
};

// Answers a sent message by naming the session and the run it went to and how it was delivered.
struct QueuedSessionMessage {
  std::string session_id;
  // Not optional here, unlike in SessionEvent and SessionStreamEnvelope: the answer has a run id
  // key every time.
  std::string run_id;
  std::string message;
  std::string timestamp;
  std::string delivery_mode;  // "prompt", "follow_up" or "steer"

  friend bool operator==(const QueuedSessionMessage&, const QueuedSessionMessage&) = default;

  static constexpr std::string_view json_name = "QueuedSessionMessage";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("sessionId", &QueuedSessionMessage::session_id),
        json::field("runId", &QueuedSessionMessage::run_id),
        json::field("message", &QueuedSessionMessage::message),
        json::field("timestamp", &QueuedSessionMessage::timestamp),
        json::field("deliveryMode", &QueuedSessionMessage::delivery_mode),
    };
  }
};

// ---- session inventory query (the payload of the bridge command `list_sessions`) -----------------

// No key is required; in the array form any number of leading fields may be given. The bridge's
// paging keys in the same payload are extra keys here.
struct SessionManagementQuery {
  // The order of the entries in json_fields() is part of the format, because the array form fills
  // them by position: ["p1","demo"] sets the project id to "p1" and the slug to "demo". Add new
  // fields at the end, or existing arrays shift to the wrong members.
  std::optional<std::string> project_id;
  std::optional<std::string> project_slug;
  // The one list among the filters. As it is not optional, an absent key and an empty array give
  // the same value, and the code that uses the query cannot tell them apart.
  std::vector<std::string> session_ids;  // empty when absent; null is refused
  std::optional<std::string> query;
  std::optional<std::string> status;
  std::optional<std::string> task_id;
  std::optional<std::string> task_number;
  std::optional<std::string> worker_type;
  std::optional<std::string> worker_name;
  // The boolean filters have three states: absent, true and false. Test has_value() first; reading
  // an absent one as false would turn "not asked" into "must not be".
  std::optional<bool> hidden;
  std::optional<bool> dismissed;
  std::optional<bool> catalog_present;
  std::optional<bool> legacy_catalog_present;
  std::optional<bool> legacy_list_entry_present;
  std::optional<bool> file_exists;
  // Unsigned, so the member cannot hold a negative limit. Absent differs from 0, which is a limit
  // the caller did give.
  std::optional<std::uint64_t> limit;

  friend bool operator==(const SessionManagementQuery&, const SessionManagementQuery&) = default;

  static constexpr std::string_view json_name = "SessionManagementQuery";
  static constexpr auto json_fields() {
    // The entries use defaulted() where the other records use field(); this is what lets a key be
    // missing, leaving the member at its initial value. An empty object therefore gives a query
    // equal to a default-constructed one.
    return json::FieldList{
        json::defaulted("projectId", &SessionManagementQuery::project_id),
        json::defaulted("projectSlug", &SessionManagementQuery::project_slug),
        json::defaulted("sessionIds", &SessionManagementQuery::session_ids),
        json::defaulted("query", &SessionManagementQuery::query),
        json::defaulted("status", &SessionManagementQuery::status),
        json::defaulted("taskId", &SessionManagementQuery::task_id),
        json::defaulted("taskNumber", &SessionManagementQuery::task_number),
        json::defaulted("workerType", &SessionManagementQuery::worker_type),
        json::defaulted("workerName", &SessionManagementQuery::worker_name),
        json::defaulted("hidden", &SessionManagementQuery::hidden),
        json::defaulted("dismissed", &SessionManagementQuery::dismissed),
        json::defaulted("catalogPresent", &SessionManagementQuery::catalog_present),
        json::defaulted("legacyCatalogPresent", &SessionManagementQuery::legacy_catalog_present),
        json::defaulted("legacyListEntryPresent", &SessionManagementQuery::legacy_list_entry_present),
        json::defaulted("fileExists", &SessionManagementQuery::file_exists),
        json::defaulted("limit", &SessionManagementQuery::limit),
    };
  }
};

}  // namespace tessellar::records

// These lines stand outside the namespace and use full names. They match the TESSELLAR_JSON_RECORD
// lines in sessions.cpp one for one and in the same order; a record added or renamed here has to
// be changed there too.
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionEvent);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionDebugInfo);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionRuntimeUiWidget);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionRuntimeUiState);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionControlCapability);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionControlCapabilities);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionControlOperationState);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionRecord);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionModelState);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionTokenUsage);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionContextUsage);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionStats);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionRuntimeDetails);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionStreamEnvelope);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::QueuedSessionMessage);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionManagementQuery);
