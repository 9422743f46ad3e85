#include "commands/desktop_table.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "core/app_state.hpp"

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
             &live_rows,
             &terminal_rows,
             &agents_runtime_rows,
             &bridge_rows,
             &task_lane_rows,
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
class CommandPool {
 public:
  static CommandPool& instance() {
    static auto* pool = new CommandPool(std::max(4u, std::thread::hardware_concurrency()));
    return *pool;
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  explicit CommandPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([this] { work(); }).detach();
    }
  }

  void work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

Reply run_guarded(const DesktopCommand& row, const core::AppHandle& app, const nlohmann::json& args) {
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
