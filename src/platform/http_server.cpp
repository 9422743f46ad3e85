#include "platform/http_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <system_error>

namespace tessellar::platform::http_server {

namespace {

// What a lingering close still reads from a peer before it gives up on it.
constexpr std::size_t linger_bytes = 1 << 20;
// An answer this large (a board list of thousands of tasks) leaves its rows, its text and its wire copy freed in the
// allocator's heaps, which glibc keeps: after one 10,000-row list the process held 10 MB more anonymous memory, and
// after later ones about 2 MB more with 7.7 MB free in two heaps. Once such an answer is sent, the free pages go back.
constexpr std::size_t large_answer_bytes = 1 << 20;

void release_freed_memory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}
constexpr auto linger_time = std::chrono::seconds(2);

// Set while a request read in place is being served on this thread: an answer sent from inside that (a refusal
// before any body runs) leaves its next request to the loop, so that requests sent at once are not served each
// inside the one before, deeper with every one.
thread_local bool serving_in_place = false;

void drain(beast::tcp_stream& stream, std::shared_ptr<std::array<char, 4096>> sink, std::shared_ptr<void> keep,
           std::size_t left) {
  stream.async_read_some(asio::buffer(*sink),
                         [&stream, sink, keep = std::move(keep), left](beast::error_code ec, std::size_t read) mutable {
                           if (ec || read >= left) {
                             beast::error_code ignored;
                             stream.socket().close(ignored);
                             return;
                           }
                           drain(stream, std::move(sink), std::move(keep), left - read);
                         });
}

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

// The answer's header as it goes on the wire. Its body is sent from the answer itself, after the header, so a large
// answer is never copied whole for the wire; a chunked one, which none of the servers makes, is sent whole.
std::string header_text(http::response<http::string_body>& answer) {
  if (!answer.chunked()) {
    // Written as the serializer writes it: the start line, each field as it is kept, an empty line.
    const std::string_view reason = answer.reason();
    char status[8];
    const auto status_end = std::to_chars(status, status + sizeof status, answer.result_int()).ptr;
    std::string out;
    out.reserve(256);
    out += "HTTP/";
    out += static_cast<char>('0' + answer.version() / 10);
    out += '.';
    out += static_cast<char>('0' + answer.version() % 10);
    out += ' ';
    out.append(status, status_end);
    out += ' ';
    out += reason.empty() ? std::string_view(http::obsolete_reason(answer.result())) : reason;
    out += "\r\n";
    for (const auto& field : answer) {
      out += field.name_string();
      out += ": ";
      out += field.value();
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }
  http::serializer<false, http::string_body> serializer(answer);
  serializer.split(!answer.chunked());
  std::string out;
  out.reserve(answer.chunked() ? answer.body().size() + 256 : 256);
  beast::error_code ec;
  do {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      serializer.consume(beast::buffer_bytes(buffers));
    });
  } while (!ec && !(answer.chunked() ? serializer.is_done() : serializer.is_header_done()));
  if (answer.chunked()) answer.body().clear();
  return out;
}

// What is left to send of an answer: its header's text, then its body.
struct Wire {
  std::shared_ptr<http::response<http::string_body>> answer;
  std::string header;
  std::size_t sent = 0;

  std::size_t size() const { return header.size() + answer->body().size(); }
  std::array<asio::const_buffer, 2> rest() const {
    const std::string& body = answer->body();
    if (sent >= header.size())
      return {asio::const_buffer(),
              asio::buffer(body.data() + (sent - header.size()), body.size() - (sent - header.size()))};
    return {asio::buffer(header.data() + sent, header.size() - sent), asio::buffer(body)};
  }
};

// Beast's reads take a stream with both read_some forms; the throwing one is the error-code one's.
template <class Reads>
struct ThrowingReads {
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = static_cast<Reads&>(*this).read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// A connection's socket read without waiting, by its descriptor, whether the loop holds it or not: what has come
// is read where the caller is, without the asio state (its non-blocking mode, an ioctl) a loop's read needs.
struct SocketReads : ThrowingReads<SocketReads> {
  using ThrowingReads::read_some;
  int fd;
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    const asio::mutable_buffer room = *asio::buffer_sequence_begin(buffers);
    ec = {};
    for (;;) {
      const ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ec = asio::error::would_block;
      } else {
        ec.assign(errno, boost::system::system_category());
      }
      return 0;
    }
  }
};

}  // namespace

