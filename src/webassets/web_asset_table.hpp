#pragma once
// The built interface, compiled into the program: one entry per file of the web build, Brotli-compressed.
#include <cstddef>
#include <span>
#include <string_view>

namespace tessellar::webassets {

struct WebAsset {
  std::string_view path;  // "/index.html", "/assets/main-<hash>.js"
  const unsigned char* brotli;
  std::size_t brotli_size;
  std::size_t size;  // decoded
};

// Sorted by path. Defined by the generated source.
std::span<const WebAsset> web_asset_table();

}  // namespace tessellar::webassets
