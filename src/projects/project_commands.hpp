#pragma once
// The command bodies of projects and repositories, shared by the desktop rows and the remote routes. Each opens its
// own connection; the changing ones write one app log line and record one domain event.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/projects.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::projects::commands {

std::expected<std::vector<records::ProjectSummary>, std::string> list_projects();
std::expected<records::ProjectDetail, std::string> get_project(std::string_view project_id);
std::expected<std::vector<records::RepositoryRecord>, std::string> list_repositories(
    const std::optional<std::string>& project_id);
std::expected<records::RepositoryRecord, std::string> get_repository(std::string_view repository_id);

std::expected<records::ProjectDetail, std::string> create_project(core::AppState& state,
                                                                  const records::ProjectUpsertInput& input);
std::expected<records::ProjectDetail, std::string> update_project(core::AppState& state, std::string_view project_id,
                                                                  const records::ProjectUpsertInput& input);
// Tears down the live sessions of the project's sessions directory first.
std::expected<records::ProjectDetail, std::string> delete_project(core::AppState& state, std::string_view project_id);
std::expected<records::ProjectDetail, std::string> set_project_default_repository(
    core::AppState& state, std::string_view project_id, const std::optional<std::string>& repository_id);
std::expected<records::RepositoryRecord, std::string> create_repository(core::AppState& state,
                                                                        std::string_view project_id,
                                                                        const records::RepositoryUpsertInput& input);
std::expected<records::RepositoryRecord, std::string> update_repository(core::AppState& state,
                                                                        std::string_view repository_id,
                                                                        const records::RepositoryUpsertInput& input);
std::expected<records::RepositoryRecord, std::string> delete_repository(core::AppState& state,
                                                                        std::string_view repository_id);
std::expected<records::RepositoryRecord, std::string> attach_repository_remote(
    core::AppState& state, std::string_view repository_id, const records::RepositoryRemoteInput& input);

// The session ids of the transcripts in a sessions directory (a missing directory holds none).
std::expected<std::vector<std::string>, std::string> list_session_ids(const std::filesystem::path& sessions_dir);

}  // namespace tessellar::projects::commands
