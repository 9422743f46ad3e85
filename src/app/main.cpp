#include "app/startup.hpp"
#include "platform/process_tree.hpp"

int main(int argc, char** argv) {
  // A worker's launcher runs nothing of the application.
  tessellar::platform::run_subreaper_launcher_if_asked(argc, argv);
  tessellar::app::run(argc, argv);
}
