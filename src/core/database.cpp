#include "core/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/migrations.hpp"
#include "core/tessellar_paths.hpp"
#include "platform/environment.hpp"

namespace tessellar::core {

using sqlite::Connection;

namespace {

// How long a connection waits for another's write lock before its statement fails as `locked`;
// TESSELLAR_DATABASE_BUSY_TIMEOUT_MS shortens it for tests.
int busy_timeout_ms() {
  static const int milliseconds = [] {
    if (const auto value = platform::env_text("TESSELLAR_DATABASE_BUSY_TIMEOUT_MS")) {
      const int given = std::atoi(value->c_str());
      if (given > 0) return given;
    }
    return 60'000;
  }();
  return milliseconds;
}

// What the storage root was resolved from: TESSELLAR_STORAGE_ROOT, or else HOME. Read without allocating, so that a
// borrow can tell the root is the same one without resolving it again.
struct RootSpelling {
  std::optional<std::string> storage_root;  // set and not empty
  std::optional<std::string> home;          // when there is no storage root
  bool operator==(const RootSpelling&) const = default;
};

RootSpelling root_spelling() {
  RootSpelling spelling;
  if (const char* root = std::getenv("TESSELLAR_STORAGE_ROOT"); root != nullptr && *root != '\0') {
    spelling.storage_root.emplace(root);
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    spelling.home.emplace(home);
  }
  return spelling;
}

bool spelled_as(const RootSpelling& spelling) {
  const char* root = std::getenv("TESSELLAR_STORAGE_ROOT");
  if (root != nullptr && *root != '\0') return spelling.storage_root && *spelling.storage_root == root;
  if (spelling.storage_root) return false;
  const char* home = std::getenv("HOME");
  return home != nullptr && spelling.home && *spelling.home == home;
}

// The database of the last successful initialisation and what its root was resolved from; replaced (never freed)
// when another root is initialised, read without a lock.
struct KeptDatabase {
  std::filesystem::path path;
  std::string file;  // the path's text, as the warm pool keys it
  RootSpelling spelling;
  // A relative storage root moves with the working directory: its spelling alone does not name the same root.
  bool spelling_names_root = false;
};
std::atomic<const KeptDatabase*> kept_database{nullptr};

struct InitLock {
  std::mutex mutex;
  bool broken = false;  // an earlier holder left by an exception
};
// The registries of the open path are never destroyed, as the warm pool is not: threads of the process open the
// store up to its last moment, after the statics' destructors have run.
InitLock& database_init_lock() {
  static auto* lock = new InitLock();
  return *lock;
}

// Marks the flag when the scope is left by an exception.
class BreakOnThrow {
 public:
  explicit BreakOnThrow(bool& flag) : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  ~BreakOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) flag_ = true;
  }
  BreakOnThrow(const BreakOnThrow&) = delete;
  BreakOnThrow& operator=(const BreakOnThrow&) = delete;

 private:
  bool& flag_;
  int exceptions_;
};

// Files this process has already brought up to date, by resolved path. One migration per file per process: later
// openers only open, so a caller holding a write transaction on another connection is never made to wait.
struct MigratedFile {
  std::mutex mutex;
  std::atomic<bool> migrated{false};
  // The file as it was when last found migrated: the next open of the same path with the same file skips resolving
  // the path again. Two halves that may be read torn; a torn pair only sends an open down the full path.
  std::atomic<std::uint64_t> device{0};
  std::atomic<std::uint64_t> inode{0};
};

std::string file_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal().string() : resolved.string();
}

struct MigratedRegistry {
  std::mutex mutex;
  // By resolved path, and by each spelling seen, which names the entry its file resolved to when last opened.
  std::map<std::string, std::shared_ptr<MigratedFile>> by_key;
  std::map<std::string, std::shared_ptr<MigratedFile>, std::less<>> by_spelling;
};
MigratedRegistry& migrated_registry() {
  static auto* registry = new MigratedRegistry();
  return *registry;
}

std::shared_ptr<MigratedFile> migrated_file(const std::filesystem::path& path) {
  const std::string key = file_key(path);
  auto& registry = migrated_registry();
  std::lock_guard lock(registry.mutex);
  auto& entry = registry.by_key[key];
  if (!entry) entry = std::make_shared<MigratedFile>();
  registry.by_spelling[path.native()] = entry;
  return entry;
}

