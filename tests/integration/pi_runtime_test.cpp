// The real packaged Pi (Bun and the pinned Pi from pi/node_modules, verified against its manifest) driven against the
// scripted fake model provider through a models.json in a temp agent directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "core/app_state.hpp"
#include "core/database.hpp"
#include "fake_model_server.hpp"
#include "json/tree_text.hpp"
#include "pi/line_process.hpp"
#include "pi/pi_agent_files.hpp"
#include "pi/pi_compile_cache.hpp"
#include "pi/pi_models.hpp"
#include "pi/pi_rpc.hpp"
#include "pi/pi_runtime.hpp"
#include "pi/pi_setup.hpp"
#include "pi/pi_setup_changes.hpp"
#include "pi/session_files.hpp"
#include "pi/session_queries.hpp"
#include "pi/session_stats.hpp"
#include "pi/session_writer.hpp"
#include "records/session_diagnostics.hpp"
#include "records/sessions.hpp"
#include "scoped_env.hpp"

namespace tessellar::pi {
namespace {
namespace fs = std::filesystem;

class RealPiTest : public ::testing::Test {
 protected:
  // A temp folder of the suite's own, so that what other runners leave in the shared one is not taken for its own.
  // The suite's tests share it, and with it Pi's compiled modules: a fresh one made each test's first Pi compile
  // them all again, 0.6 of its 1.1 CPU-s.
  static void SetUpTestSuite() {
    std::random_device random;
    suite_tmp_ =
        fs::temp_directory_path() / ("tessellar-real-pi-tmp-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(suite_tmp_);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(suite_tmp_, ec);
  }
  void SetUp() override {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("tessellar-real-pi-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(base_ / "home");
    set("TMPDIR", suite_tmp_.string());
    set("TESSELLAR_STORAGE_ROOT", (base_ / "root").string());
    set("HOME", (base_ / "home").string());
    set("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR);
    env_.unset("TESSELLAR_PI_EXECUTABLE");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void set(const std::string& name, const std::string& value) { env_.set(name, value); }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path agent_dir() const { return base_ / "root/runtime/pi/agent"; }
  static LineExchangeRequest exchange_for(const ChildCommand& command) {
    LineExchangeRequest request;
    request.argv = command.argv();
    request.env = command.env_entries();
    request.cwd = command.cwd;
    request.timeout = std::chrono::seconds(60);
    return request;
  }
  // Pi in the test's project on the fake model, with one extension.
  LineExchangeRequest fake_pi_with_extension(const fs::path& entry) const {
    auto command = build_rpc_command(base_ / "project", base_ / "sessions", base_ / "sessions/s.jsonl", std::nullopt);
    EXPECT_TRUE(command) << command.error().text;
    if (!command) return {};
    for (const std::string& arg :
         std::vector<std::string>{"--provider", "fake", "--model", "fake-1", "--extension", entry.string()})
      command->args.push_back(arg);
    return exchange_for(*command);
  }

  static inline fs::path suite_tmp_;
  fs::path base_;
  tessellar::testing::ScopedEnv env_;
  testing::FakeModelServer server_;
};

TEST_F(RealPiTest, PackagedRuntimeIsVerifiedAndDiscoversTheFakeProvidersModels) {
  auto runtime = resolve_pi_runtime();
  ASSERT_TRUE(runtime) << runtime.error().text;
  EXPECT_EQ(runtime->source, "bundled");
  EXPECT_EQ(runtime->version, "1.9.1");
  ASSERT_TRUE(runtime->bun_path);

  write(agent_dir() / "models.json", server_.models_json());
  write(agent_dir() / "auth.json", "{}");
  auto state = get_pi_setup_state();
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->status, "ready");
  ASSERT_EQ(state->available_models.size(), 2u);
  EXPECT_EQ(state->available_models[0].id, "fake-1");
  EXPECT_EQ(state->available_models[0].provider, "fake");
  EXPECT_EQ(state->available_models[0].context_window, 200000);
  EXPECT_TRUE(state->available_models[1].reasoning);
  EXPECT_TRUE(state->package_diagnostics.bun.available);
  EXPECT_EQ(state->package_diagnostics.bun.path, runtime->bun_path->string());
  bool fake_listed = false;
  for (const auto& provider : state->available_providers) {
    if (provider.id == "fake") fake_listed = provider.model_count == 2;
  }
  EXPECT_TRUE(fake_listed);
  // Nothing of the query is left in the temporary directory.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("tessellar-models-") &&
                 fs::last_write_time(entry.path()) > fs::last_write_time(agent_dir()))
        << entry.path();
  }
}

TEST_F(RealPiTest, EmptyAgentDirectoryNeedsSetup) {
  auto state = get_pi_setup_state();
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->status, "needs_setup");
  EXPECT_TRUE(state->available_models.empty());
  EXPECT_TRUE(state->issues.empty());
}

TEST_F(RealPiTest, LegacySetupIsTakenOverOnFirstUseAndIsReady) {
  write(base_ / "home/.pi/agent/models.json", server_.models_json());
  write(base_ / "home/.pi/agent/auth.json", "{}");
  auto state = get_pi_setup_state();
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->status, "ready");
  EXPECT_EQ(state->available_models.size(), 2u);
  EXPECT_TRUE(fs::exists(agent_dir() / "models.json"));
}

TEST_F(RealPiTest, InvalidModelsFileMakesTheSetupInvalid) {
  write(agent_dir() / "models.json", "[1]");
  auto state = get_pi_setup_state();
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->status, "invalid");
  ASSERT_FALSE(state->issues.empty());
  EXPECT_EQ(state->issues[0].code, "models_json_invalid");
}

