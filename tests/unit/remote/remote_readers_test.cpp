// The remote API's readers and its error mapping: the exact texts and statuses a client sees.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/scoped_env.hpp"
#include "records/remote.hpp"
#include "remote/remote_api.hpp"
#include "remote/remote_readers.hpp"
#include "remote/remote_records.hpp"

namespace tessellar::remote {
namespace {

// Gives the fault's text for a query, or an empty string when it reads. Status and content type
// are checked here for each fault, so the tables below need to list texts alone.
template <class Q>
std::string query_fault(std::string_view raw) {
  auto read = read_query<Q>(raw);
  if (read) return "";
  EXPECT_EQ(read.error().status, 400u);
  EXPECT_EQ(read.error().content_type, "text/plain; charset=utf-8");
  return read.error().body;
}

TEST(RemoteQuery, ReadsEachTypeAndRefusesWhatDoesNotFit) {
  const std::string prefix = "Failed to deserialize query string: ";
  struct Case {
    std::string raw;
    std::string fault;  // empty: read
  };
  // "path=" is a field that is present and empty, which differs from a missing one. Repeating a
  // name is a fault just for a field the type knows; unknown names are passed over, repeated or
  // not.
  for (const auto& [raw, fault] : std::vector<Case>{
           {"", "missing field `path`"},
           {"path=", ""},
           {"path=a&path=b", "duplicate field `path`"},
           {"other=1&other=2&path=x", ""},
       }) {
    EXPECT_EQ(query_fault<FileContentQuery>(raw), fault.empty() ? "" : prefix + fault) << raw;
  }
  // With both fields missing, the answer names workerType, and workerSlug comes up once the first
  // is given. One fault is reported at a time.
  EXPECT_EQ(query_fault<WorkerOverlayQuery>(""), prefix + "missing field `workerType`");
  EXPECT_EQ(query_fault<WorkerOverlayQuery>("workerType=agent"), prefix + "missing field `workerSlug`");
  for (const std::string bad : {"TRUE", "1", "yes", ""})
    EXPECT_EQ(query_fault<IncludeArchivedQuery>("includeArchived=" + bad),
              prefix + "provided string was not `true` or `false`")
        << bad;
  EXPECT_EQ(read_query<IncludeArchivedQuery>("includeArchived=true")->include_archived, true);

  struct Count {
    std::string raw;
    std::optional<std::uint64_t> value;
    std::string fault;
  };
  // A plus sign in a query stands for a blank, so "+12" arrives as " 12" and is refused, while
  // "%2B12" arrives as "+12" and reads as 12. The last two rows are the largest 64-bit unsigned
  // value and one more, which must be refused and not wrap to 0.
  for (const auto& [raw, value, fault] : std::vector<Count>{
           {"limit=007", 7, ""},
           {"limit=%2B12", 12, ""},
           {"limit=+12", std::nullopt, "invalid digit found in string"},
           {"limit=-1", std::nullopt, "invalid digit found in string"},
           {"limit=%2B", std::nullopt, "invalid digit found in string"},
           {"limit=", std::nullopt, "cannot parse integer from empty string"},
           {"limit=18446744073709551615", 18446744073709551615ull, ""},
           {"limit=18446744073709551616", std::nullopt, "number too large to fit in target type"},
       }) {
    auto read = read_query<LimitQuery>(raw);
    if (fault.empty()) {
      ASSERT_TRUE(read) << raw << read.error().body;
      EXPECT_EQ(read->limit, value) << raw;
    } else {
      EXPECT_EQ(query_fault<LimitQuery>(raw), prefix + fault) << raw;
    }
  }
  // Names match exactly, escapes included; other cases are other names.
  EXPECT_EQ(read_query<SessionListQuery>("%70rojectId=p1")->project_id, "p1");
  // The misspelt name counts as unknown, so it raises no fault and the filter simply stays unset.
  EXPECT_FALSE(read_query<SessionListQuery>("projectid=p1")->project_id);
  EXPECT_EQ(query_fault<SessionListQuery>("projectId=a&projectId=b"), prefix + "duplicate field `projectId`");
  // The escaped comma is decoded and the value left whole; this reader does not split the tags.
  EXPECT_EQ(read_query<TaskListQueryParams>("tags=a+b%2Cc")->tags, "a b,c");
}

RemoteRequest json_request(std::string body, std::string content_type = "application/json") {
  RemoteRequest request;
  request.method = "POST";
  // An empty content type means that the header is absent, not that it is sent with an empty
  // value.
  if (!content_type.empty()) request.headers.emplace_back("content-type", content_type);
  request.body = std::move(body);
  return request;
}

// Three stages give three statuses: 415 for a content type that is not JSON, 400 for a body that
// does not parse, and 422 for JSON that does not fit the target type.
TEST(RemoteBody, AnswersEachFaultWithItsStatusAndText) {
  struct Case {
    std::string type;
    std::string body;
    unsigned status;
    std::string text;  // the start of it
  };
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  // Field names are case-sensitive, so "Target" leaves target missing. A repeated field is refused
  // where many JSON readers would let the last one win, and null does not pass for an absent or
  // empty string.
  for (const auto& [type, body, status, text] : std::vector<Case>{
           {"", R"({"target":"a","message":"b"})", 415, "Expected request with `Content-Type: application/json`"},
           {"text/plain", R"({"target":"a","message":"b"})", 415,
            "Expected request with `Content-Type: application/json`"},
           {"text/json", R"({"target":"a","message":"b"})", 415,
            "Expected request with `Content-Type: application/json`"},
           {"application/json", "", 400, parse + "EOF while parsing a value at line 1 column 0"},
           {"application/json", "not json", 400, parse},
           {"application/json", R"({"target":"a"})", 422, data + "missing field `message`"},
           {"application/json", R"({"Target":"a","message":"b"})", 422, data + "missing field `target`"},
           {"application/json", R"({"target":"a","target":"b","message":"c"})", 422, data + "duplicate field `target`"},
           {"application/json", R"("text")", 422,
            data + "invalid type: string \"text\", expected struct ClientErrorReportInput"},
           {"application/json", R"({"target":null,"message":"b"})", 422, data + "target: invalid type: null"},
       }) {
    auto read = read_json_body<ClientErrorReportInput>(json_request(body, type));
    ASSERT_FALSE(read) << type << " " << body;
    EXPECT_EQ(read.error().status, status) << body;
    // The start of the body is compared, so a row can leave out the tail, as the one for "not
    // json" does with the position of the error.
    EXPECT_EQ(read.error().body.substr(0, text.size()), text) << read.error().body;
    EXPECT_EQ(read.error().content_type, "text/plain; charset=utf-8");
  }
  // Parameters and letter case of the type do not matter, and a type with the +json suffix counts
  // as JSON, although text/json above does not. The unknown field "extra" is ignored.
  for (const std::string type : {"application/json; charset=utf-8", "APPLICATION/JSON", "application/ld+json"}) {
    auto read =
        read_json_body<ClientErrorReportInput>(json_request(R"({"target":"a","message":"b","extra":[{}]})", type));
    ASSERT_TRUE(read) << type;
    EXPECT_EQ(read->message, "b");
  }
  // Optional does not mean lenient: a body that is there but cut short is an error and is not
  // taken for no body.
  EXPECT_FALSE(read_optional_json_body<ClientErrorReportInput>(json_request("{", "application/json")));
}

// The phrases are found anywhere in the text and in any letter case, and their order decides when
// two fit: "forbidden and not found" gives 403, not 404. A text without a known phrase falls to
// 400. Rewording a message can therefore change the status a client gets.
TEST(RemoteErrors, TheStatusFollowsThePhrasesOfTheText) {
  struct Case {
    std::string text;
    unsigned status;
  };
  for (const auto& [text, status] : std::vector<Case>{
           {"NOT FOUND: task-1", 404},
           {"Task task-1 was not found", 404},
           {"Agent agent-1 does not exist", 404},
           {"Duplicate lane name", 409},
           {"Project slug already exists", 409},
           {"Authentication required.", 401},
           {"Unauthorized", 401},
           {"Missing required permission tasks.write", 403},
           {"forbidden and not found", 403},
           {"Unable to open Tessellar database x: busy", 400},
           // Pi's own reason says "not found" or "missing"; the refusal is Pi being unavailable.
           {"Unable to create session because PI is unavailable: Pi executable not found", 503},
           {"Unable to dispatch task lane because Pi setup is incomplete: missing models", 503},
       }) {
    EXPECT_EQ(command_error_status(text), status) << text;
  }
  const auto answer = error_answer(404, "Task \"t\" was not found");
  // The text goes into the JSON as an escaped string, so quotes in a message do not break the
  // answer.
  EXPECT_EQ(answer.body, R"({"error":"Task \"t\" was not found"})");
  EXPECT_EQ(answer.content_type, "application/json");
}

// The code decides whatever the words say; only a failure with no code of its own is sorted by its words.
TEST(RemoteErrors, TheStatusFollowsTheCodeOfAFailure) {
  using core::FailureCode;
  struct Case {
    FailureCode code;
    std::string text;
    unsigned status;
  };
  // The same words, "Task t was not found", give 403 under forbidden and 404 under failed, because
  // failed is the code that leaves the choice to the words. Busy is a conflict with the present
  // state, 409, while a locked database is 503, which a client may try again.
  for (const auto& [code, text, status] : std::vector<Case>{
           {FailureCode::not_found, "Nothing here", 404},
           {FailureCode::forbidden, "Task t was not found", 403},
           {FailureCode::invalid, "Project slug already exists", 400},
           {FailureCode::conflict, "Project secret TOKEN is taken", 409},
           {FailureCode::wrong_state, "Lane is not running", 409},
           {FailureCode::busy, "Session is running", 409},
           {FailureCode::locked, "database is locked", 503},
           {FailureCode::unsupported, "Unknown request", 400},
           {FailureCode::failed, "Task t was not found", 404},
           {FailureCode::failed, "Missing required permission tasks.write", 403},
           {FailureCode::failed, "Unable to read x", 400},
       }) {
    EXPECT_EQ(failure_status(core::Failure(code, text)), status) << text;
  }
}

TEST(RemoteAddresses, ForwardingHeadersCountOnlyFromTheLocalProxy) {
  // Builds a request from its headers and from whether the peer is on this machine, the condition
  // for believing the forwarding headers.
  const auto base = [](std::vector<std::pair<std::string, std::string>> headers, bool loopback) {
    RemoteRequest request;
    request.headers = std::move(headers);
    request.peer_is_loopback = loopback;
    return request_base_url_from_headers(request);
  };
  EXPECT_EQ(base({{"forwarded", "for=10.0.0.1;proto=https;host=\"10.0.0.5:8443\""}, {"host", "x"}}, true),
            "https://10.0.0.5:8443");
  // The forwarded host wins over the one in origin, and without a port in it none is added.
  EXPECT_EQ(base({{"x-forwarded-host", "10.0.0.5"}, {"origin", "https://10.0.0.9"}}, true), "https://10.0.0.5");
  // Forwarded names no host here, so its proto is dropped as well: the address comes from the host
  // header and stays http.
  EXPECT_EQ(base({{"forwarded", "proto=https"}, {"host", "192.168.1.20:49500"}}, true), "http://192.168.1.20:49500");
  EXPECT_EQ(base({{"host", "192.168.1.20:49500"}}, false), "http://192.168.1.20:49500");
  // Without any host there is no address at all, and callers must handle that case.
  EXPECT_EQ(base({}, true), std::nullopt);
  // From another machine they change nothing.
  EXPECT_EQ(
      base({{"forwarded", "proto=https;host=evil"}, {"x-forwarded-proto", "https"}, {"host", "10.0.0.2:1"}}, false),
      "http://10.0.0.2:1");
  // The scheme keeps its security, https to wss and http to ws. Host and port are carried over and
  // the socket's path is added.
  EXPECT_EQ(websocket_url_from_base_url("https://10.0.0.5:8443"), "wss://10.0.0.5:8443/api/v1/ws");
  EXPECT_EQ(websocket_url_from_base_url("http://192.168.1.20:49500"), "ws://192.168.1.20:49500/api/v1/ws");
}

TEST(RemoteAuthCandidate, SourcesInTheirOrder) {
  const auto candidate = [](std::vector<std::pair<std::string, std::string>> headers, bool websocket = false) {
    RemoteRequest request;
    request.headers = std::move(headers);
    return build_remote_auth_candidate(request, websocket);
  };
  // The cookie goes before the authorization header when both are sent. It is found among other
  // cookies, and the blanks around its value are dropped.
  auto both =
      candidate({{"cookie", "a=1; tessellar_remote_device_token= tok ; b=2"}, {"authorization", "Bearer other"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->token, "tok");
  EXPECT_EQ(both->source, RemoteAuthSource::SameOriginCookie);
  // Neither name is the cookie's: one differs in a capital letter, the other has a blank before
  // the equals sign. Cookie names are matched exactly, as is the word Bearer in the next check.
  EXPECT_FALSE(candidate({{"cookie", "Tessellar_remote_device_token=x; tessellar_remote_device_token =y"}}));
  EXPECT_FALSE(candidate({{"authorization", "bearer x"}}));
  EXPECT_FALSE(candidate({{"authorization", "Bearer    "}}));
  // The token in the protocol list counts for a websocket request alone; the same header on a
  // plain request yields no candidate.
  EXPECT_FALSE(candidate({{"sec-websocket-protocol", "tessellar-token.x"}}, false));
  // The header is a comma-separated list, and the token's entry is found by its prefix behind
  // another entry.
  auto protocol = candidate({{"sec-websocket-protocol", "tessellar-remote, tessellar-token.x"}}, true);
  ASSERT_TRUE(protocol);
  EXPECT_EQ(protocol->source, RemoteAuthSource::WebSocketProtocol);
}

TEST(RemoteAuthorization, TheTestSwitchIsOnOnlyForExactlyOne) {
  ResolvedRemoteAuth auth;
  auth.device.id = "remote-device-1";
  RemoteRequest request;
  // The header is present in all the rounds below, so the variable alone decides whether it
  // counts.
  request.headers.emplace_back("x-tessellar-test-authorization", " agent : agent-7 ");
  testing::ScopedEnv env;
  // The value is compared as it stands, without trimming, so " 1" is off too. While the switch is
  // off the header is ignored, not refused, and the actor is the user with the device's id.
  for (const std::string off : {"", "0", "true", " 1"}) {
    env.set("TESSELLAR_ENABLE_TEST_AUTHORIZATION", off);
    auto actor = remote_authorization_context(auth, request);
    ASSERT_TRUE(actor);
    EXPECT_EQ(actor->actor_type, "user") << off;
    EXPECT_EQ(actor->actor_id, "remote-device-1");
  }
  env.set("TESSELLAR_ENABLE_TEST_AUTHORIZATION", "1");
  auto agent = remote_authorization_context(auth, request);
  ASSERT_TRUE(agent);
  // The header is split at the colon and both halves are trimmed: " agent : agent-7 " becomes
  // agent and agent-7.
  EXPECT_EQ(agent->actor_type, "agent");
  EXPECT_EQ(agent->actor_id, "agent-7");
  // With the switch on, a malformed header is a 400 and does not fall back to the device's own
  // user, so a test with a typing error cannot pass under the wrong actor. An id made of blanks
  // counts as missing.
  for (const auto& [value, text] : std::vector<std::pair<std::string, std::string>>{
           {"agent", "Test authorization header must use actor_type:actor_id format"},
           {"agent:  ", "Test authorization header must include both actor type and actor id"},
           {"agent:\x01", "Invalid test authorization header"},
       }) {
    // This replaces the whole header list, so the well-formed header from above is gone and cannot
    // answer in place of the bad one.
    request.headers = {{"x-tessellar-test-authorization", value}};
    auto refused = remote_authorization_context(auth, request);
    ASSERT_FALSE(refused) << value;
    EXPECT_EQ(refused.error().status, 400u);
    EXPECT_NE(refused.error().body.find(text), std::string::npos) << refused.error().body;
  }
}

}  // namespace
}  // namespace tessellar::remote
