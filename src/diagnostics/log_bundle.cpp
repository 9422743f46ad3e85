/*
 * Gathers the runtime log, the bridge's diagnostics and, on request, related sessions and a
 * redacted database copy into one ZIP file. export_logs_bundle drives it: it fills an Archive in
 * memory, reserves a file name, adds a metadata entry that lists the contents, and only then
 * writes the bytes to disk. Session ids come from a scan of the log's text and from the bridge's
 * records, and add_session_files tries each. A session that cannot be located or a folder that
 * does not open does not stop the export.
 */
#include "diagnostics/log_bundle.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <memory>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/tool_bridge.hpp"
#include "core/app_log.hpp"
#include "core/app_state.hpp"
#include "core/build_revision.hpp"
#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/sqlite.hpp"
#include "core/tessellar_paths.hpp"
#include "core/text.hpp"
#include "diagnostics/log_viewer.hpp"
#include "json/api.hpp"
#include "json/tree_text.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_diagnostics.hpp"
#include "pi/session_lookup.hpp"
#include "platform/files.hpp"

namespace tessellar::diagnostics {
namespace {

namespace fs = std::filesystem;

// Takes the number as an argument because errno itself may be changed by the next library call.
std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Pretty-printed with two spaces, keys in the records' own order.
template <class T>
core::Outcome<std::string> pretty(const T& value) {
  try {
    // The record's text is read back into an ordered tree only so that dump(2) can indent it. What
    // either step throws becomes a failure, so callers need no try block.
    return json::parse_ordered_tree(json::to_text(value)).dump(2);
  } catch (const std::exception& e) {
    return core::failure(std::string(e.what()));
  }
}

// Builds one array from the entries, each read back as in pretty(); no entries give "[]".
core::Outcome<std::string> pretty_entries(const std::vector<records::LogEntry>& entries) {
  try {
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : entries) list.push_back(json::parse_ordered_tree(json::to_text(e)));
    return list.dump(2);
  } catch (const std::exception& e) {
    return core::failure(std::string(e.what()));
  }
}

// The archive, built in memory: every entry Deflate-compressed, mode 0644, dated 1980-01-01 00:00:00.
class Archive {
 public:
  // Opens a ZIP over an empty buffer that grows in memory. A constructor cannot return a failure,
  // so a null archive_ marks one and error_ keeps its reason for ready().
  Archive() {
    zip_error_init(&error_);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error_);
    if (source_ == nullptr) return;
    // The archive takes over one reference to the source. This second one keeps the buffer alive
    // after zip_close, when finish() reads the bytes out of it.
    zip_source_keep(source_);
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error_);
  }
  ~Archive() {
    // Still set when finish() was not reached or failed; zip_discard then drops the archive
    // without writing it. The strings in contents_ are destroyed after this body, so they outlast
    // the sources that point into them.
    if (archive_ != nullptr) zip_discard(archive_);
    if (source_ != nullptr) zip_source_free(source_);
    zip_error_fini(&error_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // To be asked before add() or finish(), which both use archive_ without checking it.
  core::Outcome<void> ready() {
    if (archive_ == nullptr) return core::failure(std::string(zip_error_strerror(&error_)));
    return {};
  }

  // Fails with the add text or the write text, each with libzip's reason.
  core::Outcome<void> add(const std::string& name, std::string bytes, std::string_view add_failure,
                          std::string_view write_failure) {
    // With a last argument of 0 zip_source_buffer neither copies nor frees the bytes, and libzip
    // reads them only in zip_close. They must therefore stay at the same address until finish() is
    // done.
    auto& kept = contents_.emplace_back(std::move(bytes));
    zip_source_t* data = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    // The failure texts are templates whose "{}" takes libzip's reason; they are known only at run
    // time, so fmt::runtime is needed.
    if (data == nullptr) return core::failure(fmt::format(fmt::runtime(add_failure), zip_strerror(archive_)));
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes the source over only when it succeeds; after a failure it still belongs
      // to this method.
      zip_source_free(data);
      return core::failure(fmt::format(fmt::runtime(add_failure), zip_strerror(archive_)));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // A compression level of 0 means the default one. For the Unix system the upper 16 bits of the
    // attributes hold the file mode, where 0100000 marks a regular file and 0644 its permissions.
    if (zip_set_file_compression(archive_, at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(archive_, at, fixed_time(), 0) != 0 ||
        zip_file_set_external_attributes(archive_, at, 0, ZIP_OPSYS_UNIX, (0100644u) << 16) != 0) {
      return core::failure(fmt::format(fmt::runtime(write_failure), zip_strerror(archive_)));
    }
    // Recorded only once the entry is complete, so names() lists no entry that failed.
    names_.push_back(name);
    return {};
  }

  const std::vector<std::string>& names() const { return names_; }

  // Writes the central directory; the archive's bytes.
  core::Outcome<std::string> finish() {
    // Compression happens here, as zip_close reads the buffers given to add(). When it fails the
    // archive stays open, so its reason can still be read and the destructor discards it.
    if (zip_close(archive_) != 0) {
      std::string reason = zip_strerror(archive_);
      return core::failure(reason);
    }
    // zip_close has freed the archive; the null pointer keeps the destructor from discarding it
    // again. No entry can be added from here on.
    archive_ = nullptr;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(source_, &stat) != 0 || zip_source_open(source_) != 0)
      return core::failure(std::string(zip_error_strerror(zip_source_error(source_))));
    // The size comes from the finished source, and a read of any other length is refused below, so
    // a cut-off archive is not returned.
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t read = zip_source_read(source_, bytes.data(), bytes.size());
    zip_source_close(source_);
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size)
      return core::failure(std::string("the archive could not be read back"));
    return bytes;
  }

 private:
  // The DOS time of an entry is local wall time; this is local midnight of 1 January 1980.
  static time_t fixed_time() {
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    // -1 lets mktime work out whether daylight saving time applied on that day.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }

  zip_error_t error_{};
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  // A deque, because adding at its end does not move the strings already there. In a vector,
  // growth would move them, and a short string keeps its characters inside the object, so libzip's
  // pointer would dangle.
  std::deque<std::string> contents_;
  // In the order of adding; the metadata's list of entries starts from it.
  std::vector<std::string> names_;
};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a run of only hexadecimal digits and hyphens, as collect_session_ids_from_text cuts it;
// it checks the length and the places of the hyphens, not the digits.
bool reads_as_uuid(std::string_view run) {
  if (run.size() == 32) return run.find('-') == std::string_view::npos;
  if (run.size() != 36) return false;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a missing hyphen at one of the four places and a hyphen anywhere else.
    if (hyphen_place != (run[i] == '-')) return false;
  }
  return true;
}