TEST_F(RealPiTest, PromptRunsAToolCallThroughTheFakeProviderWithTheChildEnvironment) {
  write(agent_dir() / "models.json", server_.models_json());
  fs::create_directories(base_ / "project");
  fs::create_directories(base_ / "sessions");
  // Proxies that would swallow loopback traffic if they were used for it.
  set("HTTP_PROXY", "http://127.0.0.1:9");
  set("HTTPS_PROXY", "http://127.0.0.1:9");
  auto command = build_rpc_command(base_ / "project", base_ / "sessions", base_ / "sessions/s.jsonl", std::nullopt);
  ASSERT_TRUE(command) << command.error().text;
  for (const char* arg : {"--provider", "fake", "--model", "fake-1"}) command->args.emplace_back(arg);

  LineExchangeRequest request = exchange_for(*command);
  request.stdin_data = rpc_request_line({"p1", "prompt", {{"message", R"(call bash {"command":"env"})"}}});
  std::string tool_output, final_text;
  auto result = run_line_exchange(request, [&](std::string_view line) -> core::Outcome<bool> {
    auto event = tessellar::json::parse_tree_or_discarded(line);
    const std::string type = event.value("type", "");
    if (type == "tool_execution_end") tool_output = event["result"]["content"][0].value("text", "");
    if (type == "message_end" && event["message"].value("role", "") == "assistant" &&
        event["message"].value("stopReason", "") == "stop") {
      final_text = event["message"]["content"][0].value("text", "");
    }
    return type == "agent_end";
  });
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(result->stopped_by_reader) << result->stderr_text;
  EXPECT_NE(tool_output.find("PI_OFFLINE=1"), std::string::npos) << tool_output;
  EXPECT_NE(tool_output.find("PI_CODING_AGENT_DIR=" + agent_dir().string()), std::string::npos);
  EXPECT_NE(tool_output.find("PI_PACKAGE_DIR=" + std::string(TESSELLAR_PI_RUNTIME_DIR) + "/package"),
            std::string::npos);
  EXPECT_NE(tool_output.find("NO_PROXY="), std::string::npos);
  EXPECT_TRUE(final_text.starts_with("TOOL RESULT SEEN: ")) << final_text;
  EXPECT_EQ(server_.requests().size(), 2u);
}

// Every module Bun transpiles for a session's start, Pi's own and the extensions' a session loads, is in the
// runtime's cache, filled when the runtime was built, so no start transpiles them again: started past the launcher
// with an empty cache of the test's own, Bun writes only entries the runtime already holds.
TEST_F(RealPiTest, ASessionsStartFindsEveryTranspiledModuleInTheRuntimesCache) {
  write(agent_dir() / "models.json", server_.models_json());
  fs::create_directories(base_ / "project");
  auto command = build_rpc_command(base_ / "project", base_ / "sessions", base_ / "sessions/s.jsonl", std::nullopt);
  ASSERT_TRUE(command) << command.error().text;
  LineExchangeRequest request = exchange_for(*command);
  const fs::path runtime = TESSELLAR_PI_RUNTIME_DIR;
  ASSERT_EQ(request.argv.front(), (runtime / "bin/pi").string());
  request.argv.front() = (runtime / "package/dist/bundle/cli.js").string();
  request.argv.insert(request.argv.begin(), {(runtime / "bun/bun").string(), "--no-install"});
  // The tool extension and the two packaged ones, as a session with the default settings loads them.
  for (const char* entry : {"extensions/tessellar-tools.ts", "extensions/bundled/pi-subagents/src/extension/index.ts",
                            "extensions/bundled/pi-processes/dist/tessellar-extension.mjs"}) {
    request.argv.insert(request.argv.end(), {"--extension", (runtime / entry).string()});
  }
  const fs::path fresh = base_ / "transpiled";
  fs::create_directories(fresh);
  std::erase_if(request.env,
                [](const std::string& entry) { return entry.starts_with("BUN_RUNTIME_TRANSPILER_CACHE_PATH="); });
  request.env.push_back("BUN_RUNTIME_TRANSPILER_CACHE_PATH=" + fresh.string());
  request.stdin_data = rpc_request_line({"s", "get_state", {}});
  auto result = run_line_exchange(request, [](std::string_view line) -> core::Outcome<bool> {
    return line.find("\"id\":\"s\"") != std::string_view::npos;
  });
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(result->stopped_by_reader) << result->stderr_text;
  int written = 0;
  for (const auto& entry : fs::directory_iterator(fresh)) {
    ++written;
    EXPECT_TRUE(fs::exists(runtime / "transpiler-cache" / entry.path().filename())) << entry.path().filename();
  }
  EXPECT_GT(written, 0);
}