// The entry this spelling resolved to last time, without resolving it again; none the first time.
std::shared_ptr<MigratedFile> known_file(const std::filesystem::path& path) {
  auto& registry = migrated_registry();
  std::lock_guard lock(registry.mutex);
  const auto found = registry.by_spelling.find(path.native());
  return found == registry.by_spelling.end() ? nullptr : found->second;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// SQLite makes a new database file (and its -wal and -shm files, which copy its mode) under the umask: made here
// first, it is the owner's only.
void create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Warm connections, kept between units of work: opening one re-reads the whole schema each time. Few are kept over
// all files together, newest last, so that a process touching many roots (tests do) holds few descriptors; pools of
// workers make room for their own (WarmConnectionRoom).
constexpr std::size_t base_warm_connections = 8;
std::atomic<std::size_t> reserved_warm_connections{0};

std::size_t max_warm_connections() {
  return base_warm_connections + reserved_warm_connections.load(std::memory_order_relaxed);
}

// ---- counted commits ------------------------------------------------------------------------------------------

constexpr std::pair<std::string_view, WatchedRows> watched_tables[] = {
    {"agents", WatchedRows::access},
    {"roles", WatchedRows::access},
    {"policies", WatchedRows::access},
    {"agent_policy_assignments", WatchedRows::access},
    {"role_policy_assignments", WatchedRows::access},
    {"role_instances", WatchedRows::access},
    {"sessions", WatchedRows::sessions},
};
std::atomic<std::uint64_t> commit_counts[2];

// The watched rows each connection changed in its open transaction. Hooks run on the thread that uses the
// connection, and a connection goes back to the pool only with no transaction open, so a thread's own list is
// enough; an entry left behind (a connection closed mid-transaction) only counts a commit too many later.
struct PendingChanges {
  sqlite3* db = nullptr;
  unsigned rows = 0;
};
thread_local std::vector<PendingChanges> pending_changes;

void on_row_change(void* db, int, const char*, const char* table, sqlite3_int64) {
  const std::string_view name(table);
  for (const auto& [watched, rows] : watched_tables) {
    if (name != watched) continue;
    auto found = std::ranges::find(pending_changes, db, &PendingChanges::db);
    if (found == pending_changes.end()) found = pending_changes.insert(found, {static_cast<sqlite3*>(db), 0});
    found->rows |= 1u << static_cast<unsigned>(rows);
    return;
  }
}

unsigned take_pending(void* db) {
  const auto found = std::ranges::find(pending_changes, db, &PendingChanges::db);
  if (found == pending_changes.end()) return 0;
  const unsigned rows = found->rows;
  pending_changes.erase(found);
  return rows;
}

void on_rollback(void* db) {
  (void)take_pending(db);
}

// SQLite's own automatic checkpoint is this same hook: setting one replaces it, so it is done here as SQLite does.
constexpr int checkpoint_frames = 1000;

// Called after a commit is in the log and its write lock released: a read that starts now sees it.
int on_commit_logged(void* db, sqlite3* handle, const char* schema, int frames) {
  const unsigned rows = take_pending(db);
  for (unsigned kind = 0; kind < std::size(commit_counts); ++kind)
    if (rows & (1u << kind)) commit_counts[kind].fetch_add(1, std::memory_order_release);
  if (frames >= checkpoint_frames) (void)sqlite3_wal_checkpoint(handle, schema);
  return SQLITE_OK;
}

void count_commits(const Connection& db) {
  sqlite3* handle = db.handle();
  sqlite3_update_hook(handle, on_row_change, handle);
  sqlite3_rollback_hook(handle, on_rollback, handle);
  sqlite3_wal_hook(handle, on_commit_logged, handle);
}

// The file a connection was opened on; one replaced or removed since (a test's fresh root) is another database.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

void remember_migrated(MigratedFile& file, const std::optional<FileIdentity>& identity) {
  file.device.store(identity ? static_cast<std::uint64_t>(identity->device) : 0);
  file.inode.store(identity ? static_cast<std::uint64_t>(identity->inode) : 0);
}

bool migrated_as(const MigratedFile& file, const FileIdentity& identity) {
  return file.migrated.load() && identity.inode != 0 && file.inode.load() == identity.inode &&
         file.device.load() == identity.device;
}

// Takes a connection back for the file it was lent on. One lease serves every lending of the connection it was made
// for: a warm connection is lent with the lease it came back with, nothing made or copied for it.
class Lease final : public Connection::Home, public std::enable_shared_from_this<Lease> {
 public:
  Lease(std::string file, FileIdentity identity) : file_(std::move(file)), identity_(identity) {}
  void take(Connection connection) noexcept override;
  bool serves(std::string_view file, const FileIdentity& identity) const {
    return identity_ == identity && file_ == file;
  }
  bool of_file(std::string_view file) const { return file_ == file; }

 private:
  std::string file_;
  FileIdentity identity_;
};

struct WarmConnection {
  std::shared_ptr<Lease> lease;
  Connection connection;
  // The thread that handed it back: lent to that thread again first, its pages and statements are still in that
  // core's caches.
  std::thread::id by;
};

struct WarmPool {
  std::mutex mutex;
  std::deque<WarmConnection> idle;
};
WarmPool& warm_pool() {
  static auto* pool = new WarmPool();  // connections handed back up to the process's last moment
  return *pool;
}

void Lease::take(Connection connection) noexcept {
  std::optional<WarmConnection> evicted;
  try {
    std::lock_guard lock(warm_pool().mutex);
    auto& idle = warm_pool().idle;
    idle.push_back({shared_from_this(), std::move(connection), std::this_thread::get_id()});
    if (idle.size() > max_warm_connections()) {
      evicted.emplace(std::move(idle.front()));
      idle.pop_front();
    }
  } catch (...) {
    // No room to keep it: it closes here.
  }
}

// A warm connection to the file when there is one, else a new one; either goes back to the pool when closed fit.
Outcome<Connection> borrow_connection(const std::string& file, const std::optional<FileIdentity>& identity) {
  std::vector<WarmConnection> stale;
  {
    std::lock_guard lock(warm_pool().mutex);
    auto& idle = warm_pool().idle;
    // The one this thread handed back last, else the newest. The thread is compared first: the file's text only
    // for the newest and for this thread's own.
    const auto here = std::this_thread::get_id();
    std::optional<std::size_t> newest;
    std::optional<std::size_t> mine;
    for (std::size_t at = idle.size(); identity && at-- > 0;) {
      const bool here_too = idle[at].by == here;
      if ((newest && !here_too) || !idle[at].lease->serves(file, *identity)) continue;
      if (!newest) newest = at;
      if (here_too) {
        mine = at;
        break;
      }
    }
    if (const auto at = mine ? mine : newest) {
      Connection warm = std::move(idle[*at].connection);
      auto lease = std::move(idle[*at].lease);
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(*at));
      warm.set_home(std::move(lease));
      return warm;
    }
    // None of this file as it is now: what was kept of it is of a file replaced or removed since.
    for (auto it = idle.begin(); it != idle.end();) {
      if (!it->lease->of_file(file)) {
        ++it;
        continue;
      }
      stale.push_back(std::move(*it));
      it = idle.erase(it);
    }
  }
  stale.clear();
  const std::filesystem::path path(file);
  auto db = open_configured_connection(path);
  if (!db) return db;
  if (const auto opened = identity_of(path)) db->set_home(std::make_shared<Lease>(file, *opened));
  return db;
}

