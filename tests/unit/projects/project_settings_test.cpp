/*
 * Checks the settings of a project: session prompt, task automation, git identity templates and
 * worker overlays, and how a project slug is chosen. Two stores are involved: a database row per
 * project for the runtime settings, and the older settings.json, which still holds the overlays.
 * When a project has no row, the general section of the file is imported into one, and from then
 * on the row decides. The tests prepare either store, call the functions by slug, and then count
 * rows or reread the file to see what was really stored.
 */
#include "projects/project_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "projects/source_control_settings.hpp"
#include "projects/worker_overlays.hpp"
#include "unit/core/storage_root_fixture.hpp"

namespace tessellar::projects {
namespace {

namespace fs = std::filesystem;

std::string project_settings_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class ProjectSettingsTest : public testing::StorageRootDatabaseTest {
 protected:
  void SetUp() override {
    StorageRootDatabaseTest::SetUp();
    // The later updated_at makes alpha the project chosen when no slug is requested.
    exec(
        "INSERT INTO projects (id, slug, name, task_prefix, created_at, updated_at) VALUES "
        "('project-a', 'alpha', 'Alpha', 'AL', 't', '2026-01-02T00:00:00+00:00'), "
        "('project-b', 'beta', 'Beta', 'BE', 't', '2026-01-01T00:00:00+00:00')");
  }

  fs::path settings_file(const std::string& slug = "alpha") { return root_ / "projects" / slug / "settings.json"; }

  // Replaces the whole file, so a second call in one test simulates a file that changed after an
  // import.
  void write_settings(const std::string& text, const std::string& slug = "alpha") {
    fs::create_directories(settings_file(slug).parent_path());
    std::ofstream(settings_file(slug), std::ios::binary) << text;
  }

  // Counts the rows of all projects. Tests use it to show that a read stored nothing, or that an
  // import or a series of updates left exactly one row.
  int runtime_rows() {
    auto stmt = db_.prepare("SELECT COUNT(*) FROM project_runtime_settings");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->step());
    return static_cast<int>(stmt->column_int64(0));
  }
};

// ---- the session prompt ------------------------------------------------------------------------------------------

TEST(SessionPromptTemplateTest, DefaultTemplateIsExactlyTheBuiltInText) {
  // The dash and the curly apostrophe are spelled as UTF-8 bytes, so the comparison does not
  // depend on the encoding of the source. A hex escape swallows hex digits that follow it, so text
  // starting with a digit or a letter from a to f right after one would need a new literal.
  const std::string expected =
      "You are an agent working inside Tessellar on task {TASK.NUMBER} \xE2\x80\x94 {TASK.NAME}.\n"
      "\n"
      "Canonical task ID: {TASK.ID}\n"
      "Task slug: {TASK.SLUG}\n"
      "\n"
      "Tessellar is the project tessellation system. It tracks tasks, workflows, worker ownership, runtime sessions, "
      "comments, attachments, and transitions between steps of work. You are operating as a worker inside that "
      "system, so your job is not just to do good work \xE2\x80\x94 it is to keep Tessellar's state accurate as you "
      "work.\n"
      "\n"
      "Tessellar concepts you need to understand:\n"
      "- Task: the tracked unit of work you are responsible for right now. Tasks can have descriptions, comments, "
      "attachments, todos, subtasks, dependencies, and workflow history.\n"
      "- Workflow: the overall process definition attached to a task. A workflow contains ordered lanes and "
      "transition rules.\n"
      "- Lane: the current step of the workflow. Each lane has an owner type (user, role, or agent) and defines what "
      "should happen on success or failure.\n"
      "- Session: the running conversation/runtime for a worker. This session is the place where you reason, inspect "
      "task context, and decide how to move the task forward.\n"
      "- Transition: the explicit tool call that moves the task out of the current lane. You must always end your "
      "work by choosing the correct transition tool.\n"
      "\n"
      "Workflow: {WORKFLOW.NAME}\n"
      "Current lane: {LANE.NAME}\n"
      "Lane owner: {LANE.OWNER}\n"
      "Task status: {TASK.STATUS}\n"
      "Task assignee: {TASK.ASSIGNEE}\n"
      "Runtime cwd: {RUNTIME.CWD}\n"
      "\n"
      "As you do work - periodically comment on tasks to give an update on what you\xE2\x80\x99re doing.\n"
      "\n"
      "{WORKER.CONTEXT}\n"
      "{SOURCE_CONTROL.CONTEXT}\n"
      "{TASK.DESCRIPTION}\n"
      "{TASK.BLOCKED_BY}\n"
      "{TASK.REPOSITORIES}\n"
      "{TASK.FILE_REFERENCES}\n"
      "{TASK.ATTACHMENTS}\n"
      "{TASK.TODOS}\n"
      "{TASK.COMMENTS}\n"
      "{LANE.INSTRUCTION}\n"
      "{TESSELLAR.WORKING_RULES}\n"
      "{TESSELLAR.TOOL_HELP}\n"
      "{TESSELLAR.COMPLETION_RULES}";
  EXPECT_EQ(default_session_prompt_template(), expected);
  // The text has 36 lines and the last one has no newline, which gives 35. Adding or removing a
  // line means changing this number as well.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 35);
}

TEST(SessionPromptTemplateTest, TokenCatalogueIsTheFixedList) {
  const auto tokens = available_session_prompt_tokens();
  // The size and a few positions are fixed, so inserting or reordering tokens fails here even if
  // the texts stay the same.
  ASSERT_EQ(tokens.size(), 25u);
  EXPECT_EQ(tokens[0].token, "{TASK.ID}");
  EXPECT_EQ(tokens[0].description, "Canonical Tessellar task id.");
  EXPECT_EQ(tokens[1].description, "Human-readable task number such as <PROJECT_PREFIX>-42.");
  EXPECT_EQ(tokens[17].token, "{WORKER.CONTEXT}");
  EXPECT_EQ(tokens[19].description,
            "Resolved git user.name value after project/global precedence and {role}/{agent} substitution.");
  EXPECT_EQ(tokens[24].token, "{TESSELLAR.COMPLETION_RULES}");
  EXPECT_EQ(tokens[24].description, "Standard Tessellar completion rules block.");
  // Every token the default template uses is in the catalogue.
  for (const auto& token : tokens) {
    // The loop goes from the catalogue to the template: each listed token must occur in the
    // default text. Those beginning with {SOURCE_CONTROL.GIT are exempt, so they can be offered
    // without being part of the default.
    if (token.token.starts_with("{SOURCE_CONTROL.GIT")) continue;
    EXPECT_NE(default_session_prompt_template().find(token.token), std::string::npos) << token.token;
  }
}

TEST_F(ProjectSettingsTest, ProjectWithoutRowOrFileReadsTheDefaultsAndWritesNothing) {
  // The slug is trimmed and lowercased before the lookup, so " Alpha " finds alpha.
  auto prompt = get_session_prompt_settings(" Alpha ");
  ASSERT_TRUE(prompt) << prompt.error().text;
  EXPECT_EQ(prompt->project_slug, "alpha");
  EXPECT_EQ(prompt->template_text, prompt->default_template);
  EXPECT_EQ(prompt->available_tokens.size(), 25u);
  EXPECT_FALSE(prompt->updated_at);
  auto automation = get_task_automation_settings("alpha");
  ASSERT_TRUE(automation) << automation.error().text;
  EXPECT_TRUE(automation->auto_dispatch_on_blocker_completion);
  EXPECT_FALSE(automation->updated_at);
  // Reading falls back to defaults without saving them; a stored row would stop a later import of
  // the older file.
  EXPECT_EQ(runtime_rows(), 0);

  auto unknown = get_session_prompt_settings("Gamma Ray");
  ASSERT_FALSE(unknown);
  // The message shows the slug after normalisation, gamma-ray, not the text that was passed in.
  EXPECT_EQ(unknown.error().text, "Project slug gamma-ray was not found");
}

TEST_F(ProjectSettingsTest, UpdatesTheTemplateTrimmedAndBlankRestoresTheDefault) {
  // Unknown tokens are accepted and stored as written, unlike in the source control templates,
  // where they are refused.
  auto set = update_session_prompt_settings("alpha", std::string("  Do {TASK.NAME} and {NOT.A.TOKEN}\n"));
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(set->template_text, "Do {TASK.NAME} and {NOT.A.TOKEN}");
  EXPECT_TRUE(set->updated_at);

  // Blank text and no text at all have the same effect: the stored template goes away and reads
  // return the built-in one again.
  for (const auto& blank : {std::optional<std::string>{"  \n"}, std::optional<std::string>{}}) {
    auto cleared = update_session_prompt_settings("alpha", blank);
    ASSERT_TRUE(cleared) << cleared.error().text;
    EXPECT_EQ(cleared->template_text, default_session_prompt_template());
  }
  // Three updates of one project leave a single row, so later updates change it rather than add
  // another.
  EXPECT_EQ(runtime_rows(), 1);
}

TEST_F(ProjectSettingsTest, UpdatingOneSettingKeepsTheOthersOfTheRow) {
  // The three calls write different columns of one row. An update that rebuilt the row from its
  // own arguments would wipe what the others had stored.
  ASSERT_TRUE(update_session_prompt_settings("alpha", std::string("mine")));
  ASSERT_TRUE(update_project_source_control_settings("alpha", std::string("{agent}"), std::string("{agent}@x.dev")));
  auto off = update_task_automation_settings("alpha", false);
  ASSERT_TRUE(off) << off.error().text;
  EXPECT_FALSE(off->auto_dispatch_on_blocker_completion);

  // No storage root is passed, so the values must come from the row and cannot have been imported
  // from a file.
  auto stored = get_or_import_project_runtime_settings(db_, std::nullopt, "alpha");
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(stored->task_session_context_template, "mine");
  EXPECT_EQ(stored->git_user_name_template, "{agent}");
  EXPECT_EQ(stored->git_email_template, "{agent}@x.dev");
  EXPECT_FALSE(stored->auto_dispatch_on_blocker_completion);
  // The row has a single time, which belongs to its latest update, whichever setting that update
  // changed.
  EXPECT_EQ(stored->updated_at, off->updated_at);

  auto prompt = update_session_prompt_settings("alpha", std::string("again"));
  ASSERT_TRUE(prompt);
  auto project = get_project_source_control_settings("alpha");
  ASSERT_TRUE(project) << project.error().text;
  EXPECT_EQ(project->git_user_name_template, "{agent}");
  EXPECT_EQ(project->updated_at, prompt->updated_at);  // the whole row's time
}

TEST_F(ProjectSettingsTest, ImportsTheOlderGeneralSectionOnce) {
  // The section gives just one setting, so the import also has to cope with a missing template and
  // a missing time.
  write_settings(R"({"general": {"autoDispatchOnBlockerCompletion": false}})");
  auto first = get_task_automation_settings("alpha");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(first->auto_dispatch_on_blocker_completion);
  EXPECT_EQ(runtime_rows(), 1);
  auto stored = get_or_import_project_runtime_settings(db_, std::nullopt, "alpha");
  ASSERT_TRUE(stored);
  // Values missing from the file stay absent in the row. The import does not store the default
  // template or invent an update time.
  EXPECT_FALSE(stored->task_session_context_template);
  EXPECT_FALSE(stored->updated_at);

  // From now on the row decides; the file is not read again.
  write_settings("not json");
  // The file no longer parses, so a second read of it would turn this into an error.
  auto later = get_task_automation_settings("alpha");
  ASSERT_TRUE(later) << later.error().text;
  EXPECT_FALSE(later->auto_dispatch_on_blocker_completion);
}

TEST_F(ProjectSettingsTest, ImportOfABlankTemplateKeepsItsTime) {
  // A blank template reads as the default, but the section is still imported: the row exists and
  // keeps the file's time instead of the time of the import.
  write_settings(R"({"general": {"taskSessionContextTemplate": "   ", "updatedAt": "2025-05-05T00:00:00+00:00"}})",
                 "beta");
  auto prompt = get_session_prompt_settings("beta");
  ASSERT_TRUE(prompt) << prompt.error().text;
  EXPECT_EQ(prompt->template_text, default_session_prompt_template());
  EXPECT_EQ(prompt->updated_at, "2025-05-05T00:00:00+00:00");
  EXPECT_EQ(runtime_rows(), 1);
}

TEST_F(ProjectSettingsTest, ABrokenOlderFileFailsReadingWhileTheProjectHasNoRow) {
  // Falling back to the defaults here would hide the user's older settings, so the parse error is
  // passed on.
  write_settings("{ broken");
  auto prompt = get_session_prompt_settings("alpha");
  ASSERT_FALSE(prompt);
  // The check stops at the colon, as the rest of the message is the parser's own wording.
  EXPECT_EQ(prompt.error().text.rfind("Unable to parse project settings " + settings_file().string() + ": ", 0), 0u);
  // Without a storage root no import is tried.
  auto plain = get_session_prompt_settings_with_connection(db_, std::nullopt, "alpha");
  EXPECT_TRUE(plain) << plain.error().text;
}

// ---- project slug resolution ----------------------------------------------------------------------------------

TEST_F(ProjectSettingsTest, ResolvesTheRequestedOrTheMostRecentlyUpdatedProject) {
  // With value_or, a failure shows up as "?" in the comparison instead of an access to a missing
  // value.
  EXPECT_EQ(resolve_project_slug(std::nullopt).value_or("?"), "alpha");
  // Blank text counts as no request and selects the most recently updated project.
  EXPECT_EQ(resolve_project_slug(std::string("  ")).value_or("?"), "alpha");
  EXPECT_EQ(resolve_project_slug(std::string("beta")).value_or("?"), "beta");
  // A non-blank slug is looked up exactly as given. The space is not trimmed, which is why the
  // message below has two spaces before beta.
  auto padded = resolve_project_slug(std::string(" beta"));
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().text, "Project slug  beta was not found");

