#pragma once
// One flat description of a session for the administration tools, the one filter over it, and the listing.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "records/session_management.hpp"
#include "sessions/session_inventory.hpp"

namespace tessellar::sessions {

records::ManagedSessionSummary to_summary(const InventoryEntry& entry);
// `query` must be normalized (normalize_query); the summary is compared, never the raw stores.
bool entry_matches_query(const InventoryEntry& entry, const records::SessionManagementQuery& query);
// Newest first; `limit` applies here only.
core::Outcome<std::vector<records::ManagedSessionSummary>> list_sessions(const Connection& db,
                                                                         const core::AppHandle& app,
                                                                         records::SessionManagementQuery query);
// The same listing from the stores alone (build_stored_inventory).
core::Outcome<std::vector<records::ManagedSessionSummary>> list_stored_sessions(const Connection& db,
                                                                                records::SessionManagementQuery query);
// White-space runs joined by one space; at most 80 characters, the 80th an ellipsis when cut.
std::string truncate_title(std::string_view text);

}  // namespace tessellar::sessions
