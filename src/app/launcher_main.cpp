// The small program a worker's leader is started through, `tessellar-launcher --tessellar-exec-as-subreaper
// <program> <arguments...>` (platform/process_tree.hpp): the application's own binary serves as the launcher too, but
// starting it (mapping it and loading its libraries) took some 40 ms of every worker's start, this one about one.
#include <cstdio>
#include <string_view>

#include "platform/process_tree.hpp"

int main(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != tessellar::platform::subreaper_launch_flag) {
    std::fprintf(stderr, "usage: %s %s <program> [arguments...]\n", argc > 0 ? argv[0] : "tessellar-launcher",
                 tessellar::platform::subreaper_launch_flag.data());
    return 2;
  }
  tessellar::platform::run_subreaper_launcher(argv + 2);
}
