#pragma once
// The agent terminal: a session's Pi program running its interactive interface in a pseudo-terminal on the
// session's transcript, with everything it prints kept (the newest part, bounded) and relayed to the terminal window
// as it arrives. One reader thread per terminal (owned by the state's scheduler) owns the reading side; it ends when
// the program's output ends, then waits for the program, releases the session and announces the detach. It ends
// the program when the scheduler stops.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "core/failure.hpp"
#include "core/session_handles.hpp"

namespace tessellar::live {

inline constexpr std::string_view agent_terminal_banner = "[Tessellar embedded terminal attached]\r\n";
// The kept output never grows past this; the oldest text goes first.
inline constexpr std::size_t agent_terminal_output_limit = 4u << 20;
inline constexpr std::uint16_t agent_terminal_rows = 36;
inline constexpr std::uint16_t agent_terminal_cols = 120;

// Bytes read from the terminal as text: invalid sequences become U+FFFD, and a sequence cut off at the end of
// `bytes` waits in `carry` for the next read.
std::string decode_terminal_bytes(std::string& carry, std::string_view bytes);
// Appends `text` to `output`, dropping the oldest text (at a character boundary) beyond the limit.
void append_bounded_output(std::string& output, std::string_view text, std::size_t limit);

class AgentTerminalSession : public core::AgentTerminalSession,
                             public std::enable_shared_from_this<AgentTerminalSession> {
 public:
  struct Launch {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::filesystem::path cwd;
    std::string process_tree;  // the tag of Pi and what its tools start, also in env
    std::string relay_key;     // the session's relay key, which ends with this Pi
  };

  // Starts Pi, its reader and the start-up nudge; returns without waiting for them.
  static core::Outcome<std::shared_ptr<AgentTerminalSession>> spawn(const core::AppHandle& app, std::string session_id,
                                                                    const std::filesystem::path& transcript_path,
                                                                    const std::filesystem::path& sessions_dir,
                                                                    const std::filesystem::path& cwd,
                                                                    std::string window_label);

  // Built only by spawn; public for make_shared.
  AgentTerminalSession(core::AppHandle app, std::string session_id, std::string window_label, Launch launch, int pid,
                       int master_fd);
  ~AgentTerminalSession() override;

  core::Outcome<void> write_input(std::string_view text);
  core::Outcome<std::string> buffer() const;
  core::Outcome<void> resize(std::uint16_t cols, std::uint16_t rows);
  // Ends Pi (its process group: SIGTERM, then SIGKILL after the teardown grace); the reader waits for it. The caller
  // has taken the terminal out of the state, so the reader leaves the state and the marker alone.
  void shutdown();

  const std::string& session_id() const { return session_id_; }
  std::string window_label() const;
  int pid() const { return pid_; }
  const Launch& launch() const { return launch_; }
  // The reader has seen the end of output, Pi has been waited for and the detach is announced.
  bool ended() const { return ended_.load(); }

 private:
  void read_loop(int reader_fd);
  void relay(std::string_view text);
  void finish();
  void end_unread();

  core::AppHandle app_;
  std::string session_id_;
  Launch launch_;
  int pid_ = -1;

  mutable std::mutex label_mutex_;
  std::string window_label_;
  mutable std::mutex writer_mutex_;
  int master_fd_ = -1;  // writes and resizes; the reader reads a duplicate
  mutable std::mutex master_mutex_;
  mutable std::mutex child_mutex_;  // signals go to Pi's group only until the reader has reaped it
  mutable std::mutex output_mutex_;
  std::string output_;
  std::atomic<bool> shutdown_requested_{false};
  bool reaped_ = false;  // under child_mutex_
  std::atomic<bool> ended_{false};
};

}  // namespace tessellar::live
