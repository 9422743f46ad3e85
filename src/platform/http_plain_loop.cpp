#include "platform/http_plain_loop.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/loop_owned.hpp"

namespace tessellar::platform {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How long a kept connection may wait unused before it is not used again, as curl's connection cache does.
constexpr auto idle_age_limit = std::chrono::seconds(118);
// When a ninth connection to the same server is to be kept, the oldest of the eight is closed to
// make room.
constexpr std::size_t idle_per_server = 8;
// How often a request's stop and caller are looked at when nothing else happens: as often as curl asks.
constexpr auto look_every = std::chrono::milliseconds(100);
// The first size of a connection's read buffer and the step it grows by. A read is made only with
// at least a quarter of this free, 16384 bytes.
constexpr std::size_t read_room = 64 << 10;
// Bounds three things: one unfinished line of a head, the sum of a head's lines, and one
// unfinished line between chunks.
constexpr std::size_t head_limit = 100 << 10;
// A long conversation in few large pieces, as the curl path takes it.
constexpr std::size_t body_piece = 512 << 10;

// Compares without regard to case. The casts matter: `std::tolower` is undefined for a negative
// `char`, which a byte above 0x7f can be.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Tries the word at each offset, so a list need not be split: in "gzip, chunked" the word
// "chunked" is found at offset 6. A value shorter than the word gives false without a comparison.
bool has_word(std::string_view value, std::string_view word) {
  for (std::size_t at = 0; at + word.size() <= value.size(); ++at)
    if (same_name(value.substr(at, word.size()), word)) return true;
  return false;
}

// The result is a view into the caller's text and must not outlive it. Text of blanks alone comes
// back empty, which callers use as the test for an empty value or line.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

struct PlainAddress {
  std::string host;
  std::uint16_t port = 80;
  std::string key;  // "host:port", lower case
  std::string host_header;
  std::string target;  // "/path?query"
};

// An address this client reads whole: http://name-or-ip[:port][/path][?query], nothing curl would read otherwise (a
// user, a bracketed address, a fragment, a byte it would refuse).
std::optional<PlainAddress> plain_address(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto end = url.find_first_of("/?#");
  const std::string_view authority = url.substr(0, end);
  const std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  // Bytes from 0x80 up are refused whether `char` is signed or not: as negative values they fail
  // the first comparison, as positive ones the second.
  if (std::ranges::any_of(rest, [](char c) { return c == '#' || c <= ' ' || c >= 0x7f; })) return std::nullopt;
  const auto colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  // The narrow set of characters is what turns away a user ("me@host") and a bracketed address,
  // whose host part ends at its first colon as "[".
  if (host.empty() || !std::ranges::all_of(host, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
      }))
    return std::nullopt;
  PlainAddress address;
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    const auto [at, failed] = std::from_chars(port.data(), port.data() + port.size(), value);
    // `from_chars` stops at the first byte that is no digit, so the end has to be checked too:
    // "80x" parses as 80 but leaves `at` short of the end. A user with a password, "me:pw@host",
    // also ends here, because "pw@host" is no number.
    if (port.empty() || port.size() > 5 || failed != std::errc() || at != port.data() + port.size() || value == 0 ||
        value > 65535)
      return std::nullopt;
    address.port = static_cast<std::uint16_t>(value);
  }
  address.host = std::string(host);
  address.host_header = address.port == 80 ? address.host : address.host + ":" + std::to_string(address.port);
  address.key = address.host + ":" + std::to_string(address.port);
  std::ranges::transform(address.key, address.key.begin(), [](char c) { return std::tolower(c); });
  address.target = rest.empty() ? "/" : rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
  return address;
}

// A proxy curl would take from the environment for an http:// address: such requests stay with curl.
bool proxy_in_environment() {
  // Set but empty counts as not set. A request for which this gives true is not taken by this
  // client at all.
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

// The request's head as curl writes it: its Host and Accept unless the caller gives them, a header "Name:" given
// empty taking one away unsent, "Name;" sent empty.
std::string request_head(const HttpRequest& request, const PlainAddress& address, bool streamed) {
  // Header lines are taken in the caller's order after the defaults. `given` also counts a line
  // with an empty value, so "Accept:" suppresses the default and is then skipped itself: that is
  // how a header is taken away.
  std::string head;
  head.reserve(256 + 64 * request.headers.size());
  head.append(request.method).append(" ").append(address.target).append(" HTTP/1.1\r\n");
  const auto given = [&](std::string_view name) {
    return std::ranges::any_of(request.headers, [&](const std::string& line) {
      const auto colon = line.find(':');
      return colon != std::string::npos && same_name(trimmed(std::string_view(line).substr(0, colon)), name);
    });
  };
  if (!given("host")) head.append("Host: ").append(address.host_header).append("\r\n");
  if (!given("accept")) head.append("Accept: */*\r\n");
  for (const auto& line : request.headers) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      // A line without a colon is sent only in the form "Name;", which becomes "Name:"; other
      // lines without one are dropped.
      if (const auto semi = line.find(';'); semi != std::string::npos && trimmed(line.substr(semi + 1)).empty())
        head.append(line, 0, semi).append(":\r\n");
      continue;
    }
    if (trimmed(std::string_view(line).substr(colon + 1)).empty()) continue;
    head.append(line).append("\r\n");
  }
  // The framing chosen here has to agree with what `pull` produces: a known size goes out as bare
  // bytes, an unknown one as chunks.
  if (request.method == "POST" && !given("content-length") && !given("transfer-encoding")) {
    if (!streamed)
      head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
    else if (request.body_size)
      head.append("Content-Length: ").append(std::to_string(*request.body_size)).append("\r\n");
    else
      head.append("Transfer-Encoding: chunked\r\n");
  }
  head.append("\r\n");
  return head;
}

