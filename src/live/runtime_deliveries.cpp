// Deliveries: the queue, starting a delivery and its start attempts. How a run and the process end is in
// runtime_run_end.cpp.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/app_events.hpp"
#include "core/database.hpp"
#include "core/dispatcher_state.hpp"
#include "core/session_tracking.hpp"
#include "json/api.hpp"
#include "live/delivery_events.hpp"
#include "live/live_seams.hpp"
#include "live/runtime_controls.hpp"
#include "live/session_runtime.hpp"
#include "mail/notifications.hpp"
#include "pi/pi_rpc.hpp"
#include "pi/session_diagnostics.hpp"
#include "pi/session_writer.hpp"
#include "platform/scheduler.hpp"
#include "sessions/session_ownership.hpp"
#include "sessions/session_rows.hpp"

namespace tessellar::live {
namespace {

using nlohmann::json;

// The folder each session was last told it works in: a lane prompt's "Runtime cwd" line, or the line a delivery was
// given because its Pi works elsewhere. Kept across the session's runtimes, since a respawn changes the folder.
struct DeclaredFolders {
  std::mutex mutex;
  // One map for all sessions of the app, hence the mutex. The transparent comparison lets find()
  // take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> by_session;
};

constexpr std::string_view folder_line = "Runtime cwd: ";

// The folder a message declares on a line of its own.
std::optional<std::string> folder_declared_in(std::string_view message) {
  for (std::size_t at = message.find(folder_line); at != std::string_view::npos;
       at = message.find(folder_line, at + 1)) {
    // Only a match at the start of the text or of a line counts. In "Old Runtime cwd: /a\nRuntime
    // cwd: /b" the first match follows a space and is skipped, so the result is "/b".
    if (at != 0 && message[at - 1] != '\n') continue;
    auto rest = message.substr(at + folder_line.size());
    return std::string(rest.substr(0, rest.find('\n')));
  }
  return std::nullopt;
}

// The message as it goes to a Pi working in `here`: told where it runs when that is not where the session was last
// told it works, so that the worker's relative paths land where it thinks they do.
std::string declaring_folder(core::AppState& state, std::string_view session_id, const std::string& here,
                             std::string_view message) {
  auto& folders = state.part<DeclaredFolders>();
  std::lock_guard lock(folders.mutex);
  // A folder named by the message itself wins, even when it is not `here`: the session has now
  // been told that one, so it is remembered and the text stays as it is.
  if (auto named = folder_declared_in(message)) {
    folders.by_session.insert_or_assign(std::string(session_id), std::move(*named));
    return std::string(message);
  }
  auto known = folders.by_session.find(session_id);
  // A session that was never told a folder gets no line and no entry.
  if (known == folders.by_session.end() || known->second == here) return std::string(message);
  // Remembering the new folder makes the line appear once per change. With "/a" known and `here`
  // "/b", "hi" goes out as "Runtime cwd: /b\n\nhi", and the next message from "/b" goes out
  // unchanged.
  known->second = here;
  return fmt::format("{}{}\n\n{}", folder_line, here, message);
}

// The shortest decimal text of a float that reads back as the same float.
std::string seconds_text(std::chrono::milliseconds delay) {
  float seconds = static_cast<float>(delay.count()) / 1000.0f;
  // At least a tenth is shown, so that a short delay does not read as nearly nothing: 20 ms gives
  // "0.1", 250 ms "0.25", 2000 ms "2".
  if (seconds < 0.1f) seconds = 0.1f;
  char buffer[32];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return error == std::errc() ? std::string(buffer, end) : std::to_string(seconds);
}

}  // namespace

::tessellar::json::JsonValue delivery::error_event(std::string_view message) {
  return ::tessellar::json::JsonValue(
      json{{"type", "delivery_error"}, {"message", std::string(message)}, {"source", "tessellar"}});
}

// ---- state readers ---------------------------------------------------------------------------------------------

std::optional<std::string> SessionRuntime::current_run_id() const {
  std::lock_guard lock(run_mutex_);
  return current_run_id_;
}
std::optional<std::string> SessionRuntime::current_prompt_message() const {
  std::lock_guard lock(run_mutex_);
  return current_prompt_message_;
}
std::optional<std::string> SessionRuntime::take_current_prompt_message() {
  std::lock_guard lock(run_mutex_);
  // Read and cleared in one step, so that of two callers only one gets the message.
  return std::exchange(current_prompt_message_, std::nullopt);
}
std::optional<ActiveDelivery> SessionRuntime::current_active_delivery() const {
  std::lock_guard lock(run_mutex_);
  return active_delivery_;
}
bool SessionRuntime::has_active_prompt() const {
  // Queued deliveries count as an active prompt, so a new prompt is refused while older messages
  // still wait. The two parts are read under separate locks, not as one snapshot.
  return current_run_id().has_value() || has_queued_deliveries();
}
bool SessionRuntime::is_busy() const {
  return has_active_prompt() || has_active_control_operation();
}

void SessionRuntime::when_run_ends(std::function<void()> then) {
  {
    std::lock_guard lock(run_end_mutex_);
    // Stored before the check below. If the run ended between a check and the storing, nobody
    // would wake this waiter; this way an idle runtime calls it at once, on this thread.
    run_end_waiters_.push_back(std::move(then));
  }
  signal_run_end();
}

void SessionRuntime::arm_run_timer(RunTimer timer, std::string_view run_id, std::chrono::milliseconds delay,
                                   std::function<void()> work) {
  // Held while current_run_id() takes run_mutex_, so the order is timers first, run second. Code
  // that holds run_mutex_ must not arm or cancel timers.
  std::lock_guard lock(run_timers_mutex_);
  // A run that ended before its timer was armed needs none: its end has called off the others already.
  if (current_run_id() != run_id) return;
  // The slots belong to one run at a time. What an earlier run left armed is called off before the
  // new run takes them over.
  if (run_timers_run_ != run_id) {
    for (auto& armed : run_timers_) (void)armed.cancel();
    run_timers_run_ = std::string(run_id);
  }
  // There is one slot for each kind of timer, so arming a kind again replaces its earlier timer
  // and does not add a second.
  auto& slot = run_timers_[static_cast<std::size_t>(timer)];
  (void)slot.cancel();
  slot = state().scheduler().run_after(delay, std::move(work));
}

std::size_t SessionRuntime::armed_run_timers() {
  std::lock_guard lock(run_timers_mutex_);
  return static_cast<std::size_t>(std::ranges::count_if(run_timers_, &platform::Scheduler::Handle::waiting));
}

void SessionRuntime::cancel_run_timers(bool all) {
  // The run is read under the timers' lock, so that a run that starts meanwhile keeps the timers it arms.
  std::lock_guard lock(run_timers_mutex_);
  // Without `all`, timers of the run that is still current stay. Timers armed for "r1" go when the
  // current run is "r2" or none.
  if (!run_timers_run_ || (!all && current_run_id() == run_timers_run_)) return;
  for (auto& armed : run_timers_) (void)armed.cancel();
  run_timers_run_.reset();
}

void SessionRuntime::signal_run_end() {
  cancel_run_timers(false);
  {
    std::lock_guard lock(run_end_mutex_);
    if (run_end_waiters_.empty()) return;
  }
  // Asked after the lock is released. While something is still busy the waiters stay stored, and a
  // later signal tries again.
  if (!is_busy()) release_run_end_waiters();
}

void SessionRuntime::release_run_end_waiters() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(run_end_mutex_);
    // The whole list is taken at once, so each callback runs once. They run without the lock, so
    // that a callback may itself call when_run_ends, which takes this mutex.
    due.swap(run_end_waiters_);
  }
  for (auto& then : due) then();
}

