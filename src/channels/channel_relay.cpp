/*
 * Moves messages between the activity table and the agents' sessions. A dispatch picks a channel's
 * oldest queued inbound row, marks it dispatched, stores which chat the run came from, and only
 * then starts the run. When that run ends, the run owner looks the stored origin up by run id and
 * sends the reply or failure notice away from the ending thread. The inbound row's status ties the
 * steps together: queued, dispatched, then completed or failed. Rows still dispatched from an
 * earlier process are settled or queued again by the take-up step.
 */
#include "channels/channel_relay.hpp"

#include <fmt/format.h>

#include "agents_runtime/agent_dispatch.hpp"
#include "channels/telegram_api.hpp"
#include "channels/telegram_outbox.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/session_tracking.hpp"
#include "core/sql.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "live/live_seams.hpp"
#include "live/session_runtime.hpp"
#include "mail/notifications.hpp"
#include "platform/scheduler.hpp"
#include "projects/projects.hpp"
#include "records/mail.hpp"
#include "session_commands/session_steps.hpp"

namespace tessellar::channels {

namespace {

// An absent age becomes "unknown", so a log line can be written even when the activity row or its
// time gives no number; 1500 becomes "1500".
std::string age_text(const std::optional<std::int64_t>& millis) {
  return millis ? std::to_string(*millis) : std::string("unknown");
}

// Holds its own copies of the columns, so the message stays usable after the statement is gone and
// the dispatch has closed its connection.
struct QueuedMessage {
  std::string id;
  std::string body;
  std::string created_at;
};

// An error, an empty optional and a message are three separate results: only the first is a
// failure, and the second means the queue is empty. The id breaks ties between equal creation
// times, so repeated calls pick the same row until its status changes. Commands, refusals and
// outbound rows do not match the filter.
Result<std::optional<QueuedMessage>> oldest_queued_message(const Connection& db, std::string_view channel_id) {
  auto row = core::sql::first_row(
      db,
      "SELECT id, body, created_at FROM channel_activity WHERE channel_id = ?1 AND direction = 'inbound' AND "
      "message_kind = 'message' AND status = 'queued' ORDER BY created_at ASC, id ASC LIMIT 1",
      channel_id);
  if (!row) return core::with_context(row.error(), "Unable to query queued channel message");
  if (!*row) return std::optional<QueuedMessage>();
  return std::optional<QueuedMessage>(
      QueuedMessage{(*row)->column_text(0), (*row)->column_text(1), (*row)->column_text(2)});
}

// Runs a reply's delivery on a thread of its own, since sending waits on the network and on the chat's pace; a stop
// cuts those waits short, and what was not sent waits in the outbox for the next start.
void run_reply_work(core::AppState& state, std::function<void()> work) {
  auto& scheduler = state.scheduler();
  const auto wait_on = [&scheduler](std::chrono::steady_clock::duration delay) { return scheduler.sleep_for(delay); };
  // A true result means the scheduler has taken the work, so the function must return here or the
  // reply would be sent twice. The lambda holds a copy of the work, which leaves the original
  // usable for the fallback below. The wait is installed inside the lambda, on the thread that
  // does the sending.
  if (scheduler.run_on_thread([wait_on, work] {
        ScopedTelegramWait wait(wait_on);
        work();
      }))
    return;
  // Quitting: nothing is sent now, but what the run owes the chat is kept.
  ScopedTelegramWait stopped([](std::chrono::steady_clock::duration) { return false; });
  // Runs on the calling thread, but with a wait that refuses at once, so a send that would have to
  // pause gives up instead of delaying the shutdown.
  work();
}

// Whether the run came from a chat, by the origin its dispatch stored. A run it cannot tell about goes on to the
// reply, which reports the failure to read.
bool from_a_channel(std::string_view run_id) {
  auto db = core::open_connection();
  if (!db) return true;
  auto origin = load_channel_run_origin(*db, run_id);
  // The outer test is for a failed read, the inner one for an origin that is there. Only a read
  // that succeeded and found no origin gives false.
  return !origin || origin->has_value();
}

// The channel runs among the live runtime's run owners: their replies and failure notices leave the ending thread.
class ChannelRunOwner final : public live::RunOwner {
 public:
  explicit ChannelRunOwner(core::AppState& state) : state_(state) {}

