/*
 * Builds notification intents from mail and from tasks that need the operator, and fans each one
 * out through the channels in a fixed order. Building happens on the caller's thread with the
 * caller's connection; the fan-out gets only copies of the application handle and the intent, so
 * that connection may close at once. A single worker takes intents from a queue and runs each
 * channel's sink on its own thread under a time limit. The caller gets a shared future with one
 * outcome per channel, which it may wait for or drop. A sink's failure ends up in that outcome and
 * does not stop the remaining channels.
 */
#include "mail/notifications.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/app_events.hpp"
#include "core/app_state.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "projects/projects.hpp"
#include "tasks/comment_text.hpp"

namespace tessellar::mail {
namespace {

using records::NotificationIntent;

// Counted in code points, not bytes; it bounds the free text of a body, while the header line
// before it is not shortened.
constexpr std::size_t notification_text_limit = 140;
constexpr std::string_view dot = " \u00b7 ";
// The order in which the channels are tried and their outcomes listed. The enumerator values also
// index an array of this size, so each must stay below the number of channels here.
constexpr std::array channels{NotificationDeliveryChannel::telegram, NotificationDeliveryChannel::app_event,
                              NotificationDeliveryChannel::web_push};

std::string_view channel_name(NotificationDeliveryChannel channel) {
  switch (channel) {
    case NotificationDeliveryChannel::telegram:
      return "telegram";
    case NotificationDeliveryChannel::app_event:
      return "app_event";
    case NotificationDeliveryChannel::web_push:
      return "web_push";
  }
  return "unknown";
}

// An empty `sink` stands for a channel that is not wired and comes out as skipped.
struct RegisteredSink {
  NotificationSink sink;
  std::chrono::milliseconds time_limit = default_notification_sink_time_limit;
};

// Owns copies, because the publisher may have returned long before the worker gets here. `done` is
// fulfilled exactly once, by post when already stopped or by the worker otherwise.
struct Job {
  Job(const core::AppHandle& app_, const NotificationIntent& intent_) : app(app_), intent(intent_) {}
  core::AppHandle app;
  NotificationIntent intent;
  std::promise<std::vector<NotificationDeliveryOutcome>> done;
};

// The application's fan-out worker: one thread, started with the first intent, taking the intents in the order they
// came. Each way runs on a thread of its own, kept here: the state's stop tells the ways under way to give up, and
// joins them and the worker while the rest of the state still stands.
class FanOut {
 public:
  FanOut() = default;
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;
  ~FanOut() { stop(); }

  std::shared_future<std::vector<NotificationDeliveryOutcome>> post(const core::AppHandle& app,
                                                                    const NotificationIntent& intent) {
    // The future is taken before the job moves into the queue; afterwards the worker may finish
    // and destroy the job at any moment.
    auto job = std::make_unique<Job>(app, intent);
    std::shared_future<std::vector<NotificationDeliveryOutcome>> outcome = job->done.get_future().share();
    {
      // Checking `stopping_` and queueing under one lock keeps a job from slipping in after the
      // worker has seen an empty queue and left, which would leave its future without an outcome.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        // Stopped: no way is tried.
        std::vector<NotificationDeliveryOutcome> skipped;
        for (NotificationDeliveryChannel channel : channels)
          skipped.push_back({channel, NotificationDeliveryStatus::skipped, std::nullopt});
        job->done.set_value(std::move(skipped));
        return outcome;
      }
      queue_.push_back(std::move(job));
      // Started under the lock, so two first posts at the same time still create one worker.
      if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
    return outcome;
  }

