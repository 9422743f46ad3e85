/*
 * Plain data records that carry session administration answers and requests between C++ and JSON.
 * Each one pairs its members with a json_fields list, which ties a JSON key to a member pointer,
 * and compares by value. SessionDiagnostics gathers the summary and the per-store records of one
 * session into one answer; a mutation goes in as an input record and comes out as a
 * SessionMutationResult holding one SessionMutationItem per listed session. The structs check
 * nothing themselves, so agreement between related members is up to the code that fills them.
 */
#pragma once
// What the session administration tools say: one flat summary per session, the diagnostics of one session
// across every store, the input and result of the bulk mutations, a terminal attachment marker and where a
// project's session files are stored. Optional values are written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "records/session_diagnostics.hpp"
#include "records/sessions.hpp"

namespace tessellar::records {

// Puts what several stores say about one session side by side without merging it. The presence
// flags are independent, so a mismatch can be shown as it is: catalog_present true with
// file_exists false describes a session that is catalogued but has no file.
struct ManagedSessionSummary {
  std::string session_id;
  std::optional<std::string> project_id;
  std::optional<std::string> project_slug;
  std::string title;
  // Plain text and not an enum, so this type does not limit the values; code that branches on it
  // needs a path for a status it does not know.
  std::string status;
  std::optional<std::string> task_id;
  std::optional<std::string> task_number;
  std::optional<std::string> task_title;
  // A second task triple beside task_id, task_number and task_title. The two are filled separately
  // and may name different tasks, or one may be null while the other is set.
  std::optional<std::string> active_task_id;
  std::optional<std::string> active_task_number;
  std::optional<std::string> active_task_title;
  std::optional<std::string> worker_type;
  std::optional<std::string> worker_name;
  // The flags are stored beside hidden_reason and dismissed_at, not computed from them. Code that
  // changes one must set its partner too, or the record can say dismissed is false while
  // dismissed_at holds a time.
  bool hidden = false;
  bool dismissed = false;
  std::optional<std::string> hidden_reason;
  std::optional<std::string> dismissed_at;
  std::optional<std::string> transcript_path;
  bool catalog_present = false;
  bool legacy_catalog_present = false;
  bool legacy_list_entry_present = false;
  bool file_exists = false;
  // Two ids kept apart from each other and from session_id, so that a disagreement stays visible.
  // Null means there is no such id to compare, which is different from an id that does not match.
  std::optional<std::string> derived_session_id;
  std::optional<std::string> header_session_id;
  bool runtime_active = false;
  bool runtime_running = false;
  std::optional<std::string> runtime_run_id;
  bool subscribed = false;
  bool terminal_attached = false;
  // A count alone; the origins themselves are in SessionDiagnostics::run_origins. Nothing here
  // ties the two, so code that fills both has to keep them equal.
  std::uint64_t run_origin_count = 0;
  // A list has no null state: no issues is an empty list, unlike the optional members above.
  std::vector<std::string> issues;

  // The defaulted comparison takes in every member, so a new member counts here at once, while in
  // JSON it stays invisible until json_fields lists it.
  friend bool operator==(const ManagedSessionSummary&, const ManagedSessionSummary&) = default;