  // The origin is looked up on the calling thread first, so a run that belongs to no chat costs
  // one query and no thread. The views are copied into strings because the work can run after the
  // caller's buffers are gone.
  void deliver_channel_response_for_run(std::string_view session_id, std::string_view run_id,
                                        std::string_view reply) override {
    if (!from_a_channel(run_id)) return;
    run_reply_work(state_, [&state = state_, session = std::string(session_id), run = std::string(run_id),
                            text = std::string(reply)] {
      // The namespace is spelled out because the method has the same name as the free function and
      // would hide it. The result has no caller left to go to on this thread, so a failure ends in
      // the log.
      if (auto done = channels::deliver_channel_response_for_run(state, session, run, text); !done) {
        state.log("error", "channels.telegram.reply.failed",
                  fmt::format("Unable to deliver the channel reply of run {}: {}", run, done.error()));
      }
    });
  }
  // Takes the same path as a reply but needs no session id: the origin stored for the run is
  // enough to find the chat and the message.
  void fail_channel_response_for_run(std::string_view run_id, std::string_view failure) override {
    if (!from_a_channel(run_id)) return;
    run_reply_work(state_, [&state = state_, run = std::string(run_id), text = std::string(failure)] {
      if (auto done = channels::fail_channel_response_for_run(state, run, text); !done) {
        state.log("error", "channels.telegram.reply.failed",
                  fmt::format("Unable to report the failed channel run {}: {}", run, done.error()));
      }
    });
  }

 private:
  // Held by reference and also captured by work on other threads, so the state must outlive this
  // owner and that work.
  core::AppState& state_;
};

class TelegramNotifications final : public mail::ChannelNotifications {
 public:
  explicit TelegramNotifications(core::AppState& state) : state_(state) {}
  core::Outcome<bool> deliver(const records::NotificationIntent& intent) override {
    auto sent = TESSELLAR_TRY(deliver_telegram_notification_intent(state_, intent));
    // True when at least one chat was reached. An intent that does not concern the user's
    // attention counts zero chats and so gives false, not an error.
    return sent > 0;
  }

