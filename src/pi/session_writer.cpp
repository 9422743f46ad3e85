/*
 * Creates session transcripts and appends messages to them, one JSON object per line. A new file
 * gets its header, an optional title and a first note, is flushed, and is then read back to build
 * the returned record. The three append functions share append_line, which finds the file, links
 * the new entry to the last one through parentId, writes and flushes; they differ in the JSON
 * their callbacks build. Failures come back as outcomes that carry the path or the system's error
 * text.
 */
#include "pi/session_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_lookup.hpp"
#include "pi/transcript_lines.hpp"
#include "pi/transcript_reader.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;
using njson = nlohmann::json;

namespace {

// Describes the value errno has at the moment of the call, so it has to run before another system
// call replaces that value.
std::string error_text() {
  return std::strerror(errno);
}

// An indent of -1 puts the whole object on one line, and line breaks inside strings are escaped,
// so a message of several lines still makes one transcript line. The added newline marks the line
// as complete for readers.
std::string line_text(const njson& line) {
  // Objects keep their keys in ascending byte order; text that is not UTF-8 is replaced, never refused.
  return line.dump(-1, ' ', false, njson::error_handler_t::replace) + "\n";
}

// njson::array spells out the list of one block, because bare braces around a single value can be
// taken for the value itself.
njson text_message(std::string_view role, std::string_view text, std::int64_t millis) {
  return njson{
      {"content", njson::array({njson{{"text", text}, {"type", "text"}}})}, {"role", role}, {"timestamp", millis}};
}

// Derives the number from the text already made, so that an entry's two timestamps name the same
// instant: 1970-01-01T00:00:01.500Z gives 1500.
std::int64_t millis_of(std::string_view iso) {
  return timestamp_sort_key(iso);
}

// This system's own system notes: an entry Pi keeps out of the model's context. Pi reads every system-role message
// of a transcript as its system prompt and tool loadout, so a note written as one would take Pi's tools away.
njson system_note_line(std::string_view id, const njson& parent, std::string_view text, std::string_view now) {
  return njson{{"customType", kSystemNoteEntryType},
               {"data", njson{{"text", text}, {"timestamp", millis_of(now)}}},
               {"id", id},
               {"parentId", parent},
               {"timestamp", now},
               {"type", "custom"}};
}

// The id and parentId belong to the transcript entry and stay outside the message.
// load_session_stats_from_transcript_path counts entries by this "message" member, which system
// notes do not have.
njson message_line(std::string_view id, const njson& parent, njson message, std::string_view now) {
  return njson{
      {"id", id}, {"message", std::move(message)}, {"parentId", parent}, {"timestamp", now}, {"type", "message"}};
}

// The id of the transcript's last entry (the header aside), or null when it has none.
njson last_entry_id(const fs::path& path) {
  auto text = detail::read_transcript_text(path);
  // A transcript that cannot be read gives null here, not an error; append_line then goes on to
  // open the file and reports a failure there.
  if (!text) return nullptr;
  const std::string_view view(text->data(), text->size());
  const auto spans = detail::transcript_line_spans(view);
  detail::LineParser parser;
  // Walks backwards and stops before index 0, the header: with 3 spans it visits 2 and 1. With no
  // spans the test fails at once, so the wrapped index is not used.
  for (std::size_t i = spans.size(); i-- > 1;) {
    auto line = parser.parse(view, spans[i]);
    // A line that does not parse, or an entry without a string id, is passed over in favour of the
    // one before it.
    if (!line) continue;
    if (const auto id = detail::string_member(*line, "id")) return std::string(*id);
  }
  return nullptr;
}

core::Outcome<void> write_line(int fd, const njson& line) {
  if (int error = platform::write_all(fd, line_text(line))) {
    // write_all returns its error code, and error_text reads errno, so the code is stored there
    // first.
    errno = error;
    return core::failure(error_text());
  }
  return {};
}

// The callback build receives the parent id, the time as text and the same time in milliseconds,
// and returns the finished entry. It runs before the file is opened, so the open descriptor is
// used for nothing but the write and the flush. The argument what names the kind of message in
// error texts.
core::Outcome<void> append_line(const fs::path& sessions_dir, std::string_view session_id, std::string_view what,
                                const auto& build) {
  auto path = TESSELLAR_TRY(get_session_path(sessions_dir, session_id));
  const njson parent = last_entry_id(path);
  const std::string now = now_iso();
  const njson line = build(parent, now, millis_of(now));
  // O_APPEND makes the system place the write at the end of the file, even if the file has grown
  // since the open. Without O_CREAT a vanished transcript is an error and does not come back as a
  // file without a header.
  platform::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!file.valid()) {
    return core::failure("Unable to open session file " + path.string() + " for append: " + error_text());
  }
  // One write, so that the line never interleaves with the lines Pi appends to the same file.
  if (auto written = write_line(file.get(), line); !written) {
    return core::with_context(written.error(),
                              "Unable to append " + std::string(what) + " message to " + path.string());
  }
  // Success is reported only after the data has been flushed to storage. When the flush fails, the
  // line has already been written to the file.
  if (::fdatasync(file.get()) != 0) {
    return core::failure("Unable to flush session file " + path.string() + ": " + error_text());
  }
  return {};
}

}  // namespace

