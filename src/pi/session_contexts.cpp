#include "pi/session_contexts.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "core/database.hpp"
#include "core/tessellar_paths.hpp"
#include "json/writer.hpp"
#include "platform/environment.hpp"
#include "projects/projects.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, RegisteredSessionContext, std::less<>> entries;
};

Registry& registry() {
  static Registry* instance = new Registry();  // lives until exit
  return *instance;
}

// A connection to the storage root's own database (the root may change between calls in one process).
core::Outcome<core::sqlite::Connection> open_database() {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return core::open_connection_at(core::database_file_path(root));
}

std::optional<std::string> utf8_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !json::valid_utf8(name.data(), name.data() + name.size())) return std::nullopt;
  return name;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

namespace {

// The context of a project by its slug (or the default one), reading the database only where the environment does not
// say: through `database`, which opens its connection at its first use or lends the caller's.
template <class Database>
core::Outcome<SessionContext> detect_with(const std::optional<std::string>& project_slug, Database&& database) {
  const auto project_root_env = platform::env_text("TESSELLAR_PROJECT_ROOT");
  std::string slug;
  if (project_slug) {
    slug = core::sanitize_slug(*project_slug);
  } else if (project_root_env) {
    slug = core::infer_project_slug(*project_root_env);
  } else if (auto checkout = core::discover_dev_checkout_root()) {
    slug = core::infer_project_slug(*checkout);
  } else {
    auto conn = TESSELLAR_TRY(database());
    auto found = TESSELLAR_TRY(projects::resolve_default_project_slug(*conn));
    slug = found ? core::sanitize_slug(*found) : std::string("tessellar");
  }

  fs::path runtime_root;
  if (project_root_env) {
    runtime_root = *project_root_env;
  } else {
    auto conn = TESSELLAR_TRY(database());
    auto found = TESSELLAR_TRY(projects::resolve_project_runtime_root(*conn, slug));
    runtime_root = found;
  }

  auto storage_root = TESSELLAR_TRY(core::default_tessellar_root());
  const fs::path sessions_dir = core::project_root(storage_root, slug) / "sessions";
  std::error_code ec;
  fs::create_directories(sessions_dir, ec);
  if (ec) return core::failure("Unable to create session directory " + sessions_dir.string() + ": " + ec.message());
  return SessionContext{runtime_root, slug, storage_root, sessions_dir};
}

auto lent(const core::sqlite::Connection& db) {
  return [&db]() -> core::Outcome<const core::sqlite::Connection*> { return &db; };
}

}  // namespace

core::Outcome<SessionContext> detect_session_context(const std::optional<std::string>& project_slug) {
  std::optional<core::sqlite::Connection> db;
  return detect_with(project_slug, [&]() -> core::Outcome<const core::sqlite::Connection*> {
    if (!db) {
      auto opened = TESSELLAR_TRY(open_database());
      db = std::move(opened);
    }
    return &*db;
  });
}

core::Outcome<SessionContext> detect_session_context(const core::sqlite::Connection& db,
                                                     const std::optional<std::string>& project_slug) {
  return detect_with(project_slug, lent(db));
}

core::Outcome<SessionContext> session_context_for_project_id(std::string_view project_id) {
  auto db = TESSELLAR_TRY(open_database());
  return session_context_for_project_id(db, project_id);
}

core::Outcome<SessionContext> session_context_for_project_id(const core::sqlite::Connection& db,
                                                             std::string_view project_id) {
  auto project = TESSELLAR_TRY(projects::get_project(db, project_id));
  return detect_session_context(db, project.slug);
}

namespace {

template <class Detect>
std::optional<SessionContext> context_for_session_dir(const fs::path& dir, Detect&& detect) {
  if (dir.filename() != "sessions") return std::nullopt;
  const fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return std::nullopt;
  auto name = utf8_name(parent);
  if (!name) return std::nullopt;
  auto context = detect(*name);
  if (!context || !same_path(context->sessions_dir, dir)) return std::nullopt;
  return *context;
}

}  // namespace

std::optional<SessionContext> session_context_for_session_dir(const fs::path& dir) {
  return context_for_session_dir(dir, [](const std::string& slug) { return detect_session_context(slug); });
}

std::optional<SessionContext> session_context_for_session_dir(const core::sqlite::Connection& db, const fs::path& dir) {
  return context_for_session_dir(dir, [&db](const std::string& slug) { return detect_session_context(db, slug); });
}

