/*
 * Pairs with the header's list of extern declarations: each of the eleven diagnostic records gets
 * its JSON code here, once. The heavier json/record.hpp is included here, while the header takes
 * in only the lighter json headers.
 */
#include "records/diagnostics.hpp"

#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::records::LogEntry);
TESSELLAR_JSON_RECORD(tessellar::records::LogViewerSource);
TESSELLAR_JSON_RECORD(tessellar::records::LogViewerEntry);
TESSELLAR_JSON_RECORD(tessellar::records::LogViewerQueryResult);
TESSELLAR_JSON_RECORD(tessellar::records::DomainEvent);
TESSELLAR_JSON_RECORD(tessellar::records::BridgeInstanceDiagnostics);
TESSELLAR_JSON_RECORD(tessellar::records::BridgeClientDiagnostics);
TESSELLAR_JSON_RECORD(tessellar::records::BridgeRequestDiagnostics);
TESSELLAR_JSON_RECORD(tessellar::records::BridgeCleanupEvent);
TESSELLAR_JSON_RECORD(tessellar::records::BridgeDiagnostics);
TESSELLAR_JSON_RECORD(tessellar::records::DebugTaskWhipScenario);
