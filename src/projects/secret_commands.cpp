/*
 * Wraps four project-secret operations in one frame: settle the project slug, run the operation
 * with it, and turn a thrown std::exception into a failed outcome. Each public function hands
 * run_for_project a message prefix and a lambda that calls its namesake in tessellar::projects.
 */
#include "projects/secret_commands.hpp"

#include <exception>
#include <utility>

#include "projects/project_settings.hpp"
#include "projects/secrets.hpp"

namespace tessellar::projects::commands {
namespace {

using State = core::Outcome<records::ProjectSecretsState>;

// The slug first, then the service.
template <class Work>
State run_for_project(std::string_view failure_text, const std::optional<std::string>& project_slug, Work work) {
  try {
    auto slug = TESSELLAR_TRY(projects::resolve_project_slug(project_slug));
    return work(slug);
  } catch (const std::exception& error) {
    // The prefixes passed in end with a colon and a space, so the exception's text is appended
    // directly.
    return core::failure(std::string(failure_text) + error.what());
  }
}

}  // namespace

State get_project_secrets(const std::optional<std::string>& project_slug) {
  // The projects:: qualifier matters: the bare name would find this very function, since a
  // std::string converts to the optional it takes, and the call would recurse.
  return run_for_project("Unable to load project secrets: ", project_slug,
                         [](const std::string& slug) { return projects::get_project_secrets(slug); });
}

State create_project_secret(const std::optional<std::string>& project_slug,
                            const records::ProjectSecretUpsertInput& input) {
  // Capturing input by reference is enough because run_for_project calls the lambda before it
  // returns.
  return run_for_project("Unable to create project secret: ", project_slug,
                         [&](const std::string& slug) { return projects::create_project_secret(slug, input); });
}

State update_project_secret(const std::optional<std::string>& project_slug,
                            const records::ProjectSecretUpsertInput& input) {
  return run_for_project("Unable to update project secret: ", project_slug,
                         [&](const std::string& slug) { return projects::update_project_secret(slug, input); });
}

State delete_project_secret(const std::optional<std::string>& project_slug, const std::string& secret_key) {
  return run_for_project("Unable to delete project secret: ", project_slug,
                         [&](const std::string& slug) { return projects::delete_project_secret(slug, secret_key); });
}

}  // namespace tessellar::projects::commands
