/*
 * Checks the text outward_error_text gives for an error message and the JSON request it answers.
 * The test pins the storage root and HOME, runs a table of messages without a request, then tries
 * requests that hold a path or a very long value, and last the overall length limit. Both
 * variables belong to the whole process, so their earlier values are read first and put back at
 * the end.
 */
#include "core/outward_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using tessellar::core::outward_error_text;

TEST(OutwardErrorText, TellsTheCallerWhatFailedButNotHowThisMachineIsBuilt) {
  const char* root = std::getenv("TESSELLAR_STORAGE_ROOT");
  ::setenv("TESSELLAR_STORAGE_ROOT", "/srv/store", 1);
  // The HOME set next ends in a slash, yet the table expects ~/notes.md: a trailing slash must not
  // change how the home directory is shortened.
  const char* home = std::getenv("HOME");
  ::setenv("HOME", "/home/op/", 1);
  struct Case {
    std::string given, expected;
  };
  const std::vector<Case> cases = {
      {"Task task-1 was not found", "Task task-1 was not found"},
      {"Unable to record task file reference: UNIQUE constraint failed: task_file_references.task_id",
       "Unable to record task file reference: it already exists"},
      {"Unable to delete repository: FOREIGN KEY constraint failed",
       "Unable to delete repository: it refers to a record that does not exist"},
      {"Unable to query tasks: no such column: x", "Unable to query tasks: a database error"},
      {"Invalid models.json: [json.exception.parse_error.101] parse error at line 1, column 2",
       "Invalid models.json: the JSON could not be read"},
      {"Unable to create project directory /srv/store/projects/x: File exists",
       "Unable to create project directory projects/x: File exists"},
      {"Unable to read /home/op/notes.md", "Unable to read ~/notes.md"},
      {"database is locked", "database is locked"},
      // Other paths of this machine by their names; a route or a URL is no path of it.
      {"See:\n  /usr/lib/pi-runtime/package/docs/models.md.", "See:\n  models.md."},
      {"Unable to open '/tmp/x/y.txt': gone", "Unable to open 'y.txt': gone"},
      {"GET /api/v1/sessions answered at http://127.0.0.1:4000/usr/v1",
       "GET /api/v1/sessions answered at http://127.0.0.1:4000/usr/v1"},
      {"Session s-1 was not found in canonical session rows; run explicit session reconciliation to inspect legacy "
       "drift",
       "Session s-1 was not found."},
      {"Session s-1 was not found in canonical session rows for project road; run explicit session reconciliation to "
       "inspect legacy drift",
       "Session s-1 was not found."},
      {"Session s-1 is missing its canonical session row; run reconcile_sessions before hiding it",
       "Session s-1 was not found."},
  };
  // With a null request no path counts as sent by the caller, so /tmp/x/y.txt comes out as y.txt.
  for (const auto& c : cases) EXPECT_EQ(outward_error_text(c.given, nullptr), c.expected) << c.given;

  // A path the caller sent is its own to see.
  EXPECT_EQ(
      outward_error_text("File does not exist: /etc/hosts", nlohmann::json::array({"x", {{"path", "/etc/hosts"}}})),
      "File does not exist: /etc/hosts");
  // Naming another file of the same directory exempts nothing: /etc/hosts still shrinks to hosts.
  EXPECT_EQ(outward_error_text("File does not exist: /etc/hosts", nlohmann::json{{"path", "/etc/passwd"}}),
            "File does not exist: hosts");

  // A value the caller sent, quoted whole, is quoted in part; any text stays within the limit.
  const std::string huge(10000, 'h');
  // The 10000-character id is known from the request, so it is cut to 200 characters and the words
  // after it survive.
  const std::string quoted = outward_error_text("Task " + huge + " was not found", nlohmann::json{{"taskId", huge}});
  EXPECT_EQ(quoted, "Task " + huge.substr(0, 200) + "... was not found");
  // Nothing here matches a request value, so the overall limit applies: 10001 bytes become 4096
  // plus three dots.
  const std::string cut = outward_error_text("x" + huge, nullptr);
  EXPECT_EQ(cut.size(), 4096u + 3u);
  EXPECT_TRUE(cut.ends_with("..."));

  // A null pointer means the variable was unset, which is not the same as empty.
  if (root)
    ::setenv("TESSELLAR_STORAGE_ROOT", root, 1);
  else
    ::unsetenv("TESSELLAR_STORAGE_ROOT");
  if (home)
    ::setenv("HOME", home, 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
