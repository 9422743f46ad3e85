#pragma once
// What the benchmarks share: the quick mode, ending the run on a failed set-up step, milliseconds of a duration, and
// the median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// Whether this is a quick run (`--quick`, taken out of the arguments, so the others keep their places): the smallest
// sizes that still take every step, for the tests' check that the benchmark runs to its end. Its figures are not
// judged.
inline bool quick_mode(int& argc, char** argv) {
  bool quick = false;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::string_view(argv[i]) == "--quick") {
      quick = true;
      continue;
    }
    argv[kept++] = argv[i];
  }
  argc = kept;
  if (quick) std::printf("quick run: the figures below are not judged\n");
  return quick;
}

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The error is a text or the application's Failure, which holds one.
template <class Error>
void check(const std::expected<void, Error>& done, const char* what) {
  if (done) return;
  if constexpr (requires { done.error().text; }) {
    std::fprintf(stderr, "%s: %s\n", what, done.error().text.c_str());
  } else {
    std::fprintf(stderr, "%s: %s\n", what, done.error().c_str());
  }
  std::exit(1);
}

inline double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace bench
