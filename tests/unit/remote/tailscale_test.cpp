// The Tailscale layer against a scripted `tailscale` on PATH: what it reads, what it runs, what it leaves alone, and
// what it tells of a command that waits.
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "fixtures/fake_tailscale.hpp"
#include "fixtures/scoped_env.hpp"
#include "json/tree_text.hpp"
#include "remote/tailscale.hpp"

namespace tessellar::remote {
namespace {

using testing::FakeTailscale;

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
  EXPECT_EQ(*published_tailscale_url(49500), "https://box.tail1.ts.net:49500");

  // Someone else's: never replaced, and withdrawing leaves it too.
  FakeTailscale theirs;
  theirs.serve(R"({"Web":{"box:49500":{"Handlers":{"/":{"Proxy":"http://127.0.0.1:3000"}}},"box:8443":{}}})");
  auto synced = sync_tailscale_routes(on(49500));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().code, core::FailureCode::conflict);
  EXPECT_NE(synced.error().text.find("not Tessellar's"), std::string::npos);
  // The port's URL would lead to that other service: none is shown.
  EXPECT_EQ(*published_tailscale_url(49500), std::nullopt);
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

// A publish that waits for the operator's consent is stopped at the time limit, and its failure carries what the CLI
// said, the consent address with it, and what to do.
TEST(Tailscale, APublishWaitingForConsentIsStoppedWithTheCliTextAndTheAddress) {
  testing::ScopedEnv env;
  env.unset("TESSELLAR_TAILSCALE_TIME_LIMIT_MS");
  EXPECT_EQ(tailscale_time_limit(), std::chrono::seconds(15));
  env.set("TESSELLAR_TAILSCALE_TIME_LIMIT_MS", "soon");
  EXPECT_EQ(tailscale_time_limit(), std::chrono::seconds(15));
  env.set("TESSELLAR_TAILSCALE_TIME_LIMIT_MS", "400");
  EXPECT_EQ(tailscale_time_limit(), std::chrono::milliseconds(400));

  FakeTailscale fake;
  fake.ask_consent("https://login.tailscale.com/f/serve?node=nTEST123");
  auto synced = sync_tailscale_routes(on(49500));
  ASSERT_FALSE(synced);
  EXPECT_EQ(
      synced.error().text,
      "Unable to enable Tailscale Serve on HTTPS port 49500: `tailscale serve` was still waiting after 0.4 seconds "
      "and was stopped. It said: \"Serve is not enabled on your tailnet. To enable, visit: "
      "https://login.tailscale.com/f/serve?node=nTEST123\". Do what it asks (such as approving Serve at the "
      "address it gives), then save the remote access settings again.");
}

TEST(Tailscale, AMissingProgramIsNamedWithThePlacesLookedAt) {
  testing::ScopedEnv env;
  env.set("PATH", "/nonexistent");
  auto synced = sync_tailscale_routes(on(49500));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().text, tailscale_missing_message());
  EXPECT_NE(synced.error().text.find("/opt/homebrew/bin/tailscale, /opt/homebrew/sbin/tailscale"), std::string::npos);
  EXPECT_TRUE(disable_remote_tailscale_api_route(49500));
  EXPECT_EQ(tailscale_dns_name(json::parse_tree(R"({"Self":{"DNSName":"..."}})")), std::nullopt);
  EXPECT_TRUE(is_matching_serve_port("host:443", 443));
  EXPECT_FALSE(is_matching_serve_port("host:4430", 443));
  EXPECT_FALSE(is_matching_serve_port("host:x", 443));
}

}  // namespace
}  // namespace tessellar::remote