// Adds the transcript and diagnostics of one session; false when the session cannot be located.
core::Outcome<bool> add_session_files(Archive& archive, const std::string& session_id) {
  auto context = pi::find_session_context_for_session(session_id);
  if (!context) return false;
  auto path = pi::get_session_path(context->sessions_dir, session_id);
  if (!path) return false;
  auto transcript = platform::read_file(*path);
  if (!transcript) {
    return core::failure(fmt::format("Unable to read session file {}: {}", path->string(), transcript.error().cause));
  }
  // The doubled braces survive this first formatting as "{}", which Archive::add then fills with
  // libzip's reason.
  TESSELLAR_TRY(archive.add(fmt::format("sessions/{}.jsonl", session_id), std::move(*transcript),
                            fmt::format("Unable to add session {} to log bundle: {{}}", session_id),
                            fmt::format("Unable to write session {} to log bundle: {{}}", session_id)));
  auto root = core::default_tessellar_root();
  // The diagnostics are optional: without a storage root or a regular file there, the session
  // counts as included on its transcript alone. A file that exists but cannot be read is a
  // failure.
  if (!root) return true;
  const auto diagnostics = pi::session_diagnostic_log_path_for_root(*root, session_id);
  std::error_code ec;
  if (!diagnostics || !fs::is_regular_file(*diagnostics, ec)) return true;
  auto bytes = platform::read_file(*diagnostics);
  if (!bytes) {
    return core::failure(
        fmt::format("Unable to read session diagnostics {}: {}", diagnostics->string(), bytes.error().cause));
  }
  TESSELLAR_TRY(archive.add(fmt::format("sessions/{}.diagnostics.jsonl", session_id), std::move(*bytes),
                            fmt::format("Unable to add session diagnostics {} to log bundle: {{}}", session_id),
                            fmt::format("Unable to write session diagnostics {} to log bundle: {{}}", session_id)));
  return true;
}

