/*
 * Pairs both extern JSON lines of the header with their definitions.
 */
#include "records/reminders.hpp"

#include "json/record.hpp"

TESSELLAR_JSON_RECORD(tessellar::records::RemindMeInput);
TESSELLAR_JSON_RECORD(tessellar::records::WorkerReminder);
