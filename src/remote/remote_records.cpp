#include "remote/remote_records.hpp"

#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::remote::ClientErrorReportInput);