// The application's warm-up starts Pi as a session would, so that a session's start after it compiles nothing more:
// every module it loads is in the cache, unchanged. A second warm-up finds its mark; one the caller stops leaves none.
TEST_F(RealPiTest, AWarmUpFillsTheModuleCacheWithAllASessionsStartLoads) {
  auto runtime = resolve_pi_runtime();
  ASSERT_TRUE(runtime) << runtime.error().text;
  const fs::path root = TESSELLAR_PI_RUNTIME_DIR;
  CompileCacheWarmup warmup;
  for (const char* entry : {"extensions/tessellar-tools.ts", "extensions/bundled/pi-subagents/src/extension/index.ts",
                            "extensions/bundled/pi-processes/dist/tessellar-extension.mjs"}) {
    warmup.args.insert(warmup.args.end(), {"--extension", (root / entry).string()});
  }
  warmup.cache_dir = base_ / "cache";

  CompileCacheWarmup stopped = warmup;
  stopped.cache_dir = base_ / "stopped-cache";
  stopped.stop_requested = [] { return true; };
  auto ended = warm_compile_cache(*runtime, stopped);
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(*ended, CompileCacheWarmth::stopped);
  for (const auto& entry : fs::directory_iterator(stopped.cache_dir))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tessellar-warmed-")) << entry.path();

  for (auto expected : {CompileCacheWarmth::warmed, CompileCacheWarmth::already_warm}) {
    auto warmed = warm_compile_cache(*runtime, warmup);
    ASSERT_TRUE(warmed) << warmed.error().text;
    EXPECT_EQ(*warmed, expected);
  }
  // Each compiled module by its name (its path's hash), size and time: one compiled again is written again.
  const auto compiled = [&] {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(warmup.cache_dir)) {
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with("tessellar-")) continue;
      found.insert(fmt::format("{} {} {}", entry.path().filename().string(), entry.file_size(),
                               entry.last_write_time().time_since_epoch().count()));
    }
    return found;
  };
  const auto before = compiled();
  EXPECT_GT(before.size(), 20u);

  write(agent_dir() / "models.json", server_.models_json());
  fs::create_directories(base_ / "project");
  auto command = build_rpc_command(base_ / "project", base_ / "sessions", base_ / "sessions/s.jsonl", std::nullopt);
  ASSERT_TRUE(command) << command.error().text;
  command->args.insert(command->args.end(), warmup.args.begin(), warmup.args.end());
  command->set_env("NODE_COMPILE_CACHE", warmup.cache_dir.string());
  LineExchangeRequest request = exchange_for(*command);
  request.stdin_data = rpc_request_line({"s", "get_state", {}});
  auto result = run_line_exchange(request, [](std::string_view line) -> core::Outcome<bool> {
    return line.find("\"id\":\"s\"") != std::string_view::npos;
  });
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(result->stopped_by_reader) << result->stderr_text;
  EXPECT_EQ(compiled(), before);
}

