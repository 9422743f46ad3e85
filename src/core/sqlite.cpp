/*
 * Wraps SQLite handles in owning types that report errors as Failure values. A Connection opens
 * the database and prepares statements through a StatementCache; a Statement gives its handle back
 * to that cache on release, and the shared cache may outlive the Connection. A closing Connection
 * goes back to its home if it is still fit for reuse, and is closed otherwise. Transaction,
 * Savepoint, ReadSnapshot and WriteUnit keep a pointer to their Connection and end their scope in
 * the destructor, so the Connection must stay in place until they are gone.
 */
#include "core/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace tessellar::core::sqlite {

// The header spells these flags as its own constants so that it need not include sqlite3.h; the
// build stops here if a value differs from SQLite's.
static_assert(open_read_only == SQLITE_OPEN_READONLY);
static_assert(open_read_write == SQLITE_OPEN_READWRITE);
static_assert(open_create == SQLITE_OPEN_CREATE);
static_assert(open_uri == SQLITE_OPEN_URI);
static_assert(open_no_mutex == SQLITE_OPEN_NOMUTEX);

namespace {

// SQLite failures on this thread; a connection whose unit of work saw one is closed rather than kept warm.
thread_local std::uint64_t thread_failures = 0;

// A hash of the thread id, enough for set_home and fit_for_home to compare the thread a connection
// was lent on with the one closing it.
std::size_t this_thread_key() {
  return std::hash<std::thread::id>{}(std::this_thread::get_id());
}

// SQLite's message, with the code its result code means: a database or table another connection held is locked, a
// second row of one unique key a conflict.
Failure failure_of(sqlite3* db, int rc) {
  ++thread_failures;
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY. So every variant of busy or locked maps to `locked`.
  const int primary = rc & 0xff;
  FailureCode code = FailureCode::failed;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    // The whole code is compared below, since the primary code alone would also turn a NOT NULL or
    // foreign key violation into a conflict.
    code = FailureCode::locked;
  } else if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
    code = FailureCode::conflict;
  }
  if (db != nullptr) {
    const char* text = sqlite3_errmsg(db);
    if (text != nullptr) return Failure(code, text);
  }
  // Without a handle there is no message to read, so the generic text of the result code serves.
  return Failure(code, sqlite3_errstr(rc));
}