class PlainCall;
struct PlainLoop;

// A connection to one server, kept between requests while the server keeps it. It always has a wait for reading
// while it is kept unused, so that a server that closes it meanwhile takes it out of use.
struct PlainConnection {
  // The buffer is allocated with plain `new char[]`, which leaves it uninitialised, so that no
  // time goes into clearing 64 KiB that the socket overwrites.
  PlainConnection(const asio::any_io_executor& loop, PlainLoop& owner, std::string key)
      : socket(loop), owner(owner), key(std::move(key)), in(new char[read_room]), in_size(read_room) {}
  tcp::socket socket;
  PlainLoop& owner;
  std::string key;
  PlainCall* call = nullptr;  // none while it is kept unused
  Clock::time_point idle_since;
  // True while a wait of that kind is outstanding. `wait_read` and `wait_write` test them, so a
  // connection has at most one wait in each direction however often they are called.
  bool reading = false, writing = false;
  // What came of the answer and is not handed on yet: in[from, end). Left unfilled: the socket fills it.
  std::unique_ptr<char[]> in;
  std::size_t in_size = 0, from = 0, end = 0;
  // A streamed body's pieces, made once for the connection's requests (its size and line end around each).
  std::unique_ptr<char[]> piece;

  // Closing also cancels outstanding waits, whose handlers then run with an error and return.
  // Closing twice does no harm, as the error is dropped.
  void close() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

void wait_read(const std::shared_ptr<PlainConnection>& connection);
void wait_write(const std::shared_ptr<PlainConnection>& connection);

// A loop's plain requests under way and its kept connections, with one timer that looks at the requests' stops and
// time limits.
struct PlainLoop {
  explicit PlainLoop(asio::any_io_executor executor) : loop(std::move(executor)), ticker(loop) {}
  ~PlainLoop();
  PlainLoop(const PlainLoop&) = delete;
  PlainLoop& operator=(const PlainLoop&) = delete;

  std::shared_ptr<PlainConnection> take(const std::string& key);
  void keep(const std::shared_ptr<PlainConnection>& connection);
  void drop(const std::shared_ptr<PlainConnection>& connection);
  void add(const std::shared_ptr<PlainCall>& call);
  void remove(PlainCall& call);
  void look_by(Clock::time_point at);
  void look();

  asio::any_io_executor loop;
  asio::steady_timer ticker;
  // The moment the running timer is set for; it means something only while `ticking` is true.
  Clock::time_point ticker_at = Clock::time_point::max();
  bool ticking = false;
  std::vector<std::shared_ptr<PlainCall>> calls;
  // Kept connections by "host:port", each list ordered from longest to most recently unused,
  // because `keep` appends at the back and `take` removes from there.
  std::map<std::string, std::vector<std::shared_ptr<PlainConnection>>, std::less<>> idle;
};

// One request from start to outcome. It is held by the loop's `calls`, by the handlers under way
// and by whoever started it, while its connection points back with a bare pointer that has to be
// cleared before the two part. After `finished_` is set the entry points return at once, so late
// handlers do nothing.
class PlainCall final : public LoopRequest, public std::enable_shared_from_this<PlainCall> {
 public:
  PlainCall(PlainLoop& loop, HttpRequest request, Calls calls, PlainAddress address)
      : loop_(loop), request_(std::move(request)), calls_(std::move(calls)), address_(std::move(address)) {}

  void start() {
    // Holds the request for the length of the function: `finish` takes it out of the loop's list,
    // which may be its last owner. The other entry points do the same.
    const auto keep = shared_from_this();
    streamed_ = request_.method == "POST" && static_cast<bool>(calls_.body_source);
    head_ = request_head(request_, address_, streamed_);
    started_ = Clock::now();
    if (request_.timeout.count() > 0) deadline = started_ + request_.timeout;
    // The order counts: the deadline is set before `add`, which times the ticker by it, and
    // `starting_` before `look`, so that a request already stopped gets its outcome posted instead
    // of told from within this function.
    starting_ = true;
    loop_.add(keep);
    look(started_);
    if (!finished_) {
      if (auto kept = loop_.take(address_.key)) {
        reused_ = true;
        attach(std::move(kept));
        // With a kept connection the body source can be called here, before `start` returns, since
        // writing begins at once.
        send();
      } else {
        connect();
      }
    }
    starting_ = false;
  }

