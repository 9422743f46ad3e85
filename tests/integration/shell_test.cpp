// The desktop shell of the real binary, through a real HTTP and WebSocket client: who is let in and who is not.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/http_client.hpp"
#include "fixtures/proc_stat.hpp"
#include "fixtures/wait.hpp"
#include "json/tree_text.hpp"
#include "platform/files.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessellar::testing::ChildProcess;
using tessellar::testing::HttpReply;
using tessellar::testing::raw_status;
using tessellar::testing::RawConnection;
using tessellar::testing::wait_until;

// The port and secret from the line the binary prints once it listens; port 0 when it never does.
std::pair<std::uint16_t, std::string> wait_listening(ChildProcess& child) {
  const auto line = child.wait_for_line("Tessellar listening at http://127.0.0.1:", 60s);
  if (!line) return {0, ""};
  const std::string url = line->substr(line->find("http://"));
  const auto port_start = std::string("http://127.0.0.1:").size();
  const auto port =
      static_cast<std::uint16_t>(std::stoi(url.substr(port_start, url.find('/', port_start) - port_start)));
  // The 8 is the length of "#secret=". The secret is taken to be the whole rest of the line, so
  // nothing may be printed after it.
  return {port, url.substr(url.find("#secret=") + 8)};
}

// The random number keeps runs at the same time out of each other's folders. The caller owns the
// folder and has to remove it.
fs::path fresh_dir(std::string_view prefix) {
  std::random_device random;
  const fs::path dir = fs::temp_directory_path() / (std::string(prefix) + std::to_string(random()));
  fs::create_directories(dir);
  return dir;
}

// One headless process serves all tests of this suite, since a start is slow. The tests therefore
// share its logs, its stored data and its connections: a test that counts something has to compare
// with a count taken at its own beginning, and none may stop the process.
class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fresh_dir("tessellar-shell-it-"));
    child_ = new ChildProcess({TESSELLAR_BINARY, "--tessellar-home", root_->string(), "--headless"});
    auto [port, secret] = wait_listening(*child_);
    // The port is checked before it is stored. On failure the process's own output is shown, as
    // there is nothing else to tell why it did not start.
    ASSERT_NE(port, 0) << child_->out() << child_->err();
    port_ = port;
    secret_ = new std::string(std::move(secret));
  }

  static void TearDownTestSuite() {
    // Stopping is a test too: SIGTERM has to end the process with exit code 0 within 30 seconds
    // and leave no member of its process group behind. The storage root goes last, because the
    // process may write there until it has ended.
    child_->signal(SIGTERM);
    EXPECT_EQ(child_->wait(30s), 0);
    EXPECT_FALSE(child_->group_has_members());
    delete child_;
    delete secret_;
    std::error_code ec;
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // fail the suite.
    fs::remove_all(*root_, ec);
    delete root_;
  }

  // The exact Host value that the door accepts. It is built from the port at each call, so it
  // means something only after the suite's set-up.
  static std::string host() { return "127.0.0.1:" + std::to_string(port_); }
  static std::string origin() { return "http://" + host(); }

  HttpReply request(std::string_view method, const std::string& target,
                    const std::map<std::string, std::string>& headers, const std::string& body = "") {
    return tessellar::testing::http_request(port_, method, target, headers, body);
  }

  HttpReply invoke(std::map<std::string, std::string> headers, const std::string& body) {
    // The headers are a copy, so the caller's map stays as it is, and emplace leaves a
    // Content-Type that the caller has already given.
    headers.emplace("Content-Type", "application/json");
    return request("POST", "/invoke", headers, body);
  }

  // The status of a WebSocket handshake: 101 when accepted (with the chosen subprotocol in `protocol`).
  unsigned handshake(const std::map<std::string, std::string>& headers, std::string* protocol = nullptr,
                     const std::string& target = "/events?window=main") {
    tessellar::testing::WebSocketClient ws(port_, target, headers);
    const auto& response = ws.handshake();
    // The text is overwritten at every call, with "" when the answer names no subprotocol, so a
    // variable used for several handshakes never keeps the choice of an earlier one.
    if (protocol) {
      const auto chosen = response.headers.find("Sec-WebSocket-Protocol");
      *protocol = chosen == response.headers.end() ? "" : chosen->second;
    }
    // A refused handshake leaves no open socket, so there is something to close only after a 101.
    if (ws.is_open()) ws.close();
    return response.status;
  }

  // These are static because GoogleTest makes a new fixture object for each test, while the
  // process has to outlive them all. Set-up allocates what the pointers own and tear-down deletes
  // it.
  static fs::path* root_;
  static ChildProcess* child_;
  static std::uint16_t port_;
  static std::string* secret_;
};

