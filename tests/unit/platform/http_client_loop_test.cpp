// A request driven by its loop pauses on each peer and goes on when told: a body that has not come yet, and an answer
// whose reader cannot take a piece yet, lose and reorder nothing, both several times over in one request. A plain
// http:// server is met by the loop's own client and anything else (here: a proxy) by curl; both read an answer the
// same way and give the same failures, and the own client's kept connections, chunk reading and time limit hold.
#include "platform/http_client_loop.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tessellar::platform::HttpFailure;
using tessellar::platform::HttpRequest;
using tessellar::platform::LoopRequest;
using Done = std::expected<void, HttpFailure>;

// The client a request meets: the loop's own for a plain server, curl for one behind a proxy. The tests' server stands
// as the proxy too, answering as the server would.
enum class Road { own, curl };

class OnRoad {
 public:
  OnRoad(Road road, std::uint16_t port) : curl_(road == Road::curl) {
    if (curl_) ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  }
  ~OnRoad() {
    if (curl_) ::unsetenv("http_proxy");
  }
  OnRoad(const OnRoad&) = delete;
  OnRoad& operator=(const OnRoad&) = delete;

 private:
  bool curl_;
};

std::string road_name(const testing::TestParamInfo<Road>& info) {
  return info.param == Road::own ? "Own" : "Curl";
}

// One connection the server took, with what it read ahead of the caller.
struct Peer {
  explicit Peer(tcp::socket taken) : socket(std::move(taken)) {}
  tcp::socket socket;
  asio::streambuf in;
  // The next request's head, or empty once the client has closed.
  std::string head() {
    boost::system::error_code ec;
    const std::size_t size = asio::read_until(socket, in, "\r\n\r\n", ec);
    if (ec) return {};
    std::string got(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(size));
    in.consume(size);
    return got;
  }
  std::string body(std::size_t size) {
    std::string got;
    const std::size_t ahead = std::min(size, in.size());
    got.assign(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(ahead));
    in.consume(ahead);
    if (got.size() < size) {
      std::string rest(size - got.size(), '\0');
      asio::read(socket, asio::buffer(rest));
      got += rest;
    }
    return got;
  }
  void say(std::string_view text) {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(text), ec);
  }
};

// A server on 127.0.0.1 that serves the connections it accepts in turn, each with `serve` (given its number).
class Server {
 public:
  explicit Server(std::function<void(Peer&, int)> serve)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)), serve_(std::move(serve)) {
    thread_ = std::thread([this] {
      for (int n = 0;; ++n) {
        boost::system::error_code ec;
        Peer peer(acceptor_.accept(ec));
        if (ec) return;
        accepted_ = n + 1;
        serve_(peer, n);
      }
    });
  }
  ~Server() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/v1/chat?x=1"; }
  int accepted() const { return accepted_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::function<void(Peer&, int)> serve_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

struct Answer {
  long status = 0;
  std::vector<std::string> headers;
  std::string body;
  std::optional<Done> done;
};

// Runs `requests` one after the other on one loop, each started from the end of the one before (after `between`);
// with `pausing`, every other piece of an answer is not taken at first. A POST's body comes from `post_body`.
std::vector<Answer> run_in_turn(std::vector<HttpRequest> requests, const std::function<void(std::size_t)>& between = {},
                                bool pausing = false,
                                const std::function<std::optional<std::size_t>(char*, std::size_t)>& post_body = {}) {
  asio::io_context io{1};
  std::vector<Answer> answers(requests.size());
  std::shared_ptr<LoopRequest> call;
  int pieces = 0;
  std::function<void(std::size_t)> next = [&](std::size_t i) {
    if (i == requests.size()) return io.stop();
    if (i > 0 && between) between(i);
    LoopRequest::Calls calls;
    if (requests[i].method == "POST") calls.body_source = post_body;
    calls.on_head = [&answers, i](long status, const std::vector<std::string>& headers) {
      answers[i].status = status;
      answers[i].headers = headers;
      return true;
    };
    calls.on_body = [&, i](std::string_view piece) {
      if (pausing && pieces++ % 2 == 0) {
        asio::post(io, [&] { call->resume(); });
        return LoopRequest::Piece::later;
      }
      answers[i].body.append(piece);
      return LoopRequest::Piece::taken;
    };
    calls.done = [&answers, &next, i](const Done& done) {
      answers[i].done = done;
      next(i + 1);
    };
    call = tessellar::platform::start_loop_request(io.get_executor(), std::move(requests[i]), std::move(calls));
  };
  asio::post(io, [&] { next(0); });
  const auto work = asio::make_work_guard(io);
  io.run();
  return answers;
}

Answer run_one(HttpRequest request) {
  std::vector<HttpRequest> one;
  one.push_back(std::move(request));
  return std::move(run_in_turn(std::move(one)).front());
}

HttpRequest get(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return HttpRequest{.method = "GET", .url = url, .headers = {}, .body = {}, .timeout = timeout};
}

std::string failure_text(const Answer& answer) {
  if (!answer.done) return "(not ended)";
  return answer.done->has_value() ? "(succeeded)" : answer.done->error().message;
}

std::string pattern(std::size_t bytes, char salt) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>('a' + (i * 7 + salt) % 26);
  return out;
}

