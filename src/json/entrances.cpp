// Free JSON values (a tool bridge request, a stored document) read by the same rules as records.
#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::json::JsonValue);