 private:
  core::AppState& state_;
};

}  // namespace

// Goes from the channel's current project to the session a run can be started in. The project is
// looked up first, so a failed lookup ends the call before any session is made.
Result<ResolvedProjectContext> ensure_channel_target_session(core::AppState& state,
                                                             const StoredChannelRecord& channel) {
  auto db = TESSELLAR_TRY(core::open_connection());
  const std::string project_id = channel.current_project_id();
  auto project = TESSELLAR_TRY(projects::get_project(db, project_id));
  // Nothing below reads through this connection, so it is given up before the slower work of
  // ensuring the session.
  db.close();
  auto context = TESSELLAR_TRY(pi::session_context_for_project_id(project_id));
  auto runtime = TESSELLAR_TRY(agents_runtime::ensure_main_session(
      state, context.project_runtime_root, context.sessions_dir, project_id, channel.target_agent_id));
  // The main session id is optional in the result, and the dispatch cannot go on without one. The
  // check turns an absent id into an error that names the agent, and makes the dereference in the
  // return valid.
  if (!runtime.main_session_id) {
    return core::failure(fmt::format("Agent {} does not have a main session", channel.target_agent_id));
  }
  return ResolvedProjectContext{project_id, project.name, std::move(context), *runtime.main_session_id};
}

// Only the prompt gets this frame; the activity row keeps the body as it was stored. A body of "
// status? " makes a prompt that ends in the line "status?".
std::string wrap_channel_prompt(const StoredChannelRecord& channel, std::string_view project_name,
                                std::string_view body) {
  return fmt::format(
      "A Telegram message arrived through the external channel '{}' for project '{}'.\nTreat this as a human "
      "operator message in that project context. Reply conversationally for the Telegram user, but keep using "
      "Tessellar as the source of truth.\n\nTelegram message:\n{}",
      channel.name, project_name, core::trim_white_space(body));
}

// Returns success in three cases: nothing was queued, the session is busy, or a run was started.
// In the busy case the row is left untouched, so a later pass finds the same message first and the
// order of the chat is kept.
Result<void> dispatch_next_channel_message(const core::AppHandle& app, std::string_view channel_id) {
  auto& state = app.state();
  auto db = TESSELLAR_TRY(core::open_connection());
  auto channel = TESSELLAR_TRY(load_channel(db, channel_id));
  auto queued = TESSELLAR_TRY(oldest_queued_message(db, channel_id));
  if (!queued) return {};
  const QueuedMessage& message = *queued;
  db.close();
  auto target = TESSELLAR_TRY(ensure_channel_target_session(state, channel.record));
  const std::string& session_id = target.main_session_id;

  auto runtime = live::maybe_runtime(state, session_id);
  // Busy is judged by the live runtime alone. A session that is marked as running but has no live
  // prompt or control operation does not hold the queue; its mark is treated as left over further
  // down.
  const bool busy = runtime && (runtime->has_active_prompt() || runtime->has_active_control_operation());
  auto running = TESSELLAR_TRY(state.sessions().is_session_running(session_id));
  auto active_run = TESSELLAR_TRY(state.sessions().active_session_run_id(session_id));
  const std::string age = age_text(elapsed_millis_since(message.created_at));
  if (busy) {
    state.log("info", "channels.dispatch.wait",
              fmt::format("Channel {} waiting to dispatch activity {} to session {} queue_age_ms={} "
                          "session_marked_running={} runtime_has_active_prompt={} active_run_id={}",
                          channel_id, message.id, session_id, age, running, busy, active_run.value_or("<none>")));
    return {};
  }
  // Reached only when the live runtime, if there is one, has no work in hand, so the mark belongs
  // to a run that is no longer being carried out. It is cleared before the new run is registered
  // on the same session.
  if (running) {
    state.log("warn", "channels.dispatch.recover_stale_run",
              fmt::format("Channel {} recovering stale run state before dispatching activity {} to session {} "
                          "previous_run_id={}",
                          channel_id, message.id, session_id, active_run.value_or("<none>")));
    TESSELLAR_TRY(state.sessions().clear_active_session_run(session_id));
  }
  // A runtime is started only after the busy check and only if none is live, so a channel that has
  // to wait does not start one.
  if (!runtime) {
    auto paths = TESSELLAR_TRY(session_commands::steps::resolve_session_paths(state, session_id));
    auto started = TESSELLAR_TRY(live::ensure_runtime(app, paths.cwd, paths.context.sessions_dir, session_id));
    runtime = started;
  }
  // Carries an existing subscription over to the runtime, whether it was just started or was
  // already live. It is done before the run begins, so the run's first output already falls under
  // it.
  if (TESSELLAR_TRY(state.sessions().subscribed_session_ids()).contains(session_id)) {
    runtime->set_subscribed(true);
  }

  // This one id links the session's active run, the activity row, the origin row and later the
  // reply, so it has to exist before any of them is written.
  const std::string run_id = core::generate_id("channel-run");
  const std::string prompt = wrap_channel_prompt(channel.record, target.project_name, message.body);
  // From here on the session counts as running. Both failure branches below end the run again; a
  // new early return added between here and the start must do so too.
  TESSELLAR_TRY(state.sessions().begin_session_run(session_id, run_id));
  // The message is dispatched and the run's origin stored before the run starts: its end, however soon, finds its
  // chat, and its reply is never overtaken by the dispatch's own mark.
  auto recorded = [&]() -> Result<void> {
    auto write = TESSELLAR_TRY(core::open_connection());
    // The mark comes first and a failure there stops before the origin is written, so no origin is
    // stored for a message that was not marked as dispatched.
    if (auto marked = mark_channel_activity_dispatched(write, message.id, session_id, run_id); !marked) return marked;
    return record_session_run_origin(write, run_id, session_id, channel_id, message.id, target.project_id);
  }();
  if (!recorded) {
    (void)state.sessions().end_session_run(session_id, run_id);
    return recorded;
  }
  auto started = runtime->start_delivery_with_hint(run_id, "prompt", prompt, false, std::nullopt);
  if (!started) {
    (void)state.sessions().end_session_run(session_id, run_id);
    // The row was marked dispatched before the start was tried, so it has to be given another
    // status here, or it would keep pointing at a run that never began.
    auto write = TESSELLAR_TRY(core::open_connection());
    // Quitting took the session's runtime away: the message waits for the next start.
    if (state.scheduler().stopped()) return mark_channel_activity_status(write, message.id, "queued", std::nullopt);
    // Failing the message takes it out of the queue, so the next pass goes on to the following one
    // instead of trying this one for ever. The error returned below also reaches the polling loop,
    // which records it on the channel.
    if (auto marked = mark_channel_activity_status(write, message.id, "failed", started.error().text); !marked) {
      return marked;
    }
    state.log("error", "channels.dispatch.failed",
              fmt::format("Channel {} failed to dispatch activity {} to session {} run_id={} error={}", channel_id,
                          message.id, session_id, run_id, started.error().text));
    return core::failure(started.error().text);
  }
  state.log("info", "channels.dispatch.start",
            fmt::format("Channel {} dispatched activity {} to session {} run_id={} queue_age_ms={} prompt_chars={} "
                        "preview={}",
                        channel_id, message.id, session_id, run_id, age, char_count(message.body),
                        core::debug_quoted(preview_text(message.body))));
  (void)send_telegram_chat_action(channel);
  // Success means that the run was started, not that it was answered. The reply comes later
  // through the run owner, under the same run id.
  return {};
}

// Recording the same run again replaces its row, creation time included, so a run has one origin
// at most. The source type written here is the value the loading query filters on.
Result<void> record_session_run_origin(const Connection& db, std::string_view run_id, std::string_view session_id,
                                       std::string_view channel_id, std::string_view activity_id,
                                       const std::optional<std::string>& project_id) {
  auto done = core::sql::exec(
      db,
      "INSERT INTO session_run_origins (run_id, session_id, source_type, channel_id, channel_activity_id, "
      "project_id, created_at) VALUES (?1, ?2, 'channel', ?3, ?4, ?5, ?6) ON CONFLICT(run_id) DO UPDATE SET "
      "session_id = excluded.session_id, source_type = excluded.source_type, channel_id = excluded.channel_id, "
      "channel_activity_id = excluded.channel_activity_id, project_id = excluded.project_id, "
      "created_at = excluded.created_at",
      run_id, session_id, channel_id, activity_id, project_id, core::now_iso());
  if (!done) return core::with_context(done.error(), fmt::format("Unable to record session run origin {}", run_id));
  return {};
}

Result<std::optional<ChannelRunOrigin>> load_channel_run_origin(const Connection& db, std::string_view run_id) {
  auto row = core::sql::first_row(db,
                                  "SELECT channel_id, channel_activity_id, project_id FROM session_run_origins "
                                  "WHERE run_id = ?1 AND source_type = 'channel' LIMIT 1",
                                  run_id);
  if (!row) return core::with_context(row.error(), fmt::format("Unable to query run origin {}", run_id));
  if (!*row) return std::optional<ChannelRunOrigin>();
  // The channel and activity ids are required, so they are read with the getter that can report an
  // error and either failure fails the load. The project id may be absent and is passed on as an
  // optional.
  auto channel = (*row)->get_text(0);
  auto activity = (*row)->get_text(1);
  if (!channel || !activity) {
    return core::failure(
        fmt::format("Unable to query run origin {}: {}", run_id, !channel ? channel.error() : activity.error()));
  }
  return std::optional<ChannelRunOrigin>(ChannelRunOrigin{*channel, *activity, (*row)->column_optional_text(2)});
}

// Ends with the message completed, failed, or still dispatched while its reply waits in the
// outbox. The caller only logs the returned error, so whatever must last is written to the
// activity table here.
Result<void> deliver_channel_response_for_run(core::AppState& state, std::string_view session_id,
                                              std::string_view run_id, std::string_view final_text) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto origin = TESSELLAR_TRY(load_channel_run_origin(db, run_id));
  if (!origin) return {};
  auto channel = TESSELLAR_TRY(load_channel(db, origin->channel_id));
  const std::string& activity_id = origin->channel_activity_id;
  const auto& id = channel.record.id;
  // Starts out as success, and only a matching branch turns it into a failure. The branches also
  // guard one another: the Telegram settings are known to be present before their chat id is
  // looked at.
  Result<void> missing;
  if (!channel.secrets.bot_token)
    missing = core::failure(fmt::format("Channel {} is missing a Telegram bot token", id));
  else if (!channel.record.telegram)
    missing = core::failure(fmt::format("Channel {} is missing Telegram config", id));
  else if (!channel.record.telegram->chat_id)
    missing = core::failure(fmt::format("Channel {} is missing a Telegram chat id", id));
  if (!missing) {
    (void)mark_channel_activity_status(db, activity_id, "failed", missing.error().text);
    return missing;
  }
  const std::string text(core::trim_white_space(final_text));
  // A run may end without any text. Nothing is sent, but the message is still completed; left
  // dispatched, it would be put to the supervisor again at the next start.
  if (text.empty()) {
    auto message = TESSELLAR_TRY(load_channel_activity(db, activity_id));
    const std::string total_age = age_text(message ? elapsed_millis_since(message->created_at) : std::nullopt);
    if (auto marked = mark_channel_activity_status(db, activity_id, "completed", std::nullopt); !marked) return marked;
    state.log("info", "channels.telegram.reply",
              fmt::format("Completed channel activity {} for session {} run_id={} with empty response total_age_ms={}",
                          activity_id, session_id, run_id, total_age));
    return {};
  }
  const std::string& chat_id = *channel.record.telegram->chat_id;
  auto sent = send_or_hold(state, db, channel,
                           OutboundMessage{"response", chat_id, text, std::nullopt, std::string(session_id),
                                           std::string(run_id), std::nullopt});
  if (!sent) {
    // A reply Telegram refuses for good is a failed message, never one left dispatched. The reply is kept first, so
    // a message read as settled always has its response beside it.
    (void)insert_channel_activity(db, id,
                                  ActivityInsert{"outbound", "response", std::nullopt, chat_id, std::string(session_id),
                                                 std::string(run_id), text, "failed", sent.error().text});
    (void)mark_channel_activity_status(db, activity_id, "failed", sent.error().text);
    return std::unexpected(sent.error());
  }
  // A held reply completes its message when the outbox sends it.
  if (*sent == SendOutcome::held) return {};
  // Reached only when the reply was sent outright; a refused or held one has returned above.
  if (auto marked = mark_channel_activity_status(db, activity_id, "completed", std::nullopt); !marked) return marked;
  log_delivered_reply(state, db, channel, activity_id, session_id, run_id, text);
  return {};
}

