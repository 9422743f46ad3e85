#include "app/application_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/text_pattern.hpp"

namespace tessellar::app {

namespace {

constexpr std::size_t builder_stack_bytes = 8u * 1024u * 1024u;

struct Builder {
  ApplicationContext context;
  bool ok = false;
};

void* build(void* raw) {
  auto* builder = static_cast<Builder*>(raw);
  builder->context = ApplicationContext{
      .product_name = "Tessellar",
      .version = TESSELLAR_VERSION,
      .identifier = "app.tessellar.desktop",
      .main_window = {.label = "main", .title = "Tessellar", .entry = "index.html", .width = 1440, .height = 920},
      .package = {.name = "Tessellar",
                  .version = TESSELLAR_VERSION,
                  .description = "Tessellar desktop app",
                  .package_name = "tessellar",
                  .authors = "The Tessellar developers"},
  };
  builder->ok =
      is_semantic_version(builder->context.version) && builder->context.version == builder->context.package.version;
  return nullptr;
}

ApplicationContext construct() {
  Builder builder;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, builder_stack_bytes);
  pthread_t thread{};
  const int started = pthread_create(&thread, &attributes, build, &builder);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(started));
    std::fflush(stderr);
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  if (!builder.ok) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return builder.context;
}

}  // namespace

bool is_semantic_version(std::string_view text) {
  static const core::TextPattern pattern(
      R"((0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?)");
  return pattern.matches(text);
}

const ApplicationContext& application_context() {
  static const ApplicationContext context = construct();
  return context;
}

}  // namespace tessellar::app
