#include "pi/session_lookup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/database.hpp"
#include "core/ids.hpp"
#include "core/tessellar_paths.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_files.hpp"
#include "pi/transcript_reader.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

std::mutex& index_mutex() {
  static std::mutex mutex;
  return mutex;
}
CanonicalSessionIndex& index_slot() {
  static CanonicalSessionIndex index;
  return index;
}
CanonicalSessionIndex canonical_index() {
  std::lock_guard lock(index_mutex());
  return index_slot();
}

bool has_status(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The "jsonl" entries of a directory in directory order.
core::Outcome<std::vector<fs::path>> transcript_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::failure("Unable to read session directory " + dir.string() + ": " + ec.message());
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::failure("Unable to inspect session directory entry: " + ec.message());
    if (it->path().extension() == ".jsonl") out.push_back(it->path());
  }
  if (ec) return core::failure("Unable to inspect session directory entry: " + ec.message());
  return out;
}

std::optional<std::string> name_uuid(const fs::path& path) {
  const std::string stem = path.stem().string();
  if (auto whole = core::canonical_uuid(stem)) return whole;
  const auto cut = stem.rfind('_');
  if (cut == std::string::npos) return std::nullopt;
  return core::canonical_uuid(std::string_view(stem).substr(cut + 1));
}

// Indexes a transcript found only by scanning, so that the catalogue names its file again.
void index_found_transcript(const SessionContext& context, std::string_view session_id, const fs::path& path) {
  if (!validate_catalog_session_path(path, session_id)) return;
  auto summary = summarize_session_for_catalog(path);
  auto fingerprint = session_file_fingerprint(path);
  if (!summary || !fingerprint) return;
  auto db = core::open_connection_at(core::database_file_path(context.storage_root));
  if (!db) return;
  (void)upsert_session_catalog_row(
      *db, {summary->record.id, context.project_slug, path, summary->record.created_at, summary->record.updated_at,
            summary->record.title, summary->record.status, fingerprint->size, fingerprint->mtime_ms});
}

core::Outcome<StoredSession> resolve_without_context(const fs::path& dir, std::string_view session_id, bool subscribed,
                                                     const std::optional<records::SessionRunInFlight>& run) {
  if (!has_status(dir))
    return core::failure(core::FailureCode::not_found, "Session directory " + dir.string() + " does not exist yet");
  auto entries = TESSELLAR_TRY(transcript_entries(dir));
  for (const auto& path : entries) {
    auto id = parse_session_header_id(path);
    if (id && *id == session_id) return parse_session_file(path, subscribed, run);
  }
  return core::failure(core::FailureCode::not_found, "Unable to find session " + std::string(session_id));
}

core::Outcome<fs::path> path_in_context(const SessionContext& context, const fs::path& dir, std::string_view session_id,
                                        const core::sqlite::Connection* db = nullptr) {
  const auto index = canonical_index();
  if (index.resolve_path) {
    auto canonical = TESSELLAR_TRY(index.resolve_path(context, session_id, db));
    if (canonical) return *canonical;
  }
  if (auto registered = registered_session_context(session_id);
      registered && same_path(registered->session_path.parent_path(), dir)) {
    return registered->session_path;
  }
  auto found = TESSELLAR_TRY(discover_session_path_in_dir(context.sessions_dir, session_id));
  if (!found) {
    return core::failure(core::FailureCode::not_found,
                         "Session " + std::string(session_id) +
                             " was not found in canonical session rows for project " + context.project_slug +
                             "; run explicit session reconciliation to inspect legacy drift");
  }
  if (index.repair) {
    index.repair(context, session_id, *found);
  } else {
    index_found_transcript(context, session_id, *found);
  }
  return *found;
}

}  // namespace

void set_canonical_session_index(CanonicalSessionIndex index) {
  std::lock_guard lock(index_mutex());
  index_slot() = std::move(index);
}

