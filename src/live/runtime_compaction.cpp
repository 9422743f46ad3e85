// Compaction of a live session, asked for by the operator or decided from the session's compaction window.
#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "access/compaction_window.hpp"
#include "core/app_events.hpp"
#include "core/database.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "harness/pi_runtime_settings.hpp"
#include "json/tree_text.hpp"
#include "live/live_seams.hpp"
#include "live/runtime_controls.hpp"
#include "live/session_runtime.hpp"
#include "pi/session_stats.hpp"
#include "sessions/compaction_policy.hpp"

namespace tessellar::live {
namespace {

using nlohmann::json;
// The wait between two looks at the transcript. It also bounds how late a closed runtime, an
// answer or the deadline is noticed; each look reads the whole file again.
constexpr auto transcript_poll = std::chrono::milliseconds(250);

}  // namespace

// Returns the request's id with the future of its answer: a caller that stops waiting needs the id
// to clear the pending request.
core::Outcome<std::pair<std::string, std::future<RpcReply>>> SessionRuntime::send_compact_command(
    const std::optional<std::string>& instructions) {
  if (current_run_id())
    return core::failure(core::FailureCode::invalid,
                         "Wait for the current response to finish before compacting this session");
  json request = {{"id", "compact-" + fresh_uuid()}, {"type", "compact"}};
  if (instructions) {
    // Instructions of white space alone are left out, as if none had been given.
    if (auto trimmed = std::string(core::trim_ascii_white_space(*instructions)); !trimmed.empty())
      request["customInstructions"] = trimmed;
  }
  return send_command_async(::tessellar::json::JsonValue(std::move(request)));
}

// Finds the last compaction record in a transcript. A caller learns of a new compaction by
// comparing two results, one taken before and one after.
core::Outcome<std::optional<CompactionMarker>> latest_compaction_marker(const std::filesystem::path& path) {
  std::error_code ec;
  // A file that is not there yet is a success without a marker. When the check itself fails, the
  // open below decides, and its failure text carries this error.
  if (!std::filesystem::exists(path, ec) && !ec) return std::optional<CompactionMarker>();
  std::ifstream in(path);
  if (!in) {
    return core::failure(fmt::format("Unable to read session file {} while observing compaction: {}", path.string(),
                                     ec ? ec.message() : std::string("cannot open")));
  }
  std::optional<CompactionMarker> marker;
  std::string line;
  while (std::getline(in, line)) {
    // A cheap look first: most lines are messages.
    if (line.find("\"compaction\"") == std::string::npos) continue;
    const auto parsed = ::tessellar::json::parse_tree_or_discarded(line);
    // A message may quote the word and pass the first look, so the record's own type decides.
    // Lines that do not parse to an object are passed over; the object test must come first, since
    // value() throws on other kinds.
    if (!parsed.is_object() || parsed.value("type", json()) != "compaction") continue;
    const auto& id = parsed.contains("id") ? parsed["id"] : json();
    const auto& stamp = parsed.contains("timestamp") ? parsed["timestamp"] : json();
    // Overwritten at each match, so the last record in the file wins. A record without a text id
    // still gives a marker, which differs from having none.
    marker = CompactionMarker{id.is_string() ? id.get<std::string>() : "compaction",
                              stamp.is_string() ? stamp.get<std::string>() : ""};
  }
  // getline ends the loop at the end of the file and on a read error alike; only bad() tells a
  // broken read, whose marker might be an old one.
  if (in.bad()) {
    return core::failure(
        fmt::format("Unable to read session file {} while observing compaction: read failed", path.string()));
  }
  return marker;
}

// Puts the failure sentence before a detail unless the detail already opens with it. The
// comparison leaves out the final period: for a manual trigger "Compaction failed: timeout" stays
// as it is, while "timeout" becomes "Compaction failed. timeout".
std::string format_compaction_failure_message(std::string_view trigger, std::string_view detail) {
  const std::string prefix = trigger == "auto" ? "Auto-compaction failed." : "Compaction failed.";
  const std::string trimmed = std::string(core::trim_ascii_white_space(detail));
  if (trimmed.empty()) return prefix;
  if (trimmed.starts_with(std::string_view(prefix).substr(0, prefix.size() - 1))) return trimmed;
  return prefix + " " + trimmed;
}

// Uses the caller's connection when there is one and otherwise opens one for this call. An empty
// default window is passed on as no default at all.
core::Outcome<sessions::SessionCompactionPolicy> resolve_effective_compaction_policy(
    std::string_view session_id, const core::sqlite::Connection* db) {
  const auto root = TESSELLAR_TRY(core::default_tessellar_root());
  // Before every delivery: the window alone is read, not the packaged extensions' details.
  auto window = TESSELLAR_TRY(harness::default_compaction_window_in(root));
  std::optional<std::string> global_default;
  if (!window.empty()) global_default = std::move(window);
  if (db) return sessions::resolve_session_compaction_policy(*db, session_id, global_default);
  auto own = TESSELLAR_TRY(core::open_connection());
  return sessions::resolve_session_compaction_policy(own, session_id, global_default);
}

// Blocks the calling thread until the transcript shows a new compaction record, the runtime
// closes, Pi refuses or the watchdog time is over. Pi's positive answer alone is not success: the
// record in the file is.
core::Outcome<void> perform_session_compaction(const std::shared_ptr<SessionRuntime>& runtime, std::string_view trigger,
                                               const std::optional<std::string>& instructions) {
  ControlClaim claim(*runtime);
  if (!claim)
    return core::failure(core::FailureCode::invalid, "Wait for the current session control operation to finish");
  const bool automatic = trigger == "auto";
  // From here on each return has to finish this operation, either through `fail` or through the
  // call near the end; a plain return would leave it shown as running.
  const auto [operation_id, started_at] = runtime->start_control_operation("compact", trigger);
  constexpr std::string_view pi_stopped =
      "Pi stopped before it could compact the session. Send the session a message to start Pi again, then compact it.";
  auto fail = [&](core::Failure failure) -> core::Outcome<void> {
    // A Pi that ended as it was asked (no model to start with, a pipe nobody reads) is told by why it ended.
    if (auto words = runtime->ended_pi_in_words(failure.text, pi_stopped))
      failure = core::Failure{core::FailureCode::wrong_state, std::move(*words)};
    // Runs after the rewording above, so a Pi that merely ended is not recorded as lacking the
    // control. Other failures leave the capability alone.
    if (failure.code == core::FailureCode::unsupported) {
      const records::SessionControlCapability unsupported{"unsupported", std::string("runtime_control_unsupported")};
      runtime->set_control_capability("compact", unsupported);
      if (automatic) runtime->set_control_capability("auto_compact", unsupported);
    }
    runtime->finish_control_operation(operation_id, "compact", trigger, started_at, false, failure.text, std::nullopt);
    (void)core::emit_session_change(runtime->app(), "sessions.compact.failed", {runtime->session_id()});
    return std::unexpected(std::move(failure));
  };

  // Must be read before the command is sent: a record written by a quick Pi would otherwise be
  // part of the baseline and never look new.
  auto baseline = latest_compaction_marker(runtime->session_path());
  if (!baseline) return fail(baseline.error());
  auto sent = runtime->send_compact_command(instructions);
  if (!sent) return fail(sent.error());
  auto& [request_id, reply] = *sent;
  // A future can be read only once, so this turns false before get() and the later rounds skip the
  // answer.
  bool awaiting_answer = true;
  const auto deadline = Clock::now() + session_compaction_watchdog_timeout();
  while (true) {
    // The transcript is looked at before the closed state, the answer and the deadline, so a
    // record written just before Pi ended still counts as success.
    auto latest = latest_compaction_marker(runtime->session_path());
    if (!latest) {
      runtime->clear_pending_request(request_id);
      return fail(latest.error());
    }
    if (*latest != *baseline) {
      runtime->clear_pending_request(request_id);
      break;
    }
    if (runtime->closed()) {
      runtime->clear_pending_request(request_id);
      // Closed before its answer came: by Pi's own end (told by why it ended), or by a stop.
      if (auto words = runtime->closed_pi_in_words(pi_stopped))
        return fail(core::Failure{core::FailureCode::wrong_state, std::move(*words)});
      return fail(core::Failure{core::FailureCode::failed,
                                format_compaction_failure_message(
                                    trigger, "The runtime stopped before it produced a durable compaction record.")});
    }
    if (awaiting_answer && reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      awaiting_answer = false;
      RpcReply answer = core::failure(std::string());
      bool sender_gone = false;
      try {
        answer = reply.get();
      } catch (const std::future_error&) {
        // The sender went away without answering. That is not reported as Pi's refusal: the loop
        // goes on until a record, the closed state or the deadline settles it.
        sender_gone = true;
      }
      // Only a refusal ends the wait here; after a positive answer the loop keeps polling for the
      // record.
      if (!sender_gone && !answer) {
        const bool unsupported = core::failed_with(answer.error(), core::FailureCode::unsupported);
        return fail(
            {answer.error().code,
             format_compaction_failure_message(
                 trigger, unsupported ? "This runtime does not support the compact control." : answer.error().text)});
      }
    }
    if (Clock::now() >= deadline) {
      runtime->clear_pending_request(request_id);
      return fail(core::Failure{
          core::FailureCode::failed,
          format_compaction_failure_message(
              trigger, "The runtime never produced a durable compaction record before Tessellar's watchdog expired.")});
    }
    std::this_thread::sleep_for(transcript_poll);
  }

  runtime->set_control_capability("compact", {"supported", std::nullopt});
  if (automatic) {
    runtime->set_control_capability("auto_compact", {"supported", std::nullopt});
  } else {
    // The memo holds the token count of the last automatic compaction. A manual one makes it
    // stale, and kept it could hold back a later automatic one at the same count.
    runtime->set_auto_compaction_memo(std::nullopt);
  }
  runtime->finish_control_operation(operation_id, "compact", trigger, started_at, true,
                                    std::string(automatic ? "Session auto-compacted." : "Session compacted."),
                                    std::nullopt);
  (void)core::emit_session_change(runtime->app(), automatic ? "sessions.compact.auto" : "sessions.compact",
                                  {runtime->session_id()});
  if (automatic) runtime->finish_successful_run_transition(std::string("session.control.compact.auto"), false);
  return {};
}

// Returns true only when a compaction was carried out, and false when there was nothing to do or
// no way to tell. A failure comes from the policy, the statistics or the compaction itself.
core::Outcome<bool> maybe_auto_compact(const std::shared_ptr<SessionRuntime>& runtime,
                                       const core::sqlite::Connection* db) {
  if (runtime->current_run_id() || runtime->has_active_control_operation()) return false;
  const records::SessionControlCapability unavailable{"unsupported", std::string("context_usage_unavailable")};
  // Pi writes the transcript with its first reply: before that there is no usage and nothing to compact, which is
  // no failure (and costs no look at the policy on every first delivery).
  std::error_code missing;
  if (!std::filesystem::exists(runtime->session_path(), missing)) {
    runtime->set_control_capability("auto_compact", unavailable);
    return false;
  }
  auto policy = TESSELLAR_TRY(resolve_effective_compaction_policy(runtime->session_id(), db));

  auto stats = pi::load_session_stats_from_transcript_path(runtime->session_path(), runtime->session_id());
  if (!stats) {
    runtime->set_control_capability("auto_compact", unavailable);
    return std::unexpected(std::move(stats.error()));
  }
  auto usage = stats->context_usage;
  // The transcript's figures come first, then the known answer for an empty conversation; Pi is
  // asked only when neither serves.
  if (!usage || !usage->tokens || usage->context_window < 1) {
    // Before Pi's conversation holds anything, Pi's answer is known.
    if (auto known = runtime->known_empty_context_usage()) {
      usage = known;
    } else {
      auto asked = runtime->get_stats();
      if (!asked) {
        runtime->set_control_capability("auto_compact", unavailable);
        return std::unexpected(std::move(asked.error()));
      }
      usage = asked->context_usage;
    }
  }
  const auto memo = runtime->auto_compaction_memo();
  // True when usage still reads the count that the last automatic compaction started from, as it
  // can until newer figures arrive.
  const bool memo_matches = memo && usage && usage->tokens && static_cast<std::int64_t>(*memo) == *usage->tokens;

  if (policy.window == "off") {
    runtime->set_control_capability("auto_compact", {"unsupported", std::string("compaction_window_disabled")});
    return false;
  }
  // Tested again because the fallbacks above may lack a token count or a window too.
  if (!usage || !usage->tokens || usage->context_window < 1) {
    runtime->set_control_capability("auto_compact", unavailable);
    return false;
  }
  const auto spec = TESSELLAR_TRY(access::parse_compaction_window_spec(policy.window));
  const records::SessionControlCapability supported{"supported", std::nullopt};
  if (spec.kind == access::CompactionWindowSpec::Kind::off) {
    runtime->set_control_capability("auto_compact", supported);
    runtime->set_auto_compaction_memo(std::nullopt);
    return false;
  }
  const std::int64_t window = usage->context_window;
  // The reserve is the free room at which compaction starts. A percentage is rounded up: 10
  // percent of 1001 tokens is (10010 + 99) / 100 = 101. Another kind of window gives the token
  // count directly.
  const std::int64_t reserve =
      spec.kind == access::CompactionWindowSpec::Kind::percent ? (window * spec.value + 99) / 100 : spec.value;
  const std::int64_t tokens = *usage->tokens;
  runtime->set_control_capability("auto_compact", supported);
  // With a window of 200000 and a reserve of 30000, 169999 tokens leave 30001 free and nothing
  // happens; 170000 leave exactly 30000 and compaction is due. Usage beyond the window gives a
  // negative difference and is due as well. Enough room also clears the memo, so the next crossing
  // acts again.
  if (window - tokens > reserve) {
    runtime->set_auto_compaction_memo(std::nullopt);
    return false;
  }
  // Without this, unchanged figures would start another compaction at each call.
  if (memo_matches) return false;
  TESSELLAR_TRY(perform_session_compaction(runtime, "auto", std::nullopt));
  // Keeps the count from before the compaction, and only after success: a failure has returned
  // above with the memo unchanged, so the next call may try again. The clamp keeps a negative
  // count from wrapping in the unsigned cast.
  runtime->set_auto_compaction_memo(static_cast<std::uint64_t>(std::max<std::int64_t>(0, tokens)));
  return true;
}

}  // namespace tessellar::live