// `column` is the name given in the metadata and `sql` the statement run on the copy. Nothing ties
// the two together, so they have to be changed as a pair.
struct Redaction {
  std::string_view column;
  std::string_view sql;
};
// Secrets the database keeps, each replaced in the copy. Token and code hashes are unique, so each gets its row id.
constexpr Redaction redactions[] = {
    {"channel_secrets.secret_json", "UPDATE channel_secrets SET secret_json = '{}'"},
    {"remote_device_tokens.token_hash", "UPDATE remote_device_tokens SET token_hash = 'redacted:' || id"},
    {"remote_pairing_codes.code_hash", "UPDATE remote_pairing_codes SET code_hash = 'redacted:' || id"},
    {"remote_pairing_codes.display_code", "UPDATE remote_pairing_codes SET display_code = 'redacted'"},
    {"remote_devices.push_token",
     "UPDATE remote_devices SET push_token = 'redacted' WHERE push_token IS NOT NULL AND push_token <> ''"},
    {"remote_access_settings.vapid_private_key",
     "UPDATE remote_access_settings SET vapid_private_key = 'redacted' WHERE vapid_private_key IS NOT NULL"},
};

// A consistent copy of the database (the write-ahead log included) with the secrets removed: VACUUM INTO a private
// temporary file, the redactions, then a VACUUM of the copy so no removed value stays behind in a free page.
core::Outcome<std::string> database_snapshot(const fs::path& database) {
  const auto failed = [&](std::string_view reason) {
    return core::with_context(reason, fmt::format("Unable to read database snapshot {}", database.string()));
  };
  std::string pattern = (fs::temp_directory_path() / "tessellar-db-snapshot-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in `pattern` itself, so it needs a writable
  // string. The folder it makes is open to its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) return failed(errno_text(errno));
  platform::TempFolder folder{fs::path(pattern)};
  const fs::path copy = folder.path() / "tessellar.db";
  {
    // The block ends this connection before the copy is opened for changes, and the next block
    // ends that one before the file is read.
    auto db = core::open_connection();
    if (!db) return failed(db.error().text);
    // VACUUM INTO takes an expression as its target, so the path can be bound and needs no
    // quoting. The target must not exist yet or must be empty, which the new folder ensures.
    auto vacuum = db->prepare("VACUUM INTO ?1");
    if (!vacuum) return failed(vacuum.error().text);
    if (auto bound = vacuum->bind(1, copy.string()); !bound) return failed(bound.error().text);
    if (auto stepped = vacuum->step(); !stepped) return failed(stepped.error().text);
  }
  {
    auto db = core::sqlite::Connection::open(copy.string(), SQLITE_OPEN_READWRITE);
    if (!db) return failed(db.error().text);
    // With a rollback journal the changes land in the main file, the only one read below, and not
    // in a write-ahead log beside it. secure_delete overwrites deleted content with zeros.
    if (auto done = db->execute("PRAGMA journal_mode = DELETE; PRAGMA secure_delete = ON"); !done)
      return failed(done.error().text);
    for (const auto& r : redactions) {
      // The first redaction that fails gives up the snapshot, so no partly redacted copy is
      // returned.
      if (auto done = db->execute(r.sql); !done) return failed(done.error().text);
    }
    if (auto done = db->execute("VACUUM"); !done) return failed(done.error().text);
  }
  auto bytes = platform::read_file(copy);
  if (!bytes) return failed(bytes.error().cause);
  return std::move(*bytes);
}

// A name no other bundle has: the export time, then "-2", "-3"... for further exports within the same second. The
// name is taken by creating the file empty, so two exports never pick the same one.
core::Outcome<fs::path> reserve_bundle_path(const fs::path& dir, const std::string& stamp) {
  for (int n = 1;; ++n) {
    const fs::path path = dir / (n == 1 ? fmt::format("tessellar-logs-{}.zip", stamp)
                                        : fmt::format("tessellar-logs-{}-{}.zip", stamp, n));
    // O_EXCL makes the test and the creation one step: when two exports try the same name, one
    // gets the file and the other EEXIST and the next number.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only the name is wanted, so the descriptor is closed at once and the empty file stays.
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // An error other than a taken name would meet the next number as well, so it ends the loop at
    // once; so does the 1,000th taken name.
    if (errno != EEXIST || n >= 1000)
      return core::failure(fmt::format("Unable to create log bundle {}: {}", path.string(), errno_text(errno)));
  }
}

}  // namespace