// Fails the message and tells the chat why, unless one of the checks below shows that the message
// is settled, belongs to another run, or must wait for the next start. These checks come before
// any sending, so the chat gets no notice for such a message.
Result<void> fail_channel_response_for_run(core::AppState& state, std::string_view run_id, std::string_view error) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto origin = TESSELLAR_TRY(load_channel_run_origin(db, run_id));
  if (!origin) return {};
  const std::string& activity_id = origin->channel_activity_id;
  auto message =
      core::sql::first_row(db, "SELECT status, run_id FROM channel_activity WHERE id = ?1 LIMIT 1", activity_id);
  if (!message) {
    return core::with_context(message.error(),
                              fmt::format("Unable to query channel activity status for failed run {}", run_id));
  }
  if (*message) {
    const std::string status = (*message)->column_text(0);
    const auto dispatched_run = (*message)->column_optional_text(1);
    // A settled message keeps its first outcome: a failure reported after the reply was delivered
    // neither changes the row nor sends a notice.
    if (status == "completed" || status == "failed") return {};
    // Taken up again by a later run, which answers it.
    if (dispatched_run && *dispatched_run != run_id) return {};
  }
  // The application is stopping and took the run with it: the message is answered after the next start, and the chat
  // hears of no failure.
  if (state.scheduler().stopped()) {
    state.log("info", "channels.dispatch.kept",
              fmt::format("Channel {} keeps activity {} for the next start: the application stopped during its run {}",
                          origin->channel_id, activity_id, run_id));
    // Back in the queued state, the row is found again by the dispatch, which gives it a new run
    // id.
    return mark_channel_activity_status(db, activity_id, "queued", std::nullopt);
  }
  const std::string text(error);
  auto channel = load_channel(db, origin->channel_id);
  // Without a loaded channel, a token or a chat id there is nobody to tell, so only the message is
  // failed. The order of the tests matters: each part is known to exist before the next one is
  // read from it.
  if (!channel || !channel->secrets.bot_token || !channel->record.telegram || !channel->record.telegram->chat_id) {
    return mark_channel_activity_status(db, activity_id, "failed", text);
  }
  const std::string notice = fmt::format("Supervisor run failed: {}", text);
  const std::string& chat_id = *channel->record.telegram->chat_id;
  // The notice is recorded whether Telegram takes it, keeps it waiting or refuses it.
  auto sent =
      send_or_hold(state, db, *channel,
                   OutboundMessage{"response", chat_id, notice, std::nullopt, std::nullopt, std::string(run_id), text});
  if (!sent) {
    (void)insert_channel_activity(db, channel->record.id,
                                  ActivityInsert{"outbound", "response", std::nullopt, chat_id, std::nullopt,
                                                 std::string(run_id), notice, "failed", text});
  }
  // The message is failed even when the notice is only held, unlike a held reply, which leaves its
  // message dispatched. The row gets the bare error, while the chat sees it behind the "Supervisor
  // run failed: " prefix.
  return mark_channel_activity_status(db, activity_id, "failed", text);
}

