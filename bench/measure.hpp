#pragma once
// What the benchmarks share: ending the run on a failed set-up step, milliseconds of a duration, and the median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

namespace bench {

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
