// Project secrets. The project follows from the payload, the caller's active task, its session or the default
// project; and an agent reaches only the secrets of its own session's project unless it holds "*", so naming
// another project in the payload opens nothing.
#include "access/authorization.hpp"
#include "bridge/bridge_arms.hpp"
#include "core/tessellar_paths.hpp"
#include "projects/projects.hpp"
#include "projects/secrets.hpp"
#include "records/projects.hpp"
#include "sessions/session_ownership.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/task_lookup.hpp"

namespace tessellar::bridge {

namespace {

// Turns an id into the slug the secret functions work with; a failed lookup is passed to the
// caller.
core::Outcome<std::string> slug_of_project(const BridgeCall& call, std::string_view project_id) {
  auto project = TESSELLAR_TRY(projects::get_project(call.db, project_id));
  return project.slug;
}

// Goes in two steps, from the task to its project's id and from there to the slug, and either step
// can fail.
core::Outcome<std::string> slug_of_task(const BridgeCall& call, std::string_view task_id) {
  auto project = TESSELLAR_TRY(tasks::task_project_id(call.db, task_id));
  return slug_of_project(call, project);
}

// The first source that is present decides, in the order `projectId`, `projectSlug`, `taskId`,
// session, default. A source that is present but cannot be resolved ends the search: a `projectId`
// that fails to load is an error even when a usable `projectSlug` stands beside it. The result
// only says which project is meant; whether the caller may use it is settled later by
// require_own_project.
core::Outcome<std::string> resolve_secret_project_slug(const BridgeCall& call, std::string_view missing) {
  if (auto project_id = optional_string(call.payload, "projectId")) return slug_of_project(call, *project_id);
  if (auto slug = optional_string(call.payload, "projectSlug")) {
    return projects::require_requested_or_default_project_slug(call.db, slug, missing);
  }
  if (auto task_id = optional_string(call.payload, "taskId")) return slug_of_task(call, *task_id);
  if (call.session_id) {
    // The task of the caller's open lane assignment; a failure here only means there is none to follow.
    auto assignment = sessions::load_session_open_assignment(call.db, *call.session_id);
    // Three things must hold: the load succeeded, it found an assignment, and that assignment
    // belongs to the calling actor. Otherwise the session's own project is tried next.
    if (assignment && *assignment &&
        tasks::assignment_reads::assignment_owned_by_worker_authorization(**assignment, call.actor)) {
      return slug_of_task(call, (*assignment)->task_id);
    }
    // Here a failed load does end the command, unlike the assignment above. A session without a
    // project falls through to the default.
    auto project = TESSELLAR_TRY(sessions::load_session_project_id(call.db, *call.session_id));
    if (project) return slug_of_project(call, *project);
  }
  // With no slug to request, this asks for the default project; `missing` goes along for the case
  // that there is none.
  return projects::require_requested_or_default_project_slug(call.db, std::nullopt, missing);
}

// The project's secrets are the calling session's own, or the actor holds every permission.
core::Outcome<void> require_own_project(const BridgeCall& call, std::string_view slug) {
  // Full access is tested first, so such an actor needs neither a session nor a matching project.
  auto resolved = TESSELLAR_TRY(access::resolve_permissions(call.db, call.actor));
  if (resolved.grants_full_access) return {};
  if (call.session_id) {
    // The session's project is looked up afresh because `slug` may have come from the payload.
    // With a session in "alpha" and `projectSlug` "beta", `slug` is "beta", the comparison fails
    // and the call is refused.
    auto project = TESSELLAR_TRY(sessions::load_session_project_id(call.db, *call.session_id));
    if (project) {
      auto own = slug_of_project(call, *project);
      // If the session's project cannot be turned into a slug, that counts as no match and leads
      // to the refusal below.
      if (own && *own == slug) return {};
    }
  }
  // Reached without a session, with a session that has no project, and with a different project.
  // The refusal is recorded before the error is returned.
  audit_bridge_refusal(call, std::nullopt, fmt::format("project:{}", slug));
  return core::failure(core::FailureCode::forbidden,
                       fmt::format("Actor {}:{} may only use the secrets of its own session's project, not {}",
                                   call.actor.actor_type, call.actor.actor_id, slug));
}

// The project, the command's own reads, the permission, the own-project rule, then the body.
template <class Read, class Body>
BridgeCommand secret_command(std::string_view name, std::string_view missing, std::string_view permission, Read read,
                             Body body) {
  // The order decides which error a caller sees: an unresolved project, then a missing argument,
  // then the permission, then the own-project rule. `missing` and `permission` are captured as
  // views and must outlive the command, as the literals below do.
  return {name, [missing, permission, read, body](const BridgeCall& call) -> BridgeResult {
            auto slug = TESSELLAR_TRY(resolve_secret_project_slug(call, missing));
            auto args = TESSELLAR_TRY(read(call));
            TESSELLAR_TRY(check_permission(call, permission));
            TESSELLAR_TRY(require_own_project(call, slug));
            // The type that `read` yields fixes the third parameter of `body`: a string after
            // read_secret_key, a monostate after read_nothing.
            return body(call, slug, std::move(args));
          }};
}

// Fills the `read` slot for commands with no argument to demand up front; the bodies take the
// monostate and ignore it.
core::Outcome<std::monostate> read_nothing(const BridgeCall&) {
  return std::monostate{};
}

// Run as the `read` step, so a call without `secretKey` fails before its permission is looked at.
core::Outcome<std::string> read_secret_key(const BridgeCall& call) {
  return require_string(call.payload, "secretKey");
}

// Serves both listing and searching, which differ only in `words`. The filters below therefore
// apply to `list_project_secrets` as well, in line with the SecretList row both commands share.
BridgeResult list_secrets(const BridgeCall& call, const std::string& slug, std::string_view words) {
  const auto paging = normalize_tool_pagination(call.payload);
  projects::ProjectSecretMetadataFilter filter;
  filter.query = optional_string(call.payload, "query");
  filter.secret_key = optional_string(call.payload, "secretKey");
  filter.value_state = optional_string(call.payload, "valueState");
  filter.has_description = optional_bool(call.payload, "hasDescription");
  // The root itself is not used; the call stands here so that a failure to determine it ends the
  // command before the search.
  TESSELLAR_TRY(core::default_tessellar_root());
  auto state = TESSELLAR_TRY(projects::search_project_secrets_with_connection(call.db, slug, filter));
  // The secrets are moved into the paged result, so `state` must not be read for them afterwards.
  return to_result(records::make_project_secret_metadata_paged_result(state.project_slug, state.availability,
                                                                      std::move(state.secrets), paging.page,
                                                                      paging.page_size, paging.count_only),
                   words);
}

template <class Write>
auto upsert_body(Write write) {
  // Captures `write` by value because the lambda lives on inside the command after upsert_body has
  // returned. Adding and updating share this body and differ only in the function they supply.
  return [write](const BridgeCall& call, const std::string& slug, std::monostate) -> BridgeResult {
    // Reads the record from the top of the payload, not from under an `input` key, which matches
    // the SecretInput declaration in bridge_parameters.cpp.
    auto input = json::read_payload<records::ProjectSecretUpsertInput>(call.payload);
    if (!input)
      return core::failure(core::FailureCode::invalid,
                           fmt::format("Unable to parse project secret input: {}", input.error().message));
    // As the last step of secret_command, the write happens only after the permission and the
    // own-project rule have passed.
    auto state = TESSELLAR_TRY(write(slug, *input));
    return to_result(state, "project secrets");
  };
}

}  // namespace

std::vector<BridgeCommand> secret_commands() {
  using Call = const BridgeCall&;
  // Listing and searching ask for the read permission and return metadata; fetching a value asks
  // for "projects.secrets.use" instead, so holding one does not grant the other.
  constexpr std::string_view read = "projects.secrets.read";
  constexpr std::string_view write = "projects.secrets.write";
  return {
      secret_command("list_project_secrets", "Create a project first before listing project secrets.", read,
                     read_nothing,
                     [](Call call, const std::string& slug, std::monostate) {
                       return list_secrets(call, slug, "project secrets");
                     }),
      secret_command("search_project_secrets", "Create a project first before searching project secrets.", read,
                     read_nothing,
                     [](Call call, const std::string& slug, std::monostate) {
                       return list_secrets(call, slug, "project secret search results");
                     }),
      secret_command("get_project_secret", "Create a project first before loading a project secret.",
                     "projects.secrets.use", read_secret_key,
                     [](Call, const std::string& slug, std::string key) -> BridgeResult {
                       // Takes the slug resolved and checked by secret_command, never one read
                       // again from the payload.
                       auto value = TESSELLAR_TRY(projects::get_project_secret_value(slug, key));
                       return to_result(value, "project secret value");
                     }),
      secret_command("add_project_secret", "Create a project first before creating a project secret.", write,
                     read_nothing,
                     upsert_body([](const std::string& slug, const records::ProjectSecretUpsertInput& in) {
                       return projects::create_project_secret(slug, in);
                     })),
      secret_command("update_project_secret", "Create a project first before updating a project secret.", write,
                     read_nothing,
                     upsert_body([](const std::string& slug, const records::ProjectSecretUpsertInput& in) {
                       return projects::update_project_secret(slug, in);
                     })),
      secret_command("delete_project_secret", "Create a project first before deleting a project secret.", write,
                     read_secret_key,
                     [](Call, const std::string& slug, std::string key) -> BridgeResult {
                       // Returns the state that the deletion hands back, under the same wording as
                       // adding and updating.
                       auto state = TESSELLAR_TRY(projects::delete_project_secret(slug, key));
                       return to_result(state, "project secrets");
                     }),
  };
}

}  // namespace tessellar::bridge
