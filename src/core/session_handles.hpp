#pragma once
// What the session tracking holds for the subsystems that own a session's live parts; light, so that a caller that
// only tears a runtime down need not parse the session records.

#include <chrono>

namespace tessellar::core {

// One live Pi process of a session (the live session runtime implements it).
class SessionRuntime {
 public:
  virtual ~SessionRuntime() = default;
  // Whether the desktop window or a remote client follows the session.
  virtual void set_subscribed(bool subscribed) = 0;
  // Kills the Pi process, waits for it and removes the runtime from the state when it is still this one.
  virtual void teardown_process() = 0;
  // After a teardown: waits until the end of the Pi's output has been handled (what its delivery's end records
  // written), or until `deadline`.
  virtual void wait_for_output_end(std::chrono::steady_clock::time_point /*deadline*/) {}
  // Drops the current run, its prompt and queued deliveries (a capped model's session is stopped).
  virtual void abort_active_run() {}
};

// One agent terminal (the agent terminal implements it).
class AgentTerminalSession {
 public:
  virtual ~AgentTerminalSession() = default;
};

}  // namespace tessellar::core
