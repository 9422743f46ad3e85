// The skill catalogue, its bindings and the skill links of roles, agents and workflows. The bodies live in the
// skills folder; these rows only read the arguments and call them. Every row takes the optional `authorization`.
#include "commands/desktop_table.hpp"
#include "core/app_state.hpp"
#include "skills/skill_commands.hpp"

namespace tessellar::commands {

namespace skills_body = skills::commands;
using records::LocalSkillUpsertInput;
using records::SkillBindingInput;
using skills_body::SkillCaller;
using OptionalAuthorization = std::optional<records::AuthorizationContext>;

// Each lambda's parameters after the context stand in the same order, and with the same types, as
// the Arg list that follows it. Keep the two in step when adding an argument: the Arg carries the
// name the window sends, the lambda parameter only a local name. The rows come back by value, and
// the table takes them over.
std::vector<DesktopCommand> skill_rows() {
  // These three descriptors are shared by several rows, so changing the text "skillId" here
  // renames the argument for six commands at once, from get_skill to set_skill_bindings.
  const Arg<OptionalAuthorization> authorization{"authorization"};
  const Arg<std::string> skill_id{"skillId"};
  const Arg<LocalSkillUpsertInput> input{"input"};
  // Turns the optional authorization into the caller value that each skill body takes last. An
  // absent authorization is passed on as an empty optional, so what that means is settled in
  // SkillCaller::desktop and not in the rows. Rows capture this lambda by value, because they run
  // long after skill_rows has returned.
  auto caller = [](OptionalAuthorization auth) { return SkillCaller::desktop(std::move(auth)); };
  return {
      command(
          "list_skills",
          [caller](CommandContext&, std::optional<bool> include_archived, OptionalAuthorization auth) {
            // The flag is settled here: a call without includeArchived lists with false, and only
            // an explicit true asks for archived skills.
            return skills_body::list_skills(include_archived.value_or(false), caller(std::move(auth)));
          },
          Arg<std::optional<bool>>{"includeArchived"}, authorization),
      command(
          "get_skill",
          [caller](CommandContext&, std::string id, OptionalAuthorization auth) {
            return skills_body::get_skill(id, caller(std::move(auth)));
          },
          skill_id, authorization),
      command(
          "get_skills_catalog_diagnostics",
          [caller](CommandContext&, OptionalAuthorization auth) {
            // Like the other rows that only fetch, this one leaves the context unused; the rows
            // that change skills hand c.state to their body.
            return skills_body::get_skills_catalog_diagnostics(caller(std::move(auth)));
          },
          authorization),
      command(
          "create_local_skill",
          [caller](CommandContext& c, LocalSkillUpsertInput in, OptionalAuthorization auth) {
            return skills_body::create_local_skill(c.state, in, caller(std::move(auth)));
          },
          input, authorization),
      command(
          "update_local_skill",
          [caller](CommandContext& c, std::string id, LocalSkillUpsertInput in, OptionalAuthorization auth) {
            // The id says which skill is meant and the input carries the new content, whereas
            // create_local_skill gets the input alone.
            return skills_body::update_local_skill(c.state, id, in, caller(std::move(auth)));
          },
          skill_id, input, authorization),
      command(
          "archive_local_skill",
          [caller](CommandContext& c, std::string id, OptionalAuthorization auth) {
            return skills_body::archive_local_skill(c.state, id, caller(std::move(auth)));
          },
          skill_id, authorization),
      command(
          "unarchive_local_skill",
          [caller](CommandContext& c, std::string id, OptionalAuthorization auth) {
            return skills_body::unarchive_local_skill(c.state, id, caller(std::move(auth)));
          },
          skill_id, authorization),
      command(
          "delete_local_skill",
          [caller](CommandContext& c, std::string id, OptionalAuthorization auth) {
            return skills_body::delete_local_skill(c.state, id, caller(std::move(auth)));
          },
          skill_id, authorization),
      command(
          "refresh_external_skills",
          [caller](CommandContext& c, OptionalAuthorization auth) {
            // No skill id is taken: one call covers the external skills as a whole.
            return skills_body::refresh_external_skills(c.state, caller(std::move(auth)));
          },
          authorization),
      command(
          "set_skill_bindings",
          [caller](CommandContext& c, std::string id, std::vector<SkillBindingInput> bindings,
                   OptionalAuthorization auth) {
            // The bindings travel as one list in one call, and an empty list is passed on as such,
            // not turned into an absent value.
            return skills_body::set_skill_bindings(c.state, id, bindings, caller(std::move(auth)));
          },
          skill_id, Arg<std::vector<SkillBindingInput>>{"bindings"}, authorization),
      command(
          "get_agent_skill_links",
          [caller](CommandContext&, std::string id, OptionalAuthorization auth) {
            // In this row and the next two, `id` is not a skill id. It is read from agentId,
            // roleId or workflowId, so a copied row needs its Arg changed as well as its body.
            return skills_body::get_agent_skill_links(id, caller(std::move(auth)));
          },
          Arg<std::string>{"agentId"}, authorization),
      command(
          "get_role_skill_links",
          [caller](CommandContext&, std::string id, OptionalAuthorization auth) {
            return skills_body::get_role_skill_links(id, caller(std::move(auth)));
          },
          Arg<std::string>{"roleId"}, authorization),
      command(
          "get_workflow_skill_links",
          [caller](CommandContext&, std::string id, OptionalAuthorization auth) {
            return skills_body::get_workflow_skill_links(id, caller(std::move(auth)));
          },
          Arg<std::string>{"workflowId"}, authorization),
  };
}

}  // namespace tessellar::commands