// pi-subagents is loaded on its first use: a start offers its tools and commands without having run the package
// (which makes its run folders as it registers), and its tool works when the model calls it.
TEST_F(RealPiTest, PackagedSubagentsOfferTheirToolsAtStartAndLoadOnFirstUse) {
  write(agent_dir() / "models.json", server_.models_json());
  fs::create_directories(base_ / "project");
  const fs::path entry = fs::path(TESSELLAR_PI_RUNTIME_DIR) / "extensions/bundled/pi-subagents/src/extension/index.ts";
  const auto package_folders = [&] {
    int found = 0;
    for (const auto& file : fs::recursive_directory_iterator(base_, fs::directory_options::skip_permission_denied))
      found += file.path().filename() == "async-subagent-runs";
    return found;
  };
  const auto exchange = [&](const std::string& input, std::string_view until) {
    LineExchangeRequest request = fake_pi_with_extension(entry);
    request.stdin_data = input;
    std::vector<nlohmann::json> lines;
    auto result = run_line_exchange(request, [&](std::string_view line) -> core::Outcome<bool> {
      lines.push_back(tessellar::json::parse_tree_or_discarded(line));
      return line.find(until) != std::string_view::npos;
    });
    EXPECT_TRUE(result && result->stopped_by_reader) << (result ? result->stderr_text : result.error().text);
    return lines;
  };

  const auto started = exchange(rpc_request_line({"c", "get_commands", {}}), "\"id\":\"c\"");
  ASSERT_FALSE(started.empty());
  std::set<std::string> commands;
  for (const auto& command : started.back()["data"].value("commands", nlohmann::json::array()))
    commands.insert(command.value("name", ""));
  EXPECT_TRUE(commands.contains("subagents-doctor") && commands.contains("run")) << started.back().dump();
  EXPECT_EQ(package_folders(), 0);

  const auto used =
      exchange(rpc_request_line({"p", "prompt", {{"message", R"(call subagent {"action":"list"})"}}}), "agent_settled");
  std::optional<nlohmann::json> tool_end;
  for (const auto& line : used)
    if (line.value("type", "") == "tool_execution_end") tool_end = line;
  ASSERT_TRUE(tool_end) << used.size();
  EXPECT_FALSE((*tool_end)["isError"].get<bool>()) << tool_end->dump();
  EXPECT_NE((*tool_end)["result"].dump().find("delegate"), std::string::npos) << tool_end->dump();
  EXPECT_GT(package_folders(), 0);
  // The model was offered both of the package's tools with their texts.
  const auto offered = tessellar::json::parse_tree_or_discarded(server_.requests().front());
  std::set<std::string> tools;
  for (const auto& tool : offered.value("tools", nlohmann::json::array()))
    if (!tool["function"].value("description", "").empty()) tools.insert(tool["function"].value("name", ""));
  EXPECT_TRUE(tools.contains("subagent") && tools.contains("bg_wait")) << offered.dump().substr(0, 2000);
}

// pi-processes is loaded on its first use too: a start offers its commands without having run the package (which
// clears its dock's widgets as a session starts), unless it has settings to act on, which load it at once.
TEST_F(RealPiTest, PackagedProcessesLoadOnFirstUseUnlessTheyHaveSettings) {
  write(agent_dir() / "models.json", server_.models_json());
  fs::create_directories(base_ / "project");
  const fs::path entry =
      fs::path(TESSELLAR_PI_RUNTIME_DIR) / "extensions/bundled/pi-processes/dist/tessellar-extension.mjs";
  struct Start {
    std::set<std::string> commands;
    int widgets = 0;
  };
  const auto start = [&] {
    LineExchangeRequest request = fake_pi_with_extension(entry);
    request.stdin_data = rpc_request_line({"c", "get_commands", {}});
    Start seen;
    auto result = run_line_exchange(request, [&](std::string_view line) -> core::Outcome<bool> {
      const auto value = tessellar::json::parse_tree_or_discarded(line);
      seen.widgets += value.value("method", "") == "setWidget";
      if (value.value("id", "") != "c") return false;
      for (const auto& listed : value["data"].value("commands", nlohmann::json::array()))
        seen.commands.insert(listed.value("name", ""));
      return true;
    });
    EXPECT_TRUE(result && result->stopped_by_reader) << (result ? result->stderr_text : result.error().text);
    return seen;
  };

  const auto lazy = start();
  EXPECT_TRUE(lazy.commands.contains("ps") && lazy.commands.contains("ps:logs")) << lazy.commands.size();
  EXPECT_EQ(lazy.widgets, 0);
  write(agent_dir() / "extensions/processes.json", "{}");
  const auto loaded = start();
  EXPECT_EQ(loaded.commands, lazy.commands);
  EXPECT_GT(loaded.widgets, 0);
}

