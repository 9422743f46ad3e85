/*
 * Gives each record of the header its TESSELLAR_JSON_RECORD line, in the order of the header's
 * EXTERN lines. A record added there joins both lists. Types these records merely hold, such as
 * SessionRecord or SessionContextResolution, are declared elsewhere and have no line here.
 */
#include "records/session_management.hpp"

#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::records::ManagedSessionSummary);
TESSELLAR_JSON_RECORD(tessellar::records::SessionCatalogDiagnostic);
TESSELLAR_JSON_RECORD(tessellar::records::SessionListEntryDiagnostic);
TESSELLAR_JSON_RECORD(tessellar::records::SessionTranscriptDiagnostic);
TESSELLAR_JSON_RECORD(tessellar::records::SessionRunOriginDiagnostic);
TESSELLAR_JSON_RECORD(tessellar::records::SessionRuntimeDiagnostic);
TESSELLAR_JSON_RECORD(tessellar::records::SessionDiagnostics);
TESSELLAR_JSON_RECORD(tessellar::records::SessionMutationInput);
TESSELLAR_JSON_RECORD(tessellar::records::SessionReconcileInput);
TESSELLAR_JSON_RECORD(tessellar::records::SessionMutationItem);
TESSELLAR_JSON_RECORD(tessellar::records::SessionMutationResult);
TESSELLAR_JSON_RECORD(tessellar::records::SessionAttachmentRecord);
TESSELLAR_JSON_RECORD(tessellar::records::SessionStorageInfo);
