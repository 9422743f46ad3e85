// The native windows' module, in a build that has them: loaded from beside the binary the first time a window is
// asked for.
#include <dlfcn.h>

#include <stdexcept>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/window_shell.hpp"

namespace tessellar::platform {
namespace fs = std::filesystem;

namespace {

struct LoadedModule {
  MakeWindowShell make = nullptr;
  std::string error;
};

const LoadedModule& window_module() {
  static const LoadedModule loaded = [] {
    LoadedModule module;
    std::error_code ec;
    const fs::path binary = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      module.error = "the native window module could not be found: " + ec.message();
      return module;
    }
    const fs::path path = binary.parent_path() / window_shell_module_name;
    // Every symbol now, so that a module that does not fit this binary fails here rather than in a window.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      module.error = "the native window module could not be loaded: " + std::string(why ? why : path.string());
      return module;
    }
    module.make = reinterpret_cast<MakeWindowShell>(::dlsym(handle, window_shell_module_entry));
    if (module.make == nullptr) module.error = "the native window module " + path.string() + " has no entry point";
    return module;
  }();
  return loaded;
}

}  // namespace

bool native_windows_available(std::string& why_not) {
  if (!env_text("DISPLAY") && !env_text("WAYLAND_DISPLAY")) {
    why_not = "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    return false;
  }
  const LoadedModule& module = window_module();
  if (module.make == nullptr) why_not = module.error;
  return module.make != nullptr;
}

std::shared_ptr<WindowShell> make_window_shell(WindowSpec main_window) {
  const LoadedModule& module = window_module();
  if (module.make == nullptr) throw std::runtime_error(module.error);
  return std::shared_ptr<WindowShell>(module.make(&main_window));
}

}  // namespace tessellar::platform
