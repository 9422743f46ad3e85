#pragma once
// One-shot Pi queries: a short-lived Pi process in RPC mode on one transcript, a fixed set of requests, the output
// read until every request has its response, then the process is ended.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "pi/pi_environment.hpp"
#include "records/pi.hpp"

namespace tessellar::pi {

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
std::expected<ChildCommand, std::string> build_rpc_command(const std::filesystem::path& cwd,
                                                           const std::filesystem::path& sessions_dir,
                                                           const std::filesystem::path& session_file,
                                                           const std::optional<std::filesystem::path>& agent_dir);

std::expected<std::vector<json::JsonValue>, std::string> run_rpc_query_process(
    const std::vector<RpcRequest>& requests, const ChildCommand& command,
    std::chrono::milliseconds timeout = default_rpc_query_timeout);

std::optional<json::JsonValue> extract_rpc_error_value(const json::JsonValue& response);
std::optional<std::string> extract_error_message_from_value(const json::JsonValue& value);
std::string extract_rpc_error(const json::JsonValue& response);

// The successful response to the id; otherwise the response's error text (or "pi RPC process did not respond to
// {command}"), followed by " Last error: " and the raw text.
std::expected<json::JsonValue, std::string> require_successful_response(const std::vector<json::JsonValue>& output,
                                                                        std::string_view request_id,
                                                                        std::string_view command_name);

std::optional<records::SessionModel> parse_model_summary(const json::JsonValue& model);

}  // namespace tessellar::pi