// The runtime's extension loader imports an ES module natively and leaves the rest to jiti: a user's TypeScript
// extension is still compiled with Pi's modules at hand, and a module that fails at load still fails Pi's start with
// its own error.
TEST_F(RealPiTest, AUsersOwnExtensionsLoadAsBeforeWhateverTheirKind) {
  write(agent_dir() / "models.json", server_.models_json());
  fs::create_directories(base_ / "project");
  const struct {
    const char* file;
    const char* source;
    const char* seen;  // on stdout when it loaded, else on stderr
  } cases[] = {
      {"typed.ts",
       "import { Type } from \"typebox\";\nconst kind: string = typeof Type.Object;\n"
       "export default function (pi: any) {\n"
       "  pi.registerCommand(\"typed-hello\", { description: kind, handler: async () => {} });\n}\n",
       "\"name\":\"typed-hello\""},
      {"module.mjs",
       "export default function (pi) {\n"
       "  pi.registerCommand(\"module-hello\", { description: \"m\", handler: async () => {} });\n}\n",
       "\"name\":\"module-hello\""},
      {"broken.mjs", "throw new Error(\"boom at load\");\nexport default function () {}\n",
       "Failed to load extension: boom at load"},
  };
  for (const auto& c : cases) {
    write(base_ / "extensions" / c.file, c.source);
    LineExchangeRequest request = fake_pi_with_extension(base_ / "extensions" / c.file);
    request.stdin_data = rpc_request_line({"c", "get_commands", {}});
    std::string answer;
    auto result = run_line_exchange(request, [&](std::string_view line) -> core::Outcome<bool> {
      if (line.find("\"id\":\"c\"") == std::string_view::npos) return false;
      answer = line;
      return true;
    });
    ASSERT_TRUE(result) << c.file << ": " << result.error().text;
    const std::string& where = result->stopped_by_reader ? answer : result->stderr_text;
    EXPECT_NE(where.find(c.seen), std::string::npos) << c.file << ": " << result->stderr_text << answer.substr(0, 600);
  }
}

// Pi speaks the Anthropic API at /v1/messages?beta=true; the fake provider answers it there, a tool call included.
TEST_F(RealPiTest, AnAnthropicProviderRunsAToolCallThroughTheFakeProvider) {
  write(agent_dir() / "models.json", server_.anthropic_models_json());
  fs::create_directories(base_ / "project");
  auto command = build_rpc_command(base_ / "project", base_ / "sessions", base_ / "sessions/a.jsonl", std::nullopt);
  ASSERT_TRUE(command) << command.error().text;
  for (const char* arg : {"--provider", "fake-anthropic", "--model", "fake-claude"}) command->args.emplace_back(arg);
  LineExchangeRequest request = exchange_for(*command);
  request.stdin_data =
      rpc_request_line({"p1", "prompt", {{"message", R"(call bash {"command":"echo via-anthropic"})"}}});
  std::string final_text;
  auto result = run_line_exchange(request, [&](std::string_view line) -> core::Outcome<bool> {
    auto event = tessellar::json::parse_tree_or_discarded(line);
    const std::string type = event.value("type", "");
    if (type == "message_end" && event["message"].value("role", "") == "assistant" &&
        event["message"].value("stopReason", "") == "stop") {
      final_text = event["message"]["content"][0].value("text", "");
    }
    return type == "agent_settled";
  });
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(result->stopped_by_reader) << result->stderr_text;
  EXPECT_EQ(final_text, "TOOL RESULT SEEN: via-anthropic\n");
  EXPECT_EQ(server_.requests().size(), 2u);
}

// Pi rebuilds a session's context from its last entry back through the parent ids: the lines this system
// appends must keep that chain, and a note meant for the agent must reach the model.
TEST_F(RealPiTest, NotesAppendedToATranscriptReachTheModelWhenPiIsStartedOnItAgain) {
  write(agent_dir() / "models.json", server_.models_json());
  fs::create_directories(base_ / "project");
  auto created = create_session_file_internal(base_ / "project", base_ / "sessions", std::string("Chain"), false);
  ASSERT_TRUE(created) << created.error().text;
  const auto prompt = [&](const std::string& text) {
    auto command = build_rpc_command(base_ / "project", base_ / "sessions", created->path, std::nullopt);
    ASSERT_TRUE(command) << command.error().text;
    for (const char* arg : {"--provider", "fake", "--model", "fake-1"}) command->args.emplace_back(arg);
    LineExchangeRequest request;
    request.argv = command->argv();
    request.env = command->env_entries();
    request.cwd = command->cwd;
    request.timeout = std::chrono::seconds(60);
    request.stdin_data = rpc_request_line({"p", "prompt", {{"message", text}}});
    auto result = run_line_exchange(request, [&](std::string_view line) -> core::Outcome<bool> {
      return tessellar::json::parse_tree_or_discarded(line).value("type", "") == "agent_end";
    });
    ASSERT_TRUE(result) << result.error().text;
    ASSERT_TRUE(result->stopped_by_reader) << result->stderr_text;
  };
  prompt("first question");
  const auto& id = created->record.id;
  ASSERT_TRUE(append_session_user_message(base_ / "sessions", id, "operator said this"));
  ASSERT_TRUE(
      append_session_system_message(base_ / "sessions", id, "context for the agent", SystemNoteAudience::agent));
  ASSERT_TRUE(append_session_assistant_message(base_ / "sessions", id, "noted by the agent"));
  prompt("second question");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const char* earlier : {"first question", "Hello from fake model. You said: first question", "operator said this",
                              "context for the agent", "noted by the agent", "second question"}) {
    EXPECT_NE(requests[1].find(earlier), std::string::npos) << earlier << " missing from " << requests[1];
  }
}

