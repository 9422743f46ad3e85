/*
 * Runs Pi OAuth sign-ins from start to end. start_flow launches a helper process, a background
 * reader turns the JSON lines it prints into the state of one flow slot, and events and log
 * entries report the changes. Tests replace parts of this chain: SignInSources for providers and
 * runtime, a folder of small JavaScript modules for the Pi package, or a shell script for Node.
 * Because the reader runs beside the test, a test waits for a state or for the reader's end before
 * it checks anything. Further tests drive the helper script and its line protocol alone, and the
 * last two use the real Pi modules with the network cut off.
 */
#include "harness/sign_in_flows.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.hpp"
#include "core/tessellar_paths.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/wait.hpp"
#include "harness/sign_in_helper.hpp"
#include "platform/files.hpp"
#include "platform/open_url.hpp"
#include "platform/process.hpp"
#include "records/diagnostics.hpp"

namespace tessellar::harness {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::PiOAuthFlowState;

// Stand-ins for the pinned Pi's model runtime and credential modules: each provider id plays one course of a login.
constexpr std::string_view fake_runtime_module = R"js(
import { writeFileSync } from "node:fs";
export const ModelRuntime = { async create(options) { return {
async getAuth(provider, overrides) {
  if (provider === "fail") throw new Error("OAuth refresh failed for fail", { cause: new Error("token revoked") });
  writeFileSync(process.env.PI_CODING_AGENT_DIR + "/refreshed", provider + " " + overrides.minOAuthValidityMs);
},
async login(provider, type, io) {
  if (!options.credentials || type !== "oauth") throw new Error("bad login call");
  if (provider === "ok") { io.notify({ type: "progress", message: "working" }); return {}; }
  if (provider === "fail") throw new Error("boom");
  if (provider === "selfcancel") throw new Error("Login cancelled");
  if (provider === "prompt") {
    io.notify({ type: "auth_url", url: process.env.FAKE_AUTH_URL, instructions: "Visit the page\nEnter code:  AB-12 " });
    const value = await io.prompt({ type: "text", message: "Code?", placeholder: "code" });
    throw new Error("got:" + JSON.stringify(value));
  }
  await new Promise(() => {});
} }; } };
)js";
constexpr std::string_view fake_auth_module = "export const AuthStorage = { create() { return {}; } };\n";