  void resume() override {
    if (finished_) return;
    if (in_callback_ > 0) {
      // The callback's own side takes it up at once; the other side, paused, goes on once the callback is over.
      resumed_in_callback_ = true;
      asio::post(loop_.loop, [self = shared_from_this()] { self->resume(); });
      return;
    }
    const auto keep = shared_from_this();
    if (paused_send_) {
      paused_send_ = false;
      send();
    }
    // Taking up the sending again may have ended the request, hence the second look at
    // `finished_`.
    if (paused_answer_ && !finished_) {
      paused_answer_ = false;
      // What came while it was paused may have woken no wait: read at once.
      if (parse_read()) read();
    }
  }

  // The time limit, a stop asked for, a caller gone: each ends the request.
  void look(Clock::time_point now) {
    if (finished_) return;
    // The deadline is tested before the stop, so a request for which both hold is told as timed
    // out.
    if (now >= deadline) return time_out(now);
    if (request_.cancel.stop_requested() || (request_.still_wanted && !request_.still_wanted()))
      fail("Callback aborted", HttpFailure::Kind::call);
  }

  void readable() {
    if (finished_) return;
    const auto keep = shared_from_this();
    look(Clock::now());
    if (!finished_ && !paused_answer_) read();
  }

  void writable() {
    if (finished_) return;
    const auto keep = shared_from_this();
    look(Clock::now());
    if (!finished_) send();
  }

  // The loop is gone: nothing of the request runs any more.
  void abandon() {
    // The outcome callback is dropped uncalled here, unlike in `finish`.
    finished_ = true;
    if (connection_) connection_->close();
    release();
  }

  Clock::time_point deadline = Clock::time_point::max();
  // The request's place in the loop's `calls`, kept up to date by `add` and `remove` so that
  // removal needs no search.
  std::size_t index = 0;

 private:
  enum class Phase { head, body };
  enum class Framing { none, length, chunks, close };
  // For the bytes "5\r\nhello\r\n0\r\n\r\n" the states run: size reads 5, data hands on "hello",
  // data_end takes the empty line, size reads 0, trailer takes the last empty line and completes
  // the answer. Everything but data is read line by line.
  enum class Chunk { size, data, data_end, trailer };

  void attach(std::shared_ptr<PlainConnection> connection) {
    connection_ = std::move(connection);
    connection_->call = this;
    // The buffer itself stays with the connection; only its positions start afresh. A wait for
    // reading left from the time it was kept goes on and now serves this request.
    connection_->from = connection_->end = 0;
  }

  void connect() {
    attach(std::make_shared<PlainConnection>(loop_.loop, loop_, address_.key));
    boost::system::error_code ec;
    // A host that is already an address is connected to directly, without the resolver.
    const auto literal = asio::ip::make_address(address_.host, ec);
    if (!ec) {
      connecting_ = true;
      connection_->socket.async_connect(
          tcp::endpoint(literal, address_.port),
          [self = shared_from_this(), connection = connection_](const boost::system::error_code& failed) {
            self->connected(connection, failed);
          });
      return;
    }
    resolving_ = true;
    // Held as a member so that `finish` can cancel a lookup still under way.
    resolver_ = std::make_unique<tcp::resolver>(loop_.loop);
    resolver_->async_resolve(
        address_.host, std::to_string(address_.port),
        [self = shared_from_this(), connection = connection_](const boost::system::error_code& failed,
                                                              const tcp::resolver::results_type& found) {
          // The handler may be queued when the request ends, and `finish` resets `connection_`.
          // Comparing it with the captured connection keeps a late result from touching what it no
          // longer belongs to.
          if (self->finished_ || self->connection_ != connection) return;
          self->resolving_ = false;
          if (failed || found.empty())
            return self->fail("Could not resolve host: " + self->address_.host, HttpFailure::Kind::call, false, true);
          self->connecting_ = true;
          asio::async_connect(connection->socket, found,
                              [self, connection](const boost::system::error_code& refused, const tcp::endpoint&) {
                                self->connected(connection, refused);
                              });
        });
  }

  void connected(const std::shared_ptr<PlainConnection>& connection, const boost::system::error_code& failed) {
    if (finished_ || connection_ != connection) return;
    connecting_ = false;
    boost::system::error_code ignored;
    if (!failed) connection->socket.non_blocking(true, ignored);
    if (failed || ignored) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
      return fail("Failed to connect to " + address_.host + " port " + std::to_string(address_.port) + " after " +
                      std::to_string(waited) + " ms: Couldn't connect to server",
                  HttpFailure::Kind::call, false, true);
    }
    // Without Nagle's algorithm a short last piece is not held back until earlier data has been
    // acknowledged.
    connection->socket.set_option(tcp::no_delay(true), ignored);
    // Reading is waited for before anything is sent, so an answer or a close that comes in the
    // middle of a long body is noticed.
    wait_read(connection);
    send();
  }

