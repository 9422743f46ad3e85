/*
 * Works out the paths of one session by asking up to three tables in turn and stopping at the
 * first that yields an answer. The transcript is looked up before them, because each answer
 * carries its path. The lane branch goes further than its own row: it also reads the session's
 * active assignment and may call the lane hooks. A failed query ends the search with an error and
 * does not fall through to the next table, while a transcript that isn't found only leaves its
 * field empty.
 */
#include "session_commands/session_debug_info.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/sqlite.hpp"
#include "core/tessellar_paths.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_files.hpp"
#include "pi/session_lookup.hpp"
#include "records/lanes.hpp"
#include "records/sessions.hpp"
#include "session_commands/session_lane_hooks.hpp"
#include "tasks/assignment_reads.hpp"
#include "tasks/task_repositories.hpp"

namespace tessellar::session_commands {
namespace {

namespace fs = std::filesystem;
using core::sqlite::Connection;
using core::sqlite::Statement;
using Info = records::SessionDebugInfo;
template <class T>
using DebugResult = core::Outcome<T>;

// Without a slug, as when a LEFT JOIN matched no project, or without a root directory, the result
// is empty and not an error.
std::optional<std::string> debug_project_dir(const std::optional<std::string>& slug) {
  if (!slug) return std::nullopt;
  auto root = core::default_tessellar_root();
  if (!root) return std::nullopt;
  return core::project_root(*root, *slug).string();
}

// The statement positioned on its one row; none without a row.
DebugResult<std::optional<Statement>> debug_row(const Connection& db, std::string_view sql,
                                                std::string_view session_id) {
  auto statement = TESSELLAR_TRY(db.prepare(sql));
  TESSELLAR_TRY(statement.bind_all(session_id));
  auto step = TESSELLAR_TRY(statement.step());
  if (!step) return std::optional<Statement>();
  // The statement is moved out still standing on its row, so callers read columns at once and must
  // not step it again.
  return std::optional<Statement>(std::move(statement));
}

std::optional<std::string> debug_header_cwd(const std::optional<fs::path>& transcript) {
  if (!transcript) return std::nullopt;
  auto cwd = pi::session_file_header_cwd(*transcript);
  // Three cases count as no directory: the header gave no result, it names no directory, or the
  // name is empty. The caller then falls back to the stored one.
  if (!cwd || !*cwd || (*cwd)->empty()) return std::nullopt;
  return **cwd;
}

}  // namespace

DebugResult<std::optional<Info>> load_session_debug_info(core::AppState& state, const Connection& db,
                                                         std::string_view session_id) {
  std::optional<fs::path> transcript;
  if (auto context = pi::find_session_context_for_session(session_id)) {
    if (auto path = pi::get_session_path(context->sessions_dir, session_id)) transcript = *path;
  }
  const auto session_path = transcript ? std::optional(transcript->string()) : std::nullopt;

  // The LEFT JOINs keep the assignment's row even when its task, repository or project is missing.
  // A session can have several assignments: the latest updated wins, and on equal times the higher
  // id, so a2 beats a1.
  auto lane = debug_row(db,
                        "SELECT a.id, a.task_id, t.project_id, a.runtime_cwd, r.local_path, p.slug FROM "
                        "task_lane_assignments a LEFT JOIN tasks t ON t.id = a.task_id LEFT JOIN repositories r ON "
                        "r.id = t.repository_id LEFT JOIN projects p ON p.id = t.project_id WHERE a.session_id = ?1 "
                        "ORDER BY a.updated_at DESC, a.id DESC LIMIT 1",
                        session_id);
  // Every connection is opened on the migrated schema, so each of these tables is there: a failure is a real one.
  if (!lane) {
    return core::with_context(lane.error(), fmt::format("Unable to load task session debug info {}", session_id));
  }
  if (*lane) {
    const auto& row = **lane;
    const std::string assignment_id = row.column_text(0);
    const std::string task_id = row.column_text(1);
    const std::string project_id = row.column_text(2);
    const auto runtime_cwd = row.column_optional_text(3);
    Info info;
    info.project_root = debug_project_dir(row.column_optional_text(5));
    info.managed_repository_path = row.column_optional_text(4);
    // The working directory of the active assignment when it is the bound one: a lane in its own worktree works
    // there, not in the folder the assignment stores.
    std::optional<std::string> workspace;
    auto active = TESSELLAR_TRY(tasks::assignment_reads::get_active_assignment_for_session(db, session_id));
    // The latest updated row need not be the active assignment. When they differ, workspace stays
    // empty and the row's own runtime_cwd is used below.
    if (active && active->id == assignment_id) {
      if (runtime_cwd && tasks::task_workspace_root_of_worktree(*runtime_cwd)) {
        // A lane in its own worktree stores that worktree: Pi works there, not in the task's workspace above it.
        workspace = runtime_cwd;
      } else {
        auto resolved =
            TESSELLAR_TRY(session_lane_hooks(state).resolve_assignment_workspace_cwd(db, *active, task_id, project_id));
        workspace = std::move(resolved);
      }
    }
    // The two directories can differ. With /w/a stored, /w/b resolved by the hook and no
    // transcript, worktree_path is /w/b while session_cwd is /w/a; a directory in the transcript's
    // header would replace only the latter.
    info.worktree_path = workspace ? workspace : runtime_cwd;
    const auto header = debug_header_cwd(transcript);
    info.session_cwd = header ? header : runtime_cwd;
    info.session_path = session_path;
    return std::optional(std::move(info));
  }

  auto agent = debug_row(db,
                         "SELECT s.runtime_cwd, p.slug FROM agent_runtime_states s LEFT JOIN projects p ON p.id = "
                         "s.project_id WHERE s.main_session_id = ?1 LIMIT 1",
                         session_id);
  if (!agent) {
    return core::with_context(agent.error(), fmt::format("Unable to load agent session debug info {}", session_id));
  }
  if (*agent) {
    Info info;
    info.project_root = debug_project_dir((*agent)->column_optional_text(1));
    // One column fills both fields, and the transcript's header isn't consulted. A NULL leaves
    // both empty, yet the row still ends the search.
    info.worktree_path = info.session_cwd = (*agent)->column_optional_text(0);
    info.session_path = session_path;
    return std::optional(std::move(info));
  }

  auto role = debug_row(db, "SELECT worktree_path FROM role_instances WHERE session_id = ?1 LIMIT 1", session_id);
  if (!role) {
    return core::with_context(role.error(), fmt::format("Unable to load role session debug info {}", session_id));
  }
  if (*role) {
    // Unlike the agent branch, a row with a NULL worktree doesn't answer; control goes on to the
    // transcript alone.
    if (auto worktree = (*role)->column_optional_text(0)) {
      Info info;
      info.worktree_path = info.session_cwd = worktree;
      info.session_path = session_path;
      return std::optional(std::move(info));
    }
  }
  // With no owner, a transcript still gives a result that holds just its path.
  if (!session_path) return std::optional<Info>();
  Info info;
  info.session_path = session_path;
  return std::optional(std::move(info));
}

}  // namespace tessellar::session_commands