bool SessionRuntime::has_queued_deliveries() const {
  std::lock_guard lock(queue_mutex_);
  // A promotion in progress counts as queued even when the queue is empty, so that the runtime is
  // not taken for idle in between.
  return !queued_deliveries_.empty() || promoting_ > 0;
}
bool SessionRuntime::is_delivery_queued(std::string_view run_id, Clock::time_point queued_at) const {
  std::lock_guard lock(queue_mutex_);
  for (const auto& entry : queued_deliveries_) {
    // The time tells this entry from a later one with the same run id, so that an old timeout
    // check does not fail a message queued anew.
    if (entry.run_id == run_id) return entry.queued_at == queued_at;
  }
  return false;
}
bool SessionRuntime::remove_queued_delivery(std::string_view run_id) {
  bool removed = false;
  {
    std::lock_guard lock(queue_mutex_);
    removed = std::erase_if(queued_deliveries_, [&](const QueuedDelivery& e) { return e.run_id == run_id; }) > 0;
  }
  // Removing the last entry may make the runtime idle, so waiters are signalled, but only after
  // the lock is released: is_busy() locks the queue again.
  if (removed) signal_run_end();
  return removed;
}
std::vector<QueuedDelivery> SessionRuntime::take_queued_deliveries() {
  std::lock_guard lock(queue_mutex_);
  std::vector<QueuedDelivery> all(std::make_move_iterator(queued_deliveries_.begin()),
                                  std::make_move_iterator(queued_deliveries_.end()));
  // Moving the entries out leaves emptied ones behind, so the queue still has to be cleared.
  queued_deliveries_.clear();
  return all;
}
std::vector<QueuedDelivery> SessionRuntime::queued_deliveries() const {
  std::lock_guard lock(queue_mutex_);
  return {queued_deliveries_.begin(), queued_deliveries_.end()};
}
void SessionRuntime::mark_non_prompt_delivery() {
  std::lock_guard lock(queue_mutex_);
  last_non_prompt_delivery_at_ = Clock::now();
}

