// Dependencies, file references, a task's repositories, its pull-request view and the file viewer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/task_status_sql.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/task_command_frame.hpp"
#include "tasks/task_commands.hpp"
#include "tasks/task_dependencies.hpp"
#include "tasks/task_file_references.hpp"
#include "tasks/task_pull_requests.hpp"
#include "tasks/task_repositories.hpp"
#include "tasks/task_views.hpp"

namespace tessellar::tasks::commands {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Connection;

// The blocked task and its parent chain, then the blocker.
Result<std::vector<std::string>> dependency_refresh_ids(const Connection& db,
                                                        const records::TaskDependency& dependency) {
  auto ids = TESSELLAR_TRY(collect_task_refresh_ids(db, dependency.blocked_task_id));
  ids.push_back(dependency.blocker_task_id);
  return unique_task_ids(ids);
}

// The refresh ids, or the two tasks alone when they cannot be read (reported): the dependency is stored either way.
std::vector<std::string> dependency_refresh_ids_reported(core::AppState& state, const Connection& db,
                                                         std::string_view command,
                                                         const records::TaskDependency& dependency) {
  auto ids = dependency_refresh_ids(db, dependency);
  if (ids) return *ids;
  report_follow_on_failure(state, command, dependency.id, "collecting the tasks to refresh", ids.error().text);
  return unique_task_ids({dependency.blocked_task_id, dependency.blocker_task_id});
}

// A read of the task's own rows against its workspace as the review sees it.
template <class Read>
auto with_task_workspace(const std::string& task_id, Read read)
    -> decltype(read(std::declval<const Connection&>(), task_id, std::optional<std::string>())) {
  auto db = TESSELLAR_TRY(core::open_connection());
  TESSELLAR_TRY(get_task_lane_state(db, task_id));
  const auto workspace = TESSELLAR_TRY(task_review_workspace(db, task_id));
  return read(db, task_id, workspace);
}

void announce_file_reference(const core::AppHandle& app, const Connection& db,
                             const records::TaskFileReference& reference, std::string_view action,
                             std::string_view topic, std::string_view reason, std::string_view object,
                             const std::string& message) {
  app.state().log("info", reason, message);
  audit_task_action(app.state(), action, object);
  if (auto task = get_task(db, reference.task_id)) {
    record_task_domain_event(db, topic, *task,
                             task_part_payload(reference.task_id, {{"referenceId", reference.id},
                                                                   {"relativePath", reference.relative_path}}));
  }
  commands::emit_task_change(app, reason, {reference.task_id});
}

// ---- the file viewer's roots

Result<std::vector<std::string>> column_texts(const Connection& db, std::string_view sql) {
  auto stmt = TESSELLAR_TRY(db.prepare(sql));
  std::vector<std::string> out;
  while (true) {
    auto row = TESSELLAR_TRY(stmt.step());
    if (!row) return out;
    out.push_back(stmt.column_text(0));
  }
}

// Every directory that file references resolve into, in canonical form: each repository's checkout and the "repos"
// folder of each open task's workspace, as its review sees it. Ones that do not exist are left out.
Result<std::vector<fs::path>> file_content_roots() {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto checkouts = TESSELLAR_TRY(column_texts(db, "SELECT local_path FROM repositories WHERE local_path IS NOT NULL"));
  static const std::string worked_tasks = fmt::format(
      "SELECT DISTINCT a.task_id FROM task_lane_assignments a JOIN tasks t ON t.id = a.task_id WHERE "
      "a.runtime_cwd IS NOT NULL AND t.status NOT IN {}",
      core::task_status_sql::finished_list());
  for (const auto& task_id : TESSELLAR_TRY(column_texts(db, worked_tasks)))
    if (auto workspace = TESSELLAR_TRY(task_review_workspace(db, task_id)))
      checkouts.push_back(task_repositories_root(*workspace));
  std::vector<fs::path> roots;
  for (const auto& text : checkouts) {
    if (text.empty()) continue;
    std::error_code ec;
    auto canonical = fs::canonical(fs::path(text), ec);
    if (!ec) roots.push_back(std::move(canonical));
  }
  return roots;
}

bool is_git_folder_name(const fs::path& part) {
  const std::string name = part.string();
  return name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
         (name[3] | 0x20) == 't';
}

// Inside one of the roots, and nothing below that root is a ".git".
bool servable(const fs::path& real, const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    if (!platform::path_lies_within(real, root)) continue;
    bool in_git = false;
    for (const auto& part : real.lexically_relative(root)) in_git = in_git || is_git_folder_name(part);
    if (!in_git) return true;
  }
  return false;
}

std::optional<fs::path> opened_real_path(int fd) {
  char target[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  return fs::path(std::string(target, static_cast<std::size_t>(length)));
}

}  // namespace

// ---- dependencies -----------------------------------------------------------------------------------------------

Result<records::TaskDependency> add_task_dependency(const core::AppHandle& app, const std::string& blocker_task_id,
                                                    const std::string& blocked_task_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto dependency = TESSELLAR_TRY(tasks::add_task_dependency(db, blocker_task_id, blocked_task_id));
  core::AppState& state = app.state();
  const auto ids = dependency_refresh_ids_reported(state, db, "add_task_dependency", dependency);
  const auto changed =
      cleanup_blocked_tasks(app, db, "add_task_dependency", dependency.id, ids, "task.dependency.blocked");
  state.log("info", "task.dependency.added",
            fmt::format("Added dependency {} -> {}", blocker_task_id, blocked_task_id));
  audit_task_action(state, "add_task_dependency", dependency.id);
  commands::emit_task_change(app, "task.dependency.added", ids);
  if (std::find(changed.begin(), changed.end(), dependency.blocked_task_id) != changed.end()) {
    commands::emit_task_change(app, "task.dependency.blocked", ids);
  }
  return dependency;
}