core::Outcome<std::optional<fs::path>> discover_session_path_in_dir(const fs::path& dir, std::string_view session_id) {
  if (!has_status(dir)) return std::optional<fs::path>();
  auto entries = TESSELLAR_TRY(transcript_entries(dir));
  std::vector<const fs::path*> second_pass;
  for (const auto& path : entries) {
    const auto id = name_uuid(path);
    if (id && *id == session_id && validate_catalog_session_path(path, session_id))
      return std::optional<fs::path>(path);
    second_pass.push_back(&path);
  }
  for (const fs::path* path : second_pass) {
    auto id = parse_session_header_id(*path);
    if (id && *id == session_id) return std::optional<fs::path>(*path);
  }
  return std::optional<fs::path>();
}

namespace {

core::Outcome<fs::path> session_path_in(const std::optional<SessionContext>& context, const fs::path& sessions_dir,
                                        std::string_view session_id, const core::sqlite::Connection* db) {
  if (!context) {
    auto session = TESSELLAR_TRY(resolve_without_context(sessions_dir, session_id, true, std::nullopt));
    return session.path;
  }
  return path_in_context(*context, sessions_dir, session_id, db);
}

}  // namespace

core::Outcome<fs::path> get_session_path(const fs::path& sessions_dir, std::string_view session_id) {
  return session_path_in(session_context_for_session_dir(sessions_dir), sessions_dir, session_id, nullptr);
}

core::Outcome<fs::path> get_session_path(const core::sqlite::Connection& db, const fs::path& sessions_dir,
                                         std::string_view session_id) {
  return session_path_in(session_context_for_session_dir(db, sessions_dir), sessions_dir, session_id, &db);
}

core::Outcome<StoredSession> resolve_session(const fs::path& sessions_dir, std::string_view session_id, bool subscribed,
                                             const std::optional<records::SessionRunInFlight>& run) {
  const auto context = session_context_for_session_dir(sessions_dir);
  if (!context) return resolve_without_context(sessions_dir, session_id, subscribed, run);
  const auto path = TESSELLAR_TRY(path_in_context(*context, sessions_dir, session_id));
  core::Outcome<StoredSession> loaded = parse_session_file(path, subscribed, run);
  if (!loaded) return loaded;
  const auto index = canonical_index();
  if (!index.record) return loaded;
  auto record = TESSELLAR_TRY(index.record(*context, session_id, subscribed));
  if (!record) return loaded;
  records::SessionRecord merged = std::move(*record);
  merged.title = std::move(loaded->record.title);
  merged.status = std::move(loaded->record.status);
  merged.updated_at = std::move(loaded->record.updated_at);
  merged.events = std::move(loaded->record.events);
  // The transcript's status, as the session's own view shows it.
  records::apply_session_record_view(merged, records::SessionRecordView::detail);
  loaded->record = std::move(merged);
  return loaded;
}

core::Outcome<std::vector<records::SessionRecord>> list_sessions(
    const fs::path& sessions_dir, const std::set<std::string, std::less<>>& subscribed_ids) {
  if (const auto index = canonical_index(); index.list) {
    if (const auto context = session_context_for_session_dir(sessions_dir)) return index.list(*context, subscribed_ids);
  }
  if (!has_status(sessions_dir)) return std::vector<records::SessionRecord>();
  auto entries = TESSELLAR_TRY(transcript_entries(sessions_dir));
  std::vector<records::SessionRecord> out;
  for (const auto& path : entries) {
    auto id = parse_session_header_id(path);
    if (!id) continue;
    const bool subscribed = subscribed_ids.contains(*id);
    auto summary = parse_session_file_summary(path, subscribed);
    if (!summary) summary = fallback_session_file_summary(path, *id, subscribed);
    if (summary) out.push_back(std::move(summary->record));
  }
  std::stable_sort(out.begin(), out.end(), [](const records::SessionRecord& a, const records::SessionRecord& b) {
    return a.updated_at > b.updated_at;
  });
  return out;
}

core::Outcome<void> delete_session_file(const fs::path& sessions_dir, std::string_view session_id) {
  auto path = TESSELLAR_TRY(get_session_path(sessions_dir, session_id));
  if (::unlink(path.c_str()) != 0) {
    return core::failure("Unable to delete session file " + path.string() + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace tessellar::pi