std::optional<std::string> SessionRuntime::take_current_run_id() {
  std::lock_guard lock(run_mutex_);
  auto taken = std::exchange(current_run_id_, std::nullopt);
  // The active delivery goes together with its run, so that it does not outlast it. The prompt
  // message stays for take_current_prompt_message().
  if (taken) active_delivery_.reset();
  return taken;
}

std::optional<std::string> SessionRuntime::take_current_run_id_if_matches(std::string_view run_id) {
  std::lock_guard lock(run_mutex_);
  // Compared and taken under one lock: a late end of run "r1" gets nothing once "r2" is current,
  // and leaves "r2" untouched.
  if (current_run_id_ != run_id) return std::nullopt;
  auto taken = std::exchange(current_run_id_, std::nullopt);
  active_delivery_.reset();
  return taken;
}

bool SessionRuntime::gone() const {
  return process_ended_ || closed();
}

bool SessionRuntime::settled_by_process_end(std::string_view error) {
  // The failure is known only by its text, so these strings have to match the ones the sending and
  // reading code produces. Another text gives false at once, without the wait in
  // ended_by_itself().
  const bool pi_gone = error.starts_with("Unable to send command to pi RPC process") ||
                       error == "Session runtime stdin is closed" ||
                       error == "Session runtime is no longer available" || error == "pi RPC process exited" ||
                       error.starts_with("Unable to read pi RPC output");
  return pi_gone && ended_by_itself();
}

bool SessionRuntime::ended_by_itself() {
  // A write that found no reader, or the output's end, comes a moment before the process's end is seen.
  for (int waited = 0; !process_ended_ && waited < 500; ++waited) {
    if (!state().scheduler().sleep_for(std::chrono::milliseconds(10))) return false;
  }
  // A process that ended, but not on its own, gives false too, so that a deliberate teardown is
  // not explained as a failure of Pi.
  return process_ended_ && ended_on_its_own_;
}

std::string SessionRuntime::why_pi_ended(std::string_view otherwise) {
  std::string said;
  for (const auto& line : stderr_tail()) said += line + "\n";
  // The last error output is searched for a known start failure. If none is recognised, the
  // caller's own wording is used.
  return pi::pi_start_failure_in_words(said).value_or(std::string(otherwise));
}

std::optional<std::string> SessionRuntime::ended_pi_in_words(std::string_view error, std::string_view otherwise) {
  if (!settled_by_process_end(error)) return std::nullopt;
  return why_pi_ended(otherwise);
}

std::optional<std::string> SessionRuntime::closed_pi_in_words(std::string_view otherwise) {
  if (!ended_by_itself()) return std::nullopt;
  return why_pi_ended(otherwise);
}

