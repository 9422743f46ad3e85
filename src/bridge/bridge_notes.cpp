// Project notes: served by name, never offered in the tool list. Each checks its permission before it reads the
// payload, then settles the project, then reads its locations.
#include <nlohmann/json.hpp>

#include "access/command_authorization.hpp"
#include "access/note_commands.hpp"
#include "bridge/bridge_dispatch.hpp"
#include "core/app_state.hpp"
#include "projects/projects.hpp"
#include "records/projects.hpp"

namespace tessellar::bridge {

namespace {

// Reads the note location under `key`. A payload that is no object, or lacks the key, hands a JSON
// null to the record reader, so the reader alone decides whether absence is an error. Its message
// comes back behind `words`: a rejected `source` reads "Unable to parse source note location:
// ...".
core::Outcome<records::NoteLocation> location(const BridgeCall& call, std::string_view key, std::string_view words) {
  const auto& tree = call.payload.get();
  // `tree` is const, and nlohmann's const operator[] may not be used with a key that is absent, so
  // `contains` has to come first.
  const nlohmann::json value = tree.is_object() && tree.contains(key) ? tree[std::string(key)] : nlohmann::json();
  auto read = json::read_payload<records::NoteLocation>(value);
  if (!read)
    return core::failure(core::FailureCode::invalid,
                         fmt::format("Unable to parse {}: {}", words, read.error().message));
  return std::move(*read);
}

// The permission, then the project, then `body` with both.
template <class Body>
BridgeCommand note_command(std::string_view name, std::string_view permission, Body body) {
  // The lambda runs after this function has returned and holds `permission` as a view, so callers
  // must pass text that outlives the command, such as a literal. `reads_only` is not set here and
  // stays false, for list_notes and get_note too.
  return {name, [permission, body](const BridgeCall& call) -> BridgeResult {
            TESSELLAR_TRY(access::require_permission(call.db, call.acting(), permission));
            // A `projectId` that is not a string counts as absent: 5 leads to the default project,
            // just as no key does. A blank string is still passed on as the requested id.
            auto project = TESSELLAR_TRY(projects::require_requested_or_default_project_id(
                call.db, optional_string(call.payload, "projectId"),
                "projectId: A project id is required when no default project exists."));
            return body(call, project);
          }};
}

// Passes a failed `done` on unchanged; `words` appear only when a successful value cannot be
// serialized. By then the body has run, so such an error does not mean that nothing was changed.
template <class Source>
BridgeResult note_result(Source done, std::string_view words) {
  auto value = TESSELLAR_TRY(std::move(done));
  return to_result(value, words);
}

// copy_note and move_note: a source and a destination, the body given both.
template <class Body>
BridgeCommand source_destination_command(std::string_view name, std::string_view words, Body body) {
  // One project id serves both locations, so the payload cannot name a second project for the
  // destination.
  return note_command(name, "notes.write",
                      [words, body](const BridgeCall& call, const std::string& project) -> BridgeResult {
                        // Both locations must parse before the body runs. When both are bad, the
                        // error names the source.
                        auto source = TESSELLAR_TRY(location(call, "source", "source note location"));
                        auto destination = TESSELLAR_TRY(location(call, "destination", "destination note location"));
                        return note_result(body(call.app.state(), project, source, destination, call.acting()), words);
                      });
}

}  // namespace

std::vector<BridgeCommand> note_commands() {
  namespace body = access::commands;
  using Call = const BridgeCall&;
  return {
      note_command("list_notes", "notes.read",
                   [](Call call, const std::string& project) {
                     return note_result(body::list_project_notes(project, call.acting()), "project notes");
                   }),
      note_command("get_note", "notes.read",
                   [](Call call, const std::string& project) -> BridgeResult {
                     auto at = TESSELLAR_TRY(location(call, "location", "note location"));
                     return note_result(body::get_project_note(project, at, call.acting()), "project note");
                   }),
      note_command("update_note", "notes.write",
                   [](Call call, const std::string& project) -> BridgeResult {
                     auto at = TESSELLAR_TRY(location(call, "location", "note location"));
                     // Read before the update is called, so a missing or non-string `markdown`
                     // ends the command with the note untouched.
                     auto markdown = TESSELLAR_TRY(require_string(call.payload, "markdown"));
                     return note_result(
                         body::update_project_note(call.app.state(), project, at, markdown, call.acting()),
                         "project note");
                   }),
      note_command("delete_note", "notes.write",
                   [](Call call, const std::string& project) -> BridgeResult {
                     auto at = TESSELLAR_TRY(location(call, "location", "note location"));
                     return note_result(body::delete_project_note(call.app.state(), project, at, call.acting()),
                                        "deleted project note");
                   }),
      source_destination_command("copy_note", "copied project note", body::copy_project_note),
      source_destination_command("move_note", "moved project note", body::move_project_note),
  };
}

}  // namespace tessellar::bridge
