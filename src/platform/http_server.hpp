#pragma once
// The steps every loopback HTTP server of this process takes before a request reaches its routes: a bounded number
// of open connections, an accept loop that backs off on errors (running out of descriptors must not spin), the
// header read first so that the caller checks who is asking before any body is held, then the body within its
// limit, and an answer (408, 413, 431, 400) for what cannot be read.
//
// Idle clients cost a descriptor and a little memory each, never a thread, and never hold up the rest: a request
// must arrive whole within its read time (else 408), a kept-alive connection that stays idle is closed, and when
// the server is out of slots or descriptors it closes the connection that has waited longest for a request to
// make room for the new one.
//
// Brings in Beast: include it only from a server's own .cpp file.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tessellar::platform::http_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Limits {
  std::size_t header_bytes = 16 * 1024;
  std::size_t body_bytes = 1 << 20;
  // Open connections, WebSockets included; beyond it a new connection takes the place of the one that has waited
  // longest for a request, and when none waits the server stops accepting until one closes.
  std::size_t max_connections = 256;
  // How long a request's header, and then its body, may take to arrive before it is answered 408.
  std::chrono::seconds read_timeout{10};
  // How long a kept-alive connection may wait for the first byte of its next request before it is closed.
  std::chrono::seconds idle_timeout{5};
  // How long an answer may take to be taken by the peer.
  std::chrono::seconds write_timeout{30};
  std::chrono::milliseconds accept_backoff{100};
};

class Listener;

// Held by each open connection; its end lets the listener accept again. Safe to use and to drop on any thread.
class Slot {
 public:
  // `loop` is the connection's own, where a listener making room ends it.
  Slot(std::shared_ptr<Listener> listener, asio::any_io_executor loop)
      : listener_(std::move(listener)), loop_(std::move(loop)) {}
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // The connection waits for a request: a listener that needs room may end it, the longest waiting first. `close`
  // runs on the connection's loop; it ends the connection and says whether there was still one to end.
  void waiting(std::function<bool()> close);
  void busy();

 private:
  std::shared_ptr<Listener> listener_;
  asio::any_io_executor loop_;
  // The key of its wait among the waiting connections.
  std::optional<std::uint64_t> wait_;
};
using ConnectionSlot = std::shared_ptr<Slot>;

// The loops that serve a server's connections beside its first one: one per two cores in all, at most eight. Each is
// one thread and serves its connections whole, so a connection needs no strand and one client pays no hand-off
// between threads; the loops share the connections' reads, which one loop alone capped under many clients (and held
// up all of them whenever its thread lost its core). Each loop holds three descriptors (its epoll set, its wake-up and
// its timer), which a process out of descriptors gets back only by ending idle connections (see Listener).
class MoreLoops {
 public:
  // Those that cannot start are left out: a connection is never given to one that did not.
  void start();
  // The loop the next connection is served on, in turn with `first`. On the first loop only.
  asio::any_io_executor next(asio::io_context& first);
  // Each loop stops once what was posted to it before has run.
  void stop();
  // Waits for the loops' threads; not from one of them.
  void join();

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> kept_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

// Accepts connections on the acceptor's loop, one slot each. Each connection's socket is made on the executor
// `connection_loop` gives (a strand of a loop run by several threads, or one of several loops), else on the
// acceptor's; `on_connection` runs on the acceptor's loop.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using OnConnection = std::function<void(tcp::socket socket, ConnectionSlot slot)>;
  using ConnectionLoop = std::function<asio::any_io_executor()>;
  Listener(tcp::acceptor& acceptor, const Limits& limits, OnConnection on_connection,
           ConnectionLoop connection_loop = {});

  void start();
  // Loop thread only; the acceptor itself is closed by its owner.
  void stop();

 private:
  friend class Slot;
  enum class Room { none, made, coming };
  void accept();
  void accepted(const beast::error_code& ec, tcp::socket socket);
  void pause();
  void resume();
  void release();
  // Ends the connection that has waited longest for a request: one of this listener's, or, for a descriptor, of
  // any listener in the process (descriptors are shared by all). `coming` when another loop ends it; for a
  // descriptor, that loop then has this one accept again.
  Room make_room(bool any_listener);