std::optional<std::pair<std::string, std::string>> SessionRuntime::take_untaken_delivery() {
  std::lock_guard lock(run_mutex_);
  // Takes back a delivery that Pi showed no sign of: neither acknowledged nor followed by
  // activity, with its message still at hand. It applies only to a runtime that has finished a run
  // before, so a Pi that fails on its first run is not covered.
  if (!finished_a_run_ || !current_run_id_ || !active_delivery_ || active_delivery_->acknowledged ||
      active_delivery_->activity_seen || !current_prompt_message_)
    return std::nullopt;
  // Delivery, run and message are cleared under the same lock as the test, so that only one caller
  // can get the pair and send it again.
  active_delivery_.reset();
  return std::pair{*std::exchange(current_run_id_, std::nullopt),
                   *std::exchange(current_prompt_message_, std::nullopt)};
}

// ---- starting deliveries ---------------------------------------------------------------------------------------

::tessellar::json::JsonValue SessionRuntime::build_delivery_command(std::string_view delivery_id,
                                                                    std::string_view command_type,
                                                                    std::string_view message,
                                                                    const std::optional<std::string>& streaming_hint) {
  json command = {
      {"id", std::string(delivery_id)}, {"message", std::string(message)}, {"type", std::string(command_type)}};
  // The hint is spelled differently for Pi: "follow_up" becomes "followUp". Without a hint, or
  // with another one, the field is left out.
  if (streaming_hint == "steer") command["streamingBehavior"] = "steer";
  if (streaming_hint == "follow_up") command["streamingBehavior"] = "followUp";
  return ::tessellar::json::JsonValue(std::move(command));
}

bool SessionRuntime::retire_if_idle() {
  // The locks are taken in the order run, queue, control, closed. Code that needs several of them
  // has to keep to it.
  std::lock_guard run(run_mutex_);
  if (current_run_id_) return false;
  std::lock_guard queue(queue_mutex_);
  if (!queued_deliveries_.empty() || promoting_ > 0) return false;
  {
    std::lock_guard control(control_mutex_);
    if (control_claimed_ || (control_operation_ && control_operation_->status == "running")) return false;
  }
  std::lock_guard lock(closed_mutex_);
  // Set while the run and queue locks are still held. activate_delivery and the queueing code test
  // gone() under one of these locks, so a delivery either got in first and was seen above, or it
  // finds the runtime closed and goes to the successor.
  closed_ = true;
  return true;
}

core::Outcome<void> SessionRuntime::deliver_to_successor(std::string_view run_id, std::string_view delivery_type,
                                                         std::string_view message, bool assume_busy,
                                                         const std::optional<std::string>& streaming_hint,
                                                         const core::sqlite::Connection* db) {
  // Once: a Pi that ends as soon as it starts is not started again and again.
  static thread_local bool forwarding = false;
  // The flag is kept per thread, so forwarding for one session does not hinder another thread. If
  // the successor is gone too, its own call ends here with a failure.
  if (forwarding) return core::failure(std::string("Session runtime is no longer available"));
  forwarding = true;
  // Clears the flag on each way out, including the early return of a failed launch; otherwise this
  // thread could never forward again.
  struct Reset {
    ~Reset() { forwarding = false; }
  } reset;
  // A Pi that ended on its own leaves its runtime in the map until the end of its output is settled: it goes first.
  if (process_ended_) teardown_process();
  auto next = runtime_after_launch(state(), session_id_);
  // A launch already under way is used if it gave another runtime. Only when there is none, or it
  // is this one, is a new one asked for.
  if (!next || next.get() == this) next = TESSELLAR_TRY(ensure_runtime(app_, db, cwd(), session_dir_, session_id_));
  if (next.get() == this) return core::failure(std::string("Session runtime is no longer available"));
  log("info", "sessions.run.forwarded",
      fmt::format("Session {} {} delivery {} goes to the session's new runtime {}", session_id_, delivery_type, run_id,
                  next->instance_id()));
  return next->start_delivery_with_hint(run_id, delivery_type, message, assume_busy, streaming_hint, db);
}

