// The remote API server of the real binary on 127.0.0.1: the route table, pairing, device tokens, the WebSocket
// channel and the hosted interface, through a real HTTP and WebSocket client; and the outside services it talks to
// (a scripted `tailscale`, a push service of the test's own).
#include <gtest/gtest.h>
#include <sqlite3.h>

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
#include "core/sqlite.hpp"
#include "desktop_door.hpp"
#include "fixtures/fake_tailscale.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/local_service.hpp"
#include "fixtures/wait.hpp"
#include "json/tree_text.hpp"
#include "platform/encoding.hpp"
#include "platform/secret_store.hpp"
#include "remote/remote_access.hpp"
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
  // The file store, so that the pairing test can read the key that the database must not hold.
  static void SetUpTestSuite() {
    app_ = new RemoteApp(tessellar::testing::EnvChanges{{"TESSELLAR_SECRET_STORE", "file"}});
  }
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

// The audit lines that refused `target` to a caller without a token.
std::size_t unauthenticated_refusals(const fs::path& root, const std::string& target) {
  std::ifstream in(root / "runtime/logs/audit-log.jsonl");
  std::size_t count = 0;
  const std::string refusal =
      "action=remote.api.auth actor=unauthenticated permission=none object=" + target + " peer=";
  for (std::string line; std::getline(in, line);) count += line.find(refusal) != std::string::npos;
  return count;
}

// Each row of the table is reached by its own method and path, once: a second row for the same pair, or a path that
// another one takes the requests of, would never answer. Every family's rows are in it, and only the named public
// rows answer a caller without a device token.
TEST(RemoteRouteTable, EveryRowIsReachedByItsOwnMethodAndPathAndOnlyTheNamedRowsArePublic) {
  namespace remote = tessellar::remote;
  const std::set<std::string> methods{"GET", "POST", "PUT", "PATCH", "DELETE"};
  std::set<std::pair<std::string, std::string>> rows;
  std::set<std::string> public_rows;
  for (const auto& row : remote::remote_route_table()) {
    const std::string method(row.method), path(row.path);
    SCOPED_TRACE(method + " " + path);
    EXPECT_TRUE(rows.insert({method, path}).second) << "a second row";
    EXPECT_TRUE(methods.contains(method));
    EXPECT_TRUE(path.starts_with("/api/v1/"));
    const auto* found = remote::find_remote_route(method, filled(path));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->path, row.path) << "another row takes this one's requests";
    EXPECT_EQ(found->method, row.method);
    if (row.access == remote::RouteAccess::public_route) public_rows.insert(method + " " + path);
  }
  for (const auto family : {remote::server_route_rows(), remote::project_route_rows(), remote::task_route_rows(),
                            remote::session_route_rows()}) {
    EXPECT_FALSE(family.empty());
    for (const auto& row : family)
      EXPECT_TRUE(rows.contains({std::string(row.method), std::string(row.path)})) << row.method << " " << row.path;
  }
  EXPECT_EQ(public_rows, (std::set<std::string>{"GET /api/v1/health", "GET /api/v1/app-info",
                                                "POST /api/v1/pair/complete", "GET /api/v1/frontend/bootstrap"}));
}