Outcome<void> enable_wal(const Connection& db) {
  auto done = db.execute("PRAGMA journal_mode = WAL");
  if (!done) return with_context(done.error(), "Unable to enable Tessellar database WAL mode");
  return {};
}

}  // namespace

Outcome<std::filesystem::path> database_path() {
  auto root = default_tessellar_root();
  if (!root) return std::unexpected(std::move(root.error()));
  std::error_code ec;
  if (!std::filesystem::is_directory(*root, ec)) {
    if (root->has_parent_path()) std::filesystem::create_directories(root->parent_path(), ec);
    if (!ec && ::mkdir(root->c_str(), 0700) != 0 && errno != EEXIST)
      ec = std::error_code(errno, std::generic_category());
    if (!ec) std::filesystem::create_directories(*root, ec);
  }
  if (ec) return failure(fmt::format("Unable to create Tessellar root {}: {}", root->string(), ec.message()));
  return database_file_path(*root);
}

Outcome<std::vector<std::string>> tighten_storage_permissions() {
  auto root = default_tessellar_root();
  if (!root) return std::unexpected(std::move(root.error()));
  const auto database = database_file_path(*root);
  const std::pair<std::filesystem::path, mode_t> owned[] = {
      {*root, 0700},
      {database, 0600},
      {database.string() + "-wal", 0600},
      {database.string() + "-shm", 0600},
      {runtime_log_file_path(*root), 0600},
  };
  std::vector<std::string> tightened;
  for (const auto& [path, mode] : owned) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) continue;
    if ((status.st_mode & 0077) == 0) continue;
    if (::chmod(path.c_str(), mode) != 0) {
      return failure(fmt::format("Unable to restrict permissions of {}: {}", path.string(),
                                 std::generic_category().message(errno)));
    }
    tightened.push_back(fmt::format("{} (was {:o}, now {:o})", path.string(), status.st_mode & 07777, mode));
  }
  return tightened;
}