core::Outcome<void> SessionRuntime::activate_delivery(std::string_view run_id, std::string_view delivery_type,
                                                      std::string_view message, Clock::time_point started_at,
                                                      const core::sqlite::Connection* db) {
  {
    std::lock_guard run(run_mutex_);
    // Tested again under the lock although callers have checked: the compaction before the
    // activation may take long enough for another run to start or for the runtime to retire.
    if (current_run_id_) return core::failure(core::FailureCode::busy, std::string(core::session_busy_text));
    if (gone()) return core::failure(core::FailureCode::not_found, "Session runtime is no longer available");
    current_run_id_ = std::string(run_id);
    active_delivery_ = ActiveDelivery{std::string(run_id), std::string(delivery_type), started_at, std::nullopt};
    current_prompt_message_ = std::string(message);
    // What the previous run left is dropped, so that its last text or model error is not taken for
    // the result of this run.
    outcome_.last_turn_text.clear();
    outcome_.model_error.reset();
  }
  sync_canonical_session_status_with_runtime("sessions.run.started", db);
  return {};
}

core::Outcome<void> SessionRuntime::ensure_session_run_tracking(std::string_view run_id) {
  auto& tracking = state().sessions();
  auto begun = tracking.begin_session_run(session_id_, run_id);
  // Busy means that a run is still listed for the session. The caller has just made its own run
  // current here, so the listed one is stale: it is cleared and the start is tried once more.
  // Other failures are returned unchanged.
  if (begun || begun.error().code != core::FailureCode::busy) return begun;
  TESSELLAR_TRY(tracking.clear_active_session_run(session_id_));
  return tracking.begin_session_run(session_id_, run_id);
}

void SessionRuntime::maybe_auto_compact_before_delivery(std::string_view delivery_type, std::string_view run_id,
                                                        const core::sqlite::Connection* db) {
  // A failed check is only logged, and the delivery goes on with the context as it is.
  if (auto checked = maybe_auto_compact(shared_from_this(), db); !checked) {
    log("warn", "sessions.auto_compact.failed",
        fmt::format("Session {} auto-compaction check failed before {} delivery {}: {}", session_id_, delivery_type,
                    run_id, checked.error()));
  }
}