TEST_F(RemoteServerTest, EveryRowAnswersItsMethodsAndRefusesTheOthers) {
  std::map<std::string, std::set<std::string>> methods;
  for (const auto& row : tessellar::remote::remote_route_table())
    methods[std::string(row.path)].insert(std::string(row.method));
  for (const auto& row : tessellar::remote::remote_route_table()) {
    const std::string target = filled(row.path);
    const bool token_row = row.access != tessellar::remote::RouteAccess::public_route;
    const std::size_t refused_before = unauthenticated_refusals(app_->root(), target);
    // Without a token a token row reads nothing of what was sent: a query, path id and body that no reader takes
    // are refused for the missing token, and audited, before any of them is looked at.
    const std::string query = "?limit=many&includeArchived=maybe&projectId=%FF";
    auto reply = http_request(app_->port, row.method, target + query,
                              app_->headers({{"Content-Type", "application/json"}}), R"({"title": 7, "broken")");
    EXPECT_LT(reply.status, 500u) << row.method << " " << target << " " << reply.body;
    if (token_row) {
      EXPECT_EQ(reply.status, 401u) << row.method << " " << target << " " << reply.body;
      EXPECT_EQ(reply.body, R"({"error":"Missing remote device token"})") << row.method << " " << target;
      EXPECT_EQ(unauthenticated_refusals(app_->root(), target), refused_before + 1) << row.method << " " << target;
    }
    if (row.method == "GET") {
      const auto head = http_request(app_->port, "HEAD", target + query, app_->headers());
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
  auto preflight =
      http_request(app_->port, "OPTIONS", "/api/v1/tasks",
                   app_->headers({{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}}));
  EXPECT_EQ(preflight.status, 403u);
  EXPECT_EQ(preflight.headers.count("access-control-allow-origin"), 0u);
}

// This root has no Pi model: every caller hears that work is blocked and why, through either route; only a paired
// device is told where the runtime lives.
TEST_F(RemoteServerTest, TheAppInfoTellsEveryCallerWhyWorkIsBlocked) {
  const std::string token = app_->pair("Blocked")["token"];
  const std::map<std::string, std::string> paired{{"Authorization", "Bearer " + token}};
  // The first answer asks Pi for its models, and Pi's first run writes its (empty) credentials file: the answers
  // compared come after it.
  ASSERT_EQ(app_->get("/api/v1/app-info", paired).status, 200u);
  const json info_unpaired = tessellar::json::parse_tree(app_->get("/api/v1/app-info").body);
  const json info_paired = tessellar::json::parse_tree(app_->get("/api/v1/app-info", paired).body);
  const json boot_unpaired = tessellar::json::parse_tree(app_->get("/api/v1/frontend/bootstrap").body)["appInfo"];
  const json boot_paired = tessellar::json::parse_tree(app_->get("/api/v1/frontend/bootstrap", paired).body)["appInfo"];
  EXPECT_EQ(info_paired["dispatchBlocked"], true) << info_paired.dump();
  EXPECT_TRUE(info_paired["dispatchBlockedReason"].is_string()) << info_paired.dump();
  for (const json* other : {&info_unpaired, &boot_unpaired, &boot_paired}) {
    EXPECT_EQ((*other)["appName"], "Tessellar");
    EXPECT_EQ((*other)["dispatchBlocked"], info_paired["dispatchBlocked"]) << other->dump();
    EXPECT_EQ((*other)["dispatchBlockedReason"], info_paired["dispatchBlockedReason"]) << other->dump();
  }
  const json& full = info_paired["piRuntimeDiagnostics"];
  const std::string agent_dir = full["auth"].value("agentDir", "");
  EXPECT_NE(agent_dir.find(app_->root().string()), std::string::npos) << info_paired.dump();
  // The unpaired caller hears what is so about Pi, without any path of this machine.
  for (const json* unpaired : {&info_unpaired, &boot_unpaired}) {
    const json& told = (*unpaired)["piRuntimeDiagnostics"];
    EXPECT_EQ(told["runtime"]["available"], full["runtime"]["available"]) << told.dump();
    EXPECT_EQ(told["runtime"]["source"], full["runtime"]["source"]) << told.dump();
    EXPECT_FALSE(told["runtime"].value("source", "").empty()) << full.dump();
    EXPECT_TRUE(told["runtime"]["resolvedPath"].is_null());
    for (const char* flag : {"configured", "authExists", "modelsExists"})
      EXPECT_EQ(told["auth"][flag], full["auth"][flag]) << flag;
    EXPECT_EQ(told["confinement"], full["confinement"]);
    EXPECT_EQ(told["addOns"]["allowed"], full["addOns"]["allowed"]);
    EXPECT_FALSE(told["auth"].value("message", "").empty());
    const std::string text = told.dump();
    std::vector<std::string> paths{app_->root().parent_path().string()};
    if (full["runtime"]["resolvedPath"].is_string()) paths.push_back(full["runtime"]["resolvedPath"]);
    for (const auto& path : paths) EXPECT_EQ(text.find(path), std::string::npos) << path << " in " << text;
  }
  // A file of Pi's to fix is named to the unpaired caller by its place, not its path.
  std::ofstream(std::filesystem::path(agent_dir) / "models.json") << "{ not json";
  const json broken_paired = tessellar::json::parse_tree(app_->get("/api/v1/app-info", paired).body);
  const json broken_unpaired = tessellar::json::parse_tree(app_->get("/api/v1/app-info").body);
  const std::string named = broken_paired.value("dispatchBlockedReason", "");
  ASSERT_NE(named.find(agent_dir + "/models.json"), std::string::npos) << broken_paired.dump();
  std::string told = named;
  told.replace(told.find(agent_dir), agent_dir.size(), "Tessellar's Pi folder");
  EXPECT_EQ(broken_unpaired["dispatchBlockedReason"], told) << broken_unpaired.dump();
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
    const json paired = tessellar::json::parse_tree(reply.body);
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
    EXPECT_EQ(tessellar::json::parse_tree(again.body)["error"], "Pairing code is invalid or expired");
  }
  auto empty = app_->post("/api/v1/pair/complete", R"({"code":" - "})");
  EXPECT_EQ(tessellar::json::parse_tree(empty.body)["error"], "Pairing code is required");
  // A body that does not read is refused before anything else.
  EXPECT_EQ(http_request(app_->port, "POST", "/api/v1/pair/complete", app_->headers({{"Content-Type", "text/plain"}}),
                         R"({"code":"x"})")
                .status,
            415u);
  // The status lists no spent code, and never a code's text.
  const json status = app_->door.ok("get_remote_access_status", json::object());
  for (const auto& code : status["pairingCodes"]) EXPECT_TRUE(code["code"].is_null());
}

// The database holds a code's digest under a key kept in the secret store: a reader of the database alone cannot try
// the codes against it.
TEST_F(RemoteServerTest, APairingCodeIsStoredAsADigestUnderAKeyTheDatabaseDoesNotHold) {
  const std::string code = app_->new_code();
  const std::string bare = code.substr(0, 4) + code.substr(5);
  const fs::path db_path = app_->root() / "tessellar.db";
  auto db = tessellar::core::sqlite::Connection::open(db_path.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db) << db.error().text;
  (void)db->set_busy_timeout(10000);
  const auto stored_digest = [&] {
    auto statement = db->prepare("SELECT code_hash FROM remote_pairing_codes WHERE consumed_at IS NULL");
    EXPECT_TRUE(statement && statement->step().value_or(false));
    return statement ? statement->column_text(0) : std::string();
  };
  const std::string digest = stored_digest();
  EXPECT_NE(digest, tessellar::platform::sha256_hex(bare));
  tessellar::platform::FileProjectSecretStore store(tessellar::platform::file_secret_store_path(app_->root()));
  const auto key =
      store.get_value(tessellar::remote::pairing_code_key_service, tessellar::remote::pairing_code_key_account);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(digest, tessellar::platform::hmac_sha256_hex(**key, bare));
  for (const fs::path& file : {db_path, fs::path(db_path.string() + "-wal")}) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(**key), std::string::npos) << file;
  }
  EXPECT_EQ(app_->post("/api/v1/pair/complete", json{{"code", code}}.dump()).status, 200u);

  // A code stored as its plain digest, as before the key, opens nothing.
  ASSERT_TRUE(
      db->execute("INSERT INTO remote_pairing_codes (id, code_hash, display_code, created_at, expires_at) "
                  "VALUES ('remote-pair-plain', '" +
                  tessellar::platform::sha256_hex("0000AAAA") + "', '****-****', '2026', '9999')"));
  const auto plain = app_->post("/api/v1/pair/complete", R"({"code":"0000-AAAA"})");
  EXPECT_EQ(plain.status, 400u);
  EXPECT_EQ(tessellar::json::parse_tree(plain.body)["error"], "Pairing code is invalid or expired");
  ASSERT_TRUE(db->execute("DELETE FROM remote_pairing_codes WHERE id = 'remote-pair-plain'"));
}

