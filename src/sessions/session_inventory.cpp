/*
 * Merges what the stores know about sessions, namely canonical rows, catalog rows, transcript
 * files, list entries and run origins, into one entry per session id. Both public builders go
 * through collect_inventory, which reads the stores, merges them in a fixed order, fills in
 * missing project data, lists inconsistencies as issues and sorts the result. They differ only in
 * the runtime state: build_inventory takes it from the app, build_stored_inventory uses empty
 * snapshots. Building creates the session directories of the scanned projects if they are absent.
 * Helpers named with "dropped" turn a failed lookup into no value, so that one bad project
 * reference does not end the merge.
 */
#include "sessions/session_inventory.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/ids.hpp"
#include "core/session_tracking.hpp"
#include "core/sql.hpp"
#include "core/text.hpp"
#include "json/tree_text.hpp"
#include "pi/session_files.hpp"
#include "projects/projects.hpp"
#include "sessions/session_list_decoration.hpp"
#include "sessions/session_summaries.hpp"
#include "sessions/shaped_rows.hpp"

namespace tessellar::sessions {
namespace fs = std::filesystem;

namespace {

using Opt = std::optional<std::string>;
using Statement = core::sqlite::Statement;

// The standard UUID text forms: 32 hexadecimal digits, hyphenated 8-4-4-4-12, braced or as a URN.
bool is_uuid_text(std::string_view text) {
  // 45 is the 9 characters of "urn:uuid:" plus a hyphenated UUID of 36, and 38 is those 36 plus
  // two braces. The prefix is matched in any case.
  if (text.size() == 45 && core::ascii_lower(text.substr(0, 9)) == "urn:uuid:") text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  return core::canonical_uuid(text).has_value();
}

core::Outcome<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::failure(std::string(std::strerror(errno)));
  std::ostringstream out;
  // An empty file makes this insertion set the failbit of out, which is not checked; the result is
  // then an empty string, and header_id reports that case in its own words.
  out << in.rdbuf();
  if (in.bad()) return core::failure(std::string("read failed"));
  return out.str();
}

// Removes at most one carriage return, so lines split at '\n' read alike from CRLF and LF files.
std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Header id, or the reason it cannot be had, in the words of the inventory.
core::Outcome<std::string> header_id(const fs::path& path) {
  auto text = read_whole(path);
  if (!text) return core::with_context(text.error(), "Unable to read session file " + path.string());
  if (text->empty()) return core::failure("Session file " + path.string() + " is empty");
  const std::string_view all(*text);
  // Without a newline, find gives npos and substr takes the whole text, so a file holding just its
  // header still parses.
  const auto line = strip_cr(all.substr(0, all.find('\n')));
  nlohmann::json header;
  try {
    header = json::parse_tree(line);
  } catch (const nlohmann::json::exception& e) {
    return core::failure("Unable to parse session header " + path.string() + " as JSON: " + e.what());
  }
  // The order matters: contains and the lookup are only reached for an object. An id that is an
  // empty string passes here; scan_project deals with it.
  if (!header.is_object() || !header.contains("id") || !header["id"].is_string()) {
    return core::failure("Session file " + path.string() + " is missing a header id");
  }
  return header["id"].get<std::string>();
}

// Title (the first user text) and status (whose word was last) of a transcript.
void read_title_and_status(const fs::path& path, TranscriptFileRecord& record) {
  // On a failed read the record's title and status stay as they were; header_id reads the same
  // file and reports the reason.
  auto text = read_whole(path);
  if (!text) return;
  std::string_view rest(*text);
  Opt title;
  std::string last_speaker;
  while (!rest.empty()) {
    const auto cut = rest.find('\n');
    const auto line = strip_cr(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    const auto value = json::parse_tree_or_discarded(line);
    // A line that does not parse is skipped, so a partly written last line does not spoil what was
    // read before it.
    if (value.is_discarded() || !value.is_object()) continue;
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string() || *type != "message") continue;
    const auto message = value.find("message");
    if (message == value.end() || !message->is_object()) continue;
    std::string role;
    if (auto r = message->find("role"); r != message->end() && r->is_string()) role = r->get<std::string>();
    std::string said;
    if (auto content = message->find("content"); content != message->end() && content->is_array()) {
      for (const auto& block : *content) {
        if (!block.is_object()) continue;
        auto bt = block.find("type");
        auto bx = block.find("text");
        if (bt != block.end() && bt->is_string() && *bt == "text" && bx != block.end() && bx->is_string()) {
          // Only the first text block counts. If it is blank, the whole message is ignored for
          // both title and status.
          said = std::string(core::trim_white_space(bx->get_ref<const std::string&>()));
          break;
        }
      }
    }
    if (said.empty()) continue;
    if (role == "user") {
      if (!title) title = truncate_title(said);
      last_speaker = "user";
    } else if (role == "assistant") {
      last_speaker = "assistant";
    }
  }
  record.title = title;
  // A user message answered by the assistant gives "idle"; one more user message after that gives
  // "active". Other roles change nothing, and a transcript without any spoken text is "idle".
  record.status = last_speaker == "user" ? "active" : "idle";
}

// A transcript together with the project and context it was scanned under, so that an entry known
// only from its file gets them without another lookup.
struct ScannedTranscript {
  Opt project_id;
  pi::SessionContext context;
  TranscriptFileRecord record;
};

// Adds the transcripts of one project to out, which is shared by all scanned projects, so
// duplicates are settled across projects too. Directory and fingerprint errors end the inventory;
// an unreadable header is only noted in the record.
core::Outcome<void> scan_project(const Opt& project_id, const pi::SessionContext& context,
                                 std::map<std::string, ScannedTranscript>& out) {
  const fs::path& dir = context.sessions_dir;
  std::error_code ec;
  // Lets a project that has no session directory yet scan as empty instead of failing at the
  // iterator below.
  fs::create_directories(dir, ec);
  if (ec) return core::failure("Unable to create session directory " + dir.string() + ": " + ec.message());
  fs::directory_iterator it(dir, ec);
  if (ec) return core::failure("Unable to read session directory " + dir.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::failure("Unable to inspect session file entry: " + ec.message());
    const fs::path path = it->path();
    if (path.extension() != ".jsonl") continue;
    auto fingerprint = TESSELLAR_TRY(pi::session_file_fingerprint(path));
    TranscriptFileRecord record;
    record.path = path;
    record.file_size = static_cast<std::int64_t>(fingerprint.size);
    record.file_mtime_ms = fingerprint.mtime_ms;
    record.derived_session_id = derived_session_id_from_file_name(path);
    if (auto id = header_id(path)) {
      record.header_session_id = *id;
    } else {
      record.parse_error = std::move(id.error().text);
    }
    read_title_and_status(path, record);
    // The header's id outranks the one in the file name, and the bare stem is the last resort, so
    // a file with a broken header still gets an entry.
    std::string id = record.header_session_id    ? *record.header_session_id
                     : record.derived_session_id ? *record.derived_session_id
                                                 : path.stem().string();
    // Reached when the header holds an empty id; such files share one key and the duplicate rule
    // below picks among them.
    if (id.empty()) id = "unknown";
    auto held = out.find(id);
    // For two files with one id the newer stays. If 2000 is held, a file of 1000 is skipped, while
    // another of 2000 replaces it, so on a tie the later scanned wins.
    if (held != out.end() && record.file_mtime_ms < held->second.record.file_mtime_ms) continue;
    out.insert_or_assign(id, ScannedTranscript{project_id, context, std::move(record)});
  }
  // A failing increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it can run; without this test a broken scan would pass as complete.
  if (ec) return core::failure("Unable to inspect session file entry: " + ec.message());
  return {};
}

Opt dropped_project_id(const Connection& db, std::string_view slug) {
  auto id = project_id_for_slug(db, slug);
  return id ? *id : std::nullopt;
}

std::optional<pi::SessionContext> dropped_context(std::string_view slug) {
  auto context = pi::detect_session_context(std::string(slug));
  if (!context) return std::nullopt;
  return *context;
}

// Compares the text of the paths only: "/a/./b//c/" equals "/a/b/c", but symbolic links are not
// resolved and case counts. The empty parts must go because a trailing slash leaves one after
// normalizing.
bool same_components(const fs::path& a, const fs::path& b) {
  const fs::path na = a.lexically_normal(), nb = b.lexically_normal();
  auto skip_empty = [](const fs::path& p) {
    std::vector<fs::path> parts;
    for (const auto& part : p)
      if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
  };
  return skip_empty(na) == skip_empty(nb);
}

// The projects whose directories are scanned: the one given by id, else the one given by slug,
// else all in the database. A project_id makes project_slug irrelevant here. A context that cannot
// be detected fails the call, unlike in dropped_context.
core::Outcome<std::vector<std::pair<Opt, pi::SessionContext>>> scanned_projects(
    const Connection& db, const records::SessionManagementQuery& query) {
  std::vector<std::pair<Opt, pi::SessionContext>> out;
  if (query.project_id) {
    auto project = TESSELLAR_TRY(projects::get_project(db, *query.project_id));
    auto context = TESSELLAR_TRY(pi::detect_session_context(project.slug));
    out.emplace_back(project.id, std::move(context));
    return out;
  }
  if (query.project_slug) {
    auto project = TESSELLAR_TRY(projects::get_project_by_slug(db, *query.project_slug));
    auto context = TESSELLAR_TRY(pi::detect_session_context(*query.project_slug));
    // A slug without a project row is still scanned, with no project id attached.
    out.emplace_back(project ? Opt(project->id) : std::nullopt, std::move(context));
    return out;
  }
  // Ordered by project id, which keeps the scan order steady; that order decides between files of
  // equal age in different projects.
  std::map<std::string, std::string> slugs;
  auto read = core::sql::for_rows(db, "SELECT id, slug FROM projects", "Unable to prepare project id query: {}",
                                  "Unable to query project ids: {}", "Unable to read project ids: {}",
                                  [&](const Statement& s) -> core::Outcome<void> {
                                    auto id = s.get_text(0);
                                    if (!id) return std::unexpected(id.error());
                                    auto slug = s.get_text(1);
                                    if (!slug) return std::unexpected(slug.error());
                                    slugs.emplace(std::move(*id), std::move(*slug));
                                    return {};
                                  });
  TESSELLAR_TRY(read);
  for (const auto& [id, slug] : slugs) out.emplace_back(id, TESSELLAR_TRY(pi::detect_session_context(slug)));
  return out;
}

// The same list gives the SELECT its columns and the reader its members, so the two cannot drift
// apart when a column is added.
constexpr json::FieldList catalog_row{
    records::column("session_id", &SessionCatalogRow::session_id),
    records::column("project_slug", &SessionCatalogRow::project_slug),
    records::column("session_path", &SessionCatalogRow::session_path),
    records::column("created_at", &SessionCatalogRow::created_at),
    records::column("updated_at", &SessionCatalogRow::updated_at),
    records::column("title", &SessionCatalogRow::title),
    records::column("status", &SessionCatalogRow::status),
    records::column("file_size", &SessionCatalogRow::file_size),
    records::column("file_mtime_ms", &SessionCatalogRow::file_mtime_ms),
    records::column("last_indexed_at", &SessionCatalogRow::last_indexed_at),
};

constexpr json::FieldList run_origin_row{
    records::column("run_id", &SessionRunOriginRow::run_id),
    records::column("session_id", &SessionRunOriginRow::session_id),
    records::column("source_type", &SessionRunOriginRow::source_type),
    records::column("channel_id", &SessionRunOriginRow::channel_id),
    records::column("channel_activity_id", &SessionRunOriginRow::channel_activity_id),
    records::column("project_id", &SessionRunOriginRow::project_id),
    records::column("created_at", &SessionRunOriginRow::created_at),
};

}  // namespace