// The model queries of a stored session, each on its own one-shot Pi on the transcript.
TEST_F(RealPiTest, ModelQueriesReadAndChangeASessionAndReportPisRefusal) {
  write(agent_dir() / "models.json", server_.models_json());
  const fs::path project = base_ / "project", sessions = base_ / "sessions";
  fs::create_directories(project);
  auto transcript = create_throwaway_session_file(project, sessions, "One-shot");
  ASSERT_TRUE(transcript) << transcript.error().text;
  std::vector<records::SessionDiagnosticEvent> entries;
  OneShotSessionAccess access;
  access.has_live_process = [](std::string_view) -> core::Outcome<bool> { return false; };
  access.resolve_transcript = [&](const fs::path&, std::string_view) -> core::Outcome<fs::path> { return *transcript; };
  access.diagnostics = [&](const records::SessionDiagnosticEvent& entry) { entries.push_back(entry); };
  std::vector<std::string> snapshots;
  access.record_model_snapshot = [&](std::string_view id, const records::SessionModel& model, std::string_view source) {
    snapshots.push_back(std::string(id) + " " + model.provider + "/" + model.id + " " + std::string(source));
  };

  auto state = get_session_model_state(access, project, sessions, "s1");
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->available_models.size(), 2u);
  ASSERT_TRUE(state->current_model);
  const std::string observed = state->current_model->provider + "/" + state->current_model->id;
  auto changed = set_session_model(access, project, sessions, "s1", "fake", "fake-think");
  ASSERT_TRUE(changed) << changed.error().text;
  ASSERT_TRUE(changed->current_model);
  // Pi answers a state read sent beside the change before the change is made: the state shows the new model only
  // when it is asked for after the change's answer.
  EXPECT_EQ(changed->current_model->id, "fake-think");
  auto thinking = set_session_thinking_level(access, project, sessions, "s1", "high");
  ASSERT_TRUE(thinking) << thinking.error().text;
  EXPECT_EQ(thinking->current_thinking_level, "high");
  EXPECT_TRUE(entries.empty());
  // The queries leave the header naming the session's folder.
  const auto header = session_file_header_cwd(*transcript);
  ASSERT_TRUE(header) << header.error().text;
  EXPECT_EQ(header->value_or(""), project.string());
  // The snapshot holds what Pi reports; a thinking level change records none.
  EXPECT_EQ(snapshots,
            (std::vector<std::string>{"s1 " + observed + " runtime_observed", "s1 fake/fake-think runtime_selected"}));

  auto refused = set_session_model(access, project, sessions, "s1", "nope", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "The model request failed unexpectedly. Review the runtime logs and retry manually. Last error: Model not "
            "found: nope/x");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].code, "request.rpc_query_failed");
  EXPECT_EQ(entries[0].level, "error");
  EXPECT_EQ(entries[0].message, "Pi RPC query `set_model` failed.");
  EXPECT_EQ(entries[0].details.get()["requestId"], "set-model-1");
  EXPECT_EQ(entries[0].details.get()["diagnostic"]["responseErrorPayload"], "Model not found: nope/x");
  EXPECT_EQ(entries[0].details.get()["diagnostic"]["phase"], "rpc_query_failure");

  // A session with a live Pi is never given a second one on its transcript.
  access.has_live_process = [](std::string_view) -> core::Outcome<bool> { return true; };
  access.resolve_transcript = [](const fs::path&, std::string_view) -> core::Outcome<fs::path> {
    ADD_FAILURE() << "a refused query looked up nothing to run";
    return core::failure("unused");
  };
  auto live = get_session_model_state(access, project, sessions, "s1");
  ASSERT_FALSE(live);
  EXPECT_TRUE(live.error().text.starts_with("Session s1 has a live Pi process")) << live.error().text;
}