  // The intents already queued are still fanned out, to ways told to give up at once.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that the worker cannot miss it between testing its wait condition
      // and going to sleep.
      stopping_ = true;
    }
    // Requested before the joins, so that a sink that watches its token can end early instead of
    // being waited for in full.
    cancel_.request_stop();
    wake_.notify_all();
    // The worker goes first: while it drains the queue it still adds entries to `sink_threads_`,
    // and only after this join is the list final.
    if (worker_.joinable()) worker_.join();
    std::list<SinkThread> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(sink_threads_);
    }
    // Joined without holding the mutex, since a sink still running may itself post an intent and
    // need it. There is no time limit here: a sink has to return for the stop to finish.
    for (auto& running : left) running.thread.join();
  }

 private:
  // `ended` is shared with the thread, which sets it as its last step; a set flag therefore means
  // that joining takes hardly any time.
  struct SinkThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };

  void run() {
    while (true) {
      std::unique_ptr<Job> job;
      std::array<RegisteredSink, channels.size()> sinks;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Reached with an empty queue only when stopping; with two jobs left at the stop, both are
        // taken before the loop ends.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Slots are chosen by enumerator value, not by position in `channels`. This one keeps the
      // default time limit.
      sinks[static_cast<std::size_t>(NotificationDeliveryChannel::app_event)] = {app_event_notification_sink()};
      // The other ways are the publisher's state's services; a way not wired is skipped.
      const auto& services = job->app.state().services();
      if (auto telegram = services.channel_notifications) {
        sinks[static_cast<std::size_t>(NotificationDeliveryChannel::telegram)] = {
            [telegram](const core::AppHandle&, const NotificationIntent& intent, std::stop_token) {
              return telegram->deliver(intent);
            },
            telegram->time_limit()};
      }
      if (auto push = services.web_push_notifications; push && push->sink) {
        sinks[static_cast<std::size_t>(NotificationDeliveryChannel::web_push)] = {push->sink, push->time_limit};
      }
      std::vector<NotificationDeliveryOutcome> outcomes;
      // One channel after another, so an intent can hold up the queue for the sum of its channels'
      // time limits at most, apart from small overheads.
      for (NotificationDeliveryChannel channel : channels) {
        outcomes.push_back(run_sink(channel, sinks[static_cast<std::size_t>(channel)], *job));
      }
      job->done.set_value(std::move(outcomes));
    }
  }

  // The sink runs on a thread of its own so that one that hangs costs its time limit and no more; the thread is
  // kept until it ends.
  NotificationDeliveryOutcome run_sink(NotificationDeliveryChannel channel, const RegisteredSink& registered,
                                       const Job& job) {
    // Skipped is the starting value and stays for an unwired channel as well as for a sink that
    // answers false.
    NotificationDeliveryOutcome outcome{channel, NotificationDeliveryStatus::skipped, std::nullopt};
    if (!registered.sink) return outcome;
    // Everything the sink's thread touches lives in this shared block, not on the worker's stack:
    // after a timeout run_sink returns and the job is destroyed while the thread may still be
    // using its copies.
    struct Call {
      NotificationSink sink;
      core::AppHandle app;
      NotificationIntent intent;
      std::stop_token cancel;
      std::promise<core::Outcome<bool>> answer;
    };
    auto call = std::make_shared<Call>(Call{registered.sink, job.app, job.intent, cancel_.get_token(), {}});
    auto answer = call->answer.get_future();
    {
      std::lock_guard lock(mutex_);
      // Threads that have finished since the last call are joined here, so the list holds only
      // those still running or just ended, rather than one for every sink ever run.
      std::erase_if(sink_threads_, [](SinkThread& done) {
        if (!done.ended->load()) return false;
        done.thread.join();
        return true;
      });
      SinkThread& started = sink_threads_.emplace_back();
      started.thread = std::thread([call, ended = started.ended] {
        // An exception leaving a thread function would terminate the process, so both handlers
        // turn it into a failed answer instead.
        try {
          call->answer.set_value(call->sink(call->app, call->intent, call->cancel));
        } catch (const std::exception& error) {
          call->answer.set_value(core::failure(error.what()));
        } catch (...) {
          call->answer.set_value(core::failure("unknown failure"));
        }
        ended->store(true);
      });
    }
    // On timeout the thread is not killed; it keeps its entry in the list, and an answer that
    // comes later is read by nobody. With a limit of 5000 ms the error text ends in "did not
    // finish within 5000 ms".
    if (answer.wait_for(registered.time_limit) != std::future_status::ready) {
      outcome.status = NotificationDeliveryStatus::failed;
      outcome.error = fmt::format("Notification delivery through {} did not finish within {} ms", channel_name(channel),
                                  registered.time_limit.count());
      return outcome;
    }
    // The three answers map to three statuses: an error gives failed with its text, true gives
    // delivered, and false leaves skipped.
    auto result = answer.get();
    if (!result) {
      outcome.status = NotificationDeliveryStatus::failed;
      outcome.error = std::move(result.error().text);
    } else if (*result) {
      outcome.status = NotificationDeliveryStatus::delivered;
    }
    return outcome;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_;
  bool stopping_ = false;
  // One source serves every sink, so a single request reaches the running ones and those started
  // later for jobs still queued.
  std::stop_source cancel_;
  std::thread worker_;
  std::list<SinkThread> sink_threads_;
};

