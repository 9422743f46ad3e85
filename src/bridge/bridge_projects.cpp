// Projects, repositories and worker overlays, over the shared project command bodies.
#include "bridge/bridge_arms.hpp"
#include "core/app_state.hpp"
#include "core/tessellar_paths.hpp"
#include "projects/project_commands.hpp"
#include "projects/projects.hpp"
#include "projects/settings_commands.hpp"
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
  // The callable keeps `key` and `permission` as views, so both must refer to text that outlives
  // the returned command; the callers below pass literals.
  return {name, [key, permission, body](const BridgeCall& call) -> BridgeResult {
            // The id is read before the permission is checked, so a call without it is answered
            // with the payload error, whatever the caller may do.
            auto id = TESSELLAR_TRY(require_string(call.payload, key));
            TESSELLAR_TRY(check_permission(call, permission));
            // `body` runs only once the id is present and the permission granted. It parses the
            // rest of the payload itself, so a malformed record is reported after a missing
            // permission.
            return body(call, call.app.state(), id);
          }};
}

// The worker named by `workerType` and `workerSlug` in the named or default project.
struct OverlayTarget {
  // Filled by position below, project first. All three are strings, so a changed order would still
  // compile and mix up the values.
  std::string project_slug, worker_type, worker_slug;
};
// Shared by the reading and the updating overlay command, which differ in the text they pass as
// `missing`. The lookups run in the order type, slug, project, and the first failure is the one
// reported.
core::Outcome<OverlayTarget> overlay_target(const BridgeCall& call, std::string_view missing) {
  auto type = TESSELLAR_TRY(require_string(call.payload, "workerType"));
  auto slug = TESSELLAR_TRY(require_string(call.payload, "workerSlug"));
  // `projectSlug` may be absent; the empty optional is then passed on and the default project is
  // asked for.
  auto project = TESSELLAR_TRY(projects::require_requested_or_default_project_slug(
      call.db, optional_string(call.payload, "projectSlug"), missing));
  return OverlayTarget{std::move(project), std::move(type), std::move(slug)};
}

}  // namespace

