/*
 * Pairs both extern JSON lines of the header with their TESSELLAR_JSON_RECORD lines.
 */
#include "records/pi_sign_in.hpp"

#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::records::HelperEvent);
TESSELLAR_JSON_RECORD(tessellar::records::HelperMessage);