std::optional<std::string> normalize_optional_string(const std::optional<std::string>& value) {
  return core::trim_white_space_or_none(value);
}

// Brings a query into the form used for matching. Ids and the slug are trimmed but keep their
// case, while the search text, status, task number and worker fields are also lowercased.
void normalize_query(records::SessionManagementQuery& query) {
  for (Opt* field : {&query.project_id, &query.project_slug, &query.task_id})
    *field = normalize_optional_string(*field);
  for (Opt* field : {&query.query, &query.status, &query.task_number, &query.worker_type, &query.worker_name}) {
    *field = normalize_optional_string(*field);
    if (*field) *field = core::unicode_lower(**field);
  }
  // Blank ids are dropped, but order and duplicates stay: {" a ", "", "a"} becomes {"a", "a"}.
  std::vector<std::string> ids;
  for (const auto& id : query.session_ids) {
    const auto trimmed = core::trim_white_space(id);
    if (!trimmed.empty()) ids.emplace_back(trimmed);
  }
  query.session_ids = std::move(ids);
}

// Accepts a stem that is a UUID or ends in one after its last underscore, as in
// "run_<uuid>.jsonl". The id is returned as the file name spells it, which matters because it is
// compared with the header's id as plain text.
std::optional<std::string> derived_session_id_from_file_name(const fs::path& path) {
  const std::string stem = path.stem().string();
  if (is_uuid_text(stem)) return stem;
  const auto cut = stem.rfind('_');
  if (cut != std::string::npos && is_uuid_text(std::string_view(stem).substr(cut + 1))) return stem.substr(cut + 1);
  return std::nullopt;
}