// True when only white space, semicolons and comments remain. "; -- done" is blank, "; SELECT 1"
// is not. A comment that is never closed runs to the end of the text and counts as blank.
bool is_blank_tail(std::string_view tail) {
  // Text after the last statement may hold white space and comments only.
  std::size_t i = 0;
  while (i < tail.size()) {
    const char c = tail[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (tail.substr(i, 2) == "--") {
      const auto end = tail.find('\n', i);
      i = end == std::string_view::npos ? tail.size() : end + 1;
    } else if (tail.substr(i, 2) == "/*") {
      const auto end = tail.find("*/", i + 2);
      i = end == std::string_view::npos ? tail.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

const char* type_name(ValueType type) {
  switch (type) {
    case ValueType::integer:
      return "Integer";
    case ValueType::real:
      return "Real";
    case ValueType::text:
      return "Text";
    case ValueType::blob:
      return "Blob";
    case ValueType::null:
      return "Null";
  }
  return "Null";
}

// Upper bound of the entries one connection's cache holds, idle and in use together.
constexpr std::size_t cached_statements = 96;

std::atomic<std::uint64_t> opened_connections{0};

}  // namespace

// Kept for as long as the connection is open, pooled or not: its number, and the statements it prepared.
struct StatementCache {
  // Numbers start at 1 and are not reused within the process, so data_version can tell one
  // connection's counters from another's.
  std::uint64_t connection = opened_connections.fetch_add(1, std::memory_order_relaxed) + 1;
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use;
    // When it was last given back: the idle entry with the oldest goes first when the cache is full. A stamp, not
    // the entries' order, so that giving a statement back moves nothing.
    std::uint64_t used;
  };
  std::vector<Entry> entries;
  std::uint64_t clock = 0;
  // The connection closed: a statement still in use is finalized when it is done.
  bool closed = false;

  // Matches the exact SQL text and passes over entries in use: when a query runs again inside its
  // own row loop, the inner one gets a second handle instead of resetting the outer. give_back has
  // already reset the handle and cleared its bindings.
  sqlite3_stmt* take(std::string_view sql) {
    for (auto& entry : entries) {
      if (!entry.in_use && entry.sql == sql) {
        entry.in_use = true;
        return entry.stmt;
      }
    }
    return nullptr;
  }

  // Registers a freshly prepared handle as in use. With a full cache the idle entry given back
  // longest ago is finalized and its slot reused.
  void add(std::string_view sql, sqlite3_stmt* stmt) {
    if (entries.size() < cached_statements) {
      entries.push_back({std::string(sql), stmt, true, ++clock});
      return;
    }
    Entry* oldest = nullptr;
    for (auto& entry : entries)
      if (!entry.in_use && (!oldest || entry.used < oldest->used)) oldest = &entry;
    // All entries are in use, so the new handle stays unlisted; give_back will not find it and its
    // Statement finalizes it.
    if (!oldest) return;
    sqlite3_finalize(oldest->stmt);
    *oldest = {std::string(sql), stmt, true, ++clock};
  }

  // False when the statement is not kept (the caller finalizes it).
  bool give_back(sqlite3_stmt* stmt) {
    // Looked up by handle rather than by text, as several entries may share the same SQL.
    const auto found = std::ranges::find_if(entries, [stmt](const Entry& entry) { return entry.stmt == stmt; });
    if (found == entries.end()) return false;
    if (closed) {
      entries.erase(found);
      return false;
    }
    // A statement whose last step failed (a table dropped under it, say) is prepared afresh next time, so the
    // failure is reported where a new statement would report it.
    if (sqlite3_reset(stmt) != SQLITE_OK) {
      entries.erase(found);
      return false;
    }
    // Resetting keeps the bound values, so they are cleared here; otherwise the next user could
    // run with arguments it never bound.
    sqlite3_clear_bindings(stmt);
    found->in_use = false;
    found->used = ++clock;
    return true;
  }

  // The count fit_for_home compares with the statements SQLite itself knows of.
  std::size_t idle() const {
    return static_cast<std::size_t>(std::ranges::count_if(entries, [](const Entry& entry) { return !entry.in_use; }));
  }

  // Finalizes the idle handles and leaves those in use to their Statements, which finalize them
  // once give_back sees `closed`.
  void close() {
    std::erase_if(entries, [](const Entry& entry) {
      if (!entry.in_use) sqlite3_finalize(entry.stmt);
      return !entry.in_use;
    });
    closed = true;
  }
};

// ---- Connection ----

void configure_process() {
  // Refused once SQLite is initialised; then the statistics simply stay on.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

Connection::Connection(sqlite3* db, std::shared_ptr<StatementCache> cache) : db_(db), cache_(std::move(cache)) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      home_(std::move(other.home_)),
      failures_at_home_(other.failures_at_home_),
      thread_at_home_(other.thread_at_home_) {}

// Closes the connection held so far first, which may send it to its home, before taking over the
// other's handle.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    home_ = std::move(other.home_);
    failures_at_home_ = other.failures_at_home_;
    thread_at_home_ = other.thread_at_home_;
  }
  return *this;
}

// Records the thread and its failure count at this moment; fit_for_home later compares both with
// the values at closing time.
void Connection::set_home(std::shared_ptr<Home> home) {
  home_ = std::move(home);
  failures_at_home_ = thread_failures;
  thread_at_home_ = this_thread_key();
}

// Refuses a connection with an open transaction, one closed on another thread, or one whose thread
// has seen any SQLite failure since set_home, even on a different connection.
bool Connection::fit_for_home() const {
  if (sqlite3_get_autocommit(db_) == 0 || thread_at_home_ != this_thread_key() ||
      failures_at_home_ != thread_failures) {
    return false;
  }
  // No statement left but the idle ones it keeps.
  std::size_t statements = 0;
  // Walks all prepared statements of the handle. With three idle entries and one Statement still
  // alive the walk counts 4 against 3, and the connection is not reused.
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(db_, stmt)) {
    ++statements;
  }
  return statements == (cache_ ? cache_->idle() : 0);
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  // home_ is moved out first, so the Connection built for the home has none of its own and closing
  // that one cannot hand it over again.
  if (auto home = std::move(home_); home && db_ != nullptr && fit_for_home()) {
    home->take(Connection(std::exchange(db_, nullptr), std::move(cache_)));
    return;
  }
  if (db_ != nullptr) {
    // Must come before the close: it frees the idle statements, so that only those in use can
    // defer it.
    if (cache_) cache_->close();
    // v2 defers the close until the last statement is finalized instead of failing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  cache_.reset();
}

Outcome<Connection> Connection::open(const std::string& path, int flags) {
  // SQLite takes the path as a C string and would stop at an embedded NUL, opening a different
  // file than the one named.
  if (path.find('\0') != std::string::npos) {
    return failure("path contains a NUL character at position " + std::to_string(path.find('\0')));
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually provides a handle even when opening fails. The message lives in it, so it is
    // read before the handle is closed.
    Failure failed = failure_of(db, rc);
    if (db != nullptr) sqlite3_close_v2(db);
    return std::unexpected(std::move(failed));
  }
  // failure_of needs extended codes to recognise unique and primary key violations; without this a
  // step would report only SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db, std::make_shared<StatementCache>());
}

// Serves a kept idle handle for the same text, or compiles a new one and registers it. Only the
// first statement of the text is compiled; scripts go through execute.
Outcome<Statement> Connection::prepare(std::string_view sql) const {
  if (db_ == nullptr) return failure("connection is closed");
  if (cache_) {
    if (sqlite3_stmt* kept = cache_->take(sql)) return Statement(db_, kept, cache_);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return std::unexpected(failure_of(db_, rc));
  }
  // Empty or comment-only text compiles without error but yields no handle.
  if (stmt == nullptr) return failure("no SQL statement to prepare");
  if (cache_) cache_->add(sql, stmt);
  return Statement(db_, stmt, cache_);
}

// Runs a script statement by statement, past the cache, and discards any rows. It stops at the
// first failure; statements that already ran are not undone here, so a script that must apply as a
// whole needs a transaction around it.
Outcome<void> Connection::execute(std::string_view sql) const {
  if (db_ == nullptr) return failure("connection is closed");
  const char* cursor = sql.data();
  const char* const end = sql.data() + sql.size();
  while (cursor < end) {
    if (is_blank_tail(std::string_view(cursor, static_cast<std::size_t>(end - cursor)))) break;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, cursor, static_cast<int>(end - cursor), &stmt, &tail);
    if (rc != SQLITE_OK) {
      if (stmt != nullptr) sqlite3_finalize(stmt);
      return std::unexpected(failure_of(db_, rc));
    }
    // The tail points just past the compiled statement, so each round starts where the last one
    // ended.
    cursor = tail;
    if (stmt == nullptr) continue;  // only a comment or white space
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      // The message is taken from the connection before finalizing, while it still describes the
      // failed step.
      Failure failed = failure_of(db_, rc);
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(failed));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

Outcome<void> Connection::set_busy_timeout(int milliseconds) const {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(db_, rc));
  return {};
}

