#pragma once
// A required service reached where none was wired. Start-up refuses to run without one (`missing_services`), so only
// a caller that skipped the wiring gets here, as a test that passed no fake: a programming error, which ends the
// process naming the service rather than going on as if it had done its work.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace tessellar::core {

[[noreturn]] inline void unwired_service(std::string_view name) {
  std::fprintf(stderr, "Tessellar service not wired: %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

template <class T>
T& required_service(const std::shared_ptr<T>& service, std::string_view name) {
  if (!service) unwired_service(name);
  return *service;
}

}  // namespace tessellar::core