class LoopRequestOnRoad : public testing::TestWithParam<Road> {};
INSTANTIATE_TEST_SUITE_P(Roads, LoopRequestOnRoad, testing::Values(Road::own, Road::curl), road_name);

TEST_P(LoopRequestOnRoad, PausesOnTheBodyAndOnTheAnswerAndLosesNothing) {
  const std::string body = pattern(3 << 20, 1), answer = pattern(5 << 20, 2);
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const OnRoad road(GetParam(), acceptor.local_endpoint().port());
  std::promise<std::string> received, received_head;
  std::thread server([&] {
    tcp::socket peer = acceptor.accept();
    asio::streambuf head;
    asio::read_until(peer, head, "\r\n\r\n");
    std::string got(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    received_head.set_value(got.substr(0, got.find("\r\n\r\n") + 4));
    got = got.substr(got.find("\r\n\r\n") + 4);
    if (got.size() < body.size()) {
      std::string rest(body.size() - got.size(), '\0');
      asio::read(peer, asio::buffer(rest));
      got += rest;
    }
    received.set_value(got);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n";
    asio::write(peer, asio::buffer(reply));
    asio::write(peer, asio::buffer(answer));
  });

  asio::io_context io{1};
  const auto loop = io.get_executor();
  std::shared_ptr<LoopRequest> call;
  std::size_t sent = 0, pieces_left_for_later = 0;
  int body_waits = 0, answer_waits = 0;
  long status = 0;
  std::string taken;
  std::optional<std::expected<void, tessellar::platform::HttpFailure>> outcome;
  tessellar::platform::HttpRequest request{
      .method = "POST",
      .url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
      .headers = {"Expect:"},
      .body_size = body.size(),
      .timeout = std::chrono::seconds(30)};
  LoopRequest::Calls calls;
  // Every other ask for the body finds none yet, as a caller's next piece not yet come.
  bool ready = false;
  calls.body_source = [&](char* into, std::size_t room) -> std::optional<std::size_t> {
    if (!ready) {
      ++body_waits;
      ready = true;
      asio::post(loop, [&] { call->resume(); });
      return LoopRequest::later;
    }
    ready = false;
    const std::size_t n = std::min({room, body.size() - sent, std::size_t{100000}});
    std::memcpy(into, body.data() + sent, n);
    sent += n;
    return n;
  };
  // Every third piece is not taken at first, as a reader whose socket is full.
  calls.on_body = [&](std::string_view piece) {
    if (pieces_left_for_later++ % 3 == 0) {
      ++answer_waits;
      asio::post(loop, [&] { call->resume(); });
      return LoopRequest::Piece::later;
    }
    taken.append(piece);
    return LoopRequest::Piece::taken;
  };
  // What the callbacks hold goes with the request's end though the request itself is still held, as a caller that
  // keeps it while its callbacks keep the caller.
  auto kept = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = kept;
  request.still_wanted = [kept] { return true; };
  calls.on_head = [&, kept](long code, const std::vector<std::string>&) {
    status = code;
    return true;
  };
  kept.reset();
  calls.done = [&](const std::expected<void, tessellar::platform::HttpFailure>& done) {
    outcome = done;
    io.stop();
  };
  asio::post(io, [&] { call = tessellar::platform::start_loop_request(loop, std::move(request), std::move(calls)); });
  const auto work = asio::make_work_guard(io);
  io.run();
  server.join();

  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value()) << (outcome->has_value() ? "" : outcome->error().message);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(received.get_future().get() == body);
  EXPECT_EQ(taken.size(), answer.size());
  EXPECT_TRUE(taken == answer);
  EXPECT_GT(body_waits, 10);
  EXPECT_GT(answer_waits, 10);
  EXPECT_TRUE(watched.expired());
  // The head as curl writes it: its Host and Accept, the body's length, and no "Expect" (given empty to take it away).
  const std::string head = received_head.get_future().get();
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  if (GetParam() == Road::own) {
    EXPECT_TRUE(head.starts_with("POST / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAccept: */*\r\n")) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Expect"), std::string::npos) << head;
  }
}