std::string Connection::last_error() const {
  return db_ == nullptr ? std::string() : failure_of(db_, SQLITE_OK).text;
}

int Connection::last_extended_error_code() const {
  return db_ == nullptr ? SQLITE_MISUSE : sqlite3_extended_errcode(db_);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

std::int64_t Connection::total_changes() const {
  return sqlite3_total_changes64(db_);
}

// SQLite leaves autocommit mode while a transaction is open, so a zero here means one is running;
// a closed connection answers false.
bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::optional<Connection::DataVersion> Connection::data_version() const {
  if (db_ == nullptr || !cache_ || in_transaction()) return std::nullopt;
  // The pragma counts the other connections' commits, as its read transaction finds them; the pager's own number,
  // read inside that transaction, also moves with this connection's commits.
  auto pragma = prepare("PRAGMA data_version");
  if (!pragma) return std::nullopt;
  const auto row = pragma->step();
  if (!row || !*row) return std::nullopt;
  unsigned int all = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &all) != SQLITE_OK) return std::nullopt;
  // The counters only compare meaningfully within one connection, so its number is part of the
  // value.
  return DataVersion{cache_->connection, pragma->column_int64(0), all};
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The handle held so far goes back to its cache first; overwriting it would leave it marked in
    // use.
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

// Offers the handle to the cache and finalizes it when the cache declines or there is none.
// Holding the cache by shared pointer lets this work after the Connection has closed.
void Statement::release() {
  if (stmt_ != nullptr && !(cache_ && cache_->give_back(stmt_))) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  cache_.reset();
}

