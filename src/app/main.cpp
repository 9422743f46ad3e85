#include "app/startup.hpp"

int main(int argc, char** argv) {
  tessellar::app::run(argc, argv);
}