  // With no projects at all there is nothing to fall back to, and the error says what to do
  // instead of naming a slug.
  exec("DELETE FROM projects");
  auto none = resolve_project_slug(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Create a project first before editing project settings.");
}

// ---- source control templates -------------------------------------------------------------------------------------

TEST(SourceControlTemplateTest, AcceptsOnlyRoleAndAgentVariables) {
  struct Case {
    std::optional<std::string> input;
    // Absent both for blank input that is accepted and for a refused template; the error field
    // tells the two apart.
    std::optional<std::string> expected;  // the stored template
    // Left empty when the input is to be accepted.
    std::string error;                    // or this error
  };
  const std::string tail = ". Supported variables: {role}, {agent}.";
  // Empty braces and an unclosed brace are plain text, so x{}y {role passes. Names match exactly,
  // including letter case and inner spaces. Two uses of {team} are reported once, and names appear
  // in the order of their first use. In {a{b} the name runs from the first opening brace to the
  // closing one, so the whole text is reported.
  const std::vector<Case> cases = {
      {"{agent}-bot", "{agent}-bot", ""},
      {"{role} via {agent}", "{role} via {agent}", ""},
      {"  {role}  ", "{role}", ""},
      {"   ", std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},
      {"x{}y {role", "x{}y {role", ""},
      {"{Role} and {team} and {team}", std::nullopt, "Unknown template variables in L: {Role}, {team}" + tail},
      {"{ role }", std::nullopt, "Unknown template variables in L: { role }" + tail},
      {"{a{b}", std::nullopt, "Unknown template variables in L: {a{b}" + tail},
  };
  for (const auto& c : cases) {
    auto result = normalize_and_validate_source_control_template(c.input, "L");
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.input.value_or("<none>");
      EXPECT_EQ(result.error().text, c.error);
    } else {
      ASSERT_TRUE(result) << result.error().text;
      // Compares the optional itself, so a blank input must give an absent template and not an
      // empty string.
      EXPECT_EQ(*result, c.expected);
    }
  }
}

