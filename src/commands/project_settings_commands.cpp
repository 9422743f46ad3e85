// The project settings commands (session prompt, task automation, git identity, worker overlays) and the global git
// identity pair. Each body resolves the project slug first (except the global pair) and runs on the command pool.
#include <fmt/format.h>

#include <exception>
#include <utility>

#include "commands/desktop_table.hpp"
#include "projects/project_settings.hpp"
#include "projects/source_control_settings.hpp"
#include "projects/worker_overlays.hpp"
#include "records/projects.hpp"

namespace tessellar::commands {
namespace {

using OptionalText = std::optional<std::string>;

// Runs the work; an exception escaping it is reported with the command's hand-off text, as a failed blocking task.
template <class Work>
auto handed_off(std::string_view failure, Work&& work) -> decltype(work()) {
  // The bodies below pass their whole work in here, so the try also covers resolving the slug. An
  // error that the work returns as a value is not an exception and leaves through the return
  // unchanged, without the failure text. The work must return a std::expected whose error can be
  // made from a string, since the handlers below build one.
  try {
    return work();
  } catch (const std::exception& error) {
    // With the failure text "Unable to load worker overlay" and an exception saying "disk full",
    // the caller reads "Unable to load worker overlay: disk full".
    return std::unexpected(fmt::format("{}: {}", failure, error.what()));
  } catch (...) {
    // A thrown object that is not a std::exception has no text to read, so fixed words stand in
    // for it and the message keeps its shape.
    return std::unexpected(fmt::format("{}: {}", failure, "unknown failure"));
  }
}

// Resolves the slug, then calls the service with it.
template <class Service>
auto for_project(const OptionalText& project_slug, Service&& service) -> decltype(service(std::string())) {
  // An absent slug is passed on as it is; what it stands for is decided by resolve_project_slug,
  // and no default is chosen here.
  auto slug = projects::resolve_project_slug(project_slug);
  // Returning here keeps the service from being called without a resolved slug, so a failed lookup
  // ends an update before its service starts. The error carries its own text and gets no prefix.
  if (!slug) return std::unexpected(std::move(slug.error()));
  return service(*slug);
}

}  // namespace

// The command bodies, shared by the desktop rows below and the remote routes.
namespace project_settings {

// The pattern of the project bodies: handed_off is outermost, for_project runs inside it, and the
// service comes last with the resolved slug. Keep that nesting, or an exception thrown while the
// slug is resolved would escape to the caller.
std::expected<records::ProjectSessionPromptSettings, std::string> get_session_prompt_settings(
    const OptionalText& project_slug) {
  return handed_off("Unable to load session prompt settings", [&] {
    return for_project(project_slug,
                       [](const std::string& slug) { return projects::get_session_prompt_settings(slug); });
  });
}

std::expected<records::ProjectSessionPromptSettings, std::string> update_session_prompt_settings(
    const OptionalText& project_slug, const OptionalText& template_text) {
  // Capturing by reference is sound because handed_off and for_project both call their lambda
  // before they return. If either one put the work off, these references could outlive the
  // arguments they point to.
  return handed_off("Unable to update session prompt settings", [&] {
    return for_project(project_slug, [&](const std::string& slug) {
      // The template stays optional down to the service, so an absent text and an empty one remain
      // different values.
      return projects::update_session_prompt_settings(slug, template_text);
    });
  });
}

std::expected<records::ProjectTaskAutomationSettings, std::string> get_task_automation_settings(
    const OptionalText& project_slug) {
  return handed_off("Unable to load task automation settings", [&] {
    return for_project(project_slug,
                       [](const std::string& slug) { return projects::get_task_automation_settings(slug); });
  });
}

// The switch is a plain bool, unlike the optional texts of the other updates: the caller has to
// state a value and cannot leave it out.
std::expected<records::ProjectTaskAutomationSettings, std::string> update_task_automation_settings(
    const OptionalText& project_slug, bool auto_dispatch_on_blocker_completion) {
  return handed_off("Unable to update task automation settings", [&] {
    return for_project(project_slug, [&](const std::string& slug) {
      return projects::update_task_automation_settings(slug, auto_dispatch_on_blocker_completion);
    });
  });
}

std::expected<records::ProjectSourceControlSettings, std::string> get_project_source_control_settings(
    const OptionalText& project_slug) {
  return handed_off("Unable to load project source control settings", [&] {
    return for_project(project_slug,
                       [](const std::string& slug) { return projects::get_project_source_control_settings(slug); });
  });
}

// The two templates share one type, so a swap would compile and store each in the other's place.
// The order is user name, then email, here, in the service call and in the row.
std::expected<records::ProjectSourceControlSettings, std::string> update_project_source_control_settings(
    const OptionalText& project_slug, const OptionalText& git_user_name_template,
    const OptionalText& git_email_template) {
  return handed_off("Unable to update project source control settings", [&] {
    return for_project(project_slug, [&](const std::string& slug) {
      return projects::update_project_source_control_settings(slug, git_user_name_template, git_email_template);
    });
  });
}

// Two slugs meet here: project_slug is optional and gets resolved, while worker_type and
// worker_slug reach the service exactly as given.
std::expected<records::ProjectWorkerOverlay, std::string> get_worker_overlay(const OptionalText& project_slug,
                                                                             const std::string& worker_type,
                                                                             const std::string& worker_slug) {
  return handed_off("Unable to load worker overlay", [&] {
    return for_project(project_slug, [&](const std::string& slug) {
      return projects::get_worker_overlay(slug, worker_type, worker_slug);
    });
  });
}

std::expected<records::ProjectWorkerOverlay, std::string> update_worker_overlay(const OptionalText& project_slug,
                                                                                const std::string& worker_type,
                                                                                const std::string& worker_slug,
                                                                                const OptionalText& prompt) {
  return handed_off("Unable to update worker overlay", [&] {
    return for_project(project_slug, [&](const std::string& slug) {
      // The slug here is the resolved one, not the project_slug argument, which may be empty.
      return projects::update_worker_overlay(slug, worker_type, worker_slug, prompt);
    });
  });
}

}  // namespace project_settings

namespace app {

// The global pair belongs to no project, so it skips for_project and has only the exception guard
// around the service.
std::expected<records::SourceControlSettings, std::string> get_source_control_settings() {
  return handed_off("Unable to load source control settings", [] { return projects::get_source_control_settings(); });
}

std::expected<records::SourceControlSettings, std::string> update_source_control_settings(
    const OptionalText& git_user_name_template, const OptionalText& git_email_template) {
  // As in the project bodies, an error the service returns keeps its own text; only an exception
  // is prefixed.
  return handed_off("Unable to update source control settings", [&] {
    return projects::update_source_control_settings(git_user_name_template, git_email_template);
  });
}

}  // namespace app

// The rows add no handling of their own: they unpack the arguments and call the bodies above, so
// the remote routes and the desktop get the same results and error texts. Descriptors follow the
// order of the lambda's parameters after the context. The one row without arguments uses
// RunMode::async_no_args, the others async_args.
std::vector<DesktopCommand> project_settings_commands() {
  // Descriptors used by several rows are made once, so that related get and update commands cannot
  // drift apart in their key names.
  const Arg<OptionalText> project_slug{"projectSlug"};
  const Arg<std::string> worker_type{"workerType"};
  const Arg<std::string> worker_slug{"workerSlug"};
  const Arg<OptionalText> user_name{"gitUserNameTemplate"};
  const Arg<OptionalText> email{"gitEmailTemplate"};
  return {
      command(
          "get_session_prompt_settings", RunMode::async_args,
          [](CommandContext&, OptionalText slug) { return project_settings::get_session_prompt_settings(slug); },
          project_slug),
      command(
          "update_session_prompt_settings", RunMode::async_args,
          [](CommandContext&, OptionalText slug, OptionalText text) {
            // The caller sends this text under the key "template", whatever the parameter is
            // called here.
            return project_settings::update_session_prompt_settings(slug, text);
          },
          project_slug, Arg<OptionalText>{"template"}),
      command(
          "get_task_automation_settings", RunMode::async_args,
          [](CommandContext&, OptionalText slug) { return project_settings::get_task_automation_settings(slug); },
          project_slug),
      command(
          "update_task_automation_settings", RunMode::async_args,
          [](CommandContext&, OptionalText slug, bool on) {
            return project_settings::update_task_automation_settings(slug, on);
          },
          project_slug, Arg<bool>{"autoDispatchOnBlockerCompletion"}),
      command("get_source_control_settings", RunMode::async_no_args,
              [](CommandContext&) { return app::get_source_control_settings(); }),
      command(
          "update_source_control_settings", RunMode::async_args,
          [](CommandContext&, OptionalText name, OptionalText mail) {
            // Same keys as the project row below, but without a project slug, so this one changes
            // the global identity.
            return app::update_source_control_settings(name, mail);
          },
          user_name, email),
      command(
          "get_project_source_control_settings", RunMode::async_args,
          [](CommandContext&, OptionalText slug) {
            return project_settings::get_project_source_control_settings(slug);
          },
          project_slug),
      command(
          "update_project_source_control_settings", RunMode::async_args,
          [](CommandContext&, OptionalText slug, OptionalText name, OptionalText mail) {
            return project_settings::update_project_source_control_settings(slug, name, mail);
          },
          project_slug, user_name, email),
      command(
          "get_worker_overlay", RunMode::async_args,
          [](CommandContext&, OptionalText slug, std::string type, std::string worker) {
            return project_settings::get_worker_overlay(slug, type, worker);
          },
          project_slug, worker_type, worker_slug),
      command(
          "update_worker_overlay", RunMode::async_args,
          [](CommandContext&, OptionalText slug, std::string type, std::string worker, OptionalText prompt) {
            // Four of the values are text, so order matters: project, worker type, worker slug,
            // prompt.
            return project_settings::update_worker_overlay(slug, type, worker, prompt);
          },
          project_slug, worker_type, worker_slug, Arg<OptionalText>{"prompt"}),
  };
}

}  // namespace tessellar::commands