// Commands that change something under one required id go through keyed_change; those with no such
// id, or with a check of their own, are written out. Within this function `body` is a namespace
// alias, not the callable parameter it is in keyed_change.
std::vector<BridgeCommand> project_commands() {
  namespace body = projects::commands;
  return {
      // A confined actor lists its own project only, as every read by id confines it.
      paged_list_command("list_projects", "projects.read", "projects",
                         [](Call call) -> core::Outcome<std::vector<records::ProjectSummary>> {
                           // The list call takes no actor, so it returns projects without regard
                           // to confinement, and the narrowing has to happen afterwards.
                           auto listed = TESSELLAR_TRY(body::list_projects());
                           // Without a confinement the list stays whole. With one, a list of
                           // projects A, B and C for an actor confined to B shrinks to B before it
                           // is handed back, so paging works on the narrowed list.
                           if (const auto& own = call.confinement)
                             std::erase_if(listed, [&](const auto& project) { return project.id != own->project_id; });
                           return listed;
                         }),
      id_read_command("get_project", "projectId", "projects.read", "project",
                      [](Call, Id id) { return body::get_project(id); }),
      {"create_project",
       [](Call call) -> BridgeResult {
         // There is no id to read first, so the permission comes before any look at the payload,
         // and a refused caller learns nothing about whether its record would parse.
         TESSELLAR_TRY(check_permission(call, "projects.create"));
         auto input = TESSELLAR_TRY(input_record<records::ProjectUpsertInput>(call, "project"));
         return answer(body::create_project(call.app.state(), input), "project");
       }},
      keyed_change("update_project", "projectId", "projects.update",
                   [](Call call, State state, Id id) -> BridgeResult {
                     // The text "project" names the record for input_record and is separate from
                     // the payload key.
                     auto input = TESSELLAR_TRY(input_record<records::ProjectUpsertInput>(call, "project"));
                     // Unlike creation and deletion, the update also receives the acting party
                     // from `call.acting()`.
                     return answer(body::update_project(state, id, input, call.acting()), "project");
                   }),
      keyed_change("delete_project", "projectId", "projects.delete",
                   [](Call, State state, Id id) { return answer(body::delete_project(state, id), "project"); }),
      {"list_repositories",
       [](Call call) -> BridgeResult {
         auto project = optional_string(call.payload, "projectId", true);
         // The project filter and the paging are read before the permission check, the listing
         // itself only after it.
         const auto paging = normalize_tool_pagination(call.payload);
         TESSELLAR_TRY(check_permission(call, "projects.read"));
         // An absent `projectId` is passed on as an empty optional; the row in
         // command_parameters() likewise lists the key as optional.
         auto listed = TESSELLAR_TRY(body::list_repositories(project));
         return paged_result(listed, paging, "repositories");
       }},
      id_read_command("get_repository", "repositoryId", "projects.read", "repository",
                      [](Call, Id id) { return body::get_repository(id); }),
      keyed_change("create_repository", "projectId", "repositories.write",
                   [](Call call, State state, Id id) -> BridgeResult {
                     // `id` is the project that will own the repository here, while the update,
                     // delete and remote entries below receive the repository's own id.
                     auto input = TESSELLAR_TRY(input_record<records::RepositoryUpsertInput>(call, "repository"));
                     return answer(body::create_repository(state, id, input), "repository");
                   }),
      keyed_change("update_repository", "repositoryId", "repositories.write",
                   [](Call call, State state, Id id) -> BridgeResult {
                     auto input = TESSELLAR_TRY(input_record<records::RepositoryUpsertInput>(call, "repository"));
                     return answer(body::update_repository(state, id, input), "repository");
                   }),
      keyed_change("delete_repository", "repositoryId", "repositories.write",
                   [](Call, State state, Id id) { return answer(body::delete_repository(state, id), "repository"); }),
      keyed_change("attach_repository_remote", "repositoryId", "repositories.write",
                   [](Call call, State state, Id id) -> BridgeResult {
                     auto input =
                         TESSELLAR_TRY(input_record<records::RepositoryRemoteInput>(call, "repository remote"));
                     return answer(body::attach_repository_remote(state, id, input), "repository");
                   }),
      keyed_change("set_project_default_repository", "projectId", "projects.update",
                   [](Call call, State state, Id id) {
                     // A call without `repositoryId` is not rejected at this point: the empty
                     // optional goes to the command body, which decides what it means.
                     return answer(body::set_project_default_repository(
                                       state, id, optional_string(call.payload, "repositoryId", true)),
                                   "project");
                   }),
      {"get_worker_overlay",
       [](Call call) -> BridgeResult {
         // Resolving the target comes before the permission check, so a missing worker type,
         // worker slug or project is reported first.
         auto target = TESSELLAR_TRY(overlay_target(call, "Create a project first before reading worker overlays."));
         TESSELLAR_TRY(check_permission(call, "projects.read"));
         return answer(projects::get_worker_overlay(target.project_slug, target.worker_type, target.worker_slug),
                       "worker overlay");
       }},
      {"update_worker_overlay",
       [](Call call) -> BridgeResult {
         auto target = TESSELLAR_TRY(overlay_target(call, "Create a project first before updating worker overlays."));
         // Absent and given prompts are kept apart by the optional, which reaches the update
         // unchanged.
         auto prompt = optional_string(call.payload, "prompt");
         // Two gates stand before the write: the general permission here, then the rule about
         // handing work to this particular worker.
         TESSELLAR_TRY(check_permission(call, "projects.update"));
         // The overlay is part of the worker's prompt in the project: giving one hands the worker work.
         if (auto allowed = access::require_can_hand_work_to(call.db, call.acting(), target.worker_type,
                                                             core::sanitize_slug(target.worker_slug));
             !allowed) {
           // The refusal names its target as type and slug joined by a colon, so "agent" and
           // "reviewer" give "agent:reviewer". The slug appears as the caller wrote it, while the
           // rule above was asked with the sanitized form.
           return refuse_bridge_call(call, fmt::format("{}:{}", target.worker_type, target.worker_slug),
                                     std::move(allowed.error()));
         }
         // Reached only when both gates have let the call through.
         return answer(body::update_worker_overlay(call.app.state(), target.project_slug, target.worker_type,
                                                   target.worker_slug, prompt, call.acting()),
                       "worker overlay");
       }},
  };
}

}  // namespace tessellar::bridge
