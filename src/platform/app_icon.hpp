#pragma once
// The application's icon as pixels, rendered from assets/icons/tessellar.svg and decoded when the program is built:
// what a desktop notification shows when its request names no icon file of its own.
#include <span>

namespace tessellar::platform {

struct AppIconPixels {
  int width = 0;
  int height = 0;
  // Rows of straight (not premultiplied) RGBA, 4 bytes a pixel, no padding.
  std::span<const unsigned char> rgba;
};

AppIconPixels app_icon_pixels();

}  // namespace tessellar::platform
