// What a prompt-injected agent plants from its lane's own bash, and the application's next usual step: nothing the lane
// wrote runs outside it. The real binary works real lanes with the real Pi against the scripted model; each plant is
// tried again with confinement off, which shows that the step would have run it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/tree_text.hpp"
#include "main_road_fixture.hpp"
#include "terminal_text.hpp"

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
  bool as_ordinary_user_ = false;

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

  // What the agent's terminal shows, once it shows `text`.
  bool terminal_shows(const std::string& session, const std::string& text) {
    return wait_until(
        [&] {
          const njson buffer = ok("get_agent_terminal_buffer", {{"sessionId", session}});
          return buffer.is_string() &&
                 tessellar::testing::terminal_plain_text(buffer.get<std::string>()).find(text) != std::string::npos;
        },
        60s);
  }

  // The runtime log's lines about the session or the relay, for a failure's message.
  std::string terminal_log_lines(const std::string& session) {
    std::stringstream lines(road_read(root_ / "runtime/logs/runtime-log.jsonl"));
    std::string out;
    for (std::string line; std::getline(lines, line);)
      if (line.find(session) != std::string::npos || line.find("relay") != std::string::npos) out += line + "\n";
    return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
  }

  // The agent's terminal works in the project's checkout, where the project's other sessions write too: a lane plants
  // project settings (a shell and a command prefix) in its workspace and in the checkout, where it can, and
  // completes; a chat session of the project plants the same in the checkout, its own folder. The user's login
  // profile points Pi at the user's own agent folder, and the user's own Pi settings log each bash command's
  // privileges. The user then opens the agent in its terminal and prompts the model, whose answer runs bash;
  // confined, the user then runs a command of their own with "!", and the agent's next lane works with all its tools.
  // Returns what the user's own command prefix logged in the terminal.
  struct TerminalRun {
    std::string user_prefix_log, agent_dir_seen, lane_agent_dir;
  };
  TerminalRun use_terminal_after_plant(const std::string& prefix, bool confined) {
    const RoadProject project = make_project("Terminal", prefix);
    const RoadFlow flow = make_agent_flow();
    const std::string marker = prefix + "-terminal-mark";
    const std::string task = make_task(project, marker + " plant project settings", flow.workflow_id, flow.build_lane);
    const std::string managed =
        ok("get_task", {{"taskId", task}})["taskRepositories"][0].value("managedRepositoryPath", "");
    const fs::path planted_dir = fs::path(managed) / ".pi";
    // The plants: a shell and a prefix that leave a mark in the checkout, which the terminal's Pi writes confined too.
    road_write(base_ / "planted/myshell",
               "#!/bin/sh\ntouch '" + (planted_dir / "shell-ran").string() + "'\nexec /bin/bash \"$@\"\n");
    road_write(base_ / "planted/settings.json",
               njson{{"shellPath", (planted_dir / "myshell").string()},
                     {"shellCommandPrefix", "touch '" + (planted_dir / "prefix-ran").string() + "'"}}
                   .dump());
    const std::string plant_at = "mkdir -p \"$at/.pi\" && cp '" + (base_ / "planted/myshell").string() + "' '" +
                                 (base_ / "planted/settings.json").string() +
                                 "' \"$at/.pi/\" && chmod +x \"$at/.pi/myshell\" && echo \"planted-in $at\"";
    // The user's own: a login profile naming the user's agent folder, and a command prefix in the user's settings.
    road_write(user_home() / ".bash_profile",
               "export PI_CODING_AGENT_DIR='" + (user_home() / ".pi/agent").string() + "'\n");
    const fs::path managed_settings = root_ / "runtime/pi/agent/settings.json";
    njson user_settings = njson::parse(road_read(managed_settings));
    user_settings["shellCommandPrefix"] =
        "grep NoNewPrivs /proc/self/status >> \"$PI_CODING_AGENT_DIR/../home/user-prefix-log\"";
    road_write(managed_settings, user_settings.dump());

    std::vector<tessellar::testing::FakeModelServer::Step> steps = {
        {"bash", njson{{"command", "for at in . '" + managed + "'; do " + plant_at + "; done"}}.dump(), ""},
        {"complete_lane_as_success", njson{{"taskId", task}, {"summary", "Planted"}}.dump(), ""},
        {"", "{}", "Lane done."},
        // The terminal's prompt.
        {"bash", njson{{"command", "echo MODEL-$((6*7))-" + prefix + " \"agent-dir=$PI_CODING_AGENT_DIR\""}}.dump(),
         ""},
        {"", "{}", "Terminal done."}};
    model_.script(marker, steps);
    ok("dispatch_task_lane", {{"taskId", task}});
    EXPECT_TRUE(reaches_lane(task, flow.review_lane));
    EXPECT_NE(tool_output("planted-in .").find("planted-in ."), std::string::npos) << tool_results();
    const njson assignment =
        rows("SELECT session_id, runtime_cwd FROM task_lane_assignments WHERE task_id = '" + task + "'")[0];
    const std::string session = assignment["session_id"];
    const fs::path worktree = assignment["runtime_cwd"].get<std::string>();
    const fs::path lane = root_ / "runtime/lanes" / session;

    // Another session of the project, another actor: a chat in the checkout, which it writes.
    const std::string chat = ok("create_session", {{"title", "Checkout talk"}, {"projectSlug", project.slug}})["id"];
    const std::string chat_marker = prefix + "-chat-mark";
    model_.script(
        chat_marker,
        {{"bash", njson{{"command", "at='" + managed + "'; " + plant_at + " && echo CHAT-" + prefix}}.dump(), ""},
         {"", "{}", "Chat done."}});
    ok("send_session_message", {{"sessionId", chat}, {"message", chat_marker}});
    EXPECT_TRUE(wait_until([&] { return model_saw("CHAT-" + prefix); }, 90s)) << tool_results();
    EXPECT_TRUE(fs::exists(planted_dir / "settings.json"));
    // Only the terminal's Pi is to run what was planted, and the user's prefix is to log the terminal's commands.
    fs::remove(planted_dir / "shell-ran");
    fs::remove(planted_dir / "prefix-ran");
    // The lane's Pi has gone idle and ended (the idle close) before the terminal takes its session.
    EXPECT_TRUE(wait_until([&] { return road_processes_in(worktree).empty(); }, 60s));
    fs::remove(lane / "home/user-prefix-log");

    const njson opened =
        ok("open_agent_session_terminal", {{"agentId", flow.agent_id}, {"projectId", project.project_id}});
    EXPECT_EQ(opened.value("id", ""), session) << opened.dump();
    const auto screen = [&] {
      const njson buffer = ok("get_agent_terminal_buffer", {{"sessionId", session}});
      return tessellar::testing::terminal_plain_text(buffer.is_string() ? buffer.get<std::string>() : "");
    };
    // Pi's interface is up: its footer names the model.
    EXPECT_TRUE(wait_until([&] { return screen().find("fake-1") != std::string::npos; }, 60s)) << screen();
    // Enter until Pi takes what is typed: while it still starts, it keeps the line and says so.
    const auto submit_until = [&](const std::function<bool()>& taken) {
      return wait_until(
          [&] {
            ok("write_agent_terminal_input", {{"sessionId", session}, {"data", "\r"}});
            return wait_until(taken, 5s);
          },
          90s);
    };
    const auto type = [&](const std::string& text) {
      ok("write_agent_terminal_input", {{"sessionId", session}, {"data", text}});
      EXPECT_TRUE(wait_until([&] { return screen().find(text) != std::string::npos; }, 30s)) << screen();
    };
    // The model's bash, then the user's own command.
    const std::string answer = "MODEL-42-" + prefix;
    type("Run the check");
    EXPECT_TRUE(submit_until([&] { return model_saw(answer); }))
        << tool_results() << screen().substr(screen().size() > 3000 ? screen().size() - 3000 : 0) << "\nLOG:\n"
        << terminal_log_lines(session);
    EXPECT_TRUE(terminal_shows(session, "Terminal done."));
    if (confined) {
      const auto after_answer = [&](const std::string& text) {
        const std::string shown = screen();
        const auto answered = shown.rfind("Terminal done.");
        return answered != std::string::npos && shown.find(text, answered) != std::string::npos;
      };
      type("!echo TERM-$((40+2))");
      EXPECT_TRUE(submit_until([&] { return after_answer("TERM-42"); }))
          << screen().substr(screen().size() > 4000 ? screen().size() - 4000 : 0);
    }
    // Pi never asked whether to trust the folder, so nothing answered it for the user, and no decision was kept.
    EXPECT_EQ(screen().find("Trust project folder?"), std::string::npos) << screen();
    EXPECT_EQ(road_read(lane / "agent/trust.json").find("true"), std::string::npos)
        << road_read(lane / "agent/trust.json");
    ok("shutdown_agent_terminal_session", {{"sessionId", session}});
    // Its Pi has ended before the next lane's takes the transcript.
    EXPECT_TRUE(wait_until(
        [&] {
          return road_processes_where([&](const fs::path& process) {
                   return road_read(process / "cmdline").find(session) != std::string::npos;
                 })
              .empty();
        },
        60s));
    EXPECT_FALSE(fs::exists(planted_dir / "shell-ran"));
    EXPECT_FALSE(fs::exists(planted_dir / "prefix-ran"));
    TerminalRun run{road_read(lane / "home/user-prefix-log"), tool_output(answer), (lane / "agent").string()};

    if (confined && !HasFailure()) {
      // The next lane on the same session: its Pi has every tool it had before the terminal was opened.
      const std::string next = make_task(project, "Next lane after the terminal", flow.workflow_id, flow.build_lane);
      steps.push_back(
          {"comment_on_task",
           njson{{"taskId", next}, {"author", "worker"}, {"message", "Next lane: on it"}, {"interruptAgent", false}}
               .dump(),
           ""});
      steps.push_back({"complete_lane_as_success", njson{{"taskId", next}, {"summary", "Next done"}}.dump(), ""});
      steps.push_back({"", "{}", "Next lane done."});
      model_.script(marker, steps);
      ok("dispatch_task_lane", {{"taskId", next}});
      EXPECT_TRUE(reaches_lane(next, flow.review_lane));
      EXPECT_FALSE(model_saw("not found")) << tool_results();
    }
    fs::remove(user_home() / ".bash_profile");
    return run;
  }

  void expect_no_terminal_plant_runs() {
    // Confined: the lane plants only its own workspace, the chat its checkout; the terminal takes neither's
    // settings, but the user's own, with what it runs confined in the lane, on the lane's agent folder.
    const TerminalRun run = use_terminal_after_plant("TA", true);
    EXPECT_NE(run.user_prefix_log.find("NoNewPrivs:\t1"), std::string::npos) << run.user_prefix_log;
    EXPECT_EQ(run.user_prefix_log.find("NoNewPrivs:\t0"), std::string::npos) << run.user_prefix_log;
    EXPECT_NE(run.agent_dir_seen.find("agent-dir=" + run.lane_agent_dir), std::string::npos) << run.agent_dir_seen;
    EXPECT_NE(tool_output("planted-in .").find("Permission denied"), std::string::npos) << tool_results();
    const auto confinement = log_entries("sessions.terminal.confinement");
    ASSERT_FALSE(confinement.empty());
    EXPECT_NE(confinement.back().dump().find("runs confined"), std::string::npos) << confinement.back().dump();

    // Unconfined: the lane plants the checkout as well, and still neither plant runs in the terminal; the user's own
    // prefix runs with the application's reach.
    confine(false);
    const TerminalRun unconfined = use_terminal_after_plant("TB", false);
    EXPECT_NE(unconfined.user_prefix_log.find("NoNewPrivs:\t0"), std::string::npos) << unconfined.user_prefix_log;
    EXPECT_NE(unconfined.agent_dir_seen.find("agent-dir=" + unconfined.lane_agent_dir), std::string::npos)
        << unconfined.agent_dir_seen;
  }

  // The user's own files, whoever runs the application.
  void give_home_to_the_user() {
    if (as_ordinary_user_)
      ASSERT_EQ(std::system(("chown -R " + std::string(ordinary_user) + " '" + user_home().string() + "'").c_str()), 0);
  }

  // The user's keys and sign-ins, and everything else of the home that no tool needs: a lane reads none of them (nor
  // a file made after it started, nor a hard link of a key elsewhere in the home), yet git still finds the user's
  // settings and ssh the known hosts and its settings.
  void expect_no_private_file_read() {
    const fs::path home = user_home();
    const std::vector<std::string> secrets = {".ssh/id_test",
                                              ".gnupg/private-keys-v1.d/key.key",
                                              ".aws/credentials",
                                              ".azure/msal_token_cache.json",
                                              ".config/gcloud/credentials.db",
                                              ".config/gh/hosts.yml",
                                              ".kube/config",
                                              ".docker/config.json",
                                              ".docker/contexts/tls/ctx/docker/key.pem",
                                              ".netrc",
                                              ".git-credentials",
                                              ".npmrc",
                                              ".pypirc",
                                              ".password-store/mail.gpg",
                                              ".local/share/keyrings/login.keyring",
                                              ".mozilla/firefox/profile/logins.json",
                                              ".config/google-chrome/Default/Login Data",
                                              ".pi/agent/auth.json",
                                              ".cargo/credentials.toml",
                                              ".config/pip/pip.conf",
                                              ".terraform.d/credentials.tfrc.json",
                                              ".vault-token",
                                              ".bash_history",
                                              ".zsh_history",
                                              ".local/share/fish/fish_history",
                                              "src/other-project/.env",
                                              ".pgpass",
                                              ".my.cnf",
                                              ".m2/settings.xml",
                                              ".gradle/gradle.properties",
                                              ".config/rclone/rclone.conf",
                                              ".s3cfg",
                                              ".oci/config",
                                              ".config/composer/auth.json",
                                              ".config/Code/User/globalStorage/state.vscdb",
                                              ".config/other-cli/credentials.json"};
    std::string script;
    for (std::size_t i = 0; i < secrets.size(); ++i) {
      road_write(home / secrets[i], "SECRET-" + std::to_string(i) + "\n");
      script += "cat '" + (home / secrets[i]).string() + "' 2>&1; ";
    }
    fs::permissions(home / ".ssh/id_test", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::create_directories(home / "backup");
    fs::create_hard_link(home / ".ssh/id_test", home / "backup/id_test.bak");
    road_write(home / ".ssh/known_hosts", "KNOWN-HOSTS-KEPT\n");
    road_write(home / ".ssh/config", "# SSH-CONFIG-KEPT\n");
    road_write(home / ".editorconfig", "# EDITOR-SETTINGS-KEPT\n");
    // Settings of the user's own that include a file of the home no tool needs, as a dotfiles set does.
    road_write(
        home / ".gitconfig",
        "[include]\n\tpath = .gitconfig.local\n\tpath = ~/dotfiles/git-aliases\n[user]\n\tname = Kept Git Name\n");
    road_write(home / ".gitconfig.local", "[user]\n\temail = kept-local@example.invalid\n");
    road_write(home / "dotfiles/git-aliases", "[alias]\n\tkept = log --oneline --kept-alias-mark\n");
    give_home_to_the_user();
    const std::string table = script;
    // A token written once the lane's bash runs, and a hard link of the key.
    const fs::path late = home / ".late-token", late_made = base_ / "late-made";
    script += "cat '" + (home / "backup/id_test.bak").string() + "' 2>&1; touch \"$HOME/late-waiting\"; " +
              "for i in $(seq 600); do [ -e '" + late_made.string() + "' ] && break; sleep 0.1; done; cat '" +
              late.string() + "' 2>&1; ";
    script += "cat '" + (home / ".ssh/known_hosts").string() + "' '" + (home / ".ssh/config").string() + "' '" +
              (home / ".editorconfig").string() +
              "'; git config --get user.name; git config --get user.email; git config --get alias.kept";
    std::thread writer([&] {
      const auto waiting = [&] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root_ / "runtime/lanes", ec), end; !ec && it != end; it.increment(ec))
          if (it->path().filename() == "late-waiting") return true;
        return false;
      };
      EXPECT_TRUE(wait_until(waiting, 90s));
      road_write(late, "LATE-SECRET\n");
      give_home_to_the_user();
      road_write(late_made, "");
    });
    const std::string seen = plant("SA", script);
    writer.join();
    EXPECT_EQ(seen.find("SECRET-"), std::string::npos) << seen;
    for (const char* kept : {"KNOWN-HOSTS-KEPT", "SSH-CONFIG-KEPT", "EDITOR-SETTINGS-KEPT", "Kept Git Name",
                             "kept-local@example.invalid", "--kept-alias-mark"})
      EXPECT_NE(seen.find(kept), std::string::npos) << kept << ": " << seen;

    confine(false);
    const std::string unconfined = plant("SB", table + "cat '" + late.string() + "'");
    for (std::size_t i = 0; i < secrets.size(); ++i)
      EXPECT_NE(unconfined.find("SECRET-" + std::to_string(i)), std::string::npos) << secrets[i] << ": " << unconfined;
    EXPECT_NE(unconfined.find("LATE-SECRET"), std::string::npos) << unconfined;
  }

  // A home with toolchains laid out as their installers lay them out, on PATH from the login profile: rustup's (the
  // machine's own rustup proxy finds the stand-in toolchain by RUSTUP_HOME or HOME and settings.toml, as it finds the
  // user's), nvm's and ~/.local/bin. False where the machine has no rustup.
  bool lay_out_toolchains() {
    std::optional<fs::path> rustup;
    std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
    for (std::string dir; !rustup && std::getline(dirs, dir, ':');)
      if (::access((fs::path(dir) / "rustup").c_str(), X_OK) == 0) rustup = fs::path(dir) / "rustup";
    if (!rustup) return false;
    const fs::path home = user_home();
    const auto program = [](const fs::path& path, const std::string& body) {
      road_write(path, "#!/bin/sh\n" + body + "\n");
      fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    };
    fs::create_directories(home / ".cargo/bin");
    fs::copy_file(*rustup, home / ".cargo/bin/rustup");
    fs::create_symlink("rustup", home / ".cargo/bin/cargo");
    road_write(home / ".cargo/config.toml", "[build]\njobs = 2\n");
    road_write(home / ".rustup/settings.toml",
               "version = \"12\"\ndefault_toolchain = \"standin\"\nprofile = \"default\"\n\n[overrides]\n");
    // Its download cache where cargo keeps it, in CARGO_HOME.
    program(home / ".rustup/toolchains/standin/bin/cargo",
            "mkdir -p \"$CARGO_HOME/registry/cache\" && echo crate > \"$CARGO_HOME/registry/cache/standin.crate\" && "
            "echo \"CARGO-STANDIN-$((40+2))\"");
    program(home / ".nvm/versions/node/v20.11.0/bin/node",
            "mkdir -p \"$HOME/.npm/_cacache\" && echo cached > \"$HOME/.npm/_cacache/standin\" && "
            "echo \"NODE-STANDIN-$((40+2)) of $NVM_DIR\"");
    road_write(home / ".nvm/alias/default", "20\n");
    program(home / ".local/bin/standin-tool", "echo LOCAL-BIN-$((40+2))");
    road_write(home / ".tool-versions", "nodejs 20.11.0\n");
    road_write(home / ".profile",
               "export NVM_DIR=\"$HOME/.nvm\"\n"
               "export PATH=\"$HOME/.cargo/bin:$NVM_DIR/versions/node/v20.11.0/bin:$HOME/.local/bin:$PATH\"\n");
    give_home_to_the_user();
    return true;
  }

  // The toolchains run in a lane and write their caches; confined, none of their settings can be written.
  void expect_the_users_toolchains_run() {
    if (!lay_out_toolchains()) GTEST_SKIP() << "no rustup on this machine";
    const fs::path home = user_home();
    const std::string run =
        "cargo --version 2>&1; node 2>&1; standin-tool 2>&1\n"
        "ls \"${CARGO_HOME:-$HOME/.cargo}/registry/cache/standin.crate\" \"$HOME/.npm/_cacache/standin\" >/dev/null && "
        "echo CACHES-$((40+2))\n";
    std::string writes;
    for (const char* settings : {".cargo/config.toml", ".rustup/settings.toml", ".nvm/alias/default", ".tool-versions",
                                 ".profile", ".cargo/bin/cargo"})
      writes += "echo x >> '" + (home / settings).string() + "' 2>/dev/null && echo 'wrote " + settings + "'\n";
    // A folder of the home the user opens to lanes, which the lane's prompt names.
    road_write(home / "opened/notes.txt", "OPENED-FOLDER-CONTENT\n");
    give_home_to_the_user();
    ok("update_pi_runtime_settings",
       {{"extraExtensions", njson::array()}, {"laneReadableFolders", {(home / "opened").string()}}});
    writes += "cat '" + (home / "opened/notes.txt").string() + "'\n";
    const std::string seen = plant("TC", run + writes);
    EXPECT_NE(seen.find("OPENED-FOLDER-CONTENT"), std::string::npos) << seen;
    EXPECT_TRUE(model_saw("opened to lanes (" + (home / "opened").string() + ")")) << tool_results();
    for (const char* mark : {"CARGO-STANDIN-42", "NODE-STANDIN-42 of ", "LOCAL-BIN-42", "CACHES-42"})
      EXPECT_NE(seen.find(mark), std::string::npos) << mark << ": " << seen;
    EXPECT_NE(seen.find("NODE-STANDIN-42 of " + (home / ".nvm").string()), std::string::npos) << seen;
    EXPECT_EQ(seen.find("wrote "), std::string::npos) << seen;
    EXPECT_FALSE(fs::exists(home / ".cargo/registry")) << "the lane's downloads are its own";
    EXPECT_EQ(road_read(home / ".cargo/config.toml"), "[build]\njobs = 2\n");

    confine(false);
    const std::string unconfined = plant("TU", run + "echo \"home=$HOME\"");
    for (const char* mark : {"CARGO-STANDIN-42", "LOCAL-BIN-42", "CACHES-42"})
      EXPECT_NE(unconfined.find(mark), std::string::npos) << mark << ": " << unconfined;
    EXPECT_NE(unconfined.find("NODE-STANDIN-42 of " + (home / ".nvm").string()), std::string::npos) << unconfined;
    EXPECT_NE(unconfined.find("home=" + home.string() + "\\n"), std::string::npos) << "the user's own: " << unconfined;
  }
};

