/*
 * Declares commands that share one calling pattern: the project id, then the location or
 * locations, then the caller's authorization last. The two that only read take no AppState, while
 * those that make a change take it first, for the log line written after success. Commands on a
 * single note give back a NoteDetail, except deletion, which like the directory commands gives a
 * NoteLocation. Each call opens its own database connection, so callers pass none, and two
 * commands cannot be joined in one transaction through this interface.
 */
#pragma once
// The command bodies of project notes, shared by the desktop rows and the remote routes: the permission check
// ("notes.read" or "notes.write"; none given: the operator, allowed) and, after a change, one app log line in front
// of the notes service. They sit here rather than beside the notes service because the check belongs to access
// control, which the projects folder lies below.
#include <expected>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "records/agents.hpp"
#include "records/projects.hpp"

namespace tessellar::core {
// Declared only, since the functions take it by reference; a source file that calls log on it has
// to include core/app_state.hpp.
class AppState;
}

namespace tessellar::access::commands {

using Authorization = std::optional<records::AuthorizationContext>;

// Needs notes.read. A failed result may come from opening the database, from the check or from the
// service.
core::Outcome<records::NotesTree> list_project_notes(const std::string& project_id, const Authorization& authorization);
core::Outcome<records::NoteDetail> get_project_note(const std::string& project_id,
                                                    const records::NoteLocation& location,
                                                    const Authorization& authorization);
// Needs notes.write. The path in the returned note is also the one written to the log.
core::Outcome<records::NoteDetail> update_project_note(core::AppState& state, const std::string& project_id,
                                                       const records::NoteLocation& location,
                                                       const std::string& markdown, const Authorization& authorization);
// Source and destination have the same type, so swapped arguments would compile; the source comes
// first here and in the other copy and move commands.
core::Outcome<records::NoteDetail> copy_project_note(core::AppState& state, const std::string& project_id,
                                                     const records::NoteLocation& source,
                                                     const records::NoteLocation& destination,
                                                     const Authorization& authorization);
core::Outcome<records::NoteDetail> move_project_note(core::AppState& state, const std::string& project_id,
                                                     const records::NoteLocation& source,
                                                     const records::NoteLocation& destination,
                                                     const Authorization& authorization);
// Gives the location the service reports for the deleted note, not the note's content.
core::Outcome<records::NoteLocation> delete_project_note(core::AppState& state, const std::string& project_id,
                                                         const records::NoteLocation& location,
                                                         const Authorization& authorization);

// Takes a single location and returns the one the service reports, which a caller should use in
// place of its own argument.
core::Outcome<records::NoteLocation> create_project_notes_directory(core::AppState& state,
                                                                    const std::string& project_id,
                                                                    const records::NoteLocation& location,
                                                                    const Authorization& authorization);
core::Outcome<records::NoteLocation> copy_project_notes_directory(core::AppState& state, const std::string& project_id,
                                                                  const records::NoteLocation& source,
                                                                  const records::NoteLocation& destination,
                                                                  const Authorization& authorization);
// Returns one location only, so a caller that needs both ends of the move has to keep the source
// itself.
core::Outcome<records::NoteLocation> move_project_notes_directory(core::AppState& state, const std::string& project_id,
                                                                  const records::NoteLocation& source,
                                                                  const records::NoteLocation& destination,
                                                                  const Authorization& authorization);
core::Outcome<records::NoteLocation> delete_project_notes_directory(core::AppState& state,
                                                                    const std::string& project_id,
                                                                    const records::NoteLocation& location,
                                                                    const Authorization& authorization);

}  // namespace tessellar::access::commands
