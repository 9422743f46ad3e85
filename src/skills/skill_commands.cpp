/*
 * Runs each skill command as one checked call: the permission is tested on a fresh connection, and
 * the service works on that same connection. Reads return the result of `checked` directly, while
 * changes pass theirs on to `logged`, which records successes only. Commands that need the
 * Tessellar root on disk go through change_with_root, which adds that lookup between the check and
 * the service. Several services in the enclosing namespace have the same names as the commands
 * here, so they are called with `skills::` in front; without it the name would find the command
 * itself.
 */
#include "skills/skill_commands.hpp"

#include <fmt/format.h>

#include "access/command_authorization.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/tessellar_paths.hpp"
#include "platform/secret_store.hpp"
#include "platform/utf8.hpp"
#include "skills/external_skills.hpp"
#include "skills/local_skills.hpp"
#include "skills/skill_bindings.hpp"
#include "skills/skill_conflicts.hpp"

namespace tessellar::skills::commands {
namespace {

using records::SkillDetail;

// Opens the database, checks the permission, then runs the service on the connection.
template <class Service>
auto checked(const SkillCaller& caller, std::string_view permission, Service&& service)
    -> decltype(service(std::declval<core::sqlite::Connection&>())) {
  // The connection lives only until this function returns, so a service must hand back values that
  // don't refer to it.
  auto connection = TESSELLAR_TRY(core::open_connection());
  // A refusal returns from here, so the service never runs for a caller without the permission.
  TESSELLAR_TRY(access::require_permission(connection, caller.authorization(), permission));
  return service(connection);
}

// The log and audit lines of a successful change.
template <class T>
core::Outcome<T> logged(core::AppState& state, core::Outcome<T> outcome, const SkillCaller& caller,
                        std::string_view target, const std::string& message, std::string_view action,
                        std::string_view permission, const std::string& object) {
  // A failure passes through unchanged and leaves neither line, which is why the audit result can
  // be a fixed "success".
  if (outcome) {
    state.log("info", target, message);
    state.log_authorized_action("auth.audit", action, caller.authorization(), permission, object, "success");
  }
  return outcome;
}

// For changes that also need the root directory. It is looked up inside the checked call, so a
// caller without the permission gets the refusal and not an error about the path.
template <class Change>
core::Outcome<SkillDetail> change_with_root(const SkillCaller& caller, std::string_view permission, Change&& change) {
  return checked(caller, permission, [&](auto& db) -> core::Outcome<SkillDetail> {
    auto root = TESSELLAR_TRY(core::default_tessellar_root());
    return change(db, root);
  });
}

// Both directions ask for the same "skills.archive" permission; the flag changes only the event,
// message and action names. No root is passed, so this uses `checked` directly.
core::Outcome<SkillDetail> set_archived(core::AppState& state, const std::string& id, bool archived,
                                        const SkillCaller& caller) {
  auto detail =
      checked(caller, "skills.archive", [&](auto& db) { return skills::set_local_skill_archived(db, id, archived); });
  return logged(state, std::move(detail), caller, archived ? "skill.archived" : "skill.unarchived",
                fmt::format("{} local skill {}", archived ? "Archived" : "Unarchived", id),
                archived ? "archive_local_skill" : "unarchive_local_skill", "skills.archive", id);
}

}  // namespace

// The flag goes to the service as it is; seeing archived skills takes no permission beyond
// "skills.read".
core::Outcome<std::vector<records::SkillSummary>> list_skills(bool include_archived, const SkillCaller& caller) {
  return checked(caller, "skills.read", [&](auto& db) { return skills::list_skills(db, include_archived); });
}

core::Outcome<SkillDetail> get_skill(const std::string& skill_id, const SkillCaller& caller) {
  return checked(caller, "skills.read", [&](auto& db) { return skills::get_skill(db, skill_id); });
}

core::Outcome<records::SkillsCatalogDiagnostics> get_skills_catalog_diagnostics(const SkillCaller& caller) {
  return checked(caller, "skills.read", [&](auto& db) { return skills::get_skills_catalog_diagnostics(db); });
}

// Unlike the other changes, this one learns the skill's id from the result, as the caller has none
// to give.
core::Outcome<SkillDetail> create_local_skill(core::AppState& state, const records::LocalSkillUpsertInput& input,
                                              const SkillCaller& caller) {
  auto detail = change_with_root(
      caller, "skills.create", [&](auto& db, const auto& root) { return skills::create_local_skill(db, root, input); });
  // Copied before the call below, which moves `detail` away; arguments have no fixed order of
  // evaluation, so reading the id there could meet a moved-from value. On failure the id stays
  // empty, and `logged` then doesn't use it.
  const std::string id = detail ? detail->id : std::string{};
  return logged(state, std::move(detail), caller, "skill.created", fmt::format("Created local skill {}", id),
                "create_local_skill", "skills.create", id);
}

// The id is the caller's own and stays valid after the move, so the message and the audit line can
// use it directly.
core::Outcome<SkillDetail> update_local_skill(core::AppState& state, const std::string& skill_id,
                                              const records::LocalSkillUpsertInput& input, const SkillCaller& caller) {
  auto detail = change_with_root(caller, "skills.update", [&](auto& db, const auto& root) {
    return skills::update_local_skill(db, root, skill_id, input);
  });
  return logged(state, std::move(detail), caller, "skill.updated", fmt::format("Updated local skill {}", skill_id),
                "update_local_skill", "skills.update", skill_id);
}

core::Outcome<SkillDetail> delete_local_skill(core::AppState& state, const std::string& skill_id,
                                              const SkillCaller& caller) {
  auto detail = change_with_root(caller, "skills.delete", [&](auto& db, const auto& root) {
    return skills::delete_local_skill(db, root, skill_id);
  });
  return logged(state, std::move(detail), caller, "skill.deleted", fmt::format("Deleted local skill {}", skill_id),
                "delete_local_skill", "skills.delete", skill_id);
}

core::Outcome<SkillDetail> archive_local_skill(core::AppState& state, const std::string& skill_id,
                                               const SkillCaller& caller) {
  return set_archived(state, skill_id, true, caller);
}

core::Outcome<SkillDetail> unarchive_local_skill(core::AppState& state, const std::string& skill_id,
                                                 const SkillCaller& caller) {
  return set_archived(state, skill_id, false, caller);
}

// Refreshes first and lists afterwards on the same connection, so the returned list shows the
// state after the refresh.
core::Outcome<std::vector<records::SkillSummary>> refresh_external_skills(core::AppState& state,
                                                                          const SkillCaller& caller) {
  // Declared outside the lambda, which fills it by reference, because the log lines below need the
  // path after the call is over. It stays empty if the directory lookup fails, but then nothing is
  // logged.
  std::string shown;
  auto listed = checked(caller, "skills.update", [&](auto& db) -> core::Outcome<std::vector<records::SkillSummary>> {
    auto root = TESSELLAR_TRY(default_external_skills_dir());
    shown = platform::utf8_lossy(root.native());
    TESSELLAR_TRY(skills::refresh_external_skills(db, root));
    // Asks for archived skills as well, so the answer is the full catalogue whatever filter a
    // caller uses elsewhere.
    return skills::list_skills(db, true);
  });
  // No single skill is the object of a refresh, so the audit line carries the directory in place
  // of an id.
  return logged(state, std::move(listed), caller, "skill.refresh_external",
                fmt::format("Refreshed external skills from {}", shown), "refresh_external_skills", "skills.update",
                shown);
}

// The detail is read again after the bindings are set, on the same connection, so the caller gets
// the skill as it stands after the change.
core::Outcome<SkillDetail> set_skill_bindings(core::AppState& state, const std::string& skill_id,
                                              const std::vector<records::SkillBindingInput>& bindings,
                                              const SkillCaller& caller) {
  auto detail = checked(caller, "skills.assign", [&](auto& db) -> core::Outcome<SkillDetail> {
    TESSELLAR_TRY(skills::set_skill_bindings(db, skill_id, bindings));
    return skills::get_skill(db, skill_id);
  });
  return logged(state, std::move(detail), caller, "skill.bindings.updated",
                fmt::format("Updated bindings for skill {}", skill_id), "set_skill_bindings", "skills.assign",
                skill_id);
}

core::Outcome<records::AgentSkillLinks> get_agent_skill_links(const std::string& agent_id, const SkillCaller& caller) {
  return checked(caller, "skills.read", [&](auto& db) { return load_agent_skill_links(db, agent_id); });
}

core::Outcome<records::RoleSkillLinks> get_role_skill_links(const std::string& role_id, const SkillCaller& caller) {
  return checked(caller, "skills.read", [&](auto& db) { return load_role_skill_links(db, role_id); });
}

// Asks for "skills.read", as the agent and role lookups do, and not for a permission on the
// workflow itself.
core::Outcome<records::WorkflowSkillLinks> get_workflow_skill_links(const std::string& workflow_id,
                                                                    const SkillCaller& caller) {
  return checked(caller, "skills.read", [&](auto& db) { return load_workflow_skill_links(db, workflow_id); });
}

}  // namespace tessellar::skills::commands
