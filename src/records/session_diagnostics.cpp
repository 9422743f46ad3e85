/*
 * Holds the TESSELLAR_JSON_RECORD line that matches each EXTERN line of the header, and binds the
 * tolerant line reader to the event type.
 */
#include "records/session_diagnostics.hpp"

#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::records::SessionContextResolution);
TESSELLAR_JSON_RECORD(tessellar::records::SessionDiagnosticEvent);

namespace tessellar::records {

TolerantList<SessionDiagnosticEvent> read_session_diagnostic_lines(std::string_view text) {
  return read_json_lines_tolerant<SessionDiagnosticEvent>(text);
}

}  // namespace tessellar::records