core::Outcome<std::vector<SessionContext>> all_session_contexts() {
  std::vector<std::string> slugs;
  {
    auto db = TESSELLAR_TRY(open_database());
    auto listed = TESSELLAR_TRY(projects::list_projects(db));
    for (auto& project : listed) slugs.push_back(std::move(project.slug));
  }
  std::vector<SessionContext> contexts;
  std::set<std::string> seen;
  for (const auto& slug : slugs) {
    auto context = TESSELLAR_TRY(detect_session_context(slug));
    if (seen.insert(context.sessions_dir.string()).second) contexts.push_back(std::move(context));
  }
  return contexts;
}

void register_session_context(std::string_view session_id, const fs::path& cwd, const fs::path& sessions_dir,
                              const fs::path& session_path) {
  SessionContext context;
  context.project_runtime_root = cwd;
  const fs::path project_dir = sessions_dir.parent_path();
  if (auto name = project_dir.empty() ? std::nullopt : utf8_name(project_dir)) {
    context.project_slug = core::sanitize_slug(*name);
  } else {
    context.project_slug = core::infer_project_slug(cwd);
  }
  if (auto root = core::default_tessellar_root()) {
    context.storage_root = *root;
  } else {
    const fs::path above = project_dir.parent_path().parent_path();
    context.storage_root = above.empty() ? sessions_dir : above;
  }
  context.sessions_dir = sessions_dir;
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.entries.insert_or_assign(std::string(session_id), RegisteredSessionContext{context, session_path});
}

std::optional<RegisteredSessionContext> registered_session_context(std::string_view session_id) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.entries.find(session_id);
  if (it == reg.entries.end()) return std::nullopt;
  return it->second;
}

core::Outcome<SessionContext> find_session_context_for_session(std::string_view session_id) {
  auto db = TESSELLAR_TRY(open_database());
  return find_session_context_for_session(db, session_id);
}

core::Outcome<SessionContext> find_session_context_for_session(const core::sqlite::Connection& db,
                                                               std::string_view session_id) {
  struct Row {
    std::string session_path;
    std::optional<std::string> project_id;
    std::optional<std::string> project_slug;
  };
  std::optional<Row> row;
  {
    auto statement = TESSELLAR_TRY(
        db.prepare("SELECT CASE WHEN s.session_path = '' THEN COALESCE(s.transcript_path, '') ELSE s.session_path END, "
                   "s.project_id, p.slug FROM sessions s LEFT JOIN projects p ON p.id = s.project_id WHERE s.id = ?1"));
    TESSELLAR_TRY(statement.bind(1, session_id));
    auto step = TESSELLAR_TRY(statement.step());
    if (step) {
      Row found;
      found.session_path = statement.column_text(0);
      if (!statement.is_null(1)) found.project_id = statement.column_text(1);
      if (!statement.is_null(2)) found.project_slug = statement.column_text(2);
      row = std::move(found);
    }
  }
  const auto registered = registered_session_context(session_id);
  if (!row) {
    if (registered) return registered->context;
    return core::failure(core::FailureCode::not_found,
                         "Session " + std::string(session_id) +
                             " was not found in canonical session rows; run explicit session reconciliation to "
                             "inspect legacy drift");
  }
  if (row->project_slug) {
    if (auto context = detect_session_context(db, *row->project_slug)) return *context;
  }
  const fs::path session_path(row->session_path);
  if (session_path.has_parent_path()) {
    if (auto context = session_context_for_session_dir(db, session_path.parent_path())) return *context;
  }
  if (row->project_id) return session_context_for_project_id(db, *row->project_id);
  if (registered) return registered->context;
  return core::failure(core::FailureCode::stale,
                       "Session " + std::string(session_id) +
                           " is missing canonical project/context metadata; run explicit session reconciliation to "
                           "repair it");
}

core::Outcome<void> apply_pi_agent_environment(ChildCommand& command, const fs::path& agent_dir) {
  std::error_code ec;
  fs::create_directories(agent_dir, ec);
  if (ec) {
    return core::failure("Unable to create Tessellar Pi agent directory " + agent_dir.string() + ": " + ec.message());
  }
  fs::permissions(agent_dir, fs::perms::owner_all, fs::perm_options::replace, ec);  // a failure here is ignored
  command.set_env("PI_CODING_AGENT_DIR", agent_dir.string());
  return {};
}

core::Outcome<void> apply_tessellar_pi_environment(ChildCommand& command) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return apply_pi_agent_environment(command, core::pi_agent_dir(root));
}

core::Outcome<std::string> tessellar_pi_agent_dir_display() {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return core::pi_agent_dir(root).string();
}

}  // namespace tessellar::pi