TEST_F(RemoteServerTest, TokensAreTakenFromCookieThenBearerAndNeverFromTheUrl) {
  const json first = app_->pair("First");
  const json second = app_->pair("Second");
  const std::string a = first["token"], b = second["token"];
  const std::string report = R"({"target":"ui.test","message":"line one\nline two"})";
  // Every refusal of who is asking leaves one audit line, naming the device whose token came (else
  // "unauthenticated") and where it came from.
  const std::string first_device = "remote_device:" + first["device"]["id"].get<std::string>();
  auto audited = [&](const std::string& what, const std::string& actor = "unauthenticated") {
    std::ifstream in(app_->root() / "runtime/logs/audit-log.jsonl");
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
      count += line.find("action=remote.api." + what + " actor=" + actor + " permission=none object=") !=
                   std::string::npos &&
               line.find("peer=127.0.0.1 outcome=denied") != std::string::npos;
    return count;
  };
  const std::size_t auth_before = audited("auth"), origin_before = audited("origin", first_device),
                    host_before = audited("host");
  EXPECT_EQ(app_->post("/api/v1/client-errors", report).status, 401u);
  EXPECT_EQ(app_->post("/api/v1/client-errors", report, {{"Authorization", "Bearer " + a}}).status, 202u);
  EXPECT_EQ(
      app_->post("/api/v1/client-errors", report, {{"Cookie", "x=1; tessellar_remote_device_token=" + a + "; y=2"}})
          .status,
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
  // A malformed body is read only for a device with a token.
  EXPECT_EQ(app_->post("/api/v1/client-errors", R"({"target":"x"})").status, 401u);
  EXPECT_EQ(app_->post("/api/v1/client-errors", R"({"target":"x"})", {{"Authorization", "Bearer " + a}}).status, 422u);

  // The socket: cookie gives a hosted client, bearer and subprotocol a driver, the URL nothing.
  const auto greeting = [&](std::map<std::string, std::string> headers, const std::string& target = "/api/v1/ws") {
    WebSocketClient ws(app_->port, target, headers);
    if (!ws.is_open()) return json{{"status", ws.handshake().status}, {"body", ws.handshake().body}};
    return tessellar::json::parse_tree(ws.read());
  };
  EXPECT_EQ(
      greeting({{"Cookie", "tessellar_remote_device_token=" + a}, {"Authorization", "Bearer " + b}})["clientKind"],
      "hosted_web");
  const json driver = greeting({{"Authorization", "Bearer " + b}});
  EXPECT_EQ(driver["type"], "connected");
  EXPECT_EQ(driver["clientKind"], "remote_driver");
  EXPECT_EQ(driver["contractVersion"], "2026-05-10");
  EXPECT_EQ(driver["deviceId"], second["device"]["id"]);
  EXPECT_EQ(driver["deviceLabel"], "Second");
  EXPECT_EQ(greeting({{"Sec-WebSocket-Protocol", "tessellar-remote, tessellar-token." + a}})["clientKind"],
            "remote_driver");
  const json by_url = greeting({}, "/api/v1/ws?token=" + a);
  EXPECT_EQ(by_url["status"], 401);
  EXPECT_EQ(greeting({})["status"], 401);
  EXPECT_EQ(greeting({{"Authorization", "Bearer " + a}, {"Origin", "https://evil.example"}})["status"], 403);
  EXPECT_EQ(app_->get("/api/v1/tasks", {{"Authorization", "Bearer " + a}, {"Origin", "https://evil.example"}}).status,
            403u);
  // A request that names no host is served nothing.
  const auto hostless = http_request(app_->port, "GET", "/api/v1/health", {}, "");
  EXPECT_EQ(hostless.status, 400u);
  EXPECT_EQ(tessellar::json::parse_tree_or_discarded(hostless.body), json({{"error", "Missing Host header"}}));
  // Four refused reports, the token in the URL and the socket without one; the two foreign origins, which carried
  // the first device's token; the hostless.
  EXPECT_EQ(audited("auth"), auth_before + 6);
  EXPECT_EQ(audited("origin", first_device), origin_before + 2);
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
  app_->create_draft_task("Seen remotely");
  const json projects = app_->door.ok("list_projects", json::object());
  const auto next_event = [](WebSocketClient& ws) {
    while (true) {
      const json message = tessellar::json::parse_tree(ws.read());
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
    } while (tessellar::json::parse_tree(got)["type"] == "event");
    EXPECT_EQ(got, answer) << sent;
  }
  driver.send(R"({"type":"client.presence","foregrounded":false})");
  EXPECT_TRUE(wait_until(
      [&] {
        const json status = app_->door.ok("get_remote_access_status", json::object());
        for (const auto& client : status["activeClients"])
          if (client["clientKind"] == "remote_driver" && client["deviceLabel"] == "Socket" &&
              client["foregrounded"] == false)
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
  auto refused =
      app_->post("/api/v1/client-errors", R"({"target":"a","message":"b"})", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(tessellar::json::parse_tree(refused.body)["error"], "Invalid remote device token");
  // Revoked devices are listed last.
  const json status = app_->door.ok("get_remote_access_status", json::object());
  EXPECT_TRUE(status["devices"].back()["revokedAt"].is_string());
}

// The token is checked on every request: a device admitted a moment ago is refused on its next request once it is
// revoked, and one paired after it is admitted at once.
TEST_F(RemoteServerTest, ADeviceIsRefusedOnTheRequestAfterItsRevocation) {
  const json first = app_->pair("First");
  const auto report = [&](const json& device) {
    return app_
        ->post("/api/v1/client-errors", R"({"target":"a","message":"b"})",
               {{"Authorization", "Bearer " + device["token"].get<std::string>()}})
        .status;
  };
  EXPECT_EQ(report(first), 202u);
  EXPECT_EQ(report(first), 202u);
  (void)app_->door.ok("revoke_remote_device", {{"deviceId", first["device"]["id"]}});
  EXPECT_EQ(report(first), 401u);
  const json second = app_->pair("Second");
  EXPECT_EQ(report(second), 202u);
  EXPECT_EQ(report(first), 401u);
  EXPECT_EQ(report(second), 202u);
}

// A revocation written by another process on the same root (this test's own connection to the file) is refused on
// the device's very next request, however often the token was admitted just before.
TEST_F(RemoteServerTest, ADeviceRevokedByAnotherProcessIsRefusedOnItsNextRequest) {
  auto db = tessellar::core::sqlite::Connection::open((app_->root() / "tessellar.db").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db) << db.error().text;
  (void)db->set_busy_timeout(10000);
  const auto tasks = [&](const json& device) {
    return app_->get("/api/v1/tasks", {{"Authorization", "Bearer " + device["token"].get<std::string>()}}).status;
  };
  const auto use_recorded = [&](const std::string& device) {
    auto read = db->prepare("SELECT last_used_at <> created_at FROM remote_device_tokens WHERE device_id = ?1");
    return read && read->bind_all(device) && read->step().value_or(false) && read->column_int64(0) == 1;
  };
  for (const char* write :
       {"UPDATE remote_device_tokens SET revoked_at = 'now' WHERE device_id = ?1",
        "UPDATE remote_devices SET revoked_at = 'now' WHERE id = ?1",
        "DELETE FROM remote_device_tokens WHERE device_id = ?1", "DELETE FROM remote_devices WHERE id = ?1"}) {
    SCOPED_TRACE(write);
    const json device = app_->pair();
    const std::string id = device["device"]["id"];
    EXPECT_EQ(tasks(device), 200u);
    // The first admission's use is stamped after it; the checks after that stamp find nothing newer to read.
    EXPECT_TRUE(wait_until([&] { return use_recorded(id); }, 10s));
    EXPECT_EQ(tasks(device), 200u);
    EXPECT_EQ(tasks(device), 200u);
    auto statement = db->prepare(write);
    ASSERT_TRUE(statement) << statement.error().text;
    ASSERT_TRUE(statement->run_with(id));
    EXPECT_EQ(tasks(device), 401u);
    EXPECT_EQ(tasks(device), 401u);
  }
}

TEST_F(RemoteServerTest, TheHostedInterfaceIsServedWithItsMarker) {
  for (const std::string target : {"/", "/index.html", "/tasks/task-1", "/favicon-elsewhere.png"}) {
    auto page = app_->get(target);
    EXPECT_EQ(page.status, 200u) << target;
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<script>window.__TESSELLAR_HOST_MODE__ = \"hosted_web\";</script></head>"),
              std::string::npos);
  }
  // The address a browser asks for by itself is the application's small icon, as on the desktop's pages.
  auto favicon = app_->get("/favicon.ico");
  EXPECT_EQ(favicon.status, 200u);
  EXPECT_EQ(favicon.headers["content-type"], "image/png");
  EXPECT_EQ(favicon.body, app_->get("/assets/icons/32x32.png").body);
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
  for (const std::string escape :
       {"/assets/../index.html", "/assets/%2e%2e/index.html", "/assets/..%2fassets/x.js", "/assets/missing.js"})
    EXPECT_EQ(app_->get(escape).status, 404u) << escape;
}

TEST_F(RemoteServerTest, TheBootstrapTellsWhatTheRequestsTokenAllows) {
  const json none = tessellar::json::parse_tree(app_->get("/api/v1/frontend/bootstrap").body);
  EXPECT_EQ(none["authMode"], "none");
  EXPECT_EQ(none["hostKind"], "remote_api");
  EXPECT_EQ(none["contractVersion"], "2026-05-10");
  EXPECT_EQ(none["featureFlags"]["sharedTasks"], false);
  EXPECT_EQ(none["capabilities"]["app"]["bootstrap"]["availability"], "available");
  EXPECT_EQ(none["capabilities"]["tasks"]["read"]["reason"], "Authentication required.");
  EXPECT_EQ(none["urls"]["apiBaseUrl"], "http://127.0.0.1:" + std::to_string(app_->port));
  const std::string token = app_->pair()["token"];
  const json cookie = tessellar::json::parse_tree(
      app_->get("/api/v1/frontend/bootstrap", {{"Cookie", "tessellar_remote_device_token=" + token}}).body);
  EXPECT_EQ(cookie["authMode"], "same_origin_cookie");
  EXPECT_EQ(cookie["featureFlags"]["sharedTasks"], true);
  EXPECT_EQ(cookie["featureFlags"]["taskBrowser"], false);
  EXPECT_EQ(cookie["capabilities"]["host"]["harnessSettings"]["availability"], "available");
  EXPECT_EQ(cookie["capabilities"]["host"]["remoteAccess"]["availability"], "unavailable");
  const json bearer =
      tessellar::json::parse_tree(app_->get("/api/v1/frontend/bootstrap", {{"Authorization", "Bearer " + token}}).body);
  EXPECT_EQ(bearer["authMode"], "bearer_token");
  // Forwarding headers count only from the local proxy: this request comes over loopback, so it names the address.
  const json forwarded = tessellar::json::parse_tree(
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
  const json lan =
      door.ok("update_remote_access_settings",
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

// A `tailscale` whose publish waits for the operator's consent: the publish is stopped at the limit, and the CLI's
// words with its consent address are the remote settings' last error. The tailnet address is shown only while
// Tessellar's own route holds the port.
TEST(RemoteOutsideServices, APublishWaitingForConsentIsStoppedAndTellsWhereToApprove) {
  tessellar::testing::FakeTailscale tailscale(false);
  tailscale.ask_consent("https://login.tailscale.com/f/serve?node=nROAD42");
  RemoteApp app({{"PATH", tailscale.path()}, {"TESSELLAR_TAILSCALE_TIME_LIMIT_MS", "1000"}});
  ASSERT_TRUE(app.ready()) << app.door.failure << app.status.dump();

  const json published = app.door.ok("update_remote_access_settings",
                                     {{"input", {{"enabled", true}, {"useTailscale", true}, {"port", 0}}}});
  ASSERT_TRUE(published["settings"]["lastError"].is_string()) << published.dump();
  const std::string error = published["settings"]["lastError"];
  EXPECT_NE(error.find("was still waiting after 1 seconds and was stopped"), std::string::npos) << error;
  EXPECT_NE(error.find("To enable, visit: https://login.tailscale.com/f/serve?node=nROAD42"), std::string::npos)
      << error;
  EXPECT_NE(tailscale.log().find("serve --bg --yes --https="), std::string::npos) << tailscale.log();
  // The server itself runs on, and no tailnet address is shown for a route that was never made.
  EXPECT_TRUE(published["settings"]["startedAt"].is_string()) << published.dump();
  EXPECT_TRUE(published["settings"]["tailscaleUrl"].is_null()) << published.dump();

  // Another program's route on the port is left alone, said so, and its address is not offered as Tessellar's.
  const std::string port = std::to_string(app.port);
  const auto route = [&](const std::string& proxy) {
    return R"({"Web":{"box.tail1.ts.net:)" + port + R"(":{"Handlers":{"/":{"Proxy":")" + proxy + R"("}}}}})";
  };
  tailscale.serve(route("http://127.0.0.1:3000"));
  const json theirs = app.door.ok("update_remote_access_settings",
                                  {{"input", {{"enabled", true}, {"useTailscale", true}, {"port", 0}}}});
  EXPECT_NE(theirs["settings"]["lastError"].get<std::string>().find("not Tessellar's"), std::string::npos)
      << theirs.dump();
  EXPECT_TRUE(theirs["settings"]["tailscaleUrl"].is_null()) << theirs.dump();
  // Tessellar's own route gives the address.
  tailscale.serve(route("http://127.0.0.1:" + port));
  const json ours = app.door.ok("get_remote_access_status", json::object());
  EXPECT_EQ(ours["settings"]["tailscaleUrl"], "https://box.tail1.ts.net:" + port) << ours.dump();
}

// A push service that refuses every push that names no contact (the default: no TESSELLAR_WEB_PUSH_CONTACT): each
// refusal is logged with the service's status and words, and the remote settings say a contact is needed.
TEST(RemoteOutsideServices, PushesRefusedForWantOfAContactAreLoggedAndTheSettingsSaySo) {
  RemoteApp app({{"TESSELLAR_ENABLE_TEST_AUTHORIZATION", "1"},
                 {"TESSELLAR_SECRET_STORE", "file"},
                 {"TESSELLAR_WEB_PUSH_CONTACT", std::nullopt}});
  ASSERT_TRUE(app.ready()) << app.door.failure << app.status.dump();

  // A push service that wants a contact (the VAPID token's `sub`) in every push, as some do.
  std::atomic<int> pushes{0};
  tessellar::testing::LocalService service([&](httplib::Server& server) {
    server.Post("/push/wants-contact", [&](const httplib::Request& request, httplib::Response& response) {
      ++pushes;
      const std::string authorization = request.get_header_value("Authorization");
      const auto t = authorization.find("t="), comma = authorization.find(", k=");
      const std::string token =
          t == std::string::npos || comma == std::string::npos ? "" : authorization.substr(t + 2, comma - t - 2);
      const auto first = token.find('.'), last = token.rfind('.');
      const auto claims = tessellar::json::parse_tree_or_discarded(
          tessellar::platform::base64url_decode(token.substr(first + 1, last - first - 1)).value_or("{}"));
      if (claims.is_object() && claims.contains("sub")) {
        response.status = 201;
        return;
      }
      response.status = 403;
      response.set_content(R"({"reason": "BadJwtToken: a contact (sub) is required"})", "application/json");
    });
  });

  // A paired browser registers its subscription (its key is a valid P-256 point: the curve's generator).
  const json paired = app.pair("Push browser");
  const std::string device_token = paired.value("token", "");
  const std::string generator =
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315e"
      "cecbb6406837bf51f5";
  std::string point;
  for (std::size_t i = 0; i < generator.size(); i += 2)
    point.push_back(static_cast<char>(std::stoi(generator.substr(i, 2), nullptr, 16)));
  const json subscription = {{"endpoint", service.base_url() + "/push/wants-contact"},
                             {"keys",
                              {{"p256dh", tessellar::platform::base64url_encode(point)},
                               {"auth", tessellar::platform::base64url_encode("0123456789abcdef")}}}};
  const auto registered = app.post("/api/v1/devices/push-token", json{{"pushToken", subscription.dump()}}.dump(),
                                   {{"Authorization", "Bearer " + device_token}});
  ASSERT_EQ(registered.status, 200u) << registered.body;

  // A task handed from an agent's lane to the user notifies every paired browser.
  const json project = app.door.ok("create_project", {{"input", {{"name", "Push"}, {"taskPrefix", "PU"}}}});
  // Nothing dispatches the agent's lane meanwhile: the task is the user's only once it is moved.
  app.door.ok("update_task_automation_settings",
              {{"projectSlug", project.value("slug", "")}, {"autoDispatchOnBlockerCompletion", false}});
  const json agent =
      app.door.ok("create_agent", {{"input", {{"name", "Push Builder"}, {"provider", "fake"}, {"model", "fake-1"}}}});
  const json workflow = app.door.ok("create_workflow", {{"input",
                                                         {{"name", "Push flow"},
                                                          {"lanes",
                                                           {{{"key", "build"},
                                                             {"name", "Build"},
                                                             {"order", 1},
                                                             {"assignedEntityType", "agent"},
                                                             {"assignedEntityId", agent.value("slug", "")},
                                                             {"successTransitionType", "end"},
                                                             {"failureTransitionType", "end"}},
                                                            {{"key", "review"},
                                                             {"name", "Review"},
                                                             {"order", 2},
                                                             {"assignedEntityType", "user"},
                                                             {"successTransitionType", "end"},
                                                             {"failureTransitionType", "end"}}}}}}});
  ASSERT_EQ(workflow["lanes"].size(), 2u) << workflow.dump();
  const std::string task = app.door
                               .ok("create_task", {{"projectId", project["id"]},
                                                   {"input",
                                                    {{"title", "Hand me over"},
                                                     {"type", "task"},
                                                     {"status", "ready"},
                                                     {"priority", "P2"},
                                                     {"assigneeType", "unassigned"},
                                                     {"workflowId", workflow["id"]},
                                                     {"currentLaneId", workflow["lanes"][0]["id"]}}}})
                               .value("id", "");
  app.door.ok("reassign_task_to_lane", {{"taskId", task}, {"laneId", workflow["lanes"][1]["id"]}});

  json status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = app.door.ok("get_remote_access_status", json::object());
        return status["settings"]["webPushWarning"].is_string();
      },
      30s))
      << "pushes: " << pushes.load() << " " << status["settings"].dump();
  const std::string warning = status["settings"]["webPushWarning"];
  EXPECT_NE(warning.find("HTTP 403"), std::string::npos) << warning;
  EXPECT_NE(warning.find("TESSELLAR_WEB_PUSH_CONTACT"), std::string::npos) << warning;
  std::string refusal;
  for (const auto& entry : app.door.ok("get_logs", json::object()))
    if (entry.value("target", "") == "remote.web_push.refused") refusal = entry.value("message", "");
  EXPECT_TRUE(refusal.starts_with("The push service of remote device " + paired["device"].value("id", "") +
                                  " refused notification notification-task-task.assigned_to_user-" + task))
      << refusal;
  EXPECT_TRUE(refusal.ends_with(R"(: HTTP 403 {"reason": "BadJwtToken: a contact (sub) is required"})")) << refusal;
  EXPECT_GE(pushes.load(), 1);
}

}  // namespace remote_it
