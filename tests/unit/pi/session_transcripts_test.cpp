/*
 * Checks how session transcripts, JSONL files with a header line followed by entries, are read,
 * written, found, catalogued and counted. Some tests read golden files from the fixtures
 * directory; the others write small transcripts below the fixture's own sessions directory and
 * hand the path to the function under test. Full reads and summary reads of one file are compared,
 * because they must agree on title, status and times. Later tests append to a created transcript,
 * look sessions up by id, rewrite a header and take launch arguments from the end of a file.
 * Expected error texts are compared word for word, so a change of wording in the code shows up
 * here.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/database.hpp"
#include "fixtures/fixtures_dir.hpp"
#include "json/tree_text.hpp"
#include "pi/session_contexts.hpp"
#include "pi/session_files.hpp"
#include "pi/session_lookup.hpp"
#include "pi/session_stats.hpp"
#include "pi/session_writer.hpp"
#include "pi/transcript_reader.hpp"
#include "pi_test_support.hpp"

namespace tessellar::pi {
namespace {
namespace fs = std::filesystem;
using records::SessionEvent;

fs::path golden(const std::string& name) {
  return testing::fixtures_dir() / "transcripts" / name;
}

// Returns the lines without their line feeds. A line feed at the end of the file adds no empty
// last line, so the size is the number of records; a file that cannot be opened gives an empty
// list.
std::vector<std::string> transcripts_lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives each test a place for its transcripts below base_, which comes from the storage fixture,
// and a valid header to start them with.
class TranscriptTest : public testing::PiStorageTest {
 protected:
  // Returns the path so that the call can stand directly as a reader's argument. Loops that write
  // the same name again rely on the new text replacing the old.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = base_ / "sessions" / name;
    testing::write_file(path, text);
    return path;
  }
  // Has no line feed at its end; each use adds the one it needs, which lets a test choose "\r\n"
  // or compare the bare line.
  static constexpr const char* kHeader =
      R"({"type":"session","id":"11111111-2222-4333-8444-555555555555","timestamp":"2026-01-01T00:00:00Z","cwd":"/w"})";
};

TEST_F(TranscriptTest, TheRealPiTranscriptReadsWithToolCallsThinkingCompactionAndACutOffLastLine) {
  auto read = parse_session_file(golden("pi-0.73.1.jsonl"), true, records::SessionRunInFlight{"run-1", {}});
  ASSERT_TRUE(read) << read.error().text;
  const auto& r = read->record;
  EXPECT_EQ(r.id, "01a277cd-d164-7008-92ce-9d75d7f28786");
  EXPECT_EQ(r.title, "Largest file");
  EXPECT_EQ(r.status, "active");  // the cut-off assistant reply is not read; the last event is the user's
  EXPECT_EQ(r.created_at, "2026-12-15T03:45:06.917+00:00");
  EXPECT_EQ(r.updated_at, "2026-12-15T03:46:02+00:00");
  // The seven events are the prompt, the tool call, the assistant's thinking, the tool result, the
  // answer, the compaction note and the second prompt. One assistant message gives two of them,
  // the call and its own event, so events do not map one to one to lines.
  ASSERT_EQ(r.events.size(), 7u);
  EXPECT_EQ(r.events[0].message, "list the files here and tell me which of them is the largest one by size in bytes");
  // A tool call is an event of its own, before the assistant's text; its result follows as another.
  EXPECT_EQ(r.events[1].id, "7f6018c2-tool-use-1");
  EXPECT_EQ(r.events[1].kind, "system");
  EXPECT_EQ(r.events[1].message, "Tool call: bash\n{\n  \"command\": \"ls -l\",\n  \"timeout\": 5\n}");
  EXPECT_FALSE(r.events[1].label);
  EXPECT_FALSE(r.events[1].presentation);
  // Both carry the call's id, which the stream's card of the call is named by.
  EXPECT_EQ(r.events[1].tool_call_id, "call_5dff5e0a67");
  EXPECT_EQ(r.events[2].kind, "assistant");
  // An assistant event without text is still shown when it has thinking to carry.
  EXPECT_EQ(r.events[2].message, "");
  EXPECT_EQ(r.events[2].thinking_text, "I should run ls.");
  EXPECT_EQ(r.events[3].id, "a1b2c3d4");
  EXPECT_EQ(r.events[3].message, "bash tool result:\ntotal 0\n-rw-r--r-- 1 u u 12 a.txt");
  EXPECT_EQ(r.events[3].timestamp, "2026-12-15T03:45:07.118+00:00");
  EXPECT_EQ(r.events[3].tool_call_id, "call_5dff5e0a67");
  EXPECT_FALSE(r.events[2].tool_call_id);
  EXPECT_EQ(r.events[4].message, "The largest file is a.txt.");
  EXPECT_EQ(r.events[4].thinking_text, "Only one file.");
  EXPECT_EQ(r.events[5].message,
            "Session compacted (1200 tokens before).\nThe user asked for the largest file; it is a.txt.");
  EXPECT_EQ(r.events[5].timestamp, "2026-12-15T03:46:00+00:00");
  EXPECT_EQ(r.events[6].kind, "user");
  // The run id marks the last user event and what follows it only.
  EXPECT_EQ(r.events[6].run_id, "run-1");
  EXPECT_FALSE(r.events[5].run_id);

  // The summary must reach the same title, status and update time as the full read, but hands back
  // no events.
  auto summary = parse_session_file_summary(golden("pi-0.73.1.jsonl"), false);
  ASSERT_TRUE(summary) << summary.error().text;
  EXPECT_EQ(summary->record.title, "Largest file");
  EXPECT_EQ(summary->record.status, "active");
  EXPECT_EQ(summary->record.updated_at, r.updated_at);
  EXPECT_TRUE(summary->record.events.empty());
}

// A run marks its own message and its reply, never an earlier run's: a run taken from the queue is read between its
// start and Pi's writing of its message, when the transcript still ends with the previous exchange.
TEST_F(TranscriptTest, TheRunInFlightMarksOnlyAMessageWrittenSinceItBegan) {
  // Builds a whole line with its line feed. The time stands only inside the message, in
  // milliseconds since the epoch, and not on the entry around it.
  const auto message = [](const std::string& id, const std::string& role, std::int64_t millis) {
    return R"({"type":"message","id":")" + id + R"(","message":{"role":")" + role +
           R"(","content":[{"type":"text","text":"slow"}],"timestamp":)" + std::to_string(millis) + "}}\n";
  };
  // 2026-01-01T00:00:10.500Z and 10 ms later: the first exchange; the second message comes at 12.000.
  const std::int64_t first = 1767225610500;
  const fs::path previous = write("previous.jsonl", std::string(kHeader) + "\n" + message("u1", "user", first) +
                                                        message("a1", "assistant", first + 10));
  const fs::path written =
      write("written.jsonl", std::string(kHeader) + "\n" + message("u1", "user", first) +
                                 message("a1", "assistant", first + 10) + message("u2", "user", first + 1500));
  const auto at = [](std::int64_t millis) {
    // The extra 400 microseconds give the start a finer precision than the transcript's
    // milliseconds. A run begun at 12.0004 would seem later than its own message stamped 12.000 if
    // the two were compared without allowing for that.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis)) + std::chrono::microseconds(400);
  };
  struct Case {
    fs::path path;
    std::int64_t began;
    std::vector<std::optional<std::string>> marks;
  };
  const std::optional<std::string> none;
  const std::optional<std::string> run("run-2");
  // In the first case the run begins at 11.900 while the last user message is from 10.500, so
  // nothing is marked. Once u2 is written at 12.000 it alone gets the run id, and the exchange
  // before it stays unmarked. In the last case the run begins at 10.400, ahead of u1, so both the
  // message and its reply are marked.
  for (const auto& c : std::vector<Case>{{previous, first + 1400, {none, none}},
                                         {written, first + 1400, {none, none, run}},
                                         // Begun within the millisecond Pi stamped its message with.
                                         {written, first + 1500, {none, none, run}},
                                         // An exchange of the run's own, begun before its message.
                                         {previous, first - 100, {run, run}}}) {
    auto read = parse_session_file(c.path, true, records::SessionRunInFlight{"run-2", at(c.began)});
    ASSERT_TRUE(read) << read.error().text;
    std::vector<std::optional<std::string>> marks;
    for (const auto& event : read->record.events) marks.push_back(event.run_id);
    EXPECT_EQ(marks, c.marks) << c.path.filename() << " begun at " << c.began;
  }
}

// Pi 1.9.1 keeps its system prompt as a system message, and a retried model error as a context_edit entry.
TEST_F(TranscriptTest, TheMaintainedPiTranscriptReadsWithoutItsSystemPromptOrContextEdits) {
  auto read = parse_session_file(golden("pi-1.9.1.jsonl"), false, std::nullopt);
  ASSERT_TRUE(read) << read.error().text;
  const auto& r = read->record;
  EXPECT_EQ(r.title, "flaky 500");
  EXPECT_EQ(r.status, "idle");
  std::vector<std::string> shown;
  // Kind and text are joined so that one comparison covers the order, the kinds and the words of
  // all events.
  for (const auto& event : r.events) shown.push_back(event.kind + ": " + event.message);
  EXPECT_EQ(shown, (std::vector<std::string>{"user: flaky 500", "assistant: Hello from fake model. You said: flaky 500",
                                             "user: call bash {\"command\":\"echo hi\"}",
                                             "system: Tool call: bash\n{\n  \"command\": \"echo hi\"\n}",
                                             "system: bash tool result:\nhi", "assistant: TOOL RESULT SEEN: hi"}));
  // Looks for the prompt's words in every event, which also catches a prompt that was folded into
  // another event's text.
  for (const auto& event : r.events) EXPECT_EQ(event.message.find("coding assistant"), std::string::npos);

  auto summary = parse_session_file_summary(golden("pi-1.9.1.jsonl"), false);
  ASSERT_TRUE(summary) << summary.error().text;
  EXPECT_EQ(summary->record.status, "idle");
  EXPECT_EQ(summary->record.updated_at, r.updated_at);
}

TEST_F(TranscriptTest, TheOlderFormatReads) {
  auto read = parse_session_file(golden("older-format.jsonl"), false, std::nullopt);
  ASSERT_TRUE(read) << read.error().text;
  const auto& r = read->record;
  EXPECT_EQ(r.created_at, "2026-01-01T08:00:00+00:00");
  EXPECT_EQ(r.title, "Please check the build");
  // The status follows from the last event, the operator's stop note.
  EXPECT_EQ(r.status, "paused");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : r.events) got.emplace_back(e.id, e.message);
  // The number in a tool call's id is the zero-based position of its block in the message, not a
  // count of calls, so the ids go from 1 to 3. The calls come before the text of the message they
  // belong to. The two blanks after "make" in the bash entry are kept.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"u1", "Please check the build"},
      {"a1-tool-use-1", "Tool call: bash\n{\n  \"command\": \"make\"\n}"},
      {"a1-tool-use-3", "Tool call: read"},  // a null input hides the later args
      {"a1", "Checking."},
      {"b1", "Executed bash command: make  "},
      {"p1", "### Process Exited (2)\n- server (p-7)\n- note: watch it"},
      {"s1", "Session run stopped by operator."},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.events[5].label, "Process alert");
}

// A tool call's words: its name by the first field that has one, its arguments as pretty JSON in key order; a result
// names its tool and carries its trimmed text, and an empty one shows nothing.
TEST_F(TranscriptTest, ToolCallsAndResultsReadAsTheirOwnEvents) {
  struct Case {
    std::string block;   // the members of a tool-use block after its type
    std::string result;  // a toolResult message's members after its role; empty for none
    std::vector<std::string> messages;
  };
  // toolName wins over name, and without either the word is "Tool". An input is used where
  // parameters is null, but a null input ends the search, so the args beside it are ignored and
  // only the name is shown. In results each text is trimmed by itself, an image shows nothing, and
  // a result with only blanks produces no event, which is why the last case expects a single
  // message.
  for (
      const auto& c : std::vector<Case>{
          {R"("name":"t","arguments":{"z":1,"a":"x y","n":null,"l":[1,true]})",
           "",
           {"Tool call: t\n{\n  \"a\": \"x y\",\n  \"l\": [\n    1,\n    true\n  ],\n  \"n\": null,\n  \"z\": 1\n}"}},
          {R"("toolName":"first","name":"second","input":"just text")", "", {"Tool call: first\n\"just text\""}},
          {R"("input":{})", "", {"Tool call: Tool\n{}"}},
          {R"("name":"t","parameters":null,"input":{"a":1})", "", {"Tool call: t\n{\n  \"a\": 1\n}"}},
          {R"("name":"t","input":null,"args":{"a":1})", "", {"Tool call: t"}},
          {R"("name":"t")",
           R"("toolName":"t","content":[{"type":"text","text":"  one  "},{"type":"image"},{"type":"text","text":"two"}])",
           {"Tool call: t", "t tool result:\none\n\ntwo"}},
          {R"("name":"t")", R"("content":"plain")", {"Tool call: t", "Tool tool result:\nplain"}},
          {R"("name":"t")", R"("toolName":"t","content":[{"type":"text","text":"  "}])", {"Tool call: t"}},
      }) {
    // The assistant message holds nothing but the call, so it gives no event of its own: event 0
    // is the call and event 1, if there is one, the result.
    std::string text = std::string(kHeader) + "\n" +
                       R"({"type":"message","id":"a1","message":{"role":"assistant","content":[{"type":"toolUse",)" +
                       c.block + "}]}}\n";
    if (!c.result.empty()) text += R"({"type":"message","id":"r1","message":{"role":"toolResult",)" + c.result + "}}\n";
    auto read = parse_session_file(write("tools.jsonl", text), false, std::nullopt);
    ASSERT_TRUE(read) << read.error().text;
    std::vector<std::string> messages;
    for (const auto& event : read->record.events) messages.push_back(event.message);
    EXPECT_EQ(messages, c.messages) << c.block << " / " << c.result;
    EXPECT_EQ(read->record.events[0].id, "a1-tool-use-0");
    // Blocks and results without a call id carry none.
    EXPECT_FALSE(read->record.events[0].tool_call_id);
    if (c.messages.size() > 1) {
      EXPECT_EQ(read->record.events[1].id, "r1");
      EXPECT_FALSE(read->record.events[1].tool_call_id);
    }
  }
}

TEST_F(TranscriptTest, LineReaderKeepsOnlyAnUnfinishedLastLineOut) {
  // Holds two values: the header, ended by "\r\n", and an indented object. The line of blanks
  // between them counts for nothing.
  const std::string head = std::string(kHeader) + "\r\n   \n" + R"(  {"type":"x"})" + "\n";
  struct Case {
    std::string tail;
    std::optional<std::size_t> lines;  // none: the read fails with the "as JSONL" text
  };
  // An object cut off at the end of the file is left out and the count stays 2, since the line may
  // still be being written. The same text with a line feed after it is a finished line and fails
  // the read. "garbage" fails even without a line feed, because it is not the beginning of any
  // JSON value. The last case is complete though it has no line feed, and its number, too large
  // for 64 bits, does not make it an error, so it counts as the third value.
  for (const auto& c : std::vector<Case>{{"", 2},
                                         {R"({"type":"message","mess)", 2},
                                         {std::string(R"({"type":"message","mess)") + "\n", std::nullopt},
                                         {"garbage", std::nullopt},
                                         {std::string("garbage\n") + kHeader + "\n", std::nullopt},
                                         {R"({"big":123456789012345678901234567890})", 3}}) {
    const fs::path path = write("t.jsonl", head + c.tail);
    auto values = read_jsonl(path);
    if (c.lines) {
      ASSERT_TRUE(values) << c.tail << ": " << values.error().text;
      EXPECT_EQ(values->size(), *c.lines) << c.tail;
    } else {
      ASSERT_FALSE(values) << c.tail;
      EXPECT_TRUE(values.error().text.starts_with("Unable to parse session file " + path.string() + " as JSONL: "))
          << values.error().text;
    }
  }
  // A file of blank lines is a successful read with no values; it becomes an error only where a
  // header is required.
  EXPECT_EQ(read_jsonl(write("blank.jsonl", "\n  \n"))->size(), 0u);
  EXPECT_EQ(parse_session_header(base_ / "sessions/blank.jsonl").error().text,
            "Session file " + (base_ / "sessions/blank.jsonl").string() + " is empty");
  // The byte e9 followed by a quote is not valid UTF-8. This fails as an unreadable file, with
  // another text than a line that is not JSON.
  auto bad = read_jsonl(write("latin1.jsonl", std::string(kHeader) + "\n\"\xe9\"\n"));
  EXPECT_EQ(bad.error().text, "Unable to read session file " + (base_ / "sessions/latin1.jsonl").string() +
                                  ": stream did not contain valid UTF-8");
}

TEST_F(TranscriptTest, TimesThatDoNotParseStayTheSameFromReadToRead) {
  // A header without a time takes the file's time; a line whose time is no time takes the line before it.
  const fs::path path =
      write("t.jsonl",
            R"({"type":"session","id":"abc"})"
            "\n"
            R"({"type":"message","timestamp":"2026-01-01T10:00:00+02:00","message":{"role":"user","content":"hi"}})"
            "\n"
            R"({"type":"other","timestamp":"soon"})"
            "\n");
  auto first = parse_session_file(path, false, std::nullopt);
  ASSERT_TRUE(first) << first.error().text;
  // Reads the same file again through the summary. A fallback to the current time would make the
  // two reads differ; the file's own time and the previous line's time do not.
  auto second = parse_session_file_summary(path, false);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(first->record.created_at, second->record.created_at);
  EXPECT_EQ(first->record.updated_at, second->record.updated_at);
  EXPECT_EQ(first->record.title, "hi");
  // The sort key is in milliseconds since the epoch, so 1.999 seconds give 1999.
  EXPECT_EQ(timestamp_sort_key("1970-01-01T00:00:01.999+00:00"), 1999);
  // Times are brought to UTC, so 10:00 at +02:00 becomes 08:00. A time that does not parse, here
  // for its month 13, gives the second argument back unchanged.
  EXPECT_EQ(normalize_timestamp("2026-01-01T10:00:00+02:00", "x"), "2026-01-01T08:00:00+00:00");
  EXPECT_EQ(normalize_timestamp("2026-13-01T10:00:00Z", "x"), "x");
}

TEST_F(TranscriptTest, TitlesAndStatus) {
  const std::string sixty(60, 'a');
  // Blanks are trimmed before the length is measured. Up to 56 characters stay as they are; from
  // 57 on the first 56 are kept and the ellipsis is added, so a cut title is 57 characters long.
  EXPECT_EQ(truncate_for_title("  " + sixty + " "), std::string(56, 'a') + "…");
  EXPECT_EQ(truncate_for_title(std::string(56, 'a')), std::string(56, 'a'));
  EXPECT_EQ(truncate_for_title(std::string(57, 'a')), std::string(56, 'a') + "…");
  struct Case {
    std::optional<std::string_view> kind, message;
    std::string status;
  };
  // Only system events can pause or fail a session, and only by known phrases: "Queued prompt"
  // alone is not enough and leaves it idle. The phrase in the second case is found in the middle
  // of the text. A last event from the user means active, one from the assistant or no event at
  // all means idle.
  for (const auto& c :
       std::vector<Case>{{"system", "Session run stopped by operator. x", "paused"},
                         {"system", "x Tessellar stopped after y", "failed"},
                         {"system", "Queued prompt delivery failed after the active run stopped: z", "failed"},
                         {"system", "Queued prompt", "idle"},
                         {"user", "hi", "active"},
                         {"assistant", "ok", "idle"},
                         {std::nullopt, std::nullopt, "idle"}}) {
    EXPECT_EQ(terminal_session_status_for_visible_event(c.kind, c.message), c.status) << c.message.value_or("");
  }
}

TEST_F(TranscriptTest, CreatedTranscriptsReadBackAndAppendedLinesChainToTheEntryBefore) {
  const fs::path dir = base_ / "sessions";
  // The title is given with blanks around it, to show that it is trimmed before it is stored.
  auto created = create_session_file_internal(base_, dir, std::string("  My task  "), true);
  ASSERT_TRUE(created) << created.error().text;
  const std::string id = created->record.id;
  EXPECT_EQ(created->record.title, "My task");
  EXPECT_EQ(created->record.status, "idle");
  ASSERT_EQ(created->record.events.size(), 1u);
  EXPECT_EQ(created->record.events[0].message, "Real pi session ready. Send a message to begin.");
  EXPECT_TRUE(created->path.filename().string().ends_with("_" + id + ".jsonl"));
  // Creating a session also registers its context, so its transcript path is known by id without a
  // search.
  EXPECT_EQ(registered_session_context(id)->session_path, created->path);

  ASSERT_TRUE(append_session_user_message(dir, id, "hello"));
  ASSERT_TRUE(append_session_assistant_message(dir, id, ""));
  ASSERT_TRUE(append_session_system_message(dir, id, "context for the agent", SystemNoteAudience::agent));
  ASSERT_TRUE(append_session_system_message(dir, id, "Session run stopped by operator."));

  const auto lines = transcripts_lines_of(created->path);
  // The header, two entries written at creation and the four appended ones. Index 4 is therefore
  // the assistant's message and index 5 the note for the agent, which the checks below rely on.
  ASSERT_EQ(lines.size(), 7u);
  std::string previous;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = json::parse_tree(lines[i]);
    EXPECT_EQ(line["id"].get<std::string>().size(), 8u);
    // The header is not part of the chain, so the first entry has no parent. Each later one must
    // name the id of the line directly before it, including entries the operator does not see.
    if (i == 1) {
      EXPECT_TRUE(line["parentId"].is_null());
    } else {
      EXPECT_EQ(line["parentId"], previous) << lines[i];
    }
    previous = line["id"];
  }
  const auto header = json::parse_tree(lines[0]);
  EXPECT_EQ(lines[0], nlohmann::json(header).dump());  // compact, keys in ascending order
  // The file name begins with the same date as the header's timestamp, the ten characters of year,
  // month and day.
  EXPECT_EQ(created->path.filename().string().substr(0, 10), header["timestamp"].get<std::string>().substr(0, 10));
  // Even an empty assistant message is written with its usage, at a cost of zero.
  EXPECT_EQ(json::parse_tree(lines[4])["message"]["usage"]["cost"]["total"], 0);

  auto read = resolve_session(dir, id, true, std::nullopt);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->record.status, "paused");
  // The agent's briefing reaches Pi but not the operator's transcript.
  ASSERT_EQ(read->record.events.size(), 3u);
  // What is left is the ready note, "hello" and the stop note. The empty assistant message shows
  // nothing, and the stop note, being last, makes the status paused.
  EXPECT_EQ(read->record.events[2].message, "Session run stopped by operator.");
  EXPECT_EQ(json::parse_tree(lines[5])["display"], false);

  auto missing = append_session_user_message(dir, "22222222-2222-4222-8222-222222222222", "x");
  EXPECT_EQ(missing.error().text, "Unable to find session 22222222-2222-4222-8222-222222222222");
  // Creation registered this path, yet an append after the file is gone must fail and not bring
  // back a transcript without a header.
  fs::remove(created->path);
  EXPECT_FALSE(append_session_user_message(dir, id, "x"));
  EXPECT_FALSE(fs::exists(created->path));
}

TEST_F(TranscriptTest, LookupPrefersTheNameThenTheHeaderAndListsNewestFirst) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  // A file named for the id but holding another session is not taken for it.
  write("2026-01-01T00-00-00Z_" + id + ".jsonl",
        R"({"type":"session","id":"99999999-2222-4333-8444-555555555555","timestamp":"2026-01-02T00:00:00Z"})"
        "\n");
  const fs::path real = write("renamed.jsonl", std::string(kHeader) + "\n");
  // The first brace becomes a bracket, so the header no longer parses. Such a file must be passed
  // over by both lookup and listing without failing them.
  write("broken.jsonl", std::string(kHeader).replace(0, 1, "[") + "\n");
  auto found = discover_session_path_in_dir(base_ / "sessions", id);
  // Two checks in one: the search did not fail, and it found a path. Finding nothing is not an
  // error by itself.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, real);
  auto listed = list_sessions(base_ / "sessions", {id});
  ASSERT_TRUE(listed) << listed.error().text;
  // The listing holds the misnamed file and the renamed one, without the broken one. The header of
  // the first is dated a day later, so it comes first; the id passed in marks the second as
  // subscribed.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "99999999-2222-4333-8444-555555555555");
  EXPECT_TRUE((*listed)[1].subscribed);
  EXPECT_EQ(resolve_session(base_ / "nowhere", id, false, std::nullopt).error().text,
            "Session directory " + (base_ / "nowhere").string() + " does not exist yet");
  // A directory that does not exist is an empty list here, though resolving a session in it is an
  // error.
  EXPECT_TRUE(list_sessions(base_ / "nowhere", {})->empty());
  // Deletion goes by the header too: it removes the renamed file that really holds the session.
  ASSERT_TRUE(delete_session_file(base_ / "sessions", id));
  EXPECT_FALSE(fs::exists(real));
}

TEST_F(TranscriptTest, CatalogueGivesAPathToOneSessionOnly) {
  auto db = core::open_connection_at(root_ / "tessellar.db");
  ASSERT_TRUE(db) << db.error().text;
  // The final comparison names every row of the table, so it has to start out empty.
  ASSERT_TRUE(db->execute("DELETE FROM session_catalog"));
  SessionCatalogRow row{"A", "demo", "/s/one.jsonl", "c", "u", "t", "idle", 1, 2};
  ASSERT_TRUE(upsert_session_catalog_row(*db, row));
  // Same path, new session id: storing B evicts A, since a path belongs to one session. The third
  // upsert repeats B with another title and updates the row in place, which leaves "B:again" as
  // the only row.
  row.session_id = "B";
  ASSERT_TRUE(upsert_session_catalog_row(*db, row));
  row.title = "again";
  ASSERT_TRUE(upsert_session_catalog_row(*db, row));
  auto rows = db->prepare("SELECT session_id, title FROM session_catalog ORDER BY session_id");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (*rows->step()) got.push_back(rows->column_text(0) + ":" + rows->column_text(1));
  EXPECT_EQ(got, (std::vector<std::string>{"B:again"}));
  // Inside a transaction that fails later, the eviction is undone with the rest.
  ASSERT_TRUE(
      db->execute("DROP INDEX idx_session_catalog_path; CREATE TRIGGER refuse BEFORE INSERT ON session_catalog "
                  "BEGIN SELECT RAISE(ABORT, 'no'); END"));
  // C claims the path that B holds, so B is evicted before the trigger refuses the insert.
  // RAISE(ABORT) undoes only the statement that raised it, so the count of 1 for B below depends
  // on the upsert rolling back its earlier steps as well.
  row.session_id = "C";
  auto failed = upsert_session_catalog_row(*db, row);
  EXPECT_EQ(failed.error().text, "Unable to upsert session catalog entry C: no");
  rows = db->prepare("SELECT count(*) FROM session_catalog WHERE session_id = 'B'");
  ASSERT_TRUE(rows && *rows->step());
  EXPECT_EQ(rows->column_int64(0), 1);
}

}  // namespace
}  // namespace tessellar::pi

namespace tessellar::pi {
namespace {

// Pi reopens a transcript in its header's directory, so a launch elsewhere moves the header along; the entries stay.
TEST_F(TranscriptTest, AHeaderMovesToTheDirectoryPiIsLaunchedIn) {
  const std::string entry = R"({"type":"message","id":"a1","parentId":null,"message":{"role":"user","content":"hi"}})";
  const fs::path path = write("moved.jsonl", std::string(kHeader) + "\n" + entry + "\n");
  ASSERT_TRUE(move_session_file_header_cwd(path, "/w"));
  EXPECT_EQ(transcripts_lines_of(path).at(0), kHeader);  // already there: left byte for byte

  ASSERT_TRUE(move_session_file_header_cwd(path, "/work/tasks/T-1/repos/app"));
  // The new directory is read back from the file, and the id must have survived the rewrite of the
  // header.
  EXPECT_EQ(session_file_header_cwd(path).value(), "/work/tasks/T-1/repos/app");
  EXPECT_EQ(parse_session_header_id(path).value(), "11111111-2222-4333-8444-555555555555");
  const auto lines = transcripts_lines_of(path);
  ASSERT_EQ(lines.size(), 2u);
  // Entries are carried over as text, not parsed and written anew, so their bytes must be equal.
  EXPECT_EQ(lines[1], entry);

  // No transcript means nothing to move: the call succeeds and must not create the file. A header
  // that is not JSON, below, is a failure instead.
  EXPECT_TRUE(move_session_file_header_cwd(base_ / "sessions" / "missing.jsonl", "/x"));
  EXPECT_FALSE(fs::exists(base_ / "sessions" / "missing.jsonl"));
  const fs::path broken = write("broken.jsonl", "not json\n");
  EXPECT_FALSE(move_session_file_header_cwd(broken, "/x"));
}

// The launch takes each of the transcript's last changes, read from its end: lines that span the reader's blocks,
// a change mentioned inside a message, a change without its model, broken and cut-off lines do not mislead it.
TEST_F(TranscriptTest, LaunchArgumentsAreTheLastModelAndThinkingChanges) {
  // Builds one line without its line feed. An empty id stands for a change that names no model.
  const auto model_change = [](const std::string& provider, const std::string& id) {
    return R"({"type":"model_change","id":"m)" + id + R"(","provider":")" + provider + R"(","modelId":")" + id +
           R"("})";
  };
  // At 150 KiB, one such line is longer than many lines of an ordinary transcript, so the search
  // has to join pieces of it while it goes backwards.
  const std::string padding(150 * 1024, 'x');
  const std::string thinking_high =
      R"({"type":"thinking_level_change","id":"t1","thinkingLevel":"high","pad":")" + padding + R"("})";
  // The words stand inside a string value, so finding them in the raw text is not enough; the line
  // has to be parsed and its type checked.
  const std::string mention =
      R"({"type":"message","id":"a1","message":{"role":"user","content":"\"model_change\" )" + padding + R"("}})";
  // Read from the end, the cut-off line, the padding, the line that is not JSON, the change
  // without a model and the message are all passed over. Thinking "high" is then met first and
  // "fake-think" after it. The older "low" and "old" lie further back and must not replace them.
  const std::string lines = std::string(kHeader) + "\n" + model_change("fake", "old") + "\n" +
                            R"({"type":"thinking_level_change","id":"t0","thinkingLevel":"low"})" + "\n" +
                            model_change("fake", "fake-think") + "\n" + thinking_high + "\n" + mention + "\n" +
                            model_change("fake", "") + "\nnot json \"model_change\"\n" + padding + "\n" +
                            R"({"type":"model_change","provider":"cut)";
  EXPECT_EQ(transcript_model_launch_args(write("changes.jsonl", lines)),
            (std::vector<std::string>{"--model", "fake/fake-think", "--thinking", "high"}));

  // The first line of the file, without a line feed after it; a transcript without changes; no file.
  EXPECT_EQ(transcript_model_launch_args(write("only.jsonl", model_change("p", "m"))),
            (std::vector<std::string>{"--model", "p/m"}));
  // A transcript without changes, an empty file and a missing one all give no arguments, so a
  // caller does not have to tell them apart.
  EXPECT_TRUE(transcript_model_launch_args(write("none.jsonl", std::string(kHeader) + "\n")).empty());
  EXPECT_TRUE(transcript_model_launch_args(write("empty.jsonl", "")).empty());
  EXPECT_TRUE(transcript_model_launch_args(base_ / "sessions" / "missing.jsonl").empty());
}

TEST(TranscriptStats, TheRealPiTranscriptCountsToolCallsTokensAndCost) {
  auto stats = load_session_stats_from_transcript_path(golden("pi-0.73.1.jsonl"), "s");
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(stats->user_messages, 2);
  EXPECT_EQ(stats->assistant_messages, 2);
  EXPECT_EQ(stats->tool_calls, 1);  // Pi's own toolCall block
  EXPECT_EQ(stats->tool_results, 1);
  // Two user messages, two from the assistant and one tool result make five; the tool call is a
  // block inside an assistant message and is not counted again.
  EXPECT_EQ(stats->total_messages, 5);
  EXPECT_EQ(stats->tokens.input, 323);
  EXPECT_EQ(stats->tokens.cache_read, 5);
  EXPECT_EQ(stats->tokens.total, 384);
  EXPECT_DOUBLE_EQ(stats->cost, 1.0);
  // A transcript does not yield a context usage, nor a resolution that explains its absence; both
  // stay unset.
  EXPECT_FALSE(stats->context_usage);
  EXPECT_FALSE(stats->context_resolution);
  auto old = load_session_stats_from_transcript_path(golden("older-format.jsonl"), "s");
  ASSERT_TRUE(old) << old.error().text;
  // The spelling of the block type varies, and both forms must be counted. They match the two
  // calls that the events of the same file show.
  EXPECT_EQ(old->tool_calls, 2);  // tool_use and Tool-Use
}

}  // namespace
}  // namespace tessellar::pi
