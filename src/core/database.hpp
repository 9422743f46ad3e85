#pragma once
// The one database file of an installation and how connections to it are opened. Every unit of work takes its own
// connection here and closes it; a connection belongs to the thread that took it. open_connection and
// open_connection_at lend warm, configured connections from a small pool: closing one hands it back when no
// transaction or statement is left open on it and nothing failed on it, and really closes it otherwise.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"

namespace tessellar::core {

// `tessellar.db` in the storage root; creates the root (and its parents) when missing, the root open to its owner
// only: the database holds channel secrets and token hashes.
Outcome<std::filesystem::path> database_path();

// For start-up: takes group and other access from the storage root, its database files and the runtime log, which
// a looser umask or an earlier version may have left open. Each path it had to tighten, with its old and new mode.
Outcome<std::vector<std::string>> tighten_storage_permissions();

// Read-write, created when missing, URI names allowed, no SQLite mutex; 60 s busy timeout; foreign keys on.
Outcome<sqlite::Connection> open_configured_connection(const std::filesystem::path& path);

// The first call in a process creates the root, turns on write-ahead logging and runs the migration pass, under a
// process-wide lock; later calls only return the kept path. A failure leaves nothing kept, so the next call retries.
Outcome<std::filesystem::path> ensure_database_initialized();

// ensure_database_initialized, then open_configured_connection.
Outcome<sqlite::Connection> open_connection();

// A connection to the given file after creating its directory. The file is brought up to date (write-ahead logging,
// migration pass) the first time this process opens it here or initialises it above; later calls only open it, so a
// caller that holds a write transaction elsewhere never waits on a migration.
Outcome<sqlite::Connection> open_connection_at(const std::filesystem::path& path);

// How many connections open_connection and open_connection_at have handed out on the calling thread, since the
// thread began: a command that runs on one thread shows by it how many connections it took.
std::uint64_t connections_opened_on_this_thread();

// Room in the warm pool for so many more connections while it lives: a pool of workers that each hold one connection
// at a time reserves its size, so that the connections it hands back stay warm instead of being closed over the
// pool's limit (a new one parses the whole schema again and starts with no prepared statements).
class WarmConnectionRoom {
 public:
  explicit WarmConnectionRoom(std::size_t workers);
  WarmConnectionRoom(const WarmConnectionRoom&) = delete;
  WarmConnectionRoom& operator=(const WarmConnectionRoom&) = delete;
  ~WarmConnectionRoom();

 private:
  std::size_t workers_;
};

// Rows whose committed changes are counted: the access tables (agents, roles, policies, their policy assignments and
// role instances), and sessions.
enum class WatchedRows : unsigned { access = 0, sessions = 1 };
// How many commits changed those rows, over every connection this process opened with open_configured_connection.
// A commit is counted once it is visible to new reads, so a reader that takes the count before it reads knows,
// when the count is the same later, that what it read is still what is stored. Changes made by other processes (or
// by connections opened otherwise) are not seen.
std::uint64_t committed_changes(WatchedRows rows);

// The storage root and a connection to its database, for services that read both.
struct StorageRootConnection {
  std::filesystem::path root;
  sqlite::Connection connection;
};
Outcome<StorageRootConnection> open_storage_root_connection();

// The column names of a table; empty for a table that does not exist.
Outcome<std::set<std::string>> table_columns(const sqlite::Connection& connection, std::string_view table);

}  // namespace tessellar::core
