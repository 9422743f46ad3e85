#pragma once
// The runtime's delayed checks (start and stall watchdogs, turn-end grace, idle re-checks, retirement). A check
// that waits holds no thread: one timer thread keeps the deadlines, and a check gets a thread of its own only
// once it is due, since some of them end a process and wait for it.
#include <chrono>
#include <functional>

namespace tessellar::live {

void run_after(std::chrono::milliseconds delay, std::function<void()> check);

}  // namespace tessellar::live