// ---- slots and the listener -----------------------------------------------------------------------------------

namespace {

struct Waiter {
  Listener* listener;
  asio::any_io_executor loop;
  std::function<bool()> close;
};

// The connections waiting for a request, of every listener in the process, the longest waiting first.
struct WaitingConnections {
  std::mutex mutex;
  std::map<std::uint64_t, Waiter> by_age;
  std::uint64_t next = 0;
};
WaitingConnections& waiting_connections() {
  static auto* waiting = new WaitingConnections();  // slots may end as late as the process does
  return *waiting;
}

}  // namespace

Slot::~Slot() {
  busy();
  auto listener = std::move(listener_);
  asio::post(listener->loop_, [listener] { listener->release(); });
}

void Slot::waiting(std::function<bool()> close) {
  auto& waiting = waiting_connections();
  std::lock_guard lock(waiting.mutex);
  if (wait_) {
    waiting.by_age.erase(*wait_);
  } else {
    ++listener_->waiting_;
  }
  wait_ = waiting.next++;
  waiting.by_age.emplace(*wait_, Waiter{listener_.get(), loop_, std::move(close)});
}

void Slot::busy() {
  if (!wait_) return;
  auto& waiting = waiting_connections();
  std::lock_guard lock(waiting.mutex);
  // Gone already when a listener took it to make room.
  if (waiting.by_age.erase(*wait_) > 0) --listener_->waiting_;
  wait_.reset();
}

Listener::Listener(tcp::acceptor& acceptor, const Limits& limits, OnConnection on_connection,
                   ConnectionLoop connection_loop)
    : acceptor_(acceptor),
      loop_(acceptor.get_executor()),
      kept_running_(asio::prefer(loop_, asio::execution::outstanding_work.tracked)),
      backoff_(acceptor.get_executor()),
      limits_(limits),
      on_connection_(std::move(on_connection)),
      connection_loop_(std::move(connection_loop)) {}

void MoreLoops::start() {
  const unsigned total = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 8u);
  for (unsigned i = 1; i < total; ++i) {
    auto& loop = *loops_.emplace_back(std::make_unique<asio::io_context>(1));
    // A loop makes its descriptors (epoll, its wake-up and timer) for its first socket: made now, a connection
    // handed to it when the process has run out of descriptors is not lost to them.
    { tcp::socket made_now(loop); }
    kept_.push_back(asio::make_work_guard(loop));
    try {
      threads_.emplace_back([&loop] { loop.run(); });
    } catch (const std::system_error&) {
      kept_.pop_back();
      loops_.pop_back();
      break;
    }
  }
}

asio::any_io_executor MoreLoops::next(asio::io_context& first) {
  const std::size_t at = next_++ % (loops_.size() + 1);
  return at == 0 ? first.get_executor() : loops_[at - 1]->get_executor();
}

void MoreLoops::stop() {
  for (auto& loop : loops_) asio::post(*loop, [&loop = *loop] { loop.stop(); });
}