  static constexpr std::string_view json_name = "ManagedSessionSummary";
  static constexpr auto json_fields() {
    using S = ManagedSessionSummary;
    // Keys are spelled out by hand in camelCase, so renaming a member leaves the JSON as it was,
    // and changing a key string changes the format for whoever reads it. `S` just shortens the
    // member pointers.
    return json::FieldList{
        json::field("sessionId", &S::session_id),
        json::field("projectId", &S::project_id),
        json::field("projectSlug", &S::project_slug),
        json::field("title", &S::title),
        json::field("status", &S::status),
        json::field("taskId", &S::task_id),
        json::field("taskNumber", &S::task_number),
        json::field("taskTitle", &S::task_title),
        json::field("activeTaskId", &S::active_task_id),
        json::field("activeTaskNumber", &S::active_task_number),
        json::field("activeTaskTitle", &S::active_task_title),
        json::field("workerType", &S::worker_type),
        json::field("workerName", &S::worker_name),
        json::field("hidden", &S::hidden),
        json::field("dismissed", &S::dismissed),
        json::field("hiddenReason", &S::hidden_reason),
        json::field("dismissedAt", &S::dismissed_at),
        json::field("transcriptPath", &S::transcript_path),
        json::field("catalogPresent", &S::catalog_present),
        json::field("legacyCatalogPresent", &S::legacy_catalog_present),
        json::field("legacyListEntryPresent", &S::legacy_list_entry_present),
        json::field("fileExists", &S::file_exists),
        json::field("derivedSessionId", &S::derived_session_id),
        json::field("headerSessionId", &S::header_session_id),
        json::field("runtimeActive", &S::runtime_active),
        json::field("runtimeRunning", &S::runtime_running),
        json::field("runtimeRunId", &S::runtime_run_id),
        json::field("subscribed", &S::subscribed),
        json::field("terminalAttached", &S::terminal_attached),
        json::field("runOriginCount", &S::run_origin_count),
        json::field("issues", &S::issues),
    };
  }
};

// ---- diagnostics of one session --------------------------------------------------------------------------------

struct SessionCatalogDiagnostic {
  std::string session_id;
  std::string project_slug;
  std::string session_path;
  std::string created_at;
  std::string updated_at;
  std::string title;
  std::string status;
  // Size and time are plain numbers starting at 0, so this record cannot tell an unset value from
  // a real zero. SessionTranscriptDiagnostic uses optionals for the same two values and can.
  std::int64_t file_size = 0;
  std::int64_t file_mtime_ms = 0;
  std::string last_indexed_at;

  friend bool operator==(const SessionCatalogDiagnostic&, const SessionCatalogDiagnostic&) = default;

  static constexpr std::string_view json_name = "SessionCatalogDiagnostic";
  static constexpr auto json_fields() {
    using S = SessionCatalogDiagnostic;
    return json::FieldList{
        json::field("sessionId", &S::session_id),
        json::field("projectSlug", &S::project_slug),
        json::field("sessionPath", &S::session_path),
        json::field("createdAt", &S::created_at),
        json::field("updatedAt", &S::updated_at),
        json::field("title", &S::title),
        json::field("status", &S::status),
        json::field("fileSize", &S::file_size),
        json::field("fileMtimeMs", &S::file_mtime_ms),
        json::field("lastIndexedAt", &S::last_indexed_at),
    };
  }
};

// Carries no hidden or dismissed flag, unlike the summary: a reader has just the two optionals to
// go by, each either null or text.
struct SessionListEntryDiagnostic {
  std::string session_id;
  std::optional<std::string> dismissed_at;
  std::optional<std::string> hidden_reason;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const SessionListEntryDiagnostic&, const SessionListEntryDiagnostic&) = default;

  static constexpr std::string_view json_name = "SessionListEntryDiagnostic";
  static constexpr auto json_fields() {
    using S = SessionListEntryDiagnostic;
    return json::FieldList{
        json::field("sessionId", &S::session_id),       json::field("dismissedAt", &S::dismissed_at),
        json::field("hiddenReason", &S::hidden_reason), json::field("createdAt", &S::created_at),
        json::field("updatedAt", &S::updated_at),
    };
  }
};

// The path is required here, though it is optional in the summary. A session without a transcript
// entry is a null `transcript` in SessionDiagnostics; a known path with nothing behind it is this
// record with file_exists false.
struct SessionTranscriptDiagnostic {
  std::string path;
  // Starts as true, the opposite of the summary's file_exists, so code describing a missing file
  // must clear it explicitly.
  bool file_exists = true;
  // Optional so that an empty file and an unknown size differ: the first is written as 0, the
  // second as null.
  std::optional<std::int64_t> file_size;
  std::optional<std::int64_t> file_mtime_ms;
  std::optional<std::string> derived_session_id;
  std::optional<std::string> header_session_id;
  // Sits beside the ids and does not replace them, so a record can report a failed parse and still
  // carry the path, size and derived id.
  std::optional<std::string> parse_error;

