/*
 * Gathers the rows of the areas into one table, built on first use, and runs calls against it on
 * the executor. A call by name is looked up on the caller's thread and then posted; a raw invoke
 * is posted first, then parsed and looked up there. Both paths meet in run_guarded, which checks
 * the argument texts, and run_unguarded, which turns exceptions into error replies. The table does
 * not change once built, so row pointers can be handed to queued jobs.
 */
#include "commands/desktop_table.hpp"

#include <spdlog/spdlog.h>

#include <future>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/app_state.hpp"
#include "core/input_texts.hpp"
#include "json/api.hpp"
#include "json/text_reader.hpp"
#include "platform/body_executor.hpp"

namespace tessellar::commands {
namespace {

// by_name points into rows, so rows must not grow after indexing, and a copied Table would still
// point at the rows of the first.
struct Table {
  std::vector<DesktopCommand> rows;
  std::unordered_map<std::string_view, const DesktopCommand*> by_name;
};

// The function-local static is initialised once even when several threads ask first; the others
// wait for it.
const Table& table() {
  static const Table built = [] {
    Table t;
    // One area a line, so that areas added side by side merge cleanly.
    for (auto* area : {
             &app_rows,          &project_rows,  &settings_rows,   &note_rows,           &secret_rows,
             &access_rows,       &pi_rows,       &pi_runtime_rows, &harness_rows,        &task_rows,
             &task_comment_rows, &workflow_rows, &schedule_rows,   &skill_rows,          &mail_rows,
             &channel_rows,      &live_rows,     &terminal_rows,   &agents_runtime_rows, &task_lane_rows,
             &bridge_rows,       &session_rows,  &window_rows,     &remote_rows,         &task_browser_rows,
         }) {
      for (auto& row : (*area)()) t.rows.push_back(std::move(row));
    }
    // Indexing waits until all rows are in, because a push_back may reallocate the vector and
    // leave earlier pointers dangling.
    for (const auto& row : t.rows) {
      // emplace keeps the existing entry. With two rows of one name, lookup finds the earlier
      // area's row, while desktop_commands still lists both.
      if (!t.by_name.emplace(row.name, &row).second) {
        spdlog::error("desktop command {} is listed twice; the first row serves", row.name);
      }
    }
    return t;
  }();
  return built;
}

Reply run_unguarded(const DesktopCommand& row, const core::AppHandle& app, const nlohmann::json& args) {
  CommandContext context{app, app.state()};
  try {
    return row.run(context, args);
  } catch (const std::exception& error) {
    spdlog::error("desktop command {} failed: {}", row.name, error.what());
    return std::unexpected(std::string(error.what()));
  } catch (...) {
    spdlog::error("desktop command {} failed", row.name);
    // A thrown value that is no std::exception has no text to pass on, so the reply names the
    // command, as in "Command get_task failed".
    return std::unexpected(std::string("Command ") + std::string(row.name) + " failed");
  }
}

// The text check comes before the body, so a refused call has changed nothing. Only failed replies
// have their error text capped; a good reply goes back untouched.
Reply run_guarded(const DesktopCommand& row, const core::AppHandle& app, const nlohmann::json& args) {
  // The notification command refuses a NUL in its texts itself, in its own words.
  if (row.name != "send_system_notification")
    if (auto bad = core::check_input_texts(args)) return std::unexpected(std::move(*bad));
  Reply reply = run_unguarded(row, app, args);
  if (!reply) json::cap_quoted_values(reply.error(), args);
  return reply;
}

Reply run_invoke(const core::AppHandle& app, std::string_view body) {
  auto call = json::read_text<json::JsonValue>(body);
  if (!call) return std::unexpected(std::move(call.error().message));
  nlohmann::json& value = call->get_mut();
  const auto command = value.is_object() ? value.find("command") : value.end();
  if (!value.is_object() || command == value.end() || !command->is_string()) {
    return std::unexpected(std::string("An invoke needs a JSON object with a text `command`"));
  }
  const std::string& name = command->get_ref<const std::string&>();
  const auto args = value.find("args");
  // Without "args" the row gets an empty object: {"command":"list_skills"} runs with {}. An
  // explicit null stays null. Moving the arguments out leaves `name` valid, as it refers to
  // another member of the same object.
  const nlohmann::json given = args == value.end() ? nlohmann::json::object() : std::move(*args);
  const DesktopCommand* row = find_desktop_command(name);
  if (row == nullptr) return std::unexpected("Command " + json::quoted_value(name) + " not found");
  return run_guarded(*row, app, given);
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

// The lookup happens before anything is posted, so the caller learns of an unknown name at once
// from the return value.
bool dispatch_desktop_command(const core::AppHandle& app, std::string_view name, nlohmann::json args,
                              std::function<void(Reply)> answer) {
  const DesktopCommand* row = find_desktop_command(name);
  if (row == nullptr) return false;
  dispatch_desktop_row(*row, app, std::move(args), std::move(answer));
  return true;
}

// The job owns the text and the callback but holds `app` by reference, so the app handle must
// outlive the queued work.
void dispatch_desktop_invoke(const core::AppHandle& app, std::string body, std::function<void(Reply)> answer) {
  // Read on the executor too: the door's thread only takes requests in and answers go out from where they are made.
  app.state().bodies().post(
      [&app, body = std::move(body), answer = std::move(answer)] { answer(run_invoke(app, body)); });
}

// Only the address of the row is captured, which is fine for table rows, as they live until the
// program ends.
void dispatch_desktop_row(const DesktopCommand& row, const core::AppHandle& app, nlohmann::json args,
                          std::function<void(Reply)> answer) {
  app.state().bodies().post(
      [row = &row, &app, args = std::move(args), answer = std::move(answer)] { answer(run_guarded(*row, app, args)); });
}

std::optional<Reply> dispatch_desktop_command_for_test(const core::AppHandle& app, std::string_view name,
                                                       const nlohmann::json& args) {
  // std::function needs a copyable callable and a promise can only be moved, hence the shared
  // pointer.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  if (!dispatch_desktop_command(app, name, args, [promise](Reply reply) { promise->set_value(std::move(reply)); })) {
    return std::nullopt;
  }
  // Blocks until the executor has answered. A job that calls this from the executor keeps its own
  // thread occupied meanwhile.
  return future.get();
}

}  // namespace tessellar::commands