void MoreLoops::join() {
  for (auto& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
}

void Listener::start() {
  accept();
}

void Listener::stop() {
  stopped_ = true;
  kept_running_ = {};
  backoff_.cancel();
}

void Listener::accept() {
  if (stopped_ || accepting_ || !acceptor_.is_open()) return;
  if (open_ >= limits_.max_connections) {
    // Full, and nothing of its own gives way: the next release resumes.
    auto& waiting = waiting_connections();
    std::lock_guard lock(waiting.mutex);
    if (waiting_ == 0) return;
  }
  accepting_ = true;
  acceptor_.async_accept(connection_loop_ ? connection_loop_() : loop_,
                         [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                           self->accepting_ = false;
                           self->accepted(ec, std::move(socket));
                         });
}

void Listener::accepted(const beast::error_code& ec, tcp::socket socket) {
  if (stopped_ || ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors: a connection that only waits gives its own up. Otherwise try again after a pause instead
    // of at once, which would spin.
    if (out_of_descriptors(ec)) {
      const Room room = make_room(true);
      if (room == Room::made) return accept();
      // Ended on its own loop, which resumes the accepting once the descriptor is free (a pause for each would let
      // a crowd of idle connections on other loops hold out a new request for seconds). The pause still runs: should
      // that loop no longer turn (its server stopped meanwhile), it resumes the accepting instead.
    }
    return pause();
  }
  if (open_ >= limits_.max_connections) make_room(false);
  ++open_;
  auto slot = std::make_shared<Slot>(shared_from_this(), socket.get_executor());
  on_connection_(std::move(socket), std::move(slot));
  accept();
}

void Listener::pause() {
  accepting_ = true;
  resume_due_ = true;
  backoff_.expires_after(limits_.accept_backoff);
  backoff_.async_wait([self = shared_from_this()](beast::error_code wait_error) {
    if (!wait_error) self->resume();
  });
}

// The first of the pause and the room made elsewhere resumes the accepting; the other finds it resumed.
void Listener::resume() {
  if (!std::exchange(resume_due_, false)) return;
  accepting_ = false;
  accept();
}

Listener::Room Listener::make_room(bool any_listener) {
  auto& waiting = waiting_connections();
  for (;;) {
    std::optional<Waiter> oldest;
    {
      std::lock_guard lock(waiting.mutex);
      for (auto it = waiting.by_age.begin(); it != waiting.by_age.end(); ++it) {
        if (!any_listener && it->second.listener != this) continue;
        oldest.emplace(std::move(it->second));
        waiting.by_age.erase(it);
        --oldest->listener->waiting_;
        break;
      }
    }
    if (!oldest) return Room::none;
    // A connection is ended on its own loop: another listener's, or one of this listener's served elsewhere.
    if (oldest->listener != this || oldest->loop != loop_) {
      std::function<void()> resume;
      if (any_listener) resume = [self = shared_from_this()] { asio::post(self->loop_, [self] { self->resume(); }); };
      asio::post(oldest->loop, [close = std::move(oldest->close), resume = std::move(resume)] {
        close();
        if (resume) resume();
      });
      return Room::coming;
    }
    if (oldest->close()) return Room::made;
  }
}

void Listener::release() {
  --open_;
  accept();
}

// ---- reading --------------------------------------------------------------------------------------------------

std::optional<Refusal> refusal_for(const beast::error_code& error) {
  if (error == beast::error::timeout) return Refusal{http::status::request_timeout, "Request timed out"};
  if (error == http::error::body_limit) return Refusal{http::status::payload_too_large, "Request body too large"};
  if (error == http::error::header_limit) {
    return Refusal{http::status::request_header_fields_too_large, "Request header fields too large"};
  }
  // The peer left between requests: nobody to answer.
  if (error == http::error::end_of_stream) return std::nullopt;
  // The peer stopped sending within a request (a body without its last chunk, say); it may still read.
  if (error == http::error::partial_message) return Refusal{http::status::bad_request, "Bad request"};
  if (&error.category() == &make_error_code(http::error::bad_method).category()) {
    return Refusal{http::status::bad_request, "Bad request"};
  }
  return std::nullopt;
}

std::optional<Refusal> malformed(const http::request_header<>& header) {
  if (header.count(http::field::host) > 1) return Refusal{http::status::bad_request, "Bad request"};
  return std::nullopt;
}

// The stream's own expiry closes the socket, which leaves no way to answer; this one only cancels the read, so a
// slow peer still gets its 408. A read only sets when it is due: the timer is set again only to come sooner, and
// when it goes off early it waits on for what is due then. Setting a timer for every request took the loop's reactor
// lock (and a timerfd update) twice a call, and met the loop there when the next read started on another thread.
// The caller holds `deadline_mutex_`.
void RequestReader::arm(beast::tcp_stream& stream, std::weak_ptr<void> owner, std::chrono::steady_clock::duration after,
                        bool idle_first) {
  expired_ = Expiry::none;
  due_ = std::chrono::steady_clock::now() + after;
  idle_first_ = idle_first;
  if (!timer_set_ || timer_at_ > due_) watch(stream, std::move(owner));
}

void RequestReader::watch(beast::tcp_stream& stream, std::weak_ptr<void> owner) {
  timer_set_ = true;
  timer_at_ = due_;
  const std::uint64_t wait = ++waits_;
  // Moving the timer cancels its earlier wait, which then finds a newer one.
  deadline_.expires_at(due_);
  deadline_.async_wait([this, &stream, owner, wait](beast::error_code ec) {
    const auto keep = owner.lock();
    if (!keep) return;
    std::lock_guard lock(deadline_mutex_);
    if (wait != waits_) return;
    timer_set_ = false;
    // Between reads nothing is due: the next read sets the timer.
    if (ec || due_ == never) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < due_) return watch(stream, owner);
    if (idle_first_ && (buffer_.size() > 0 || parser_->got_some())) {
      // The next request has begun: it gets the whole read time.
      due_ = now + limits_.read_timeout;
      idle_first_ = false;
      return watch(stream, owner);
    }
    expired_ = idle_first_ ? Expiry::idle : Expiry::timeout;
    due_ = never;
    beast::error_code ignored;
    stream.socket().cancel(ignored);
  });
}

