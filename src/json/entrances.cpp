// Free JSON values (a tool bridge request, a stored document) read by the same rules as records.
#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::json::JsonValue);

// String maps are written on their own too (element attributes, labels).
namespace {
using StringMap = std::map<std::string, std::string>;
}
template void tessellar::json::write_text<StringMap>(std::string&, const StringMap&);