TEST(SourceControlTemplateTest, ChoosesTheEffectiveTemplateAndFillsInTheWorker) {
  using Source = SourceControlTemplateSource;
  EXPECT_EQ(effective_source_control_template(std::string("p"), std::string("g")),
            (EffectiveSourceControlTemplate{"p", Source::project}));
  // A blank project template counts as missing, so the global one applies and the recorded source
  // changes with it.
  EXPECT_EQ(effective_source_control_template(std::string("  "), std::string("g")),
            (EffectiveSourceControlTemplate{"g", Source::global}));
  EXPECT_EQ(effective_source_control_template(std::nullopt, std::nullopt),
            (EffectiveSourceControlTemplate{std::nullopt, Source::none}));

  // The worker is given as role, then agent. This one has no agent, so the text becomes empty and
  // the result is absent.
  EXPECT_EQ(resolve_source_control_template("{agent}", {std::string("dev"), std::nullopt}), std::nullopt);
  // A missing role is replaced by nothing, but the rest of the text stays, which gives -x.
  EXPECT_EQ(resolve_source_control_template("{role}-{agent}", {std::nullopt, std::string("x")}), "-x");
  // The surrounding spaces are removed from the final text: " qa bot " becomes qa bot.
  EXPECT_EQ(resolve_source_control_template(" {role} bot ", {std::string("qa"), std::nullopt}), "qa bot");
  // The role is filled in before the agent: {role} becomes {agent}, which then becomes a. The
  // reverse order would leave {agent} in the result.
  EXPECT_EQ(resolve_source_control_template("{role}", {std::string("{agent}"), std::string("a")}), "a");
}

