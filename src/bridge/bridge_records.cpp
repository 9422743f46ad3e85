/*
 * Holds the TESSELLAR_JSON_RECORD lines for both records of bridge_records.hpp.
 */
#include "bridge/bridge_records.hpp"

#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::bridge::ToolBridgeRequest);
TESSELLAR_JSON_RECORD(tessellar::bridge::BridgeInstanceRecord);
