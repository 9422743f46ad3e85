#pragma once
// The desktop shell on this machine: the window's page is served over loopback HTTP, it reaches named commands by
// POST /invoke {command, args} and hears window events over a WebSocket (/events?window=<label>).
//
// Security: every request that reaches a command or the events carries the per-launch secret (256 random bits, hex)
// in a header, X-Tessellar-Secret, or for the WebSocket, which a page cannot give headers of its own, as the
// subprotocol "tessellar-secret.<secret>" beside "tessellar". The secret is never a cookie: the page reads it from
// its URL fragment, which no request carries. Every request must name the loopback address and port as its Host
// (no other name, so a rebinding DNS name gets nowhere), and a request from another origin is refused; no CORS
// header is ever sent. The page and its script are the only things served without the secret: they hold nothing.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include "platform/result.hpp"

namespace tessellar::platform {

// The answer to one invoke. Exactly one answer is sent: the first resolve or reject wins, later ones are ignored.
// Safe to keep and to call from any thread.
class InvokeResponder {
 public:
  struct State;
  explicit InvokeResponder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // A responder whose one answer goes to `deliver` (ok, the result's JSON or the error text).
  static InvokeResponder delivering_to(std::function<void(bool ok, std::string payload)> deliver);
  // The command's result as JSON text.
  void resolve(std::string result_json) const;
  // The command's error text, given to the caller unchanged.
  void reject(std::string message) const;

 private:
  std::shared_ptr<State> state_;
};

// Receives the body of every invoke on a thread of the shell that serves windows (the loopback door has several), as
// sent ({"command": ..., "args": ...}, which the handler reads), and answers it through the responder.
using CommandHandler = std::function<void(std::string body, const InvokeResponder& responder)>;

// The answer's JSON as every transport sends it: {"ok":true,"result":...} or {"ok":false,"error":"..."}.
std::string invoke_answer_json(bool ok, std::string payload);

enum class ShellEvent { exit_requested, exit };

// What start-up wires on either shell, the native windows' or the loopback door's: the commands, the setup step,
// the exit events, the ready step, window events and the loop.
class Shell {
 public:
  virtual ~Shell() = default;
  // Receives the calls a window may make, on a thread of the shell that serves windows; it must not block.
  virtual void set_command_handler(CommandHandler handler) = 0;
  // Run once on the loop thread when the loop is ready; an error ends the process's loop with status 101.
  virtual void set_setup(std::function<platform::TextResult<void>()> setup) = 0;
  // Run on the loop thread when exit is requested and again when the loop exits.
  virtual void set_event_callback(std::function<void(ShellEvent)> callback) = 0;
  // Run on the loop thread after a successful setup (when the main window is open, or the door listens).
  virtual void set_ready_callback(std::function<void()> ready) = 0;

  // Sends a window event to every window with the label, from any thread: true when one took it, false when there
  // is no window with that label, an error when the shell has stopped.
  virtual platform::TextResult<bool> emit_window_event(std::string_view window_label, std::string_view event_name,
                                                       std::string_view detail_json) = 0;

  // Runs the loop on the calling thread until SIGINT, SIGTERM or request_exit; the exit status.
  virtual int run() = 0;
  // From any thread.
  virtual void request_exit(int code = 0) = 0;
};

namespace detail {
struct ShellImpl;
}

class DesktopShell final : public Shell {
 public:
  DesktopShell();
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Listens on 127.0.0.1 with a port chosen by the system and makes the per-launch secret.
  platform::TextResult<void> listen();
  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // The page's address with the secret in its fragment: what a window opens. Never log it.
  std::string launch_url() const;

  void set_command_handler(CommandHandler handler) override;
  // Told of every request the door refuses for who sent it or where (421 host, 403 origin, 401 secret): a short
  // reason ("host", "origin", "secret") and the request's path. On any of the door's loops; it must not block.
  void set_refusal_callback(std::function<void(std::string_view reason, std::string_view path)> callback);
  void set_setup(std::function<platform::TextResult<void>()> setup) override;
  void set_event_callback(std::function<void(ShellEvent)> callback) override;
  void set_ready_callback(std::function<void()> ready) override;
  platform::TextResult<bool> emit_window_event(std::string_view window_label, std::string_view event_name,
                                               std::string_view detail_json) override;
  int run() override;
  void request_exit(int code = 0) override;

 private:
  std::shared_ptr<detail::ShellImpl> impl_;
};

}  // namespace tessellar::platform