// A read's end: nothing is due until the next, and an expiry that came after the read had ended changes nothing.
RequestReader::Expiry RequestReader::ended() {
  std::lock_guard lock(deadline_mutex_);
  due_ = never;
  return expired_;
}

RequestReader::~RequestReader() {
  // A socket out of the loop's poll set is no longer the stream's to close.
  if (out_of_loop_ >= 0) ::close(out_of_loop_);
}

int RequestReader::leave_loop(beast::tcp_stream& stream) {
  if (out_of_loop_ >= 0) return out_of_loop_;
  auto& socket = stream.socket();
  beast::error_code ec;
  if (!protocol_) {
    const auto local = socket.local_endpoint(ec);
    if (ec) return -1;
    protocol_ = local.protocol();
  }
  out_of_loop_ = socket.release(ec);
  if (ec) out_of_loop_ = -1;
  return out_of_loop_;
}

void RequestReader::rejoin_loop(beast::tcp_stream& stream) {
  if (out_of_loop_ < 0) return;
  const int fd = std::exchange(out_of_loop_, -1);
  beast::error_code ec;
  stream.socket().assign(*protocol_, fd, ec);
  // The connection ends: what follows finds no socket.
  if (ec) ::close(fd);
}

int RequestReader::descriptor(beast::tcp_stream& stream) {
  return out_of_loop_ >= 0 ? out_of_loop_ : stream.socket().native_handle();
}

// Out of the loop's poll set, else the request's arrival would wake the loop for nothing; what came is taken in, so
// that the socket goes back into the set with nothing on it to report. No operation runs on the stream and nothing is
// due: the loop leaves the socket alone meanwhile.
void RequestReader::wait_in_place(std::chrono::microseconds wait) {
  pollfd polled{out_of_loop_, POLLIN, 0};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec limit{static_cast<time_t>(seconds.count()),
                       static_cast<long>(std::chrono::nanoseconds(wait - seconds).count())};
  if (::ppoll(&polled, 1, &limit, nullptr) <= 0 || (polled.revents & POLLIN) == 0) return;
  // A failure, or the peer's close, is met again by the read that follows.
  beast::error_code ignored;
  buffer_.commit(SocketReads{{}, out_of_loop_}.read_some(buffer_.prepare(limits_.header_bytes), ignored));
}

void RequestReader::read_header(beast::tcp_stream& stream, const ConnectionSlot& slot, std::weak_ptr<void> owner,
                                Done done, bool now, std::chrono::microseconds wait) {
  // Room for a whole head once a connection: a read takes as much as the buffer has room for, at least 512 bytes, so
  // a head of a few kilobytes would otherwise come in several reads.
  if (buffer_.capacity() < limits_.header_bytes) buffer_.reserve(limits_.header_bytes);
  const bool here = now && !serving_in_place;
  if (here && wait.count() > 0 && buffer_.size() == 0 && leave_loop(stream) >= 0) wait_in_place(wait);
  // The socket stays out of the loop's poll set while what came is served here, up to the next answer; with nothing
  // come, the loop waits for it (an idle connection holds no thread).
  if (!here || buffer_.size() == 0) rejoin_loop(stream);
  // Held until the read has started: a listener making room, or the deadline, acts on the loop and may meet a read
  // being started on the thread that sent the last answer.
  std::unique_lock starting(deadline_mutex_);
  pieces_.reset();
  piece_bytes_left_.reset();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
  parser_->body_limit(limits_.body_bytes);
  stream.expires_never();
  read_here_ = false;
  if (here) {
    // What has come already is read without waiting (the socket only says it would block); the rest of a header
    // begun stays in the buffer for the loop's read.
    beast::error_code ec;
    SocketReads reads{{}, descriptor(stream)};
    http::read_header(reads, buffer_, *parser_, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      if (!ec) served_one_ = true;
      read_here_ = true;
      starting.unlock();
      struct InPlace {
        InPlace() { serving_in_place = true; }
        ~InPlace() { serving_in_place = false; }
      } in_place;
      return done(ec);
    }
    rejoin_loop(stream);
  }
  if (slot) {
    slot->waiting([this, &stream, owner] {
      const auto keep = owner.lock();
      if (!keep) return false;
      std::lock_guard closing(deadline_mutex_);
      beast::error_code ignored;
      stream.socket().close(ignored);
      return true;
    });
  }
  const bool kept_alive = served_one_;
  arm(stream, owner, kept_alive ? limits_.idle_timeout : limits_.read_timeout, kept_alive);
  http::async_read_header(stream, buffer_, *parser_,
                          [this, slot, done = std::move(done)](beast::error_code ec, std::size_t) {
                            const Expiry expired = ended();
                            if (slot) slot->busy();
                            if (ec && expired == Expiry::timeout) ec = beast::error::timeout;
                            if (ec && expired == Expiry::idle) ec = http::error::end_of_stream;
                            if (!ec) served_one_ = true;
                            done(ec);
                          });
}