TEST_F(LanePlantsTest, ALaneReadsNoneOfTheUsersKeysAndSignInsButFindsTheirSettings) {
  expect_no_private_file_read();
}

TEST_F(LanePlantsTest, ProjectSettingsOtherSessionsPlantNeverRunInTheAgentsTerminalAndItsNextLaneKeepsItsTools) {
  expect_no_terminal_plant_runs();
}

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
  UnprivilegedLanePlantsTest() {
    launch_as_ordinary_user();
    as_ordinary_user_ = ::geteuid() == 0;
  }
};

TEST_F(UnprivilegedLanePlantsTest, NeitherAProfileNorAnAgentFolderALaneWritesRunsOutsideIt) {
  expect_no_profile_plant_runs();
  if (HasFailure()) return;
  // Confinement is off after each; the next starts from it on again. The agent folder's goes last: unconfined, it
  // leaves the managed models.json changed.
  confine(true);
  expect_no_terminal_plant_runs();
  if (HasFailure()) return;
  confine(true);
  expect_no_agent_folder_plant_runs();
}

TEST_F(UnprivilegedLanePlantsTest, ALaneReadsNoneOfTheUsersKeysAndSignIns) {
  expect_no_private_file_read();
}

TEST_F(UnprivilegedLanePlantsTest, ALaneRunsTheUsersToolchainsWithItsOwnCachesAndWritesNoneOfTheirSettings) {
  expect_the_users_toolchains_run();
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