  // Writes what it can of the head and the body, pulling the body as the socket takes it; a short body goes with
  // the head.
  void send() {
    // A new connection starts sending once it is made.
    if (resolving_ || connecting_) return;
    while (!finished_ && !sending_stopped_) {
      // Pulling before the write lets the head and the first piece leave in one `sendmsg`. While
      // the source is paused the head still goes out alone.
      if (pending_body_.empty() && !body_done_ && !paused_send_) pull();
      if (finished_) return;
      iovec parts[2];
      std::size_t count = 0;
      if (head_from_ < head_.size()) parts[count++] = {head_.data() + head_from_, head_.size() - head_from_};
      if (!pending_body_.empty()) parts[count++] = {const_cast<char*>(pending_body_.data()), pending_body_.size()};
      // Nothing is left to write: either the body is done and the whole request is out, or the
      // source is paused and `resume` will call this again.
      if (count == 0) {
        sent_all_ = body_done_;
        return;
      }
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = count;
      // `MSG_NOSIGNAL` turns a write to a closed connection into an error return; otherwise
      // SIGPIPE would by default end the process.
      const ssize_t n = ::sendmsg(connection_->socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_write(connection_);
      if (n < 0) return send_failed(errno);
      auto left = static_cast<std::size_t>(n);
      request_bytes_ += left;
      // A write may end anywhere in the two parts. With 200 bytes of head and 1000 of body, a
      // write of 500 finishes the head and takes 300 off the body, leaving 700.
      const std::size_t of_head = std::min(left, head_.size() - head_from_);
      head_from_ += of_head;
      pending_body_.remove_prefix(left - of_head);
    }
  }

  // The body's next piece into `pending_body_`, its end, a pause until `resume`, or the request's failure.
  void pull() {
    // A body held whole is one piece: the view points into `request_`, which therefore must stay
    // unchanged until the request ends.
    if (!streamed_) {
      body_done_ = true;
      if (request_.method == "POST") pending_body_ = request_.body;
      return;
    }
    const bool known = request_.body_size.has_value();
    if (known && pulled_ == *request_.body_size) {
      body_done_ = true;
      return;
    }
    // The source is never offered more than the announced size: for 600000 bytes it gets room for
    // 524288 first, and after a full piece for 75712.
    const std::size_t room = known ? std::min<std::uint64_t>(body_piece, *request_.body_size - pulled_) : body_piece;
    // Room before the piece for its chunk size, and after it for its line end.
    constexpr std::size_t size_room = 16;
    auto& buffer = connection_->piece;
    if (!buffer) buffer.reset(new char[size_room + body_piece + 2]);
    char* const piece = buffer.get();
    std::optional<std::size_t> got;
    // When the source says `later` but `resume` was called before it returned, it is asked again
    // at once; pausing then would lose that wake-up until the posted one runs.
    do {
      resumed_in_callback_ = false;
      ++in_callback_;
      got = calls_.body_source(piece + size_room, room);
      --in_callback_;
      if (finished_) return;
    } while (got && *got == later && resumed_in_callback_);
    resumed_in_callback_ = false;
    if (!got) return fail("operation aborted by callback", HttpFailure::Kind::call);
    // Has to come before the count is used, because `later` is a mark and no number of bytes.
    if (*got == later) {
      paused_send_ = true;
      return;
    }
    // A known size already reached returned further up, so no bytes here mean that the source
    // ended too early. With an unknown size the same answer is the regular end and becomes the
    // closing chunk.
    if (*got == 0 && known)
      return fail("client read function EOF fail, only " + std::to_string(pulled_) + "/" +
                      std::to_string(*request_.body_size) + " of needed bytes read",
                  HttpFailure::Kind::call);
    if (*got == 0) {
      body_done_ = true;
      pending_body_ = "0\r\n\r\n";
      return took_piece();
    }
    const std::size_t n = std::min(*got, room);
    pulled_ += n;
    if (known) {
      pending_body_ = std::string_view(piece + size_room, n);
      // The end is known with the last piece, so the source is not called once more just to say
      // so.
      body_done_ = pulled_ == *request_.body_size;
      return took_piece();
    }
    char size[size_room];
    const int size_bytes = std::snprintf(size, sizeof size, "%zx\r\n", n);
    // The size line is set right against the data, so that chunk and framing are one run of bytes.
    // For 5 bytes "5\r\n" takes 3 and starts at offset 13 of the 16; the largest piece,
    // "80000\r\n", takes 7.
    char* at = piece + size_room - size_bytes;
    std::memcpy(at, size, static_cast<std::size_t>(size_bytes));
    std::memcpy(piece + size_room + n, "\r\n", 2);
    pending_body_ = std::string_view(at, static_cast<std::size_t>(size_bytes) + n + 2);
    took_piece();
  }

  // The first piece stays whole in its buffer until the next is pulled: a request that goes again takes it again.
  void took_piece() {
    if (++pieces_ > 1) return;
    first_piece_ = pending_body_;
    done_after_first_ = body_done_;
  }

  // A server that closed may have answered first: what it said is read before the failure is told.
  void send_failed(int error) {
    // No failure is told here unless the request goes again: reading continues, and `ended` uses
    // `send_error_` if the server closes without having said anything.
    sending_stopped_ = true;
    send_error_ = error;
    if (!answer_began() && reused_ && can_retry()) return retry();
  }

  bool answer_began() const { return answer_bytes_; }

  // A reused connection the server had closed: once more on a new one, when the body can be given again (held
  // whole, or no more of it pulled than its first piece).
  bool can_retry() const { return !retried_ && (!streamed_ || pieces_ <= 1); }

  void retry() {
    retried_ = true;
    reused_ = false;
    // Taken out before the connection is let go, because `first_piece_` is a view into this
    // buffer. It moves to the new connection below, before any handler can run and send from it.
    auto piece = std::move(connection_->piece);
    connection_->call = nullptr;
    connection_->close();
    connection_.reset();
    head_from_ = 0;
    const bool again = streamed_ && pieces_ == 1;
    // Without a streamed first piece the body starts empty and not done, so `send` pulls it again
    // from the beginning.
    pending_body_ = again ? first_piece_ : std::string_view();
    body_done_ = again && done_after_first_;
    sent_all_ = sending_stopped_ = false;
    send_error_ = 0;
    connect();
    connection_->piece = std::move(piece);
  }

  // Reads while the socket has more, handing each piece on as it comes.
  void read() {
    PlainConnection& in = *connection_;
    for (;;) {
      if (in.from == in.end) in.from = in.end = 0;
      // What is left over at this point is at most an unfinished line, which is moved to the front
      // before more room is made. With 50000 such bytes in 65536 only 15536 are free, less than
      // 16384, so the buffer grows to 131072. As `parse` fails a longer unfinished line than
      // 102400 bytes, it does not grow beyond that.
      if (in.in_size - in.end < read_room / 4) {
        std::memmove(in.in.get(), in.in.get() + in.from, in.end - in.from);
        in.end -= in.from;
        in.from = 0;
        if (in.in_size - in.end < read_room / 4) {
          std::unique_ptr<char[]> grown(new char[in.in_size + read_room]);
          std::memcpy(grown.get(), in.in.get(), in.end);
          in.in = std::move(grown);
          in.in_size += read_room;
        }
      }
      const std::size_t room = in.in_size - in.end;
      const ssize_t n = ::recv(in.socket.native_handle(), in.in.get() + in.end, room, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_read(connection_);
      if (n < 0) return recv_failed(errno);
      if (n == 0) return ended();
      in.end += static_cast<std::size_t>(n);
      answer_bytes_ = true;
      // On false the request may have ended and let its connection go, so `in` must not be touched
      // after this.
      if (!parse_read()) return;
      // A short read found the socket empty.
      if (static_cast<std::size_t>(n) < room) return wait_read(connection_);
    }
  }

  // parse, then the read's end for the caller while the request goes on.
  bool parse_read() {
    const bool more = parse();
    // Called after each round of parsing, also one that paused the answer, but not once the
    // request has ended.
    if (!finished_ && calls_.read_end) {
      ++in_callback_;
      calls_.read_end();
      --in_callback_;
    }
    return more && !finished_;
  }

  // Takes what has come; false once the request has ended or is paused.
  bool parse() {
    PlainConnection& in = *connection_;
    while (!finished_ && !paused_answer_) {
      const std::string_view left(in.in.get() + in.from, in.end - in.from);
      if (phase_ == Phase::head || (framing_ == Framing::chunks && chunk_ != Chunk::data)) {
        const auto line_end = left.find('\n');
        if (line_end == std::string_view::npos) {
          if (left.size() > head_limit) {
            fail("Too large response headers", HttpFailure::Kind::call);
            return false;
          }
          return true;
        }
        // The position moves on before the line is handled, because the line may complete the
        // request, and `complete` compares the positions. The view stays valid, as the buffer is
        // not changed meanwhile.
        in.from += line_end + 1;
        std::string_view line = left.substr(0, line_end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (phase_ == Phase::head)
          head_line(line);
        else
          chunk_line(line);
        continue;
      }
      if (left.empty()) return true;
      std::size_t size = left.size();
      if (framing_ == Framing::length) size = std::min<std::uint64_t>(size, body_left_);
      if (framing_ == Framing::chunks) size = std::min<std::uint64_t>(size, chunk_left_);
      // `from` moves only once the piece has been taken, so a paused piece is offered again after
      // `resume`, together with what has been read behind it.
      if (!hand_on(left.substr(0, size))) return false;
      in.from += size;
      received_ += size;
      if (framing_ == Framing::length && (body_left_ -= size) == 0) complete();
      if (framing_ == Framing::chunks && (chunk_left_ -= size) == 0) chunk_ = Chunk::data_end;
    }
    return !finished_ && !paused_answer_;
  }

  void head_line(std::string_view line) {
    if (!status_seen_) return status_line(line);
    // The status is kept back until the empty line: an interim head is read like any other and
    // then forgotten, and the next status line sets the fields afresh.
    if (trimmed(line).empty()) {
      // An interim answer ("100 Continue") is no answer: the next head is.
      if (status_ < 200) {
        status_seen_ = false;
        lines_.clear();
        return;
      }
      return head_done();
    }
    // The head as a whole is bounded as each of its lines is.
    if ((head_bytes_ += line.size()) > head_limit) return fail("Too large response headers", HttpFailure::Kind::call);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos && line.front() != ' ' && line.front() != '\t')
      return fail("Header without colon", HttpFailure::Kind::call);
    lines_.emplace_back(trimmed(line));
    // A line that begins with a blank and has no colon continues the one before. It is passed on
    // as a line of its own and not read for framing.
    if (colon == std::string_view::npos) return;
    const std::string_view name = trimmed(line.substr(0, colon)), value = trimmed(line.substr(colon + 1));
    if (same_name(name, "content-length")) {
      std::uint64_t length = 0;
      const auto [at, failed] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The whole value has to be digits that fit 64 bits: "12, 12" and "-1" both fail.
      if (value.empty() || failed != std::errc() || at != value.data() + value.size())
        return fail("Invalid Content-Length: value", HttpFailure::Kind::call);
      length_ = length;
    } else if (same_name(name, "transfer-encoding")) {
      chunked_ = chunked_ || has_word(value, "chunked");
    } else if (same_name(name, "connection")) {
      says_close_ = says_close_ || has_word(value, "close");
      says_keep_ = says_keep_ || has_word(value, "keep-alive");
    }
  }

  void status_line(std::string_view line) {
    if (!line.starts_with("HTTP/")) return fail("Received HTTP/0.9 when not allowed", HttpFailure::Kind::call);
    if (!(line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 ")))
      return fail("Unsupported HTTP version in response", HttpFailure::Kind::call);
    // In "HTTP/1.1 200 OK" the code stands at 9 to 11, and position 12 must be a space if there is
    // one. The check above makes the line at least 9 long, so `substr` does not throw.
    const std::string_view code = line.substr(9, 3);
    if (code.size() != 3 || !std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; }) ||
        (line.size() > 12 && line[12] != ' '))
      return fail("Unsupported HTTP version in response", HttpFailure::Kind::call);
    status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    if (status_ < 100) return fail("Unsupported response code in HTTP response", HttpFailure::Kind::call);
    old_version_ = line[7] == '0';
    status_seen_ = true;
    lines_.clear();
    head_bytes_ = 0;
    length_.reset();
    chunked_ = says_close_ = says_keep_ = false;
  }

  void head_done() {
    phase_ = Phase::body;
    // The order decides: 204 and 304 have no body whatever their headers say, and chunks win over
    // a length given beside them. With neither, the body lasts until the server closes.
    if (status_ == 204 || status_ == 304)
      framing_ = Framing::none;
    else if (chunked_)
      framing_ = Framing::chunks;
    else if (length_)
      framing_ = Framing::length, body_left_ = *length_;
    else
      framing_ = Framing::close;
    // HTTP/1.1 connections persist unless "close" is said; HTTP/1.0 ones only if "keep-alive" is.
    // A body that ends with the connection leaves nothing to keep.
    keepable_ = framing_ != Framing::close && !says_close_ && (!old_version_ || says_keep_);
    // A refusal before the body has gone whole: the rest of it is not sent, as curl does.
    if (status_ >= 300 && !sent_all_) {
      sending_stopped_ = true;
      keepable_ = false;
    }
    if (calls_.on_head && !calls_.on_head(status_, lines_)) return stop();
    // Without a body no further bytes need come, so the request is completed here; otherwise it
    // would wait for a read that may never happen.
    if (framing_ == Framing::none || (framing_ == Framing::length && body_left_ == 0)) complete();
  }

  void chunk_line(std::string_view line) {
    const auto bad = [this] {
      fail("Illegal or missing hexadecimal sequence in chunked-encoding", HttpFailure::Kind::read, true);
    };
    switch (chunk_) {
      case Chunk::size: {
        // An extension after a semicolon is ignored: "1a;x=y" gives 26. Sixteen hexadecimal digits
        // are all that 64 bits can need.
        const std::string_view digits = trimmed(line.substr(0, line.find(';')));
        std::uint64_t size = 0;
        const auto [at, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        if (digits.empty() || digits.size() > 16 || failed != std::errc() || at != digits.data() + digits.size())
          return bad();
        chunk_left_ = size;
        chunk_ = size == 0 ? Chunk::trailer : Chunk::data;
        return;
      }
      case Chunk::data_end:
        if (!line.empty()) return bad();
        chunk_ = Chunk::size;
        return;
      case Chunk::trailer:
        // Trailer lines are read past and not handed on; the empty one ends the answer.
        if (trimmed(line).empty()) complete();
        return;
      case Chunk::data:
        return;
    }
  }

  // False when the piece is not taken now (it comes again after `resume`), or ends the request.
  bool hand_on(std::string_view piece) {
    if (!calls_.on_body) return true;
    for (;;) {
      ++in_callback_;
      const Piece taken = calls_.on_body(piece);
      --in_callback_;
      if (finished_) return false;
      if (taken == Piece::taken) return true;
      if (taken == Piece::stop) {
        stop();
        return false;
      }
      // If `resume` came while the callback ran, the same piece is offered again at once. The
      // exchange clears the mark, so one resume counts once.
      if (!std::exchange(resumed_in_callback_, false)) break;
    }
    paused_answer_ = true;
    return false;
  }

  // The server closed its side. Whether that is an end or a failure depends on how far the answer
  // got: it is the regular end only for a body framed by the close.
  void ended() {
    if (phase_ == Phase::head && !answer_began()) {
      if (reused_ && can_retry()) return retry();
      if (send_error_ != 0)
        return fail(std::string("Send failure: ") + std::strerror(send_error_), HttpFailure::Kind::call);
      return fail("Empty reply from server", HttpFailure::Kind::call, true);
    }
    if (phase_ == Phase::body && framing_ == Framing::close) {
      keepable_ = false;
      return complete();
    }
    if (phase_ == Phase::body && framing_ == Framing::length)
      return fail("transfer closed with " + std::to_string(body_left_) + " bytes remaining to read",
                  HttpFailure::Kind::call, true);
    fail("transfer closed with outstanding read data remaining", HttpFailure::Kind::call, true);
  }

  void recv_failed(int error) {
    if (!answer_began() && reused_ && can_retry()) return retry();
    fail(std::string("Recv failure: ") + std::strerror(error), HttpFailure::Kind::read, true);
  }

  void time_out(Clock::time_point now) {
    const auto waited = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count());
    if (resolving_) return fail("Resolving timed out after " + waited + " milliseconds", HttpFailure::Kind::call);
    if (connecting_) return fail("Connection timed out after " + waited + " milliseconds", HttpFailure::Kind::call);
    // The sizes count body bytes handed on, without head or chunk framing.
    std::string text = "Operation timed out after " + waited + " milliseconds with " + std::to_string(received_);
    if (phase_ == Phase::body && framing_ == Framing::length) text += " out of " + std::to_string(*length_);
    fail(text + " bytes received", HttpFailure::Kind::call);
  }

  void stop() { finish(std::unexpected(HttpFailure{HttpFailure::Kind::read, "stopped"}), false); }

  void complete() {
    // Bytes beyond the answer rule out keeping the connection. With a length of 10 and 14 bytes
    // buffered, 4 are left over, and a later request would have to take them for its own answer or
    // lose them.
    const bool clean = connection_ && connection_->from == connection_->end;
    finish({}, keepable_ && sent_all_ && clean);
  }

  void fail(std::string text, HttpFailure::Kind kind, bool cut = false, bool unsent = false) {
    // The last value tells whether nothing of the request went out: so it is when the caller of
    // `fail` says so or when no byte was ever written.
    HttpFailure failure{kind, std::move(text), unsent || request_bytes_ == 0};
    failure.cut = cut;
    finish(std::unexpected(std::move(failure)), false);
  }

  void finish(std::expected<void, HttpFailure> outcome, bool keep_connection) {
    if (finished_) return;
    const auto keep = shared_from_this();
    // Set first, so that whatever runs from the steps below finds the request ended and a second
    // outcome is ignored.
    finished_ = true;
    if (resolver_) resolver_->cancel();
    if (connection_) {
      // Cleared before `keep`, since a connection without a call is what the read wait takes for
      // an unused one.
      connection_->call = nullptr;
      if (keep_connection)
        loop_.keep(connection_);
      else
        connection_->close();
      connection_.reset();
    }
    loop_.remove(*this);
    // The callback is moved out before `release` clears the others and is called last. By then the
    // connection is back with the loop, so a request started from the callback can use it.
    auto done = std::move(calls_.done);
    release();
    if (starting_) {
      asio::post(loop_.loop, [done = std::move(done), outcome = std::move(outcome)] {
        if (done) done(outcome);
      });
      return;
    }
    if (done) done(outcome);
  }

  // What the request's callers gave it goes with its end, not with its last holder.
  void release() {
    calls_ = {};
    request_ = {};
  }

  PlainLoop& loop_;
  HttpRequest request_;
  Calls calls_;
  PlainAddress address_;
  std::shared_ptr<PlainConnection> connection_;
  std::unique_ptr<tcp::resolver> resolver_;
  Clock::time_point started_;
  // The request going out.
  std::string head_;
  std::size_t head_from_ = 0;
  std::string_view pending_body_;
  std::uint64_t pulled_ = 0;
  int pieces_ = 0;
  std::string_view first_piece_;
  bool done_after_first_ = false;
  std::uint64_t request_bytes_ = 0;
  int send_error_ = 0;
  bool streamed_ = false, body_done_ = false, sent_all_ = false, sending_stopped_ = false;
  // The answer coming in.
  Phase phase_ = Phase::head;
  Framing framing_ = Framing::close;
  Chunk chunk_ = Chunk::size;
  long status_ = 0;
  std::vector<std::string> lines_;
  std::size_t head_bytes_ = 0;
  std::optional<std::uint64_t> length_;
  std::uint64_t body_left_ = 0, chunk_left_ = 0, received_ = 0;
  bool status_seen_ = false, answer_bytes_ = false, old_version_ = false, chunked_ = false, says_close_ = false,
       says_keep_ = false, keepable_ = false;
  // The request's course.
  bool starting_ = false, resolving_ = false, connecting_ = false, reused_ = false, retried_ = false;
  bool paused_send_ = false, paused_answer_ = false, finished_ = false, resumed_in_callback_ = false;
  int in_callback_ = 0;
};

void wait_read(const std::shared_ptr<PlainConnection>& connection) {
  if (connection->reading) return;
  connection->reading = true;
  connection->socket.async_wait(tcp::socket::wait_read, [connection](const boost::system::error_code& ec) {
    connection->reading = false;
    if (ec) return;
    // A kept connection that turns readable was closed by its server (or says what nobody asked): it goes.
    if (!connection->call) return connection->owner.drop(connection);
    connection->call->readable();
  });
}

void wait_write(const std::shared_ptr<PlainConnection>& connection) {
  if (connection->writing) return;
  connection->writing = true;
  connection->socket.async_wait(tcp::socket::wait_write, [connection](const boost::system::error_code& ec) {
    connection->writing = false;
    // An error is not acted on here: a cancelled wait belongs to a connection already closed.
    if (!ec && connection->call) connection->call->writable();
  });
}

PlainLoop::~PlainLoop() {
  // Abandoned requests do not call `remove`, so the list does not change under this loop.
  for (const auto& call : calls) call->abandon();
  calls.clear();
  for (auto& [key, kept] : idle)
    for (const auto& connection : kept) connection->close();
  idle.clear();
}

std::shared_ptr<PlainConnection> PlainLoop::take(const std::string& key) {
  const auto found = idle.find(key);
  if (found == idle.end()) return nullptr;
  auto& kept = found->second;
  const auto now = Clock::now();
  while (!kept.empty()) {
    // The most recently used comes first: one unused for 117 seconds is returned, one for 118 is
    // closed. As the rest have waited longer still, a back entry that is too old means that the
    // whole list empties.
    auto connection = std::move(kept.back());
    kept.pop_back();
    if (now - connection->idle_since < idle_age_limit) return connection;
    connection->close();
  }
  return nullptr;
}

void PlainLoop::keep(const std::shared_ptr<PlainConnection>& connection) {
  auto& kept = idle[connection->key];
  if (kept.size() >= idle_per_server) {
    kept.front()->close();
    kept.erase(kept.begin());
  }
  connection->idle_since = Clock::now();
  kept.push_back(connection);
  // Usually sets the wait that notices a close by the server; if one is still outstanding from the
  // request, that one serves.
  wait_read(connection);
}

void PlainLoop::drop(const std::shared_ptr<PlainConnection>& connection) {
  connection->close();
  const auto found = idle.find(connection->key);
  if (found == idle.end()) return;
  // Erases nothing if the connection has already left the list.
  std::erase(found->second, connection);
}

void PlainLoop::add(const std::shared_ptr<PlainCall>& call) {
  call->index = calls.size();
  calls.push_back(call);
  look_by(std::min(Clock::now() + look_every, call->deadline));
}

void PlainLoop::remove(PlainCall& call) {
  // The last entry fills the gap, so removal takes constant time but does not keep order: taking A
  // from {A, B, C} leaves {C, B} with C's index now 0. A call that is not in the list changes
  // nothing.
  const std::size_t at = call.index;
  if (at >= calls.size() || calls[at].get() != &call) return;
  if (at + 1 != calls.size()) {
    calls[at] = std::move(calls.back());
    calls[at]->index = at;
  }
  calls.pop_back();
}

void PlainLoop::look_by(Clock::time_point at) {
  // A running timer that fires early enough is left alone. An earlier moment replaces it:
  // `expires_at` cancels the old wait, whose handler returns on the error and leaves `ticking`
  // true for the new one.
  if (ticking && at >= ticker_at) return;
  ticking = true;
  ticker_at = at;
  ticker.expires_at(at);
  ticker.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    ticking = false;
    look();
  });
}

