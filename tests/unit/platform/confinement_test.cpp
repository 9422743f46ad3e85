/*
 * Tests the path rules that keep a process out of hidden folders, and the Landlock rule sets built
 * from them. The first tests call confinement_rules on a small tree made afresh for each test and
 * compare the whole list, order included. The later ones pass such rules to
 * make_confinement_ruleset, fork, let the child enter the rule set and run a table of probes, and
 * read the outcome from the child's exit code. The fork is needed because a process cannot leave a
 * Landlock domain once it is in one, so the test process itself must not enter.
 */
#include "platform/confinement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/random.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessellar::platform;
using enum PathAccess;

// base/
//   top/            an ancestor of the hidden folder
//     root/         the hidden folder: db, work/a
//     note.txt
//     tools/
//     into -> root/work       a link into the hidden folder
//     out -> ../elsewhere     a link out of it
//   elsewhere/
//   up -> top                 a link to an ancestor of the hidden folder
}  // namespace

namespace tessellar::platform {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// PathGrant rather than in the anonymous one. A failed comparison of rule lists then prints paths
// and access.
void PrintTo(const PathGrant& grant, std::ostream* out) {
  *out << grant.path << (grant.access == PathAccess::write ? " write" : " read");
}
}  // namespace tessellar::platform

namespace {

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a string of our own to
    // change.
    std::string pattern = (fs::temp_directory_path() / "tessellar-confine-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Links are taken where they lead, so the expected paths match only if base_ holds no link
    // itself, even where the temporary folder is reached through one.
    base_ = fs::canonical(pattern);
    fs::create_directories(root() / "work/a");
    fs::create_directories(base_ / "top/tools");
    fs::create_directories(base_ / "elsewhere");
    std::ofstream(root() / "db") << "rows";
    std::ofstream(base_ / "top/note.txt") << "note";
    // A relative target counts from the folder the link lies in: "root/work" means
    // base/top/root/work, and "../elsewhere" means base/elsewhere.
    fs::create_directory_symlink("root/work", base_ / "top/into");
    fs::create_directory_symlink("../elsewhere", base_ / "top/out");
    fs::create_directory_symlink("top", base_ / "up");
  }
  // Runs even when SetUp failed; base_ is then empty and there is nothing to remove. The
  // error_code form keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path root() const { return base_ / "top/root"; }

  fs::path base_;
};

TEST_F(ConfinementTest, GrantsAboveTheHiddenFolderBecomeGrantsOnEverythingBesideIt) {
  struct Case {
    const char* name;
    std::vector<PathGrant> grants;  // relative to base
    std::vector<PathGrant> rules;
  };
  // Rules are unique by path. In the second case base gives elsewhere read, while top's write
  // reaches it as well through the link top/out, so one rule with write comes out.
  const std::vector<Case> cases = {
      {"read from above: every entry on the way down but the hidden folder and links into it",
       {{"", read}},
       {{"elsewhere", read}, {"top/note.txt", read}, {"top/tools", read}}},
      {"a nearer ancestor's write wins over a farther one's read (what its link leads to included)",
       {{"", read}, {"top", write}},
       {{"elsewhere", write}, {"top/note.txt", write}, {"top/tools", write}}},
      {"a grant inside the hidden folder stays as it is", {{"top/root/work/a", write}}, {{"top/root/work/a", write}}},
      {"the hidden folder itself, granted outright", {{"top/root", read}}, {{"top/root", read}}},
      {"a missing path gives nothing", {{"top/gone", write}}, {}},
      {"a link is taken where it leads, with the widest access given",
       {{"top/out", write}, {"", read}},
       {{"elsewhere", write}, {"top/note.txt", read}, {"top/tools", read}}},
      {"a link to an ancestor expands like the ancestor",
       {{"up", write}},
       {{"elsewhere", write}, {"top/note.txt", write}, {"top/tools", write}}},
  };
  for (const auto& c : cases) {
    std::vector<PathGrant> grants;
    // An empty path gives base_ with a trailing slash, so these cases also check that such a
    // spelling changes nothing in the rules.
    for (const auto& g : c.grants) grants.push_back({base_ / g.path, g.access});
    std::vector<PathGrant> expected;
    for (const auto& r : c.rules) expected.push_back({base_ / r.path, r.access});
    EXPECT_EQ(confinement_rules(root(), grants), expected) << c.name;
  }
}

