/*
 * Runs each notes command as one pass: open the database, check the permission, call the matching
 * projects service and, for a change, write one info line to the app log. The helper checked holds
 * the first three steps, so no command reaches its service before the permission check has passed.
 * Each call gets a connection of its own, local to checked, and the log line is written after
 * checked has returned. A failure from opening, checking or the service goes back to the caller,
 * and then nothing is logged here.
 */
#include "access/note_commands.hpp"

#include <fmt/format.h>

#include <utility>

#include "access/command_authorization.hpp"
#include "core/app_state.hpp"
#include "core/database.hpp"
#include "core/tessellar_paths.hpp"
#include "projects/notes.hpp"
#include "records/agents.hpp"
#include "records/projects.hpp"

namespace tessellar::access::commands {
namespace {

using records::NoteDetail;
using records::NoteLocation;

// The storage root's database, created and migrated on first use.
core::Outcome<core::sqlite::Connection> open_database() {
  // A failure to find the root is returned before any database is opened.
  auto root = TESSELLAR_TRY(core::default_tessellar_root());
  return core::open_connection_at(core::database_file_path(root));
}

// Opens the database, checks the permission, then runs the service on the connection.
template <class Service>
auto checked(const Authorization& authorization, std::string_view permission, Service&& service)
    -> decltype(service(std::declval<core::sqlite::Connection&>())) {
  // The return type is taken from the service, so a failed open or a refused permission comes back
  // as the same Outcome type the service gives. The connection is a local that ends on return, so
  // a service result must own its data and not point into the connection.
  auto connection = TESSELLAR_TRY(open_database());
  // Has to stand between the open and the service: the check reads through the connection, and a
  // failure here leaves the service uncalled.
  TESSELLAR_TRY(require_permission(connection, authorization, permission));
  return service(connection);
}

constexpr std::string_view read_permission = "notes.read";
// Covers copying too: the copy commands ask for this permission alone and do not ask for
// notes.read on their source.
constexpr std::string_view write_permission = "notes.write";

}  // namespace

core::Outcome<records::NotesTree> list_project_notes(const std::string& project_id,
                                                     const Authorization& authorization) {
  return checked(authorization, read_permission,
                 [&](auto& connection) { return projects::list_project_notes(connection, project_id); });
}

core::Outcome<NoteDetail> get_project_note(const std::string& project_id, const NoteLocation& location,
                                           const Authorization& authorization) {
  return checked(authorization, read_permission,
                 [&](auto& connection) { return projects::get_project_note(connection, project_id, location); });
}

core::Outcome<NoteDetail> update_project_note(core::AppState& state, const std::string& project_id,
                                              const NoteLocation& location, const std::string& markdown,
                                              const Authorization& authorization) {
  // Capturing by reference is enough, because checked calls the lambda before it returns and does
  // not keep it.
  auto note = checked(authorization, write_permission, [&](auto& connection) {
    return projects::update_project_note(connection, project_id, location, markdown);
  });
  if (note) {
    // The path comes from the note the service returned, not from the location argument, so the
    // line shows what the service reports.
    state.log("info", "notes.updated", fmt::format("Updated note {} in project {}", note->location.path, project_id));
  }
  return note;
}

core::Outcome<NoteDetail> copy_project_note(core::AppState& state, const std::string& project_id,
                                            const NoteLocation& source, const NoteLocation& destination,
                                            const Authorization& authorization) {
  auto note = checked(authorization, write_permission, [&](auto& connection) {
    return projects::copy_project_note(connection, project_id, source, destination);
  });
  if (note) {
    // Only the returned note's path is logged; the source argument does not appear in the line.
    state.log("info", "notes.copied", fmt::format("Copied note {} in project {}", note->location.path, project_id));
  }
  return note;
}

core::Outcome<NoteDetail> move_project_note(core::AppState& state, const std::string& project_id,
                                            const NoteLocation& source, const NoteLocation& destination,
                                            const Authorization& authorization) {
  auto note = checked(authorization, write_permission, [&](auto& connection) {
    return projects::move_project_note(connection, project_id, source, destination);
  });
  if (note) {
    state.log("info", "notes.moved", fmt::format("Moved note {} in project {}", note->location.path, project_id));
  }
  return note;
}

core::Outcome<NoteLocation> delete_project_note(core::AppState& state, const std::string& project_id,
                                                const NoteLocation& location, const Authorization& authorization) {
  auto deleted = checked(authorization, write_permission, [&](auto& connection) {
    return projects::delete_project_note(connection, project_id, location);
  });
  if (deleted) {
    // The service gives a bare NoteLocation here, so the path is read from it directly and not
    // through a location member as with a NoteDetail.
    state.log("info", "notes.deleted", fmt::format("Deleted note {} in project {}", deleted->path, project_id));
  }
  return deleted;
}

core::Outcome<NoteLocation> create_project_notes_directory(core::AppState& state, const std::string& project_id,
                                                           const NoteLocation& location,
                                                           const Authorization& authorization) {
  auto created = checked(authorization, write_permission, [&](auto& connection) {
    return projects::create_project_notes_directory(connection, project_id, location);
  });
  if (created) {
    // Directory changes use event names of their own, such as notes.directory_created beside
    // notes.updated, so the two kinds can be told apart by event name without reading the message.
    state.log("info", "notes.directory_created",
              fmt::format("Created note directory {} in project {}", created->path, project_id));
  }
  return created;
}

core::Outcome<NoteLocation> copy_project_notes_directory(core::AppState& state, const std::string& project_id,
                                                         const NoteLocation& source, const NoteLocation& destination,
                                                         const Authorization& authorization) {
  // One permission check covers the whole directory; nothing at this level asks again for the
  // notes inside it.
  auto copied = checked(authorization, write_permission, [&](auto& connection) {
    return projects::copy_project_notes_directory(connection, project_id, source, destination);
  });
  if (copied) {
    state.log("info", "notes.directory_copied",
              fmt::format("Copied note directory {} in project {}", copied->path, project_id));
  }
  return copied;
}

core::Outcome<NoteLocation> move_project_notes_directory(core::AppState& state, const std::string& project_id,
                                                         const NoteLocation& source, const NoteLocation& destination,
                                                         const Authorization& authorization) {
  auto moved = checked(authorization, write_permission, [&](auto& connection) {
    return projects::move_project_notes_directory(connection, project_id, source, destination);
  });
  if (moved) {
    state.log("info", "notes.directory_moved",
              fmt::format("Moved note directory {} in project {}", moved->path, project_id));
  }
  return moved;
}

core::Outcome<NoteLocation> delete_project_notes_directory(core::AppState& state, const std::string& project_id,
                                                           const NoteLocation& location,
                                                           const Authorization& authorization) {
  // The same notes.write check as for deleting a single note; removing a directory asks for no
  // stronger permission.
  auto deleted = checked(authorization, write_permission, [&](auto& connection) {
    return projects::delete_project_notes_directory(connection, project_id, location);
  });
  if (deleted) {
    state.log("info", "notes.directory_deleted",
              fmt::format("Deleted note directory {} in project {}", deleted->path, project_id));
  }
  return deleted;
}

}  // namespace tessellar::access::commands