Outcome<Connection> open_configured_connection(const std::filesystem::path& path) {
  auto db = Connection::open(path.string(),
                             sqlite::open_read_write | sqlite::open_create | sqlite::open_uri | sqlite::open_no_mutex);
  if (!db) return with_context(db.error(), fmt::format("Unable to open Tessellar database {}", path.string()));
  if (auto done = db->set_busy_timeout(busy_timeout_ms()); !done) {
    return with_context(done.error(), "Unable to set Tessellar database busy timeout");
  }
  if (auto done = db->execute("PRAGMA foreign_keys = ON"); !done) {
    return with_context(done.error(), "Unable to enable Tessellar database foreign keys");
  }
  count_commits(*db);
  // Reads map the file instead of copying each page in: a connection's first reads over a large table stay cheap.
  (void)db->execute("PRAGMA mmap_size = 268435456");
  // Sorts and temporary tables stay in memory: a large list spilled to a temporary file on the disk, so that a full
  // disk stopped reads.
  (void)db->execute("PRAGMA temp_store = MEMORY");
  return db;
}

WarmConnectionRoom::WarmConnectionRoom(std::size_t workers) : workers_(workers) {
  reserved_warm_connections.fetch_add(workers_, std::memory_order_relaxed);
}

WarmConnectionRoom::~WarmConnectionRoom() {
  reserved_warm_connections.fetch_sub(workers_, std::memory_order_relaxed);
}

std::uint64_t committed_changes(WatchedRows rows) {
  return commit_counts[static_cast<unsigned>(rows)].load(std::memory_order_acquire);
}

Outcome<std::filesystem::path> ensure_database_initialized() {
  // The storage root is resolved on every call: it never changes in the application, but a process that moves to
  // another root (tests do) must not keep writing into the first one.
  RootSpelling spelling = root_spelling();
  auto path = database_path();
  if (!path) return std::unexpected(std::move(path.error()));
  if (const auto* kept = kept_database.load(std::memory_order_acquire); kept && kept->path == *path) return kept->path;

  auto& init = database_init_lock();
  std::lock_guard lock(init.mutex);
  if (init.broken) return failure(std::string("Unable to acquire Tessellar database initialization lock"));
  if (const auto* kept = kept_database.load(std::memory_order_acquire); kept && kept->path == *path) return kept->path;
  BreakOnThrow guard(init.broken);

  // The same per-file lock as `open_connection_at`: a thread opening this file by its path must not migrate it
  // at the same time (both would add the same missing columns, and one would fail).
  auto file = migrated_file(*path);
  std::lock_guard file_lock(file->mutex);
  if (!file->migrated.load() || !file_exists(*path)) {
    create_private_file(*path);
    auto db = open_configured_connection(*path);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto done = enable_wal(*db); !done) return std::unexpected(std::move(done.error()));
    if (auto done = apply_migrations(*db); !done) return std::unexpected(std::move(done.error()));
    file->migrated.store(true);
    db->close();
  }
  remember_migrated(*file, identity_of(*path));
  const bool absolute_root = !spelling.storage_root || std::filesystem::path(*spelling.storage_root).is_absolute();
  kept_database.store(new KeptDatabase{*path, path->string(), std::move(spelling), absolute_root},
                      std::memory_order_release);
  return *path;
}

