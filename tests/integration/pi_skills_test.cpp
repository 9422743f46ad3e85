// The real packaged Pi started with the "--skill" directories of a materialised snapshot: what the model is told.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "fake_model_server.hpp"
#include "json/tree_text.hpp"
#include "pi/line_process.hpp"
#include "pi/pi_rpc.hpp"
#include "scoped_env.hpp"
#include "skills/skill_materialisation.hpp"

namespace tessellar::skills {
namespace {
namespace fs = std::filesystem;

class RealPiSkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = fs::temp_directory_path() / ("tessellar-pi-skills-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(base_ / "home");
    fs::create_directories(base_ / "project");
    set("TESSELLAR_STORAGE_ROOT", (base_ / "root").string());
    set("HOME", (base_ / "home").string());
    set("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR);
    env_.unset("TESSELLAR_PI_EXECUTABLE");
    write(base_ / "root/runtime/pi/agent/models.json", server_.models_json());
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

  // One prompt to a Pi started with "--skill" for each directory; the body of the first model request.
  std::string first_request(const std::vector<fs::path>& skill_dirs) {
    auto command =
        pi::build_rpc_command(base_ / "project", base_ / "sessions", base_ / "sessions/s.jsonl", std::nullopt);
    EXPECT_TRUE(command) << command.error().text;
    for (const char* arg : {"--provider", "fake", "--model", "fake-1"}) command->args.emplace_back(arg);
    for (const auto& dir : skill_dirs) {
      command->args.emplace_back("--skill");
      command->args.push_back(dir.string());
    }
    pi::LineExchangeRequest request;
    request.argv = command->argv();
    request.env = command->env_entries();
    request.cwd = command->cwd;
    request.timeout = std::chrono::seconds(60);
    request.stdin_data = pi::rpc_request_line({"p", "prompt", {{"message", "hello"}}});
    auto result = pi::run_line_exchange(request, [&](std::string_view line) -> core::Outcome<bool> {
      return tessellar::json::parse_tree_or_discarded(line).value("type", "") == "agent_end";
    });
    EXPECT_TRUE(result) << result.error().text;
    if (result) stderr_ = result->stderr_text;
    const auto requests = server_.requests();
    return requests.empty() ? std::string{} : requests.front();
  }

  fs::path base_;
  std::string stderr_;
  tessellar::testing::ScopedEnv env_;
  testing::FakeModelServer server_;
};

std::string system_prompt(const std::string& request_body) {
  auto json = tessellar::json::parse_tree_or_discarded(request_body);
  if (!json.is_object() || !json.contains("messages")) return {};
  return json["messages"][0].value("content", "");
}

// Pi lists a skill (name, description, location of its SKILL.md) only when the file has front matter with a name and
// a description; a plain Markdown file is dropped without a word. A local skill is plain Markdown, so its
// materialised copy must carry front matter to be loaded at all.
TEST_F(RealPiSkillsTest, MaterialisedLocalSkillWithoutFrontMatterIsListedButAPlainSkillFileIsNot) {
  const fs::path markdown = base_ / "root/skills/lint-rules.md";
  write(markdown, "# Lint rules\n\nAlways run the zebra-linter before committing.\n");
  ResolvedRuntimeSkillCandidate skill{"binding-1",
                                      "skill-1",
                                      "lint-rules",
                                      "Lint rules",
                                      "project",
                                      "local",
                                      markdown.string(),
                                      markdown.string(),
                                      "active",
                                      "t",
                                      "t",
                                      "t",
                                      "t",
                                      std::nullopt,
                                      false};
  const fs::path snapshot = base_ / "root/runtime/pi/skill-snapshots/x/skills";
  const fs::path materialised = snapshot / "000-project-lint-rules";
  ASSERT_TRUE(materialize_skill_directory(skill, materialised));
  const fs::path plain = snapshot / "001-project-plain";
  write(plain / "SKILL.md", "# Plain\n\nNever shown to the model.\n");

  const std::string system = system_prompt(first_request({materialised, plain}));
  ASSERT_FALSE(system.empty()) << stderr_;
  EXPECT_NE(system.find("<name>lint-rules</name>\n    <description>Always run the zebra-linter before "
                        "committing.</description>\n    <location>" +
                        (materialised / "SKILL.md").string() + "</location>"),
            std::string::npos)
      << system;
  EXPECT_EQ(system.find("plain"), std::string::npos) << system;
  // The body itself is not in the prompt: the model reads the file when the task matches.
  EXPECT_EQ(system.find("# Lint rules"), std::string::npos);
}

}  // namespace
}  // namespace tessellar::skills
