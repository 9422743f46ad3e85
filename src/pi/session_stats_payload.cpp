/*
 * Turns Pi's answer to a statistics request into a SessionStats record. get_session_stats obtains
 * the answer, from a live process or a one-shot run, and parse_session_stats_payload reads it
 * field by field, with helpers that turn a missing or ill-typed count into 0. Context usage takes
 * a path of its own: resolve_context_usage decides whether it was reported, can be derived or is
 * unavailable, and prepares a log entry where one is due. The parser then stores that result and
 * passes the entry to the diagnostics sink.
 */
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "core/ids.hpp"
#include "pi/session_queries.hpp"
#include "pi/session_stats.hpp"
#include "records/session_diagnostics.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

using Resolution = records::SessionContextResolutionStatus;

// Integers that fit are taken as they stand; other numbers are truncated toward zero and saturate, as long as they
// are no further from zero than 2^63.
std::optional<std::int64_t> whole_number(const nlohmann::json& value) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr double two_to_63 = 9223372036854775808.0;
  // nlohmann's is_number_integer is true for unsigned values as well, so these must be tested
  // first; read straight as int64_t, a value above 2^63 - 1 would come out wrong.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(u);
    // 2^63 is one more than int64_t can hold and becomes the maximum, the same result as for the
    // float 2^63 below. 2^63 + 1 gives none.
    if (u == static_cast<std::uint64_t>(max) + 1) return max;
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_number_float()) return std::nullopt;
  // 2.9 becomes 2 and -2.9 becomes -2. The range tests have to come before the final cast, because
  // casting a double that int64_t cannot hold is undefined behaviour.
  const double truncated = std::trunc(value.get<double>());
  if (!std::isfinite(truncated) || std::fabs(truncated) > two_to_63) return std::nullopt;
  // Only +2^63 is caught here. -2^63 goes on to the cast, since int64_t holds it exactly.
  if (truncated >= two_to_63) return max;
  return static_cast<std::int64_t>(truncated);
}

// Returns a pointer into the given object, valid as long as that object is neither changed nor
// destroyed. A member whose value is null is still found, so callers can tell "absent" from
// "present but null"; looking inside anything but an object finds nothing.
const nlohmann::json* payload_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::int64_t> whole_member(const nlohmann::json& object, const char* key) {
  const auto* value = payload_member(object, key);
  return value ? whole_number(*value) : std::nullopt;
}

std::int64_t count_member(const nlohmann::json& object, const char* key) {
  return whole_member(object, key).value_or(0);
}

// Copies the raw value for the log, whatever its type, so that the entry shows what Pi sent and
// not what whole_number made of it. An absent member is logged as null.
nlohmann::json as_stands(const nlohmann::json& object, const char* key) {
  const auto* value = payload_member(object, key);
  return value ? *value : nlohmann::json();
}

// What resolve_context_usage found. The usage can be set even when the resolution is unavailable,
// so the two have to be read separately.
struct ResolvedUsage {
  std::optional<records::SessionContextUsage> usage;
  records::SessionContextResolution resolution;
  // The log entry, when the session has messages and the usage was not simply reported.
  std::optional<records::SessionDiagnosticEvent> entry;
};

records::SessionDiagnosticEvent stats_entry(std::string_view session_id, const char* level, const char* code,
                                            const char* message, nlohmann::json details) {
  records::SessionDiagnosticEvent event;
  event.timestamp = core::now_iso();
  event.level = level;
  event.code = code;
  event.session_id = std::string(session_id);
  event.message = message;
  event.details = json::JsonValue(std::move(details));
  return event;
}

// Tries the cases in order: no contextUsage, no usable window, a given percent, a percent worked
// out from tokens, and last a window alone. Each case returns at once, so later ones can rely on
// what earlier ones ruled out. A session without messages is expected to lack these numbers, and
// its gaps are reported as not_started without a log entry.
ResolvedUsage resolve_context_usage(const nlohmann::json& data, std::int64_t total_messages,
                                    std::string_view session_id) {
  ResolvedUsage out;
  const auto unavailable = [&](std::string reason) { out.resolution = {Resolution::unavailable, std::move(reason)}; };
  const bool started = total_messages > 0;
  const auto* context = payload_member(data, "contextUsage");
  if (!context) {
    if (!started) {
      unavailable("not_started");
      return out;
    }
    unavailable("context_usage_missing");
    out.entry =
        stats_entry(session_id, "warning", "stats.context_usage_missing",
                    "Session stats did not include context usage metadata.", {{"totalMessages", total_messages}});
    return out;
  }
  // A contextUsage of null gets this far, as the member exists; its window is then absent, and a
  // started session reports context_window_missing, not context_usage_missing.
  const auto window = whole_member(*context, "contextWindow");
  const auto tokens = whole_member(*context, "tokens");
  std::optional<double> percent;
  if (const auto* value = payload_member(*context, "percent"); value && value->is_number())
    percent = value->get<double>();

  // From here on the window is above zero, which the division for the derived percent depends on.
  if (!window || *window <= 0) {
    if (!started) {
      unavailable("not_started");
      return out;
    }
    unavailable(window ? "context_window_invalid" : "context_window_missing");
    out.entry =
        stats_entry(session_id, "warning", "stats.context_usage_unavailable",
                    "Session stats context usage could not be resolved because the context window was unavailable.",
                    {{"contextWindow", as_stands(*context, "contextWindow")},
                     {"percent", as_stands(*context, "percent")},
                     {"tokens", as_stands(*context, "tokens")},
                     {"totalMessages", total_messages}});
    return out;
  }
  // A reported percent is taken as it stands and not compared with tokens / window. Tokens may
  // still be absent here.
  if (percent) {
    out.resolution = {Resolution::reported, std::nullopt};
    out.usage = records::SessionContextUsage{tokens, *window, percent};
    return out;
  }
  if (tokens) {
    // With 50000 tokens and a window of 200000 this gives 25.0. The result is not capped, so more
    // tokens than the window give over 100.
    const double derived = static_cast<double>(*tokens) / static_cast<double>(*window) * 100.0;
    out.resolution = {Resolution::derived, "percent_missing"};
    out.usage = records::SessionContextUsage{tokens, *window, derived};
    if (started) {
      out.entry = stats_entry(session_id, "info", "stats.context_usage_percent_derived",
                              "Session stats omitted context usage percent; Tessellar derived it from token usage "
                              "and context window.",
                              {{"contextWindow", *window},
                               {"derivedPercent", derived},
                               {"tokens", *tokens},
                               {"totalMessages", total_messages}});
    }
    return out;
  }
  // Set before the check for a started session, so that the known window is kept on both ways out
  // although tokens and percent are empty.
  out.usage = records::SessionContextUsage{std::nullopt, *window, std::nullopt};
  if (!started) {
    unavailable("not_started");
    return out;
  }
  unavailable("context_tokens_missing");
  out.entry = stats_entry(session_id, "warning", "stats.context_usage_unavailable",
                          "Session stats context usage could not be resolved because token usage was unavailable.",
                          {{"contextWindow", *window},
                           {"percent", as_stands(*context, "percent")},
                           {"tokens", as_stands(*context, "tokens")},
                           {"totalMessages", total_messages}});
  return out;
}

}  // namespace