Result<records::TaskDependency> remove_task_dependency(const core::AppHandle& app, const std::string& dependency_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto dependency = TESSELLAR_TRY(tasks::remove_task_dependency(db, dependency_id));
  core::AppState& state = app.state();
  const auto ids = dependency_refresh_ids_reported(state, db, "remove_task_dependency", dependency);
  cleanup_blocked_tasks(app, db, "remove_task_dependency", dependency_id, ids, "task.blocked.runtime_cleared");
  state.log("info", "task.dependency.removed", fmt::format("Removed dependency {}", dependency_id));
  audit_task_action(state, "remove_task_dependency", dependency_id);
  commands::emit_task_change(app, "task.dependency.removed", ids);
  request_dispatcher_check_after_task_change(app, db, "task.dependency.removed", ids);
  return dependency;
}

// ---- file references --------------------------------------------------------------------------------------------

Result<records::TaskFileReference> add_task_file_reference(const core::AppHandle& app, const std::string& task_id,
                                                           const records::TaskFileReferenceInput& input) {
  auto db = TESSELLAR_TRY(core::open_connection());
  bool added = false;
  auto reference = TESSELLAR_TRY(tasks::add_task_file_reference(db, task_id, input, &added));
  // A repeated add changed nothing: nothing to log, record or announce.
  if (!added) return reference;
  announce_file_reference(app, db, reference, "add_task_file_reference", "task.file_reference_added",
                          "task.file_reference.added", reference.id,
                          fmt::format("Added file reference {} to task {}", reference.id, task_id));
  return reference;
}

Result<records::TaskFileReference> remove_task_file_reference(const core::AppHandle& app,
                                                              const std::string& reference_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  auto reference = TESSELLAR_TRY(tasks::remove_task_file_reference(db, reference_id));
  announce_file_reference(app, db, reference, "remove_task_file_reference", "task.file_reference_removed",
                          "task.file_reference.removed", reference_id,
                          fmt::format("Removed file reference {}", reference_id));
  return reference;
}

Result<std::vector<records::TaskFileReference>> list_task_file_references(const std::string& task_id) {
  return with_task_workspace(task_id, load_task_file_references);
}

Result<records::TaskFileReference> set_default_task_file_reference(const std::string& reference_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return set_task_file_reference_default(db, reference_id);
}

// ---- repositories and the pull-request view ---------------------------------------------------------------------

Result<std::vector<records::TaskRepository>> list_task_repositories(const std::string& task_id) {
  return with_task_workspace(task_id, load_task_repositories);
}

Result<records::TaskPullRequestDetail> get_task_pull_request(const std::string& task_id) {
  auto db = TESSELLAR_TRY(core::open_connection());
  return tasks::get_task_pull_request(db, task_id);
}

// ---- the file viewer --------------------------------------------------------------------------------------------

Result<std::string> get_task_file_content(const std::string& path, std::optional<std::uint64_t> max_bytes) {
  const auto missing = [&] {
    return core::failure(core::FailureCode::not_found, fmt::format("File does not exist: {}", path));
  };
  const auto unreadable = [](int error, core::FailureCode code = core::FailureCode::failed) {
    return core::failure(code, fmt::format("Unable to read file: {}", std::strerror(error)));
  };
  // A relative path would be read against wherever this process happens to run.
  if (!path.starts_with('/')) return missing();
  // Opened before anything is checked, so the checks below are about the very file that is read. Non-blocking, so a
  // named pipe cannot hold the call; it is refused as not a regular file.
  // A name that is not UTF-8 comes as git quotes it.
  const std::string on_disk = git_name_on_disk(path);
  platform::FileDescriptor file(::open(on_disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) return missing();
  const auto real = opened_real_path(file.get());
  if (!real) return missing();
  auto roots = TESSELLAR_TRY(file_content_roots());
  if (!servable(*real, roots)) return missing();

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return unreadable(errno);
  if (S_ISDIR(info.st_mode)) return unreadable(EISDIR, core::FailureCode::invalid);
  if (!S_ISREG(info.st_mode)) return unreadable(EINVAL, core::FailureCode::invalid);
  const auto too_large = [&] {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unable to read file: File is larger than {} bytes", *max_bytes));
  };
  if (max_bytes && static_cast<std::uint64_t>(info.st_size) > *max_bytes) return too_large();
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same cap.
    if (max_bytes && text.size() > *max_bytes) return too_large();
  }
  // Binary as git judges it (a NUL near the start) as well as bytes that are not UTF-8: the pull request's diff of
  // the same file says "Binary files ... differ".
  if (looks_binary_to_git(text) || !json::valid_utf8(text.data(), text.data() + text.size())) {
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unable to read file: it is a binary file of {}, not UTF-8 text",
                                     text.size() == 1 ? std::string("1 byte") : fmt::format("{} bytes", text.size())));
  }
  return text;
}

}  // namespace tessellar::tasks::commands