// The stream closes at the end of its statement, before the mode changes and before anyone runs
// the file. Linux refuses to execute a file that is still open for writing.
void write_file(const fs::path& path, std::string_view text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// These two places inside a package are where the helper finds its modules, and they are also the
// files the packaged manifest below has to list.
void write_fake_modules(const fs::path& package) {
  write_file(package / "dist/core/model-runtime.js", fake_runtime_module);
  write_file(package / "dist/core/auth-storage.js", fake_auth_module);
}

// The display name differs from the id so that a message shows which of the two it uses. Absent
// methods mean that the provider offers none of its own.
records::PiProviderSetupSummary provider(std::string id, std::vector<std::string> modes,
                                         std::optional<std::vector<records::PiProviderAuthMethodSummary>> methods) {
  records::PiProviderSetupSummary summary;
  summary.id = id;
  summary.name = "Name of " + id;
  summary.auth_modes = std::move(modes);
  summary.oauth_methods = std::move(methods);
  return summary;
}

class SignInFlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("sign-in-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    env_.set("TESSELLAR_STORAGE_ROOT", (root_ / "store").string());
    package_ = root_ / "package";
    write_file(package_ / "package.json", R"({"type":"module"})");
    write_fake_modules(package_);
    env_.set("TESSELLAR_PI_PACKAGE_DIR", package_.string());
    env_.set("TESSELLAR_NODE_EXECUTABLE", "node");
    // The state value in the address is a marker: a later test searches the logs for it.
    env_.set("FAKE_AUTH_URL", "https://example.test/auth?state=s3cr3t");
    state_ = std::make_unique<core::AppState>(nullptr, root_ / "store");
    // Events can arrive from the reader while the test thread looks at the list, so both sides
    // take the lock. One event is kept as "name detail", which lets tests compare a whole line.
    app_ = std::make_unique<core::AppHandle>(*state_, [this](auto, std::string_view name, std::string_view detail) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::string(name) + " " + std::string(detail));
      return true;
    });
    const records::PiProviderAuthMethodSummary browser{"browser_oauth", "Browser sign-in", "browser", true};
    const records::PiProviderAuthMethodSummary device{"device_code", "Device code auth", "device_code", false};
    for (const char* id : {"ok", "fail", "selfcancel", "hang"}) {
      setup_.available_providers.push_back(provider(id, {"oauth"}, std::vector{browser}));
    }
    // Two methods on one provider let the tests choose between the device code and the browser
    // step. The two providers after it lack OAuth altogether, or lack methods for it.
    setup_.available_providers.push_back(provider("prompt", {"api_key", "oauth"}, std::vector{device, browser}));
    setup_.available_providers.push_back(provider("apikey", {"api_key"}, std::nullopt));
    setup_.available_providers.push_back(provider("nomethods", {"oauth"}, std::nullopt));
    runtime_.source = "override";
    // No file is created here; flows start all the same because TESSELLAR_PI_PACKAGE_DIR already
    // names the package.
    runtime_.executable_path = root_ / "bin" / "pi";
    // Both sources read the members at the moment of the call, so a test can still change setup_
    // or runtime_ after SetUp.
    sources_.load_setup_state = [this] { return core::Outcome<records::PiSetupState>(setup_); };
    sources_.resolve_runtime = [this] { return core::Outcome<pi::ResolvedPiRuntime>(runtime_); };
  }
  // The order matters. An active flow cannot be dismissed, so it is cancelled first; the readers
  // work with app_ and state_, so they must end before those are destroyed; the folder goes last
  // because a helper may still be using files in it.
  void TearDown() override {
    (void)cancel_flow(*app_);
    (void)dismiss_flow(*app_);
    EXPECT_TRUE(wait_for_flow_readers(*app_, 10s));
    // The opener is set for the whole process, and a later test would otherwise start a script
    // whose folder is gone.
    platform::set_url_opener(std::nullopt);
    // With an error code, a folder that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Client-managed is the default so that a test opens no browser unless it asks for it.
  core::Outcome<PiOAuthFlowState> start(const std::string& id, std::optional<std::string> method = std::nullopt,
                                        PiOAuthBrowserLaunchMode mode = PiOAuthBrowserLaunchMode::ClientManaged) {
    return start_flow(*app_, id, method, mode, sources_);
  }

  // The helper stands in for the JavaScript runtime: a shell script that ignores the helper script it is given.
  void use_scripted_runtime(std::string_view body) {
    // Takes effect for flows started after this call, so tests make the switch before they call
    // start().
    const fs::path runtime = root_ / "scripted-runtime";
    write_file(runtime, "#!/bin/sh\n" + std::string(body) + "\n", true);
    env_.set("TESSELLAR_NODE_EXECUTABLE", runtime.string());
  }

  // Waits until the flow has ended (or has left the slot after a success) and its reader is done.
  std::optional<PiOAuthFlowState> finished_state() {
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(wait_for_flow_readers(*app_, 20s));
    return get_flow_state(*app_);
  }

  // Looks at the state again and again, so a status that comes and goes between two looks can be
  // missed: wait for one that lasts, such as "awaiting_input". After a timeout it records a
  // failure and returns the last state seen, or a blank one, and the caller's own checks then run
  // on that.
  PiOAuthFlowState wait_for(const std::function<bool(const PiOAuthFlowState&)>& done,
                            std::chrono::seconds limit = 20s) {
    std::optional<PiOAuthFlowState> state;
    if (!testing::wait_until([&] { return (state = get_flow_state(*app_)) && done(*state); }, limit))
      ADD_FAILURE() << "the flow never reached the awaited state";
    return state.value_or(PiOAuthFlowState{});
  }

  // Returns a copy made under the lock, since a reader may still be adding events.
  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // Joins target and message, so a test can search for both at once, as in "pi.oauth.start: Failed
  // to start".
  std::string all_logs() {
    std::string text;
    for (const auto& entry : state_->log_entries()) text += entry.target + ": " + entry.message + "\n";
    return text;
  }

  fs::path root_, package_;
  testing::ScopedEnv env_;
  std::unique_ptr<core::AppState> state_;
  std::unique_ptr<core::AppHandle> app_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  records::PiSetupState setup_;
  pi::ResolvedPiRuntime runtime_;
  SignInSources sources_;
};

TEST_F(SignInFlowsTest, StartStagesRefuseWithTheirTextsAndLeaveTheSlotAlone) {
  struct Case {
    std::string provider;
    std::optional<std::string> method;
    std::string error;
  };
  // The cases follow the order of the checks: the provider, its OAuth support, then the method.
  // "OK" is unknown because ids are compared with their case. Once a provider is found, the text
  // uses its display name in place of its id.
  const std::vector<Case> cases = {
      {"OK", std::nullopt, "Unknown Pi provider OK."},
      {"apikey", std::nullopt, "Provider Name of apikey does not support an Tessellar-managed OAuth flow."},
      {"ok", "device_code", "Provider Name of ok does not support the OAuth method device_code."},
      {"nomethods", "browser_oauth", "Provider Name of nomethods does not support the OAuth method browser_oauth."},
      {"nomethods", std::nullopt, "Provider Name of nomethods does not expose any Tessellar OAuth methods."},
  };
  for (const auto& c : cases) {
    auto started = start(c.provider, c.method);
    ASSERT_FALSE(started) << c.provider;
    EXPECT_EQ(started.error().text, c.error);
    EXPECT_EQ(started.error().code, core::FailureCode::invalid) << c.provider;
  }
  // A start that fails this early leaves no flow behind and announces nothing; just the log tells
  // of it, with the stage and "<default>" where no method was given.
  EXPECT_FALSE(get_flow_state(*app_));
  EXPECT_TRUE(events().empty());
  EXPECT_NE(all_logs().find("pi.oauth.start: Failed to start Tessellar-managed Pi OAuth flow for provider OK method "
                            "<default> at stage provider_lookup: Unknown Pi provider OK."),
            std::string::npos);
}