// Joins the lines with "\n" and puts none after the last; no entries give an empty string. An
// entry of level "warn" with the message "a\nb\n" ends in "a b" and starts with "[WARN]".
std::string format_logs_as_text(const std::vector<records::LogEntry>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string message = e.message;
    std::replace(message.begin(), message.end(), '\n', ' ');
    std::string level = e.level;
    // Changes ASCII letters only, whatever the locale.
    for (auto& c : level) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (i > 0) out.push_back('\n');
    out += fmt::format("[{}] {} ({}): {}", level, e.timestamp, e.target, core::trim_ascii_white_space(message));
  }
  return out;
}

// Cuts the text into the longest runs of hexadecimal digits and hyphens and judges each run whole.
// A 40-digit hash therefore gives no id, although it contains 32 digits in a row. Ids are added to
// what `ids` already holds.
void collect_session_ids_from_text(std::string_view text, std::set<std::string>& ids) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_hex(text[i]) && text[i] != '-') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (is_hex(text[end]) || text[end] == '-')) ++end;
    const auto run = text.substr(i, end - i);
    if (run.size() >= 32 && reads_as_uuid(run)) ids.emplace(run);
    // Goes on after the whole run, so no part of it is tried again and the scan stays linear.
    i = end;
  }
}

std::vector<std::string> collect_related_session_ids(const std::vector<records::LogEntry>& entries,
                                                     const records::BridgeDiagnostics& bridge) {
  // The set drops duplicates and sorts the ids, which fixes the order of the sessions in the
  // archive and the metadata. Upper and lower case spellings count as different ids.
  std::set<std::string> ids;
  for (const auto& e : entries) {
    collect_session_ids_from_text(e.message, ids);
    collect_session_ids_from_text(e.target, ids);
  }
  for (const auto& client : bridge.clients) {
    if (client.session_id) ids.insert(*client.session_id);
  }
  for (const auto& request : bridge.recent_requests) {
    if (request.session_id) ids.insert(*request.session_id);
  }
  return {ids.begin(), ids.end()};
}

const std::vector<std::string>& database_snapshot_redactions() {
  // Built on the first call from the table the snapshot runs, so the reported list follows each
  // change to it. The reference stays valid until the program ends.
  static const std::vector<std::string> columns = [] {
    std::vector<std::string> out;
    for (const auto& r : redactions) out.emplace_back(r.column);
    return out;
  }();
  return columns;
}