core::Outcome<void> SessionRuntime::start_delivery_with_hint(std::string_view run_id, std::string_view delivery_type,
                                                             std::string_view given, bool assume_busy,
                                                             const std::optional<std::string>& streaming_hint,
                                                             const core::sqlite::Connection* db) {
  const RunEndGuard settled{*this};  // a start that fails ends its run
  // The text goes on as it was given, before a folder line is added, so that the successor can
  // declare its own folder.
  if (gone()) return deliver_to_successor(run_id, delivery_type, given, assume_busy, streaming_hint, db);
  const std::string declared = declaring_folder(state(), session_id_, cwd().string(), given);
  // Only a view: `declared` has to live as long as `message` is used.
  const std::string_view message = declared;
  log("info", "sessions.run.start",
      fmt::format("Session {} starting {} delivery {} with {} chars", session_id_, delivery_type, run_id,
                  message.size()));
  const auto started_at = Clock::now();
  const std::string delivery_id = fmt::format("{}-{}", delivery_type, run_id);
  if (delivery_type == "prompt") {
    if (assume_busy) return core::failure(core::FailureCode::invalid, "Prompt deliveries cannot assume a busy session");
    if (has_active_prompt() || has_active_control_operation())
      return core::failure(core::FailureCode::busy, std::string(core::session_busy_text));
    // Has to come before the activation, which would make the runtime busy with the very run that
    // waits for the compaction.
    maybe_auto_compact_before_delivery("prompt", run_id, db);
    if (auto activated = activate_delivery(run_id, "prompt", message, started_at, db); !activated) {
      if (gone()) return deliver_to_successor(run_id, delivery_type, message, assume_busy, streaming_hint, db);
      return activated;
    }
    return send_activated_delivery_command(std::string(run_id), "prompt",
                                           build_delivery_command(delivery_id, "prompt", message, streaming_hint));
  }
  if (delivery_type != "steer" && delivery_type != "follow_up") {
    return core::failure(core::FailureCode::unsupported,
                         fmt::format("Unsupported session delivery type: {}", delivery_type));
  }
  // A steer or follow-up with nothing to join starts a run of its own. A caller that sets
  // assume_busy skips this and goes to the queue.
  const bool idle = !assume_busy && !current_run_id() && !has_queued_deliveries() && !has_active_control_operation();
  if (idle) {
    maybe_auto_compact_before_delivery(delivery_type, run_id, db);
    if (auto activated = activate_delivery(run_id, delivery_type, message, started_at, db); !activated) {
      if (gone()) return deliver_to_successor(run_id, delivery_type, message, assume_busy, streaming_hint, db);
      return activated;
    }
    // Needed here because dispatch_session_delivery begins the tracking for prompts only.
    if (auto tracked = ensure_session_run_tracking(run_id); !tracked) {
      // Takes back the activation, because otherwise the runtime would stay busy with a run whose
      // command was never sent.
      take_current_run_id();
      take_current_prompt_message();
      return tracked;
    }
    // Sent as a prompt, with the original type as the streaming behavior. A follow_up without a
    // hint for run "r1" gets the id "follow_up-r1", the type "prompt" and "streamingBehavior":
    // "followUp".
    return send_activated_delivery_command(
        std::string(run_id), std::string(delivery_type),
        build_delivery_command(
            delivery_id, "prompt", message,
            streaming_hint ? streaming_hint : std::optional<std::string>(std::string(delivery_type))));
  }
  std::size_t queued = 0;
  {
    std::unique_lock lock(queue_mutex_);
    // Retired meanwhile (the run it meant to join ended), or its Pi ended: nobody would promote this queue.
    if (gone()) {
      // Released first, because forwarding may tear down this runtime and wait for a launch.
      lock.unlock();
      return deliver_to_successor(run_id, delivery_type, message, assume_busy, streaming_hint, db);
    }
    QueuedDelivery entry{std::string(run_id), std::string(delivery_type), std::string(message), started_at};
    if (delivery_type == "steer") {
      // Steers go ahead of follow-ups but keep their own order: with s1, f1 queued, a new s2 gives
      // s1, s2, f1.
      auto at = queued_deliveries_.begin();
      while (at != queued_deliveries_.end() && at->delivery_type == "steer") ++at;
      queued_deliveries_.insert(at, std::move(entry));
    } else {
      queued_deliveries_.push_back(std::move(entry));
    }
    queued = queued_deliveries_.size();
  }
  // The run may have ended between the idle test and the queueing, and its end saw an empty queue.
  // The only entry then has to start the queue itself. During a control operation this is left to
  // finish_control_operation.
  if (queued == 1 && !current_run_id() && !has_active_control_operation()) {
    run_post_idle_continuation(shared_from_this(), std::nullopt, false);
  }
  mark_non_prompt_delivery();
  // An entry that was promoted at once needs no timeout.
  if (is_delivery_queued(run_id, started_at)) {
    // Holds the session id and not the runtime: the lookup happens when the check runs, and
    // without a runtime there is nothing left to do.
    auto check = [app = app_, session = session_id_, run = std::string(run_id), started_at] {
      auto runtime = maybe_runtime(app.state(), session);
      if (!runtime) return;
      // A steer or follow-up behind a healthy run waits for it: only a queue whose run is stuck fails its entries.
      if (runtime->current_run_id() && runtime->current_active_delivery() &&
          runtime->current_active_delivery()->activity_seen) {
        return;
      }
      // The removal has its own result because the entry may be promoted between the two calls.
      // Then it is on its way, and no failure is reported.
      if (!runtime->is_delivery_queued(run, started_at) || !runtime->remove_queued_delivery(run)) return;
      runtime->log("error", "sessions.run.delivery_timeout",
                   fmt::format("Session {} delivery {} timed out before it started processing", session, run));
      const std::string text =
          "Message was accepted but never reached the front of the session queue in time. Retry your message.";
      run_owners(runtime->state()).fail_channel_response_for_run(run, text);
      runtime->emit_stream_event_for_run(run, delivery::error_event(text));
      runtime->close_if_idle();
    };
    state().scheduler().run_after(session_delivery_start_timeout(), std::move(check));
  }
  return {};
}

