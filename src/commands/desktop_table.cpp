#include "commands/desktop_table.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "core/app_state.hpp"
#include "core/input_texts.hpp"
#include "json/api.hpp"
#include "json/text_reader.hpp"

namespace tessellar::commands {
namespace {

struct Table {
  std::vector<DesktopCommand> rows;
  std::unordered_map<std::string_view, const DesktopCommand*> by_name;
};

const Table& table() {
  static const Table built = [] {
    Table t;
    // One area a line, so that areas added side by side merge cleanly.
    for (auto* area : {
             &app_rows,
             &project_rows,
             &settings_rows,
             &note_rows,
             &secret_rows,
             &access_rows,
             &pi_rows,
             &pi_runtime_rows,
             &harness_rows,
             &task_rows,
             &task_comment_rows,
             &workflow_rows,
             &schedule_rows,
             &skill_rows,
             &mail_rows,
             &channel_rows,
             &live_rows,
             &terminal_rows,
             &agents_runtime_rows,
             &task_lane_rows,
             &bridge_rows,
             &session_rows,
             &window_rows,
             &remote_rows,
             &task_browser_rows,
         }) {
      for (auto& row : (*area)()) t.rows.push_back(std::move(row));
    }
    for (const auto& row : t.rows) {
      if (!t.by_name.emplace(row.name, &row).second) {
        spdlog::error("desktop command {} is listed twice; the first row serves", row.name);
      }
    }
    return t;
  }();
  return built;
}

// The pool that asynchronous commands run on, so a body waiting on a process or a busy database never holds up
// the shell's thread or a plain command. Lives until the process ends.
//
// An idle worker sleeps on a pipe of its own rather than on a condition variable: a pipe's wake-up tells the
// scheduler that the waker is about to sleep, so the worker may run at once where the shell's thread is giving up
// its CPU. On a busy machine a condition variable's wake-up waited for a CPU of its own and made a pooled call
// several times as slow as a plain one. A worker without a pipe (none could be made) sleeps on a condition variable.
class CommandPool {
 public:
  static CommandPool& instance() {
    static auto* pool = new CommandPool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
  }

  void post(std::function<void()> job) {
    Worker* woken = nullptr;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      // The worker that went idle last: the most likely to be still warm.
      if (!idle_.empty()) {
        woken = idle_.back();
        idle_.pop_back();
        woken->woken = true;
      }
    }
    if (woken == nullptr) return;
    if (woken->pipe[1] < 0) return woken->ready.notify_one();
    const char byte = 1;
    while (::write(woken->pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  struct Worker {
    int pipe[2] = {-1, -1};
    std::condition_variable ready;
    bool woken = false;  // under the pool's lock
  };

  explicit CommandPool(unsigned threads) : workers_(threads) {
    for (auto& worker : workers_) {
      if (::pipe2(worker.pipe, O_CLOEXEC) != 0) worker.pipe[0] = worker.pipe[1] = -1;
      // The pool is never freed, and a job ends with its reply: the process ends without unwinding.
      std::thread([this, &worker] { work(worker); }).detach();
    }
  }

  void work(Worker& self) {
    std::unique_lock lock(mutex_);
    while (true) {
      if (jobs_.empty()) {
        self.woken = false;
        idle_.push_back(&self);
        if (self.pipe[0] < 0) {
          self.ready.wait(lock, [&self] { return self.woken; });
        } else {
          lock.unlock();
          char byte;
          while (::read(self.pipe[0], &byte, 1) < 0 && errno == EINTR) {
          }
          lock.lock();
        }
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it held ends outside the lock
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::vector<Worker> workers_;
  // Idle workers, the one that went idle last at the back.
  std::vector<Worker*> idle_;
};

Reply run_unguarded(const DesktopCommand& row, const core::AppHandle& app, const nlohmann::json& args) {
  CommandContext context{app, app.state()};
  try {
    return row.run(context, args);
  } catch (const std::exception& error) {
    spdlog::error("desktop command {} failed: {}", row.name, error.what());
    return std::unexpected(std::string(error.what()));
  } catch (...) {
    spdlog::error("desktop command {} failed", row.name);
    return std::unexpected(std::string("Command ") + std::string(row.name) + " failed");
  }
}

Reply run_guarded(const DesktopCommand& row, const core::AppHandle& app, const nlohmann::json& args) {
  // The notification command refuses a NUL in its texts itself, in its own words.
  if (row.name != "send_system_notification")
    if (auto bad = core::check_input_texts(args)) return std::unexpected(std::move(*bad));
  Reply reply = run_unguarded(row, app, args);
  if (!reply) json::cap_quoted_values(reply.error(), args);
  return reply;
}

}  // namespace

std::span<const DesktopCommand> desktop_commands() {
  return table().rows;
}

const DesktopCommand* find_desktop_command(std::string_view name) {
  const auto& by_name = table().by_name;
  const auto found = by_name.find(name);
  return found == by_name.end() ? nullptr : found->second;
}

bool dispatch_desktop_command(const core::AppHandle& app, std::string_view name, nlohmann::json args,
                              std::function<void(Reply)> answer) {
  const DesktopCommand* row = find_desktop_command(name);
  if (row == nullptr) return false;
  return dispatch_desktop_row(*row, app, std::move(args), std::move(answer));
}

void dispatch_desktop_invoke(const core::AppHandle& app, std::string_view body, std::function<void(Reply)> answer) {
  auto call = json::read_text<json::JsonValue>(body);
  if (!call) return answer(std::unexpected(std::move(call.error().message)));
  nlohmann::json& value = call->get_mut();
  const auto command = value.is_object() ? value.find("command") : value.end();
  if (!value.is_object() || command == value.end() || !command->is_string()) {
    return answer(std::unexpected(std::string("An invoke needs a JSON object with a text `command`")));
  }
  const std::string& name = command->get_ref<const std::string&>();
  const auto args = value.find("args");
  nlohmann::json given = args == value.end() ? nlohmann::json::object() : std::move(*args);
  const DesktopCommand* row = find_desktop_command(name);
  if (row == nullptr) return answer(std::unexpected("Command " + json::quoted_value(name) + " not found"));
  dispatch_desktop_row(*row, app, std::move(given), std::move(answer));
}

bool dispatch_desktop_row(const DesktopCommand& row_ref, const core::AppHandle& app, nlohmann::json args,
                          std::function<void(Reply)> answer) {
  const DesktopCommand* row = &row_ref;
  switch (row->mode) {
    case RunMode::plain:
    case RunMode::handler:
      answer(run_guarded(*row, app, args));
      break;
    case RunMode::async_args:
    case RunMode::async_no_args:
      CommandPool::instance().post(
          [row, &app, args = std::move(args), answer = std::move(answer)] { answer(run_guarded(*row, app, args)); });
      break;
  }
  return true;
}

std::optional<Reply> dispatch_desktop_command_for_test(const core::AppHandle& app, std::string_view name,
                                                       const nlohmann::json& args) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  if (!dispatch_desktop_command(app, name, args, [promise](Reply reply) { promise->set_value(std::move(reply)); })) {
    return std::nullopt;
  }
  return future.get();
}

}  // namespace tessellar::commands
