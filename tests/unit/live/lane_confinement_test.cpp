// A lane's rule set whose head was made ahead, before the folders beside the storage root changed: what a confined
// child then reaches is what a head made at the dispatch would give it.
#include "live/lane_confinement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "fixtures/wait.hpp"

namespace tessellar::live {
namespace {

namespace fs = std::filesystem;

class SpareHeadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::landlock_abi() < platform::landlock_abi_required)
      GTEST_SKIP() << platform::confinement_unavailable_reason().value_or("");
    std::string pattern = (fs::temp_directory_path() / "tessellar-spare-head-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = fs::canonical(pattern);
    fs::create_directories(root() / "logs");
    std::ofstream(root() / "db") << "rows";
    std::ofstream(base_ / "before.txt") << "old";
    fs::create_directories(base_ / "moving");
    std::ofstream(base_ / "moving/file") << "moved";
  }
  void TearDown() override {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  fs::path root() const { return base_ / "root"; }

  // The head the next dispatch takes after `change`, which runs once the spare is made.
  platform::FileDescriptor head_after(const std::function<void()>& change) {
    core::AppState state(nullptr, root() / "logs");
    ConfinementHead::make_spare(state, root());
    EXPECT_TRUE(testing::wait_until([&] { return ConfinementHead::spare_made(state); }, std::chrono::seconds(10)));
    auto warm = ConfinementHead::start(state, root());
    change();
    auto made = warm.take(root());
    EXPECT_TRUE(made && *made);
    return made && *made ? std::move(**made) : platform::FileDescriptor();
  }

  // Which of `paths` a child confined by `ruleset` can read.
  static std::vector<bool> readable(const platform::FileDescriptor& ruleset, const std::vector<fs::path>& paths) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      if (!platform::enter_confinement(ruleset.get())) ::_exit(100);
      for (const auto& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const char seen = fd >= 0 ? '1' : '0';
        if (fd >= 0) ::close(fd);
        if (::write(pipe_fds[1], &seen, 1) != 1) ::_exit(101);
      }
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::vector<bool> out;
    char seen = 0;
    while (::read(pipe_fds[0], &seen, 1) == 1) out.push_back(seen == '1');
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not be confined";
    return out;
  }

  fs::path base_;
};

TEST_F(SpareHeadTest, EntriesGainedBesideTheRootAreReadAsAFreshHeadWouldReadThem) {
  const auto ruleset = head_after([&] {
    std::ofstream(base_ / "after.txt") << "new";
    fs::create_directory_symlink("root", base_ / "into-root");
  });
  ASSERT_TRUE(ruleset.valid());
  const std::vector<bool> expected = {true, true, false, false};
  EXPECT_EQ(readable(ruleset, {base_ / "before.txt", base_ / "after.txt", root() / "db", base_ / "into-root/db"}),
            expected);
}

TEST_F(SpareHeadTest, AnEntryMovedIntoTheRootAfterTheSpareWasMadeStaysOutOfReach) {
  const auto ruleset = head_after([&] { fs::rename(base_ / "moving", root() / "moving"); });
  ASSERT_TRUE(ruleset.valid());
  const std::vector<bool> expected = {true, false};
  EXPECT_EQ(readable(ruleset, {base_ / "before.txt", root() / "moving/file"}), expected);
}

}  // namespace
}  // namespace tessellar::live