// Each way an answer ends, read the same by both clients: whole, or failed with curl's words, kind and cut mark.
TEST_P(LoopRequestOnRoad, AnAnswerEndsOrFailsAsCurlTellsIt) {
  struct Case {
    const char* name;
    std::string reply;
    bool server_closes;
    std::string failure;  // empty: a whole answer
    HttpFailure::Kind kind = HttpFailure::Kind::call;
    bool cut = false;
    std::string body = {};
  };
  const Case cases[] = {
      {"to its close", "HTTP/1.1 200 OK\r\n\r\nabc", true, "", {}, false, "abc"},
      {"after an interim answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false,
       "",
       {},
       false,
       "ok"},
      {"without a body", "HTTP/1.1 204 No Content\r\n\r\n", false, ""},
      {"nothing", "", true, "Empty reply from server", HttpFailure::Kind::call, true},
      {"cut within its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true,
       "transfer closed with 7 bytes remaining to read", HttpFailure::Kind::call, true},
      {"cut within its chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc", true,
       "transfer closed with outstanding read data remaining", HttpFailure::Kind::call, true},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc", false,
       "Illegal or missing hexadecimal sequence in chunked-encoding", HttpFailure::Kind::read, true},
      {"no HTTP", "HELLO THERE\r\n\r\n", false, "Received HTTP/0.9 when not allowed"},
      {"a header without a colon", "HTTP/1.1 200 OK\r\nfoo\r\nContent-Length: 1\r\n\r\na", false,
       "Header without colon"},
      {"a bad length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc", false, "Invalid Content-Length: value"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    Server server([&](Peer& peer, int) {
      (void)peer.head();
      peer.say(one.reply);
      if (one.server_closes) return;
      while (!peer.head().empty()) {
      }
    });
    const OnRoad road(GetParam(), server.port());
    const Answer answer = run_one(get(server.url()));
    ASSERT_TRUE(answer.done.has_value());
    if (one.failure.empty()) {
      EXPECT_TRUE(answer.done->has_value()) << failure_text(answer);
      EXPECT_EQ(answer.body, one.body);
      EXPECT_EQ(answer.status, one.reply.find(" 204 ") != std::string::npos ? 204 : 200);
      continue;
    }
    ASSERT_FALSE(answer.done->has_value());
    EXPECT_EQ(answer.done->error().message, one.failure);
    EXPECT_EQ(answer.done->error().kind, one.kind);
    EXPECT_EQ(answer.done->error().cut, one.cut);
  }
}