TEST_F(ProjectSettingsTest, GlobalIdentityRoundTripsAndBothTemplatesAreReplaced) {
  // With nothing stored, reading succeeds and returns a record with all fields at their defaults.
  auto empty = get_source_control_settings();
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_EQ(*empty, records::SourceControlSettings{});

  auto set = update_source_control_settings(std::string(" {agent} "), std::string("{agent}@team.dev"));
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(set->git_user_name_template, "{agent}");
  EXPECT_EQ(set->git_email_template, "{agent}@team.dev");
  EXPECT_TRUE(set->updated_at);

  // A missing argument clears the stored template instead of leaving it alone, so callers have to
  // pass both values each time.
  auto only_name = update_source_control_settings(std::string("Bot"), std::nullopt);
  ASSERT_TRUE(only_name) << only_name.error().text;
  EXPECT_EQ(only_name->git_user_name_template, "Bot");
  EXPECT_FALSE(only_name->git_email_template);
  EXPECT_EQ(get_source_control_settings().value(), *only_name);

  // The name is valid and the email is not. Both must be checked before storing, or the name ok
  // would remain after the failed call, as the final comparison would show.
  auto bad = update_source_control_settings(std::string("ok"), std::string("{team}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "Unknown template variables in global git email template: {team}. Supported variables: {role}, {agent}.");
  EXPECT_EQ(get_source_control_settings().value(), *only_name);
}

TEST_F(ProjectSettingsTest, ProjectIdentityValidatesAfterTheImport) {
  write_settings(R"({"general": {"autoDispatchOnBlockerCompletion": false}})");
  // {Role} is refused because of its capital letter.
  auto bad = update_project_source_control_settings("alpha", std::string("{Role}"), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "Unknown template variables in project git user.name template: {Role}. Supported variables: {role}, "
            "{agent}.");
  EXPECT_EQ(runtime_rows(), 1);  // the import ran first

  // The blank email is stored as absent, while the name is accepted by the same call.
  auto set = update_project_source_control_settings("alpha", std::string("{role}"), std::string(" "));
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(set->project_slug, "alpha");
  EXPECT_EQ(set->git_user_name_template, "{role}");
  EXPECT_FALSE(set->git_email_template);
  auto automation = get_task_automation_settings("alpha");
  ASSERT_TRUE(automation);
  // The value false came from the file through the import, and neither the failed update nor the
  // successful one has reset it to the default true.
  EXPECT_FALSE(automation->auto_dispatch_on_blocker_completion);
}

// ---- worker overlays ------------------------------------------------------------------------------------------------

TEST_F(ProjectSettingsTest, FirstOverlayUpdateCreatesThePrettyFile) {
  // With no settings file, reading an overlay gives an empty one rather than an error.
  auto none = get_worker_overlay("alpha", "agent", "dev");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(none->prompt);
  EXPECT_FALSE(none->updated_at);

  // The worker type is trimmed and lowercased, the worker's name is turned into the slug dev-bot,
  // and the prompt loses its outer spaces.
  auto set = update_worker_overlay("Alpha", " Agent ", "Dev Bot", std::string("  Be brief.  "));
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(set->project_slug, "alpha");
  EXPECT_EQ(set->worker_type, "agent");
  EXPECT_EQ(set->worker_slug, "dev-bot");
  EXPECT_EQ(set->prompt, "Be brief.");
  ASSERT_TRUE(set->updated_at);
  // Fixes the file byte for byte: two-space indentation, the order of the sections, empty and null
  // values written out, and no newline at the end. The time varies between runs, so it is taken
  // from the result.
  const std::string expected =
      "{\n"
      "  \"agentOverlays\": {\n"
      "    \"dev-bot\": {\n"
      "      \"prompt\": \"Be brief.\",\n"
      "      \"updatedAt\": \"" +
      *set->updated_at +
      "\"\n"
      "    }\n"
      "  },\n"
      "  \"roleOverlays\": {},\n"
      "  \"general\": {\n"
      "    \"taskSessionContextTemplate\": null,\n"
      "    \"autoDispatchOnBlockerCompletion\": true,\n"
      "    \"updatedAt\": null\n"
      "  }\n"
      "}";
  EXPECT_EQ(project_settings_read(settings_file()), expected);

  auto again = get_worker_overlay("alpha", "AGENT", "DEV-BOT");
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->prompt, "Be brief.");
  // Agents and roles have separate maps, so a role with the same slug does not see the agent's
  // prompt.
  auto role = get_worker_overlay("alpha", "role", "dev-bot");
  ASSERT_TRUE(role);
  EXPECT_FALSE(role->prompt);
}

TEST_F(ProjectSettingsTest, OverlayUpdatesKeepTheRestOfTheFile) {
  // Besides an overlay and a general section, the file has the key extra, which the settings do
  // not know.
  write_settings(R"({"agentOverlays": {"old": {"prompt": "x", "updatedAt": null}}, "extra": 1,
                     "general": {"taskSessionContextTemplate": "T", "autoDispatchOnBlockerCompletion": false,
                                 "updatedAt": "2025-01-01T00:00:00+00:00"}})");
  // A name without usable characters, such as !!!, gets the slug project. The blank prompt is
  // stored as absent, but the entry is still created and has an update time.
  auto blank = update_worker_overlay("alpha", "role", "!!!", std::string("   "));
  ASSERT_TRUE(blank) << blank.error().text;
  EXPECT_EQ(blank->worker_slug, "project");
  EXPECT_FALSE(blank->prompt);
  EXPECT_TRUE(blank->updated_at);

  // Reloading shows that adding a role overlay preserved the agent overlay and the general
  // section, with its time unchanged.
  auto settings = load_legacy_project_settings(root_, "alpha");
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->agent_overlays.at("old").prompt, "x");
  ASSERT_TRUE(settings->role_overlays.contains("project"));
  EXPECT_FALSE(settings->role_overlays.at("project").prompt);
  EXPECT_EQ(settings->general.task_session_context_template, "T");
  EXPECT_FALSE(settings->general.auto_dispatch_on_blocker_completion);
  EXPECT_EQ(settings->general.updated_at, "2025-01-01T00:00:00+00:00");
  // The file is rewritten from the known fields, so keys the settings do not model are dropped.
  EXPECT_EQ(project_settings_read(settings_file()).find("extra"), std::string::npos);
  // No temporary file is left beside the rewritten file.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings_file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ProjectSettingsTest, ABrokenSettingsFileStopsReadsAndUpdatesAndStaysUntouched) {
  // The first text is not JSON at all; the others parse but have a wrong type: null for a section,
  // null for a boolean, and a number for a prompt. All of them count as parse errors.
  for (const std::string broken :
       {"{ nope", R"({"general": null})", R"({"general": {"autoDispatchOnBlockerCompletion": null}})",
        R"({"agentOverlays": {"a": {"prompt": 3}}})"}) {
    write_settings(broken);
    auto got = get_worker_overlay("alpha", "agent", "a");
    ASSERT_FALSE(got) << broken;
    EXPECT_EQ(got.error().text.rfind("Unable to parse project settings " + settings_file().string() + ": ", 0), 0u);
    // An update has to read the whole file before rewriting it. Going on with defaults after a
    // failed read would erase what the user could still repair.
    auto set = update_worker_overlay("alpha", "agent", "a", std::string("p"));
    ASSERT_FALSE(set) << broken;
    EXPECT_EQ(project_settings_read(settings_file()), broken);
  }
  // The worker type is checked before the file is read.
  auto bad_type = update_worker_overlay("alpha", "user", "a", std::nullopt);
  ASSERT_FALSE(bad_type);
  // The file still holds the last broken text, so reading it first would have given the parse
  // error instead of this message.
  EXPECT_EQ(bad_type.error().text, "Worker type must be one of: agent, role.");
}

TEST_F(ProjectSettingsTest, NullTextsInTheSettingsFileReadAsAbsent) {
  // Null is accepted for texts, although a null boolean or section is refused. The missing boolean
  // takes its default, true.
  write_settings(R"({"roleOverlays": {"qa": {"prompt": null}}, "general": {"taskSessionContextTemplate": null}})");
  auto settings = load_legacy_project_settings(root_, "alpha");
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_FALSE(settings->role_overlays.at("qa").prompt);
  EXPECT_TRUE(settings->general.auto_dispatch_on_blocker_completion);
}

}  // namespace
}  // namespace tessellar::projects
