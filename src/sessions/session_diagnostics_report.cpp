/*
 * Builds the full diagnostic picture of one session and records domain events about sessions.
 * get_session_diagnostics takes the session's entry from the inventory, copies it into the report
 * record, then adds the live runtime's details and the tail of the diagnostics log. Only the
 * inventory step can fail the call; the later additions are left out when they cannot be had.
 */
#include "sessions/session_diagnostics_report.hpp"

#include "core/app_state.hpp"
#include "core/domain_events.hpp"
#include "core/tessellar_paths.hpp"
#include "json/value.hpp"
#include "pi/session_diagnostics.hpp"
#include "sessions/session_summaries.hpp"

namespace tessellar::sessions {

namespace {

// Upper bound on the log events in a report, counted from the end of the log.
constexpr std::size_t kRecentDiagnosticEvents = 25;

// Copies the entry field by field into the report's own types. A store that has no row for the
// session leaves its section unset, while the runtime section is filled for each entry. The
// initializers are positional, so their order must match the record declarations.
records::SessionDiagnostics assemble(const InventoryEntry& entry) {
  records::SessionDiagnostics out;
  out.summary = to_summary(entry);
  out.record = entry.session_record;
  if (const auto& c = entry.catalog_row) {
    out.catalog = records::SessionCatalogDiagnostic{c->session_id,    c->project_slug,   c->session_path, c->created_at,
                                                    c->updated_at,    c->title,          c->status,       c->file_size,
                                                    c->file_mtime_ms, c->last_indexed_at};
  }
  if (const auto& l = entry.list_row) {
    out.list_entry = records::SessionListEntryDiagnostic{l->session_id, l->dismissed_at, l->hidden_reason,
                                                         l->created_at, l->updated_at};
  }
  if (const auto& t = entry.transcript) {
    out.transcript = records::SessionTranscriptDiagnostic{
        t->path.string(),     true,          t->file_size, t->file_mtime_ms, t->derived_session_id,
        t->header_session_id, t->parse_error};
  }
  for (const auto& o : entry.run_origins) {
    out.run_origins.push_back(
        {o.run_id, o.source_type, o.channel_id, o.channel_activity_id, o.project_id, o.created_at});
  }
  const auto& r = entry.runtime;
  out.runtime = {r.active, r.running, r.run_id, r.subscribed, r.terminal_attached};
  return out;
}

}  // namespace

core::Outcome<records::SessionDiagnostics> get_session_diagnostics(const Connection& db, const core::AppHandle& app,
                                                                   std::string_view session_id) {
  records::SessionManagementQuery query;
  query.session_ids.emplace_back(session_id);
  auto inventory = TESSELLAR_TRY(build_inventory(db, app, query));
  // The inventory holds entries of other sessions as well, so the requested one is picked by its
  // exact id.
  const auto found = std::find_if(inventory.begin(), inventory.end(),
                                  [&](const InventoryEntry& e) { return e.session_id == session_id; });
  if (found == inventory.end())
    return core::failure(core::FailureCode::not_found, "Session " + std::string(session_id) + " was not found");

  auto out = assemble(*found);
  // The provider may be absent or hold an empty function; calling an empty std::function would
  // throw, hence both checks.
  if (const auto& provider = app.state().services().session_runtime_details; provider && provider->details) {
    if (auto details = provider->details(app, session_id)) out.runtime_details = std::move(*details);
  }
  if (auto root = core::default_tessellar_root()) {
    if (auto path = pi::session_diagnostic_log_path_for_root(*root, session_id)) {
      // Set before the log is read, so the report names the path even when its events cannot be
      // loaded.
      out.diagnostic_log_path = path->string();
      if (auto events = pi::read_session_diagnostic_events_from_path(*path)) {
        auto& items = events->items;
        // With 40 events skip is 15 and the last 25 are moved out; with 25 or fewer skip is 0. The
        // comparison comes first because the unsigned subtraction would wrap around.
        const std::size_t skip = items.size() > kRecentDiagnosticEvents ? items.size() - kRecentDiagnosticEvents : 0;
        out.recent_diagnostic_events.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(skip)),
                                            std::make_move_iterator(items.end()));
      }
    }
  }
  // Walks back from the end, so the last event with a resolution wins. Only the events kept above
  // are searched.
  for (auto it = out.recent_diagnostic_events.rbegin(); it != out.recent_diagnostic_events.rend(); ++it) {
    if (it->context_resolution) {
      out.context_resolution_summary = it->context_resolution;
      break;
    }
  }
  return out;
}

void record_session_event(const Connection& db, std::string_view session_id, std::string_view topic,
                          const std::optional<std::string>& project_id, const json::JsonValue& payload) {
  core::DomainEventInput input{project_id, std::string(topic), "session", std::string(session_id), payload};
  (void)core::record_event(db, input);
}

}  // namespace tessellar::sessions
