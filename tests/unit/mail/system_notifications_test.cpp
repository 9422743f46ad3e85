// The icon a notification request names is taken only from the application's resources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mail/system_notification_commands.hpp"

namespace tessellar::mail::commands {
namespace {

namespace fs = std::filesystem;

// Builds a throwaway resources folder with a file beside it, then asks for icons by name. The two
// real files come back as full paths, while names that leave the folder or match no file give
// nullopt.
TEST(SystemNotificationIconTest, OnlyFilesInsideTheResourcesAreUsed) {
  std::random_device random;
  // The random suffix keeps runs that share the system's temporary folder apart.
  const fs::path base = fs::temp_directory_path() / ("tessellar-icons-" + std::to_string(random()));
  const fs::path resources = base / "resources";
  fs::create_directories(resources / "icons");
  std::ofstream(resources / "icon.png") << "png";
  std::ofstream(resources / "icons/32x32.png") << "png";
  std::ofstream(base / "outside.png") << "png";
  // This name looks harmless, since the link sits inside the resources; only following it to its
  // target shows that it leaves them.
  fs::create_symlink(base / "outside.png", resources / "link.png");

  EXPECT_EQ(notification_icon_path(resources, "icon.png"), fs::canonical(resources / "icon.png"));
  EXPECT_EQ(notification_icon_path(resources, "icons/32x32.png"), fs::canonical(resources / "icons/32x32.png"));
  // Absolute paths, climbing paths, the link, a missing file, a directory and the empty name.
  const std::vector<std::string> refused_paths{"/etc/passwd",    (base / "outside.png").string(),
                                               "../outside.png", "icons/../../outside.png",
                                               "link.png",       "missing.png",
                                               "icons",          ""};
  for (const auto& refused : refused_paths) {
    EXPECT_EQ(notification_icon_path(resources, refused), std::nullopt) << refused;
  }
  EXPECT_EQ(notification_icon_path(resources, std::nullopt), std::nullopt);
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing.
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace tessellar::mail::commands