core::Outcome<std::string> dispatch_session_delivery(core::AppState& state, std::string_view session_id,
                                                     const std::shared_ptr<SessionRuntime>& runtime,
                                                     std::string_view run_id, std::string_view message,
                                                     std::string_view streaming_behavior) {
  if (streaming_behavior != "steer" && streaming_behavior != "follow_up") {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unsupported session streaming behavior: {}", streaming_behavior));
  }
  const std::optional<std::string> hint{std::string(streaming_behavior)};
  const bool busy = runtime->has_active_prompt();
  // Asked only when no prompt is active. Both cases lead to the queue.
  const bool control = !busy && runtime->has_active_control_operation();
  auto& tracking = state.sessions();
  // Tried before the branch. Busy is not an error yet: with an active prompt it is expected, and
  // on an idle runtime it points to a stale entry that is cleared below.
  auto begun = tracking.begin_session_run(session_id, run_id);
  if (!begun && begun.error().code != core::FailureCode::busy) return std::unexpected(std::move(begun.error()));
  if (busy || control) {
    // The message will only wait, so the tracking just begun is withdrawn. If the runtime has
    // become idle by then, start_delivery_with_hint begins it again.
    if (begun) (void)tracking.end_session_run(session_id, run_id);
    TESSELLAR_TRY(runtime->start_delivery_with_hint(run_id, streaming_behavior, message, false, hint));
    return std::string(streaming_behavior);
  }
  if (!begun) {
    TESSELLAR_TRY(tracking.clear_active_session_run(session_id));
    TESSELLAR_TRY(tracking.begin_session_run(session_id, run_id));
  }
  auto started = runtime->start_delivery_with_hint(run_id, "prompt", message, false, hint);
  // The run never started, so its tracking is ended too; otherwise the session would stay listed
  // as running.
  if (!started) {
    (void)tracking.end_session_run(session_id, run_id);
    return std::unexpected(std::move(started.error()));
  }
  // The result names the way that was taken, which is "prompt" here and the asked behavior when
  // the message joined a busy session.
  return std::string("prompt");
}

// ---- start attempts --------------------------------------------------------------------------------------------

