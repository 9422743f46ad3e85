#pragma once
// The one program of every benchmark (bench_quick): `bench_quick <name> [arguments]` runs bench_<name>::run with
// the arguments after the name, and so does the program started under the name bench_<name> (as a link to it, or
// with that argv[0]): a benchmark that starts itself again as a child (live deliveries' RPC stand-in) does so by
// its own name.
#include <cstdio>
#include <span>
#include <string_view>

namespace bench {

struct Benchmark {
  std::string_view name;
  int (*run)(int argc, char** argv);
};

inline int run_benchmark(std::span<const Benchmark> all, int argc, char** argv) {
  std::string_view called = argc > 0 ? argv[0] : "";
  if (const auto slash = called.rfind('/'); slash != std::string_view::npos) called.remove_prefix(slash + 1);
  for (const auto& benchmark : all) {
    if (called.starts_with("bench_") && called.substr(6) == benchmark.name) return benchmark.run(argc, argv);
  }
  if (argc > 1) {
    for (const auto& benchmark : all) {
      if (benchmark.name != argv[1]) continue;
      argv[1] = argv[0];
      return benchmark.run(argc - 1, argv + 1);
    }
  }
  std::fprintf(stderr, "usage: %s <benchmark> [arguments]; the benchmarks:", argc > 0 ? argv[0] : "bench_quick");
  for (const auto& benchmark : all)
    std::fprintf(stderr, " %.*s", static_cast<int>(benchmark.name.size()), benchmark.name.data());
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace bench