namespace {
thread_local std::uint64_t opened_on_this_thread = 0;
}  // namespace

std::uint64_t connections_opened_on_this_thread() {
  return opened_on_this_thread;
}

Outcome<Connection> open_connection() {
  ++opened_on_this_thread;
  // Every unit of work: the environment names the root initialised last and its file is still there, one stat in
  // all. A file gone (its root removed) takes the full path, which makes the root again.
  if (const auto* kept = kept_database.load(std::memory_order_acquire);
      kept && kept->spelling_names_root && spelled_as(kept->spelling)) {
    if (const auto identity = identity_of(kept->path)) return borrow_connection(kept->file, identity);
  }
  auto path = ensure_database_initialized();
  if (!path) return std::unexpected(std::move(path.error()));
  return borrow_connection(path->string(), identity_of(*path));
}

Outcome<Connection> open_connection_at(const std::filesystem::path& path) {
  ++opened_on_this_thread;
  if (path.empty() || (path.has_root_path() && !path.has_relative_path())) {
    return failure(fmt::format("Database path {} has no parent directory", path.string()));
  }
  // The common case, every unit of work: the same path to the same file as last time, one stat in all.
  if (const auto known = known_file(path)) {
    if (const auto identity = identity_of(path); identity && migrated_as(*known, *identity)) {
      return borrow_connection(path.string(), identity);
    }
  }

  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return failure(fmt::format("Unable to create directory {}: {}", parent.string(), ec.message()));
  }

  auto file = migrated_file(path);
  // A file removed since it was migrated is a new database and is migrated again.
  auto identity = identity_of(path);
  if (file->migrated.load() && identity) {
    remember_migrated(*file, identity);
    return borrow_connection(path.string(), identity);
  }
  std::lock_guard lock(file->mutex);
  identity = identity_of(path);
  if (file->migrated.load() && identity) {
    remember_migrated(*file, identity);
    return borrow_connection(path.string(), identity);
  }

  create_private_file(path);
  auto db = open_configured_connection(path);
  if (!db) return db;
  if (auto done = enable_wal(*db); !done) return std::unexpected(std::move(done.error()));
  if (auto done = apply_migrations(*db); !done) return std::unexpected(std::move(done.error()));
  file->migrated.store(true);
  remember_migrated(*file, identity_of(path));
  return db;
}

Outcome<std::set<std::string>> table_columns(const Connection& connection, std::string_view table) {
  // The table-valued form takes the name as a bound value, so no name is ever written into the SQL.
  auto stmt = connection.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!stmt) return with_context(stmt.error(), fmt::format("Unable to inspect {} schema", table));
  if (auto bound = stmt->bind(1, table); !bound) {
    return with_context(bound.error(), fmt::format("Unable to inspect {} schema", table));
  }
  std::set<std::string> columns;
  bool first = true;
  while (true) {
    auto row = stmt->step();
    if (!row) {
      return failure(row.error().code, fmt::format(fmt::runtime(first ? "Unable to read {} schema: {}"
                                                                      : "Unable to collect {} schema: {}"),
                                                   table, row.error()));
    }
    first = false;
    if (!*row) break;
    auto name = stmt->get_text(0);
    if (!name) return with_context(name.error(), fmt::format("Unable to collect {} schema", table));
    columns.insert(std::move(*name));
  }
  return columns;
}

Outcome<StorageRootConnection> open_storage_root_connection() {
  auto root = default_tessellar_root();
  if (!root) return std::unexpected(std::move(root.error()));
  auto connection = open_connection_at(database_file_path(*root));
  if (!connection) return std::unexpected(std::move(connection.error()));
  return StorageRootConnection{std::move(*root), std::move(*connection)};
}

}  // namespace tessellar::core
