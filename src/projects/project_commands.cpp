/*
 * Runs the project and repository commands on top of the service functions in svc. Reads go
 * through read_with, which turns a thrown exception into a failure under the command's own text.
 * Changes open a connection, call the service and hand its outcome to announced, which on success
 * writes a log line, records a domain event on that same connection and passes the record on.
 * Deleting a project first tears down the sessions found in its directory.
 */
#include "projects/project_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/domain_events.hpp"
#include "core/session_handles.hpp"
#include "core/tessellar_paths.hpp"
#include "json/tree_text.hpp"
#include "projects/projects.hpp"
#include "projects/repositories.hpp"

namespace tessellar::projects::commands {
namespace svc = ::tessellar::projects;
namespace fs = std::filesystem;

namespace {

core::Outcome<core::sqlite::Connection> open_database() {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return core::open_connection_at(core::database_file_path(root));
}

// A reading body: its own connection, and a failure of the work itself reported under the command's own text.
template <class F>
auto read_with(std::string_view failure_prefix, F&& work) -> decltype(work(std::declval<core::sqlite::Connection&>())) {
  // Only thrown errors get the prefix, as in "Unable to list projects: ...". A failure that work
  // returns as its outcome is passed on unchanged.
  try {
    auto db = TESSELLAR_TRY(open_database());
    // The connection dies when this returns, so the result must own its data and not point into
    // the connection.
    return work(db);
  } catch (const std::exception& error) {
    return core::failure(fmt::format("{}: {}", failure_prefix, error.what()));
  } catch (...) {
    return core::failure(fmt::format("{}: unknown failure", failure_prefix));
  }
}

// The order in the braces counts: project, topic, entity type, entity id, payload. The first four
// are all strings, so a swap would still compile.
void record(const core::sqlite::Connection& db, std::string_view project_id, std::string_view topic,
            std::string_view entity_type, std::string_view entity_id, nlohmann::json payload) {
  core::record_change_event(db, {std::string(project_id), std::string(topic), std::string(entity_type),
                                 std::string(entity_id), json::JsonValue(std::move(payload))});
}

// Takes the project by value and gives it back, so that announced can return it in one step. The
// topic goes both to the log and to the event.
records::ProjectDetail announce_project(core::AppState& state, const core::sqlite::Connection& db,
                                        records::ProjectDetail project, std::string_view topic,
                                        std::string_view message_format) {
  // The format arrives as a variable, so fmt checks it only at run time. It gets one argument, the
  // id: "Created project {}" with id p1 gives "Created project p1", while a second {} would throw
  // after the change was already made.
  state.log("info", topic, fmt::format(fmt::runtime(message_format), project.id));
  record(
      db, project.id, topic, "project", project.id,
      {{"projectId", project.id}, {"slug", project.slug}, {"name", project.name}, {"taskPrefix", project.task_prefix}});
  return project;
}

records::RepositoryRecord announce_repository(core::AppState& state, const core::sqlite::Connection& db,
                                              records::RepositoryRecord repository, std::string_view topic,
                                              std::string_view message_format) {
  state.log("info", topic, fmt::format(fmt::runtime(message_format), repository.id));
  record(db, repository.project_id, topic, "repository", repository.id,
         {{"repositoryId", repository.id}, {"projectId", repository.project_id}, {"name", repository.name}});
  return repository;
}

// Ties a service result to its announcement. The service call is an argument, so it has finished
// before anything is logged. R is meant to be a project or a repository; any type other than
// ProjectDetail takes the repository branch.
template <class R>
core::Outcome<R> announced(core::Outcome<R> outcome, core::AppState& state, const core::sqlite::Connection& db,
                           std::string_view topic, std::string_view message_format) {
  // A failed change is returned untouched, with no log line and no event.
  if (!outcome) return outcome;
  if constexpr (std::is_same_v<R, records::ProjectDetail>) {
    return announce_project(state, db, std::move(*outcome), topic, message_format);
  } else {
    return announce_repository(state, db, std::move(*outcome), topic, message_format);
  }
}

}  // namespace

// Takes the id from the first line of each .jsonl file if that line is a session header:
// {"type":"session","id":"s1"} gives s1, while a first line of another type skips the file. An id
// found in two files is returned twice.
core::Outcome<std::vector<std::string>> list_session_ids(const fs::path& sessions_dir) {
  std::error_code ec;
  if (!fs::exists(sessions_dir, ec)) return std::vector<std::string>{};
  fs::directory_iterator entries(sessions_dir, ec);
  if (ec)
    return core::failure(fmt::format("Unable to read session directory {}: {}", sessions_dir.string(), ec.message()));
  std::vector<fs::path> files;
  for (auto end = fs::directory_iterator(); entries != end; entries.increment(ec)) {
    if (ec) return core::failure(fmt::format("Unable to inspect session directory entry: {}", ec.message()));
    const fs::path& path = entries->path();
    if (path.extension() != ".jsonl" || !entries->is_regular_file(ec)) continue;
    files.push_back(path);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. This one reports the error instead of returning a partial list.
  if (ec) return core::failure(fmt::format("Unable to inspect session directory entry: {}", ec.message()));
  // Directory order is unspecified; sorting by path makes the order of the ids repeatable.
  std::sort(files.begin(), files.end());

  std::vector<std::string> ids;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::string header;
    // An empty or unreadable file has no first line and is skipped, not reported. The checks below
    // treat broken or unrelated headers the same way.
    if (!std::getline(in, header)) continue;
    const auto line = json::parse_tree_or_discarded(header);
    if (!line.is_object()) continue;
    const auto type = line.find("type");
    const auto id = line.find("id");
    // The end checks must come before the dereferences. A numeric id fails is_string, so get is
    // not called on it.
    if (type == line.end() || *type != "session" || id == line.end() || !id->is_string()) continue;
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

// ---- reading ------------------------------------------------------------------------------------------------------

core::Outcome<std::vector<records::ProjectSummary>> list_projects() {
  return read_with("Unable to list projects", [](core::sqlite::Connection& db) { return svc::list_projects(db); });
}

core::Outcome<records::ProjectDetail> get_project(std::string_view project_id) {
  return read_with("Unable to load project detail",
                   [&](core::sqlite::Connection& db) { return svc::get_project(db, project_id); });
}

core::Outcome<std::vector<records::RepositoryRecord>> list_repositories(const std::optional<std::string>& project_id) {
  return read_with("Unable to list repositories",
                   [&](core::sqlite::Connection& db) { return svc::list_repositories(db, project_id); });
}

core::Outcome<records::RepositoryRecord> get_repository(std::string_view repository_id) {
  return read_with("Unable to load repository",
                   [&](core::sqlite::Connection& db) { return svc::get_repository(db, repository_id); });
}

// ---- changes ------------------------------------------------------------------------------------------------------

core::Outcome<records::ProjectDetail> create_project(core::AppState& state, const records::ProjectUpsertInput& input) {
  auto db = TESSELLAR_TRY(open_database());
  return announced(svc::create_project(db, input), state, db, "project.created", "Created project {}");
}

core::Outcome<records::ProjectDetail> update_project(core::AppState& state, std::string_view project_id,
                                                     const records::ProjectUpsertInput& input,
                                                     const std::optional<records::AuthorizationContext>& actor) {
  auto db = TESSELLAR_TRY(open_database());
  auto updated =
      announced(svc::update_project(db, project_id, input), state, db, "project.updated", "Updated project {}");
  // The audit entry takes its id from the updated record, so it needs a successful outcome; a
  // failed update writes none here.
  if (updated)
    state.log_authorized_action("auth.audit", "update_project", actor, "projects.update", updated->id, "success");
  return updated;
}

// Works in the order look up, tear down, delete. A failure in the session loop ends the command
// with the project still in place.
core::Outcome<records::ProjectDetail> delete_project(core::AppState& state, std::string_view project_id) {
  auto db = TESSELLAR_TRY(open_database());
  // Loaded first because the slug names the sessions directory, and because an unknown project
  // must stop here before any session is touched.
  auto project = svc::get_project(db, project_id);
  if (!project) return std::unexpected(project.error());
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  auto sessions = TESSELLAR_TRY(list_session_ids(core::project_session_dir(root, project->slug)));

  // Sessions torn down here stay torn down even when a later step fails.
  for (const auto& session_id : sessions) {
    // Takes the runtime out of the shared state first, then stops its process. An id without a
    // runtime goes straight on to the tracking step.
    auto runtime = TESSELLAR_TRY(state.remove_session_runtime(session_id));
    if (runtime) {
      runtime->teardown_process();
      runtime.reset();
    }
    TESSELLAR_TRY(state.clear_session_tracking(session_id));
  }
  // The event is built from the project that the deletion returns, as are its slug and name.
  return announced(svc::delete_project(db, project_id), state, db, "project.deleted", "Deleted project {}");
}

// Publishes the same topic and payload fields as update_project; only the log text tells the two
// apart.
core::Outcome<records::ProjectDetail> set_project_default_repository(core::AppState& state, std::string_view project_id,
                                                                     const std::optional<std::string>& repository_id) {
  auto db = TESSELLAR_TRY(open_database());
  return announced(svc::set_project_default_repository(db, project_id, repository_id), state, db, "project.updated",
                   "Updated default repository for project {}");
}

core::Outcome<records::RepositoryRecord> create_repository(core::AppState& state, std::string_view project_id,
                                                           const records::RepositoryUpsertInput& input) {
  auto db = TESSELLAR_TRY(open_database());
  return announced(svc::create_repository(db, project_id, input), state, db, "repository.created",
                   "Created repository {}");
}

core::Outcome<records::RepositoryRecord> update_repository(core::AppState& state, std::string_view repository_id,
                                                           const records::RepositoryUpsertInput& input) {
  auto db = TESSELLAR_TRY(open_database());
  return announced(svc::update_repository(db, repository_id, input), state, db, "repository.updated",
                   "Updated repository {}");
}

core::Outcome<records::RepositoryRecord> delete_repository(core::AppState& state, std::string_view repository_id) {
  auto db = TESSELLAR_TRY(open_database());
  return announced(svc::delete_repository(db, repository_id), state, db, "repository.deleted", "Deleted repository {}");
}

// A new remote counts as a change of the repository, hence repository.updated and not a topic of
// its own.
core::Outcome<records::RepositoryRecord> attach_repository_remote(core::AppState& state, std::string_view repository_id,
                                                                  const records::RepositoryRemoteInput& input) {
  auto db = TESSELLAR_TRY(open_database());
  return announced(svc::attach_repository_remote(db, repository_id, input), state, db, "repository.updated",
                   "Attached remote for repository {}");
}

}  // namespace tessellar::projects::commands