// Parameter positions count from 1, while the column readers below count from 0.
Outcome<void> Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(db_, rc));
  return {};
}

Outcome<void> Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(db_, rc));
  return {};
}

Outcome<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the viewed text may go away
  // before the step. The length is passed, so no terminating NUL is needed.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), static_cast<sqlite3_uint64>(value.size()),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(db_, rc));
  return {};
}

Outcome<void> Statement::bind(int index, std::nullopt_t) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(failure_of(db_, rc));
  return {};
}

// True means a row is ready to read, false that the statement has finished; an error is neither.
Outcome<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure_of(db_, rc));
}

// Steps to the end and ignores the rows, so it suits writes as well as statements that happen to
// return something.
Outcome<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// The result is ignored because sqlite3_reset only repeats the failure of the last step, which
// step has already reported. Bound values survive a reset.
void Statement::reset() {
  sqlite3_reset(stmt_);
}

void Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name == nullptr ? std::string() : std::string(name);
}

// Ask for the type before reading the value: a read such as column_text may convert the column,
// after which SQLite no longer defines its type.
ValueType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ValueType::integer;
    case SQLITE_FLOAT:
      return ValueType::real;
    case SQLITE_TEXT:
      return ValueType::text;
    case SQLITE_BLOB:
      return ValueType::blob;
    default:
      return ValueType::null;
  }
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::column_text(int column) const {
  // The text is fetched before its size, since fetching may convert the value and change the byte
  // count. Using that count keeps NUL characters inside the text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// Keeps NULL apart from an empty text, which column_text alone returns as the same empty string.
std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_int64(column);
}

// For an integer in a first column named id this reads "Invalid column type Integer at index: 0,
// name: id".
std::string Statement::type_error(int column) const {
  return std::string("Invalid column type ") + type_name(column_type(column)) + " at index: " + std::to_string(column) +
         ", name: " + column_name(column);
}

// The strict counterpart of column_int64: SQLite would turn the text "abc" into 0, whereas this
// reports the type. NULL is an error too; get_optional_int64 accepts it.
Outcome<std::int64_t> Statement::get_int64(int column) const {
  if (column < 0 || column >= column_count()) return failure("Invalid column index: " + std::to_string(column));
  if (column_type(column) != ValueType::integer) return failure(type_error(column));
  return column_int64(column);
}

Outcome<std::string> Statement::get_text(int column) const {
  if (column < 0 || column >= column_count()) return failure("Invalid column index: " + std::to_string(column));
  if (column_type(column) != ValueType::text) return failure(type_error(column));
  return column_text(column);
}

