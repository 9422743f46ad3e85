/*
 * Tests the exchange with a Pi process that takes JSON requests on standard input and answers line
 * by line on standard output. The fixture writes small shell scripts that play Pi, and
 * run_rpc_query_process sends the requests, gathers the output and ends the child once each
 * request has its response. The collected lines then go to require_successful_response, which
 * picks an answer by id and turns a bad or absent one into an error text. Other tests give the
 * parsing and wording helpers literal input, without a process.
 */
#include "pi/pi_rpc.hpp"
#include "json/tree_text.hpp"

#include <nlohmann/json.hpp>

#include "pi_test_support.hpp"

namespace tessellar::pi {
namespace {
namespace fs = std::filesystem;
using testing::write_file;

class PiRpcTest : public testing::PiStorageTest {
 protected:
  // A stand-in Pi: a shell script run with the query's requests on its standard input.
  ChildCommand script(const std::string& body) {
    // The counter gives each script its own file name, so a test can make several without
    // overwriting one that may still be running.
    const fs::path path = base_ / ("fake-pi-" + std::to_string(counter_++));
    write_file(path, "#!/bin/sh\n" + body, true);
    ChildCommand command(path);
    command.cwd = base_;
    return command;
  }
  int counter_ = 0;
};

TEST_F(PiRpcTest, RequestsAreCompactWithSortedKeys) {
  // The parameters sit beside id and type in one flat object, so "modelId" sorts between "id" and
  // "provider". The newline ends the request, which is what lets a script take it with one `read`.
  EXPECT_EQ(rpc_request_line({"set-model-1", "set_model", {{"provider", "fake"}, {"modelId", "fake-1"}}}),
            "{\"id\":\"set-model-1\",\"modelId\":\"fake-1\",\"provider\":\"fake\",\"type\":\"set_model\"}\n");
}

TEST_F(PiRpcTest, ResponsesInAnyOrderEndTheQueryOnceAllHaveArrived) {
  // Answers out of order with an event and a stray response between, then stays alive: the query must end it.
  auto command = script(
      "read a; read b\n"
      "echo '{\"type\":\"agent_start\"}'\n"
      "echo '{\"id\":\"other\",\"type\":\"response\",\"success\":true}'\n"
      "printf '{\"id\":\"get-models-1\",\"type\":\"response\",\"success\":true,\"data\":{\"models\":[]}}\\r\\n'\n"
      "echo '{\"id\":\"get-state-1\",\"type\":\"response\",\"success\":\"true\",\"error\":{\"code\":7}}'\n"
      "sleep 30\n");
  // get-state-1 is asked first but answered last, so responses have to be matched by id and not by
  // position.
  auto output =
      run_rpc_query_process({{"get-state-1", "get_state", {}}, {"get-models-1", "get_available_models", {}}}, command);
  ASSERT_TRUE(output) << output.error().text;
  // The event and the stray response are kept along with the two answers, 4 in all, but neither
  // counts towards the expected responses. The answer ending in \r\n is parsed like the others.
  EXPECT_EQ(output->size(), 4u);
  EXPECT_TRUE(require_successful_response(*output, "get-models-1", "get_available_models"));
  // "true" as a string is no success; an object error with only a code reads as its compact JSON.
  EXPECT_EQ(require_successful_response(*output, "get-state-1", "get_state").error().text,
            "The model request failed unexpectedly. Review the runtime logs and retry manually. Last error: "
            "{\"code\":7}");
  // No request with this id was sent, so the lookup fails; the command name passed in serves only
  // to word the error.
  EXPECT_EQ(require_successful_response(*output, "nothing", "get_session_stats").error().text,
            "The model request failed unexpectedly. Review the runtime logs and retry manually. Last error: pi RPC "
            "process did not respond to get_session_stats");
}

TEST_F(PiRpcTest, EarlyEndReportsStandardError) {
  // The text resembles the known "not found" message without matching it, so it is passed on as Pi
  // wrote it, with only the outer spaces trimmed.
  auto command = script("read a\necho '  Error: Bad \"fake/x\" found  ' >&2\nexit 1\n");
  auto output = run_rpc_query_process({{"get-state-1", "get_state", {}}}, command);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().text,
            "pi RPC process ended before all expected responses were received: Error: Bad \"fake/x\" found");
  // A cause known here is told in the user's words, as a state to mend rather than a missing record.
  auto missing = run_rpc_query_process({{"get-state-1", "get_state", {}}},
                                       script("read a\necho 'Error: Model \"fake/x\" not found.' >&2\nexit 1\n"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, core::FailureCode::wrong_state);
  EXPECT_TRUE(missing.error().text.starts_with("Pi could not start: the session's model fake/x"))
      << missing.error().text;
}

TEST(PiStartFailure, SaysWhatHappenedAndWhatToDo) {
  struct Case {
    std::string said;
    std::optional<std::string> words;
  };
  // The second row holds both complaints and gets one combined sentence, so the missing model must
  // not be reported alone. The last row is no known cause and yields nullopt, which leaves the
  // caller to show Pi's own text.
  for (const auto& [said, words] : std::vector<Case>{
           {"Error: Model \"fake/x\" not found. Use --list-models to see available models.",
            "Pi could not start: the session's model fake/x is not among the models Pi has now. Choose another model "
            "for this session, or add it back in Settings \u2192 Harness."},
           {"Error: Model \"fake/x\" not found. Use --list-models to see available models.\nWarning: No models "
            "available. Use /login to log into a provider via OAuth or API key. See:\n  /opt/pi/docs/models.md",
            "Pi could not start: the session's model fake/x is not among the models Pi has now, and Pi has no model at "
            "all. Sign in to a provider or add a model in Settings \u2192 Harness, then choose it for this session."},
           {"Warning: No models available.",
            "Pi could not start: it has no model to use. Sign in to a provider or add a model in Settings \u2192 "
            "Harness, then choose it for this session."},
           {"Error: EISDIR: illegal operation on a directory", std::nullopt},
       })
    EXPECT_EQ(pi_start_failure_in_words(said), words) << said;
}

TEST_F(PiRpcTest, SilentPiEndsInAClearErrorInsteadOfAHang) {
  // With exec, sleep replaces the shell and is itself the process that was started, so no separate
  // child is left holding the pipes when it is ended.
  auto command = script("exec sleep 60\n");
  // The limit is passed in to keep the test short: 500 milliseconds against a script that would
  // stay silent for 60 seconds.
  auto output = run_rpc_query_process({{"get-state-1", "get_state", {}}}, command, std::chrono::milliseconds(500));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().text, "pi RPC process did not answer within 500 milliseconds");
}

TEST_F(PiRpcTest, NonJsonOutputFailsWithTheRawLine) {
  // A line of three spaces is not skipped as blank. The raw line is quoted untrimmed, so the error
  // ends in four spaces: one after the colon and three from the output.
  auto command = script("read a\necho '   '\nsleep 30\n");
  auto output = run_rpc_query_process({{"get-state-1", "get_state", {}}}, command);
  ASSERT_FALSE(output);
  EXPECT_TRUE(output.error().text.starts_with("Unable to parse pi RPC output as JSON: ")) << output.error().text;
  EXPECT_TRUE(output.error().text.ends_with(". Raw line:    "));
}

TEST_F(PiRpcTest, ProcessFailuresNameThePiRpcProcess) {
  ChildCommand missing(base_ / "no-such-pi");
  auto unstarted = run_rpc_query_process({{"get-state-1", "get_state", {}}}, missing);
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().text, "Unable to start pi RPC process: No such file or directory");