// A request that gets no answer ends with its own failure: no server to take it (nothing sent), the time limit after
// it went, its caller gone.
TEST_P(LoopRequestOnRoad, ARequestWithoutAnAnswerEndsWithItsFailure) {
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    const tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    closed_port = taken.local_endpoint().port();
  }
  {
    const OnRoad road(GetParam(), closed_port);
    const Answer refused = run_one(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    ASSERT_TRUE(refused.done && !refused.done->has_value());
    const std::string& text = refused.done->error().message;
    EXPECT_TRUE(text.starts_with("Failed to connect to 127.0.0.1 port " + std::to_string(closed_port) + " after "))
        << text;
    EXPECT_TRUE(text.ends_with(" ms: Couldn't connect to server")) << text;
    EXPECT_TRUE(refused.done->error().unsent);
  }

  Server silent([](Peer& peer, int) {
    while (!peer.head().empty()) {
    }
  });
  const OnRoad road(GetParam(), silent.port());
  const Answer late = run_one(get(silent.url(), std::chrono::milliseconds(300)));
  ASSERT_TRUE(late.done && !late.done->has_value());
  EXPECT_TRUE(late.done->error().message.starts_with("Operation timed out after ")) << failure_text(late);
  EXPECT_TRUE(late.done->error().message.ends_with(" milliseconds with 0 bytes received")) << failure_text(late);
  EXPECT_FALSE(late.done->error().unsent);

  HttpRequest unwanted = get(silent.url());
  const auto asked = std::chrono::steady_clock::now();
  unwanted.still_wanted = [asked] { return std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(200); };
  const Answer gone = run_one(std::move(unwanted));
  ASSERT_TRUE(gone.done && !gone.done->has_value());
  EXPECT_EQ(gone.done->error().message, "Callback aborted");
  EXPECT_FALSE(gone.done->error().unsent);
}

// A request whose caller left, or that was asked to stop, after it went to a server that says nothing (a model
// thinking) ends soon after, not when the server next speaks or at its time limit. It goes on a kept connection: a
// new one has curl look at the request once more a little after connecting, whatever the server does.
TEST_P(LoopRequestOnRoad, ARequestNoLongerWantedEndsSoonWhileTheServerIsSilent) {
  using Clock = std::chrono::steady_clock;
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "asked to stop" : "caller gone");
    std::stop_source stop;
    std::atomic<bool> gone{false};
    std::atomic<Clock::rep> left_at{0};
    Server silent([&](Peer& peer, int) {
      if (peer.head().empty()) return;
      peer.say("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (peer.head().empty()) return;
      left_at = Clock::now().time_since_epoch().count();
      if (by_stop) stop.request_stop();
      gone = true;
      while (!peer.head().empty()) {
      }
    });
    const OnRoad road(GetParam(), silent.port());
    std::vector<HttpRequest> requests;
    requests.push_back(get(silent.url()));
    requests.push_back(get(silent.url(), std::chrono::seconds(5)));
    if (by_stop) {
      requests.back().cancel = stop.get_token();
    } else {
      requests.back().still_wanted = [&gone] { return !gone; };
    }
    const auto answers = run_in_turn(std::move(requests));
    const auto took = Clock::now() - Clock::time_point(Clock::duration(left_at.load()));
    ASSERT_EQ(silent.accepted(), 1);
    ASSERT_EQ(answers.front().body, "ok");
    const Answer& ended = answers.back();
    ASSERT_TRUE(ended.done && !ended.done->has_value()) << failure_text(ended);
    EXPECT_EQ(ended.done->error().message, "Callback aborted");
    EXPECT_EQ(ended.done->error().kind, HttpFailure::Kind::call);
    EXPECT_FALSE(ended.done->error().unsent);
    EXPECT_LT(took, std::chrono::seconds(1));
  }
}