  friend bool operator==(const SessionTranscriptDiagnostic&, const SessionTranscriptDiagnostic&) = default;

  static constexpr std::string_view json_name = "SessionTranscriptDiagnostic";
  static constexpr auto json_fields() {
    using S = SessionTranscriptDiagnostic;
    return json::FieldList{
        json::field("path", &S::path),
        json::field("fileExists", &S::file_exists),
        json::field("fileSize", &S::file_size),
        json::field("fileMtimeMs", &S::file_mtime_ms),
        json::field("derivedSessionId", &S::derived_session_id),
        json::field("headerSessionId", &S::header_session_id),
        json::field("parseError", &S::parse_error),
    };
  }
};

struct SessionRunOriginDiagnostic {
  std::string run_id;
  std::string source_type;
  // The three optionals are independent of source_type as far as this type goes; a reader should
  // test each one and not infer it from the source.
  std::optional<std::string> channel_id;
  std::optional<std::string> channel_activity_id;
  std::optional<std::string> project_id;
  std::string created_at;

  friend bool operator==(const SessionRunOriginDiagnostic&, const SessionRunOriginDiagnostic&) = default;

  static constexpr std::string_view json_name = "SessionRunOriginDiagnostic";
  static constexpr auto json_fields() {
    using S = SessionRunOriginDiagnostic;
    return json::FieldList{
        json::field("runId", &S::run_id),         json::field("sourceType", &S::source_type),
        json::field("channelId", &S::channel_id), json::field("channelActivityId", &S::channel_activity_id),
        json::field("projectId", &S::project_id), json::field("createdAt", &S::created_at),
    };
  }
};

// Repeats the five runtime members of ManagedSessionSummary under the same names and keys.
// SessionDiagnostics holds both copies, so a change to one set has to be made in the other as
// well.
struct SessionRuntimeDiagnostic {
  bool runtime_active = false;
  bool runtime_running = false;
  std::optional<std::string> runtime_run_id;
  bool subscribed = false;
  bool terminal_attached = false;

  friend bool operator==(const SessionRuntimeDiagnostic&, const SessionRuntimeDiagnostic&) = default;

  static constexpr std::string_view json_name = "SessionRuntimeDiagnostic";
  static constexpr auto json_fields() {
    using S = SessionRuntimeDiagnostic;
    return json::FieldList{
        json::field("runtimeActive", &S::runtime_active),       json::field("runtimeRunning", &S::runtime_running),
        json::field("runtimeRunId", &S::runtime_run_id),        json::field("subscribed", &S::subscribed),
        json::field("terminalAttached", &S::terminal_attached),
    };
  }
};

// The summary and the runtime state are held by value and so are present in every answer, with
// their defaults if nothing filled them. The stores that may know nothing of the session are
// optionals, which lets a null say "no entry" without an invented empty one.
struct SessionDiagnostics {
  ManagedSessionSummary summary;
  std::optional<SessionRecord> record;
  std::optional<SessionCatalogDiagnostic> catalog;
  std::optional<SessionListEntryDiagnostic> list_entry;
  std::optional<SessionTranscriptDiagnostic> transcript;
  // Empty when there are no origins, so the key holds a list and not a null.
  std::vector<SessionRunOriginDiagnostic> run_origins;
  SessionRuntimeDiagnostic runtime;
  std::optional<SessionRuntimeDetails> runtime_details;
  std::optional<std::string> diagnostic_log_path;
  std::vector<SessionDiagnosticEvent> recent_diagnostic_events;
  // Written as null when empty, because its field lacks omit_when_none. The contextResolution of a
  // SessionDiagnosticEvent is the other way round: its key is left out.
  std::optional<SessionContextResolution> context_resolution_summary;

  friend bool operator==(const SessionDiagnostics&, const SessionDiagnostics&) = default;