// Several hidden paths, a file among them, each carved out at its own depth; a grant below one is kept.
TEST_F(ConfinementTest, EachOfSeveralHiddenPathsIsCarvedOut) {
  fs::create_directories(base_ / "elsewhere/keys");
  std::ofstream(base_ / "elsewhere/keys/id") << "key";
  std::ofstream(base_ / "elsewhere/keys/known") << "hosts";
  std::ofstream(base_ / "elsewhere/plain") << "plain";
  const std::vector<fs::path> hidden = {root(), base_ / "elsewhere/keys", base_ / "top/note.txt"};
  const std::vector<PathGrant> expected = {
      {base_ / "elsewhere/keys/known", read}, {base_ / "elsewhere/plain", read}, {base_ / "top/tools", read}};
  // The read on base_ cannot go to elsewhere as a whole, since keys lies below it: plain is given
  // by itself, id is left out, and known is there only through its own grant. Of top, tools alone
  // remains, as note.txt is hidden and the link into leads to the hidden root.
  EXPECT_EQ(confinement_rules(hidden, {{base_, read}, {base_ / "elsewhere/keys/known", read}}), expected);
}

// A home hidden whole with the storage root inside it: a grant from above gives neither; a folder of the home granted
// is taken whole; the home granted itself gives all of it but the storage root.
TEST_F(ConfinementTest, AGrantIsBoundedByTheHiddenPathsBelowItNotByThoseItLiesIn) {
  const fs::path home = base_ / "top";
  const std::vector<fs::path> hidden = {home, root()};
  // The home is hidden from the grant on base_, so of that grant only elsewhere is left; tools
  // comes from the grant that names it.
  EXPECT_EQ(confinement_rules(hidden, {{base_, read}, {home / "tools", read}}),
            (std::vector<PathGrant>{{base_ / "elsewhere", read}, {home / "tools", read}}));
  // Here the grant is on the hidden home itself, so its entries are given one by one and root is
  // left out. The rule for elsewhere comes from the link top/out.
  EXPECT_EQ(confinement_rules(hidden, {{home, read}}),
            (std::vector<PathGrant>{{base_ / "elsewhere", read}, {home / "note.txt", read}, {home / "tools", read}}));
}

// The rules come in path order, component by component, where the order of the paths' text differs ('-' sorts
// before '/').
TEST_F(ConfinementTest, RulesComeInPathOrder) {
  fs::create_directories(base_ / "top-x");
  // As text "top-x" would come before "top/note.txt"; by components "top" is compared with "top-x"
  // first and, being its prefix, sorts ahead.
  const std::vector<PathGrant> expected = {{base_ / "elsewhere", read},
                                           {base_ / "top/note.txt", read},
                                           {base_ / "top/tools", read},
                                           {base_ / "top-x", read}};
  EXPECT_EQ(confinement_rules(root(), {{base_, read}}), expected);
}