// Collects everything before it reserves a name, so a failure up to that point leaves no bundle
// file. The name has to be reserved before the metadata is built, because that records the final
// path.
core::Outcome<std::string> export_logs_bundle(core::AppState& state, bool include_related_sessions) {
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  const fs::path dir = root / "exports" / "log-bundles";
  if (auto made = platform::ensure_private_dir(dir); !made) {
    return core::failure(fmt::format("Unable to create log bundle directory {}: {}", dir.string(), made.error().cause));
  }
  const auto now = std::chrono::system_clock::now();
  // Cut to whole seconds, as %S would otherwise print the fraction too. The same `now` gives the
  // metadata's createdAt.
  const std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", std::chrono::floor<std::chrono::seconds>(now));

  auto read = core::load_recent_runtime_log_entries(root, std::numeric_limits<std::size_t>::max());
  // When the stored log cannot be read, the entries held in the application state take its place.
  std::vector<records::LogEntry> entries = read ? std::move(*read) : state.log_entries();
  const records::BridgeDiagnostics bridge =
      state.tool_bridge ? state.tool_bridge->diagnostics() : records::BridgeDiagnostics{};
  auto database = TESSELLAR_TRY(core::database_path());

  Archive archive;
  if (auto ready = archive.ready(); !ready) {
    return core::with_context(ready.error(), fmt::format("Unable to create log bundle {}",
                                                         (dir / fmt::format("tessellar-logs-{}.zip", stamp)).string()));
  }
  auto logs_json = pretty_entries(entries);
  if (!logs_json) return core::with_context(logs_json.error(), "Unable to serialize runtime logs");
  TESSELLAR_TRY(archive.add("runtime-log.json", std::move(*logs_json),
                            "Unable to add runtime-log.json to log bundle: {}",
                            "Unable to write runtime-log.json: {}"));
  TESSELLAR_TRY(archive.add("runtime-log.txt", format_logs_as_text(entries),
                            "Unable to add runtime-log.txt to log bundle: {}", "Unable to write runtime-log.txt: {}"));
  auto bridge_json = pretty(bridge);
  if (!bridge_json) return core::with_context(bridge_json.error(), "Unable to serialize bridge diagnostics");
  TESSELLAR_TRY(archive.add("bridge-diagnostics.json", std::move(*bridge_json),
                            "Unable to add bridge-diagnostics.json to log bundle: {}",
                            "Unable to write bridge-diagnostics.json: {}"));

  std::vector<std::string> included, missing;
  if (include_related_sessions) {
    // An id whose files were added goes to `included`, one that could not be located to `missing`;
    // the metadata reports both.
    for (const auto& id : collect_related_session_ids(entries, bridge)) {
      (TESSELLAR_TRY(add_session_files(archive, id)) ? included : missing).push_back(id);
    }
    auto snapshot = TESSELLAR_TRY(database_snapshot(database));
    TESSELLAR_TRY(archive.add("tessellar.db", std::move(snapshot), "Unable to add tessellar.db to log bundle: {}",
                              "Unable to write tessellar.db to log bundle: {}"));
  }

  auto path = TESSELLAR_TRY(reserve_bundle_path(dir, stamp));
  // From here a failure takes the reserved name away again: no half-written bundle is left.
  struct Reservation {
    fs::path path;
    bool keep = false;
    // Runs on each return below, so the failure branches need no clean-up of their own.
    ~Reservation() {
      if (!keep) ::unlink(path.c_str());
    }
  } reservation{path};

  // Keys are written in the order they are set here, which is alphabetical by byte value:
  // "includeR..." comes before "included...".
  nlohmann::ordered_json metadata;
  metadata["appName"] = "Tessellar";
  metadata["bundlePath"] = path.string();
  metadata["createdAt"] = core::format_iso(now);
  metadata["databasePath"] = database.string();
  metadata["databaseRedactions"] =
      include_related_sessions ? database_snapshot_redactions() : std::vector<std::string>{};
  auto names = archive.names();
  // The metadata lists itself, but it is not in the archive yet, so its name is added by hand to a
  // copy. It has to be the last entry, as a later one would be absent from the list.
  names.push_back("bundle-metadata.json");
  metadata["entries"] = names;
  metadata["gitHash"] = std::string(core::build_revision());
  metadata["includeRelatedSessionSnapshot"] = include_related_sessions;
  metadata["includedSessionIds"] = included;
  metadata["includesDatabaseSnapshot"] = include_related_sessions;
  metadata["logCount"] = entries.size();
  metadata["missingSessionIds"] = missing;
  metadata["version"] = "0.1.0";
  std::string metadata_text;
  try {
    // dump throws on a string that is not valid UTF-8, which a path may be.
    metadata_text = metadata.dump(2);
  } catch (const std::exception& e) {
    return core::failure(fmt::format("Unable to serialize log bundle metadata: {}", e.what()));
  }
  TESSELLAR_TRY(archive.add("bundle-metadata.json", std::move(metadata_text),
                            "Unable to add bundle-metadata.json to log bundle: {}",
                            "Unable to write bundle-metadata.json: {}"));

  auto bytes = archive.finish();
  if (!bytes) return core::with_context(bytes.error(), fmt::format("Unable to finalize log bundle {}", path.string()));
  // Replaces the empty reserved file with the finished bytes, readable and writable by the owner
  // only.
  if (auto written = platform::atomic_write_file(path, *bytes, fs::perms::owner_read | fs::perms::owner_write);
      !written) {
    return core::failure(fmt::format("Unable to finalize log bundle {}: {}", path.string(), written.error().cause));
  }
  // Set only after the write succeeded; before this the destructor would remove the bundle.
  reservation.keep = true;

  state.log("info", "logs.export", fmt::format("Created log bundle at {}", path.string()));
  // The bundle is already complete, so a folder that does not open is only logged as a warning and
  // the path is still returned.
  if (auto opened = open_local_path(dir); !opened) {
    state.log(
        "warn", "logs.export.open_dir",
        fmt::format("Created log bundle at {} but could not open {}: {}", path.string(), dir.string(), opened.error()));
  }
  return path.string();
}

}  // namespace tessellar::diagnostics
