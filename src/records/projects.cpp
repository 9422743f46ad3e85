/*
 * Builds one page of a project's secret metadata and holds the TESSELLAR_JSON_RECORD lines for the
 * records of the header. The paging itself is left to make_tool_paged_result, and the function
 * here adds the project and the state of the store around its result.
 */
#include "records/projects.hpp"

#include <utility>

#include "json/record.hpp"
#include "records/shared.hpp"

namespace tessellar::records {

// Takes the full list, not a page already cut. The slug and the availability have no part in the
// cutting, so a "locked" store with an empty list still gives a complete result that says why.
ProjectSecretMetadataPagedResult make_project_secret_metadata_paged_result(std::string project_slug,
                                                                           ProjectSecretsAvailability availability,
                                                                           std::vector<ProjectSecretMetadata> all,
                                                                           std::int64_t page, std::int64_t page_size,
                                                                           bool count_only) {
  // The list is moved in, so `all` must not be read after this line.
  auto cut = make_tool_paged_result(std::move(all), page, page_size, count_only);
  ProjectSecretMetadataPagedResult result;
  result.project_slug = std::move(project_slug);
  result.availability = std::move(availability);
  result.items = std::move(cut.items);
  result.total_count = cut.total_count;
  // Page and page size come from the cut and not from the arguments, so the result reports the
  // values that were used for cutting, even if they differ from those asked for.
  result.page = cut.page;
  result.page_size = cut.page_size;
  result.returned_count = cut.returned_count;
  result.has_more = cut.has_more;
  result.next_page = cut.next_page;
  return result;
}

}  // namespace tessellar::records

// One line for each extern line of the header, in the same order; a record added there gets its
// line here too. They stand outside the namespace and so spell out the full names.
TESSELLAR_JSON_RECORD(tessellar::records::ProjectSummary);
TESSELLAR_JSON_RECORD(tessellar::records::RepositoryRecord);
TESSELLAR_JSON_RECORD(tessellar::records::ProjectDetail);
TESSELLAR_JSON_RECORD(tessellar::records::ProjectUpsertInput);
TESSELLAR_JSON_RECORD(tessellar::records::RepositoryUpsertInput);
TESSELLAR_JSON_RECORD(tessellar::records::RepositoryRemoteInput);
TESSELLAR_JSON_RECORD(tessellar::records::SessionPromptToken);
TESSELLAR_JSON_RECORD(tessellar::records::ProjectSessionPromptSettings);
TESSELLAR_JSON_RECORD(tessellar::records::SourceControlSettings);
TESSELLAR_JSON_RECORD(tessellar::records::ProjectSourceControlSettings);
TESSELLAR_JSON_RECORD(tessellar::records::ProjectTaskAutomationSettings);
TESSELLAR_JSON_RECORD(tessellar::records::ProjectWorkerOverlay);
TESSELLAR_JSON_RECORD(tessellar::records::ProjectSecretsAvailability);
TESSELLAR_JSON_RECORD(tessellar::records::ProjectSecretMetadata);
TESSELLAR_JSON_RECORD(tessellar::records::ProjectSecretsState);
TESSELLAR_JSON_RECORD(tessellar::records::ProjectSecretMetadataPagedResult);
TESSELLAR_JSON_RECORD(tessellar::records::ProjectSecretValueResult);
TESSELLAR_JSON_RECORD(tessellar::records::ProjectSecretUpsertInput);
TESSELLAR_JSON_RECORD(tessellar::records::NoteLocation);
TESSELLAR_JSON_RECORD(tessellar::records::NoteDetail);
TESSELLAR_JSON_RECORD(tessellar::records::NoteTreeNode);
TESSELLAR_JSON_RECORD(tessellar::records::NotesRoot);
TESSELLAR_JSON_RECORD(tessellar::records::NotesTree);