void RequestReader::read_body(beast::tcp_stream& stream, std::weak_ptr<void> owner, Done done) {
  if (parser_->is_done()) return done({});
  if (read_here_) {
    // A connection served where its header was read: a body that has come whole is read there too.
    beast::error_code ec;
    SocketReads reads{{}, descriptor(stream)};
    http::read(reads, buffer_, *parser_, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return done(ec);
  }
  rejoin_loop(stream);
  stream.expires_never();
  // Held until the read has started, as for the header.
  std::lock_guard starting(deadline_mutex_);
  arm(stream, std::move(owner), limits_.read_timeout, false);
  http::async_read(stream, buffer_, *parser_, [this, done = std::move(done)](beast::error_code ec, std::size_t) {
    const Expiry expired = ended();
    if (ec && expired == Expiry::timeout) ec = beast::error::timeout;
    done(ec);
  });
}

namespace {

// A connection's socket read on the calling thread, waiting for the peer up to a time.
struct PatientReads : ThrowingReads<PatientReads> {
  using ThrowingReads::read_some;
  int fd;
  std::chrono::steady_clock::time_point due;
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    const asio::mutable_buffer room = *asio::buffer_sequence_begin(buffers);
    for (;;) {
      const std::size_t n = SocketReads{{}, fd}.read_some(asio::buffer(room), ec);
      if (ec != asio::error::would_block) return n;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      pollfd polled{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&polled, 1, static_cast<int>(left.count()) + 1) == 0) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }
};

}  // namespace

std::size_t RequestReader::read_body_piece(beast::tcp_stream& stream, char* into, std::size_t room,
                                           std::chrono::steady_clock::time_point due, beast::error_code& ec) {
  ec = {};
  if (!pieces_ && !piece_bytes_left_) {
    if (parser_->is_done()) {
      piece_bytes_left_ = 0;
    } else if (parser_->chunked() || !parser_->content_length()) {
      // Its header is in and no byte of its body taken: the parser goes on with the body in the caller's pieces.
      pieces_.emplace(std::move(*parser_));
    } else {
      piece_bytes_left_ = *parser_->content_length();
    }
  }
  PatientReads reads{{}, descriptor(stream), due};
  if (piece_bytes_left_) {
    // A declared length: what came with the header first, then the socket straight into the caller's room.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room, *piece_bytes_left_));
    if (wanted == 0) return 0;
    std::size_t got = 0;
    if (buffer_.size() > 0) {
      got = asio::buffer_copy(asio::buffer(into, wanted), buffer_.data());
      buffer_.consume(got);
    } else {
      got = reads.read_some(asio::buffer(into, wanted), ec);
      if (ec == asio::error::eof) ec = http::error::partial_message;
      if (ec) return 0;
    }
    *piece_bytes_left_ -= got;
    return got;
  }
  auto& body = pieces_->get().body();
  if (pieces_->is_done()) return 0;
  body.data = into;
  body.size = room;
  // A chunk's header alone gives no byte: read on until some come, or the body ends.
  while (!ec && body.size == room && !pieces_->is_done()) {
    body.more = true;
    http::read_some(reads, buffer_, *pieces_, ec);
    if (ec == http::error::need_buffer) ec = {};
  }
  if (ec == http::error::end_of_stream) ec = http::error::partial_message;
  return ec ? 0 : room - body.size;
}

// ---- answering ------------------------------------------------------------------------------------------------