  static constexpr std::string_view json_name = "SessionDiagnostics";
  static constexpr auto json_fields() {
    using S = SessionDiagnostics;
    return json::FieldList{
        json::field("summary", &S::summary),
        json::field("record", &S::record),
        json::field("catalog", &S::catalog),
        json::field("listEntry", &S::list_entry),
        json::field("transcript", &S::transcript),
        json::field("runOrigins", &S::run_origins),
        json::field("runtime", &S::runtime),
        json::field("runtimeDetails", &S::runtime_details),
        json::field("diagnosticLogPath", &S::diagnostic_log_path),
        json::field("recentDiagnosticEvents", &S::recent_diagnostic_events),
        json::field("contextResolutionSummary", &S::context_resolution_summary),
    };
  }
};

// ---- bulk mutations --------------------------------------------------------------------------------------------

// The query's fields at the top level, then the switches of the operation.
struct SessionMutationInput {
  SessionManagementQuery filter;  // filled from the top-level keys by read_session_mutation_input
  std::optional<std::string> reason;
  // The defaults lean to doing nothing: an input that names no switches gives dry_run true and
  // confirm false. Sending just {"dryRun": false} still leaves confirm false, so a caller has to
  // state both to ask for a confirmed real run.
  bool dry_run = true;
  bool confirm = false;
  bool stop_active_runtimes = false;

  friend bool operator==(const SessionMutationInput&, const SessionMutationInput&) = default;

  static constexpr std::string_view json_name = "SessionMutationInput";
  static constexpr auto json_fields() {
    using S = SessionMutationInput;
    // `filter` has no entry, so a read or write through this list passes it by. Writing an input
    // out therefore drops its filter, and reading that text back gives a record that differs from
    // the first if the filter was set. The defaulted switches may be missing from the input and
    // then keep their initial values.
    return json::FieldList{
        json::field("reason", &S::reason),
        json::defaulted("dryRun", &S::dry_run),
        json::defaulted("confirm", &S::confirm),
        json::defaulted("stopActiveRuntimes", &S::stop_active_runtimes),
    };
  }
};

// A smaller sibling of SessionMutationInput, with the same cautious defaults but no reason and no
// switch for stopping runtimes.
struct SessionReconcileInput {
  // Has no key in json_fields either, so it must be filled apart from the two switches; otherwise
  // it stays a default query.
  SessionManagementQuery filter;
  bool dry_run = true;
  bool confirm = false;

  friend bool operator==(const SessionReconcileInput&, const SessionReconcileInput&) = default;

  static constexpr std::string_view json_name = "SessionReconcileInput";
  static constexpr auto json_fields() {
    using S = SessionReconcileInput;
    return json::FieldList{
        json::defaulted("dryRun", &S::dry_run),
        json::defaulted("confirm", &S::confirm),
    };
  }
};

struct SessionMutationItem {
  std::string session_id;
  std::string title;
  std::optional<std::string> transcript_path;
  std::optional<std::string> hidden_reason;
  bool runtime_active = false;
  bool runtime_running = false;
  // What was done and why something was skipped are separate lists, so one session can carry
  // entries in both, for instance one action taken and another passed over.
  std::vector<std::string> actions;
  std::vector<std::string> skipped_reasons;
  std::vector<std::string> issues;

  friend bool operator==(const SessionMutationItem&, const SessionMutationItem&) = default;

  static constexpr std::string_view json_name = "SessionMutationItem";
  static constexpr auto json_fields() {
    using S = SessionMutationItem;
    return json::FieldList{
        json::field("sessionId", &S::session_id),
        json::field("title", &S::title),
        json::field("transcriptPath", &S::transcript_path),
        json::field("hiddenReason", &S::hidden_reason),
        json::field("runtimeActive", &S::runtime_active),
        json::field("runtimeRunning", &S::runtime_running),
        json::field("actions", &S::actions),
        json::field("skippedReasons", &S::skipped_reasons),
        json::field("issues", &S::issues),
    };
  }
};