// A kept connection the server closed while it was kept is found closed only by the next request on it, which goes
// again once on a new connection, and only once; a streamed body goes again whole (the own client keeps its first
// piece for that; curl cannot ask its caller for the body again).
TEST_P(LoopRequestOnRoad, AKeptConnectionTheServerClosedIsTriedAgainOnceOnANewOne) {
  struct Case {
    const char* name;
    bool second_answers;
    bool streamed;
  };
  for (const Case one :
       {Case{"the new connection answers", true, false}, Case{"the new connection closes too", false, false},
        Case{"a streamed body, the new connection answers", true, true}}) {
    SCOPED_TRACE(one.name);
    if (one.streamed && GetParam() == Road::curl) continue;
    const std::string body = pattern(200000, 3);
    std::promise<void> close_now, closed;
    std::string second_body;
    Server server([&](Peer& peer, int n) {
      const std::string head = peer.head();
      if (head.empty()) return;
      if (n == 0) {
        peer.say("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
        close_now.get_future().wait();
        peer.socket.close();
        closed.set_value();
      } else if (one.second_answers) {
        if (head.find("Content-Length: " + std::to_string(body.size())) != std::string::npos)
          second_body = peer.body(body.size());
        peer.say("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
        while (!peer.head().empty()) {
        }
      }
    });
    const OnRoad road(GetParam(), server.port());
    std::vector<HttpRequest> requests;
    requests.push_back(get(server.url()));
    requests.push_back(get(server.url()));
    std::size_t given = 0;
    if (one.streamed) {
      requests[1].method = "POST";
      requests[1].body_size = body.size();
    }
    // The server closes the kept connection just before the next request, which its loop has not seen yet.
    const auto answers = run_in_turn(
        std::move(requests),
        [&](std::size_t) {
          close_now.set_value();
          closed.get_future().wait();
        },
        false,
        [&](char* into, std::size_t room) -> std::optional<std::size_t> {
          const std::size_t n = std::min(room, body.size() - given);
          std::memcpy(into, body.data() + given, n);
          given += n;
          return n;
        });
    EXPECT_EQ(answers[0].body, "first");
    ASSERT_TRUE(answers[1].done.has_value());
    if (one.second_answers) {
      EXPECT_TRUE(answers[1].done->has_value()) << failure_text(answers[1]);
      EXPECT_EQ(answers[1].body, "second");
    } else {
      EXPECT_EQ(failure_text(answers[1]), "Empty reply from server");
    }
    if (one.streamed) EXPECT_TRUE(second_body == body) << second_body.size();
    EXPECT_EQ(server.accepted(), 2);
  }
}

// A server that answers before the body is in, and closes, is heard by the own client: its answer is the request's
// (curl reports the reset its further sending meets instead).
// A caller may resume a paused answer from inside another of its callbacks (here the end of a read): it goes on once
// that callback is over.
TEST(LoopRequest, AResumeFromInsideAnotherCallbackIsNotLost) {
  const std::string answer = pattern(200000, 3);
  Server server([&](Peer& peer, int) {
    (void)peer.head();
    peer.say("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer);
  });
  asio::io_context io{1};
  std::shared_ptr<LoopRequest> call;
  std::string taken;
  bool paused = false, resumed = false;
  std::optional<Done> outcome;
  LoopRequest::Calls calls;
  calls.on_head = [](long, const std::vector<std::string>&) { return true; };
  calls.on_body = [&](std::string_view piece) {
    if (!paused) {
      paused = true;
      return LoopRequest::Piece::later;
    }
    taken.append(piece);
    return LoopRequest::Piece::taken;
  };
  calls.read_end = [&] {
    if (paused && !resumed) {
      resumed = true;
      call->resume();
    }
  };
  calls.done = [&](const Done& done) {
    outcome = done;
    io.stop();
  };
  asio::post(io, [&] {
    call = tessellar::platform::start_loop_request(io.get_executor(), get(server.url(), std::chrono::seconds(3)),
                                                   std::move(calls));
  });
  const auto work = asio::make_work_guard(io);
  io.run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value()) << failure_text({.done = outcome});
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(taken == answer) << taken.size();
}

TEST(LoopRequest, AnAnswerBeforeTheWholeBodyIsTheRequestsAnswer) {
  Server server([](Peer& peer, int) {
    (void)peer.head();
    peer.say("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 5\r\nConnection: close\r\n\r\nlarge");
  });
  constexpr std::size_t size = 64 << 20;
  HttpRequest request{.method = "POST", .url = server.url(), .headers = {"Expect:"}, .body = {}, .body_size = size};
  LoopRequest::Calls calls;
  std::size_t given = 0;
  calls.body_source = [&](char* into, std::size_t room) -> std::optional<std::size_t> {
    const std::size_t n = std::min(room, size - given);
    std::memset(into, 'b', n);
    given += n;
    return n;
  };
  Answer answer;
  asio::io_context io{1};
  calls.on_head = [&](long status, const std::vector<std::string>&) {
    answer.status = status;
    return true;
  };
  calls.on_body = [&](std::string_view piece) {
    answer.body.append(piece);
    return LoopRequest::Piece::taken;
  };
  calls.done = [&](const Done& done) {
    answer.done = done;
    io.stop();
  };
  asio::post(io, [&] { (void)tessellar::platform::start_loop_request(io.get_executor(), request, std::move(calls)); });
  const auto work = asio::make_work_guard(io);
  io.run();
  ASSERT_TRUE(answer.done.has_value());
  EXPECT_TRUE(answer.done->has_value()) << failure_text(answer);
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, "large");
  EXPECT_LT(given, size);
}

// An answer head of many short lines is bounded as a whole, as one long line is.
TEST(LoopRequest, AnAnswerHeadOfManyLinesIsBoundedAsAWhole) {
  Server server([](Peer& peer, int) {
    (void)peer.head();
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int line = 0; line < 2000; ++line)
      head += "X-Filler-" + std::to_string(line) + ": " + std::string(90, 'f') + "\r\n";
    peer.say(head + "Content-Length: 2\r\n\r\nok");
  });
  const Answer answer = run_one(get(server.url()));
  ASSERT_TRUE(answer.done && !answer.done->has_value());
  EXPECT_EQ(answer.done->error().message, "Too large response headers");
}