TEST_F(SignInFlowsTest, TheCredentialModuleComesOnlyFromAnExplicitDirectoryOrTheVerifiedPackagedRuntime) {
  // A Pi installed beside a package that a walk up the disk would find is not taken.
  env_.unset("TESSELLAR_PI_PACKAGE_DIR");
  // The usual layout of a global install: bin/pi beside a node_modules folder that holds a
  // complete package. Even so, the start must refuse it.
  const fs::path install = root_ / "install";
  write_file(install / "node_modules/@veltrin/pi-coding-agent/package.json", "{}");
  write_fake_modules(install / "node_modules/@veltrin/pi-coding-agent");
  write_file(install / "bin/pi", "#!/bin/sh\n", true);
  runtime_.executable_path = install / "bin/pi";
  auto started = start("ok");
  ASSERT_FALSE(started);
  // The message shows the path with links resolved. The temporary folder can itself be reached
  // through a link, so the expected text is made canonical too.
  EXPECT_EQ(started.error().text,
            "Unable to derive the Pi package directory from " + fs::canonical(install / "bin/pi").string() +
                ". Set TESSELLAR_PI_PACKAGE_DIR to the installed @veltrin/pi-coding-agent package "
                "root.");

  // A packaged runtime's package directory counts only while the manifest vouches for the module's bytes.
  const fs::path packaged = root_ / "packaged";
  write_file(packaged / "package/package.json", "{}");
  write_fake_modules(packaged / "package");
  // The digests are taken from the files just written, so the manifest starts out true.
  auto digest = pi::sha256_for_file(packaged / "package/dist/core/auth-storage.js");
  auto runtime_digest = pi::sha256_for_file(packaged / "package/dist/core/model-runtime.js");
  ASSERT_TRUE(digest && runtime_digest);
  // The manifest lists both modules that the helper loads, each with its digest.
  write_file(packaged / "manifest.json",
             R"({"schemaVersion":1,"source":"npm","platform":"linux","arch":"x64","packageName":"p",)"
             R"("packageVersion":"1","tessellarPackVersion":1,"executableRelativePath":"bin/pi",)"
             R"("packageDirRelativePath":"package","files":[{"path":"package/dist/core/auth-storage.js","sha256":")" +
                 *digest + R"("},{"path":"package/dist/core/model-runtime.js","sha256":")" + *runtime_digest +
                 R"("}]})");
  runtime_.package_dir = packaged / "package";
  runtime_.manifest_path = packaged / "manifest.json";
  // The question here is which directory is accepted, so the runtime reports a success at once and
  // loads no module.
  use_scripted_runtime("echo '{\"type\":\"success\"}'");
  ASSERT_TRUE(start("ok")) << "a vouched module";
  (void)finished_state();
  // The content changes after the manifest was written, so the digest no longer fits. The start
  // then treats the directory as not given at all, which is why the error is the same as for the
  // unpackaged install. The first flow has ended by now, so the change cannot touch it.
  write_file(packaged / "package/dist/core/auth-storage.js", "export const AuthStorage = 1; // altered\n");
  started = start("ok");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text.starts_with("Unable to derive the Pi package directory")) << started.error().text;
}