// Counts code points, so "é" in its two-byte form is one. The macro moves forward by at least one
// byte even on malformed UTF-8, which lets the loop end on any input.
std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  std::int32_t at = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  while (at < size) {
    U8_FWD_1(text.data(), at, size);
    ++count;
  }
  return count;
}

std::string join_with_dots(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += dot;
    out += parts[i];
  }
  return out;
}

// An empty second line adds no line break, so the body does not end in a blank line.
std::string two_lines(std::string first, const std::string& second) {
  if (second.empty()) return first;
  first += '\n';
  first += second;
  return first;
}

// One row of the table below: `reason` is what callers pass in, while `key` goes into the intent's
// id and tag. The views point at string literals, which live as long as the program.
struct Attention {
  std::string_view reason;
  records::NotificationEventType event_type;
  std::string_view key;
  std::string_view title;
  records::NotificationActionTarget target;
  std::string_view closing;
};

constexpr std::string_view intervention_closing = "Open Tessellar to review the blocker and decide how to proceed.";
// "needs_user" and "awaiting_user_intervention" are two spellings of one event: they share key,
// title and closing, and so give the same id and tag for the same task state. Reasons must stay
// distinct, as the lookup keeps the last match.
const std::array<Attention, 4> attention_reasons{{
    {"awaiting_user_approval", records::NotificationEventType::task_awaiting_user_approval,
     "task.awaiting_user_approval", "Tessellar \u2014 Approval needed", records::NotificationActionTarget::review,
     "Open Tessellar to approve the lane or send it back for more work."},
    {"needs_user", records::NotificationEventType::task_awaiting_user_intervention, "task.awaiting_user_intervention",
     "Tessellar \u2014 User intervention needed", records::NotificationActionTarget::details, intervention_closing},
    {"awaiting_user_intervention", records::NotificationEventType::task_awaiting_user_intervention,
     "task.awaiting_user_intervention", "Tessellar \u2014 User intervention needed",
     records::NotificationActionTarget::details, intervention_closing},
    {"assigned_to_user", records::NotificationEventType::task_assigned_to_user, "task.assigned_to_user",
     "Tessellar \u2014 Task assigned to you", records::NotificationActionTarget::details,
     "Open Tessellar to review the task and continue the workflow."},
}};

}  // namespace

NotificationSink app_event_notification_sink() {
  return [](const core::AppHandle& app, const NotificationIntent& intent, std::stop_token) -> core::Outcome<bool> {
    // A failed emit returns here as this sink's failure; getting past it is what counts as
    // delivered.
    TESSELLAR_TRY(core::emit_notification_intent(app, intent));
    return true;
  };
}

// White space is collapsed before counting, so line breaks cannot split the body and padding does
// not use up the limit. A text of 140 code points stays whole; one of 141 is cut with a limit of
// 139.
std::string truncate_notification_text(std::string_view text) {
  std::string collapsed = core::collapse_white_space(text);
  if (count_chars(collapsed) <= notification_text_limit) return collapsed;
  return tasks::comment_text::truncate_chars(collapsed, notification_text_limit - 1);
}

// An empty id and a failed lookup both fall back to the product name, so a missing project never
// prevents a notification.
std::string resolve_notification_project_label(const core::sqlite::Connection& db, std::string_view project_id) {
  if (project_id.empty()) return "Tessellar";
  auto project = projects::get_project(db, project_id);
  return project ? project->name : std::string("Tessellar");
}

std::string build_session_reply_completed_notification_body(const std::optional<std::string>& project_label,
                                                            const std::optional<std::string>& session_title,
                                                            std::string_view reply_text) {
  std::vector<std::string> parts;
  for (const auto* part : {&project_label, &session_title}) {
    // Trimming only decides whether the part is blank; a part that is kept goes in as it was
    // given.
    if (core::trim_white_space_or_none(*part)) parts.push_back(**part);
  }
  return two_lines(join_with_dots(parts), truncate_notification_text(reply_text));
}

std::shared_future<std::vector<NotificationDeliveryOutcome>> dispatch_notification_intent(
    const core::AppHandle& app, const NotificationIntent& intent) {
  // The fan-out is a part of the application's state, so its queue is shared by every caller with
  // that state.
  return app.state().part<FanOut>().post(app, intent);
}