fs::path* ShellTest::root_ = nullptr;
ChildProcess* ShellTest::child_ = nullptr;
std::uint16_t ShellTest::port_ = 0;
std::string* ShellTest::secret_ = nullptr;

TEST_F(ShellTest, ThePageIsServedOnlyUnderTheLoopbackAddressAndPort) {
  const auto page = request("GET", "/", {{"Host", host()}});
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page.body.find("src=\"/shell.js\""), std::string::npos);
  const std::string policy = page.headers.at("Content-Security-Policy");
  EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
  // The closing ';' is part of the comparison: it ends the directive, so one more allowed source
  // after the WebSocket address would make this fail.
  EXPECT_NE(policy.find("connect-src 'self' http://" + host() + " ws://" + host() + ";"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  // Video attachments play from object addresses made of their loaded bytes.
  EXPECT_NE(policy.find("media-src 'self' blob:;"), std::string::npos);
  // Only an agent terminal window may use inline styles, and never inline scripts.
  for (const std::string& target :
       {std::string("/?window=agent-terminal-s1"), std::string("/?view=agent-terminal&sessionId=s1")}) {
    const std::string terminal = request("GET", target, {{"Host", host()}}).headers.at("Content-Security-Policy");
    EXPECT_NE(terminal.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << target;
    EXPECT_NE(terminal.find("script-src 'self';"), std::string::npos) << target;
  }
  // The second target begins with the terminal's view name but goes on with an "x", so a match by
  // prefix would wrongly loosen the policy for it.
  for (const std::string& target : {std::string("/?view=logs&window=logs"), std::string("/?view=agent-terminalx")}) {
    EXPECT_EQ(request("GET", target, {{"Host", host()}}).headers.at("Content-Security-Policy").find("unsafe-inline"),
              std::string::npos)
        << target;
  }
  // Neither the page nor its script is asked for with the secret: both are served on the Host
  // check alone.
  EXPECT_EQ(request("GET", "/shell.js", {{"Host", host()}}).status, 200u);
  for (const std::string& foreign : {std::string("localhost:") + std::to_string(port_), std::string("127.0.0.1:1"),
                                     std::string("evil.example"), std::string("")}) {
    EXPECT_EQ(request("GET", "/", {{"Host", foreign}}).status, 421u) << foreign;
    EXPECT_EQ(invoke({{"Host", foreign}, {"X-Tessellar-Secret", *secret_}}, R"({"command":"get_task"})").status, 421u)
        << foreign;
  }
}

// The audit lines of the door's refusals for one reason.
std::size_t door_refusals(const fs::path& root, const std::string& reason) {
  // The file is read from its beginning at each call, so the count covers the process's whole life
  // so far. A file that does not exist yet gives 0. The reason is matched together with the text
  // on both sides of it, so one reason cannot count for a longer one that contains it.
  std::ifstream in(root / "runtime/logs/audit-log.jsonl");
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);)
    count += line.find("action=desktop.door." + reason + " actor=unauthenticated permission=none object=") !=
                 std::string::npos &&
             line.find("outcome=denied") != std::string::npos;
  return count;
}

// The window toolkit and WebKit live in a module loaded only for a window: a headless start maps none of their
// libraries, whose loading alone cost several times the CPU of the rest of a start.
TEST_F(ShellTest, AHeadlessStartLoadsNoWindowLibrary) {
  // The suite's set-up has already waited for the listening line, so what the start loads is
  // mapped by now.
  std::ifstream maps("/proc/" + std::to_string(child_->pid()) + "/maps");
  std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // A library that must be there is looked for first. With an empty or unreadable file the checks
  // below would all pass without having shown anything.
  ASSERT_NE(text.find("libsqlite3"), std::string::npos) << "the process's mappings were not read";
  for (const char* library : {"libwebkitgtk", "libgtk-4", "libjavascriptcoregtk", "libtessellar_window_shell"}) {
    EXPECT_EQ(text.find(library), std::string::npos) << library << " is mapped in a headless start";
  }
}