// The order of the writes matters: readers treat the first line as the header, and the note's
// parentId has to name an entry that comes before it. The session is registered last, so a failure
// at an earlier step leaves no context behind for it.
core::Outcome<StoredSession> create_session_file_internal(const fs::path& cwd, const fs::path& sessions_dir,
                                                          const std::optional<std::string>& title, bool subscribed) {
  std::error_code ec;
  fs::create_directories(sessions_dir, ec);
  if (ec) return core::failure("Unable to create session directory " + sessions_dir.string() + ": " + ec.message());
  const std::string id = random_session_id();
  const std::string created = now_iso();
  const fs::path path = sessions_dir / session_file_name(created, id);
  // The process umask takes bits away from 0666 to give the final permissions.
  platform::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return core::failure("Unable to create session file " + path.string() + ": " + error_text());

  const njson header{{"cwd", cwd.string()}, {"id", id}, {"timestamp", created}, {"type", "session"}, {"version", 3}};
  if (auto written = write_line(file.get(), header); !written) {
    return core::with_context(written.error(), "Unable to write session header " + path.string());
  }
  // Stays null without a title, so the note becomes the first entry of the chain. The header's id
  // is the session's and is not used as a parent.
  njson parent = nullptr;
  if (title) {
    const std::string_view name = core::trim_white_space(*title);
    // A title of nothing but white space is treated as no title, and no session_info entry is
    // written.
    if (!name.empty()) {
      const std::string entry = random_entry_id();
      const njson line{
          {"id", entry}, {"name", name}, {"parentId", nullptr}, {"timestamp", now_iso()}, {"type", "session_info"}};
      if (auto written = write_line(file.get(), line); !written) {
        return core::with_context(written.error(), "Unable to write session title " + path.string());
      }
      parent = entry;
    }
  }
  const std::string now = now_iso();
  const njson first = system_note_line(random_entry_id(), parent, kSessionReadyMessage, now);
  if (auto written = write_line(file.get(), first); !written) {
    return core::with_context(written.error(), "Unable to write initial session message " + path.string());
  }
  // One flush after the last write covers the header, the title and the note together.
  if (::fdatasync(file.get()) != 0) {
    return core::failure("Unable to flush session file " + path.string() + ": " + error_text());
  }
  // Lets go of the descriptor before the file is read back by its path.
  file.reset();
  // The record comes from the file itself, so the caller gets what the transcript reader makes of
  // the lines just written, not a second version assembled here.
  auto stored = TESSELLAR_TRY(parse_session_file(path, subscribed, std::nullopt));
  register_session_context(stored.record.id, cwd, sessions_dir, path);
  return stored;
}

core::Outcome<void> append_session_user_message(const fs::path& sessions_dir, std::string_view session_id,
                                                std::string_view text) {
  return append_line(sessions_dir, session_id, "user",
                     [&](const njson& parent, const std::string& now, std::int64_t ms) {
                       return message_line(random_entry_id(), parent, text_message("user", text, ms), now);
                     });
}

// The audience picks the entry type. A note for the user becomes a custom entry; for any other
// audience the text becomes a custom_message with display set to false. Neither has a "message"
// member, so the transcript statistics do not count them.
core::Outcome<void> append_session_system_message(const fs::path& sessions_dir, std::string_view session_id,
                                                  std::string_view text, SystemNoteAudience audience) {
  // The millisecond argument is left unnamed: system_note_line works it out from now, and the
  // other form has no such field.
  return append_line(sessions_dir, session_id, "system",
                     [&](const njson& parent, const std::string& now, std::int64_t) {
                       if (audience == SystemNoteAudience::user)
                         return system_note_line(random_entry_id(), parent, text, now);
                       // The agent's briefing goes to the model only: Pi passes a hidden extension message on all the
                       // same, and the operator's transcript does not open on the agent's whole prompt.
                       return njson{{"content", njson::array({njson{{"text", text}, {"type", "text"}}})},
                                    {"customType", "tessellar-note"},
                                    {"display", false},
                                    {"id", random_entry_id()},
                                    {"parentId", parent},
                                    {"timestamp", now},
                                    {"type", "custom_message"}};
                     });
}

core::Outcome<void> append_session_assistant_message(const fs::path& sessions_dir, std::string_view session_id,
                                                     std::string_view text) {
  return append_line(
      sessions_dir, session_id, "assistant", [&](const njson& parent, const std::string& now, std::int64_t ms) {
        njson message = text_message("assistant", text, ms);
        // The text was not paid for in tokens, so all amounts are zero. Read back by
        // load_session_stats_from_transcript_path, the entry adds one assistant message but no
        // tokens and no cost.
        message["usage"] =
            njson{{"cacheRead", 0},
                  {"cacheWrite", 0},
                  {"cost", njson{{"cacheRead", 0}, {"cacheWrite", 0}, {"input", 0}, {"output", 0}, {"total", 0}}},
                  {"input", 0},
                  {"output", 0},
                  {"totalTokens", 0}};
        return message_line(random_entry_id(), parent, std::move(message), now);
      });
}

}  // namespace tessellar::pi
