#pragma once
// The command bodies of projects and repositories, shared by the desktop rows and the remote routes. Each opens its
// own connection; the changing ones write one app log line and record one domain event.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/agents.hpp"
#include "records/projects.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::projects::commands {

core::Outcome<std::vector<records::ProjectSummary>> list_projects();
core::Outcome<records::ProjectDetail> get_project(std::string_view project_id);
core::Outcome<std::vector<records::RepositoryRecord>> list_repositories(const std::optional<std::string>& project_id);
core::Outcome<records::RepositoryRecord> get_repository(std::string_view repository_id);

core::Outcome<records::ProjectDetail> create_project(core::AppState& state, const records::ProjectUpsertInput& input);
// Audited under `actor` (none: the operator).
core::Outcome<records::ProjectDetail> update_project(
    core::AppState& state, std::string_view project_id, const records::ProjectUpsertInput& input,
    const std::optional<records::AuthorizationContext>& actor = std::nullopt);
// Tears down the live sessions of the project's sessions directory first.
core::Outcome<records::ProjectDetail> delete_project(core::AppState& state, std::string_view project_id);
core::Outcome<records::ProjectDetail> set_project_default_repository(core::AppState& state, std::string_view project_id,
                                                                     const std::optional<std::string>& repository_id);
core::Outcome<records::RepositoryRecord> create_repository(core::AppState& state, std::string_view project_id,
                                                           const records::RepositoryUpsertInput& input);
core::Outcome<records::RepositoryRecord> update_repository(core::AppState& state, std::string_view repository_id,
                                                           const records::RepositoryUpsertInput& input);
core::Outcome<records::RepositoryRecord> delete_repository(core::AppState& state, std::string_view repository_id);
core::Outcome<records::RepositoryRecord> attach_repository_remote(core::AppState& state, std::string_view repository_id,
                                                                  const records::RepositoryRemoteInput& input);

// The session ids of the transcripts in a sessions directory (a missing directory holds none).
core::Outcome<std::vector<std::string>> list_session_ids(const std::filesystem::path& sessions_dir);

}  // namespace tessellar::projects::commands
