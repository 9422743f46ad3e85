#pragma once
// Where one project's sessions live and run: its sessions directory under the storage root and its working
// directory; and the process-wide registry of the contexts of sessions created in this process.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "pi/pi_environment.hpp"

namespace tessellar::pi {

// Whether two paths name the same place component by component (no file system access).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

struct SessionContext {
  std::filesystem::path project_runtime_root;
  std::string project_slug;
  std::filesystem::path storage_root;
  std::filesystem::path sessions_dir;
  friend bool operator==(const SessionContext&, const SessionContext&) = default;
};

struct RegisteredSessionContext {
  SessionContext context;
  std::filesystem::path session_path;
};

// Each lookup that reads the database comes in two forms: on the caller's connection (inside its unit of work, so
// that a command holds one connection and sees its own writes), and on one of its own opened for it.
core::Outcome<SessionContext> detect_session_context(const std::optional<std::string>& project_slug);
core::Outcome<SessionContext> detect_session_context(const core::sqlite::Connection& db,
                                                     const std::optional<std::string>& project_slug);
core::Outcome<SessionContext> session_context_for_project_id(std::string_view project_id);
core::Outcome<SessionContext> session_context_for_project_id(const core::sqlite::Connection& db,
                                                             std::string_view project_id);
std::optional<SessionContext> session_context_for_session_dir(const std::filesystem::path& dir);
std::optional<SessionContext> session_context_for_session_dir(const core::sqlite::Connection& db,
                                                              const std::filesystem::path& dir);
core::Outcome<std::vector<SessionContext>> all_session_contexts();
void register_session_context(std::string_view session_id, const std::filesystem::path& cwd,
                              const std::filesystem::path& sessions_dir, const std::filesystem::path& session_path);
std::optional<RegisteredSessionContext> registered_session_context(std::string_view session_id);
// Fails with `not_found` when the session has no row or its row names no project or context.
core::Outcome<SessionContext> find_session_context_for_session(std::string_view session_id);
core::Outcome<SessionContext> find_session_context_for_session(const core::sqlite::Connection& db,
                                                               std::string_view session_id);

core::Outcome<void> apply_pi_agent_environment(ChildCommand& command, const std::filesystem::path& agent_dir);
core::Outcome<void> apply_tessellar_pi_environment(ChildCommand& command);
core::Outcome<std::string> tessellar_pi_agent_dir_display();

}  // namespace tessellar::pi