std::optional<NotificationIntent> mailbox_notification(const core::sqlite::Connection& db,
                                                       const records::MailboxMessage& message) {
  // Mail to agents and assignments gives no intent, so callers may pass any stored message.
  if (message.recipient_type != "user") return std::nullopt;
  std::vector<std::string> header{resolve_notification_project_label(db, message.project_id), message.sender_label};
  // With project "Demo", sender "Planner", number "12" and title "Fix login" the first line reads
  // "Demo · Planner · 12 · Fix login"; without a title it ends at the number.
  if (message.task_number) {
    header.push_back(message.task_title ? *message.task_number + std::string(dot) + *message.task_title
                                        : *message.task_number);
  }
  NotificationIntent intent;
  // Built from the delivery id alone, so building the intent again for the same delivery gives the
  // same id and tag.
  intent.id = "notification-mailbox-" + message.delivery_id;
  intent.event_type = records::NotificationEventType::mailbox_message_received;
  intent.title = "Tessellar \u2014 New message";
  intent.body = two_lines(join_with_dots(header), truncate_notification_text(message.body));
  intent.tag = "mailbox:" + message.delivery_id;
  intent.project_id = message.project_id;
  intent.task_id = message.task_id;
  intent.delivery_id = message.delivery_id;
  intent.action = {records::NotificationActionType::open_inbox, message.task_id, std::nullopt, std::nullopt};
  intent.occurred_at = message.created_at;
  return intent;
}

std::optional<NotificationIntent> publish_mailbox_notification(const core::AppHandle& app,
                                                               const core::sqlite::Connection& db,
                                                               const records::MailboxMessage& message) {
  auto intent = mailbox_notification(db, message);
  // The future is dropped, which does not block for one that comes from a promise. The returned
  // intent says what was handed over, not that any channel delivered it.
  if (intent) (void)dispatch_notification_intent(app, *intent);
  return intent;
}

core::Outcome<NotificationIntent> task_attention_notification(const core::sqlite::Connection& db,
                                                              const records::TaskDetail& task, std::string_view reason,
                                                              const std::optional<std::string>& detail) {
  const Attention* attention = nullptr;
  for (const Attention& candidate : attention_reasons) {
    if (candidate.reason == reason) attention = &candidate;
  }
  // An unknown reason is the only failure of this function; the project label has its own
  // fallback.
  if (!attention)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unsupported task attention notification reason: {}", reason));
  const std::string label = resolve_notification_project_label(db, task.project_id);

  std::string detail_line = detail ? truncate_notification_text(*detail) : std::string();
  // The second line is the first of three that is not empty: the given detail, the active
  // assignment's completion notes, then the closing text of the reason. A detail that collapses to
  // nothing counts as absent.
  if (detail_line.empty() && task.active_lane_assignment && task.active_lane_assignment->completion_notes) {
    detail_line = truncate_notification_text(*task.active_lane_assignment->completion_notes);
  }
  NotificationIntent intent;
  // `updated_at` gives the id a new value after each update of the task, while the tag below names
  // only key and task and stays the same across updates.
  intent.id = fmt::format("notification-task-{}-{}-{}", attention->key, task.id, task.updated_at);
  intent.event_type = attention->event_type;
  intent.title = std::string(attention->title);
  intent.body = join_with_dots({label, task.number, task.title}) + "\n" +
                (detail_line.empty() ? std::string(attention->closing) : detail_line);
  intent.tag = fmt::format("task-attention:{}:{}", attention->key, task.id);
  intent.project_id = task.project_id;
  intent.task_id = task.id;
  intent.delivery_id = std::nullopt;
  intent.action = {records::NotificationActionType::open_task, task.id, std::nullopt, attention->target};
  intent.occurred_at = task.updated_at;
  return intent;
}

core::Outcome<NotificationIntent> publish_task_attention_notification(const core::AppHandle& app,
                                                                      const core::sqlite::Connection& db,
                                                                      const records::TaskDetail& task,
                                                                      std::string_view reason,
                                                                      const std::optional<std::string>& detail) {
  auto intent = task_attention_notification(db, task, reason, detail);
  // Nothing is queued for an unsupported reason; the caller gets that failure back instead.
  if (intent) (void)dispatch_notification_intent(app, *intent);
  return intent;
}

}  // namespace tessellar::mail
