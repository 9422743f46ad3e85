/*
 * Turns a JSONL transcript into a StoredSession, either in full with its events or as a summary of
 * title, status and times. Both parsers go through walk_lines, which takes the session's metadata
 * from the first line and hands each newly met entry to a callback; the callback gathers state in
 * the parser's locals, and the record is built once the walk has ended. A parsed line is valid
 * until the next parse, so whatever must outlive it is copied into strings. When the summary
 * cannot be made, the catalogue falls back on the header alone.
 */
#include "pi/transcript_reader.hpp"

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/time_text.hpp"
#include "json/text_reader.hpp"
#include "pi/session_files.hpp"
#include "pi/transcript_lines.hpp"
#include "platform/utf8.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;
using detail::int64_of;
using detail::member;
using detail::string_member;
using detail::dom::element;
using detail::dom::element_type;

namespace {

std::string trimmed(std::string_view text) {
  return std::string(core::trim_white_space(text));
}

// The trimmed, non-blank texts of the blocks of one type, joined by a blank line; a plain string content
// counts as one text block.
// Pi's own system prompt, which it keeps in the session as a system message with its `sections`: not a message of
// the conversation.
bool is_pi_system_prompt(element message) {
  // Both conditions are needed: a system message without `sections` belongs to the conversation
  // and is shown as a system event.
  return string_member(message, "role") == "system" && member(message, "sections").has_value();
}

// The text of one of this system's own system notes, or nothing for any other line.
std::optional<std::string> system_note_text(element line) {
  // An absent member compares unequal to the literal, so a line without a type or customType is
  // refused here too.
  if (string_member(line, "type") != "custom" || string_member(line, "customType") != kSystemNoteEntryType) {
    return std::nullopt;
  }
  const auto data = member(line, "data");
  // A note without data or text gives an empty string, not nullopt: the callers still count the
  // line's time as activity but add no event for it.
  if (!data) return std::string();
  return std::string(string_member(*data, "text").value_or(""));
}

// Appends the blocks' texts to `out` (after what it holds) and tells whether there was any.
bool append_message_blocks(std::string& out, element message, std::string_view block_type, std::string_view field) {
  const auto content = member(message, "content");
  if (!content) return false;
  // Plain string content has no block type of its own, so it answers a request for "text" and
  // gives nothing for "thinking".
  if (content->type() == element_type::STRING) {
    if (block_type != "text") return false;
    const auto piece = core::trim_white_space(content->get_string().value_unsafe());
    out += piece;
    return !piece.empty();
  }
  if (content->type() != element_type::ARRAY) return false;
  // Separators are judged from this offset, not from an empty `out`. A caller may pass a heading
  // already written, and the first block then follows it directly: after "bash tool result:\n" the
  // blocks "a", " " and "b" add "a\n\nb", the blank one leaving no gap.
  const std::size_t start = out.size();
  for (element block : detail::array_of(*content)) {
    if (string_member(block, "type") != block_type) continue;
    const auto text = string_member(block, field);
    if (!text) continue;
    const auto piece = core::trim_white_space(*text);
    if (piece.empty()) continue;
    if (out.size() > start) out += "\n\n";
    out += piece;
  }
  return out.size() > start;
}

std::string message_blocks(element message, std::string_view block_type, std::string_view field) {
  std::string out;
  append_message_blocks(out, message, block_type, field);
  return out;
}

std::string message_time(element message, const std::string& line_time) {
  // The message's own stamp, an integer of milliseconds, goes before the line's time. A stamp that
  // is no such integer, or that millis_timestamp cannot turn into text, leaves the line's time in
  // force.
  if (const auto stamp = member(message, "timestamp")) {
    if (const auto millis = int64_of(*stamp)) {
      if (auto text = millis_timestamp(*millis)) return std::move(*text);
    }
  }
  return line_time;
}

std::string title_fallback(std::string_view id) {
  // An id shorter than eight bytes is used whole, since substr stops at the end of the text.
  return "Session " + std::string(id.substr(0, 8));
}

// Walks a transcript's lines: the header first, then every line with its normalised time. A line whose
// time cannot be read takes the time of the line before it, which keeps the session's last activity still.
template <class OnLine>
core::Outcome<SessionHeaderMetadata> walk_lines(const fs::path& path, bool any_fault_on_last_line, OnLine&& on_line) {
  auto text = TESSELLAR_TRY(detail::read_transcript_text(path));
  // The view and the spans refer into `text`, which therefore has to live until the walk is over.
  const std::string_view view(text.data(), text.size());
  const auto spans = detail::transcript_line_spans(view);
  if (spans.empty()) return core::failure("Session file " + path.string() + " is empty");
  // back() needs a text that is not empty, which the check for spans above has established.
  const bool ends_with_newline = view.back() == '\n';
  detail::LineParser parser;
  auto first = parser.parse(view, spans[0]);
  if (!first) {
    if (any_fault_on_last_line) {
      return core::failure("Unable to parse session header " + path.string() + " as JSON: " + first.error().message);
    }
    // A header that is the file's one line, has no line feed and breaks off inside a value is a
    // session whose first write has not finished. It is reported as an empty file rather than as
    // broken JSON.
    if (!(spans.size() == 1 && !ends_with_newline && first.error().ended_early)) {
      return core::failure("Unable to parse session file " + path.string() + " as JSONL: " + first.error().message);
    }
    return core::failure("Session file " + path.string() + " is empty");
  }
  // The header is copied into a free tree here, before a later parse makes `first` invalid.
  auto meta = TESSELLAR_TRY(parse_session_header_metadata(path, json::JsonValue(detail::to_tree(*first))));
  std::string previous_time = meta.created_at;
  detail::SeenEntries seen(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // The first line is not parsed twice: its element is still valid on the first pass, as the
    // parser has not been used since. It goes through the same steps as the others, so the
    // callback sees the header line as well.
    auto line = i == 0 ? first : parser.parse(view, spans[i]);
    if (!line) {
      const bool last = i + 1 == spans.size();
      // In the strict mode both signs are required. A last line closed by a line feed was written
      // to its end, so a fault in it is an error; one without a line feed that stops inside a
      // value is left out, and the entries before it still count.
      if (last && (any_fault_on_last_line || (!ends_with_newline && line.error().ended_early))) break;
      return core::failure("Unable to parse session file " + path.string() + " as JSONL: " + line.error().message);
    }
    // Repeated entries are skipped before their time is looked at, so a rewritten copy moves
    // neither the last activity nor the time handed on to the next line.
    if (!seen.first_sight(*line)) continue;
    const auto stamp = string_member(*line, "timestamp");
    // A line with no string timestamp takes the session's creation time; the previous line's time
    // serves for one whose stamp is there but cannot be read.
    std::string line_time = stamp ? normalize_timestamp(*stamp, previous_time) : meta.created_at;
    previous_time = line_time;
    maybe_update_timestamp(line_time, meta.updated_at, meta.updated_sort_key);
    on_line(*line, line_time, meta);
  }
  return meta;
}

// A tool call's arguments: the first of the block's members that names them, null counting as none. Pi's own
// toolCall blocks keep them under `arguments`.
std::optional<element> tool_arguments(element block) {
  for (const char* key : {"input", "args", "parameters", "arguments"}) {
    const auto value = member(block, key);
    if (!value) continue;
    // A null ends the search instead of passing on to the next name: {"input": null, "args": {"a":
    // 1}} has no arguments.
    if (value->type() == element_type::NULL_VALUE) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// "Tool call: <name>" and, on the lines after it, the arguments as pretty JSON with their keys in byte order.
std::string tool_call_text(std::string_view name, std::optional<element> args) {
  std::string text = "Tool call: " + std::string(name);
  if (!args) return text;
  // The `replace` handler makes dump write a replacement character for bytes that are not UTF-8,
  // where its default would throw and abort the whole read.
  const std::string pretty(
      core::trim_white_space(detail::to_tree(*args).dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));
  if (!pretty.empty()) text += "\n" + pretty;
  return text;
}

// Gives "- build (p1)" for the name "build" and the id "p1", and "- Process" when neither is
// there.
std::string process_name_line(element details) {
  std::string line = "- " + std::string(string_member(details, "processName").value_or("Process"));
  if (const auto id = string_member(details, "processId"); id && !id->empty()) line += " (" + std::string(*id) + ")";
  return line;
}

// Only a JSON true counts. A missing member, a number or the string "true" reads as no success,
// which the callers turn into an exit code or an alert.
bool details_success(element details) {
  const auto success = member(details, "success");
  return success && success->type() == element_type::BOOL && success->get_bool().value_unsafe();
}

// Absent text becomes an empty string, which equals none of the status words it is compared with.
std::string lower_trimmed(std::optional<std::string_view> text) {
  return core::ascii_lower(core::trim_white_space(text.value_or("")));
}

// The line feed goes before a line rather than after it, so the finished text has none at its end.
void join_line(std::string& out, std::string_view line) {
  if (!out.empty()) out += '\n';
  out += line;
}

// What a custom message shows. Label and presentation stay unset for kinds that
// render_custom_message does not name, and the event then goes out without them.
struct CustomText {
  std::string text;
  std::optional<std::string> label;
  std::optional<std::string> presentation;
};

// Works in three steps: collect the body from the content, replace it with a Markdown summary for
// two kinds of process update, then choose label and presentation by kind. Nothing is returned for
// a message marked as not displayed or one whose final text is blank.
std::optional<CustomText> render_custom_message(element line) {
  const std::string kind(string_member(line, "customType").value_or(""));
  const auto display = member(line, "display");
  // Only an explicit false hides the message; a missing or non-boolean `display` lets it through.
  if (display && display->type() == element_type::BOOL && !display->get_bool().value_unsafe()) return std::nullopt;

  std::string body;
  if (const auto content = member(line, "content")) {
    if (content->type() == element_type::STRING) {
      body = std::string(content->get_string().value_unsafe());
    } else if (content->type() == element_type::ARRAY) {
      // The flag records whether a piece was taken, not whether the body has text, so an empty
      // first piece still gets a separator after it. Pieces with neither a string `text` nor a
      // string `content` are passed over.
      bool first = true;
      for (element piece : detail::array_of(*content)) {
        auto text = string_member(piece, "text");
        if (!text) text = string_member(piece, "content");
        if (!text) continue;
        if (!first) body += "\n\n";
        body += *text;
        first = false;
      }
    }
  }
  // In a process summary the message's own body becomes the closing "- note:" line, which is left
  // out when the body is blank.
  const std::string note = trimmed(body);
  const auto details = member(line, "details");
  const auto details_kind = details ? string_member(*details, "kind") : std::nullopt;

  CustomText out;
  out.text = body;
  // Other detail kinds, "summary" among them, keep the body as their text and are told apart only
  // by the label chosen further down.
  if (kind == "ad-process:update" && details && details_kind) {
    if (*details_kind == "watch_matched") {
      std::string text = "### Process watch matched";
      join_line(text, process_name_line(*details));
      join_line(text, "- stream: " + std::string(string_member(*details, "source").value_or("stdout")));
      if (const auto watch = member(*details, "watch")) {
        if (const auto pattern = string_member(*watch, "pattern"); pattern && !pattern->empty()) {
          join_line(text, "- pattern: `/" + std::string(*pattern) + "/`");
        }
      }
      if (const auto seen = string_member(*details, "line"); seen && !trimmed(*seen).empty()) {
        join_line(text, "- line: " + trimmed(*seen));
      }
      if (!note.empty()) join_line(text, "- note: " + note);
      out.text = std::move(text);
    } else if (*details_kind == "lifecycle") {
      std::string word;
      // Killed is tested first, so it wins even over details that claim success. Without either,
      // an exitCode of 2 gives "### Process Exited (2)", and one that is missing or no integer
      // gives "### Process Exited (?)".
      if (lower_trimmed(string_member(*details, "status")) == "killed") {
        word = "Killed";
      } else if (details_success(*details)) {
        word = "Completed";
      } else {
        const auto code = member(*details, "exitCode");
        const auto number = code ? int64_of(*code) : std::nullopt;
        word = "Exited (" + (number ? std::to_string(*number) : std::string("?")) + ")";
      }
      std::string text = "### Process " + word;
      join_line(text, process_name_line(*details));
      if (const auto runtime = string_member(*details, "runtime"); runtime && !trimmed(*runtime).empty()) {
        join_line(text, "- runtime: " + trimmed(*runtime));
      }
      if (const auto command = string_member(*details, "command"); command && !trimmed(*command).empty()) {
        join_line(text, "- command: `" + trimmed(*command) + "`");
      }
      if (!note.empty()) join_line(text, "- note: " + note);
      out.text = std::move(text);
    }
  }
  // The check comes after the rewriting, because a process summary has its heading even when the
  // message's body was blank and must not be dropped for that.
  if (trimmed(out.text).empty()) return std::nullopt;

  if (kind == "subagent-slash-result") {
    out.label = "Subagent result", out.presentation = "subagent_result";
  } else if (kind == "subagent_control_notice") {
    out.label = "Subagent attention", out.presentation = "subagent_attention";
  } else if (kind == "subagent-notify") {
    out.label = "Subagent notice", out.presentation = "subagent_notice";
  } else if (kind == "ad-process:update") {
    const std::string status = details ? lower_trimmed(string_member(*details, "status")) : std::string();
    const bool success = details && details_success(*details);
    // The detail kind decides before the status. For the rest, "killed" is an alert whatever
    // `success` says, and "exited" is one unless `success` is true: a lifecycle update with status
    // "exited" and no `success` becomes "Process alert", with success true "Process update".
    if (details_kind == "watch_matched") {
      out.label = "Process alert", out.presentation = "process_alert";
    } else if (details_kind == "summary") {
      out.label = "Process summary", out.presentation = "process_notice";
    } else if (status == "killed" || (status == "exited" && !success)) {
      out.label = "Process alert", out.presentation = "process_alert";
    } else {
      out.label = "Process update", out.presentation = "process_notice";
    }
  }
  return out;
}

// Fills the four fields that every event has; callers add the tool call id, label, presentation or
// thinking text where there is one, and the run id is set after the walk.
records::SessionEvent make_event(std::string id, std::string kind, std::string message, std::string timestamp) {
  records::SessionEvent event;
  event.id = std::move(id);
  event.kind = std::move(kind);
  event.message = std::move(message);
  event.timestamp = std::move(timestamp);
  return event;
}

// The id of the tool call an element names under `key`, when it is a string that is not empty.
std::optional<std::string> tool_call_id(element object, std::string_view key) {
  const auto id = string_member(object, key);
  if (!id || id->empty()) return std::nullopt;
  return std::string(*id);
}

// The fallback stands in for an id that is missing or no string; an empty string id is kept as it
// is.
std::string id_or(element line, std::string_view fallback) {
  return std::string(string_member(line, "id").value_or(fallback));
}

}  // namespace

std::string truncate_for_title(std::string_view text) {
  const std::string_view kept = core::trim_white_space(text);
  // The cut is a byte offset that falls between code points, so a multi-byte character is never
  // split. A text of at most 56 characters has its cut at its end and is returned without the
  // ellipsis.
  const std::size_t cut = platform::code_point_offset(kept, 56);
  if (cut < kept.size()) return std::string(kept.substr(0, cut)) + "…";
  return std::string(kept);
}

// The status of a stopped session is read back from the wording of its last system message. The
// phrases below are matched literally and with their case, so rewording such a message where it is
// written changes the status unless this function follows. No kind at all gives "idle".
std::string terminal_session_status_for_visible_event(std::optional<std::string_view> kind,
                                                      std::optional<std::string_view> message) {
  if (kind == "system" && message) {
    const std::string_view m = *message;
    if (m.starts_with("Session run stopped by operator.")) return "paused";
    if (m.find("Tessellar stopped after") != std::string_view::npos ||
        m.find("The turn had already started, so Tessellar stopped") != std::string_view::npos) {
      return "failed";
    }
    // Both halves must match: the first word says that the message is about a queued item, the
    // later phrase that its delivery failed. One half alone falls through to "idle".
    if (m.starts_with("Queued ") &&
        m.find(" delivery failed after the active run stopped:") != std::string_view::npos) {
      return "failed";
    }
    return "idle";
  }
  if (kind == "user") return "active";
  return "idle";
}

// The callback turns each line into zero or more events in file order and remembers the title
// candidates. Once the walk has ended, the run in flight is marked and the record is filled in.
core::Outcome<StoredSession> parse_session_file(const fs::path& path, bool subscribed,
                                                const std::optional<records::SessionRunInFlight>& run) {
  std::vector<records::SessionEvent> events;
  std::optional<std::string> info_title;
  std::optional<std::string> first_user_text;
  auto on_line = [&](element line, const std::string& line_time, SessionHeaderMetadata& meta) {
    const std::string_view type = string_member(line, "type").value_or("");
    if (auto note = system_note_text(line)) {
      std::string time = line_time;
      maybe_update_timestamp(time, meta.updated_at, meta.updated_sort_key);
      if (!note->empty())
        events.push_back(make_event(id_or(line, "system-message"), "system", std::move(*note), std::move(time)));
      return;
    }
    if (type == "message") {
      const auto message = member(line, "message");
      // A message that is no object, or is Pi's system prompt, is left before its own stamp is
      // looked at, so only the line's time has counted for it.
      if (!message || message->type() != element_type::OBJECT || is_pi_system_prompt(*message)) return;
      const std::string_view role = string_member(*message, "role").value_or("");
      std::string time = message_time(*message, line_time);
      maybe_update_timestamp(time, meta.updated_at, meta.updated_sort_key);
      if (role == "toolResult") {
        // The text goes straight after its heading: a tool's output is often the longest text of a transcript.
        std::string text(string_member(*message, "toolName").value_or("Tool"));
        text += " tool result:\n";
        // A result without text gives no event, though its time has already counted as activity.
        if (!append_message_blocks(text, *message, "text", "text")) return;
        auto event = make_event(id_or(line, "tool-result"), "system", std::move(text), std::move(time));
        // The result carries the call's id from `toolCallId`, and the call's own event below takes
        // it from the block's `id`; the shared value is what links the two.
        event.tool_call_id = tool_call_id(*message, "toolCallId");
        events.push_back(std::move(event));
        return;
      }
      std::string text = message_blocks(*message, "text", "text");
      if (role == "user") {
        if (text.empty()) return;
        // Copied before the text is moved into the event on the next line.
        if (!first_user_text) first_user_text = text;
        events.push_back(make_event(id_or(line, "user-message"), "user", std::move(text), std::move(time)));
      } else if (role == "system") {
        if (!text.empty()) {
          events.push_back(make_event(id_or(line, "system-message"), "system", std::move(text), std::move(time)));
        }
      } else if (role == "assistant") {
        const std::string id = id_or(line, "assistant-message");
        if (const auto content = member(*message, "content"); content && content->type() == element_type::ARRAY) {
          // The index counts every block, not just tool calls, so an event's id names the block's
          // place in the content. For the message "m1" with a text block and then two tool calls
          // the ids are "m1-tool-use-1" and "m1-tool-use-2".
          std::size_t index = 0;
          for (element block : detail::array_of(*content)) {
            if (detail::is_tool_call_block(block)) {
              auto name = string_member(block, "toolName");
              if (!name) name = string_member(block, "name");
              // The time is passed by copy, since further tool calls and the assistant's own
              // event, which comes after all of them, still need it.
              auto event = make_event(id + "-tool-use-" + std::to_string(index), "system",
                                      tool_call_text(name.value_or("Tool"), tool_arguments(block)), time);
              event.tool_call_id = tool_call_id(block, "id");
              events.push_back(std::move(event));
            }
            ++index;
          }
        }
        std::string thinking = message_blocks(*message, "thinking", "thinking");
        // A message holding only thinking still gets an event, with an empty message text; one
        // holding only tool calls has no event beyond theirs.
        if (!text.empty() || !thinking.empty()) {
          auto event = make_event(id, "assistant", std::move(text), std::move(time));
          if (!thinking.empty()) event.thinking_text = std::move(thinking);
          events.push_back(std::move(event));
        }
      } else if (role == "bashExecution") {
        if (const auto command = string_member(*message, "command")) {
          events.push_back(make_event(id_or(line, "bash-execution"), "system",
                                      "Executed bash command: " + std::string(*command), std::move(time)));
        }
      }
    } else if (type == "compaction") {
      std::string summary = trimmed(string_member(line, "summary").value_or(""));
      if (summary.empty()) summary = "Session context compacted.";
      std::string tokens;
      // With a tokensBefore of 12000 the heading reads "Session compacted (12000 tokens before).";
      // a value that is no integer leaves the bracket out.
      if (const auto before = member(line, "tokensBefore")) {
        if (const auto count = int64_of(*before)) tokens = " (" + std::to_string(*count) + " tokens before)";
      }
      events.push_back(
          make_event(id_or(line, "compaction"), "system", "Session compacted" + tokens + ".\n" + summary, line_time));
    } else if (type == "session_info") {
      // The last name that is not blank wins. A blank one does not clear an earlier title.
      if (const auto name = string_member(line, "name"); name && !trimmed(*name).empty()) info_title = trimmed(*name);
    } else if (type == "custom_message") {
      if (auto rendered = render_custom_message(line)) {
        auto event = make_event(id_or(line, "custom-message"), "system", std::move(rendered->text), line_time);
        event.label = std::move(rendered->label);
        event.presentation = std::move(rendered->presentation);
        events.push_back(std::move(event));
      }
    }
  };
  auto meta = TESSELLAR_TRY(walk_lines(path, false, on_line));

  // Guarantees at least one event, which the call to events.back() for the status relies on.
  if (events.empty()) {
    events.push_back(make_event("system-" + meta.id, "system", std::string(kSessionReadyMessage), meta.created_at));
  }
  // The run in flight marks its own message and what follows it. A message from before the run began is an earlier
  // run's: a run taken from the queue is read before Pi has written its message, and marking the last one then gave
  // the earlier exchange the new run's id.
  if (run && !run->id.empty()) {
    // Message stamps hold whole milliseconds, so the start is rounded down to match. A run begun
    // at 5.1234 s whose message is stamped 5.123 s would otherwise take its own message for an
    // older one.
    const auto began = std::chrono::floor<std::chrono::milliseconds>(run->began_at);
    // Counts down with the test before the decrement, so the unsigned index never wraps. Only the
    // last user event is considered: if it is older than the run nothing is marked, and if its
    // time cannot be read it is taken as the run's own.
    for (std::size_t i = events.size(); i-- > 0;) {
      if (events[i].kind != "user") continue;
      const auto at = core::rfc3339_instant(events[i].timestamp);
      if (at && *at < began) break;
      for (std::size_t j = i; j < events.size(); ++j) events[j].run_id = run->id;
      break;
    }
  }
  StoredSession out;
  auto& record = out.record;
  record.id = meta.id;
  // A name set in the session goes before the first user text, and that before the title made from
  // the id.
  record.title = info_title        ? *info_title
                 : first_user_text ? truncate_for_title(*first_user_text)
                                   : title_fallback(meta.id);
  // Must come before the events are moved into the record below.
  record.status = terminal_session_status_for_visible_event(events.back().kind, events.back().message);
  record.created_at = meta.created_at;
  record.updated_at = meta.updated_at;
  record.subscribed = subscribed;
  record.events = std::move(events);
  out.path = path;
  return out;
}

// Keeps just the last role and the last system text instead of building events, which spares lists
// the cost of tool output, thinking and custom messages. Only user, assistant and system texts and
// system notes shape the status here.
core::Outcome<StoredSession> parse_session_file_summary(const fs::path& path, bool subscribed) {
  std::optional<std::string> info_title;
  std::optional<std::string> first_user_text;
  std::optional<std::string> last_role;
  std::optional<std::string> last_system_text;
  auto on_line = [&](element line, const std::string& line_time, SessionHeaderMetadata& meta) {
    const std::string_view type = string_member(line, "type").value_or("");
    if (type == "session_info") {
      if (const auto name = string_member(line, "name"); name && !trimmed(*name).empty()) info_title = trimmed(*name);
      return;
    }
    if (auto note = system_note_text(line)) {
      maybe_update_timestamp(line_time, meta.updated_at, meta.updated_sort_key);
      // Role and text change together: a later user or assistant message clears the text, so it is
      // present only while a system message is the last one.
      if (!note->empty()) last_role = "system", last_system_text = std::move(*note);
      return;
    }
    if (type != "message") return;
    const auto message = member(line, "message");
    if (!message || is_pi_system_prompt(*message)) return;
    const std::string_view role = string_member(*message, "role").value_or("");
    maybe_update_timestamp(message_time(*message, line_time), meta.updated_at, meta.updated_sort_key);
    std::string text = message_blocks(*message, "text", "text");
    // A message without text, such as an assistant's turn of tool calls alone, counts for the time
    // but leaves the last role as it was.
    if (text.empty()) return;
    if (role == "assistant") {
      last_role = "assistant", last_system_text.reset();
    } else if (role == "system") {
      last_role = "system", last_system_text = std::move(text);
    } else if (role == "user") {
      if (!first_user_text) first_user_text = std::move(text);
      last_role = "user", last_system_text.reset();
    }
  };
  // Passing true lets a list show a session whose last line is damaged in whatever way; the full
  // reader above passes false.
  auto meta = TESSELLAR_TRY(walk_lines(path, true, on_line));
  StoredSession out;
  out.record.id = meta.id;
  out.record.title = info_title        ? *info_title
                     : first_user_text ? truncate_for_title(*first_user_text)
                                       : title_fallback(meta.id);
  // The view refers to last_system_text, which outlives the call. A transcript with no counted
  // message has no role and so reads as "idle".
  out.record.status = terminal_session_status_for_visible_event(
      last_role, last_system_text ? std::optional<std::string_view>(*last_system_text) : std::nullopt);
  out.record.created_at = meta.created_at;
  out.record.updated_at = meta.updated_at;
  out.record.subscribed = subscribed;
  out.path = path;
  return out;
}

// Reads nothing past the header, so faults in later lines do not matter. The caller's id is used
// only when the metadata has an empty one.
core::Outcome<StoredSession> fallback_session_file_summary(const fs::path& path, std::string_view header_id,
                                                           bool subscribed) {
  auto header = TESSELLAR_TRY(parse_session_header(path));
  auto meta = TESSELLAR_TRY(parse_session_header_metadata(path, header));
  StoredSession out;
  out.record.id = meta.id.empty() ? std::string(header_id) : meta.id;
  out.record.title = title_fallback(out.record.id);
  out.record.status = "idle";
  out.record.created_at = meta.created_at;
  out.record.updated_at = meta.updated_at;
  out.record.subscribed = subscribed;
  out.path = path;
  return out;
}

// A failed summary does not take the session off the list: if the header still yields an id, the
// fallback entry is returned and the summary's error is dropped. An error reaches the caller only
// when the header cannot be read either. The entry is built as not subscribed in both cases.
core::Outcome<StoredSession> summarize_session_for_catalog(const fs::path& path) {
  auto summary = parse_session_file_summary(path, false);
  if (summary) return summary;
  auto id = TESSELLAR_TRY(parse_session_header_id(path));
  return fallback_session_file_summary(path, id, false);
}

}  // namespace tessellar::pi
