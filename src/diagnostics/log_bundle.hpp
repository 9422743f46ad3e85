#pragma once
// The log bundle: one ZIP archive an operator attaches to a report. It holds the runtime log (as JSON and as text),
// the tool bridge's diagnostics, a metadata document saying what is inside and, on request, the transcripts and
// diagnostic files of the sessions the log or the bridge mentions with a copy of the database. The copy is a
// consistent snapshot with every stored secret removed, and the archive is readable by its owner only.
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/diagnostics.hpp"

namespace tessellar::core {
class AppState;
}

namespace tessellar::diagnostics {

// One line per entry, "[LEVEL] timestamp (target): message", the message on one line and trimmed.
std::string format_logs_as_text(const std::vector<records::LogEntry>& entries);

// UUIDs (32 hexadecimal digits, or 8-4-4-4-12 with hyphens) standing alone in the text, as written.
void collect_session_ids_from_text(std::string_view text, std::set<std::string>& ids);
std::vector<std::string> collect_related_session_ids(const std::vector<records::LogEntry>& entries,
                                                     const records::BridgeDiagnostics& bridge);

// What the database copy has removed: each "table.column" replaced before the copy is written.
const std::vector<std::string>& database_snapshot_redactions();

// Writes the bundle under exports/log-bundles of the storage root and opens its folder; the archive's path.
core::Outcome<std::string> export_logs_bundle(core::AppState& state, bool include_related_sessions);

}  // namespace tessellar::diagnostics