TEST_F(ShellTest, AnInvokeNeedsTheSecretAndTheShellsOwnOrigin) {
  const std::string call = R"({"command":"get_task","args":{"taskId":"task-1"}})";
  // Every refusal leaves one audit line, so that a guesser of the secret leaves a trace.
  const std::size_t secret_before = door_refusals(*root_, "secret"), origin_before = door_refusals(*root_, "origin"),
                    host_before = door_refusals(*root_, "host");
  // In turn: no secret, a wrong one of 64 characters, the right one without its first character,
  // and the right one in a cookie. The cookie must not count, because a browser attaches cookies
  // by itself, also to requests that another site causes.
  EXPECT_EQ(invoke({{"Host", host()}}, call).status, 401u);
  EXPECT_EQ(invoke({{"Host", host()}, {"X-Tessellar-Secret", std::string(64, '0')}}, call).status, 401u);
  EXPECT_EQ(invoke({{"Host", host()}, {"X-Tessellar-Secret", secret_->substr(1)}}, call).status, 401u);
  EXPECT_EQ(invoke({{"Host", host()}, {"Cookie", "secret=" + *secret_}}, call).status, 401u);
  // From here the secret is right, so the 403 can come only from the headers that tell where the
  // request was made.
  EXPECT_EQ(
      invoke({{"Host", host()}, {"X-Tessellar-Secret", *secret_}, {"Origin", "http://evil.example"}}, call).status,
      403u);
  EXPECT_EQ(invoke({{"Host", host()}, {"X-Tessellar-Secret", *secret_}, {"Sec-Fetch-Site", "cross-site"}}, call).status,
            403u);

  // A browser asks this before a cross-origin call with a header of its own. Without
  // Access-Control-Allow-Origin in the answer it does not send the call at all.
  const auto preflight =
      request("OPTIONS", "/invoke",
              {{"Host", host()}, {"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 403u);
  EXPECT_FALSE(preflight.headers.contains("Access-Control-Allow-Origin"));

  // A command that fails is still answered with status 200, and the failure stands in the body. So
  // 200 here shows that the door let the call in, and the text shows that the command ran.
  const auto answered = invoke({{"Host", host()}, {"X-Tessellar-Secret", *secret_}, {"Origin", origin()}}, call);
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(tessellar::json::parse_tree(answered.body),
            (nlohmann::json{{"ok", false}, {"error", "Task task-1 was not found"}}));
  EXPECT_FALSE(answered.headers.contains("Access-Control-Allow-Origin"));

  const auto bad = invoke({{"Host", host()}, {"X-Tessellar-Secret", *secret_}}, "[1,2]");
  EXPECT_EQ(tessellar::json::parse_tree(bad.body)["ok"], false);
  EXPECT_EQ(request("GET", "/invoke", {{"Host", host()}, {"X-Tessellar-Secret", *secret_}}).status, 405u);
  EXPECT_EQ(invoke({{"Host", "evil.example"}, {"X-Tessellar-Secret", *secret_}}, call).status, 421u);
  // Four refusals for the secret are the four 401s above. Three for the origin are the foreign
  // Origin, the cross-site fetch and the preflight. One for the host is the last call. The "[1,2]"
  // body and the GET add to none of the three.
  EXPECT_EQ(door_refusals(*root_, "secret"), secret_before + 4);
  EXPECT_EQ(door_refusals(*root_, "origin"), origin_before + 3);
  EXPECT_EQ(door_refusals(*root_, "host"), host_before + 1);
}

TEST_F(ShellTest, TheEventsSocketNeedsTheSecretAndTheShellsOwnOrigin) {
  // A browser's WebSocket cannot set headers of its own but can offer subprotocols, so the secret
  // travels as one of them, beside the real protocol name.
  const std::string offered = "tessellar, tessellar-secret." + *secret_;
  EXPECT_EQ(handshake({{"Origin", origin()}}), 401u);
  EXPECT_EQ(handshake({{"Origin", origin()}, {"Sec-WebSocket-Protocol", "tessellar, tessellar-secret.abc"}}), 401u);
  EXPECT_EQ(handshake({{"Origin", "http://evil.example"}, {"Sec-WebSocket-Protocol", offered}}), 403u);
  // Secret and origin are right here, so the 400 is for the window label alone, which has a
  // capital letter and an encoded space.
  EXPECT_EQ(handshake({{"Origin", origin()}, {"Sec-WebSocket-Protocol", offered}}, nullptr, "/events?window=Main%20"),
            400u);
  std::string chosen;
  EXPECT_EQ(handshake({{"Origin", origin()}, {"Sec-WebSocket-Protocol", offered}}, &chosen), 101u);
  // The answer names only the events protocol; the offered item that carries the secret is not
  // sent back.
  EXPECT_EQ(chosen, "tessellar");
  // Without an Origin, as a client other than a browser may connect, the secret in the header is
  // enough.
  EXPECT_EQ(handshake({{"X-Tessellar-Secret", *secret_}}), 101u);
  // The events protocol is chosen only when offered as a whole item, not as the start of the secret's.
  EXPECT_EQ(handshake({{"Origin", origin()}, {"Sec-WebSocket-Protocol", "tessellar-secret." + *secret_}}, &chosen),
            101u);
  EXPECT_EQ(chosen, "");
  EXPECT_EQ(handshake({{"Origin", origin()}, {"Sec-WebSocket-Protocol", "tessellarx, tessellar-secret." + *secret_}},
                      &chosen),
            101u);
  EXPECT_EQ(chosen, "");
}

// Requests refused before a route sees them, sent as raw bytes: each is answered, then the connection is closed.
// None needs its body sent for the answer to come, so nothing of an unchecked body is held.
TEST_F(ShellTest, RefusedRequestsAreAnsweredAndClosedBeforeAnyBodyIsRead) {
  // This ends after a header line, without the blank line that closes the header block, so every
  // case can add headers before it closes the block itself.
  const std::string head = "POST /invoke HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\n";
  const std::string authorized = head + "X-Tessellar-Secret: " + *secret_ + "\r\n";
  // The chunk announces hexadecimal 110000, which is 1,114,112 bytes, but only 1,100,000 follow.
  // The chunk is never complete, so the 413 has to come while it is still being received.
  const std::string chunked_over =
      std::string("Transfer-Encoding: chunked\r\n\r\n110000\r\n") + std::string(1'100'000, 'x');
  // Cases about the form of a request use the head with the right secret, so that a 401 cannot
  // hide the status in question. Two lengths in one request are tried in both orders, because a
  // parser might notice the conflict only at one of the two headers. The wrong host comes without
  // a secret and still gets 421, so the Host is judged before the secret.
  const struct {
    std::string name;
    std::string bytes;
    unsigned status;
  } cases[] = {
      {"body over the limit", authorized + "Content-Length: 2000000\r\n\r\n", 413},
      {"chunked body over the limit", authorized + chunked_over, 413},
      {"header block over the limit", authorized + "X-Pad: " + std::string(20'000, 'p') + "\r\n\r\n", 431},
      {"bad Content-Length", authorized + "Content-Length: 12x\r\n\r\n", 400},
      {"Content-Length and Transfer-Encoding", authorized + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"Transfer-Encoding and Content-Length", authorized + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       400},
      {"two Host headers, the first right", authorized + "Host: evil.example\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"not a request line", "GARBAGE\r\n\r\n", 400},
      {"no secret, body not sent", head + "Content-Length: 1000000\r\n\r\n", 401},
      {"wrong secret, body not sent",
       head + "X-Tessellar-Secret: " + std::string(64, '0') + "\r\nContent-Length: 1000000\r\n\r\n", 401},
      {"wrong host, body not sent", "POST /invoke HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 1000000\r\n\r\n",
       421},
      {"foreign origin, body not sent", authorized + "Origin: http://evil.example\r\nContent-Length: 1000000\r\n\r\n",
       403},
  };
  for (const auto& c : cases) {
    // Each case needs a connection of its own, as the door closes it after the refusal.
    RawConnection connection(port_);
    connection.send(c.bytes);
    std::string answer;
    // A connection that is not read to its close counts as a failure of that case only, and the
    // loop goes on with the others.
    try {
      answer = connection.read_to_close();
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
      continue;
    }
    EXPECT_EQ(raw_status(answer), c.status) << c.name << "\n" << answer.substr(0, 200);
  }
}

// Errors come in the JSON engine's own words, and quote at most the start of a huge value.
TEST_F(ShellTest, ErrorsUseTheJsonEnginesTextsAndQuoteOnlyTheStartOfAHugeValue) {
  const std::map<std::string, std::string> headers{{"Host", host()}, {"X-Tessellar-Secret", *secret_}};
  // Large enough to show whether errors are cut, yet still accepted as a body: these calls get
  // 200, while the 2,000,000 bytes announced in the test above get 413.
  const std::string huge(900'000, 'x');
  const std::string quoted = std::string(200, 'x') + "...";
  // The broken bodies below are written out by hand instead, since dump() can only produce valid
  // JSON and throws on a string that is not UTF-8.
  const auto call = [&](const nlohmann::json& args, const std::string& command) {
    return nlohmann::json{{"command", command}, {"args", args}}.dump();
  };
  // Columns count bytes from 1. The text {"command": is 11 bytes long, so its end is column 11. In
  // the third case get_logs ends at 20, its quote is 21, the brace 22, the space 23, and the stray
  // x 24. An id of 500 characters is within the bound of 512, so it reaches the lookup, whose
  // error then quotes 200 characters and "...". The string with the NUL is given its length 3, or
  // it would end at the NUL.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"{\"command\":", "EOF while parsing a value at line 1 column 11"},
      {"{\"command\":\"get_logs\xff\"}", "invalid unicode code point at line 1 column 22"},
      {"{\"command\":\"get_logs\"} x", "trailing characters at line 1 column 24"},
      {"[1,2]", "An invoke needs a JSON object with a text `command`"},
      // Ids, names, paths and messages have bounds, and no text holds a NUL.
      {call({{"taskId", huge}}, "get_task"), "taskId: Text must be at most 512 characters."},
      {call({{"taskId", std::string(500, 'x')}}, "get_task"), "Task " + quoted + " was not found"},
      {call({{"workflowId", "workflow-x"}, {"newName", huge}}, "duplicate_workflow"),
       "newName: Text must be at most 500 characters."},
      {call({{"input", {{"name", std::string("a\0b", 3)}}}}, "create_agent"),
       "input.name: Text must not contain NUL characters."},
      {call({{"includeArchived", huge}}, "list_workflows"),
       "invalid args `includeArchived` for command `list_workflows`: invalid type: string \"" + quoted +
           "\", expected a boolean"},
      {call({}, huge), "Command " + quoted + " not found"},
  };
  for (const auto& c : cases) {
    const auto reply = invoke(headers, c.body);
    EXPECT_EQ(reply.status, 200u);
    const auto answer = tessellar::json::parse_tree(reply.body);
    EXPECT_EQ(answer["ok"], false) << c.body.substr(0, 100);
    const std::string error = answer.value("error", "");
    // A plain comparison is used because EXPECT_EQ would print both texts in full, and a wrong
    // error might hold the 900,000 characters. The message shows the first 400 at most.
    EXPECT_TRUE(error == c.error) << c.body.substr(0, 100) << "\n" << error.substr(0, 400);
  }
}

TEST_F(ShellTest, CommandsAreDispatchedByExactNameThroughTheRealTransport) {
  const std::map<std::string, std::string> headers{{"Host", host()}, {"X-Tessellar-Secret", *secret_}};
  auto call = [&](const nlohmann::json& body) {
    return tessellar::json::parse_tree(invoke(headers, body.dump()).body);
  };

  // The message holds quotes and a line break to show that they survive the way into the log and
  // back out through JSON.
  EXPECT_EQ(call({{"command", "report_client_error"}, {"args", {{"target", "web.ui"}, {"message", "a \"b\"\nc"}}}}),
            (nlohmann::json{{"ok", true}, {"result", nullptr}}));
  // This call has no args at all. The entry just reported is expected at the front of the list,
  // with "client." put before its target.
  const auto logs = call({{"command", "get_logs"}});
  ASSERT_EQ(logs["ok"], true) << logs.dump();
  EXPECT_EQ(logs["result"][0]["target"], "client.web.ui");
  EXPECT_EQ(logs["result"][0]["message"], "a \"b\"\nc");

  // Another case, a trailing space and a missing last letter: names are neither folded nor trimmed
  // nor completed, and the error repeats them unchanged, the space included.
  for (const char* near : {"Get_logs", "get_logs ", "get_log"}) {
    EXPECT_EQ(call({{"command", near}, {"args", nlohmann::json::object()}}),
              (nlohmann::json{{"ok", false}, {"error", std::string("Command ") + near + " not found"}}));
  }
  // An array in place of the args object is reported as the first required key being missing, not
  // as a wrong type.
  EXPECT_EQ(call({{"command", "report_client_error"}, {"args", nlohmann::json::array()}})["error"],
            "invalid args `target` for command `report_client_error`: command report_client_error missing required "
            "key target");
}

// The door serves its connections on several loops: calls from many clients at once each get their own answer, and
// an event reaches every window of its label, whichever loop serves that window's socket.
TEST_F(ShellTest, ManyClientsAtOnceGetTheirOwnAnswersAndEveryWindowItsEvents) {
  const std::map<std::string, std::string> headers{{"Host", host()}, {"X-Tessellar-Secret", *secret_}};
  // The windows are opened before any call is made, because each has to be connected when the
  // event is sent. All five carry the same label.
  std::vector<std::unique_ptr<tessellar::testing::WebSocketClient>> windows;
  for (int i = 0; i < 5; ++i) {
    windows.push_back(std::make_unique<tessellar::testing::WebSocketClient>(
        port_, "/events?window=main", std::map<std::string, std::string>{{"X-Tessellar-Secret", *secret_}}));
    ASSERT_TRUE(windows.back()->is_open()) << windows.back()->error();
  }
  std::vector<std::thread> clients;
  // One slot for each client, all made before the threads start: no two threads write the same
  // string and the vector never grows, so no lock is needed. The slots are read only after the
  // joins.
  std::vector<std::string> wrong(16);
  for (int client = 0; client < 16; ++client) {
    // The client number is copied, as the loop goes on changing it while the thread runs. The rest
    // is held by reference and outlives the threads, which are joined below.
    clients.emplace_back([&, client] {
      for (int call = 0; call < 25 && wrong[client].empty(); ++call) {
        // An unknown name is answered with that name: an answer meant for another call would show another.
        const std::string name = "missing-" + std::to_string(client) + "-" + std::to_string(call);
        const auto reply = invoke(headers, nlohmann::json{{"command", name}}.dump());
        // An exception that left the thread's function would end the whole test program, so a body
        // that is not JSON has to show up as a wrong answer instead.
        const auto answer = tessellar::json::parse_tree_or_discarded(reply.body);
        if (answer != nlohmann::json{{"ok", false}, {"error", "Command " + name + " not found"}}) {
          wrong[client] = name + ": " + reply.body;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  for (const auto& text : wrong) EXPECT_EQ(text, "");

  // One command, made over one connection, causes the event that all five sockets have to receive.
  const auto dismissed = tessellar::json::parse_tree(invoke(headers, R"({"command":"dismiss_pi_legacy_import"})").body);
  ASSERT_EQ(dismissed["ok"], true) << dismissed.dump();
  for (auto& window : windows) {
    // The event is expected as the first frame of each window, so the 400 calls before it must not
    // have sent these windows anything.
    const auto frame = tessellar::json::parse_tree(window->read(10s));
    EXPECT_EQ(frame["event"], "tessellar:pi-setup-change");
    EXPECT_EQ(frame["detail"]["reason"], "pi.setup.legacy.dismissed");
  }
}

// A save answers the whole snapshot, as the read right after it shows it: after a removal too.
TEST_F(ShellTest, SavingAModelLimitPolicyAnswersTheSnapshotThatAReadThenShows) {
  const std::map<std::string, std::string> headers{{"Host", host()}, {"X-Tessellar-Secret", *secret_}};
  const auto call = [&](const std::string& command, const nlohmann::json& args) {
    const auto answer =
        tessellar::json::parse_tree(invoke(headers, nlohmann::json{{"command", command}, {"args", args}}.dump()).body);
    // This has to be an EXPECT: an ASSERT returns without a value, which a lambda that returns the
    // result does not allow.
    EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
    return answer["result"];
  };
  const auto save = [&](const std::string& model, const nlohmann::json& percent) {
    return call("save_harness_model_limit_policy",
                {{"modelRef", {{"provider", "acme"}, {"modelId", model}}}, {"rolling5hPercent", percent}});
  };
  // A null percentage removes the policy. After the three saves m1 has come and gone and only m2
  // is left, which the check of the single state below relies on.
  const std::pair<std::string, nlohmann::json> saves[] = {{"m1", 80}, {"m2", 50}, {"m1", nullptr}};
  for (const auto& [model, percent] : saves) {
    const auto saved = save(model, percent);
    EXPECT_EQ(saved, call("get_harness_model_limits_snapshot", nlohmann::json::object())) << model << " " << percent;
  }
  const auto left = call("get_harness_model_limits_snapshot", nlohmann::json::object());
  ASSERT_EQ(left["states"].size(), 1u) << left.dump();
  EXPECT_EQ(left["states"][0]["modelRef"]["modelId"], "m2");
}

// Clients that send nothing, or too little, or nothing more: each gets a 408 or is closed, and none of them, not even
// more of them than the shell keeps connections, holds up a call made meanwhile.
TEST_F(ShellTest, IdleAndSlowClientsAreAnsweredOrClosedAndHoldUpNoCall) {
  const std::string head = "POST /invoke HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Type: application/json\r\nX-Tessellar-Secret: " + *secret_ + "\r\n";
  const std::string call = R"({"command":"get_logs"})";
  std::vector<std::unique_ptr<RawConnection>> idle;
  // The silent connections come first and stay open in the vector, so they already take up places
  // when the slow clients and the real call arrive.
  for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<RawConnection>(port_));
  // The first sends no blank line after its headers. The second sends one whole chunk but not the
  // zero-sized one that ends a body. The third sends a complete call and then nothing: its 200 has
  // to remain the only answer, with no 408 added when the connection is closed.
  const struct {
    std::string name;
    std::string bytes;
    unsigned status;  // of the last answer; 0: closed with no answer
  } cases[] = {
      {"a header that never ends", head, 408},
      {"a chunked body without its last chunk", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 408},
      {"a kept-alive connection after its call",
       head + "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call, 200},
  };
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (const auto& c : cases) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    slow.back()->send(c.bytes);
  }

  // The limit of 5 seconds is what shows that the call is not held up, as all the other
  // connections are still held here.
  const auto reply = tessellar::testing::http_request(
      port_, "POST", "/invoke",
      {{"Host", host()}, {"X-Tessellar-Secret", *secret_}, {"Content-Type", "application/json"}}, call, 5s);
  EXPECT_EQ(tessellar::json::parse_tree(reply.body)["ok"], true) << reply.body;

  for (std::size_t i = 0; i < slow.size(); ++i) {
    std::string answer;
    try {
      answer = slow[i]->read_to_close(30s);
    } catch (const std::exception& error) {
      ADD_FAILURE() << cases[i].name << ": " << error.what();
      continue;
    }
    // The last status line gives the status to compare. If the first one stands at the same place,
    // there was exactly one answer; with no answer both searches give npos, which are equal too.
    const auto last = answer.rfind("HTTP/1.1 ");
    EXPECT_EQ(last == std::string::npos ? 0 : raw_status(answer.substr(last)), cases[i].status) << cases[i].name;
    EXPECT_EQ(answer.find("HTTP/1.1 "), last) << cases[i].name << ": more than one answer\n" << answer;
  }
  // Counts by ending: 408 for an answer, 0 for a close without one, and 1 as a mark for a read
  // that failed. A read that throws does so before its status is counted, so each connection is
  // counted once and the numbers add up to 300. A sum of 300 for 0 and 408 therefore leaves none
  // open.
  std::map<unsigned, int> endings;
  for (auto& connection : idle) {
    try {
      ++endings[raw_status(connection->read_to_close(30s))];
    } catch (const std::exception&) {
      ++endings[1];  // still open
    }
  }
  EXPECT_EQ(endings[0] + endings[408], 300)
      << "closed " << endings[0] << ", 408 " << endings[408] << ", open " << endings[1];
}

// Hold more connections than the process has descriptors: the shell must not spin, and both doors, the shell and
// the tool bridge, must go on answering meanwhile.
TEST(ShellLimits, RunningOutOfDescriptorsNeitherSpinsNorStopsEitherDoor) {
  // This test starts a process of its own, because the lowered limit would disturb the other tests
  // of the shared one.
  const fs::path root = fresh_dir("tessellar-shell-fd-");
  auto child = std::make_unique<ChildProcess>(
      std::vector<std::string>{TESSELLAR_BINARY, "--tessellar-home", root.string(), "--headless"});
  // The shell's limit only: this process may hold more descriptors than that from the tests before.
  rlimit low{};
  // The present limits are read first, so that only the soft one changes and the hard one is
  // written back as it was.
  ASSERT_EQ(::prlimit(child->pid(), RLIMIT_NOFILE, nullptr, &low), 0);
  low.rlim_cur = 64;
  ASSERT_EQ(::prlimit(child->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  const auto [port, secret] = wait_listening(*child);
  ASSERT_NE(port, 0) << child->out() << child->err();

  auto cpu_seconds = [&] {
    const std::string text = tessellar::testing::proc_stat(child->pid());
    // The second field of the stat text is the program's name in parentheses, which may itself
    // hold spaces or parentheses. Reading therefore starts after the last ')' and the space behind
    // it, at field 3. With 100 ticks a second, 150 user and 50 system ticks give 2.0 seconds.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };

  std::uint16_t bridge_port = 0;
  // There is no waiting here: the bridge's file has to be in place once the shell has printed its
  // listening line. If none is found the port stays 0 and the test stops below.
  for (const auto& entry : fs::directory_iterator(root / "bridge")) {
    if (!entry.path().filename().string().starts_with("bridge-instance-")) continue;
    const auto text = tessellar::platform::read_file(entry.path());
    ASSERT_TRUE(text) << text.error().text();
    const std::string url = tessellar::json::parse_tree(*text)["url"];
    // The port follows the last colon, and stoi stops at the first character that is not a digit,
    // so a path behind it does no harm.
    bridge_port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  ASSERT_NE(bridge_port, 0);

  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::vector<std::unique_ptr<RawConnection>> held;
  // 100 connections against a limit of 64 descriptors. They can be opened all the same, since the
  // kernel completes a connection before the process accepts it.
  for (int i = 0; i < 100; ++i) held.push_back(std::make_unique<RawConnection>(port));
  // The pause keeps the work of the first accepts out of the measurement. A loop that retries
  // without waiting would use up to about 2 seconds of CPU in the 2 seconds that follow; less than
  // 1 is required.
  std::this_thread::sleep_for(500ms);
  const double before = cpu_seconds();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_seconds() - before, 1.0) << "the accept loop spins while descriptors run out";

  const auto reply = tessellar::testing::http_request(
      port, "POST", "/invoke", {{"Host", host}, {"X-Tessellar-Secret", secret}, {"Content-Type", "application/json"}},
      R"({"command":"get_logs"})", 5s);
  EXPECT_EQ(tessellar::json::parse_tree(reply.body)["ok"], true) << reply.body;
  EXPECT_EQ(tessellar::testing::http_request(bridge_port, "GET", "/status", {{"Host", "127.0.0.1"}}, {}, 5s).status,
            200u);
  // Letting go of the connections gives the shell its descriptors back, and the page has to be
  // served again by the same process.
  held.clear();
  EXPECT_EQ(tessellar::testing::http_request(port, "GET", "/", {{"Host", host}}, {}, 5s).status, 200u);

  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(30s), 0);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

namespace {

// A stand-in Pi that never answers and ignores SIGTERM, as does the child it starts: only SIGKILL ends them.
void write_stubborn_pi(const fs::path& script, const fs::path& pids) {
  // A child process inherits an ignored signal, which is why the sleep ignores SIGTERM as well.
  // The script writes its own pid first and the pid of the sleep second. The stream is a
  // temporary, so the file is written and closed before anything tries to run it.
  std::ofstream(script) << "#!/bin/sh\ntrap '' TERM\necho $$ >> '" << pids.string() << "'\nsleep 300 &\necho $! >> '"
                        << pids.string() << "'\nwait\nwait\n";
  fs::permissions(script, fs::perms::owner_all);
}

// A file that does not exist yet gives an empty list, so callers can poll until the script has
// written its pids.
std::vector<pid_t> read_pids(const fs::path& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Gone, or a zombie nobody has reaped yet.
bool process_ended(pid_t pid) {
  const char state = tessellar::testing::proc_state(pid);
  return state == '\0' || state == 'Z';
}

}  // namespace

TEST(ShellShutdown, SigtermDuringAPiQueryEndsItsChildrenAndRemovesItsTempFolders) {
  const fs::path base = fresh_dir("tessellar-shell-stop-");
  // The process gets a temporary folder of its own, so that at the end anything found in it must
  // have been left by this process.
  const fs::path tmp = base / "tmp";
  fs::create_directories(tmp);
  const fs::path pids = base / "pids";
  write_stubborn_pi(base / "pi", pids);

  // A home of its own: the caller's login profile, which a Pi launch asks for its environment, may take seconds.
  fs::create_directories(base / "home");
  ChildProcess child({TESSELLAR_BINARY, "--tessellar-home", (base / "root").string(), "--headless"},
                     {{"TESSELLAR_PI_EXECUTABLE", (base / "pi").string()},
                      {"TMPDIR", tmp.string()},
                      {"HOME", (base / "home").string()},
                      {"SHELL", "/bin/false"}});
  const auto [port, secret] = wait_listening(child);
  ASSERT_NE(port, 0) << child.out() << child.err();

  // The call waits for a Pi that never answers, so it needs a thread of its own. Port and secret
  // are copied into it, and the exception is caught because one that left the thread would end the
  // test program.
  std::thread query([port = port, secret = secret] {
    try {
      tessellar::testing::http_request(port, "POST", "/invoke",
                                       {{"Host", "127.0.0.1:" + std::to_string(port)},
                                        {"X-Tessellar-Secret", secret},
                                        {"Content-Type", "application/json"}},
                                       R"({"command":"list_pi_models"})");
    } catch (const std::exception&) {
      // The connection ends with the process.
    }
  });
  // Both pids have to be there before the signal is sent; otherwise the shutdown might come before
  // there is anything to end.
  wait_until([&] { return read_pids(pids).size() >= 2; }, 30s);
  const auto started = read_pids(pids);
  ASSERT_EQ(started.size(), 2u) << "the query never started its Pi";
  // The query's folder, wherever the application keeps it (the temporary folder or the storage root).
  const auto model_folders = [&] {
    std::vector<fs::path> found;
    std::error_code ec;
    // The application may add and remove files during the walk. With the error code, a folder that
    // disappears ends the walk instead of throwing.
    for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().starts_with("tessellar-models-")) found.push_back(it->path());
    }
    return found;
  };
  // The folder has to be seen while the query runs, or its absence after the shutdown would prove
  // nothing.
  EXPECT_FALSE(model_folders().empty());

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(30s), 0);
  // The join comes after the process has ended, since that is what breaks the connection and lets
  // the query return.
  query.join();

  for (const pid_t pid : started) {
    wait_until([&] { return process_ended(pid); }, 10s);
    EXPECT_TRUE(process_ended(pid)) << "pid " << pid << " outlived the application";
    // This is for a failed run only: the sleep would otherwise live on for up to 300 seconds after
    // the test.
    if (!process_ended(pid)) ::kill(pid, SIGKILL);
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_TRUE(model_folders().empty()) << model_folders().front();
  std::error_code ec;
  fs::remove_all(base, ec);
}