// The real helper script under Node, against the stand-in module.
TEST_F(SignInFlowsTest, ARefreshRunsPisOwnCodeOnTheAgentFolderAndSaysWhyItFailed) {
  const fs::path agent = root_ / "agent";
  fs::create_directories(agent);
  ASSERT_TRUE(refresh_stored_sign_in(agent, "ok", 600000ms, sources_));
  // The text holds the provider and the minimum validity, so "ok 600000" shows that both arguments
  // arrived, the time in milliseconds.
  EXPECT_EQ(platform::read_file(agent / "refreshed").value_or(""), "ok 600000");
  const auto failed = refresh_stored_sign_in(agent, "fail", 600000ms, sources_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Unable to refresh the sign-in of fail: OAuth refresh failed for fail: token revoked");
}

TEST_F(SignInFlowsTest, HelperOutcomesEndTheFlow) {
  struct Case {
    std::string provider;
    std::string status;
    std::optional<std::string> error;
  };
  // Both logins throw. The text "Login cancelled" is what turns the second into a cancel and not a
  // failure.
  const std::vector<Case> cases = {
      {"fail", "failed", "boom"},
      {"selfcancel", "cancelled", "Login cancelled"},
  };
  for (const auto& c : cases) {
    // The second round starts while the first, finished flow is still in the slot: a finished flow
    // does not block a new one.
    ASSERT_TRUE(start(c.provider)) << c.provider;
    auto state = finished_state();
    ASSERT_TRUE(state) << c.provider;
    EXPECT_EQ(state->status, c.status) << c.provider;
    EXPECT_EQ(state->error, c.error) << c.provider;
    EXPECT_TRUE(state->finished_at) << c.provider;
  }

  // A failure stays in the slot to be shown until it is dismissed or replaced; a success has
  // nothing left to show.
  ASSERT_TRUE(start("ok"));
  EXPECT_FALSE(finished_state()) << "a success leaves the slot";
  const auto seen = events();
  // The order counts: the flow's own "succeeded" state comes first, then the setup change as the
  // last event. A listener that reloads the setup on the latter has already seen the flow end.
  EXPECT_EQ(seen.back(), R"(tessellar:pi-setup-change {"providerId":"ok","reason":"pi.oauth.succeeded"})");
  EXPECT_NE(seen[seen.size() - 2].find(R"("status":"succeeded")"), std::string::npos);
  EXPECT_NE(all_logs().find("pi.oauth: Completed Tessellar-managed Pi OAuth flow for provider ok"), std::string::npos);
}

TEST_F(SignInFlowsTest, ExitsWithoutTheirEventsAndDeathsFail) {
  struct Case {
    std::string script;
    std::string error;
  };
  // A final event outranks the exit status: the error and cancelled cases show the event's text
  // although they exit with 2 and 130. Without such an event the status is reported, and for the
  // shell that kills itself this is the signal. Lines that cannot be understood are skipped and do
  // not count as an outcome.
  const std::vector<Case> cases = {
      // A clean exit is no sign-in without a success event.
      {"exit 0", "The Pi OAuth helper exited before login completed (status exit status: 0)."},
      {"exit 1", "The Pi OAuth helper exited before login completed (status exit status: 1)."},
      {"echo '{\"type\":\"error\",\"message\":\"Missing required --package-dir, --provider-id, or --method-id "
       "argument.\"}'; exit 2",
       "Missing required --package-dir, --provider-id, or --method-id argument."},
      {"echo '{\"type\":\"cancelled\"}'; exit 130", "Login cancelled"},
      {"kill -9 $$", "The Pi OAuth helper exited before login completed (status signal: 9 (SIGKILL))."},
      {"printf 'not json code=SECRET-123\\n{\"type\":\"mystery\",\"code\":\"SECRET-123\"}\\n'; exit 3",
       "The Pi OAuth helper exited before login completed (status exit status: 3)."},
  };
  for (const auto& c : cases) {
    // The scripts print their events themselves, so the provider id plays no part here.
    use_scripted_runtime(c.script);
    ASSERT_TRUE(start("ok")) << c.script;
    auto state = finished_state();
    ASSERT_TRUE(state) << c.script;
    EXPECT_EQ(state->error, c.error) << c.script;
  }
  const std::string logs = all_logs();
  // The withheld line is "not json code=SECRET-123": 9 bytes up to the word code, 5 for "code="
  // and 10 for the marker make 24, without the newline. The log gives the length in place of the
  // text because a line may hold a code or a token.
  EXPECT_NE(logs.find("pi.oauth.parse: Unable to parse Pi OAuth helper event: not JSON; line=<withheld, 24 bytes>"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("pi.oauth.parse: Unable to parse Pi OAuth helper event: not a known event"), std::string::npos);
  // Covers both bad lines, the one that is not JSON and the one with an unknown type.
  EXPECT_EQ(logs.find("SECRET-123"), std::string::npos) << "helper output reached the log as it stands";
}

TEST_F(SignInFlowsTest, PromptsTakeInputAsGivenAndDeviceCodesAreShown) {
  ASSERT_TRUE(start("prompt", "device_code"));
  auto waiting = wait_for([](const auto& s) { return s.status == "awaiting_input"; });
  ASSERT_TRUE(waiting.auth_step);
  EXPECT_EQ(waiting.auth_step->kind, "device_code");
  // Cut out of the instruction text "Visit the page\nEnter code:  AB-12 ", without the blanks
  // around it.
  EXPECT_EQ(waiting.auth_step->user_code, "AB-12");
  EXPECT_EQ(waiting.auth_step->url, "https://example.test/auth?state=s3cr3t");
  ASSERT_TRUE(waiting.prompt);
  EXPECT_EQ(waiting.prompt->message, "Code?");
  EXPECT_FALSE(waiting.browser_opened) << "client-managed flows open nothing";

  // Refused before anything is sent, so the flow goes on waiting and the next input still reaches
  // the same prompt.
  auto blank = submit_flow_input(*app_, "  \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text, "A value is required before continuing the Pi OAuth flow.");
  // The outer blanks are there on purpose: the blank check may trim, but the value must be passed
  // on as typed.
  auto sent = submit_flow_input(*app_, " the code ");
  ASSERT_TRUE(sent) << sent.error().text;
  // The returned state already has the prompt answered, before the helper reacts.
  EXPECT_EQ(sent->status, "running");
  auto state = finished_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->error, "got:\" the code \"");

  // A finished flow is still in the slot, but it has no open prompt.
  auto none = submit_flow_input(*app_, "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "The current Pi OAuth flow is not waiting for input.");
}

TEST_F(SignInFlowsTest, ServerManagedStepsOpenOnlyHttpsAddresses) {
  const fs::path seen = root_ / "opened.txt";
  const fs::path opener = root_ / "opener";
  // Writes its arguments one to a line into a side file and then renames it. Once opened.txt
  // exists it is complete, so waiting for its existence is enough.
  write_file(opener,
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + seen.string() + ".tmp && mv " +
                 seen.string() + ".tmp " + seen.string() + "\n",
             true);
  platform::set_url_opener(opener);

  ASSERT_TRUE(start("prompt", "browser_oauth", PiOAuthBrowserLaunchMode::ServerManaged));
  auto opened = wait_for([](const auto& s) { return s.status == "awaiting_input"; });
  EXPECT_TRUE(opened.browser_opened);
  EXPECT_FALSE(opened.browser_open_error);
  // The opener is a process of its own and may finish after the state has changed. If the file
  // does not come, the comparison below fails.
  testing::wait_until([&] { return fs::exists(seen); }, 10s);
  std::string expected;
  // The arguments depend on the platform, so the expectation is built with the function that makes
  // them.
  for (const auto& a : platform::open_url_arguments("https://example.test/auth?state=s3cr3t")) expected += a + "\n";
  EXPECT_EQ(platform::read_file(seen).value_or(""), expected);
  // The first flow has to be over and its file gone before the second part. Otherwise a leftover
  // opened.txt would look like an opened http address.
  ASSERT_TRUE(cancel_flow(*app_));
  ASSERT_TRUE(wait_for_flow_readers(*app_, 10s));
  fs::remove(seen);

  env_.set("FAKE_AUTH_URL", "http://example.test/auth?state=s3cr3t");
  ASSERT_TRUE(start("prompt", "browser_oauth", PiOAuthBrowserLaunchMode::ServerManaged));
  auto refused = wait_for([](const auto& s) { return s.status == "awaiting_input"; });
  // The refusal does not end the flow: it still waits for input, so the user can open the address
  // by hand.
  EXPECT_FALSE(refused.browser_opened);
  // The state shown to the user holds the whole address. The log entry below says "the sign-in
  // page" in its place, since the query can carry a secret.
  EXPECT_EQ(refused.browser_open_error,
            "Unable to open http://example.test/auth?state=s3cr3t in the default browser: only https addresses are "
            "opened");
  // The address is refused before any opener starts, so the state that tells of the refusal is the moment to look.
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_NE(all_logs().find("pi.oauth.browser: Browser launch failed for provider prompt method browser_oauth: Unable "
                            "to open the sign-in page in the default browser: only https addresses are opened"),
            std::string::npos);
  // Looks through the log of both flows, the opened one and the refused one.
  EXPECT_EQ(all_logs().find("s3cr3t"), std::string::npos);
}

TEST_F(SignInFlowsTest, CancelKillsAStubbornHelperAtOnceAndDismissClearsIt) {
  // The script writes its own process id here, so the test can ask the system whether that process
  // still exists.
  const fs::path pid_file = root_ / "helper.pid";
  // Ignores the cancel message and the polite signals.
  use_scripted_runtime("trap '' TERM INT; echo $$ > " + pid_file.string() +
                       "; echo '{\"type\":\"prompt\",\"kind\":\"prompt\",\"message\":\"Code?\",\"allowEmpty\":true}'"
                       "; while :; do sleep 1; done");
  ASSERT_TRUE(start("hang"));
  // Once the prompt has arrived, the script has set its trap and written its id, because it does
  // both before printing.
  auto waiting = wait_for([](const auto& s) { return s.prompt.has_value(); });
  EXPECT_TRUE(waiting.prompt->allow_empty) << "allowEmpty is taken for allow_empty";
  auto dismissed = dismiss_flow(*app_);
  ASSERT_FALSE(dismissed);
  EXPECT_EQ(dismissed.error().text, "Active Pi OAuth flows must be cancelled before they can be dismissed.");

  // The limit of one second shows that the cancel does not sit out a grace period for a helper
  // that ignores it.
  const auto before = std::chrono::steady_clock::now();
  auto cancelled = cancel_flow(*app_);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // Two checks in one: the call succeeded, and there was a flow to cancel.
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ((*cancelled)->status, "cancelled");
  EXPECT_EQ((*cancelled)->error, "Login cancelled");
  // The process is collected on the reader's side, so its disappearance can be tested only after
  // this wait.
  ASSERT_TRUE(wait_for_flow_readers(*app_, 5s));
  const int pid = std::stoi(platform::read_file(pid_file).value_or("0"));
  // An id of 0 would make kill() address the test's own process group and succeed, so a missing
  // pid file has to stop the test here.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A dead process that nobody
  // has waited for still counts as existing, so failure here means it was collected as well.
  EXPECT_NE(::kill(pid, 0), 0) << "the helper is gone and reaped";
  auto state = get_flow_state(*app_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "cancelled") << "its death after the cancel changes nothing";

  // Clearing for another provider keeps it; for its own it goes, announced with null.
  ASSERT_TRUE(clear_finished_flow_for_provider(*app_, "ok"));
  EXPECT_TRUE(get_flow_state(*app_));
  ASSERT_TRUE(clear_finished_flow_for_provider(*app_, "hang"));
  EXPECT_FALSE(get_flow_state(*app_));
  EXPECT_EQ(events().back(), "tessellar:pi-oauth-flow-change null");
}

TEST_F(SignInFlowsTest, ANewStartStopsTheActiveHelperEvenWhenItFails) {
  use_scripted_runtime("echo $$ >> " + (root_ / "pids").string() + "; while :; do sleep 1; done");
  ASSERT_TRUE(start("hang"));
  // "nope" is an unknown provider. The start fails at its first check, yet by then the running
  // helper has already been stopped.
  ASSERT_FALSE(start("nope"));
  auto old = finished_state();
  ASSERT_TRUE(old) << "the old flow stays in the slot";
  EXPECT_EQ(old->provider_id, "hang");
  // The old flow ends through the death of its helper, so it carries the text for a killed process
  // and not "Login cancelled".
  EXPECT_EQ(old->error, "The Pi OAuth helper exited before login completed (status signal: 9 (SIGKILL)).");
}

TEST(SignInHelperScript, IsWrittenOnceCheckedAndReplacedWhenAltered) {
  platform::TempFolder root(fs::temp_directory_path() / ("helper-" + std::to_string(std::random_device{}())));
  // The first call finds an empty root and has to create the folders as well as the script.
  auto path = helper_script_path(root.path());
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, root.path() / "runtime/pi/helpers/pi_oauth_helper.mjs");
  EXPECT_EQ(platform::read_file(*path).value_or(""), helper_script_text());
  struct stat first {};
  ::stat(path->c_str(), &first);
  ASSERT_TRUE(helper_script_path(root.path()));
  struct stat second {};
  ::stat(path->c_str(), &second);
  // A rewrite through a new file and a rename would give another inode, even with the same
  // content.
  EXPECT_EQ(first.st_ino, second.st_ino) << "an unchanged script is not rewritten";

  // One variant is a true beginning of the script, the other the whole script with more behind it.
  // Comparing just the start, or just the length of the shorter text, would miss one of them.
  for (const std::string& altered :
       {std::string(helper_script_text().substr(0, 40)), std::string(helper_script_text()) + "// edited\n"}) {
    std::ofstream(*path, std::ios::binary | std::ios::trunc) << altered;
    // Checking reports the difference and repairs nothing; the next request for the path puts the
    // script right.
    EXPECT_FALSE(verify_helper_script(*path));
    ASSERT_TRUE(helper_script_path(root.path()));
    EXPECT_EQ(platform::read_file(*path).value_or(""), helper_script_text());
  }
  // A link in its place is replaced, and what it pointed at is left alone.
  const fs::path elsewhere = root.path() / "elsewhere.mjs";
  // Writing through the link would overwrite this file, so its content is the proof that the link
  // itself was replaced.
  std::ofstream(elsewhere) << "keep";
  fs::remove(*path);
  fs::create_symlink(elsewhere, *path);
  // A link fails the check as a link, whatever it points at.
  EXPECT_FALSE(verify_helper_script(*path));
  ASSERT_TRUE(helper_script_path(root.path()));
  EXPECT_FALSE(fs::is_symlink(*path));
  EXPECT_EQ(platform::read_file(elsewhere).value_or(""), "keep");
}

TEST(SignInHelperScript, ArgumentsAndCancelFollowTheProtocol) {
  platform::TempFolder root(fs::temp_directory_path() / ("helper-" + std::to_string(std::random_device{}())));
  auto script = helper_script_path(root.path());
  ASSERT_TRUE(script);
  write_fake_modules(root.path() / "package");
  const std::string package = (root.path() / "package").string();
  // Runs the script directly, without a flow around it. The exit codes are 0 for success, 1 for a
  // failure, 2 for missing arguments and 130 for a cancel. An empty last_line means that the text
  // is checked only in part.
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    int exit_code;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {{"--package-dir", package, "--provider-id", "ok"},
       "",
       2,
       R"({"type":"error","message":"Missing required --package-dir, --provider-id, or --method-id argument."})"},
      // The package directory reads as "true": loading the module fails.
      {{"--package-dir", "--provider-id", "ok", "--method-id", "browser_oauth"}, "", 1, ""},
      {{"--package-dir", package, "--provider-id", "ok", "--method-id", "browser_oauth"},
       "",
       0,
       R"({"type":"success"})"},
      // An input before any prompt is dropped; the cancel fails the wait that follows.
      {{"--package-dir", package, "--provider-id", "prompt", "--method-id", "browser_oauth"},
       "{\"type\":\"input\",\"value\":\"early\"}\r\nnot json\n{\"type\":\"cancel\"}\n",
       130,
       R"({"type":"cancelled","message":"Login cancelled"})"},
  };
  for (const auto& c : cases) {
    platform::ProcessRequest request;
    request.argv = {"node", script->string()};
    request.argv.insert(request.argv.end(), c.args.begin(), c.args.end());
    // The whole input is there from the start, so the early value, the line that is not JSON and
    // the cancel can all be read before the login asks for anything.
    request.stdin_data = c.stdin_data;
    request.timeout = 20s;
    auto env = platform::current_environment();
    env.push_back("FAKE_AUTH_URL=https://example.test/a");
    request.env = env;
    auto result = platform::run_process(request);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->exit_code, c.exit_code) << result->stdout_text << result->stderr_text;
    // Progress and step events may come first, so just the last line is compared. If there is one
    // line, rfind returns npos, and npos + 1 wraps to 0, which keeps the whole text.
    std::string last = result->stdout_text;
    if (!last.empty() && last.back() == '\n') last.pop_back();
    last = last.substr(last.rfind('\n') + 1);
    // The message comes from the JavaScript runtime and its wording may vary. What must hold is
    // that it is an error event that mentions the path "true".
    if (c.last_line.empty()) {
      EXPECT_TRUE(last.starts_with(R"({"type":"error","message":")")) << last;
      EXPECT_NE(last.find("true"), std::string::npos) << last;
    } else {
      EXPECT_EQ(last, c.last_line);
    }
  }
}

TEST(SignInHelperEvents, LinesReadAsTheProtocolSays) {
  // The extra "x" is ignored, so a helper may send fields that this side does not know.
  auto step = read_helper_event(R"({"type":"auth_step","kind":"browser","url":"https://a","link_label":"L","x":1})");
  ASSERT_TRUE(step) << step.error().text;
  EXPECT_EQ(std::get<records::HelperAuthStep>(step->value).url, "https://a");
  auto camel = read_helper_event(R"({"type":"prompt","kind":"prompt","message":"m","allowEmpty":true})");
  ASSERT_TRUE(camel);
  EXPECT_EQ(std::get<records::HelperPrompt>(camel->value).allow_empty, true);
  // In order: a step without its url, a prompt that does not say whether it may be empty, an
  // unknown type, JSON that is no object, and no JSON at all.
  for (const char* bad : {R"({"type":"auth_step","kind":"browser","link_label":"L"})",
                          R"({"type":"prompt","kind":"prompt","message":"m"})", R"({"type":"nope"})", "[1]", "x"}) {
    EXPECT_FALSE(read_helper_event(bad)) << bad;
  }
  // One message is one line, and the newline ends it. Quotes in a value are escaped so that the
  // text stays one JSON string.
  EXPECT_EQ(helper_message_line(records::HelperMessage{records::HelperCancel{}}), "{\"type\":\"cancel\"}\n");
  EXPECT_EQ(helper_message_line(records::HelperMessage{records::HelperInput{"a\"b"}}),
            "{\"type\":\"input\",\"value\":\"a\\\"b\"}\n");
}

// The pinned Pi's own credential module from the packaged runtime, under its Bun, offline: the provider's page is
// shown and a code taken; the token exchange then fails.
TEST_F(SignInFlowsTest, RealModuleReachesTheCodeAndFailsAtTheTokenExchange) {
  // These variables would take precedence over the packaged runtime, so the test clears what the
  // fixture or the caller's shell has set.
  env_.unset("TESSELLAR_PI_PACKAGE_DIR");
  env_.unset("TESSELLAR_NODE_EXECUTABLE");
  env_.unset("TESSELLAR_PI_EXECUTABLE");
  env_.set("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR);
  // Nothing leaves this machine: every request goes to a closed local port.
  for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    env_.set(proxy, "http://127.0.0.1:9");
  }
  // An exemption inherited from the shell could send requests around the closed proxy.
  env_.unset("NO_PROXY");
  env_.unset("no_proxy");
  sources_.resolve_runtime = {};
  records::PiSetupState setup;
  setup.available_providers.push_back(
      provider("anthropic", {"api_key", "oauth"},
               std::vector{records::PiProviderAuthMethodSummary{"browser_oauth", "Browser sign-in", "browser", true}}));
  // The setup is a local, so the function keeps its own copy.
  sources_.load_setup_state = [setup] { return core::Outcome<records::PiSetupState>(setup); };

  auto started = start("anthropic");
  ASSERT_TRUE(started) << started.error().text;
  // Also stops when the flow ends early, so the check below can show its error at once and does
  // not run into the time limit. Starting the real runtime can be slow, hence the longer limit.
  auto waiting = wait_for([](const auto& s) { return s.prompt.has_value() || s.finished_at.has_value(); }, 60s);
  ASSERT_TRUE(waiting.prompt) << waiting.error.value_or("");
  EXPECT_EQ(waiting.prompt->kind, "manual_code");
  ASSERT_TRUE(waiting.auth_step);
  EXPECT_TRUE(waiting.auth_step->url.starts_with("https://claude.ai/oauth/authorize?")) << waiting.auth_step->url;
  // Shows that the helper ran under the Bun of the packaged runtime and not under a Node found on
  // the machine.
  EXPECT_NE(all_logs().find("js_runtime=" + (fs::path(TESSELLAR_PI_RUNTIME_DIR) / "bun/bun").string()),
            std::string::npos);

  // The code is made up, and the closed proxy keeps it from reaching the provider in any case.
  ASSERT_TRUE(submit_flow_input(*app_, "not-a-real-code"));
  auto state = finished_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "failed");
  EXPECT_TRUE(state->error.value_or("").starts_with("Token exchange request failed.")) << state->error.value_or("");
  // A missing file reads as empty, so both "no file" and "a file without this provider" satisfy
  // the check.
  EXPECT_EQ(platform::read_file(core::tessellar_pi_auth_path(root_ / "store")).value_or("").find("anthropic"),
            std::string::npos)
      << "nothing was stored";
}

TEST_F(SignInFlowsTest, RealModuleRefreshesOnlyASignInNearItsEndAndFailsAtTheTokenEndpoint) {
  env_.unset("TESSELLAR_PI_PACKAGE_DIR");
  env_.unset("TESSELLAR_NODE_EXECUTABLE");
  env_.unset("TESSELLAR_PI_EXECUTABLE");
  env_.set("TESSELLAR_BUNDLED_PI_RUNTIME_ROOT", TESSELLAR_PI_RUNTIME_DIR);
  // Nothing leaves this machine: every request goes to a closed local port.
  for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    env_.set(proxy, "http://127.0.0.1:9");
  env_.unset("NO_PROXY");
  env_.unset("no_proxy");
  const fs::path agent = root_ / "agent";
  // Writes a sign-in with the given end, in milliseconds since 1970, and returns the exact text
  // for comparing the file later.
  const auto store = [&](long long expires) {
    const std::string text = R"({"openai-codex":{"type":"oauth","access":"A","refresh":"R","expires":)" +
                             std::to_string(expires) + R"(,"accountId":"acc"}})";
    write_file(agent / "auth.json", text);
    return text;
  };
  // An hour left: nothing to do.
  const long long now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // One hour is 3600000 ms, more than the 600000 ms asked for. With the network closed a refresh
  // would fail, so success here also means that none was tried.
  std::string stored = store(now + 3600000);
  // No sources are passed, so the packaged runtime is found through the environment set above.
  const auto untouched = refresh_stored_sign_in(agent, "openai-codex", 600000ms);
  EXPECT_TRUE(untouched) << untouched.error().text;
  EXPECT_EQ(platform::read_file(agent / "auth.json").value_or(""), stored);
  // Past its end: Pi's own refresh goes to the provider, here in vain.
  stored = store(1);
  const auto failed = refresh_stored_sign_in(agent, "openai-codex", 600000ms);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("Unable to refresh the sign-in of openai-codex: OAuth refresh failed"))
      << failed.error().text;
  // A refresh that fails must leave the stored sign-in as it was; losing the refresh token would
  // force a new login after a mere network fault.
  EXPECT_EQ(platform::read_file(agent / "auth.json").value_or(""), stored);
}

}  // namespace
}  // namespace tessellar::harness
