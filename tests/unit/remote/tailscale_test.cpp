// The Tailscale layer against a scripted `tailscale` on PATH: what it reads, what it runs, what it leaves alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fixtures/scoped_env.hpp"
#include "remote/tailscale.hpp"

namespace tessellar::remote {
namespace {

namespace fs = std::filesystem;

// A fake program that prints the fixture JSON of each reading command, logs every argv and exits as told. Like the
// real CLI, a `serve` that changes the configuration without --yes would ask first; with no one to answer, it fails.
class FakeTailscale {
 public:
  FakeTailscale() {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("tessellar-fake-tailscale-" + std::to_string(random()));
    fs::create_directories(dir_ / "bin");
    const fs::path program = dir_ / "bin" / "tailscale";
    std::ofstream(program) << "#!/bin/sh\n"
                              "d=\"$(dirname \"$0\")/..\"\n"
                              "echo \"$*\" >> \"$d/argv.log\"\n"
                              "case \"$*\" in\n"
                              "  'status --json') cat \"$d/status.json\" ;;\n"
                              "  'serve status --json') cat \"$d/serve.json\" ;;\n"
                              "  version) echo 1.0 ;;\n"
                              "  'serve --yes '*|'serve --bg --yes '*)\n"
                              "    if [ -f \"$d/fail\" ]; then echo 'serve refused' >&2; exit 1; fi ;;\n"
                              "  *) echo 'this changes the serve config; continue? [y/N]' >&2; exit 1 ;;\n"
                              "esac\n";
    ::chmod(program.c_str(), 0755);
    status(R"({"BackendState":"Running","Self":{"DNSName":"box.tail1.ts.net."}})");
    serve("{}");
    env_.set("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  }
  ~FakeTailscale() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void status(const std::string& text) { std::ofstream(dir_ / "status.json") << text; }
  void serve(const std::string& text) { std::ofstream(dir_ / "serve.json") << text; }
  void fail_commands() { std::ofstream(dir_ / "fail") << ""; }
  std::string log() const {
    std::ifstream in(dir_ / "argv.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path dir_;
  testing::ScopedEnv env_;
};

records::RemoteAccessSettings on(std::uint16_t port) {
  records::RemoteAccessSettings settings;
  settings.enabled = true;
  settings.use_tailscale = true;
  settings.port = port;
  return settings;
}

TEST(Tailscale, PublishesAMissingRouteAndLeavesAnotherOnesAlone) {
  FakeTailscale fake;
  ASSERT_TRUE(sync_tailscale_routes(on(49500)));
  EXPECT_NE(fake.log().find("serve --bg --yes --https=49500 http://127.0.0.1:49500"), std::string::npos) << fake.log();
  EXPECT_EQ(*tailscale_url_for_port(49500), "https://box.tail1.ts.net:49500");
  EXPECT_EQ(*tailscale_url_for_port(443), "https://box.tail1.ts.net/");

  // Ours already: nothing runs.
  FakeTailscale ours;
  ours.serve(R"({"Services":{"svc:x":{"Web":{"box:49500":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:49500"}}}}}}})");
  ASSERT_TRUE(sync_tailscale_routes(on(49500)));
  EXPECT_EQ(ours.log().find("--bg"), std::string::npos);

  // Someone else's: never replaced, and withdrawing leaves it too.
  FakeTailscale theirs;
  theirs.serve(R"({"Web":{"box:49500":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000"}}},"box:8443":{}}})");
  auto synced = sync_tailscale_routes(on(49500));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().code, core::FailureCode::conflict);
  EXPECT_NE(synced.error().text.find("not Tessellar's"), std::string::npos);
  EXPECT_TRUE(disable_remote_tailscale_api_route(49500));
  EXPECT_EQ(theirs.log().find("--bg"), std::string::npos);
  EXPECT_EQ(theirs.log().find("off"), std::string::npos);
}

TEST(Tailscale, WithdrawsOnlyItsOwnRouteAndReportsFailures) {
  FakeTailscale fake;
  fake.serve(R"({"Web":{"box:49500":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:49500"}}}}})");
  ASSERT_TRUE(disable_remote_tailscale_api_route(49500));
  EXPECT_NE(fake.log().find("serve --yes --https=49500 off"), std::string::npos);

  FakeTailscale failing;
  failing.fail_commands();
  auto synced = sync_tailscale_routes(on(4000));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().text, "Unable to enable Tailscale Serve on HTTPS port 4000: serve refused");
  failing.status("not json");
  EXPECT_EQ(tailscale_url_for_port(4000).error().text.rfind("Unable to parse `tailscale status --json`", 0), 0u);
  // Off: nothing is run at all.
  auto off = on(4000);
  off.use_tailscale = false;
  EXPECT_TRUE(sync_tailscale_routes(off));
}

TEST(Tailscale, AMissingProgramIsNamedWithThePlacesLookedAt) {
  testing::ScopedEnv env;
  env.set("PATH", "/nonexistent");
  auto synced = sync_tailscale_routes(on(49500));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().text, tailscale_missing_message());
  EXPECT_NE(synced.error().text.find("/opt/homebrew/bin/tailscale, /opt/homebrew/sbin/tailscale"), std::string::npos);
  EXPECT_TRUE(disable_remote_tailscale_api_route(49500));
  EXPECT_EQ(tailscale_dns_name(nlohmann::json::parse(R"({"Self":{"DNSName":"..."}})")), std::nullopt);
  EXPECT_TRUE(is_matching_serve_port("host:443", 443));
  EXPECT_FALSE(is_matching_serve_port("host:4430", 443));
  EXPECT_FALSE(is_matching_serve_port("host:x", 443));
}

}  // namespace
}  // namespace tessellar::remote
