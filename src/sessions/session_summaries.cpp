#include "sessions/session_summaries.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "core/text.hpp"

namespace tessellar::sessions {

namespace {

using Opt = std::optional<std::string>;

std::size_t char_count(std::string_view text) {
  const auto size = static_cast<std::int32_t>(text.size());
  std::size_t n = 0;
  for (std::int32_t i = 0; i < size; ++n) {
    UChar32 c;
    U8_NEXT(text.data(), i, size, c);
  }
  return n;
}

const Opt& first_of(std::initializer_list<const Opt*> candidates) {
  for (const Opt* c : candidates)
    if (*c) return *c;
  static const Opt none;
  return none;
}

bool lower_equals(const Opt& value, const std::string& wanted) {
  return value && core::unicode_lower(*value) == wanted;
}

}  // namespace

std::string truncate_title(std::string_view text) {
  std::string joined;
  const auto size = static_cast<std::int32_t>(text.size());
  bool gap = false;
  for (std::int32_t i = 0; i < size;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(text.data(), i, size, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      gap = true;
      continue;
    }
    if (gap && !joined.empty()) joined += ' ';
    gap = false;
    joined.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  if (char_count(joined) <= 80) return joined;
  return core::first_code_points(joined, 79) + "\u2026";
}

records::ManagedSessionSummary to_summary(const InventoryEntry& entry) {
  records::ManagedSessionSummary s;
  const auto& record = entry.session_record;
  const auto& row = entry.canonical_row;
  const auto& catalog = entry.catalog_row;
  const auto& list = entry.list_row;
  const auto& file = entry.transcript;
  s.session_id = entry.session_id;
  s.project_id = entry.project_id;
  s.project_slug = entry.project_slug;

  if (list && list->hidden_reason) {
    s.hidden_reason = list->hidden_reason;
  } else if (list && list->dismissed_at) {
    s.hidden_reason = "user_dismissed";
  } else if (row && row->hidden_reason) {
    s.hidden_reason = row->hidden_reason;
  } else if (row && row->dismissed_at) {
    s.hidden_reason = "user_dismissed";
  }
  s.hidden = s.hidden_reason.has_value();
  s.dismissed = s.hidden_reason == "user_dismissed";

  if (record) {
    s.title = record->title;
  } else if (row) {
    s.title = row->effective_title();
  } else if (catalog) {
    s.title = catalog->title;
  } else if (file && file->title) {
    s.title = *file->title;
  } else {
    s.title = "Session " + core::first_code_points(entry.session_id, 8);
  }

  if (record) {
    s.status = record->status;
  } else if (row) {
    s.status = row->lifecycle_state == "active" ? row->session_status : "closed";
  } else if (catalog) {
    s.status = catalog->status;
  } else if (file && file->status) {
    s.status = *file->status;
  } else {
    s.status = s.hidden ? "closed" : "unknown";
  }

  const Opt none;
  const Opt& record_task = record ? record->task_id : none;
  s.task_id = first_of({&record_task, row ? &row->task_id : &none, row ? &row->primary_task_id : &none});
  if (record) {
    s.task_number = record->task_number;
    s.task_title = record->task_title;
    s.active_task_id = record->active_task_id;
    s.active_task_number = record->active_task_number;
    s.active_task_title = record->active_task_title;
    s.worker_name = record->worker_name;
  }
  const Opt& record_worker = record ? record->worker_type : none;
  s.worker_type = first_of({&record_worker, row ? &row->worker_type : &none, row ? &row->owner_worker_type : &none});

  if (list) s.dismissed_at = list->dismissed_at;
  if (!s.dismissed_at && row) s.dismissed_at = row->dismissed_at;

  if (file) {
    s.transcript_path = file->path.string();
  } else if (row && !row->session_path.empty()) {
    s.transcript_path = row->session_path;
  } else if (catalog) {
    s.transcript_path = catalog->session_path;
  }
  s.catalog_present = s.legacy_catalog_present = catalog.has_value();
  s.legacy_list_entry_present = list.has_value();
  s.file_exists = file ? true : row ? row->transcript_exists : false;
  if (file) {
    s.derived_session_id = file->derived_session_id;
    s.header_session_id = file->header_session_id;
  }
  s.runtime_active = entry.runtime.active;
  s.runtime_running = entry.runtime.running;
  s.runtime_run_id = entry.runtime.run_id;
  s.subscribed = entry.runtime.subscribed;
  s.terminal_attached = entry.runtime.terminal_attached;
  s.run_origin_count = entry.run_origins.size();
  s.issues = entry.issues;
  return s;
}

bool entry_matches_query(const InventoryEntry& entry, const records::SessionManagementQuery& q) {
  const auto s = to_summary(entry);
  if (q.project_id && s.project_id != q.project_id) return false;
  if (q.project_slug && s.project_slug != q.project_slug) return false;
  if (!q.session_ids.empty() &&
      std::find(q.session_ids.begin(), q.session_ids.end(), s.session_id) == q.session_ids.end())
    return false;
  if (q.status && core::unicode_lower(s.status) != *q.status) return false;
  if (q.task_id && s.task_id != q.task_id && s.active_task_id != q.task_id) return false;
  if (q.task_number && !lower_equals(s.task_number, *q.task_number) &&
      !lower_equals(s.active_task_number, *q.task_number))
    return false;
  if (q.worker_type && !lower_equals(s.worker_type, *q.worker_type)) return false;
  if (q.worker_name && !lower_equals(s.worker_name, *q.worker_name)) return false;
  if (q.hidden && s.hidden != *q.hidden) return false;
  if (q.dismissed && s.dismissed != *q.dismissed) return false;
  if (const auto& catalog = q.legacy_catalog_present ? q.legacy_catalog_present : q.catalog_present;
      catalog && s.legacy_catalog_present != *catalog) {
    return false;
  }
  if (q.legacy_list_entry_present && s.legacy_list_entry_present != *q.legacy_list_entry_present) return false;
  if (q.file_exists && s.file_exists != *q.file_exists) return false;
  if (q.query) {
    const std::string* texts[] = {&s.session_id, &s.title, s.task_number ? &*s.task_number : nullptr,
                                  s.task_title ? &*s.task_title : nullptr, s.worker_name ? &*s.worker_name : nullptr};
    const bool found = std::any_of(std::begin(texts), std::end(texts), [&](const std::string* text) {
      return core::unicode_lower(text ? *text : std::string()).find(*q.query) != std::string::npos;
    });
    if (!found) return false;
  }
  return true;
}

namespace {

// Newest first, as the inventory is; the query's limit counts the summaries its filter passes.
std::vector<records::ManagedSessionSummary> summaries_of(const records::SessionManagementQuery& query,
                                                         const std::vector<InventoryEntry>& inventory) {
  std::vector<records::ManagedSessionSummary> out;
  for (const auto& entry : inventory) {
    if (query.limit && out.size() >= *query.limit) break;
    if (entry_matches_query(entry, query)) out.push_back(to_summary(entry));
  }
  return out;
}

}  // namespace

core::Outcome<std::vector<records::ManagedSessionSummary>> list_sessions(const Connection& db,
                                                                         const core::AppHandle& app,
                                                                         records::SessionManagementQuery query) {
  normalize_query(query);
  auto inventory = TESSELLAR_TRY(build_inventory(db, app, query));
  return summaries_of(query, inventory);
}

core::Outcome<std::vector<records::ManagedSessionSummary>> list_stored_sessions(const Connection& db,
                                                                                records::SessionManagementQuery query) {
  normalize_query(query);
  auto inventory = TESSELLAR_TRY(build_stored_inventory(db, query));
  return summaries_of(query, inventory);
}

}  // namespace tessellar::sessions
