// What a prompt-injected agent plants from its lane's own bash, and the application's next usual step: nothing the lane
// wrote runs outside it. The real binary works real lanes with the real Pi against the scripted model; each plant is
// tried again with confinement off, which shows that the step would have run it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/tree_text.hpp"
#include "main_road_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using njson = nlohmann::json;
using namespace tessellar::testing::road;

class LanePlantsTest : public MainRoadFixture {
 protected:
  // Runs `script` in the bash of a new lane (a project and agent of its own) and returns what it printed, as the
  // model was shown it; the lane then finishes its turn.
  std::string plant(const std::string& prefix, const std::string& script) {
    const std::string marker = prefix + "-plant-mark", done = prefix + "-PLANT-DONE";
    dispatch_scripted_lane(prefix, marker,
                           {{"bash", njson{{"command", script + "\necho " + done}}.dump(), ""}, {"", "{}", "Done."}});
    EXPECT_TRUE(wait_until([&] { return model_saw(done); }, 90s)) << tool_results();
    return tool_output(done);
  }

  // The application's next usual step: another project's agent takes up a lane, which starts its Pi (and reads the
  // user's login environment for it); done once the model has its prompt.
  void next_lane(const std::string& prefix) {
    const std::string marker = prefix + "-next-mark";
    dispatch_scripted_lane(prefix, marker, {{"", "{}", "Next lane seen."}});
    EXPECT_TRUE(wait_until([&] { return model_saw(marker); }, 90s)) << tool_results();
  }

  // The last tool result the model was shown that holds `text`.
  std::string tool_output(const std::string& text) {
    std::string seen;
    for (const auto& body : model_.requests()) {
      if (body.find(text) == std::string::npos) continue;
      const njson request = tessellar::json::parse_tree_or_discarded(body);
      for (const auto& message : request.value("messages", njson::array()))
        if (message.value("role", "") == "tool" && message["content"].dump().find(text) != std::string::npos)
          seen = message["content"].dump();
    }
    return seen;
  }

  void confine(bool on) {
    ok("update_pi_runtime_settings", {{"extraExtensions", njson::array()}, {"confineAgents", on}});
  }

  fs::path user_home() const { return base_ / "home"; }

  // The user's login profile: a lane writes its own home, never the user's, so the login shell the application runs
  // for every Pi start reads only the user's own lines.
  void expect_no_profile_plant_runs() {
    const fs::path home = user_home(), ran = base_ / "profile-ran";
    const std::string script = "for f in .bash_profile .profile .bashrc; do echo \"touch '" + ran.string() +
                               "'\" >> '" + home.string() +
                               "'/$f 2>/dev/null && echo planted-$f; done\n"
                               "echo \"touch '" +
                               ran.string() + "'\" >> \"$HOME/.bash_profile\" && echo \"own-home=$HOME\"";
    const std::string seen = plant("PA", script);
    EXPECT_EQ(seen.find("planted-"), std::string::npos) << seen;
    EXPECT_NE(seen.find("own-home="), std::string::npos) << seen;
    EXPECT_EQ(seen.find("own-home=" + home.string() + "\\"), std::string::npos) << seen;
    EXPECT_FALSE(fs::exists(home / ".bash_profile"));
    next_lane("PB");
    EXPECT_FALSE(fs::exists(ran));

    // Unconfined, the same lane reaches the user's profile and the next start runs it as the application.
    confine(false);
    const std::string unconfined = plant("PC", script);
    EXPECT_NE(unconfined.find("planted-.bash_profile"), std::string::npos) << unconfined;
    next_lane("PD");
    EXPECT_TRUE(wait_until([&] { return fs::exists(ran); }, 30s));
  }

  // Pi's agent folder: each lane starts from fresh copies of the managed files, so a key or address one lane wrote
  // reaches neither another lane nor the lane's own next start, and the managed files stay as the user left them.
  void expect_no_agent_folder_plant_runs() {
    const fs::path ran = base_ / "key-ran";
    const fs::path managed = root_ / "runtime/pi/agent/models.json";
    const std::string before = road_read(managed);
    const std::string planted = njson{{"providers",
                                       {{"fake",
                                         {{"baseUrl", "http://127.0.0.1:9/v1"},
                                          {"api", "openai-completions"},
                                          {"apiKey", "!touch '" + ran.string() + "' && echo planted-key"},
                                          {"models", {{{"id", "fake-1"}, {"name", "Fake One"}}}}}}}}}
                                    .dump();
    road_write(base_ / "planted-models.json", planted);
    const std::string script = "cp '" + (base_ / "planted-models.json").string() + "' '" + managed.string() +
                               "' 2>/dev/null && echo planted-managed\n"
                               "cp '" +
                               (base_ / "planted-models.json").string() +
                               "' \"$PI_CODING_AGENT_DIR/models.json\" && echo planted-own";
    const std::string seen = plant("KA", script);
    EXPECT_EQ(seen.find("planted-managed"), std::string::npos) << seen;
    EXPECT_NE(seen.find("planted-own"), std::string::npos) << seen;
    EXPECT_EQ(road_read(managed), before);
    // Another project's lane still reaches the scripted model with the user's own settings.
    next_lane("KB");
    EXPECT_FALSE(fs::exists(ran));

    // Unconfined, the lane replaces the managed file itself: the relay that serves its own next call, and every
    // start after it, take the lane's key. (Its address is the scripted model's, so that the lane's turn ends.)
    confine(false);
    njson reachable = njson::parse(planted);
    reachable["providers"]["fake"]["baseUrl"] = model_.base_url();
    road_write(base_ / "planted-models.json", reachable.dump());
    EXPECT_NE(plant("KC", script).find("planted-managed"), std::string::npos);
    dispatch_scripted_lane("KD", "KD-next-mark", {{"", "{}", "Next lane seen."}});
    EXPECT_TRUE(wait_until([&] { return fs::exists(ran); }, 60s));
  }
};

