// The remote API server of the real binary on 127.0.0.1: the route table, pairing, device tokens, the WebSocket
// channel and the hosted interface, through a real HTTP and WebSocket client.
#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/database.hpp"
#include "desktop_door.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/wait.hpp"
#include "remote/remote_api.hpp"
#include "remote_app.hpp"

namespace remote_it {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tessellar::testing::DesktopDoor;
using tessellar::testing::http_request;
using tessellar::testing::HttpReply;
using tessellar::testing::wait_until;
using tessellar::testing::WebSocketClient;

class RemoteServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new RemoteApp(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(app_->ready()) << app_->door.failure << app_->status.dump(); }
  static RemoteApp* app_;
};
RemoteApp* RemoteServerTest::app_ = nullptr;

std::string filled(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == ':') {
      out += "x1";
      while (i < path.size() && path[i] != '/') ++i;
    } else {
      out.push_back(path[i++]);
    }
  }
  return out;
}

TEST_F(RemoteServerTest, EveryRowAnswersItsMethodsAndRefusesTheOthers) {
  std::map<std::string, std::set<std::string>> methods;
  for (const auto& row : tessellar::remote::remote_route_table())
    methods[std::string(row.path)].insert(std::string(row.method));
  ASSERT_EQ(methods.size(), 161u);
  ASSERT_EQ(tessellar::remote::remote_route_table().size(), 203u);
  for (const auto& row : tessellar::remote::remote_route_table()) {
    const std::string target = filled(row.path);
    auto reply = http_request(app_->port, row.method, target,
                                    app_->headers({{"Content-Type", "application/json"}}), "{}");
    EXPECT_LT(reply.status, 500u) << row.method << " " << target << " " << reply.body;
    // Without a token a token row does nothing: it refuses the token, or (reading first) its input in plain text.
    using tessellar::remote::RouteAccess;
    if (row.access != RouteAccess::public_route) {
      const bool input_refused = row.access == RouteAccess::input_then_device_token &&
                                 reply.headers["content-type"].starts_with("text/plain");
      if (!input_refused) {
        EXPECT_EQ(reply.status, 401u) << row.method << " " << target;
        EXPECT_EQ(reply.body, R"({"error":"Missing remote device token"})") << row.method << " " << target;
      }
    }
    if (row.method == "GET") {
      const auto head = http_request(app_->port, "HEAD", target, app_->headers());
      EXPECT_EQ(head.status, reply.status) << "HEAD " << target;
      EXPECT_TRUE(head.body.empty());
    }
  }
  // A method the path does not carry: 405 with the ones it does.
  for (const auto& [path, carried] : methods) {
    const std::string missing = !carried.contains("DELETE") ? "DELETE" : !carried.contains("PATCH") ? "PATCH" : "PUT";
    auto reply = http_request(app_->port, missing, filled(path), app_->headers());
    EXPECT_EQ(reply.status, 405u) << missing << " " << path;
    for (const auto& method : carried)
      EXPECT_NE(reply.headers["allow"].find(method), std::string::npos) << path << " " << reply.headers["allow"];
  }
}