// The own client's chunk reading, with the answer split at each of its bytes in turn (and every other piece taken
// only when asked again), all on one kept connection.
TEST(LoopRequest, AChunkedAnswerSplitAtAnyByteIsReadWhole) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Mark: 1\r\n\r\n"
      "5;name=value\r\nhello\r\n0B\r\n, world 123\r\n0\r\nTrailer: x\r\n\r\n";
  Server server([&](Peer& peer, int) {
    peer.socket.set_option(tcp::no_delay(true));
    for (std::size_t split = 1; !peer.head().empty(); ++split) {
      peer.say(std::string_view(reply).substr(0, split));
      // A moment between the two, for the client to read the first on its own.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      peer.say(std::string_view(reply).substr(split));
    }
  });
  std::vector<HttpRequest> requests;
  for (std::size_t split = 1; split < reply.size(); ++split) requests.push_back(get(server.url()));
  const auto answers = run_in_turn(std::move(requests), {}, true);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE("split at " + std::to_string(i + 1));
    ASSERT_TRUE(answers[i].done.has_value());
    ASSERT_TRUE(answers[i].done->has_value()) << failure_text(answers[i]);
    EXPECT_EQ(answers[i].body, "hello, world 123");
    EXPECT_EQ(answers[i].headers, (std::vector<std::string>{"Transfer-Encoding: chunked", "X-Mark: 1"}));
  }
  EXPECT_EQ(server.accepted(), 1);
}

}  // namespace
