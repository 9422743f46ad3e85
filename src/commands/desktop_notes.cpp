// Project notes. The bodies live in the access-control folder (they begin with its permission check); these rows
// only read the arguments and call them.
#include "access/note_commands.hpp"
#include "commands/desktop_table.hpp"

namespace tessellar::commands {

namespace access_body = access::commands;
using records::NoteLocation;
using OptionalAuthorization = std::optional<records::AuthorizationContext>;

std::vector<DesktopCommand> note_rows() {
  using Authorization = Arg<OptionalAuthorization>;
  const Arg<std::string> project_id{"projectId"};
  const Arg<NoteLocation> location{"location"};
  const Arg<NoteLocation> source{"source"};
  const Arg<NoteLocation> destination{"destination"};
  const Authorization authorization{"authorization"};
  return {
      command(
          "list_project_notes",
          [](CommandContext&, std::string id, OptionalAuthorization auth) {
            return access_body::list_project_notes(id, auth);
          },
          project_id, authorization),
      command(
          "get_project_note",
          [](CommandContext&, std::string id, NoteLocation at, OptionalAuthorization auth) {
            return access_body::get_project_note(id, at, auth);
          },
          project_id, location, authorization),
      command(
          "update_project_note",
          [](CommandContext& c, std::string id, NoteLocation at, std::string markdown, OptionalAuthorization auth) {
            return access_body::update_project_note(c.state, id, at, markdown, auth);
          },
          project_id, location, Arg<std::string>{"markdown"}, authorization),
      command(
          "copy_project_note",
          [](CommandContext& c, std::string id, NoteLocation from, NoteLocation to, OptionalAuthorization auth) {
            return access_body::copy_project_note(c.state, id, from, to, auth);
          },
          project_id, source, destination, authorization),
      command(
          "move_project_note",
          [](CommandContext& c, std::string id, NoteLocation from, NoteLocation to, OptionalAuthorization auth) {
            return access_body::move_project_note(c.state, id, from, to, auth);
          },
          project_id, source, destination, authorization),
      command(
          "delete_project_note",
          [](CommandContext& c, std::string id, NoteLocation at, OptionalAuthorization auth) {
            return access_body::delete_project_note(c.state, id, at, auth);
          },
          project_id, location, authorization),
      command(
          "create_project_notes_directory",
          [](CommandContext& c, std::string id, NoteLocation at, OptionalAuthorization auth) {
            return access_body::create_project_notes_directory(c.state, id, at, auth);
          },
          project_id, location, authorization),
      command(
          "delete_project_notes_directory",
          [](CommandContext& c, std::string id, NoteLocation at, OptionalAuthorization auth) {
            return access_body::delete_project_notes_directory(c.state, id, at, auth);
          },
          project_id, location, authorization),
      command(
          "copy_project_notes_directory",
          [](CommandContext& c, std::string id, NoteLocation from, NoteLocation to, OptionalAuthorization auth) {
            return access_body::copy_project_notes_directory(c.state, id, from, to, auth);
          },
          project_id, source, destination, authorization),
      command(
          "move_project_notes_directory",
          [](CommandContext& c, std::string id, NoteLocation from, NoteLocation to, OptionalAuthorization auth) {
            return access_body::move_project_notes_directory(c.state, id, from, to, auth);
          },
          project_id, source, destination, authorization),
  };
}

}  // namespace tessellar::commands
