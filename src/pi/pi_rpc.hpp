#pragma once
// One-shot Pi queries: a short-lived Pi process in RPC mode on one transcript, a fixed set of requests, the output
// read until every request has its response, then the process is ended.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "json/value.hpp"
#include "pi/pi_environment.hpp"
#include "pi/pi_failures.hpp"
#include "records/pi.hpp"

namespace tessellar::records {
struct SessionDiagnosticEvent;
}  // namespace tessellar::records

namespace tessellar::pi {

// Where a failed one-shot query leaves its entry: the session's diagnostics log.
using SessionDiagnosticSink = std::function<void(const records::SessionDiagnosticEvent&)>;

struct RpcRequest {
  std::string id;
  std::string type;
  std::vector<std::pair<std::string, std::string>> fields;  // further text fields
};

// Compact JSON, keys in ascending byte order, then a line feed.
std::string rpc_request_line(const RpcRequest& request);

// A silent Pi never hangs a query: past this limit it is ended and the query fails.
inline constexpr std::chrono::milliseconds default_rpc_query_timeout{60000};

// The command a one-shot query runs: login-shell environment, runtime variables, the agent directory, and
// "--offline --mode rpc --session <file> --session-dir <dir> --no-extensions".
core::Outcome<ChildCommand> build_rpc_command(const std::filesystem::path& cwd,
                                              const std::filesystem::path& sessions_dir,
                                              const std::filesystem::path& session_file,
                                              const std::optional<std::filesystem::path>& agent_dir);

core::Outcome<std::vector<json::JsonValue>> run_rpc_query_process(
    const std::vector<RpcRequest>& requests, const ChildCommand& command,
    std::chrono::milliseconds timeout = default_rpc_query_timeout);
// Each stage is written once every request of the stage before has its answer: Pi handles requests concurrently,
// so a state read sent beside a change may be answered before the change is made.
core::Outcome<std::vector<json::JsonValue>> run_rpc_query_stages(
    const std::vector<std::vector<RpcRequest>>& stages, const ChildCommand& command,
    std::chrono::milliseconds timeout = default_rpc_query_timeout);

// Why Pi ended as it started, in the user's words with what to do, from what it wrote to its error output; none when
// that names no cause known here (a model it no longer has, no model at all).
std::optional<std::string> pi_start_failure_in_words(std::string_view error_output);

std::optional<json::JsonValue> extract_rpc_error_value(const json::JsonValue& response);
std::optional<std::string> extract_error_message_from_value(const json::JsonValue& value);
std::string extract_rpc_error(const json::JsonValue& response);
// Pi's failed answer to a command, by its error text: one that names a command Pi does not have ("Unknown command:
// reload", in any letter case) is unsupported, any other failed.
core::Failure rpc_answer_failure(std::string text);
// What Pi did with a `prompt` (its answer's `data.disposition`: "started", "queued" or "handled"); empty when the
// answer does not say.
std::string prompt_disposition(const json::JsonValue& response);

// The error text of a failed query; a sign-in failure travels in its embedded form so callers can recognise it.
std::string format_rpc_query_failure_error(const NormalizedPiRequestFailure& failure);
// The "request.rpc_query_failed" entry of a failed request.
records::SessionDiagnosticEvent rpc_query_failure_diagnostic(std::string_view session_id, std::string_view request_id,
                                                             std::string_view command_name,
                                                             const NormalizedPiRequestFailure& failure,
                                                             const json::JsonValue* response);
// Nothing is written without a session id or a sink.
void append_rpc_query_failure_diagnostic(const std::optional<std::string>& session_id, std::string_view request_id,
                                         std::string_view command_name, const NormalizedPiRequestFailure& failure,
                                         const json::JsonValue* response, const SessionDiagnosticSink& sink);

// The successful response to the id; otherwise the classified failure of its error text (or of "pi RPC process did
// not respond to {command}"), formatted, with a diagnostics entry for the session.
core::Outcome<json::JsonValue> require_successful_response(const std::vector<json::JsonValue>& output,
                                                           std::string_view request_id, std::string_view command_name,
                                                           const std::optional<std::string>& session_id = std::nullopt,
                                                           const SessionDiagnosticSink& sink = {});

std::optional<records::SessionModel> parse_model_summary(const json::JsonValue& model);

}  // namespace tessellar::pi