void send_answer(beast::tcp_stream& stream, const asio::any_io_executor& loop,
                 std::shared_ptr<http::response<http::string_body>> answer, std::function<void(beast::error_code)> then,
                 std::chrono::seconds write_timeout, int out_of_loop, const std::function<void()>& rejoin) {
  auto wire = std::make_shared<Wire>();
  wire->header = header_text(*answer);
  wire->answer = std::move(answer);
  const std::size_t size = wire->size();
  beast::error_code failure;
  const int fd = out_of_loop >= 0 ? out_of_loop : stream.socket().native_handle();
  while (wire->sent < size) {
    auto rest = wire->rest();
    iovec parts[2];
    for (std::size_t i = 0; i < rest.size(); ++i) parts[i] = {const_cast<void*>(rest[i].data()), rest[i].size()};
    msghdr message{};
    message.msg_iov = parts[0].iov_len == 0 ? parts + 1 : parts;
    message.msg_iovlen = parts[0].iov_len == 0 ? 1 : 2;
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      wire->sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failure.assign(errno, boost::system::system_category());
      break;
    }
  }
  // Whole, or failed: the connection goes on on this thread. A handing back to the loop cost a wake-up of the loop
  // and a turn on its queue's lock for every answer made elsewhere; the next read may be started from here (a
  // listener making room waits for that, see RequestReader::read_header).
  if (failure || wire->sent == size) {
    const bool large = size >= large_answer_bytes;
    wire.reset();
    if (large) release_freed_memory();
    return then(failure);
  }
  if (rejoin) rejoin();
  asio::post(loop, [&stream, wire, then = std::move(then), write_timeout]() mutable {
    stream.expires_after(write_timeout);
    asio::async_write(stream, wire->rest(), [wire, then = std::move(then)](beast::error_code ec, std::size_t) mutable {
      const bool large = wire->size() >= large_answer_bytes;
      wire.reset();
      if (large) release_freed_memory();
      then(ec);
    });
  });
}

void lingering_close(beast::tcp_stream& stream, std::shared_ptr<void> keep) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(linger_time);
  drain(stream, std::make_shared<std::array<char, 4096>>(), std::move(keep), linger_bytes);
}

// ---- a connection ---------------------------------------------------------------------------------------------

Connection::Connection(tcp::socket socket, ConnectionSlot slot, const Limits& limits)
    : stream_(std::move(socket)),
      slot_(std::move(slot)),
      reader_(limits, stream_.get_executor()),
      write_timeout_(limits.write_timeout) {}

void Connection::read(bool now, std::chrono::microseconds wait) {
  reader_.read_header(
      stream_, slot_, weak_from_this(),
      [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->refuse(ec, false);
        self->on_header();
      },
      now, wait);
}

void Connection::read_body(std::function<void(Request)> next) {
  reader_.read_body(stream_, weak_from_this(),
                    [self = shared_from_this(), next = std::move(next)](beast::error_code ec) {
                      if (ec) return self->refuse(ec, true);
                      next(self->reader_.release());
                    });
}

void Connection::refuse(const beast::error_code& error, bool in_body) {
  const auto refusal = refusal_for(error);
  if (!refusal) return close();
  on_refusal(*refusal, error, in_body);
}

void Connection::send(Response answer) {
  const bool keep_alive = answer.keep_alive();
  // The loop itself never waits (a refusal it sends, a call it runs): it serves every other connection.
  const auto* loop = stream_.get_executor().target<asio::io_context::executor_type>();
  const bool off_loop = loop != nullptr && !loop->running_in_this_thread();
  const auto wait = keep_alive && off_loop && serve_on_sender_ && !serving_in_place ? next_request_wait_
                                                                                    : std::chrono::microseconds{};
  // Out of the loop's poll set before the answer goes: a client that asks again at once would wake the loop. A
  // request served where it was read may have left it out already.
  const int out_of_loop = wait.count() > 0 ? reader_.leave_loop(stream_) : reader_.out_of_loop();
  send_answer(
      stream_, stream_.get_executor(), std::make_shared<Response>(std::move(answer)),
      [self = shared_from_this(), keep_alive, wait](beast::error_code ec) {
        if (ec) return self->close();
        if (!keep_alive) {
          self->reader_.rejoin_loop(self->stream_);
          return lingering_close(self->stream_, self);
        }
        self->read(self->serve_on_sender_, wait);
      },
      write_timeout_, out_of_loop, [this] { reader_.rejoin_loop(stream_); });
}

void Connection::close() {
  reader_.rejoin_loop(stream_);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

}  // namespace tessellar::platform::http_server
