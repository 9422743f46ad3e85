#pragma once
// A thin RAII layer over the SQLite C API. Every failure comes back as SQLite's own message, so callers can wrap it
// in their own text, with the code its result code means: `locked` for a busy or locked database, `conflict` for a
// second row of a unique key, else `failed`. sqlite3.h stays out of this header.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "json/fields.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tessellar::core::sqlite {

// The open flags that this system uses; the values are SQLite's own (checked in sqlite.cpp).
enum OpenFlag : int {
  open_read_only = 0x00000001,
  open_read_write = 0x00000002,
  open_create = 0x00000004,
  open_uri = 0x00000040,
  open_no_mutex = 0x00008000,
};

// The storage class of a column value of the current row.
enum class ValueType { integer, real, text, blob, null };

class Statement;
// The statements a connection keeps prepared between units of work (sqlite.cpp).
struct StatementCache;

// Once per process, before the first connection opens: SQLite keeps no memory statistics, whose global lock every
// allocation of every connection would otherwise take.
void configure_process();

class Connection {
 public:
  // Where a connection goes when it is closed, instead of being closed: a pool of warm connections. It is handed
  // over only when fit to serve another unit of work (no transaction open, no statement left, nothing failed on
  // it), as a connection with no home of its own.
  class Home {
   public:
    virtual ~Home() = default;
    virtual void take(Connection connection) noexcept = 0;
  };

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The error is SQLite's message. A path holding a NUL character is refused before SQLite sees it.
  static Outcome<Connection> open(const std::string& path, int flags);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  // Closes, or hands the connection to its home.
  void close();
  // From here on, until it is closed; call on the thread that uses it.
  void set_home(std::shared_ptr<Home> home);

  // One statement; text after it is ignored unless it is only white space or comments. A statement of the same text
  // that this connection prepared before and that is no longer in use is taken again, reset and unbound: parsing
  // the text and looking up the schema cost more than most of the reads themselves.
  Outcome<Statement> prepare(std::string_view sql) const;
  // One or more statements without parameters, run in order; the first failure stops the rest.
  Outcome<void> execute(std::string_view sql) const;

  Outcome<void> set_busy_timeout(int milliseconds) const;

  std::string last_error() const;
  // SQLite's extended result code of the last failed call on this connection.
  int last_extended_error_code() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE, and by every one since the connection opened.
  std::int64_t changes() const;
  std::int64_t total_changes() const;
  bool in_transaction() const;

  // What the connection sees of its main database's changes. The same value read twice means that nothing was
  // committed in between: by this connection, another one, or another process. None inside a transaction (whose own
  // changes would not show) or when it cannot be read. Values of two connections never compare equal.
  struct DataVersion {
    std::uint64_t connection = 0;
    std::int64_t others = 0;
    std::uint32_t all = 0;
    bool operator==(const DataVersion&) const = default;
  };
  std::optional<DataVersion> data_version() const;

 private:
  Connection(sqlite3* db, std::shared_ptr<StatementCache> cache);
  bool fit_for_home() const;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
  std::shared_ptr<Home> home_;
  std::uint64_t failures_at_home_ = 0;
  std::size_t thread_at_home_ = 0;
};

// A prepared statement. It must not outlive the connection that prepared it.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Outcome<void> bind(int index, std::int64_t value);
  Outcome<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Outcome<void> bind(int index, bool value) { return bind(index, value ? 1 : 0); }
  Outcome<void> bind(int index, double value);
  Outcome<void> bind(int index, std::string_view value);
  Outcome<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Outcome<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Outcome<void> bind(int index, std::nullopt_t);
  // A status or other named enumeration is bound as its stored text.
  template <json::NamedEnum E>
  Outcome<void> bind(int index, E value) {
    return bind(index, json_enum_names(value)[static_cast<std::size_t>(value)]);
  }
  template <class T>
  Outcome<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Outcome<void> bind_all(const Args&... args) {
    Outcome<void> result;
    int index = 0;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // bind_all, then run.
  template <class... Args>
  Outcome<void> run_with(const Args&... args) {
    auto bound = bind_all(args...);
    if (!bound) return bound;
    return run();
  }

  // True when a row is ready, false when the statement is done.
  Outcome<bool> step();
  // Steps to the end, ignoring any rows.
  Outcome<void> run();
  // Makes the statement ready to run again; bound values stay.
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string column_name(int column) const;
  ValueType column_type(int column) const;
  bool is_null(int column) const { return column_type(column) == ValueType::null; }

  // Lenient reads: SQLite's own conversions (NULL gives 0 or the empty text).
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const;

  // Strict reads: a value of another storage class (NULL included, unless optional) is an error that names the
  // column, e.g. "Invalid column type Null at index: 1, name: id".
  Outcome<std::int64_t> get_int64(int column) const;
  Outcome<std::string> get_text(int column) const;
  Outcome<std::optional<std::int64_t>> get_optional_int64(int column) const;
  Outcome<std::optional<std::string>> get_optional_text(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache)
      : db_(db), stmt_(stmt), cache_(std::move(cache)) {}
  std::string type_error(int column) const;
  // Back to its connection's cache, or finalized.
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

// BEGIN ... COMMIT; rolled back when destroyed without a successful commit.
class Transaction {
 public:
  enum class Kind { deferred, immediate, exclusive };

  static Outcome<Transaction> begin(const Connection& connection, Kind kind = Kind::deferred);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Outcome<void> commit();
  void rollback();

 private:
  explicit Transaction(const Connection* connection) : connection_(connection) {}
  const Connection* connection_ = nullptr;
};

// The reads of one unit of work seeing one state of the database, and paying for one read transaction instead of one
// per statement: a transaction of its own, begun when the connection has none (inside a caller's transaction the
// reads see that one's). Ended when destroyed; not for a unit that writes.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(const Connection& connection);
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

 private:
  const Connection* connection_ = nullptr;  // none when the caller's transaction holds the reads
};

// SAVEPOINT ... RELEASE; works inside and outside a transaction. Rolled back to and released when destroyed without
// a successful release. The name must be a plain identifier (letters, digits, underscore).
class Savepoint {
 public:
  static Outcome<Savepoint> begin(const Connection& connection, std::string_view name);
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();

  Outcome<void> release();
  void rollback();

 private:
  Savepoint(const Connection* connection, std::string name) : connection_(connection), name_(std::move(name)) {}
  const Connection* connection_ = nullptr;
  std::string name_;
};

// One step's writes landing at once: a transaction of its own, or a savepoint of the one its caller already holds.
class WriteUnit {
 public:
  // `kind` is the transaction's, when one is begun; the name is the savepoint's.
  static Outcome<WriteUnit> begin(const Connection& connection, std::string_view savepoint_name,
                                  Transaction::Kind kind = Transaction::Kind::deferred);
  WriteUnit(WriteUnit&& other) noexcept = default;
  WriteUnit& operator=(WriteUnit&&) = delete;
  WriteUnit(const WriteUnit&) = delete;

  // Commits its transaction, or releases its savepoint into the caller's.
  Outcome<void> commit();

 private:
  WriteUnit() = default;
  std::optional<Transaction> transaction_;
  std::optional<Savepoint> savepoint_;
};

}  // namespace tessellar::core::sqlite
