/*
 * Expands TESSELLAR_JSON_RECORD once for each of the eight records of the header, the counterpart
 * of the TESSELLAR_JSON_RECORD_EXTERN lines there, so a record added to one list belongs in the
 * other.
 */
#include "records/harness_settings.hpp"

#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::records::StoredPiSetupMetadata);
TESSELLAR_JSON_RECORD(tessellar::records::PiMigrationStateRecord);
TESSELLAR_JSON_RECORD(tessellar::records::StoredPiRuntimeSettings);
TESSELLAR_JSON_RECORD(tessellar::records::StoredHarnessModelsSettings);
TESSELLAR_JSON_RECORD(tessellar::records::StoredHarnessSection);
TESSELLAR_JSON_RECORD(tessellar::records::StoredHarnessSettings);
TESSELLAR_JSON_RECORD(tessellar::records::StoredProviderConfig);
TESSELLAR_JSON_RECORD(tessellar::records::StoredModelsFile);
