/*
 * Tests the file helpers: writes that replace a file through a temporary one, reads whose errors
 * name the path, owner-only folders, owned descriptors, and the check that a path lies below a
 * root. All tests but one work in a temporary folder of their own and judge by what is on disk
 * afterwards: contents, mode bits and the names left there. The path check is tested on the text
 * of the paths and again on where their links lead.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tessellar::platform;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessellar-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Direct entries only, as a set, since directory iteration has no fixed order. A temporary file
  // left behind shows up as an extra name.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
  // for a regular file gives 0600.
  static unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FilesTest, WriteCreatesAndReplacesWithoutLeavingTemporaries) {
  const fs::path target = dir_ / "state.json";
  // The length of 5 is needed to carry the zero byte; a plain literal would stop after "a".
  const std::string binary("a\0b\xff\n", 5);
  ASSERT_TRUE(atomic_write_file(target, binary).has_value());
  EXPECT_EQ(read_file(target).value(), binary);

  const std::string large(300000, 'z');
  ASSERT_TRUE(atomic_write_file(target, large).has_value());
  EXPECT_EQ(read_file(target).value(), large);

  // An empty write after the large one must leave nothing of the old contents.
  ASSERT_TRUE(atomic_write_file(target, "").has_value());
  EXPECT_EQ(read_file(target).value(), "");
  EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

TEST_F(FilesTest, PermissionsAreExactWhenGivenAndKeptOnRewrite) {
  const fs::path secret = dir_ / "auth.json";
  ASSERT_TRUE(atomic_write_file(secret, "token", fs::perms::owner_read | fs::perms::owner_write).has_value());
  EXPECT_EQ(mode_of(secret), 0600u);

  // A later rewrite without permissions must not widen an owner-only file.
  ASSERT_TRUE(atomic_write_file(secret, "token2").has_value());
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(read_file(secret).value(), "token2");

  ASSERT_TRUE(
      atomic_write_file(secret, "token3",
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
          .has_value());
  // Exact means free of the umask: under 077, a file merely created with 0644 would end up as
  // 0600.
  EXPECT_EQ(mode_of(secret), 0644u);
}

TEST_F(FilesTest, FailedWriteLeavesTargetAndNoTemporary) {
  // Renaming a file over a directory fails after the temporary was written.
  const fs::path occupied = dir_ / "occupied";
  // The entry inside lets the test see that the folder and its contents survive the failed write.
  fs::create_directories(occupied / "inner");
  auto over_dir = atomic_write_file(occupied, "data");
  ASSERT_FALSE(over_dir.has_value());
  EXPECT_EQ(over_dir.error().what, "Unable to replace " + occupied.string());
  EXPECT_EQ(over_dir.error().cause, "Is a directory");
  EXPECT_TRUE(fs::is_directory(occupied / "inner"));
  EXPECT_EQ(entries(), std::set<std::string>{"occupied"});

  // Missing parent folders are an error; the write does not create them.
  auto no_parent = atomic_write_file(dir_ / "missing" / "file", "data");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // A named kind of file words both failures with its temporary file.
  auto named_over_dir = atomic_write_named_file(occupied, "data", "note");
  ASSERT_FALSE(named_over_dir.has_value());
  const std::string& moving = named_over_dir.error().what;
  // Only the start and the end of the message are compared, which leaves the temporary file's own
  // name open.
  EXPECT_TRUE(moving.starts_with("Unable to move note temp file " + dir_.string() + "/")) << moving;
  EXPECT_TRUE(moving.ends_with(" into place at " + occupied.string())) << moving;
  EXPECT_EQ(named_over_dir.error().cause, "Is a directory");
  auto named_no_parent = atomic_write_named_file(dir_ / "missing" / "file", "data", "skill");
  ASSERT_FALSE(named_no_parent.has_value());
  EXPECT_TRUE(
      named_no_parent.error().what.starts_with("Unable to write skill temp file " + (dir_ / "missing").string() + "/"))
      << named_no_parent.error().what;
  EXPECT_EQ(named_no_parent.error().cause, "No such file or directory");
  EXPECT_EQ(entries(), std::set<std::string>{"occupied"});
}

TEST_F(FilesTest, ReadFailureNamesThePath) {
  auto missing = read_file(dir_ / "nope.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what, "Unable to read " + (dir_ / "nope.txt").string());
  EXPECT_EQ(missing.error().cause, "No such file or directory");
  EXPECT_EQ(missing.error().text(), "Unable to read " + (dir_ / "nope.txt").string() + ": No such file or directory");
  // Linux lets a folder be opened for reading, and it is the read itself that fails; this too must
  // come back as an error.
  EXPECT_FALSE(read_file(dir_).has_value());
}

TEST_F(FilesTest, PrivateDirIsCreatedOrTightenedToOwnerOnly) {
  const fs::path nested = dir_ / "a/b/secrets";
  ASSERT_TRUE(ensure_private_dir(nested).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(mode_of(nested), 0700u);

  const fs::path open_dir = dir_ / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  ASSERT_TRUE(ensure_private_dir(open_dir).has_value());
  EXPECT_EQ(mode_of(open_dir), 0700u);
  // A folder that already has the right mode is a success, so callers may ask again.
  ASSERT_TRUE(ensure_private_dir(open_dir).has_value());

  // A regular file in the folder's place is an error.
  ASSERT_TRUE(atomic_write_file(dir_ / "file", "x").has_value());
  EXPECT_FALSE(ensure_private_dir(dir_ / "file").has_value());
}

TEST_F(FilesTest, DescriptorWritesEverythingAndIsClosedOnce) {
  const fs::path path = dir_ / "raw";
  const std::string bytes(300000, 'z');
  {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(write_all(fd.get(), bytes), 0);
    // After an explicit close the object holds no descriptor, so the end of the scope has nothing
    // left to close.
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd.valid());
  }
  EXPECT_EQ(read_file(path).value(), bytes);

  // Keeps the bare number beyond its owner's scope, so that the check below can ask the kernel
  // about it.
  int raw = -1;
  {
    FileDescriptor read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    raw = read_only.get();
    EXPECT_EQ(write_all(raw, "x"), EBADF);
  }
  // F_GETFD fails on a closed number. Nothing may open a descriptor between the scope's end and
  // this line, as the kernel would hand out the same number again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_FALSE(FileDescriptor(-1).valid());
}

TEST(PathConfinement, ComparesWholeComponentsOfNormalPaths) {
  struct Case {
    const char* path;
    const char* root;
    // An empty string means the path is the root itself; nullopt means it lies outside.
    std::optional<const char*> below;
  };
  // Paths are normalised before the comparison: "/a/b/../c" becomes "/a/c" and is outside, while
  // "/a/b/../b/c" comes back in and gives "c".
  const Case cases[] = {
      {"/a/b", "/a/b", ""},         {"/a/b/c/d", "/a/b", "c/d"},         {"/a/b/c", "/a/b/", "c"},
      {"/a/b/", "/a/b", ""},        {"/a/bc", "/a/b", std::nullopt},      // a prefix of the text is not a parent
      {"/a", "/a/b", std::nullopt}, {"/a/b/../c", "/a/b", std::nullopt},  // ".." climbs out
      {"/a/b/../b/c", "/a/b", "c"}, {"/a/b/./c", "/a/b/.", "c"},         {"/x/b", "/a/b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    const auto below = path_below(c.path, c.root);
    EXPECT_EQ(path_lies_within(c.path, c.root), c.below.has_value());
    if (c.below && below) {
      EXPECT_EQ(below->string(), *c.below);
    }
  }
}

TEST_F(FilesTest, ResolvedConfinementFollowsSymbolicLinks) {
  const fs::path root = dir_ / "root";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(root / "inner");
  fs::create_directories(outside);
  // One link leads out of the root and the other into it from beside it, so the text of the path
  // and its real place disagree in both directions.
  fs::create_directory_symlink(outside, root / "escape");
  fs::create_directory_symlink(root / "inner", dir_ / "alias");

  EXPECT_TRUE(resolved_path_lies_within(root / "inner" / "file", root));
  // A path that does not exist yet is still judged, so a place can be checked before anything is
  // created there.
  EXPECT_TRUE(resolved_path_lies_within(root / "not-yet" / "file", root));
  EXPECT_FALSE(resolved_path_lies_within(root / "escape" / "file", root));  // lexically inside, really outside
  EXPECT_TRUE(path_lies_within(root / "escape" / "file", root));
  EXPECT_TRUE(resolved_path_lies_within(dir_ / "alias" / "file", root));  // lexically outside, really inside
  // The two ".." climb from inner past root to dir_, so this names the real outside folder.
  EXPECT_FALSE(resolved_path_lies_within(root / "inner" / ".." / ".." / "outside", root));
}

}  // namespace