  tcp::acceptor& acceptor_;
  const asio::any_io_executor loop_;
  // The acceptor's loop kept running while the listener lives: when the server is full it has no accept pending,
  // and with every connection of that loop answered elsewhere (a relayed call) the loop would run out of work and
  // return, so that no connection's end could ever resume accepting.
  asio::any_io_executor kept_running_;
  asio::steady_timer backoff_;
  Limits limits_;
  OnConnection on_connection_;
  ConnectionLoop connection_loop_;
  std::size_t open_ = 0;
  // This listener's connections that wait for a request; guarded by the lock of the waiting connections.
  std::size_t waiting_ = 0;
  bool accepting_ = false;
  // Set while a pause or a room made on another loop holds the accepting: whichever comes first resumes it.
  bool resume_due_ = false;
  bool stopped_ = false;
};

// An answer for a request that is refused before it reaches a route.
struct Refusal {
  http::status status;
  std::string_view text;
};

// The answer a failed read gets; none when the peer went away, or a kept-alive connection stayed idle, or the
// listener ended the connection, which get no answer.
std::optional<Refusal> refusal_for(const beast::error_code& error);

// A header that parsed but must not be served: more than one Host (RFC 9112 section 3.2).
std::optional<Refusal> malformed(const http::request_header<>& header);

// One request at a time off a connection: the header, then (when the caller lets it) the body, each within the
// read time. A read that ran out of time ends with beast::error::timeout and leaves the socket open for the 408;
// a kept-alive connection that stayed idle ends with http::error::end_of_stream.
class RequestReader {
 public:
  using Done = std::function<void(beast::error_code)>;
  RequestReader(const Limits& limits, const asio::any_io_executor& executor) : limits_(limits), deadline_(executor) {}
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // A fresh request; `done` runs on the loop once the header is in. While it waits, the slot offers the connection
  // to the listener. `owner` is what holds the stream and this reader. Any thread, while no other operation runs on
  // the stream. With `now`, a header that is on the socket already is read on the calling thread, and `done` runs
  // there before this returns; not from inside such a `done`, where the loop reads it. With `wait` as well, the
  // calling thread waits that long for the next request to begin before the loop takes the connection over.
  void read_header(beast::tcp_stream& stream, const ConnectionSlot& slot, std::weak_ptr<void> owner, Done done,
                   bool now = false, std::chrono::microseconds wait = {});
  // The socket out of the loop's poll set until a read the loop must finish, or `rejoin_loop`: what arrives
  // meanwhile wakes no loop, and a request that has come whole is served without it. Its descriptor, or -1 when it
  // cannot leave. While no operation runs on the stream.
  int leave_loop(beast::tcp_stream& stream);
  void rejoin_loop(beast::tcp_stream& stream);
  // The socket's descriptor while it is out of the loop's poll set, else -1.
  int out_of_loop() const { return out_of_loop_; }
  const http::request<http::string_body>& header() const { return parser_->get(); }
  // A limit of its own for this request's body, set once its header is in (a declared length above the limit the
  // header was read with was refused already).
  void body_limit(std::uint64_t bytes) { parser_->body_limit(bytes); }
  // The rest of the request; `done` runs at once when it had no body. Any thread, as `read_header`.
  void read_body(beast::tcp_stream& stream, std::weak_ptr<void> owner, Done done);
  // Whether the whole request has been read, so the connection can serve another.
  bool complete() const { return parser_ && parser_->is_done(); }
  // The body's declared length, once the header is in.
  std::optional<std::uint64_t> content_length() const {
    const auto length = parser_->content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }
  // The body read in pieces on the calling thread as it comes, for a server that sends it on as it arrives rather
  // than holding it whole: `into` gets at most `room` bytes, their count is returned, 0 at the body's end. A read
  // waits for the peer until `due` (then beast::error::timeout); the body's limit holds as for a whole read. Once
  // the header is in, while no other operation runs on the stream, from one thread at a time.
  std::size_t read_body_piece(beast::tcp_stream& stream, char* into, std::size_t room,
                              std::chrono::steady_clock::time_point due, beast::error_code& ec);
  http::request<http::string_body> release() { return parser_->release(); }

 private:
  enum class Expiry { none, idle, timeout };
  void wait_in_place(std::chrono::microseconds wait);
  int descriptor(beast::tcp_stream& stream);
  using Time = std::chrono::steady_clock::time_point;
  static constexpr Time never = Time::max();
  void arm(beast::tcp_stream& stream, std::weak_ptr<void> owner, std::chrono::steady_clock::duration after,
           bool idle_first);
  void watch(beast::tcp_stream& stream, std::weak_ptr<void> owner);
  Expiry ended();

