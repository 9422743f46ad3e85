// The task browser family: an agent shows, navigates, inspects and reveals anchors in its task's browser window, and
// reads the stored state of the window's page. The window commands need the application handle; reading does not.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/bridge_arms.hpp"
#include "bridge/bridge_dispatch.hpp"
#include "bridge/tool_bridge.hpp"
#include "core/app_state.hpp"
#include "tasks/task_browser.hpp"

namespace tessellar::bridge {

namespace {

constexpr std::string_view control = "tasks.browser.control";
constexpr std::string_view words = "task browser session";

std::expected<const core::AppHandle*, std::string> app_handle(const BridgeCall& call, std::string_view purpose) {
  const core::AppHandle* app = call.bridge.clone_app_handle();
  if (!app) return std::unexpected(fmt::format("Tessellar app handle unavailable for task browser {}", purpose));
  return app;
}

}  // namespace

std::vector<BridgeCommand> task_browser_commands() {
  return {
      {"show_task_browser",
       [](const BridgeCall& call) -> BridgeResult {
         auto task = require_string(call.payload, "taskId");
         if (!task) return std::unexpected(task.error());
         if (auto allowed = check_permission(call, control); !allowed) return std::unexpected(allowed.error());
         auto app = app_handle(call, "show");
         if (!app) return std::unexpected(app.error());
         return answer(tasks::show_task_browser(**app, *task), words);
       }},
      {"navigate_task_browser",
       [](const BridgeCall& call) -> BridgeResult {
         auto task = require_string(call.payload, "taskId");
         if (!task) return std::unexpected(task.error());
         auto url = require_string(call.payload, "url");
         if (!url) return std::unexpected(url.error());
         if (auto allowed = check_permission(call, control); !allowed) return std::unexpected(allowed.error());
         auto app = app_handle(call, "navigation");
         if (!app) return std::unexpected(app.error());
         return answer(tasks::navigate_task_browser(**app, *task, *url), words);
       }},
      {"reveal_task_browser_dom_anchor",
       [](const BridgeCall& call) -> BridgeResult {
         auto task = require_string(call.payload, "taskId");
         if (!task) return std::unexpected(task.error());
         if (auto allowed = check_permission(call, control); !allowed) return std::unexpected(allowed.error());
         const auto& tree = call.payload.get();
         const nlohmann::json value = tree.is_object() && tree.contains("anchor") ? tree["anchor"] : nlohmann::json();
         auto anchor = json::read_payload<records::TaskCommentDomAnchor>(value);
         if (!anchor) return std::unexpected("Unable to parse task browser DOM anchor: " + anchor.error().message);
         auto app = app_handle(call, "anchor reveal");
         if (!app) return std::unexpected(app.error());
         return answer(tasks::reveal_task_browser_dom_anchor(**app, *task, *anchor), words);
       }},
      {"set_task_browser_inspect_mode",
       [](const BridgeCall& call) -> BridgeResult {
         auto task = require_string(call.payload, "taskId");
         if (!task) return std::unexpected(task.error());
         const auto& tree = call.payload.get();
         if (!tree.is_object() || !tree.contains("enabled") || !tree["enabled"].is_boolean()) {
           return std::unexpected(std::string("enabled: Boolean inspect-mode flag is required."));
         }
         const bool enabled = tree["enabled"].get<bool>();
         if (auto allowed = check_permission(call, control); !allowed) return std::unexpected(allowed.error());
         auto app = app_handle(call, "inspect mode");
         if (!app) return std::unexpected(app.error());
         return answer(tasks::set_task_browser_inspect_mode(**app, *task, enabled), words);
       }},
      id_read_command("get_task_browser_state", "taskId", "tasks.browser.read", words,
                      [](const BridgeCall&, const std::string& task_id) {
                        auto db = core::open_connection();
                        if (!db) return std::expected<records::TaskBrowserSession, std::string>(std::unexpected(db.error()));
                        return core::as_text(tasks::ensure_task_browser_session(*db, task_id));
                      }),
  };
}

}  // namespace tessellar::bridge