TEST_F(ConfinementTest, AConfinedChildReachesOnlyWhatItsRulesGive) {
  if (landlock_abi() < landlock_abi_required) GTEST_SKIP() << confinement_unavailable_reason().value_or("");
  struct Probe {
    const char* name;
    std::function<bool()> allowed;
    // The same result is expected in both rounds, however the rule set was put together.
    bool expected;
  };
  // True if the path could be opened with these flags; the descriptor is closed at once. The mode
  // counts only for the probe that passes O_CREAT.
  const auto opens = [](const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  // The order matters: the move needs the file work/new that the probe before it makes. In the
  // probe through a link, the kernel follows into to root/work, then ".." to root, and so arrives
  // at the hidden db. Running a program shows that a read grant covers execution too.
  const std::vector<Probe> probes = {
      {"read a file beside the hidden folder", [&] { return opens(base_ / "top/note.txt", O_RDONLY); }, true},
      {"write a file beside it", [&] { return opens(base_ / "top/note.txt", O_WRONLY); }, false},
      {"read the hidden folder's file", [&] { return opens(root() / "db", O_RDONLY); }, false},
      {"read it through a link", [&] { return opens(base_ / "top/into/../db", O_RDONLY); }, false},
      {"list the hidden folder", [&] { return opens(root(), O_RDONLY | O_DIRECTORY); }, false},
      {"truncate the hidden folder's file", [&] { return ::truncate((root() / "db").c_str(), 0) == 0; }, false},
      {"make a file in the granted folder inside it", [&] { return opens(root() / "work/new", O_CREAT | O_WRONLY); },
       true},
      {"move a file between two granted folders",
       [&] { return ::rename((root() / "work/new").c_str(), (base_ / "elsewhere/new").c_str()) == 0; }, true},
      {"run a program", [&] { return std::system("true") == 0; }, true},
  };
  // Made at once, and in two steps (a folder read by the first given write by the second: the move needs both).
  const std::vector<PathGrant> first = {{"/", read}}, second = {{root() / "work", write}, {base_ / "elsewhere", write}};
  std::vector<PathGrant> all = first;
  all.insert(all.end(), second.begin(), second.end());
  for (const bool in_two_steps : {false, true}) {
    const char* way = in_two_steps ? "in two steps" : "at once";
    // Made before the fork, so that a failure is reported by the parent as an ordinary assertion
    // and the child has only to enter it.
    auto ruleset = make_confinement_ruleset(confinement_rules(root(), in_two_steps ? first : all));
    ASSERT_TRUE(ruleset) << ruleset.error();
    if (in_two_steps) {
      // These rules add to those already in the set. They have to be in before the child enters,
      // since a domain takes the rules as they stand at that moment.
      auto added = add_confinement_rules(*ruleset, confinement_rules(root(), second));
      ASSERT_TRUE(added) << added.error();
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child leaves by _exit, so that it neither flushes output buffers copied from the
      // parent nor runs the parent's exit handlers. Code 100 is kept for a refused rule set and
      // must stay above the number of probes.
      if (!enter_confinement(ruleset->get())) ::_exit(100);
      // The first probe that went otherwise, counted from 1.
      for (std::size_t i = 0; i < probes.size(); ++i)
        if (probes[i].allowed() != probes[i].expected) ::_exit(static_cast<int>(i + 1));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int wrong = WEXITSTATUS(status);
    ASSERT_NE(wrong, 100) << "the kernel refused the rule set";
    // The exit code is one more than the probe's index, so 3 names probes[2]. The range check
    // keeps 0, and codes that belong to no probe, from indexing the table.
    EXPECT_EQ(wrong, 0) << way << ": "
                        << (wrong > 0 && wrong <= static_cast<int>(probes.size()) ? probes[wrong - 1].name : "");
    // The probes' own traces go for the next round.
    std::error_code ec;
    fs::remove(base_ / "elsewhere/new", ec);
  }
  // The parent is as free as before.
  EXPECT_TRUE(std::ifstream(root() / "db").good());
}

// A confined child holds no capability after exec, reaches no process and no abstract unix socket outside its rule
// set's domain, and drives no device with ioctls but terminals, its own pseudo-terminals included.
TEST_F(ConfinementTest, AConfinedChildHoldsNoCapabilityAndReachesNothingOutsideItsDomain) {
  // Landlock limits device ioctls from ABI 5 and has scopes for signals and abstract sockets from
  // ABI 6, so 6 covers both.
  if (landlock_abi() < 6) GTEST_SKIP() << "this kernel's Landlock has no scopes";
  // Abstract names are shared by the whole network namespace; the process id keeps test runs side
  // by side from taking the same one.
  const std::string name = "tessellar-confine-test-" + std::to_string(::getpid());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which is what marks the name as abstract, so the text
  // starts at the second.
  name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
  // Each byte within the length belongs to an abstract name, trailing zeros too, so the length
  // must end with the text: the offset of sun_path, the leading zero, then the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Nobody accepts these connections: connect succeeds as soon as the connection is queued, and
  // the backlog of 4 has room for the probes of both rounds.
  const auto connects = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
  };
  // RNDGETENTCNT merely reads a count and asks for no privilege, so its refusal in the confined
  // child comes from the confinement.
  const auto device_ioctl = [] {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    int count = 0;
    const bool ok = fd >= 0 && ::ioctl(fd, RNDGETENTCNT, &count) == 0;
    ::close(fd);
    return ok;
  };
  // The termios calls are ioctls underneath, so both reading and setting the modes must get
  // through on a terminal opened after the confinement began.
  const auto own_terminal = [] {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    termios modes{};
    bool ok = ::tcgetattr(slave, &modes) == 0;
    ::cfmakeraw(&modes);
    ok = ok && ::tcsetattr(slave, TCSANOW, &modes) == 0;
    ::close(master);
    ::close(slave);
    return ok;
  };
  const auto signals_own_child = [] {
    const pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    const bool ok = ::kill(child, SIGKILL) == 0;
    ::waitpid(child, nullptr, 0);
    return ok;
  };
  // After exec: no capability permitted, effective or (for root, who holds them) bounding.
  const std::string status_check =
      std::string(
          "grep -q '^CapEff:\t0000000000000000$' /proc/self/status && grep -q '^CapPrm:\t0000000000000000$' "
          "/proc/self/status && grep -q '^CapAmb:\t0000000000000000$' /proc/self/status") +
      (::geteuid() == 0 ? " && grep -q '^CapBnd:\t0000000000000000$' /proc/self/status" : "");
  // Taken before the fork, so the child's probe aims at the test process. Signal 0 delivers
  // nothing and only asks whether a signal would be allowed.
  const pid_t parent = ::getpid();
  struct Probe {
    const char* name;
    std::function<bool()> allowed;
    // The unconfined result is the control: it shows that what the confined child is refused would
    // otherwise work here.
    bool confined, unconfined;
  };
  // The last probe differs by user: an unconfined child run as root still has capabilities after
  // exec, so the check is expected to fail there and to hold for other users.
  const std::vector<Probe> probes = {
      {"signal the process outside", [&] { return ::kill(parent, 0) == 0; }, false, true},
      {"signal a child of its own", signals_own_child, true, true},
      {"connect to an abstract socket outside", connects, false, true},
      {"drive a device with an ioctl", device_ioctl, false, true},
      {"make and drive a terminal of its own", own_terminal, true, true},
      {"hold no capability after exec", [&] { return std::system(status_check.c_str()) == 0; }, true, ::geteuid() != 0},
  };
  for (const bool confined : {false, true}) {
    // Write on /dev is granted on purpose: the device ioctl has to be refused even where the path
    // rules let the device be opened.
    auto ruleset = make_confinement_ruleset(confinement_rules(root(), {{"/", read}, {"/dev", write}}));
    ASSERT_TRUE(ruleset) << ruleset.error();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Both rounds build the rule set, but only the second enters it.
      if (confined && !enter_confinement(ruleset->get())) ::_exit(100);
      for (std::size_t i = 0; i < probes.size(); ++i)
        if (probes[i].allowed() != (confined ? probes[i].confined : probes[i].unconfined))
          ::_exit(static_cast<int>(i + 1));
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int wrong = WEXITSTATUS(status);
    ASSERT_NE(wrong, 100) << "the kernel refused the rule set";
    EXPECT_EQ(wrong, 0) << (confined ? "confined: " : "unconfined: ")
                        << (wrong > 0 && wrong <= static_cast<int>(probes.size()) ? probes[wrong - 1].name : "");
  }
  ::close(listener);
}

}  // namespace
