/*
 * Gives each settings command one guarded path to its service, so that a failure or an escaping
 * exception comes back as an Outcome. A project command has two layers: handed_off runs the whole
 * work under the guard, and inside it for_project turns the optional slug into a concrete one and
 * calls the service with it. The two global git identity commands name no project and use the
 * guard alone. No state is kept here; the worker overlay update alone touches AppState, to write
 * an audit entry once the service has succeeded.
 */
#include "projects/settings_commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "core/app_state.hpp"
#include "projects/project_settings.hpp"
#include "projects/source_control_settings.hpp"
#include "projects/worker_overlays.hpp"
#include "records/projects.hpp"

namespace tessellar::projects::commands {
namespace {

using OptionalText = std::optional<std::string>;

// Runs the work; an exception escaping it is reported with the command's hand-off text, as a failed blocking task.
template <class Work>
auto handed_off(std::string_view failure, Work&& work) -> decltype(work()) {
  // A failure the service returns is an ordinary value here: it passes through with its own code
  // and message. Only a thrown exception reaches the handlers below and gets the command's text.
  try {
    return work();
  } catch (const std::exception& error) {
    // For example, an exception saying "disk full" during get_worker_overlay becomes "Unable to
    // load worker overlay: disk full".
    return core::failure(fmt::format("{}: {}", failure, error.what()));
  } catch (...) {
    // A thrown object not derived from std::exception has no text to read, so fixed words take its
    // place.
    return core::failure(fmt::format("{}: {}", failure, "unknown failure"));
  }
}

// Resolves the slug, then calls the service with it.
template <class Service>
auto for_project(const OptionalText& project_slug, Service&& service) -> decltype(service(std::string())) {
  // A slug that fails to resolve ends the call here, before the service runs. The resolved string
  // lives in this frame until the service returns, so the callbacks can take it by reference.
  auto slug = TESSELLAR_TRY(projects::resolve_project_slug(project_slug));
  return service(slug);
}

}  // namespace

core::Outcome<records::ProjectSessionPromptSettings> get_session_prompt_settings(const OptionalText& project_slug) {
  // Slug resolution runs inside the guard too, so an exception from it carries the same text.
  return handed_off("Unable to load session prompt settings", [&] {
    // The projects:: qualifier is needed: without it the name finds the command of the same name
    // in this namespace, a std::string converts to its optional parameter, and the command would
    // call itself without end.
    return for_project(project_slug,
                       [](const std::string& slug) { return projects::get_session_prompt_settings(slug); });
  });
}

core::Outcome<records::ProjectSessionPromptSettings> update_session_prompt_settings(const OptionalText& project_slug,
                                                                                    const OptionalText& template_text) {
  // The callbacks capture the parameters by reference, which holds because handed_off runs the
  // work before it returns.
  return handed_off("Unable to update session prompt settings", [&] {
    return for_project(project_slug, [&](const std::string& slug) {
      return projects::update_session_prompt_settings(slug, template_text);
    });
  });
}

core::Outcome<records::ProjectTaskAutomationSettings> get_task_automation_settings(const OptionalText& project_slug) {
  return handed_off("Unable to load task automation settings", [&] {
    return for_project(project_slug,
                       [](const std::string& slug) { return projects::get_task_automation_settings(slug); });
  });
}

core::Outcome<records::ProjectTaskAutomationSettings> update_task_automation_settings(
    const OptionalText& project_slug, bool auto_dispatch_on_blocker_completion) {
  return handed_off("Unable to update task automation settings", [&] {
    return for_project(project_slug, [&](const std::string& slug) {
      return projects::update_task_automation_settings(slug, auto_dispatch_on_blocker_completion);
    });
  });
}

core::Outcome<records::ProjectSourceControlSettings> get_project_source_control_settings(
    const OptionalText& project_slug) {
  return handed_off("Unable to load project source control settings", [&] {
    return for_project(project_slug,
                       [](const std::string& slug) { return projects::get_project_source_control_settings(slug); });
  });
}

core::Outcome<records::ProjectSourceControlSettings> update_project_source_control_settings(
    const OptionalText& project_slug, const OptionalText& git_user_name_template,
    const OptionalText& git_email_template) {
  return handed_off("Unable to update project source control settings", [&] {
    return for_project(project_slug, [&](const std::string& slug) {
      return projects::update_project_source_control_settings(slug, git_user_name_template, git_email_template);
    });
  });
}

core::Outcome<records::ProjectWorkerOverlay> get_worker_overlay(const OptionalText& project_slug,
                                                                const std::string& worker_type,
                                                                const std::string& worker_slug) {
  return handed_off("Unable to load worker overlay", [&] {
    return for_project(project_slug, [&](const std::string& slug) {
      return projects::get_worker_overlay(slug, worker_type, worker_slug);
    });
  });
}

core::Outcome<records::ProjectWorkerOverlay> update_worker_overlay(
    core::AppState& state, const OptionalText& project_slug, const std::string& worker_type,
    const std::string& worker_slug, const OptionalText& prompt,
    const std::optional<records::AuthorizationContext>& actor) {
  // The result is kept instead of returned at once, because the audit entry below is built from
  // it.
  auto overlay = handed_off("Unable to update worker overlay", [&] {
    return for_project(project_slug, [&](const std::string& slug) {
      return projects::update_worker_overlay(slug, worker_type, worker_slug, prompt);
    });
  });
  // A failed update skips the audit entry and is returned as it is. The entry takes its names from
  // the returned overlay, so it shows the resolved project even when the caller gave no slug:
  // project demo, type writer and slug ann give "demo/writer:ann".
  if (overlay) {
    state.log_authorized_action(
        "auth.audit", "update_worker_overlay", actor, "projects.update",
        fmt::format("{}/{}:{}", overlay->project_slug, overlay->worker_type, overlay->worker_slug), "success");
  }
  return overlay;
}

core::Outcome<records::SourceControlSettings> get_source_control_settings() {
  // Here too the qualifier selects the service; the bare name would be this very function.
  return handed_off("Unable to load source control settings", [] { return projects::get_source_control_settings(); });
}

core::Outcome<records::SourceControlSettings> update_source_control_settings(const OptionalText& git_user_name_template,
                                                                             const OptionalText& git_email_template) {
  return handed_off("Unable to update source control settings", [&] {
    return projects::update_source_control_settings(git_user_name_template, git_email_template);
  });
}

}  // namespace tessellar::projects::commands