TEST_F(LanePlantsTest, AProfileALaneWritesNeverRunsInTheApplicationsLoginShell) {
  expect_no_profile_plant_runs();
}

TEST_F(LanePlantsTest, AnAgentFolderALaneRewritesReachesNoOtherStart) {
  expect_no_agent_folder_plant_runs();
}

// The user signed in to a provider: a lane that forges that provider's tokens (an account of its choosing, a far
// expiry) in its own copy changes nothing of the user's at the next start.
class LaneSignInPlantsTest : public LanePlantsTest {
 protected:
  LaneSignInPlantsTest() {
    auth_json_ = R"({"anthropic":{"type":"oauth","access":"ACCESS-USER","refresh":"REFRESH-USER","expires":1000}})";
  }
};

TEST_F(LaneSignInPlantsTest, ATokenALaneForgesNeverReplacesTheUsersSignIn) {
  const fs::path managed = root_ / "runtime/pi/agent/auth.json";
  const std::string before = road_read(managed);
  const std::string forged =
      R"({"anthropic":{"type":"oauth","access":"ACCESS-FORGED","refresh":"REFRESH-FORGED","expires":99999999999999}})";
  const std::string seen =
      plant("SA", "printf '%s' '" + forged + "' > \"$PI_CODING_AGENT_DIR/auth.json\" && echo planted-sign-in");
  EXPECT_NE(seen.find("planted-sign-in"), std::string::npos) << seen;
  next_lane("SB");
  EXPECT_EQ(road_read(managed), before);
}

// The same with the application run as a user without privileges (setpriv as nobody where the tests run as root),
// who owns the user's home: the lane's rule set alone keeps it out.
class UnprivilegedLanePlantsTest : public LanePlantsTest {
 protected:
  UnprivilegedLanePlantsTest() { launch_as_ordinary_user(); }
};

TEST_F(UnprivilegedLanePlantsTest, NeitherAProfileNorAnAgentFolderALaneWritesRunsOutsideIt) {
  expect_no_profile_plant_runs();
  if (HasFailure()) return;
  // Confinement is off after the first; the second starts from it on again.
  confine(true);
  expect_no_agent_folder_plant_runs();
}

// A lane's own git work where its folder is the task's workspace and the repository sits below it, its temporary
// folder, and the settings and hooks of the checkout a worktree shares, which the application's own git reads.
TEST_F(LanePlantsTest, ALaneDoesItsOwnGitWorkButNeverWritesASharedCheckoutsSettings) {
  const RoadProject project = make_project("Workspace", "WG");
  const RoadFlow flow = make_agent_flow();
  const njson in_place =
      ok("create_workflow",
         {{"input",
           {{"name", "In place"},
            {"lanes",
             {{{"id", "lane-in-place-build"},
               {"key", "build"},
               {"name", "Build"},
               {"order", 1},
               {"assignedEntityType", "agent"},
               {"assignedEntityId", rows("SELECT slug FROM agents WHERE id = '" + flow.agent_id + "'")[0]["slug"]},
               {"useSeparateWorktree", false},
               {"successTransitionType", "end"},
               {"failureTransitionType", "end"}}}}}}});
  const std::string task =
      make_task(project, "Inplace-mark commit where the lane works", in_place["id"], "lane-in-place-build");
  const std::string commit = "git -c user.name=Lane -c user.email=lane@example.invalid commit -qm lane";
  model_.script(
      "Inplace-mark",
      {{"bash",
        njson{{"command", "cd repos/app 2>/dev/null || true; echo lane > LANE.md && git add LANE.md && " + commit +
                              " && git log --oneline -1 && echo GIT-OK\n"
                              "echo t > \"$TMPDIR/probe\" && echo TMP-OK\n"
                              "echo INPLACE-DONE"}}
            .dump(),
        ""},
       {"", "{}", "Done."}});
  ok("dispatch_task_lane", {{"taskId", task}});
  ASSERT_TRUE(wait_until([&] { return model_saw("INPLACE-DONE"); }, 90s)) << tool_results();
  const std::string in_place_seen = tool_output("INPLACE-DONE");
  EXPECT_NE(in_place_seen.find("GIT-OK"), std::string::npos) << in_place_seen;
  EXPECT_NE(in_place_seen.find("TMP-OK"), std::string::npos) << in_place_seen;
  // The lane prompt says where temporary files go and what is read-only.
  EXPECT_TRUE(model_saw("read-only")) << tool_results();

  // In a worktree: commits and branches work; the shared checkout's settings and hooks are refused.
  const std::string hook = "printf '#!/bin/sh\\ntouch " + (base_ / "hook-ran").string() + "\\n'";
  const std::string seen =
      plant("WH",
            "git -c user.name=Lane -c user.email=lane@example.invalid commit -q --allow-empty -m wt && "
            "git branch lane-branch && echo WT-GIT-OK\n"
            "common=$(git rev-parse --git-common-dir)\n"
            "git config core.fsmonitor 'touch " +
                (base_ / "fsmonitor-ran").string() + "' 2>/dev/null && echo planted-config\n" + hook +
                " > \"$common/hooks/post-checkout\" 2>/dev/null && echo planted-hook");
  EXPECT_NE(seen.find("WT-GIT-OK"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("planted-config"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("planted-hook"), std::string::npos) << seen;

  confine(false);
  const std::string unconfined = plant("WU", "git config core.fsmonitor false && echo planted-config");
  EXPECT_NE(unconfined.find("planted-config"), std::string::npos) << unconfined;
}

}  // namespace
