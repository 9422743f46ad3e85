/*
 * Puts into code what the task records need beyond their declarations: status conversion, the cut
 * from attachment to manifest, the JSON instantiations, and a writer for large pull-request
 * details. That writer takes the repositories out of the record, writes the emptied record as a
 * shell, and fills the shell's empty list one repository at a time. Each repository is handled the
 * same way for its files, so only one file's row is turned to text at a time and its patch is
 * dropped right after.
 */
#include "records/tasks.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/record.hpp"

namespace tessellar::records {

std::optional<TaskStatus> task_status_from_name(std::string_view name) {
  constexpr auto names = json_enum_names(TaskStatus{});
  const auto found = std::ranges::find(names, name);
  if (found == names.end()) return std::nullopt;
  // The index is the status only because the names stand in declaration order: "blocked" is found
  // at 3, which is TaskStatus::blocked. The match is exact, so "Blocked" gives none.
  return static_cast<TaskStatus>(found - names.begin());
}

// nlohmann::json finds this by argument-dependent lookup, so it must stay in the enum's namespace.
void to_json(nlohmann::json& out, TaskStatus status) {
  out = task_status_name(status);
}

TaskAttachmentManifest attachment_manifest(const TaskAttachment& attachment) {
  // Filled by position: the order must follow the manifest's members, since two swapped strings
  // would still compile.
  return {attachment.id,        attachment.task_id,     attachment.file_name, attachment.media_type,
          attachment.byte_size, attachment.stored_path, attachment.caption,   attachment.created_at};
}

}  // namespace tessellar::records

TESSELLAR_JSON_RECORD(tessellar::records::TaskSummary);
TESSELLAR_JSON_RECORD(tessellar::records::TaskTodo);
TESSELLAR_JSON_RECORD(tessellar::records::TaskTodoInput);
TESSELLAR_JSON_RECORD(tessellar::records::TaskDependency);
TESSELLAR_JSON_RECORD(tessellar::records::TaskAttachment);
TESSELLAR_JSON_RECORD(tessellar::records::TaskAttachmentManifest);
TESSELLAR_JSON_RECORD(tessellar::records::TaskAttachmentContentPayload);
TESSELLAR_JSON_RECORD(tessellar::records::TaskAttachmentInput);
TESSELLAR_JSON_RECORD(tessellar::records::TaskFileReference);
TESSELLAR_JSON_RECORD(tessellar::records::TaskFileReferenceInput);
TESSELLAR_JSON_RECORD(tessellar::records::TaskRepository);
TESSELLAR_JSON_RECORD(tessellar::records::TaskDetail);
TESSELLAR_JSON_RECORD(tessellar::records::TaskUpsertInput);
TESSELLAR_JSON_RECORD(tessellar::records::BulkTaskUpdatePatchInput);
TESSELLAR_JSON_RECORD(tessellar::records::BulkTaskUpdateInput);
TESSELLAR_JSON_RECORD(tessellar::records::BulkTaskUpdateResult);
TESSELLAR_JSON_RECORD(tessellar::records::AgentTaskContextBounds);
TESSELLAR_JSON_RECORD(tessellar::records::AgentTaskContext);
TESSELLAR_JSON_RECORD(tessellar::records::TaskBrowserSession);
TESSELLAR_JSON_RECORD(tessellar::records::TaskPullRequestFile);
TESSELLAR_JSON_RECORD(tessellar::records::TaskPullRequestGitSetting);
TESSELLAR_JSON_RECORD(tessellar::records::TaskPullRequestRepository);
TESSELLAR_JSON_RECORD(tessellar::records::TaskPullRequestDetail);
// The page names are aliases of ToolPagedResult, one instantiation for each element type.
TESSELLAR_JSON_RECORD(tessellar::records::TaskSummaryPage);
TESSELLAR_JSON_RECORD(tessellar::records::TaskTodoPage);
TESSELLAR_JSON_RECORD(tessellar::records::TaskAttachmentManifestPage);
TESSELLAR_JSON_RECORD(tessellar::records::TaskFileReferencePage);
TESSELLAR_JSON_RECORD(tessellar::records::TaskRepositoryPage);

namespace tessellar::records {

namespace {

// `shell`, the text of a record whose list under `key` was emptied, with `each` writing that list's elements in
// its place.
template <class Each>
void write_with_list(std::string& out, const std::string& shell, std::string_view key, Each&& each) {
  // A key's quotes are written bare only as a key: within a value they are escaped.
  const std::string empty = "\"" + std::string(key) + "\":[]";
  const std::size_t at = shell.find(empty);
  // Thrown before anything is appended for this record; a list that was not emptied, or a space
  // after the colon, would lead here.
  if (at == std::string::npos) throw std::logic_error("the record's text has no list " + empty);
  // Index of the closing bracket: `"files":[]` is 10 long, so `open` is `at` + 9; the elements go
  // between the two appends.
  const std::size_t open = at + empty.size() - 1;
  out.append(shell, 0, open);
  each();
  out.append(shell, open);
}

// How much of the files' text is freed between two trims of the heap.
constexpr std::size_t trim_every = 8 << 20;

void release_freed_heap() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace

void TaskPullRequestDetail::write_json_releasing(std::string& out) {
  auto held = std::move(repositories);
  // The list must be empty before the shell is written, or the search for `[]` fails.
  repositories.clear();
  std::string shell;
  json::write_text(shell, *this);
  write_with_list(out, shell, "repositories", [&] {
    for (std::size_t r = 0; r < held.size(); ++r) {
      if (r > 0) out.push_back(',');
      auto files = std::move(held[r].files);
      held[r].files.clear();
      std::string repository;
      json::write_text(repository, held[r]);
      write_with_list(out, repository, "files", [&] {
        // Counts patch bytes only, afresh for each repository: with patches of 3 MiB, the third
        // brings it to 9 MiB and triggers a trim.
        std::size_t freed = 0;
        for (std::size_t f = 0; f < files.size(); ++f) {
          if (f > 0) out.push_back(',');
          json::write_text(out, files[f]);
          // Read before the reset below, which destroys the patch.
          freed += files[f].patch ? files[f].patch->size() : 0;
          // The empty record has no patch, so assigning it frees the string's buffer while the
          // indices stay valid.
          files[f] = {};
          // The patches are small blocks amid the heap's others: freed, they stay the process's until trimmed.
          if (freed >= trim_every) {
            release_freed_heap();
            freed = 0;
          }
        }
      });
    }
  });
}

}  // namespace tessellar::records