// A new session's worker defaults start no Pi of their own: they wait for the first Pi that opens the session, which
// gives them before its query, and they stay in the transcript for the Pi after it.
TEST_F(RealPiTest, WorkerDefaultsWaitForTheSessionsFirstPiAndStayInItsTranscript) {
  write(agent_dir() / "models.json", server_.models_json());
  const fs::path project = base_ / "project", sessions = base_ / "sessions";
  fs::create_directories(project);
  auto transcript = create_throwaway_session_file(project, sessions, "Defaults");
  ASSERT_TRUE(transcript) << transcript.error().text;
  int opened = 0;
  core::AppState app(nullptr, base_ / "logs");
  OneShotSessionAccess access;
  access.state = &app;
  access.has_live_process = [](std::string_view) -> core::Outcome<bool> { return false; };
  access.resolve_transcript = [&](const fs::path&, std::string_view) -> core::Outcome<fs::path> {
    ++opened;
    return *transcript;
  };
  std::vector<std::string> snapshots;
  access.record_model_snapshot = [&](std::string_view id, const records::SessionModel& model, std::string_view source) {
    snapshots.push_back(std::string(id) + " " + model.provider + "/" + model.id + " " + std::string(source));
  };

  ASSERT_TRUE(apply_session_defaults(access, "s2", SessionDefaults{"fake", "fake-think", "high"}));
  EXPECT_EQ(opened, 0);
  for (int read = 0; read < 2; ++read) {
    auto state = get_session_model_state(access, project, sessions, "s2");
    ASSERT_TRUE(state) << state.error().text;
    ASSERT_TRUE(state->current_model);
    EXPECT_EQ(state->current_model->id, "fake-think") << "read " << read;
    EXPECT_EQ(state->current_thinking_level, "high") << "read " << read;
  }
  EXPECT_EQ(opened, 2);
  EXPECT_FALSE(take_pending_session_defaults(app, "s2"));
  EXPECT_EQ(snapshots,
            (std::vector<std::string>{"s2 fake/fake-think runtime_selected", "s2 fake/fake-think runtime_observed"}));
}

// Pi's own statistics of a stored session, with the counts of a real run; the application's access hands the
// snapshot of a state read to the registered writer on a connection of the storage root's database.
TEST_F(RealPiTest, SessionStatsComeFromAOneShotPiAndSnapshotsReachTheRegisteredWriter) {
  write(agent_dir() / "models.json", server_.models_json());
  const fs::path project = base_ / "project", sessions = base_ / "sessions";
  fs::create_directories(project);
  auto created = create_session_file_internal(project, sessions, std::string("Stats"), false);
  ASSERT_TRUE(created) << created.error().text;
  const auto& id = created->record.id;
  auto command = build_rpc_command(project, sessions, created->path, std::nullopt);
  ASSERT_TRUE(command) << command.error().text;
  for (const char* arg : {"--provider", "fake", "--model", "fake-1"}) command->args.emplace_back(arg);
  auto request = exchange_for(*command);
  request.stdin_data = rpc_request_line({"p", "prompt", {{"message", "count me"}}});
  auto run = run_line_exchange(request, [&](std::string_view line) -> core::Outcome<bool> {
    return tessellar::json::parse_tree_or_discarded(line).value("type", "") == "agent_end";
  });
  ASSERT_TRUE(run && run->stopped_by_reader) << (run ? run->stderr_text : run.error().text);

  std::vector<records::SessionDiagnosticEvent> entries;
  OneShotSessionAccess access;
  access.resolve_transcript = [&](const fs::path&, std::string_view) -> core::Outcome<fs::path> {
    return created->path;
  };
  access.diagnostics = [&](const records::SessionDiagnosticEvent& entry) { entries.push_back(entry); };
  auto stats = get_session_stats(access, project, sessions, id);
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(stats->user_messages, 1);
  EXPECT_EQ(stats->assistant_messages, 1);
  EXPECT_EQ(stats->session_file, created->path.string());
  ASSERT_TRUE(stats->context_resolution);
  auto from_file = load_session_stats_from_transcript_path(created->path, id);
  ASSERT_TRUE(from_file) << from_file.error().text;
  EXPECT_EQ(stats->tokens, from_file->tokens);
  // Whatever Pi left out of the context usage is accounted for in the log, once.
  EXPECT_EQ(entries.size(),
            stats->context_resolution->status == records::SessionContextResolutionStatus::reported ? 0u : 1u);

  struct Written {
    std::string row;
    std::set<std::string> columns;
  };
  std::vector<Written> written;
  core::AppState app(nullptr, base_ / "logs");
  app.services().session_model_snapshot_writer =
      std::make_shared<SessionModelSnapshotWriter>(SessionModelSnapshotWriter{
          [&](const core::sqlite::Connection& connection, std::string_view session_id, std::string_view provider,
              std::string_view model_id, const std::optional<std::string>&,
              std::string_view source) -> core::Outcome<void> {
            auto columns = core::table_columns(connection, "session_model_snapshots");
            written.push_back({std::string(session_id) + " " + std::string(provider) + "/" + std::string(model_id) +
                                   " " + std::string(source),
                               columns ? *columns : std::set<std::string>{}});
            return core::failure("a failed write never fails the query");
          }});
  auto app_access = application_one_shot_access(app);
  app_access.resolve_transcript = access.resolve_transcript;
  auto state = get_session_model_state(app_access, project, sessions, id);
  ASSERT_TRUE(state) << state.error().text;
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].row, id + " fake/fake-1 runtime_observed");
  EXPECT_TRUE(written[0].columns.contains("source"));
}