TEST_F(RemoteServerTest, PublicRoutesAndTheApiOutsideTheTable) {
  auto health = app_->get("/api/v1/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  // Unknown API paths are no page of the interface.
  for (const std::string target : {"/api/v1/nope", "/api/v1/tasks/", "/api/v1/agents/agent-1/nope"}) {
    auto reply = http_request(app_->port, "PATCH", target, app_->headers());
    EXPECT_EQ(reply.status, 404u) << target;
    EXPECT_EQ(reply.headers["content-type"], "application/json");
  }
  // A page of another site may neither read nor change anything.
  const auto foreign = app_->get("/api/v1/health", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(app_->get("/api/v1/health", {{"Origin", "http://127.0.0.1:" + std::to_string(app_->port)}}).status, 200u);
  auto preflight = http_request(app_->port, "OPTIONS", "/api/v1/tasks",
                                      app_->headers({{"Origin", "https://evil.example"},
                                                     {"Access-Control-Request-Method", "GET"}}));
  EXPECT_EQ(preflight.status, 403u);
  EXPECT_EQ(preflight.headers.count("access-control-allow-origin"), 0u);

  // Without a token the app info holds no runtime diagnostics.
  const auto info = json::parse(app_->get("/api/v1/app-info").body);
  EXPECT_EQ(info["appName"], "Tessellar");
  EXPECT_TRUE(info["dispatchBlockedReason"].is_null());
}

TEST_F(RemoteServerTest, PairingTakesEveryFormOfACodeOnceAndSetsTheCookie) {
  for (const auto& form : std::vector<std::function<std::string(std::string)>>{
           [](std::string c) { return c; },
           [](std::string c) {
             for (char& ch : c) ch = static_cast<char>(std::tolower(ch));
             return c;
           },
           [](std::string c) { return c.replace(4, 1, " "); },
           [](std::string c) { return "  " + c.substr(0, 4) + c.substr(5) + " "; },
       }) {
    const std::string code = app_->new_code();
    ASSERT_EQ(code.size(), 9u);
    auto reply = app_->post("/api/v1/pair/complete", json{{"code", form(code)}}.dump());
    ASSERT_EQ(reply.status, 200u) << form(code) << " " << reply.body;
    const json paired = json::parse(reply.body);
    EXPECT_EQ(paired["device"]["label"], "Mobile device");
    EXPECT_EQ(paired["device"]["platform"], "unknown");
    EXPECT_EQ(paired["defaultProjectId"], "tessellar");
    EXPECT_EQ(paired["baseUrl"], "http://127.0.0.1:" + std::to_string(app_->port));
    EXPECT_EQ(paired["token"].get<std::string>().size(), 75u);
    const std::string cookie = reply.headers["set-cookie"];
    EXPECT_EQ(cookie, "tessellar_remote_device_token=" + paired["token"].get<std::string>() +
                          "; Path=/; HttpOnly; SameSite=Lax; Max-Age=31536000");
    // Spent.
    auto again = app_->post("/api/v1/pair/complete", json{{"code", code}}.dump());
    EXPECT_EQ(again.status, 400u);
    EXPECT_EQ(json::parse(again.body)["error"], "Pairing code is invalid or expired");
  }
  auto empty = app_->post("/api/v1/pair/complete", R"({"code":" - "})");
  EXPECT_EQ(json::parse(empty.body)["error"], "Pairing code is required");
  // A body that does not read is refused before anything else.
  EXPECT_EQ(http_request(app_->port, "POST", "/api/v1/pair/complete", app_->headers({{"Content-Type", "text/plain"}}),
                         R"({"code":"x"})")
                .status,
            415u);
  // The status lists no spent code, and never a code's text.
  const json status = app_->door.ok("get_remote_access_status", json::object());
  for (const auto& code : status["pairingCodes"]) EXPECT_TRUE(code["code"].is_null());
}

TEST_F(RemoteServerTest, TokensAreTakenFromCookieThenBearerAndNeverFromTheUrl) {
  const json first = app_->pair("First");
  const json second = app_->pair("Second");
  const std::string a = first["token"], b = second["token"];
  const std::string report = R"({"target":"ui.test","message":"line one\nline two"})";
  // Every refusal of who is asking leaves one audit line, naming "unauthenticated" and where it came from.
  auto audited = [&](const std::string& what) {
    std::ifstream in(app_->root() / "runtime/logs/audit-log.jsonl");
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
      count += line.find("action=remote.api." + what + " actor=unauthenticated permission=none object=") !=
                   std::string::npos &&
               line.find("peer=127.0.0.1 outcome=denied") != std::string::npos;
    return count;
  };
  const std::size_t auth_before = audited("auth"), origin_before = audited("origin"), host_before = audited("host");
  EXPECT_EQ(app_->post("/api/v1/client-errors", report).status, 401u);
  EXPECT_EQ(app_->post("/api/v1/client-errors", report, {{"Authorization", "Bearer " + a}}).status, 202u);
  EXPECT_EQ(app_->post("/api/v1/client-errors", report, {{"Cookie", "x=1; tessellar_remote_device_token=" + a + "; y=2"}}).status,
            202u);
  // The cookie is tried first: a bad one is not rescued by a good header.
  EXPECT_EQ(app_->post("/api/v1/client-errors", report,
                       {{"Cookie", "tessellar_remote_device_token=bad"}, {"Authorization", "Bearer " + a}})
                .status,
            401u);
  // An empty cookie is passed over; "bearer" in lower case is no bearer.
  EXPECT_EQ(app_->post("/api/v1/client-errors", report,
                       {{"Cookie", "tessellar_remote_device_token="}, {"Authorization", "Bearer " + a}})
                .status,
            202u);
  EXPECT_EQ(app_->post("/api/v1/client-errors", report, {{"Authorization", "bearer " + a}}).status, 401u);
  // A malformed body is answered by the body reader, token or not.
  EXPECT_EQ(app_->post("/api/v1/client-errors", R"({"target":"x"})").status, 422u);

  // The socket: cookie gives a hosted client, bearer and subprotocol a driver, the URL nothing.
  const auto greeting = [&](std::map<std::string, std::string> headers, const std::string& target = "/api/v1/ws") {
    WebSocketClient ws(app_->port, target, headers);
    if (!ws.is_open()) return json{{"status", ws.handshake().status}, {"body", ws.handshake().body}};
    return json::parse(ws.read());
  };
  EXPECT_EQ(greeting({{"Cookie", "tessellar_remote_device_token=" + a}, {"Authorization", "Bearer " + b}})["clientKind"],
            "hosted_web");
  const json driver = greeting({{"Authorization", "Bearer " + b}});
  EXPECT_EQ(driver["type"], "connected");
  EXPECT_EQ(driver["clientKind"], "remote_driver");
  EXPECT_EQ(driver["contractVersion"], "2026-05-10");
  EXPECT_EQ(driver["deviceId"], second["device"]["id"]);
  EXPECT_EQ(driver["deviceLabel"], "Second");
  EXPECT_EQ(greeting({{"Sec-WebSocket-Protocol", "tessellar-remote, tessellar-token." + a}})["clientKind"], "remote_driver");
  const json by_url = greeting({}, "/api/v1/ws?token=" + a);
  EXPECT_EQ(by_url["status"], 401);
  EXPECT_EQ(greeting({})["status"], 401);
  EXPECT_EQ(greeting({{"Authorization", "Bearer " + a}, {"Origin", "https://evil.example"}})["status"], 403);
  EXPECT_EQ(app_->get("/api/v1/tasks", {{"Authorization", "Bearer " + a}, {"Origin", "https://evil.example"}}).status,
            403u);
  // A request that names no host is served nothing.
  const auto hostless = http_request(app_->port, "GET", "/api/v1/health", {}, "");
  EXPECT_EQ(hostless.status, 400u);
  EXPECT_EQ(json::parse(hostless.body, nullptr, false), json({{"error", "Missing Host header"}}));
  // Three refused reports, the token in the URL and the socket without one; the two foreign origins; the hostless.
  EXPECT_EQ(audited("auth"), auth_before + 5);
  EXPECT_EQ(audited("origin"), origin_before + 2);
  EXPECT_EQ(audited("host"), host_before + 1);
}

TEST_F(RemoteServerTest, TheSocketAnswersMessagesAndRenamesEventsForItsKind) {
  const std::string token = app_->pair("Socket")["token"];
  WebSocketClient hosted(app_->port, "/api/v1/ws", {{"Cookie", "tessellar_remote_device_token=" + token}});
  WebSocketClient driver(app_->port, "/api/v1/ws", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(hosted.is_open() && driver.is_open());
  (void)hosted.read();
  (void)driver.read();

  // Both clients are listed, under their device.
  const json status = app_->door.ok("get_remote_access_status", json::object());
  int clients = 0;
  for (const auto& client : status["activeClients"]) clients += client["deviceLabel"] == "Socket";
  EXPECT_EQ(clients, 2);

  // A task change reaches both, renamed for the hosted interface.
  const json projects = app_->door.ok("list_projects", json::object());
  const json workflows = app_->door.ok("list_workflows", json::object());
  const json workflow = app_->door.ok("get_workflow", {{"workflowId", workflows[0]["id"]}});
  app_->door.ok("create_task", {{"projectId", projects[0]["id"]},
                                {"input", {{"title", "Seen remotely"}, {"type", "task"}, {"status", "draft"},
                                           {"priority", "P1"}, {"assigneeType", "user"},
                                           {"workflowId", workflow["id"]},
                                           {"currentLaneId", workflow["lanes"][0]["id"]}}}});
  const auto next_event = [](WebSocketClient& ws) {
    while (true) {
      const json message = json::parse(ws.read());
      if (message["type"] == "event") return message["event"];
    }
  };
  EXPECT_EQ(next_event(hosted)["topic"], "task.change");
  EXPECT_EQ(next_event(driver)["topic"], "task.updated");

  // A session the socket may follow.
  {
    auto db = tessellar::core::open_connection_at(app_->root() / "tessellar.db");
    ASSERT_TRUE(db) << db.error().text;
    auto done = db->execute(
        "INSERT INTO sessions (id, project_id, session_path, title, session_kind, created_at, updated_at) VALUES "
        "('s1', '" +
        projects[0]["id"].get<std::string>() + "', '', 'Followed', 'user', 'x', 'x')");
    ASSERT_TRUE(done) << done.error().text;
  }
  const std::string huge_id(100'000, 'i');

  // Messages, each answered in its canonical form; written with sorted keys.
  struct Exchange {
    std::string sent;
    std::string answer;
  };
  for (
      const auto& [sent, answer] : std::vector<Exchange>{
          {R"({"type":"ping","extra":1})", R"({"type":"pong"})"},
          {R"({"type":"select_project","projectId":"p1"})",
           R"({"projectId":"p1","subscriptionType":"project","type":"subscription.confirmed"})"},
          {R"({"type":"project.select"})",
           R"({"projectId":null,"subscriptionType":"project","type":"subscription.confirmed"})"},
          {R"({"type":"session.subscribe"})",
           R"({"error":"sessionId is required for session.subscribe","type":"error"})"},
          {R"({"type":"subscribe_session","sessionId":"s1"})",
           R"({"sessionId":"s1","subscribed":true,"subscriptionType":"session","type":"subscription.confirmed"})"},
          // A session that does not exist is refused by name; a huge id is refused unechoed.
          {R"({"type":"session.subscribe","sessionId":"s-none"})",
           R"({"error":"Session s-none was not found.","sessionId":"s-none","subscriptionType":"session","type":"error"})"},
          {json{{"type", "session.subscribe"}, {"sessionId", huge_id}}.dump(),
           R"({"error":"sessionId: Text must be at most 512 characters.","type":"error"})"},
          {json{{"type", "select_project"}, {"projectId", huge_id}}.dump(),
           R"({"error":"projectId: Text must be at most 512 characters.","type":"error"})"},
          {R"({"type":"unsubscribe_session","sessionId":"s1"})",
           R"({"sessionId":"s1","subscribed":false,"subscriptionType":"session","type":"subscription.confirmed"})"},
          {R"({"type":"PING"})", R"({"error":"Unsupported websocket message","type":"error"})"},
          {"not json", R"({"error":"Unsupported websocket message","type":"error"})"},
      }) {
    driver.send(sent);
    std::string got;
    do {
      got = driver.read();
    } while (json::parse(got)["type"] == "event");
    EXPECT_EQ(got, answer) << sent;
  }
  driver.send(R"({"type":"client.presence","foregrounded":false})");
  EXPECT_TRUE(wait_until(
      [&] {
        const json status = app_->door.ok("get_remote_access_status", json::object());
        for (const auto& client : status["activeClients"])
          if (client["clientKind"] == "remote_driver" && client["deviceLabel"] == "Socket" && client["foregrounded"] == false)
            return true;
        return false;
      },
      10s))
      << app_->door.ok("get_remote_access_status", json::object())["activeClients"].dump();
}

TEST_F(RemoteServerTest, RevokingADeviceClosesItsSocketAtOnce) {
  const json paired = app_->pair("Revoked");
  const std::string token = paired["token"];
  WebSocketClient ws(app_->port, "/api/v1/ws", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(ws.is_open());
  (void)ws.read();
  const json revoked = app_->door.ok("revoke_remote_device", {{"deviceId", paired["device"]["id"]}});
  EXPECT_TRUE(revoked["revokedAt"].is_string());
  EXPECT_THROW(
      {
        while (true) (void)ws.read(10s);
      },
      std::exception);
  EXPECT_TRUE(wait_until(
      [&] {
        const json status = app_->door.ok("get_remote_access_status", json::object());
        for (const auto& client : status["activeClients"])
          if (client["deviceId"] == paired["device"]["id"]) return false;
        return true;
      },
      10s));
  auto refused = app_->post("/api/v1/client-errors", R"({"target":"a","message":"b"})",
                                  {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(json::parse(refused.body)["error"], "Invalid remote device token");
  // Revoked devices are listed last.
  const json status = app_->door.ok("get_remote_access_status", json::object());
  EXPECT_TRUE(status["devices"].back()["revokedAt"].is_string());
}

TEST_F(RemoteServerTest, TheHostedInterfaceIsServedWithItsMarker) {
  for (const std::string target : {"/", "/index.html", "/tasks/task-1", "/favicon-elsewhere.png"}) {
    auto page = app_->get(target);
    EXPECT_EQ(page.status, 200u) << target;
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<script>window.__TESSELLAR_HOST_MODE__ = \"hosted_web\";</script></head>"),
              std::string::npos);
  }
  // An asset named by the page.
  const std::string page = app_->get("/").body;
  const auto at = page.find("/assets/");
  ASSERT_NE(at, std::string::npos);
  const std::string asset = page.substr(at, page.find('"', at) - at);
  auto whole = app_->get(asset);
  ASSERT_EQ(whole.status, 200u);
  ASSERT_FALSE(whole.headers["etag"].empty());
  EXPECT_EQ(app_->get(asset, {{"If-None-Match", whole.headers["etag"]}}).status, 304u);
  auto part = app_->get(asset, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, whole.body.substr(0, 10));
  EXPECT_EQ(part.headers["content-range"], "bytes 0-9/" + std::to_string(whole.body.size()));
  EXPECT_EQ(app_->get(asset, {{"Range", "bytes=999999999-"}}).status, 416u);
  for (const std::string escape : {"/assets/../index.html", "/assets/%2e%2e/index.html", "/assets/..%2fassets/x.js",
                                   "/assets/missing.js"})
    EXPECT_EQ(app_->get(escape).status, 404u) << escape;
}

TEST_F(RemoteServerTest, TheBootstrapTellsWhatTheRequestsTokenAllows) {
  const json none = json::parse(app_->get("/api/v1/frontend/bootstrap").body);
  EXPECT_EQ(none["authMode"], "none");
  EXPECT_EQ(none["hostKind"], "remote_api");
  EXPECT_EQ(none["contractVersion"], "2026-05-10");
  EXPECT_EQ(none["featureFlags"]["sharedTasks"], false);
  EXPECT_EQ(none["capabilities"]["app"]["bootstrap"]["availability"], "available");
  EXPECT_EQ(none["capabilities"]["tasks"]["read"]["reason"], "Authentication required.");
  EXPECT_EQ(none["urls"]["apiBaseUrl"], "http://127.0.0.1:" + std::to_string(app_->port));
  const std::string token = app_->pair()["token"];
  const json cookie =
      json::parse(app_->get("/api/v1/frontend/bootstrap", {{"Cookie", "tessellar_remote_device_token=" + token}}).body);
  EXPECT_EQ(cookie["authMode"], "same_origin_cookie");
  EXPECT_EQ(cookie["featureFlags"]["sharedTasks"], true);
  EXPECT_EQ(cookie["featureFlags"]["taskBrowser"], false);
  EXPECT_EQ(cookie["capabilities"]["host"]["harnessSettings"]["availability"], "available");
  EXPECT_EQ(cookie["capabilities"]["host"]["remoteAccess"]["availability"], "unavailable");
  const json bearer = json::parse(app_->get("/api/v1/frontend/bootstrap", {{"Authorization", "Bearer " + token}}).body);
  EXPECT_EQ(bearer["authMode"], "bearer_token");
  // Forwarding headers count only from the local proxy: this request comes over loopback, so it names the address.
  const json forwarded = json::parse(
      app_->get("/api/v1/frontend/bootstrap", {{"X-Forwarded-Host", "box.tail.ts.net"}, {"X-Forwarded-Proto", "https"}})
          .body);
  EXPECT_EQ(forwarded["urls"]["websocketUrl"], "wss://box.tail.ts.net/api/v1/ws");
}

// Fresh servers: what the attempt limit and a race over one code leave behind must not reach the other tests.
TEST(RemotePairingLimits, EightCompletionsAtOnceMakeOneDevice) {
  RemoteApp app;
  ASSERT_TRUE(app.ready()) << app.door.failure;
  const std::string code = app.new_code();
  std::atomic<int> paired{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] {
      if (app.post("/api/v1/pair/complete", json{{"code", code}}.dump()).status == 200) ++paired;
    });
  }
  for (auto& racer : racers) racer.join();
  EXPECT_EQ(paired.load(), 1);
  EXPECT_EQ(app.door.ok("get_remote_access_status", json::object())["devices"].size(), 1u);
}

TEST(RemotePairingLimits, OneAddressSpendsOnlyItsOwnTriesAndEachWrongCodeIsAudited) {
  RemoteApp app;
  ASSERT_TRUE(app.ready()) << app.door.failure;
  const std::string code = app.new_code();
  for (int i = 0; i < 9; ++i) EXPECT_EQ(app.post("/api/v1/pair/complete", R"({"code":"0000-0000"})").status, 400u);
  // One address's guesses void nobody's code: it is still live and pairs.
  EXPECT_EQ(app.door.ok("get_remote_access_status", json::object())["pairingCodes"].size(), 1u);
  const auto paired = app.post("/api/v1/pair/complete", json{{"code", code}}.dump());
  EXPECT_EQ(paired.status, 200u) << paired.body;
  // Ten failures from one source within the window: it is refused before its code is looked at.
  EXPECT_EQ(app.post("/api/v1/pair/complete", R"({"code":"0000-0000"})").status, 400u);
  auto blocked = app.post("/api/v1/pair/complete", json{{"code", app.new_code()}}.dump());
  EXPECT_EQ(blocked.status, 429u) << blocked.body;
  // Each wrong code left one audit line, with the address it came from.
  std::ifstream in(app.root() / "runtime/logs/audit-log.jsonl");
  std::size_t audited = 0;
  for (std::string line; std::getline(in, line);)
    audited += line.find(
                   "action=remote.api.pair actor=unauthenticated permission=none object=/api/v1/pair/complete "
                   "peer=127.0.0.1 outcome=denied") != std::string::npos;
  EXPECT_EQ(audited, 10u);
}

TEST(RemoteAccessSettings, AFreshInstallIsOffAndALanAddressIsFlagged) {
  DesktopDoor door;
  const fs::path root = remote_fresh_dir("tessellar-remote-settings-");
  ASSERT_TRUE(door.start(root)) << door.failure;
  const json fresh = door.ok("get_remote_access_status", json::object());
  EXPECT_EQ(fresh["settings"]["enabled"], false);
  EXPECT_EQ(fresh["settings"]["bindHost"], "127.0.0.1");
  EXPECT_EQ(fresh["settings"]["port"], 49500);
  EXPECT_TRUE(fresh["settings"]["baseUrl"].is_null());
  EXPECT_TRUE(fresh["devices"].empty());
  // Off: a code is made and no server starts.
  EXPECT_EQ(door.ok("create_remote_pairing_code", json::object())["code"].get<std::string>().size(), 9u);
  EXPECT_TRUE(door.ok("get_remote_access_status", json::object())["settings"]["startedAt"].is_null());
  const json lan = door.ok("update_remote_access_settings",
                           {{"input", {{"enabled", true}, {"useTailscale", false}, {"bindHost", "0.0.0.0"}, {"port", 0}}}});
  EXPECT_TRUE(lan["settings"]["startedAt"].is_string()) << lan.dump();
  EXPECT_NE(lan["settings"]["warning"].get<std::string>().find("plain HTTP"), std::string::npos);
  const json local = door.ok("update_remote_access_settings",
                             {{"input", {{"enabled", true}, {"useTailscale", false}, {"bindHost", "127.0.0.1"}}}});
  EXPECT_TRUE(local["settings"]["warning"].is_null());
  EXPECT_TRUE(local["settings"]["lanBaseUrl"].is_null());
  const json off = door.ok("update_remote_access_settings", {{"input", {{"enabled", false}, {"useTailscale", false}}}});
  EXPECT_TRUE(off["settings"]["baseUrl"].is_null());
  door.stop();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

}  // namespace remote_it
