/*
 * Keeps a session's list state, messageability and shown status in step, through two functions
 * that change a SessionRecord in place. The first stores the list state and derives messageability
 * from it. The second reads that pair and rewrites the status, so the pair has to be in place
 * before a view is applied.
 */
#include "records/sessions.hpp"

#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::records::SessionEvent);
TESSELLAR_JSON_RECORD(tessellar::records::SessionDebugInfo);
TESSELLAR_JSON_RECORD(tessellar::records::SessionRuntimeUiWidget);
TESSELLAR_JSON_RECORD(tessellar::records::SessionRuntimeUiState);
TESSELLAR_JSON_RECORD(tessellar::records::SessionControlCapability);
TESSELLAR_JSON_RECORD(tessellar::records::SessionControlCapabilities);
TESSELLAR_JSON_RECORD(tessellar::records::SessionControlOperationState);
TESSELLAR_JSON_RECORD(tessellar::records::SessionRecord);
TESSELLAR_JSON_RECORD(tessellar::records::SessionModelState);
TESSELLAR_JSON_RECORD(tessellar::records::SessionTokenUsage);
TESSELLAR_JSON_RECORD(tessellar::records::SessionContextUsage);
TESSELLAR_JSON_RECORD(tessellar::records::SessionStats);
TESSELLAR_JSON_RECORD(tessellar::records::SessionRuntimeDetails);
TESSELLAR_JSON_RECORD(tessellar::records::SessionStreamEnvelope);
TESSELLAR_JSON_RECORD(tessellar::records::QueuedSessionMessage);
TESSELLAR_JSON_RECORD(tessellar::records::SessionManagementQuery);

namespace tessellar::records {

void set_session_list_state(SessionRecord& record, std::optional<SessionListVisibilityState> list_state,
                            SessionMessageability hidden_messageability) {
  // Assigned before the branch, so passing no state also clears one set earlier.
  record.list_visibility = list_state;
  if (!list_state) {
    record.messageability =
        record.status == "closed" ? SessionMessageability::closed : SessionMessageability::messageable;
    return;
  }
  switch (*list_state) {
    case SessionListVisibilityState::active:
      record.messageability = SessionMessageability::messageable;
      break;
    case SessionListVisibilityState::closed:
      record.messageability = SessionMessageability::closed;
      break;
    case SessionListVisibilityState::hidden:
      // The only case that uses the argument; the value kept here later decides what a detail view
      // shows.
      record.messageability = hidden_messageability;
      break;
  }
}

void apply_session_record_view(SessionRecord& record, SessionRecordView view) {
  if (!record.list_visibility) {
    // Derived afresh from the current status, replacing any earlier value; `view` plays no part on
    // this path.
    record.messageability =
        record.status == "closed" ? SessionMessageability::closed : SessionMessageability::messageable;
    return;
  }
  switch (*record.list_visibility) {
    case SessionListVisibilityState::active:
      // A list turns even "idle" or "paused" into "active".
      if (view == SessionRecordView::list) record.status = "active";
      break;
    case SessionListVisibilityState::closed:
      record.status = "closed";
      break;
    case SessionListVisibilityState::hidden:
      // An absent messageability also differs from `messageable`, so it counts as closed. A
      // hidden, messageable, "idle" session becomes "closed" in a list and stays "idle" alone.
      if (view == SessionRecordView::list || record.messageability != SessionMessageability::messageable) {
        record.status = "closed";
      }
      break;
  }
}

}  // namespace tessellar::records
