#include "pi/pi_compile_cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "pi/line_process.hpp"
#include "pi/pi_environment.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"

namespace tessellar::pi {
namespace fs = std::filesystem;

namespace {

std::atomic<bool> cache_in_use{false};

// The mark of one warm-up: the runtime's Pi by its path and its manifest's identity (a runtime built again at the
// same path has new modules). Not the arguments: Pi's own modules are nearly all of the work, and the tests give each
// application a tool extension of its own; a lane compiles an extension it loads anew itself.
fs::path warm_mark(const ResolvedPiRuntime& runtime, const CompileCacheWarmup& warmup) {
  std::string key = runtime.executable_path.string();
  struct stat st {};
  if (runtime.manifest_path && ::stat(runtime.manifest_path->c_str(), &st) == 0) {
    key += fmt::format("\n{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return warmup.cache_dir / ("tessellar-warmed-" + platform::sha256_hex(key).substr(0, 32));
}

// The compiled modules in `dir`, the application's own files left out.
std::size_t compiled_modules(const fs::path& dir) {
  std::size_t found = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    found += it->is_regular_file(ec) && !it->path().filename().string().starts_with("tessellar-");
  return found;
}

}  // namespace

void note_shared_compile_cache_use() {
  cache_in_use = true;
}
bool shared_compile_cache_used() {
  return cache_in_use;
}

std::optional<fs::path> shared_compile_cache_dir() {
  auto dir = user_temp_dir();
  if (!dir) return std::nullopt;
  return *dir / "pi-compile-cache";
}

core::Outcome<CompileCacheWarmth> warm_compile_cache(const ResolvedPiRuntime& runtime,
                                                     const CompileCacheWarmup& warmup) {
  if (runtime.source != "bundled") return CompileCacheWarmth::skipped;
  const fs::path mark = warm_mark(runtime, warmup);
  std::error_code ec;
  if (fs::exists(mark, ec)) return CompileCacheWarmth::already_warm;
  fs::create_directories(warmup.cache_dir, ec);
  if (ec)
    return core::failure(
        fmt::format("Unable to make Pi's module cache {}: {}", warmup.cache_dir.string(), ec.message()));
  // One warm-up at a time per cache: the application's processes start together in the tests.
  const platform::FileDescriptor lock(
      ::open((warmup.cache_dir / "tessellar-warming.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return CompileCacheWarmth::busy;
  if (fs::exists(mark, ec)) return CompileCacheWarmth::already_warm;

  std::string scratch_name = (warmup.cache_dir.parent_path() / "pi-warm-up-XXXXXX").string();
  if (::mkdtemp(scratch_name.data()) == nullptr) {
    return core::failure(
        fmt::format("Unable to make a folder for Pi's warm-up: {}", std::system_category().message(errno)));
  }
  const fs::path scratch = scratch_name;
  fs::create_directories(scratch / "agent", ec);
  fs::create_directories(scratch / "project", ec);

  ChildCommand command(runtime.executable_path);
  // Nothing of the login shell's environment changes what Pi loads: its run (up to seconds) is spared.
  apply_runtime_environment(command, runtime, scratch / "agent", std::nullopt);
  for (const auto& [name, value] : warmup.env) command.set_env(name, value);
  command.set_env("NODE_COMPILE_CACHE", warmup.cache_dir.string());
  command.args = {"--offline", "--mode", "rpc", "--no-session", "--no-extensions"};
  command.args.insert(command.args.end(), warmup.args.begin(), warmup.args.end());

  LineExchangeRequest request;
  request.argv = command.argv();
  request.env = command.env_entries();
  request.cwd = scratch / "project";
  request.stdin_data = "{\"id\":\"warm-up\",\"type\":\"get_state\"}\n";
  request.timeout = warmup.timeout;
  request.stop_requested = warmup.stop_requested;
  request.process_name = "pi RPC process";
  // Pi writes the compiled modules as it exits: ended by a signal, or given too little time on a busy machine, it
  // leaves none.
  request.ends_by_itself_within = std::chrono::seconds(30);
  auto exchanged = run_line_exchange(request, [](std::string_view line) -> core::Outcome<bool> {
    return line.find("\"id\":\"warm-up\"") != std::string_view::npos;
  });
  fs::remove_all(scratch, ec);
  if (!exchanged) return std::unexpected(exchanged.error());
  if (exchanged->stopped_by_caller) return CompileCacheWarmth::stopped;
  if (!exchanged->stopped_by_reader) {
    // Its last words: Pi's warnings come first.
    const std::string_view said = exchanged->stderr_text;
    return core::failure(fmt::format("Pi did not answer its warm-up start{}: {}",
                                     exchanged->timed_out ? " in time" : "",
                                     said.substr(said.size() - std::min<std::size_t>(said.size(), 2000))));
  }
  // A mark over a cache Pi left empty would keep every later start from warming it.
  if (compiled_modules(warmup.cache_dir) == 0)
    return core::failure("Pi's warm-up start left no compiled modules in " + warmup.cache_dir.string());
  const platform::FileDescriptor marked(::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  return CompileCacheWarmth::warmed;
}

}  // namespace tessellar::pi