Result<std::size_t> take_up_interrupted_channel_messages(core::AppState& state) {
  auto db = TESSELLAR_TRY(core::open_connection());
  // Each dispatched message with what its run left for the chat: a reply or notice still waiting (the outbox sends
  // it and settles the message), one settled, or none.
  constexpr std::string_view responses =
      "FROM channel_activity r WHERE r.channel_id = m.channel_id AND r.direction = 'outbound' AND r.message_kind = "
      "'response' AND (r.run_id = m.run_id OR r.run_id IN (SELECT o.run_id FROM session_run_origins o WHERE "
      "o.channel_activity_id = m.id))";
  // The shared tail is put in twice: once to count the responses still waiting, once to fetch the
  // newest one as "status:error". The row id decides between equal creation times. IFNULL is
  // needed because joining text with NULL in SQLite gives NULL, which would make a completed
  // response without an error look like no response.
  auto statement = db.prepare(fmt::format(
      "SELECT m.id, m.channel_id, IFNULL(m.run_id, ''), (SELECT COUNT(*) {0} AND r.status = 'queued'), "
      "(SELECT r.status || ':' || IFNULL(r.error, '') {0} ORDER BY r.created_at DESC, r.rowid DESC LIMIT 1) "
      "FROM channel_activity m WHERE m.direction = 'inbound' AND m.message_kind = 'message' AND m.status = "
      "'dispatched' ORDER BY m.created_at ASC, m.id ASC",
      responses));
  if (!statement) return core::with_context(statement.error(), "Unable to query interrupted channel messages");
  struct Interrupted {
    std::string id, channel_id, run_id;
    bool waiting;
    std::optional<std::string> answer;  // "status:error" of the run's last response row
  };
  std::vector<Interrupted> found;
  // All rows are read before any is changed, so the updates below do not alter the table while the
  // query is still stepping through it.
  while (true) {
    auto step = statement->step();
    if (!step) return core::with_context(step.error(), "Unable to query interrupted channel messages");
    if (!*step) break;
    found.push_back({statement->column_text(0), statement->column_text(1), statement->column_text(2),
                     statement->column_int64(3) > 0, statement->column_optional_text(4)});
  }
  std::size_t taken_up = 0;
  for (const auto& message : found) {
    // The message stays dispatched on purpose: queuing it again would bring a second answer beside
    // the one still waiting to be sent.
    if (message.waiting) continue;
    if (message.answer && message.answer->starts_with("completed:")) {
      // The reply reached the chat; the process ended before the message was marked.
      TESSELLAR_TRY(mark_channel_activity_status(db, message.id, "completed", std::nullopt));
      continue;
    }
    if (message.answer && message.answer->starts_with("failed:")) {
      // Cuts off the seven characters of "failed:" and keeps the rest, later colons included:
      // "failed:timeout: 30 s" leaves "timeout: 30 s" as the message's error.
      TESSELLAR_TRY(mark_channel_activity_status(db, message.id, "failed",
                                                 message.answer->substr(std::string_view("failed:").size())));
      continue;
    }
    // No run outlives the process that started it: the supervisor is asked again.
    TESSELLAR_TRY(mark_channel_activity_status(db, message.id, "queued", std::nullopt));
    state.log("info", "channels.dispatch.take_up",
              fmt::format("Channel {} takes up activity {} again: the application ended during its run {}",
                          message.channel_id, message.id, message.run_id.empty() ? "<none>" : message.run_id));
    // Counts only what goes back to the supervisor. Of four messages, one waiting, one completed,
    // one failed and one without a response, the result is 1.
    ++taken_up;
  }
  return taken_up;
}