  Limits limits_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // A chunked body read in pieces; a body of a declared length is read straight off the socket.
  std::optional<http::request_parser<http::buffer_body>> pieces_;
  std::optional<std::uint64_t> piece_bytes_left_;
  asio::steady_timer deadline_;
  // Guards what follows, and is held while a header's read is being started, which may be on another thread than
  // the loop's.
  std::mutex deadline_mutex_;
  Expiry expired_ = Expiry::none;
  // When the read under way must end (never between reads), and whether it waits for a kept-alive connection's next
  // request to begin.
  Time due_ = never;
  bool idle_first_ = false;
  // The timer's one wait, which goes off at or before what is due; each wait's number tells a replaced one.
  bool timer_set_ = false;
  Time timer_at_{};
  std::uint64_t waits_ = 0;
  bool served_one_ = false;
  // The header was read on the thread that asked for it, so the body may be too.
  bool read_here_ = false;
  // The socket's, for giving it back to the loop; its descriptor while it is out of the loop's poll set.
  std::optional<tcp> protocol_;
  int out_of_loop_ = -1;
};

// Sends an answer and then goes on with the connection: `then` gets the outcome. The answer goes straight onto the
// socket when it takes it whole (a small answer on loopback does), and `then` runs at once on the calling thread,
// so an answer made on another thread neither waits for the loop nor wakes it; what the socket does not take at
// once is written by the loop within the write time, and `then` runs there. `then` must hold what owns the stream.
// Callable from any thread while no other operation runs on the stream. `out_of_loop` is the socket's descriptor
// while it is out of the loop's poll set; `rejoin` gives it back before the loop writes the rest.
void send_answer(beast::tcp_stream& stream, const asio::any_io_executor& loop,
                 std::shared_ptr<http::response<http::string_body>> answer, std::function<void(beast::error_code)> then,
                 std::chrono::seconds write_timeout, int out_of_loop = -1, const std::function<void()>& rejoin = {});

// Ends a connection after a final answer without losing that answer: the sending side is shut, what the peer still
// sends is read and dropped for a short while, then the socket is closed. `keep` lives until then.
void lingering_close(beast::tcp_stream& stream, std::shared_ptr<void> keep);

// One HTTP connection of a server, in the steps every server takes around its own routes: the next request read
// within its time and limits, an answer sent and the connection gone on with (the next request, or a lingering close
// after a last answer), and its end. A read the peer is gone from ends the connection unanswered; the server words
// the rest (`on_refusal`) and routes what was read (`on_header`). Made with std::make_shared.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  Connection(tcp::socket socket, ConnectionSlot slot, const Limits& limits);
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() { read(); }

 protected:
  // A request's header is in and parsed: `reader_.header()` holds it.
  virtual void on_header() = 0;
  // A request that could not be read whole, with a peer still there to answer; `in_body` once its header was in.
  virtual void on_refusal(const Refusal& refusal, const beast::error_code& error, bool in_body) = 0;

  // The next request's header; with `now`, one already on the socket is served on the calling thread, which waits
  // for it as long as `wait`.
  void read(bool now = false, std::chrono::microseconds wait = {});
  // The rest of the request: `next` gets it whole, on the loop; a failure goes to `refuse`.
  void read_body(std::function<void(Request)> next);
  // The answer to a read that failed: none (the connection ends) or the server's own words for it.
  void refuse(const beast::error_code& error, bool in_body);
  // Any thread, while no other operation runs on the connection: the answer, then the next request when it keeps
  // the connection alive, else a lingering close; a failed send ends the connection. A thread other than the
  // connection's loop may wait there for the next request (`next_request_wait_`).
  void send(Response answer);
  void close();
  // A request served where it was read may have left the socket out of the loop's poll set, up to its answer: a
  // handler that uses `stream_` itself, other than through `send` or `close`, gives it back first.
  void back_in_loop() { reader_.rejoin_loop(stream_); }

  // The connection as the server's own type, for the handlers it starts.
  template <class Self>
  std::shared_ptr<Self> shared(Self*) {
    return std::static_pointer_cast<Self>(shared_from_this());
  }

  beast::tcp_stream stream_;
  ConnectionSlot slot_;
  RequestReader reader_;
  std::chrono::seconds write_timeout_;
  // The next request, when it is on the socket already as an answer goes whole onto it, is served on the thread that
  // sent the answer rather than handed to the loop (a wake-up of the loop, and then of a worker, per request): for a
  // server whose `on_header` may run on any thread.
  bool serve_on_sender_ = false;
  // How long a sender off the connection's loop waits for the next request before the loop takes the connection over: a
  // client that asks again at once (calls made one after another) is then served without waking the loop at all.
  std::chrono::microseconds next_request_wait_{};
};

}  // namespace tessellar::platform::http_server
