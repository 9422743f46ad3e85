/*
 * Runs a child process as a line-by-line conversation driven by one poll loop. Each round writes
 * waiting input, drains standard error, then reads standard output and hands complete lines to the
 * reader, whose verdict ends the loop or lets it go on. However the loop ends, control falls
 * through to the same closing steps: close the input, end the process group, collect the last
 * error output. Only then is a failure or the result returned. The read loops go on until a read
 * finds nothing, so they count on non-blocking descriptors.
 */
#include "pi/line_process.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tessellar::pi {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kill_grace = std::chrono::milliseconds(2000);
constexpr auto stderr_drain = std::chrono::milliseconds(300);

using platform::FileDescriptor;

// Caps a wait at 100 ms so that the loop gets back to stop_requested: 250 ms left gives 100, 40
// gives 40, and a passed deadline gives 0.
int poll_millis(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 100 ? 100 : static_cast<int>(left);
}

}  // namespace

core::Outcome<LineExchangeResult> run_line_exchange(const LineExchangeRequest& request, const LineReader& on_line) {
  auto began = platform::start_process(request.argv, request.env, request.cwd, request.passed);
  if (!began) {
    if (request.process_name.empty()) return core::failure(began.error().text());
    return core::failure(fmt::format("Unable to start {}: {}", request.process_name, began.error().cause));
  }
  auto started = std::move(*began);
  const pid_t pid = started.pid;
  FileDescriptor in_write(started.stdin_fd), out_read(started.stdout_fd), err_read(started.stderr_fd);

  LineExchangeResult result;
  std::optional<core::Failure> failure;
  std::size_t written = 0;
  // A copy, since next_input adds to it during the exchange; written is the offset of the first
  // byte not yet sent.
  std::string input = request.stdin_data;
  std::string pending;
  char buffer[8192];
  const auto deadline = Clock::now() + request.timeout;

  // Goes on reading past the size limit and drops the excess, since a child blocked on a full
  // error pipe would stop answering. With a limit of 1000 and 900 bytes held, a read of 300 adds
  // 100.
  auto drain_stderr = [&](int fd) {
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        const auto room = request.max_stderr_bytes - std::min(request.max_stderr_bytes, result.stderr_text.size());
        result.stderr_text.append(buffer, std::min(room, static_cast<std::size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return got == 0;  // true at end of output
    }
  };

  bool done = false;
  while (!done) {
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    if (request.stop_requested && request.stop_requested()) {
      result.stopped_by_caller = true;
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    if (out_read.valid()) {
      out_index = static_cast<int>(count);
      fds[count++] = {out_read.get(), POLLIN, 0};
    }
    if (err_read.valid()) {
      err_index = static_cast<int>(count);
      fds[count++] = {err_read.get(), POLLIN, 0};
    }
    // Polled only while something is unsent: an idle pipe is nearly always writable and would make
    // the loop spin.
    if (in_write.valid() && written < input.size()) {
      in_index = static_cast<int>(count);
      fds[count++] = {in_write.get(), POLLOUT, 0};
    }
    if (!out_read.valid()) break;  // the child closed its output: nothing more can arrive
    const int ready = ::poll(fds, count, poll_millis(deadline));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;

    // An error or hang-up also leads to the write, so that errno gives the reason for the failure
    // text.
    if (in_index >= 0 && (fds[in_index].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t sent = ::write(in_write.get(), input.data() + written, input.size() - written);
      if (sent > 0) {
        written += static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno != EAGAIN && errno != EINTR) {
        const std::string what = request.process_name.empty() ? std::string("Unable to send input")
                                                              : "Unable to send command to " + request.process_name;
        failure = core::Failure(core::FailureCode::failed, what + ": " + std::strerror(errno));
        break;
      }
    }
    if (err_index >= 0 && (fds[err_index].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (drain_stderr(err_read.get())) err_read.reset();
    }
    if (out_index >= 0 && (fds[out_index].revents & (POLLIN | POLLHUP | POLLERR))) {
      bool eof = false;
      while (true) {
        const ssize_t got = ::read(out_read.get(), buffer, sizeof buffer);
        if (got > 0) {
          pending.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        eof = got == 0;
        break;
      }
      std::size_t start = 0;
      // Hands over each complete line without its newline. With "a\nb\nc" pending, the reader gets
      // "a" and "b", start ends at 4 and "c" stays for the next read. The view points into
      // pending, so a reader must copy what it wants to keep.
      while (!done) {
        const auto newline = pending.find('\n', start);
        if (newline == std::string::npos) break;
        auto verdict = on_line(std::string_view(pending).substr(start, newline - start));
        start = newline + 1;
        // Asked before the verdict is looked at, so it runs for the line that ends the exchange
        // too; what it adds then is not sent.
        if (request.next_input) input += request.next_input();
        if (!verdict) {
          failure = verdict.error();
          done = true;
        } else if (*verdict) {
          result.stopped_by_reader = true;
          done = true;
        }
      }
      pending.erase(0, start);
      // Measured after complete lines were taken out, so it bounds the unfinished line being held.
      if (!done && pending.size() > request.max_line_bytes) {
        result.line_too_long = true;
        done = true;
      }
      if (!done && eof) {
        // A last line without a newline still counts; next_input is not asked after it.
        if (!pending.empty()) {
          auto verdict = on_line(pending);
          pending.clear();
          if (!verdict) {
            failure = verdict.error();
          } else if (*verdict) {
            result.stopped_by_reader = true;
          }
        }
        out_read.reset();
        done = true;
      }
    }
  }

  // Must come before the wait below: a child that ends by itself does so on seeing its input
  // close.
  in_write.reset();
  // An exchange cut short (stopped, out of time) ends the child at once.
  const bool by_itself = request.ends_by_itself_within && result.stopped_by_reader;
  platform::end_process_group(
      pid, {.grace = by_itself ? *request.ends_by_itself_within : kill_grace, .terminate = !by_itself});
  // What the child wrote to standard error before it ended (its descendants may still hold the pipe: bounded).
  if (err_read.valid()) {
    const auto until = Clock::now() + stderr_drain;
    while (Clock::now() < until) {
      pollfd fd{err_read.get(), POLLIN, 0};
      // One silent poll, at most 100 ms, ends the wait early.
      if (::poll(&fd, 1, poll_millis(until)) <= 0) break;
      if (drain_stderr(err_read.get())) break;
    }
  }
  // A failure takes the place of the whole result, the collected error output included.
  if (failure) return std::unexpected(*failure);
  return result;
}

}  // namespace tessellar::pi