core::Outcome<void> SessionRuntime::send_activated_delivery_command(std::string run_id, std::string delivery_type,
                                                                    ::tessellar::json::JsonValue command) {
  if (delivery_type != "prompt") mark_non_prompt_delivery();
  // An attempt: the command written to Pi, unless the run is no longer this delivery's.
  struct Attempt {
    Clock::time_point started_at;
    core::Outcome<std::pair<std::string, std::future<RpcReply>>> sent;
  };
  const auto begin_attempt = [](SessionRuntime& runtime, const std::string& run_id,
                                const ::tessellar::json::JsonValue& command) -> std::optional<Attempt> {
    // Checked for each attempt: the run may have ended, or been replaced, during the answer's wait
    // or the retry's delay. No attempt means that nothing is sent and nothing reported.
    if (runtime.current_run_id() != run_id) return std::nullopt;
    const auto attempt_started = Clock::now();
    {
      std::lock_guard lock(runtime.run_mutex_);
      auto& delivery = runtime.active_delivery_;
      if (!delivery || delivery->run_id != run_id) return std::nullopt;
      // Each attempt starts afresh: its own start time, no activity and no acknowledgement, so
      // that signs of an earlier attempt do not count for it. The counter stops at its maximum
      // instead of wrapping to zero.
      delivery->attempt_started_at = attempt_started;
      delivery->last_activity_at.reset();
      delivery->activity_seen = delivery->acknowledged = false;
      if (delivery->start_attempts < UINT64_MAX) ++delivery->start_attempts;
    }
    return Attempt{attempt_started, runtime.send_command_async(command)};
  };
  // The first attempt is written by the caller, once the thread below exists: a new thread may wait for a core (some
  // milliseconds on a busy machine) before it runs.
  auto handed = std::make_shared<std::promise<std::optional<Attempt>>>();
  // A future cannot be copied, so it is shared to keep the thread's closure copyable.
  auto first = std::make_shared<std::future<std::optional<Attempt>>>(handed->get_future());
  // A thread of its own: an attempt waits for Pi's answer and a retry for its delay. Both end at exit, the wait
  // with the runtime's teardown and the delay with the scheduler's stop.
  const bool started = state().scheduler().run_on_thread([self = shared_from_this(), run_id, delivery_type, command,
                                                          begin_attempt, first] {
    for (std::uint64_t attempt = 1; attempt <= delivery::max_start_attempts; ++attempt) {
      auto begun = attempt == 1 ? first->get() : begin_attempt(*self, run_id, command);
      if (!begun) return;
      const auto attempt_started = begun->started_at;
      // A command that could not be written is treated like a failed answer, so both go through
      // the same retry rules below.
      auto answer =
          begun->sent ? self->wait_for_reply(begun->sent->first, begun->sent->second, session_delivery_start_timeout())
                      : RpcReply(std::unexpected(std::move(begun->sent.error())));
      if (answer) {
        {
          std::lock_guard lock(self->run_mutex_);
          // The run may have been ended while this thread waited. The answer then belongs to
          // nobody and is dropped.
          if (!self->active_delivery_ || self->active_delivery_->run_id != run_id) return;
          self->active_delivery_->acknowledged = true;
        }
        // Pi ran the prompt as a command of its own (an extension's slash command): no model run follows.
        if (pi::prompt_disposition(*answer) == "handled") {
          self->finalize_successful_run(false, run_id);
          return;
        }
        auto check = [app = self->app_, session = self->session_id_, run_id, attempt_started] {
          if (auto runtime = maybe_runtime(app.state(), session))
            runtime->handle_active_delivery_timeout(run_id, attempt_started);
        };
        // An acknowledgement says only that Pi took the command. The timer comes back to see
        // whether the run really got going, and the attempt's start time tells it which attempt it
        // was armed for.
        self->arm_run_timer(RunTimer::delivery_start, run_id, session_delivery_start_timeout(), std::move(check));
        return;
      }
      // A Pi that ended on its own under this attempt: the end of its output settles the delivery.
      if (self->settled_by_process_end(answer.error().text)) return;
      const auto failure = pi::classify_pi_request_failure(answer.error().text);
      self->log(failure.retryable ? "warn" : "error", "sessions.run.start_attempt_failed",
                fmt::format("Session {} failed to start {} delivery {} on attempt {} of {}: {}", self->session_id_,
                            delivery_type, run_id, attempt, delivery::max_start_attempts, answer.error().text));
      if (failure.retryable && attempt < delivery::max_start_attempts) {
        const auto base = session_delivery_retry_base_delay();
        // The delay doubles up to eight times the base: with a base of 250 ms, attempt 1 waits 500
        // ms, attempt 2 1000 ms, and from attempt 3 on 2000 ms. The division below tests for
        // overflow before multiplying.
        const auto factor = std::int64_t{1} << std::min<std::uint64_t>(attempt, 3);
        const auto delay = base.count() > std::chrono::milliseconds::max().count() / factor
                               ? std::chrono::milliseconds::max()
                               : std::chrono::milliseconds(base.count() * factor);
        auto diagnostic = self->append_request_failure_diagnostic(
            "request.retrying", run_id, failure, attempt, RequestPhase::pre_ack_response, nullptr,
            std::string("Retrying model request after a failed pre-ack start attempt."));
        json event = {{"type", "delivery_retry"},
                      {"message", fmt::format("{} Retrying attempt {} of {} in {}s.", failure.message, attempt + 1,
                                              delivery::max_start_attempts, seconds_text(delay))},
                      {"source", "tessellar"},
                      {"retryAttempt", attempt + 1},
                      {"maxAttempts", delivery::max_start_attempts},
                      {"nextDelayMs", delay.count()}};
        ::tessellar::json::JsonValue value(std::move(event));
        pi::attach_request_failure_diagnostic(value, diagnostic);
        self->emit_stream_event_for_run(run_id, std::move(value));
        // A sleep that is cut short ends the thread without another attempt. After a full sleep,
        // begin_attempt checks again that the run is still the current one.
        if (!self->state().scheduler().sleep_for(delay)) return;
        continue;
      }
      // Reached when the failure cannot be retried or the last attempt is used up. The raw error
      // goes along with the classified one, so that neither is lost.
      FailureRequest request;
      request.run_id = run_id;
      request.failure = failure;
      request.attempt = attempt;
      request.raw_error = answer.error().text;
      request.log_target = "sessions.run.start_failed";
      request.phase = RequestPhase::pre_ack_response;
      self->fail_active_delivery_for_request_error(request);
      return;
    }
  });
  if (!started) return core::failure("Unable to start the delivery: Tessellar is shutting down");
  try {
    handed->set_value(begin_attempt(*this, run_id, command));
  } catch (...) {
    // The thread waits for this value. An empty one lets it return quietly, while the exception
    // goes on to the caller.
    handed->set_value(std::nullopt);
    throw;
  }
  return {};
}

}  // namespace tessellar::live
