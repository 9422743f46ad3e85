#pragma once
// A child process on a pseudo-terminal of its own (glibc forkpty): the child is the session leader of the new
// terminal, so signalling its process group reaches everything it started there. The child is one of the tracked
// child groups of process.hpp: reap it with reap_process, and end_all_processes ends it at shutdown.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "platform/result.hpp"

namespace tessellar::platform {

struct PtyChild {
  int pid = -1;
  int master_fd = -1;  // close-on-exec and non-blocking; the caller closes it
};

struct PtyStartError {
  enum class Stage { create, spawn } stage = Stage::create;
  std::string cause;
};

// argv[0] must name an executable file; `env` is the child's whole environment ("KEY=VALUE"). `passed` descriptors
// reach the child as 3, 4, ... in their order (the caller keeps and closes its own).
std::expected<PtyChild, PtyStartError> start_pty_process(const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& env,
                                                         const std::filesystem::path& cwd, std::uint16_t rows,
                                                         std::uint16_t cols, const std::vector<int>& passed = {});

// The cause as strerror text.
platform::TextResult<void> set_pty_size(int master_fd, std::uint16_t rows, std::uint16_t cols);
// Rows first.
std::optional<std::pair<std::uint16_t, std::uint16_t>> pty_size(int fd);

}  // namespace tessellar::platform