  // More than a pipe holds, to a Pi that closed its input: a write is left to fail.
  auto deaf = script("exec 0<&-\nsleep 30\n");
  // 1 << 20 is 1,048,576 bytes, while a Linux pipe holds 65,536 by default, so the write cannot
  // finish into the buffer before the script closes its end.
  auto unsent = run_rpc_query_process({{"get-state-1", "get_state", {{"pad", std::string(1 << 20, 'x')}}}}, deaf);
  ASSERT_FALSE(unsent);
  // Getting this text at all means the failed write came back as an error and SIGPIPE did not end
  // the calling process.
  EXPECT_EQ(unsent.error().text, "Unable to send command to pi RPC process: Broken pipe");
}

TEST_F(PiRpcTest, ErrorTextsComeFromTheirFirstPlace) {
  auto error_of = [](const char* text) { return extract_rpc_error(json::JsonValue(json::parse_tree(text))); };
  EXPECT_EQ(error_of(R"({"error":{"message":"  padded  "}})"), "padded");
  // An "error" member that is present, even as null, settles the matter: the text under "message"
  // is not looked at and the general wording is used. Without that member, as in the next case,
  // errorMessage is taken.
  EXPECT_EQ(error_of(R"({"error":null,"message":{"errorMessage":"ignored"}})"), "pi reported an RPC error");
  EXPECT_EQ(error_of(R"({"message":{"errorMessage":"from message"}})"), "from message");
  EXPECT_EQ(error_of(R"({"success":false})"), "pi reported an RPC error");
}

// Pi's failed answers carry a code beside their text, which stays as Pi gave it.
TEST_F(PiRpcTest, AnswersNamingAnUnknownCommandAreUnsupported) {
  const struct {
    const char* text;
    core::FailureCode code;
  } rows[] = {
      {"Unknown command: reload", core::FailureCode::unsupported},
      {"pi said UNKNOWN COMMAND", core::FailureCode::unsupported},
      {"Wait for the current response to finish before reloading this session", core::FailureCode::failed},
      {"pi reported an RPC error", core::FailureCode::failed},
  };
  // The phrase counts anywhere in the text and in either case. Callers can branch on the code,
  // since the text comes through unchanged.
  for (const auto& row : rows) {
    const auto failure = rpc_answer_failure(row.text);
    EXPECT_EQ(failure.code, row.code) << row.text;
    EXPECT_EQ(failure.text, row.text);
  }
}

TEST_F(PiRpcTest, ModelSummariesFollowTheFirstPresentWindowKey) {
  auto summary = [](const char* text) { return parse_model_summary(json::JsonValue(json::parse_tree(text))); };
  // contextWindow is present though null, so the window stays empty and the 8192 under maxTokens
  // is not taken for it. "yes" is not a boolean and reads as false, and the absent name falls back
  // to the id.
  auto plain = summary(R"({"id":"m","provider":"p","contextWindow":null,"maxTokens":8192,"reasoning":"yes"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "m");
  EXPECT_EQ(plain->api, "");
  EXPECT_FALSE(plain->reasoning);
  EXPECT_EQ(plain->context_window, std::nullopt);
  // With no window key at all, this provider and model get a built-in value of 200000.
  EXPECT_EQ(summary(R"({"id":"gpt-5.4","provider":"openai-codex"})")->context_window, 200000);
  // A number that is given is passed on without a range check, so -5 stays -5.
  EXPECT_EQ(summary(R"({"id":"m","provider":"p","max_input_tokens":-5,"name":""})")->context_window, -5);
  // Only an absent name falls back to the id; an empty one is kept.
  EXPECT_EQ(summary(R"({"id":"m","provider":"p","name":""})")->name, "");
  // The provider is required: without it there is no summary at all.
  EXPECT_FALSE(summary(R"({"id":"m"})"));
}

}  // namespace
}  // namespace tessellar::pi