struct SessionMutationResult {
  // Repeated from the input so that the result can be understood alone: the same counts mean
  // something else in a dry run. It starts as true, so code reporting a real run must clear it.
  bool dry_run = true;
  // The counts are stored, not derived from the lists below, so whoever adds an item to `sessions`
  // or an id to `changed_session_ids` must also bring the matching count up to date.
  std::uint64_t matched_count = 0;
  std::uint64_t executed_count = 0;
  std::uint64_t skipped_count = 0;
  std::vector<std::string> changed_session_ids;
  std::vector<SessionMutationItem> sessions;
  std::vector<std::string> notes;

  friend bool operator==(const SessionMutationResult&, const SessionMutationResult&) = default;

  static constexpr std::string_view json_name = "SessionMutationResult";
  static constexpr auto json_fields() {
    using S = SessionMutationResult;
    return json::FieldList{
        json::field("dryRun", &S::dry_run),
        json::field("matchedCount", &S::matched_count),
        json::field("executedCount", &S::executed_count),
        json::field("skippedCount", &S::skipped_count),
        json::field("changedSessionIds", &S::changed_session_ids),
        json::field("sessions", &S::sessions),
        json::field("notes", &S::notes),
    };
  }
};

// ---- terminal attachment marker and storage info ---------------------------------------------------------------

struct SessionAttachmentRecord {
  std::string session_id;
  std::string surface;
  // Zero is the unset value. A pid identifies the owner only together with owner_start_time: pid
  // 4242 started at tick 100 and pid 4242 started at tick 900 are two processes.
  std::uint32_t owner_pid = 0;
  std::optional<std::string> label;
  std::string attached_at;
  std::string updated_at;
  // The owner's start time (clock ticks since boot), so that a reused pid does not read as the owner; absent in
  // markers written without it.
  std::optional<std::uint64_t> owner_start_time;

  // Includes owner_start_time, so a marker without it is unequal to one that has it even when the
  // pid and the other members match.
  friend bool operator==(const SessionAttachmentRecord&, const SessionAttachmentRecord&) = default;

  static constexpr std::string_view json_name = "SessionAttachmentRecord";
  static constexpr auto json_fields() {
    using S = SessionAttachmentRecord;
    // Two rules for empty optionals meet here: a missing label is written as null, while a missing
    // start time leaves its key out, which keeps the shape of markers that lack it.
    return json::FieldList{
        json::field("sessionId", &S::session_id),
        json::field("surface", &S::surface),
        json::field("ownerPid", &S::owner_pid),
        json::field("label", &S::label),
        json::field("attachedAt", &S::attached_at),
        json::field("updatedAt", &S::updated_at),
        json::field("ownerStartTime", &S::owner_start_time).omit_when_none(),
    };
  }
};

struct SessionStorageInfo {
  // The three members are plain strings, so a value that was not filled is empty text and not
  // null.
  std::string tessellar_root;
  std::string project_slug;
  std::string session_dir;

  friend bool operator==(const SessionStorageInfo&, const SessionStorageInfo&) = default;

  static constexpr std::string_view json_name = "SessionStorageInfo";
  static constexpr auto json_fields() {
    using S = SessionStorageInfo;
    return json::FieldList{
        json::field("tessellarRoot", &S::tessellar_root),
        json::field("projectSlug", &S::project_slug),
        json::field("sessionDir", &S::session_dir),
    };
  }
};

}  // namespace tessellar::records

// These lines stand outside the namespace and so give full type names, one for each record above
// and in the same order, with the matching TESSELLAR_JSON_RECORD lines in the .cpp.
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::ManagedSessionSummary);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionCatalogDiagnostic);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionListEntryDiagnostic);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionTranscriptDiagnostic);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionRunOriginDiagnostic);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionRuntimeDiagnostic);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionDiagnostics);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionMutationInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionReconcileInput);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionMutationItem);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionMutationResult);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionAttachmentRecord);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionStorageInfo);