// Each fact is asked for separately, and one that cannot be read keeps its default instead of
// failing the snapshot. The answers may stem from slightly different moments.
RuntimeSnapshot runtime_snapshot(const core::AppHandle& app, std::string_view session_id) {
  RuntimeSnapshot out;
  auto& tracking = app.state().sessions();
  if (auto ids = tracking.active_runtime_session_ids()) out.active = ids->contains(std::string(session_id));
  if (auto running = tracking.is_session_running(session_id)) out.running = *running;
  if (auto run = tracking.active_session_run_id(session_id)) out.run_id = *run;
  if (auto ids = tracking.subscribed_session_ids()) out.subscribed = ids->contains(std::string(session_id));
  if (auto ids = tracking.terminal_attached_session_ids())
    out.terminal_attached = ids->contains(std::string(session_id));
  return out;
}

namespace {

// The stores' entries, each with the runtime snapshot `runtime_of` gives its id.
core::Outcome<std::vector<InventoryEntry>> collect_inventory(
    const Connection& db, const records::SessionManagementQuery& query, const std::set<std::string>& terminal_attached,
    const std::function<RuntimeSnapshot(const std::string&)>& runtime_of) {
  auto projects = TESSELLAR_TRY(scanned_projects(db, query));

  auto rows = TESSELLAR_TRY(list_session_rows(db, query.project_id, std::nullopt));

  auto catalog = TESSELLAR_TRY(read_shaped_rows<SessionCatalogRow>(
      db, catalog_row,
      fmt::format("SELECT {} FROM session_catalog ORDER BY updated_at DESC", records::select_list<catalog_row>),
      "Unable to prepare session catalog scan: {}", "Unable to query session catalog: {}",
      "Unable to read session catalog: {}"));
  // With no project to scan there is nothing to filter by, so the whole catalog stays in.
  if (!projects.empty()) {
    std::erase_if(catalog, [&](const SessionCatalogRow& r) {
      return std::none_of(projects.begin(), projects.end(),
                          [&](const auto& p) { return p.second.project_slug == r.project_slug; });
    });
  }

  auto list_rows = TESSELLAR_TRY(read_shaped_rows<SessionListRow>(
      db, session_list_row, fmt::format("SELECT {} FROM session_list_entries", records::select_list<session_list_row>),
      "Unable to prepare session list scan: {}", "Unable to query session list entries: {}",
      "Unable to read session list entries: {}"));

  // Newest first in the query; the merge appends in this order, so each entry's run_origins are
  // newest first as well.
  auto origins = TESSELLAR_TRY(read_shaped_rows<SessionRunOriginRow>(
      db, run_origin_row,
      fmt::format("SELECT {} FROM session_run_origins ORDER BY created_at DESC", records::select_list<run_origin_row>),
      "Unable to prepare session run origins scan: {}", "Unable to query session run origins: {}",
      "Unable to read session run origins: {}"));

  std::map<std::string, ScannedTranscript> transcripts;
  for (const auto& [project_id, context] : projects) TESSELLAR_TRY(scan_project(project_id, context, transcripts));

  std::map<std::string, InventoryEntry> entries;
  // Creates the entry for an id and takes its runtime snapshot. The returned reference stays valid
  // while further entries are added, because std::map does not move its nodes.
  auto fresh = [&](const std::string& id) -> InventoryEntry& {
    InventoryEntry& entry = entries[id];
    entry.session_id = id;
    entry.runtime = runtime_of(id);
    return entry;
  };
  // Loaded once for all rows. If that fails, the decorations are asked for with a null pointer and
  // the inventory goes on.
  const auto assignments = load_session_list_assignments(db, rows.size());
  const SessionListAssignments* known = assignments ? &*assignments : nullptr;
  for (auto& row : rows) {
    InventoryEntry& entry = fresh(row.id);
    auto record = row.to_record(entry.runtime.subscribed);
    record.terminal_attached = terminal_attached.contains(row.id);
    // A decoration that cannot be read leaves the record as its row gives it.
    if (auto decoration = load_session_list_decoration(db, record.id, known)) {
      apply_session_list_decoration(record, *decoration, records::SessionRecordView::detail);
    }
    entry.session_record = std::move(record);
    entry.project_id = row.project_id;
    entry.project_slug = row.project_slug;
    if (row.project_slug) entry.session_context = dropped_context(*row.project_slug);
    // Moved last, since the record, the decoration and the project fields above all read from row.
    entry.canonical_row = std::move(row);
  }
  // Canonical rows came first, so an entry that exists already keeps their project and context.
  // The catalog only supplies these for sessions it is the first to name, and the later stores
  // follow the same pattern.
  for (auto& row : catalog) {
    if (auto found = entries.find(row.session_id); found != entries.end()) {
      found->second.catalog_row = std::move(row);
      continue;
    }
    InventoryEntry& entry = fresh(row.session_id);
    entry.project_id = dropped_project_id(db, row.project_slug);
    entry.session_context = dropped_context(row.project_slug);
    entry.catalog_row = std::move(row);
  }
  for (auto& [id, scanned] : transcripts) {
    if (auto found = entries.find(id); found != entries.end()) {
      found->second.transcript = std::move(scanned.record);
      continue;
    }
    InventoryEntry& entry = fresh(id);
    entry.transcript = std::move(scanned.record);
    // Taken from the scan that found the file. When the entry existed already, the scan's project
    // and context are not used.
    entry.project_id = scanned.project_id;
    entry.session_context = scanned.context;
  }
  for (auto& row : list_rows) {
    if (auto found = entries.find(row.session_id); found != entries.end()) {
      found->second.list_row = std::move(row);
      continue;
    }
    fresh(row.session_id).list_row = std::move(row);
  }
  for (auto& origin : origins) {
    if (auto found = entries.find(origin.session_id); found != entries.end()) {
      found->second.run_origins.push_back(std::move(origin));
      continue;
    }
    fresh(origin.session_id).run_origins.push_back(std::move(origin));
  }

  std::vector<InventoryEntry> out;
  out.reserve(entries.size());
  for (auto& [id, entry] : entries) {
    // The slug is settled first because both the id and the context below may be derived from it.
    // A transcript-only entry, for example, gets its slug from the scan's context.
    if (!entry.project_slug) {
      if (entry.canonical_row && entry.canonical_row->project_slug) {
        entry.project_slug = entry.canonical_row->project_slug;
      } else if (entry.catalog_row) {
        entry.project_slug = entry.catalog_row->project_slug;
      } else if (entry.session_context) {
        entry.project_slug = entry.session_context->project_slug;
      }
    }
    if (!entry.project_id) {
      if (entry.canonical_row && entry.canonical_row->project_id) {
        entry.project_id = entry.canonical_row->project_id;
      } else if (entry.project_slug) {
        entry.project_id = dropped_project_id(db, *entry.project_slug);
      }
    }
    if (!entry.session_context && entry.project_slug) entry.session_context = dropped_context(*entry.project_slug);

    const bool canonical = entry.canonical_row.has_value(), cataloged = entry.catalog_row.has_value(),
               file = entry.transcript.has_value();
    if (!canonical) entry.issues.emplace_back("canonical_missing");
    if (!cataloged) entry.issues.emplace_back("catalog_missing");
    if (!file) entry.issues.emplace_back("file_missing");
    // Needs both ids. A file whose header gave none is reported through parse_error instead.
    if (file && entry.transcript->derived_session_id && entry.transcript->header_session_id &&
        *entry.transcript->derived_session_id != *entry.transcript->header_session_id) {
      entry.issues.emplace_back("file_id_mismatch");
    }
    // Covers each reason header_id can give: an unreadable or empty file, bad JSON, or a missing
    // id.
    if (file && entry.transcript->parse_error) entry.issues.emplace_back("parse_failed");
    if (file && cataloged && !same_components(entry.catalog_row->session_path, entry.transcript->path)) {
      entry.issues.emplace_back("catalog_path_mismatch");
    }
    // Orphans are sessions known only from list entries or run origins. A lone list entry gets
    // canonical_missing, catalog_missing, file_missing and orphan_list_entry.
    const bool orphan = !canonical && !cataloged && !file;
    if (orphan && entry.list_row) entry.issues.emplace_back("orphan_list_entry");
    if (orphan && !entry.run_origins.empty()) entry.issues.emplace_back("orphan_run_origin");
    out.push_back(std::move(entry));
  }
  // Compares timestamps as text, so the order is by time only while they share a format that sorts
  // that way. Entries with neither a record nor a catalog row have an empty key and come last.
  auto sort_key = [](const InventoryEntry& e) -> std::string_view {
    if (e.session_record) return e.session_record->updated_at;
    if (e.catalog_row) return e.catalog_row->updated_at;
    return {};
  };
  // Descending by key; being stable, it keeps entries with equal keys in the id order of the map.
  std::stable_sort(out.begin(), out.end(),
                   [&](const InventoryEntry& a, const InventoryEntry& b) { return sort_key(a) > sort_key(b); });
  return out;
}

}  // namespace

core::Outcome<std::vector<InventoryEntry>> build_inventory(const Connection& db, const core::AppHandle& app,
                                                           const records::SessionManagementQuery& query) {
  // Read once up front, and a failure here ends the call, whereas runtime_snapshot tolerates the
  // same failure for a single entry.
  auto terminal_attached = TESSELLAR_TRY(app.state().sessions().terminal_attached_session_ids());
  return collect_inventory(db, query, terminal_attached,
                           [&](const std::string& id) { return runtime_snapshot(app, id); });
}

core::Outcome<std::vector<InventoryEntry>> build_stored_inventory(const Connection& db,
                                                                  const records::SessionManagementQuery& query) {
  // Needs no app: each session appears with a default runtime snapshot and no terminal attached,
  // whatever is really running.
  return collect_inventory(db, query, {}, [](const std::string&) { return RuntimeSnapshot{}; });
}

}  // namespace tessellar::sessions
