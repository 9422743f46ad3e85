// The task browser family: an agent shows, navigates, inspects and reveals anchors in its task's browser window, and
// reads the stored state of the window's page.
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

}  // namespace

std::vector<BridgeCommand> task_browser_commands() {
  return {
      {"show_task_browser",
       [](const BridgeCall& call) -> BridgeResult {
         auto task = TESSELLAR_TRY(require_string(call.payload, "taskId"));
         TESSELLAR_TRY(check_permission(call, control));
         return answer(tasks::show_task_browser(call.app, task), words);
       }},
      {"navigate_task_browser",
       [](const BridgeCall& call) -> BridgeResult {
         auto task = TESSELLAR_TRY(require_string(call.payload, "taskId"));
         auto url = TESSELLAR_TRY(require_string(call.payload, "url"));
         TESSELLAR_TRY(check_permission(call, control));
         return answer(tasks::navigate_task_browser(call.app, task, url), words);
       }},
      {"reveal_task_browser_dom_anchor",
       [](const BridgeCall& call) -> BridgeResult {
         auto task = TESSELLAR_TRY(require_string(call.payload, "taskId"));
         TESSELLAR_TRY(check_permission(call, control));
         const auto& tree = call.payload.get();
         const nlohmann::json value = tree.is_object() && tree.contains("anchor") ? tree["anchor"] : nlohmann::json();
         auto anchor = json::read_payload<records::TaskCommentDomAnchor>(value);
         if (!anchor)
           return core::failure(core::FailureCode::invalid,
                                "Unable to parse task browser DOM anchor: " + anchor.error().message);
         return answer(tasks::reveal_task_browser_dom_anchor(call.app, task, *anchor), words);
       }},
      {"set_task_browser_inspect_mode",
       [](const BridgeCall& call) -> BridgeResult {
         auto task = TESSELLAR_TRY(require_string(call.payload, "taskId"));
         const auto& tree = call.payload.get();
         if (!tree.is_object() || !tree.contains("enabled") || !tree["enabled"].is_boolean()) {
           return core::failure(core::FailureCode::invalid, "enabled: Boolean inspect-mode flag is required.");
         }
         const bool enabled = tree["enabled"].get<bool>();
         TESSELLAR_TRY(check_permission(call, control));
         return answer(tasks::set_task_browser_inspect_mode(call.app, task, enabled), words);
       }},
      id_read_command("get_task_browser_state", "taskId", "tasks.browser.read", words,
                      [](const BridgeCall&, const std::string& task_id) {
                        return on_fresh_connection([&](core::sqlite::Connection& db) {
                          return tasks::ensure_task_browser_session(db, task_id);
                        });
                      }),
  };
}

}  // namespace tessellar::bridge