void PlainLoop::look() {
  const auto now = Clock::now();
  // A copy, because a request that ends while looked at takes itself out of `calls`, and its
  // callback may add another.
  const auto looked = calls;
  for (const auto& call : looked) call->look(now);
  // With no requests left the timer is not set again; the next `add` starts it.
  if (calls.empty()) return;
  auto next = now + look_every;
  // A deadline nearer than the regular look brings the timer forward: with 30 ms left it fires
  // after 30 and not after 100.
  for (const auto& call : calls) next = std::min(next, call->deadline);
  look_by(next);
}

}  // namespace

std::shared_ptr<LoopRequest> start_plain_loop_request(const asio::any_io_executor& loop, HttpRequest& request,
                                                      LoopRequest::Calls& calls) {
  // Up to the last null return neither `request` nor `calls` has been moved from, so the caller
  // can still use both elsewhere.
  if (request.method != "GET" && request.method != "POST") return nullptr;
  auto address = plain_address(request.url);
  if (!address || proxy_in_environment()) return nullptr;
  // A loop's plain requests live as long as it does; its timers', sockets' and names' services end after them.
  auto& plain = loop_owned<PlainLoop>(
      loop,
      [&] {
        // Making one of each and letting it go is enough for asio to create its service in the
        // loop's context.
        const asio::steady_timer timer(loop);
        const tcp::socket socket(loop);
        const tcp::resolver resolver(loop);
      },
      [](const asio::any_io_executor& on) { return std::make_unique<PlainLoop>(on); });
  auto call = std::make_shared<PlainCall>(plain, std::move(request), std::move(calls), std::move(*address));
  // Separate from the constructor because `shared_from_this` works only once a shared pointer owns
  // the object.
  call->start();
  return call;
}

}  // namespace tessellar::platform