Result<std::size_t> deliver_telegram_notification_intent(core::AppState& state,
                                                         const records::NotificationIntent& intent) {
  using records::NotificationEventType;
  const bool attention = intent.event_type == NotificationEventType::task_awaiting_user_approval ||
                         intent.event_type == NotificationEventType::task_awaiting_user_intervention ||
                         intent.event_type == NotificationEventType::task_assigned_to_user;
  // An intent of another kind or without a project is simply not for Telegram, so it gives zero
  // and no error.
  if (!attention || !intent.project_id) return std::size_t{0};
  const std::string body(core::trim_white_space(intent.body));
  const std::string text = body.empty() ? intent.title : fmt::format("{}\n\n{}", intent.title, body);
  auto db = TESSELLAR_TRY(core::open_connection());
  auto runnable = TESSELLAR_TRY(load_runnable_channels(db));
  std::size_t sent = 0;
  for (const auto& record : runnable) {
    if (record.kind != "telegram" || !record.telegram) continue;
    const bool all = record.telegram->notification_scope == records::TelegramNotificationScope::all_projects;
    // A channel not set to cover every project gets only intents of the project it currently
    // points at.
    if (!all && record.current_project_id() != *intent.project_id) continue;
    auto secrets = load_channel_secrets(db, record.id);
    const LoadedChannel channel{record, secrets ? *secrets : StoredChannelSecrets{}};
    // The message is sent only if the secrets could be read; otherwise their error takes the place
    // of the send result, and the empty secrets put into the channel above are never used. One
    // unreadable channel thus counts as one failed delivery and does not stop the others.
    auto done = secrets ? send_telegram_channel_message(state, db, channel, "notification", text)
                        : Result<void>(std::unexpected(secrets.error()));
    if (done) {
      ++sent;
      continue;
    }
    (void)insert_channel_activity(db, record.id,
                                  ActivityInsert{"outbound", "notification", std::nullopt, record.telegram->chat_id,
                                                 std::nullopt, std::nullopt, text, "failed", done.error().text});
    (void)record_channel_runtime_error(record.id, done.error().text);
  }
  // Failures are stored per channel and not returned, so zero can mean that no channel qualified
  // or that none of them could be reached.
  return sent;
}

// Call it once for a state: the run owner is appended to the list, so a second call would leave
// two of them there, while the notification sink is a single slot that is replaced.
void wire_channels(core::AppState& state) {
  auto& services = state.services();
  services.run_owners.push_back(std::make_shared<ChannelRunOwner>(state));
  services.channel_notifications = std::make_shared<TelegramNotifications>(state);
}

}  // namespace tessellar::channels
