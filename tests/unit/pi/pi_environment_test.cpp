#include "pi/pi_environment.hpp"

#include <fstream>

#include "pi/session_contexts.hpp"
#include "pi_test_support.hpp"

namespace tessellar::pi {
namespace {
namespace fs = std::filesystem;
using testing::write_file;

TEST(PiEnvironment, EnvOutputIsSplitIntoPiecesAndLines) {
  using namespace std::string_literals;
  const auto vars = parse_env_output("A=1\0B=x=y\0\0C\0MULTI=first\nSECOND=2\r\nbad-name=1\nBASH_FUNC_f%%=() {}\0"s);
  const ShellEnvironment expected = {{"A", "1"}, {"B", "x=y"}, {"MULTI", "first"}, {"SECOND", "2"}};
  EXPECT_EQ(vars, expected);
}

TEST(PiEnvironment, FishGetsSeparateLoginAndCommandFlags) {
  EXPECT_EQ(login_shell_args("/usr/bin/fish"), (std::vector<std::string>{"-l", "-c", "env -0"}));
  EXPECT_EQ(login_shell_args("/opt/fish/bin/zsh"), (std::vector<std::string>{"-lc", "env -0"}));
}

TEST(PiEnvironment, EffectivePathPutsRuntimeDirectoriesFirstWithoutRepeats) {
  ResolvedPiRuntime runtime;
  runtime.source = "bundled";
  runtime.executable_path = "/r/bin/pi";
  runtime.bun_path = fs::path("/r/bun/bun");
  EXPECT_EQ(effective_subprocess_path_from(runtime, "/r/bin:/usr/bin::/usr/bin"), "/r/bin:/r/bun:/usr/bin");
  runtime.executable_path = "/we:ird/pi";  // a directory holding ":" cannot be joined into a PATH
  EXPECT_EQ(effective_subprocess_path_from(runtime, "/usr/bin"), std::nullopt);
  EXPECT_EQ(effective_subprocess_path_from(std::nullopt, std::string()), std::nullopt);
}

class PiChildEnvironmentTest : public testing::PiStorageTest {};

// Both ways of building a launch's environment give the same variables, and launches close together share one run
// of the login shell.
TEST_F(PiChildEnvironmentTest, LoginShellVariablesComeFirstThenThePiVariables) {
  // A login shell that prints a known environment, holding a package directory and a proxy exclusion of its own,
  // and counts its runs.
  const fs::path shell = base_ / "login-shell", runs = base_ / "shell-runs";
  write_file(shell,
             "#!/bin/sh\necho run >> '" + runs.string() +
                 "'\nprintf 'FROM_LOGIN=yes\\0PATH=/login/bin:/usr/bin\\0PI_PACKAGE_DIR=/stale\\0"
                 "NO_PROXY=corp.example\\0HTTPS_PROXY=http://proxy.example:3128\\0'\n",
             true);
  env_.set("SHELL", shell.string());
  env_.set("ONLY_IN_TESSELLAR", "1");
  // The system's temporary folder of this test alone: its permissions change below.
  env_.set("TMPDIR", (base_ / "system-tmp").string());
  fs::create_directories(base_ / "system-tmp");

  ResolvedPiRuntime runtime;
  runtime.source = "bundled";
  runtime.executable_path = "/r/bin/pi";
  runtime.agent_dir = agent_dir();
  runtime.package_dir = fs::path("/r/package");
  runtime.bun_path = fs::path("/r/bun/bun");

  const auto shell_runs = [&] {
    std::ifstream in(runs);
    int count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    fs::remove(runs);
    return count;
  };
  ChildCommand two_step(runtime.executable_path);
  apply_user_shell_environment(two_step);
  apply_runtime_environment(two_step, runtime, base_ / "x/agent");
  EXPECT_EQ(shell_runs(), 1);
  ChildCommand command(runtime.executable_path);
  EXPECT_EQ(apply_launch_environment(command, runtime, base_ / "x/agent"), "/login/bin:/usr/bin");
  EXPECT_EQ(shell_runs(), 0);
  EXPECT_EQ(command.env, two_step.env);
  const auto& env = command.env;
  EXPECT_EQ(env.at("FROM_LOGIN"), "yes");
  EXPECT_FALSE(env.contains("ONLY_IN_TESSELLAR"));
  EXPECT_EQ(env.at("PI_CODING_AGENT_DIR"), (base_ / "x/agent").string());
  EXPECT_EQ(env.at("NPM_CONFIG_PREFIX"), (base_ / "x/npm").string());
  EXPECT_EQ(env.at("npm_config_prefix"), (base_ / "x/npm").string());
  EXPECT_EQ(env.at("PI_PACKAGE_DIR"), "/r/package");
  EXPECT_EQ(env.at("NPM_CONFIG_USERCONFIG"), "/r/package/.npmrc");
  EXPECT_EQ(env.at("PATH"), "/r/bin:/r/bun:/login/bin:/usr/bin");
  EXPECT_EQ(env.at("PI_OFFLINE"), "1");
  EXPECT_EQ(env.at("TMPDIR"), (base_ / "x/tmp").string());
  EXPECT_TRUE(fs::is_directory(base_ / "x/tmp"));
  // Compiled modules are kept once for the user, beside the runtime check's stamp, not in each storage root; never
  // in a folder others may write to.
  const auto shared = user_temp_dir();
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(env.at("NODE_COMPILE_CACHE"), (*shared / "pi-compile-cache").string());
  fs::permissions(*shared, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  ChildCommand opened(runtime.executable_path);
  apply_runtime_environment(opened, runtime, base_ / "x/agent");
  EXPECT_FALSE(opened.env.contains("NODE_COMPILE_CACHE"));
  fs::permissions(*shared, fs::perms::owner_all, fs::perm_options::replace);
  // Loopback (the tool bridge, local model servers) never goes through the user's proxy.
  EXPECT_EQ(env.at("NO_PROXY"), "corp.example,127.0.0.1,localhost,::1");
  EXPECT_EQ(env.at("no_proxy"), "127.0.0.1,localhost,::1");
}

// What an earlier run's Pi processes kept for that run goes at start; the caches a later start needs stay.
TEST_F(PiChildEnvironmentTest, RunFoldersGoAndCachesStay) {
  const fs::path temp = pi_temp_dir_for(agent_dir());
  for (const char* name :
       {"pi-subagents-uid-0/run/a", "pi-processes-qei07A/proc_1-stdout.log", "jiti/x.mjs", "node-compile-cache/v1/y"}) {
    write_file(temp / name, "x");
  }
  clear_pi_run_files(agent_dir());
  EXPECT_FALSE(fs::exists(temp / "pi-subagents-uid-0"));
  EXPECT_FALSE(fs::exists(temp / "pi-processes-qei07A"));
  EXPECT_TRUE(fs::exists(temp / "jiti/x.mjs"));
  EXPECT_TRUE(fs::exists(temp / "node-compile-cache/v1/y"));
}

TEST_F(PiChildEnvironmentTest, OverrideRuntimeNeverPassesALoginPackageDirectory) {
  const fs::path shell = base_ / "login-shell";
  write_file(shell, "#!/bin/sh\nprintf 'PATH=/login/bin\\0PI_PACKAGE_DIR=/stale\\0'\n", true);
  env_.set("SHELL", shell.string());
  ResolvedPiRuntime runtime;
  runtime.source = "override";
  runtime.executable_path = "/usr/local/bin/pi";
  runtime.agent_dir = agent_dir();
  ChildCommand command(runtime.executable_path);
  apply_user_shell_environment(command);
  apply_runtime_environment(command, runtime);
  EXPECT_FALSE(command.env.contains("PI_PACKAGE_DIR"));
  EXPECT_FALSE(command.env.contains("NPM_CONFIG_USERCONFIG"));
  EXPECT_FALSE(command.env.contains("NODE_COMPILE_CACHE"));
  EXPECT_EQ(command.env.at("PATH"), "/login/bin");
  EXPECT_EQ(command.env.at("PI_CODING_AGENT_DIR"), agent_dir().string());
}

TEST_F(PiChildEnvironmentTest, FailingShellIsSkippedForTheNext) {
  const fs::path shell = base_ / "broken-shell";
  write_file(shell, "#!/bin/sh\necho 'profile error' >&2\nexit 1\n", true);
  env_.set("SHELL", shell.string());
  auto vars = resolve_user_shell_environment();  // /bin/bash or /bin/sh answers instead
  ASSERT_TRUE(vars);
  EXPECT_TRUE(vars->contains("PATH"));
}

TEST_F(PiChildEnvironmentTest, AgentDirectoryHelperMakesTheDirectoryOwnerOnly) {
  fs::create_directories(agent_dir());
  fs::permissions(agent_dir(), fs::perms::all);
  ChildCommand command("/bin/true");
  ASSERT_TRUE(apply_tessellar_pi_environment(command));
  EXPECT_EQ(command.env.at("PI_CODING_AGENT_DIR"), agent_dir().string());
  EXPECT_EQ(testing::mode_of(agent_dir()), 0700u);
  EXPECT_EQ(tessellar_pi_agent_dir_display(), agent_dir().string());
}

}  // namespace
}  // namespace tessellar::pi