TEST_F(RealPiTest, OneShotQueriesEndOnAMissingAnswerOrAnEarlyExitAndLeaveNoTemporaryFolders) {
  write(agent_dir() / "models.json", server_.models_json());
  set("TMPDIR", (base_ / "tmp").string());
  fs::create_directories(base_ / "tmp");
  fs::create_directories(base_ / "sessions/dir.jsonl");

  // Pi answers an unknown command with its id, so the query ends with that answer.
  auto command = build_rpc_command(base_, base_ / "sessions", base_ / "sessions/s.jsonl", std::nullopt);
  ASSERT_TRUE(command) << command.error().text;
  auto unknown = run_rpc_query_process({{"no-such-1", "no_such_command", {}}, {"get-state-1", "get_state", {}}},
                                       *command, std::chrono::seconds(30));
  ASSERT_TRUE(unknown) << unknown.error().text;
  ASSERT_EQ(unknown->size(), 2u);
  EXPECT_EQ(extract_rpc_error((*unknown)[0]), "Unknown command: no_such_command");

  // A transcript Pi cannot read makes it exit at once; its error output is the reason.
  command = build_rpc_command(base_, base_ / "sessions", base_ / "sessions/dir.jsonl", std::nullopt);
  auto early = run_rpc_query_process({{"get-state-1", "get_state", {}}}, *command);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().text.starts_with("pi RPC process ended before all expected responses were received: "))
      << early.error().text;
  EXPECT_NE(early.error().text.find("EISDIR"), std::string::npos);

  // The model probe's throw-away folder goes on every path, a timed-out query included.
  EXPECT_FALSE(list_available_models_with_executable_and_agent_dir(agent_dir(), std::chrono::milliseconds(50)));
  ASSERT_TRUE(list_available_models_with_executable_and_agent_dir(agent_dir()));
  // Only the user's folder where a verified runtime is remembered may stay.
  for (const auto& entry : fs::directory_iterator(base_ / "tmp"))
    EXPECT_EQ(entry.path().filename(), "tessellar-" + std::to_string(::geteuid()));
}

TEST_F(RealPiTest, SetupChangesRoundTripThroughPisOwnSetupState) {
  auto state = save_models_json(server_.models_json());
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->status, "ready");
  EXPECT_EQ(state->available_models.size(), 2u);
  // The masked text a client edits and saves back still gives Pi its keys.
  auto shown = get_models_json();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->find("fake-key"), std::string::npos);
  state = save_models_json(*shown);
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->status, "ready");

  state = set_provider_api_key("anthropic", "sk-test");
  ASSERT_TRUE(state) << state.error().text;
  auto provider = std::find_if(state->available_providers.begin(), state->available_providers.end(),
                               [](const auto& p) { return p.id == "anthropic"; });
  ASSERT_NE(provider, state->available_providers.end());
  EXPECT_TRUE(provider->connected);
  EXPECT_FALSE(provider->using_oauth);
  state = remove_provider_credential("anthropic");
  ASSERT_TRUE(state) << state.error().text;
  provider = std::find_if(state->available_providers.begin(), state->available_providers.end(),
                          [](const auto& p) { return p.id == "anthropic"; });
  EXPECT_FALSE(provider->connected);

  write(agent_dir() / "models.json", "[]");
  EXPECT_EQ(save_models_json("[]").error().text, "models.json must contain a top-level JSON object.");
  state = get_pi_setup_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "invalid");
}

// Pi's own report of the fake provider's HTTP 500, classified.
TEST_F(RealPiTest, ModelErrorsOfTheFakeProviderAreClassified) {
  write(agent_dir() / "models.json", server_.models_json());
  write(agent_dir() / "settings.json", R"({"retry":{"enabled":false}})");
  fs::create_directories(base_ / "sessions");
  auto command = build_rpc_command(base_, base_ / "sessions", base_ / "sessions/s.jsonl", std::nullopt);
  ASSERT_TRUE(command) << command.error().text;
  for (const char* arg : {"--provider", "fake", "--model", "fake-1"}) command->args.emplace_back(arg);
  LineExchangeRequest request = exchange_for(*command);
  request.stdin_data = rpc_request_line({"p1", "prompt", {{"message", "fail500"}}});
  std::string error;
  auto result = run_line_exchange(request, [&](std::string_view line) -> core::Outcome<bool> {
    auto event = tessellar::json::parse_tree_or_discarded(line);
    if (event.value("type", "") == "message_end" && event["message"].value("stopReason", "") == "error") {
      error = event["message"].value("errorMessage", "");
    }
    return event.value("type", "") == "agent_end";
  });
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(error, R"(500: {"message":"fake overload","type":"server_error"})");
  const auto failure = classify_pi_request_failure(error);
  EXPECT_EQ(failure.code, "unknown_runtime");
  EXPECT_FALSE(failure.retryable);
}

}  // namespace
}  // namespace tessellar::pi
