/*
 * Talks to Pi as a child process that reads and writes one JSON value per line. A caller builds
 * the launch command, runs one or more stages of requests through it and receives the parsed
 * output lines, then picks its own answer out by request id. The run only establishes that answers
 * arrived; whether an answer reports success is decided afterwards by require_successful_response.
 * Failed answers go through a shared path that extracts the error, classifies it, optionally sends
 * a diagnostic event to a sink and formats the text. Request ids tie these steps together, so they
 * must be unique within a run.
 */
#include "pi/pi_rpc.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "json/tree_text.hpp"
#include "pi/line_process.hpp"
#include "pi/session_files.hpp"
#include "records/session_diagnostics.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

// Searches an error value of unknown shape for readable text, calling itself on nested values.
// {"error":{"message":" bad key "}} gives "bad key", while {"code":7} has none of the known keys
// and comes back as its JSON text. Null and blank strings give nothing, which lets the caller move
// on to another key or a default.
std::optional<std::string> message_of(const nlohmann::json& value) {
  if (value.is_string()) {
    std::string text(core::trim_white_space(value.get<std::string>()));
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (value.is_null()) return std::nullopt;
  if (value.is_object()) {
    // The order is a preference, and a key whose value yields no text does not end the search:
    // {"message":null,"error":"x"} gives "x".
    for (const char* key : {"message", "error", "detail"}) {
      auto it = value.find(key);
      if (it == value.end()) continue;
      if (auto text = message_of(*it)) return text;
    }
  }
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Produces one request as a single line, since the newline is what separates requests. With no
// extra fields the result looks like {"id":"get-models-1","type":"get_available_models"}.
std::string rpc_request_line(const RpcRequest& request) {
  nlohmann::json line = nlohmann::json::object();  // std::map keys: ascending byte order
  line["id"] = request.id;
  line["type"] = request.type;
  // Fields are assigned last, so one called "id" or "type" would replace the value set above. The
  // reader waits for request.id, so an overwritten id would leave the answer unrecognized.
  for (const auto& [key, value] : request.fields) line[key] = value;
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Prepares the command without starting it. An explicit agent_dir takes precedence over the
// runtime's own, which is how the package-free model probe makes Pi read its filtered copy of the
// settings. The directory is created if absent, and failing to create it is an error.
core::Outcome<ChildCommand> build_rpc_command(const fs::path& cwd, const fs::path& sessions_dir,
                                              const fs::path& session_file, const std::optional<fs::path>& agent_dir) {
  auto runtime = TESSELLAR_TRY(resolve_pi_runtime());
  ChildCommand command(runtime.executable_path);
  apply_launch_environment(command, runtime, agent_dir);
  const fs::path dir = agent_dir ? *agent_dir : runtime.agent_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::failure("Unable to create Tessellar Pi agent directory " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);  // best effort
  command.set_env("PI_CODING_AGENT_DIR", dir.string());
  command.args = {"--offline",           "--mode",         "rpc", "--session", session_file.string(), "--session-dir",
                  sessions_dir.string(), "--no-extensions"};
  std::ranges::copy(transcript_model_launch_args(session_file), std::back_inserter(command.args));
  command.cwd = cwd;
  return command;
}

// Sends all requests as one stage, so they are written together without waiting for answers in
// between.
core::Outcome<std::vector<json::JsonValue>> run_rpc_query_process(const std::vector<RpcRequest>& requests,
                                                                  const ChildCommand& command,
                                                                  std::chrono::milliseconds timeout) {
  return run_rpc_query_stages({requests}, command, timeout);
}

// Each later stage is sent only once all requests of the stage before it have been answered. The
// result holds the parsed output lines in order of arrival, including events and other values that
// answer no request, so callers must search it by id.
core::Outcome<std::vector<json::JsonValue>> run_rpc_query_stages(const std::vector<std::vector<RpcRequest>>& stages,
                                                                 const ChildCommand& command,
                                                                 std::chrono::milliseconds timeout) {
  // Being a set, this holds a repeated id once, and a single answer would then satisfy both
  // requests.
  std::set<std::string> expected;
  for (const auto& stage : stages) {
    for (const auto& request : stage) expected.insert(request.id);
  }
  std::set<std::string> received;
  // Index of the last stage handed over. It starts at 0 because the first stage travels as the
  // initial input, not through next_input.
  std::size_t written_stage = 0;

  LineExchangeRequest exchange;
  exchange.argv = command.argv();
  exchange.env = command.env_entries();
  exchange.cwd = command.cwd;
  exchange.timeout = timeout;
  exchange.process_name = "pi RPC process";
  const auto stage_text = [&](std::size_t index) {
    std::string text;
    for (const auto& request : stages[index]) text += rpc_request_line(request);
    return text;
  };
  if (!stages.empty()) exchange.stdin_data = stage_text(0);
  // An empty result means there is nothing to send now. With stages [a, b] and [c], the answer to
  // a still gives nothing; after b it returns the line for c and moves the index to 1, and from
  // then on it is empty again.
  exchange.next_input = [&]() -> std::string {
    // Written as an addition because size() is unsigned: with no stages, size() - 1 would wrap to
    // a huge number, and the loop below would index into an empty vector.
    if (written_stage + 1 >= stages.size()) return {};
    for (const auto& request : stages[written_stage]) {
      if (!received.contains(request.id)) return {};
    }
    return stage_text(++written_stage);
  };

  std::vector<json::JsonValue> output;
  auto result = run_line_exchange(exchange, [&](std::string_view raw) -> core::Outcome<bool> {
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // Returning false means carry on reading, so blank lines are passed over. A line that is not
    // JSON ends the exchange with a failure, even if some answers have already arrived.
    if (line.empty()) return false;
    nlohmann::json value;
    try {
      value = json::parse_tree(line);
    } catch (const nlohmann::json::exception& error) {
      return core::failure("Unable to parse pi RPC output as JSON: " + std::string(error.what()) +
                           ". Raw line: " + std::string(line));
    }
    if (value.is_object()) {
      auto type = value.find("type");
      auto id = value.find("id");
      // Ids that were not asked for are not recorded, so received stays a subset of expected and
      // the equality test below is a true completion test. The string check on id has to come
      // before get, which throws on another type.
      if (type != value.end() && *type == "response" && id != value.end() && id->is_string() &&
          expected.contains(id->get<std::string>())) {
        received.insert(id->get<std::string>());
      }
    }
    // The move comes last because type and id are iterators into value.
    output.emplace_back(std::move(value));
    // Stops reading as soon as the last answer is in. With no requests at all this never asks to
    // stop; the exchange runs to its end, and the two empty sets then compare equal, which returns
    // whatever was read.
    return !expected.empty() && received == expected;
  });
  if (!result) return core::failure(std::move(result.error().text));
  // Completeness is tested before the timeout and line-length flags, so a full set of answers is a
  // success however the process ended.
  if (received == expected) return output;

  const std::string stderr_text(core::trim_white_space(result->stderr_text));
  std::string message;
  // Whole seconds are shown as seconds: 30000 gives "30 seconds", while 1500 stays "1500
  // milliseconds".
  if (result->timed_out) {
    message = "pi RPC process did not answer within " + (timeout.count() % 1000 == 0
                                                             ? std::to_string(timeout.count() / 1000) + " seconds"
                                                             : std::to_string(timeout.count()) + " milliseconds");
  } else if (result->line_too_long) {
    message = "Unable to read pi RPC output: a line exceeded the size limit";
  } else {
    message = "pi RPC process ended before all expected responses were received";
  }
  if (!stderr_text.empty()) message += ": " + stderr_text;
  // Only a process that ended by itself is examined for a start failure. A recognized one replaces
  // the generic message and carries the wrong_state code, so callers can tell it from other
  // failures.
  if (!result->timed_out && !result->line_too_long) {
    if (auto words = pi_start_failure_in_words(stderr_text))
      return core::failure(core::FailureCode::wrong_state, std::move(*words));
  }
  return core::failure(std::move(message));
}

// Looks for two independent signs in Pi's error output, a named model that was not found and no
// models at all, and returns nothing if neither is there. Both may hold at once, in which case the
// sentence mentions both.
std::optional<std::string> pi_start_failure_in_words(std::string_view error_output) {
  constexpr std::string_view no_models = "No models available";
  const bool none_at_all = error_output.find(no_models) != std::string_view::npos;
  constexpr std::string_view opening = "Model \"";
  std::optional<std::string> missing;
  if (const auto at = error_output.find(opening); at != std::string_view::npos) {
    // For the text Model "x" not found, the opening is 7 characters long, so the name starts at 7,
    // the closing quote is found at 8 and the result is x. If the closing part is absent, no model
    // is reported as missing.
    const auto from = at + opening.size();
    const auto close = error_output.find("\" not found", from);
    if (close != std::string_view::npos) missing = std::string(error_output.substr(from, close - from));
  }
  if (!missing && !none_at_all) return std::nullopt;
  std::string words = "Pi could not start";
  if (missing) words += ": the session's model " + *missing + " is not among the models Pi has now";
  if (none_at_all) words += missing ? ", and Pi has no model at all" : ": it has no model to use";
  // The advice follows none_at_all even when a model name is known, since choosing another model
  // is no help when Pi has none.
  words += none_at_all
               ? ". Sign in to a provider or add a model in Settings \u2192 Harness, then choose it for this session."
               : ". Choose another model for this session, or add it back in Settings \u2192 Harness.";
  return words;
}

// Tries three places in turn: a top-level error, the error of a nested assistant event, then a
// message's errorMessage. Presence decides, not content, so a top-level error of null is returned
// and hides the other two; extract_rpc_error then falls back to its general text.
std::optional<json::JsonValue> extract_rpc_error_value(const json::JsonValue& response) {
  const auto& value = response.get();
  if (!value.is_object()) return std::nullopt;
  if (auto it = value.find("error"); it != value.end()) return json::JsonValue(*it);
  if (auto event = value.find("assistantMessageEvent"); event != value.end() && event->is_object()) {
    if (auto it = event->find("error"); it != event->end()) return json::JsonValue(*it);
  }
  if (auto message = value.find("message"); message != value.end() && message->is_object()) {
    if (auto it = message->find("errorMessage"); it != message->end()) return json::JsonValue(*it);
  }
  return std::nullopt;
}

std::optional<std::string> extract_error_message_from_value(const json::JsonValue& value) {
  return message_of(value.get());
}

std::string extract_rpc_error(const json::JsonValue& response) {
  if (auto value = extract_rpc_error_value(response)) {
    if (auto text = extract_error_message_from_value(*value)) return *text;
  }
  return "pi reported an RPC error";
}

// Separates a command this Pi does not know from one that failed. The comparison ignores case, so
// "Unknown command: x" gives unsupported.
core::Failure rpc_answer_failure(std::string text) {
  const bool unknown = core::ascii_lower(text).find("unknown command") != std::string::npos;
  return core::Failure{unknown ? core::FailureCode::unsupported : core::FailureCode::failed, std::move(text)};
}

std::string prompt_disposition(const json::JsonValue& response) {
  const auto& value = response.get();
  if (!value.is_object()) return {};
  auto data = value.find("data");
  if (data == value.end() || !data->is_object()) return {};
  auto disposition = data->find("disposition");
  return disposition != data->end() && disposition->is_string() ? disposition->get<std::string>() : std::string();
}

// An authentication failure is encoded from the raw message alone, without the wording added for
// other failures. For those, message "M.", detail "D." and raw text "r" give "M. D. Last error:
// r".
std::string format_rpc_query_failure_error(const NormalizedPiRequestFailure& failure) {
  if (failure.code == "model_auth_required") return encode_embedded_model_auth_error(failure.raw_message);
  std::string text = failure.message;
  if (failure.detail) text += " " + *failure.detail;
  return text + " Last error: " + failure.raw_message;
}

// Builds the event without sending it. A null response means no answer came, and the diagnostic
// then has no error payload. Retryable failures are logged as warnings, others as errors.
records::SessionDiagnosticEvent rpc_query_failure_diagnostic(std::string_view session_id, std::string_view request_id,
                                                             std::string_view command_name,
                                                             const NormalizedPiRequestFailure& failure,
                                                             const json::JsonValue* response) {
  auto diagnostic = request_failure_diagnostic(failure, "rpc_query_failure");
  diagnostic.session_id = std::string(session_id);
  diagnostic.attempt = 1;
  diagnostic.max_attempts = 1;
  if (response) diagnostic.response_error_payload = extract_rpc_error_value(*response);

  records::SessionDiagnosticEvent event;
  event.timestamp = core::now_iso();
  event.level = failure.retryable ? "warning" : "error";
  event.code = "request.rpc_query_failed";
  event.session_id = std::string(session_id);
  event.message = "Pi RPC query `" + std::string(command_name) + "` failed.";
  event.details = json::JsonValue(nlohmann::json{{"command", std::string(command_name)},
                                                 {"diagnostic", json::to_value(diagnostic).get()},
                                                 {"requestId", std::string(request_id)}});
  return event;
}

void append_rpc_query_failure_diagnostic(const std::optional<std::string>& session_id, std::string_view request_id,
                                         std::string_view command_name, const NormalizedPiRequestFailure& failure,
                                         const json::JsonValue* response, const SessionDiagnosticSink& sink) {
  if (!session_id || !sink) return;
  sink(rpc_query_failure_diagnostic(*session_id, request_id, command_name, failure, response));
}

// The first response carrying the request id decides, and later ones with the same id are not
// looked at. Both kinds of failure, a refused request and a missing answer, are classified and
// reported the same way.
core::Outcome<json::JsonValue> require_successful_response(const std::vector<json::JsonValue>& output,
                                                           std::string_view request_id, std::string_view command_name,
                                                           const std::optional<std::string>& session_id,
                                                           const SessionDiagnosticSink& sink) {
  for (const auto& item : output) {
    const auto& value = item.get();
    if (!value.is_object()) continue;
    auto type = value.find("type");
    auto id = value.find("id");
    if (type == value.end() || *type != "response" || id == value.end() || !id->is_string() ||
        id->get<std::string>() != request_id) {
      continue;
    }
    auto success = value.find("success");
    // Success must be the boolean true. An answer without the field, or with the string "true", is
    // handled as a failure.
    if (success != value.end() && success->is_boolean() && success->get<bool>()) return item;
    const auto failure = classify_pi_request_failure(extract_rpc_error(item));
    append_rpc_query_failure_diagnostic(session_id, request_id, command_name, failure, &item, sink);
    return core::failure(format_rpc_query_failure_error(failure));
  }
  const auto failure = classify_pi_request_failure("pi RPC process did not respond to " + std::string(command_name));
  append_rpc_query_failure_diagnostic(session_id, request_id, command_name, failure, nullptr, sink);
  return core::failure(format_rpc_query_failure_error(failure));
}

// Only id and provider are required, and without either as a string the model is rejected. The
// rest has defaults: the name falls back to the id, api to an empty string and reasoning to false.
std::optional<records::SessionModel> parse_model_summary(const json::JsonValue& model_value) {
  const auto& model = model_value.get();
  if (!model.is_object()) return std::nullopt;
  auto id = model.find("id");
  auto provider = model.find("provider");
  if (id == model.end() || !id->is_string() || provider == model.end() || !provider->is_string()) return std::nullopt;
  records::SessionModel summary;
  summary.id = id->get<std::string>();
  summary.provider = provider->get<std::string>();
  auto name = model.find("name");
  summary.name = (name != model.end() && name->is_string()) ? name->get<std::string>() : summary.id;
  auto api = model.find("api");
  summary.api = (api != model.end() && api->is_string()) ? api->get<std::string>() : std::string();
  auto reasoning = model.find("reasoning");
  summary.reasoning = reasoning != model.end() && reasoning->is_boolean() && reasoning->get<bool>();
  // Records that a key was present, not that its value was usable. The first key found ends the
  // search, so {"contextWindow":"big","maxTokens":8192} leaves the window absent and does not move
  // on to maxTokens.
  bool found_key = false;
  for (const char* key : {"contextWindow", "context_window", "maxInputTokens", "max_input_tokens", "inputTokenLimit",
                          "maxTokens", "max_tokens"}) {
    auto it = model.find(key);
    if (it == model.end()) continue;
    found_key = true;
    // This test also holds for unsigned numbers, so 18446744073709551615 would be stored as -1
    // here; the check that follows clears it again.
    if (it->is_number_integer()) summary.context_window = it->get<std::int64_t>();
    // An unsigned value above the signed range stays absent.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      summary.context_window.reset();
    }
    break;
  }
  // Applies only if none of the keys above appeared, so a value sent by Pi, even an unusable one,
  // is not replaced by this figure.
  if (!found_key && summary.provider == "openai-codex" &&
      (summary.id == "gpt-5.4" || summary.id == "gpt-5.3-codex-spark")) {
    summary.context_window = 200000;
  }
  return summary;
}

}  // namespace tessellar::pi
