/*
 * Checks the choice of program kind, time limit, emulator and account, mostly through tables of
 * inputs and expected answers. The plain tests use literals or small files in temporary
 * directories. RightsTest needs real root to give files to other uids, and then swaps geteuid and
 * user_groups in dos::sys to play an ordinary user or a group look-up that fails.
 */
#include "host/program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

using host::ProgramKind;

// "#" and the three-byte ELF head each stop one byte short of a signature, and the empty head has
// none of it; all of them must fall to DOS without reading past the end.
TEST(KindOfImage, ScriptsAndElfFilesAreHostProgramsAndAllElseIsDos) {
  const struct {
    std::string head;
    ProgramKind kind;
  } cases[] = {
      {"#!/bin/sh", ProgramKind::kLinux},
      {"\x7f"
       "ELF",
       ProgramKind::kLinux},
      {"MZ\x90\x00", ProgramKind::kDos},
      {"\xb4\x40\xbb\x01", ProgramKind::kDos},  // a COM image
      {"#", ProgramKind::kDos},
      {"\x7f"
       "EL",
       ProgramKind::kDos},
      {"", ProgramKind::kDos},
  };
  for (const auto& c : cases) EXPECT_EQ(host::KindOfImage(c.head), c.kind) << c.head;
}

TEST(ParseTimeLimit, WholeSecondsOnly) {
  EXPECT_EQ(host::ParseTimeLimit("1"), 1);
  EXPECT_EQ(host::ParseTimeLimit("3600"), 3600);
  EXPECT_EQ(host::ParseTimeLimit("90"), 90);  // every digit counts
  // "9999999999" has ten digits and fails on length, "0" on the minimum, and the empty text at
  // once; the others contain a character that is not a digit.
  for (const char* bad : {"", "0", "-5", "1.5", "10s", " 10", "9999999999"}) {
    EXPECT_FALSE(host::ParseTimeLimit(bad).has_value()) << bad;
  }
}

TEST(FindEmulator, TheNamedOneOrDosboxOnPath) {
  testing_support::TempDir a, b;
  const std::string tool = b.Write("dosbox", "#!/bin/sh\n");
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  const std::string other = b.Write("dosbox-x", "#!/bin/sh\n");
  ASSERT_EQ(chmod(other.c_str(), 0755), 0);
  // This file comes first on the search path but is not executable, so the search has to go on to
  // the second directory.
  a.Write("dosbox", "not executable");
  const std::string path = a.path() + ":" + b.path();
  // The expected text repeats FindEmulator's own join of directory, slash and name, so a slash at
  // the end of path() appears doubled on both sides.
  EXPECT_EQ(host::FindEmulator("", path), b.path() + "/dosbox");
  EXPECT_EQ(host::FindEmulator("dosbox-x", path), b.path() + "/dosbox-x");
  EXPECT_EQ(host::FindEmulator("/opt/emu/run", path), "/opt/emu/run");  // its start tells
  EXPECT_EQ(host::FindEmulator("", a.path()), "");
  EXPECT_EQ(host::FindEmulator("nowhere", path), "");
}

// As root: files owned by a uid that need not have an account.
class RightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the chown calls are not tried
    // without root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another uid";
    ASSERT_EQ(::mkdir((tmp.path() + "sys").c_str(), 0755), 0);
    plan.kind = ProgramKind::kDos;
    plan.name = "TVXUTIL.EXE";
    plan.path = tmp.Write("TVXUTIL.EXE", "MZ");
  }
  std::string Inst() const { return tmp.path() + "sys/"; }
  // An ASSERT in a helper returns from the helper alone; the test goes on after the failure is
  // recorded. The explicit chmod sets the exact mode, whatever the umask was when the file was
  // made.
  void Own(const std::string& path, uid_t uid, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), uid, 4321), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // Restores dos::sys after the tests below, which replace entries halfway through their bodies.
  testing_support::SyscallsGuard table;
  testing_support::TempDir tmp;
  host::ProgramPlan plan;
};

TEST_F(RightsTest, RootRunsOnlyAUtilityOfRootsOrTheOwnersThatOthersCannotWrite) {
  const struct {
    uid_t inst_owner, utility_owner;
    mode_t mode;
    std::string problem;
  } cases[] = {
      {4321, 4321, 0755, ""},
      {4321, 0, 0755, ""},
      {4321, 4321, 0775, ""},  // the board's group may write it
      {4321, 5555, 0755, "it belongs to uid 5555, neither root nor the installation's owner"},
      {0, 4321, 0755, "it belongs to uid 4321, neither root nor the installation's owner"},
      {4321, 4321, 0757, "others can write it"},
      {0, 0, 0777, "others can write it"},
  };
  // Each row resets both owners and the mode, so rows do not depend on one another.
  for (const auto& c : cases) {
    Own(Inst(), c.inst_owner, 0755);
    Own(plan.path, c.utility_owner, c.mode);
    EXPECT_EQ(host::RightsProblem(plan, Inst()), c.problem)
        << c.inst_owner << " " << c.utility_owner << " " << std::oct << c.mode;
  }
  // A run that is not root's runs it with its own rights, whoever owns it.
  dos::sys.geteuid = [] { return static_cast<uid_t>(1000); };
  // The last row left the program at mode 0777, which root would refuse; the empty answer is
  // therefore due to the uid of 1000.
  EXPECT_EQ(host::RightsProblem(plan, Inst()), "");
}

TEST_F(RightsTest, TheUtilityRunsAsTheInstallationsOwnerWithTheOwnersGroups) {
  std::string problem;
  Own(Inst(), 0, 0755);
  // An installation that root owns gives no account and no problem, which means the run's own
  // rights are kept.
  EXPECT_FALSE(host::UtilityAccount(Inst(), problem).has_value());
  EXPECT_EQ(problem, "");
  Own(Inst(), 4321, 0755);
  dos::sys.user_groups = [](uid_t uid, gid_t* gid, gid_t* groups, int* count) {
    EXPECT_EQ(uid, 4321u);
    *gid = 100;
    const gid_t all[] = {100, 20, 7};
    // The stub treats `count` as the room on entry and the number needed on return. A buffer too
    // small for three groups gets ERANGE, and the caller has to retry with more room.
    if (*count < 3) {
      *count = 3;
      return ERANGE;
    }
    std::copy(all, all + 3, groups);
    *count = 3;
    return 0;
  };
  const std::optional<host::Account> account = host::UtilityAccount(Inst(), problem);
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(problem, "");
  EXPECT_EQ(account->uid, 4321u);
  EXPECT_EQ(account->gid, 100u);
  EXPECT_EQ(account->groups, (std::vector<gid_t>{100, 20, 7}));
  // A group look-up that fails must give no account at all, not one with the uid alone.
  dos::sys.user_groups = [](uid_t, gid_t*, gid_t*, int*) { return ENOENT; };
  EXPECT_FALSE(host::UtilityAccount(Inst(), problem).has_value());
  EXPECT_EQ(problem, "the groups of its owner (uid 4321) cannot be found (" +
                         std::string(std::strerror(ENOENT)) + ")");
  dos::sys.geteuid = [] { return static_cast<uid_t>(1000); };
  EXPECT_FALSE(host::UtilityAccount(Inst(), problem).has_value());
  // `problem` still held the text of the previous call, so this also shows that UtilityAccount
  // clears it before the early return for a run that is not root's.
  EXPECT_EQ(problem, "");
}

}  // namespace