Outcome<std::optional<std::int64_t>> Statement::get_optional_int64(int column) const {
  // Only a NULL in a valid column gives none. A bad index falls through to get_int64, which
  // reports it.
  if (column >= 0 && column < column_count() && is_null(column)) return std::optional<std::int64_t>();
  auto value = get_int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

Outcome<std::optional<std::string>> Statement::get_optional_text(int column) const {
  if (column >= 0 && column < column_count() && is_null(column)) return std::optional<std::string>();
  auto value = get_text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

// ---- Transaction ----

Outcome<Transaction> Transaction::begin(const Connection& connection, Kind kind) {
  // Immediate claims the write lock now, so a competing writer shows up here as `locked` rather
  // than at the first write; deferred takes no lock until a statement needs one.
  const char* sql = kind == Kind::immediate   ? "BEGIN IMMEDIATE"
                    : kind == Kind::exclusive ? "BEGIN EXCLUSIVE"
                                              : "BEGIN DEFERRED";
  auto started = connection.execute(sql);
  if (!started) return std::unexpected(std::move(started.error()));
  return Transaction(&connection);
}

// Leaves the source without a connection, so its destructor does not roll back the transaction
// that moved away.
Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  rollback();
}

Outcome<void> Transaction::commit() {
  if (connection_ == nullptr) return failure("transaction is already finished");
  auto done = connection_->execute("COMMIT");
  if (!done) return done;  // still open: the destructor rolls it back
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  // Does nothing after a commit or an earlier rollback, which is why the destructor can call it
  // unconditionally.
  if (connection_ == nullptr) return;
  // A failed statement may already have ended the transaction; ROLLBACK then fails harmlessly.
  if (connection_->in_transaction()) (void)connection_->execute("ROLLBACK");
  connection_ = nullptr;
}

// ---- ReadSnapshot ----

ReadSnapshot::ReadSnapshot(const Connection& connection) {
  // Inside an open transaction the reads already share one view, and SQLite refuses a nested
  // BEGIN, so this object then stays idle.
  if (!connection.is_open() || connection.in_transaction()) return;
  // Without one the reads still run, each in a transaction of its own.
  auto begin = connection.prepare("BEGIN");
  if (begin && begin->run()) connection_ = &connection;
}

ReadSnapshot::~ReadSnapshot() {
  if (connection_ == nullptr || !connection_->in_transaction()) return;
  // Ends the read transaction by committing; the rollback below is the way out when that fails, so
  // the connection is not left inside it.
  auto commit = connection_->prepare("COMMIT");
  if (commit && commit->run()) return;
  (void)connection_->execute("ROLLBACK");
}

// ---- Savepoint ----

Outcome<Savepoint> Savepoint::begin(const Connection& connection, std::string_view name) {
  // The name becomes part of the SQL text, because SQLite cannot bind identifiers. "step_1"
  // passes; "", "1step" and "a-b" are refused.
  bool plain = !name.empty();
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    plain = plain && ok;
  }
  // An empty name already fails on `plain`, so name[0] is not read for it.
  if (!plain || (name[0] >= '0' && name[0] <= '9')) {
    return failure("invalid savepoint name " + std::string(name));
  }
  auto started = connection.execute("SAVEPOINT " + std::string(name));
  if (!started) return std::unexpected(std::move(started.error()));
  return Savepoint(&connection, std::string(name));
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), name_(std::move(other.name_)) {}

Savepoint::~Savepoint() {
  rollback();
}

Outcome<void> Savepoint::release() {
  if (connection_ == nullptr) return failure("savepoint is already finished");
  // Releasing merges the changes into the enclosing transaction; they last only if that one
  // commits. On failure connection_ stays set, and the destructor rolls back.
  auto done = connection_->execute("RELEASE " + name_);
  if (!done) return done;
  connection_ = nullptr;
  return {};
}

void Savepoint::rollback() {
  // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack, so a RELEASE has to
  // follow to remove it.
  if (connection_ == nullptr) return;
  (void)connection_->execute("ROLLBACK TO " + name_);
  (void)connection_->execute("RELEASE " + name_);
  connection_ = nullptr;
}

// ---- WriteUnit ----

Outcome<WriteUnit> WriteUnit::begin(const Connection& connection, std::string_view savepoint_name,
                                    Transaction::Kind kind) {
  WriteUnit unit;
  // Nests as a savepoint when a transaction is open, so a failing unit undoes only its own work.
  // `kind` matters only in the other branch, where the unit opens the transaction itself.
  if (connection.in_transaction()) {
    auto savepoint = Savepoint::begin(connection, savepoint_name);
    if (!savepoint) return std::unexpected(std::move(savepoint.error()));
    unit.savepoint_.emplace(std::move(*savepoint));
  } else {
    auto transaction = Transaction::begin(connection, kind);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    unit.transaction_.emplace(std::move(*transaction));
  }
  return unit;
}

// Commits or releases whichever part begin created. A unit dropped without this call is undone by
// that part's destructor, and a second call gets the "already finished" failure of the part.
Outcome<void> WriteUnit::commit() {
  if (transaction_) return transaction_->commit();
  if (savepoint_) return savepoint_->release();
  return failure("write unit is already finished");
}

}  // namespace tessellar::core::sqlite