core::Outcome<records::SessionStats> parse_session_stats_payload(const json::JsonValue& response,
                                                                 std::string_view session_id,
                                                                 const SessionDiagnosticSink& diagnostics) {
  // A "data" of null passes this test but has no members, so the response then fails for its
  // missing token totals.
  const auto* data = payload_member(response.get(), "data");
  if (!data) return core::failure("Session stats response for " + std::string(session_id) + " is missing data");
  const auto* tokens = payload_member(*data, "tokens");
  if (!tokens) {
    return core::failure("Session stats response for " + std::string(session_id) + " is missing token totals");
  }
  records::SessionStats stats;
  if (const auto* file = payload_member(*data, "sessionFile"); file && file->is_string()) {
    stats.session_file = file->get<std::string>();
  }
  stats.tokens.input = count_member(*tokens, "input");
  stats.tokens.output = count_member(*tokens, "output");
  stats.tokens.cache_read = count_member(*tokens, "cacheRead");
  stats.tokens.cache_write = count_member(*tokens, "cacheWrite");
  // A present total decides, even when it is not a number.
  stats.tokens.total = count_member(*tokens, payload_member(*tokens, "total") ? "total" : "totalTokens");
  stats.total_messages = count_member(*data, "totalMessages");

  // Needs total_messages, which must therefore be read before this call.
  auto resolved = resolve_context_usage(*data, stats.total_messages, session_id);
  stats.context_usage = std::move(resolved.usage);
  // Copied, not moved, because the log entry below takes the same resolution.
  stats.context_resolution = resolved.resolution;
  if (resolved.entry && diagnostics) {
    resolved.entry->context_resolution = resolved.resolution;
    diagnostics(*resolved.entry);
  }

  const auto* id = payload_member(*data, "sessionId");
  // The id Pi reports wins over the one asked for; the argument fills in when the answer has no
  // string id.
  stats.session_id = id && id->is_string() ? id->get<std::string>() : std::string(session_id);
  // These counts are taken separately and not checked against total_messages, so the record can
  // hold a total that differs from their sum.
  stats.user_messages = count_member(*data, "userMessages");
  stats.assistant_messages = count_member(*data, "assistantMessages");
  stats.tool_calls = count_member(*data, "toolCalls");
  stats.tool_results = count_member(*data, "toolResults");
  if (const auto* cost = payload_member(*data, "cost"); cost && cost->is_number()) stats.cost = cost->get<double>();
  return stats;
}

// Gives live_answer_or the live source and, as the other way to an answer, a callback that runs
// the one-shot query. The callback holds references to the arguments, so it must not be kept
// beyond this call.
core::Outcome<records::SessionStats> get_session_stats(const OneShotSessionAccess& access, const fs::path& cwd,
                                                       const fs::path& sessions_dir, std::string_view session_id) {
  return live_answer_or<records::SessionStats>(
      access, session_id, access.live.stats, [&]() -> core::Outcome<records::SessionStats> {
        // The same id goes into the request, the expected answer and the lookup below; if they
        // differed, the response would not be matched to its request.
        static const std::string request_id = "get-session-stats-1";
        auto output = TESSELLAR_TRY(run_session_query(access, cwd, sessions_dir, session_id,
                                                      {{RpcRequest{request_id, "get_session_stats", {}}}},
                                                      {{request_id, "get_session_stats"}}));
        // The check above found the successful response.
        auto response = TESSELLAR_TRY(require_successful_response(output, request_id, "get_session_stats"));
        return parse_session_stats_payload(response, session_id, access.diagnostics);
      });
}

}  // namespace tessellar::pi
