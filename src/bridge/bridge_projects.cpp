// Projects, repositories and worker overlays, over the shared project command bodies.
#include "bridge/bridge_arms.hpp"
#include "bridge/bridge_state_access.hpp"
#include "projects/project_commands.hpp"
#include "projects/projects.hpp"
#include "projects/worker_overlays.hpp"
#include "records/projects.hpp"

namespace tessellar::bridge {

namespace {

using Call = const BridgeCall&;
using State = core::AppState&;
using Id = const std::string&;

// `key`, the permission, the state, then `body(call, state, id)`.
template <class Body>
BridgeCommand keyed_change(std::string_view name, std::string_view key, std::string_view permission, Body body) {
  return {name, [key, permission, body](const BridgeCall& call) -> BridgeResult {
            auto id = require_string(call.payload, key);
            if (!id) return std::unexpected(id.error());
            if (auto allowed = check_permission(call, permission); !allowed) return std::unexpected(allowed.error());
            auto state = bridge_state(call);
            if (!state) return std::unexpected(state.error());
            return body(call, **state, *id);
          }};
}

// The worker named by `workerType` and `workerSlug` in the named or default project.
struct OverlayTarget {
  std::string project_slug, worker_type, worker_slug;
};
std::expected<OverlayTarget, std::string> overlay_target(const BridgeCall& call, std::string_view missing) {
  auto type = require_string(call.payload, "workerType");
  if (!type) return std::unexpected(type.error());
  auto slug = require_string(call.payload, "workerSlug");
  if (!slug) return std::unexpected(slug.error());
  auto project = projects::require_requested_or_default_project_slug(call.db, optional_string(call.payload, "projectSlug"),
                                                                     missing);
  if (!project) return std::unexpected(project.error().text);
  return OverlayTarget{std::move(*project), std::move(*type), std::move(*slug)};
}

}  // namespace

std::vector<BridgeCommand> project_commands() {
  namespace body = projects::commands;
  return {
      // A project-scoped agent lists its own project only, as every read by id confines it.
      paged_list_command("list_projects", "projects.read", "projects",
                         [](Call call) -> std::expected<std::vector<records::ProjectSummary>, std::string> {
                           auto listed = body::list_projects();
                           if (!listed) return core::as_text(std::move(listed));
                           auto own = scoped_project(call.db, call.actor);
                           if (!own) return std::unexpected(own.error());
                           if (*own) std::erase_if(*listed, [&](const auto& project) { return project.id != **own; });
                           return core::as_text(std::move(listed));
                         }),
      id_read_command("get_project", "projectId", "projects.read", "project",
                      [](Call, Id id) { return body::get_project(id); }),
      {"create_project",
       [](Call call) -> BridgeResult {
         if (auto allowed = check_permission(call, "projects.create"); !allowed) return std::unexpected(allowed.error());
         auto input = input_record<records::ProjectUpsertInput>(call, "project");
         if (!input) return std::unexpected(input.error());
         auto state = bridge_state(call);
         if (!state) return std::unexpected(state.error());
         return answer(body::create_project(**state, *input), "project");
       }},
      keyed_change("update_project", "projectId", "projects.update",
                   [](Call call, State state, Id id) -> BridgeResult {
                     auto input = input_record<records::ProjectUpsertInput>(call, "project");
                     if (!input) return std::unexpected(input.error());
                     return answer(body::update_project(state, id, *input), "project");
                   }),
      keyed_change("delete_project", "projectId", "projects.delete",
                   [](Call, State state, Id id) { return answer(body::delete_project(state, id), "project"); }),
      {"list_repositories",
       [](Call call) -> BridgeResult {
         auto project = optional_string(call.payload, "projectId", true);
         const auto paging = normalize_tool_pagination(call.payload);
         if (auto allowed = check_permission(call, "projects.read"); !allowed) return std::unexpected(allowed.error());
         auto listed = body::list_repositories(project);
         if (!listed) return std::unexpected(listed.error().text);
         return paged_result(*listed, paging, "repositories");
       }},
      id_read_command("get_repository", "repositoryId", "projects.read", "repository",
                      [](Call, Id id) { return body::get_repository(id); }),
      keyed_change("create_repository", "projectId", "repositories.write",
                   [](Call call, State state, Id id) -> BridgeResult {
                     auto input = input_record<records::RepositoryUpsertInput>(call, "repository");
                     if (!input) return std::unexpected(input.error());
                     return answer(body::create_repository(state, id, *input), "repository");
                   }),
      keyed_change("update_repository", "repositoryId", "repositories.write",
                   [](Call call, State state, Id id) -> BridgeResult {
                     auto input = input_record<records::RepositoryUpsertInput>(call, "repository");
                     if (!input) return std::unexpected(input.error());
                     return answer(body::update_repository(state, id, *input), "repository");
                   }),
      keyed_change("delete_repository", "repositoryId", "repositories.write",
                   [](Call, State state, Id id) { return answer(body::delete_repository(state, id), "repository"); }),
      keyed_change("attach_repository_remote", "repositoryId", "repositories.write",
                   [](Call call, State state, Id id) -> BridgeResult {
                     auto input = input_record<records::RepositoryRemoteInput>(call, "repository remote");
                     if (!input) return std::unexpected(input.error());
                     return answer(body::attach_repository_remote(state, id, *input), "repository");
                   }),
      keyed_change("set_project_default_repository", "projectId", "projects.update",
                   [](Call call, State state, Id id) {
                     return answer(body::set_project_default_repository(
                                       state, id, optional_string(call.payload, "repositoryId", true)),
                                   "project");
                   }),
      {"get_worker_overlay",
       [](Call call) -> BridgeResult {
         auto target = overlay_target(call, "Create a project first before reading worker overlays.");
         if (!target) return std::unexpected(target.error());
         if (auto allowed = check_permission(call, "projects.read"); !allowed) return std::unexpected(allowed.error());
         return answer(projects::get_worker_overlay(target->project_slug, target->worker_type, target->worker_slug),
                       "worker overlay");
       }},
      {"update_worker_overlay",
       [](Call call) -> BridgeResult {
         auto target = overlay_target(call, "Create a project first before updating worker overlays.");
         if (!target) return std::unexpected(target.error());
         auto prompt = optional_string(call.payload, "prompt");
         if (auto allowed = check_permission(call, "projects.update"); !allowed) return std::unexpected(allowed.error());
         return answer(projects::update_worker_overlay(target->project_slug, target->worker_type, target->worker_slug,
                                                       prompt),
                       "worker overlay");
       }},
  };
}

}  // namespace tessellar::bridge
