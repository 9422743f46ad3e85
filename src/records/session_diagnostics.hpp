#pragma once
// One line of a session's diagnostics log and how a session's context usage was obtained. The log
// is a JSON-lines file per session; lines are read back before every append and by the viewers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/api.hpp"
#include "json/fields.hpp"
#include "json/value.hpp"
#include "records/tolerant.hpp"

namespace tessellar::records {

enum class SessionContextResolutionStatus : std::uint8_t { reported, derived, unavailable };
constexpr auto json_enum_names(SessionContextResolutionStatus) {
  return std::array<std::string_view, 3>{"reported", "derived", "unavailable"};
}

struct SessionContextResolution {
  SessionContextResolutionStatus status = SessionContextResolutionStatus::reported;
  // A snake_case code such as "percent_missing" or "context_window_invalid".
  std::optional<std::string> reason;

  friend bool operator==(const SessionContextResolution&, const SessionContextResolution&) = default;

  static constexpr std::string_view json_name = "SessionContextResolution";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("status", &SessionContextResolution::status),
        json::field("reason", &SessionContextResolution::reason),
    };
  }
};

struct SessionDiagnosticEvent {
  std::string timestamp;
  std::string level;  // "info", "warning" or "error" as written; any text reads
  std::string code;   // dotted, e.g. "session.command_failed"
  std::string session_id;
  std::optional<std::string> run_id;
  std::string message;
  // An object, or null when there are none; a line without the key reads as null.
  json::JsonValue details;
  std::optional<SessionContextResolution> context_resolution;

  friend bool operator==(const SessionDiagnosticEvent&, const SessionDiagnosticEvent&) = default;

  static constexpr std::string_view json_name = "SessionDiagnosticEvent";
  static constexpr auto json_fields() {
    return json::FieldList{
        json::field("timestamp", &SessionDiagnosticEvent::timestamp),
        json::field("level", &SessionDiagnosticEvent::level),
        json::field("code", &SessionDiagnosticEvent::code),
        json::field("sessionId", &SessionDiagnosticEvent::session_id),
        json::field("runId", &SessionDiagnosticEvent::run_id),
        json::field("message", &SessionDiagnosticEvent::message),
        json::defaulted("details", &SessionDiagnosticEvent::details),
        json::field("contextResolution", &SessionDiagnosticEvent::context_resolution).omit_when_none(),
    };
  }
};

// The events of a diagnostics log in file order, passing over lines that do not read (each one
// handed back with its line number for the caller to log). Appending uses this, so that one bad
// line does not block every later append for the session; the rewrite keeps that line as it stands.
TolerantList<SessionDiagnosticEvent> read_session_diagnostic_lines(std::string_view text);

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionContextResolution);
TESSELLAR_JSON_RECORD_EXTERN(tessellar::records::SessionDiagnosticEvent);
