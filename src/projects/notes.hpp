#pragma once
// Project notes: Markdown files under the `docs` directory of a project or of one of its repositories. The file
// system is the only store; the database is read only to find the directories. No path ever leaves its `docs`
// directory, symbolic links included.
#include <expected>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/sqlite.hpp"
#include "records/projects.hpp"

namespace tessellar::projects {

// Trims and checks a location: the scope ("project" or "repository"), the repository id (blank is none) and the
// path, made of "/"-separated segments relative to `docs`. An empty path stands for `docs` itself where
// `allow_empty_path`; `require_markdown` asks for a ".md" ending in any letter case.
core::Outcome<records::NoteLocation> normalize_note_location(const records::NoteLocation& location,
                                                             bool allow_empty_path, bool require_markdown);

// Every root of a project: its own `docs` first, then one per repository ordered by name ignoring case.
core::Outcome<records::NotesTree> list_project_notes(core::sqlite::Connection& connection, std::string_view project_id);

// A missing note is no error: `exists` false and empty Markdown.
core::Outcome<records::NoteDetail> get_project_note(core::sqlite::Connection& connection, std::string_view project_id,
                                                    const records::NoteLocation& location);

core::Outcome<records::NoteDetail> update_project_note(core::sqlite::Connection& connection,
                                                       std::string_view project_id,
                                                       const records::NoteLocation& location,
                                                       std::string_view markdown);

core::Outcome<records::NoteDetail> copy_project_note(core::sqlite::Connection& connection, std::string_view project_id,
                                                     const records::NoteLocation& source,
                                                     const records::NoteLocation& destination);

// A move onto the note itself (the same path, or another name of the same file such as a change of letter case on
// a case-insensitive file system) renames it and never deletes it.
core::Outcome<records::NoteDetail> move_project_note(core::sqlite::Connection& connection, std::string_view project_id,
                                                     const records::NoteLocation& source,
                                                     const records::NoteLocation& destination);

// A missing note counts as deleted.
core::Outcome<records::NoteLocation> delete_project_note(core::sqlite::Connection& connection,
                                                         std::string_view project_id,
                                                         const records::NoteLocation& location);

// An empty path creates `docs` itself; an existing directory is no error.
core::Outcome<records::NoteLocation> create_project_notes_directory(core::sqlite::Connection& connection,
                                                                    std::string_view project_id,
                                                                    const records::NoteLocation& location);

// Merges into an existing destination, replacing files of the same name; symbolic links are not copied.
core::Outcome<records::NoteLocation> copy_project_notes_directory(core::sqlite::Connection& connection,
                                                                  std::string_view project_id,
                                                                  const records::NoteLocation& source,
                                                                  const records::NoteLocation& destination);

core::Outcome<records::NoteLocation> move_project_notes_directory(core::sqlite::Connection& connection,
                                                                  std::string_view project_id,
                                                                  const records::NoteLocation& source,
                                                                  const records::NoteLocation& destination);

// A missing directory counts as deleted.
core::Outcome<records::NoteLocation> delete_project_notes_directory(core::sqlite::Connection& connection,
                                                                    std::string_view project_id,
                                                                    const records::NoteLocation& location);

}  // namespace tessellar::projects
