/*
 * Tests the judging functions with made-up values and RunFolder on real directories, in a scratch
 * TMPDIR that a fake host supplies. LeftOver and GonePid set up what earlier runs would have left;
 * a test then constructs a folder and looks at the disk. Inner scopes end the folder's life early,
 * so that the lines after them see what the destructor did.
 */
#include "host/run_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

using V = std::vector<std::string>;

bool Exists(const std::string& path) {
  struct stat st;
  // lstat, so that a link counts as present by itself, whatever its target.
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(UnsafeTemporaryDirectory, AnotherUsersOrOneOthersCanRenameInIsNotUsed) {
  // The asking user is 1000. 01770 passes because the sticky bit covers the group's write right,
  // 0702 fails on the write right of others alone, and uid 2000 fails even with 01777, since the
  // owner is judged first.
  const struct {
    uid_t owner;
    mode_t mode;
    bool safe;
  } cases[] = {
      {1000, S_IFDIR | 0700, true},  {0, S_IFDIR | 01777, true},    {1000, S_IFDIR | 0755, true},
      {1000, S_IFDIR | 01770, true}, {1000, S_IFDIR | 0777, false}, {1000, S_IFDIR | 0770, false},
      {1000, S_IFDIR | 0702, false}, {2000, S_IFDIR | 0700, false}, {2000, S_IFDIR | 01777, false},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_uid = c.owner;
    st.st_mode = c.mode;
    EXPECT_EQ(host::UnsafeTemporaryDirectory(st, 1000).empty(), c.safe)
        << c.owner << " " << std::oct << c.mode;
  }
}

TEST(IsRunFolderName, ThePrefixAndSixCharacters) {
  for (const char* name : {"tvxconv-a1B2c3", "tvxconv-XXXXXX"}) {
    EXPECT_TRUE(host::IsRunFolderName(name)) << name;
  }
  // "xtvxconv-abcde" has the right length of 14 and fails only on its start; "tvxconv-abc" and
  // "tvxconv-abcdefg" have the right start and fail on length.
  for (const char* name : {"tvxconv-abc", "tvxconv-abcdefg", "xtvxconv-abcde", "tvxconv", ""}) {
    EXPECT_FALSE(host::IsRunFolderName(name)) << name;
  }
}

class RunFolderTest : public ::testing::Test {
 protected:
  // The path's closing slash is dropped, because the constructor puts its own between base and
  // name; the expected paths below would not match a doubled one.
  RunFolderTest() { host.variables["TMPDIR"] = tmp.path().substr(0, tmp.path().size() - 1); }

  // A directory of the run's naming whose record names `pid` (none: 0).
  std::string LeftOver(const std::string& name, pid_t pid) {
    const std::string dir = tmp.path() + name;
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(::mkdir((dir + "/out").c_str(), 0700), 0);
    testing_support::WriteFile(dir + "/out/OUTPUT.TXT", "left");
    // A cleanup that followed this link would leave the directory for the root of the file system.
    EXPECT_EQ(::symlink("/", (dir + "/c").c_str()), 0);
    if (pid != 0)
      testing_support::WriteFile(dir + "/" + host::kPidRecord, std::to_string(pid) + "\n");
    return dir;
  }

  testing_support::TempDir tmp;
  testing_support::FakeHost host;
};

pid_t GonePid() {
  // The child leaves by _exit, so none of the test program's exit handlers run in it. The wait
  // matters: an unreaped child still answers signal 0 and would pass for a live run.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(RunFolderTest, ItIsMadeWithItsRecordAndTakenAwayWhole) {
  std::string path;
  {
    host::RunFolder folder(host, false);
    ASSERT_TRUE(folder.made());
    path = folder.path();
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(path.rfind(tmp.path() + "tvxconv-", 0), 0u) << path;
    EXPECT_EQ(testing_support::ReadFile(path + host::kPidRecord),
              std::to_string(::getpid()) + "\n");
    ASSERT_TRUE(folder.MakeDir("out"));
    ASSERT_TRUE(folder.Write("out/A.TXT", "abc"));
    EXPECT_FALSE(folder.Write("out/A.TXT", "again"));  // never over what is there
    ASSERT_TRUE(folder.Link(tmp.path(), "c"));
    EXPECT_EQ(folder.Read("out/A.TXT", 10), "abc");
    EXPECT_EQ(folder.SizeOf("out/A.TXT"), 3);
    EXPECT_TRUE(folder.Exists("c"));
    EXPECT_EQ(folder.Read("c", 10), std::nullopt);  // a link is not followed
    EXPECT_EQ(host.notices, V{});
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists(tmp.path()));  // the link's target stays
}

TEST_F(RunFolderTest, ADirectorySwappedForALinkIsNotFollowedAndWhatItNamesStays) {
  testing_support::TempDir victim;
  victim.Write("precious", "keep");
  std::string path;
  {
    host::RunFolder folder(host, false);
    ASSERT_TRUE(folder.made());
    path = folder.path().substr(0, folder.path().size() - 1);
    ASSERT_TRUE(folder.Write("dosbox.conf", "x"));
    // The swap: the folder's directory moves away and a link to the victim takes its name. The
    // folder's descriptor follows the moved directory, so both the write and the later emptying
    // should happen there.
    ASSERT_EQ(::rename(path.c_str(), (tmp.path() + "moved").c_str()), 0);
    ASSERT_EQ(::symlink(victim.path().c_str(), path.c_str()), 0);
    EXPECT_TRUE(folder.Write("new", "y"));  // into its own, not the link's target
  }
  EXPECT_EQ(victim.Read("precious"), "keep");
  EXPECT_FALSE(Exists(victim.path() + "new"));
  EXPECT_TRUE(Exists(path));                               // the link is not the run's
  // Only the contents go: the old name now leads to the link, whose identity differs, so the
  // emptied directory stays as "moved".
  EXPECT_FALSE(Exists(tmp.path() + "moved/dosbox.conf"));  // its own was emptied
  EXPECT_FALSE(Exists(tmp.path() + "moved/new"));
}

TEST_F(RunFolderTest, WhatADeadRunLeftIsTakenAwayAndALiveOnesOrAStrangersStays) {
  const std::string dead = LeftOver("tvxconv-dead01", GonePid());
  // The parent is sure to be running and is not this process, so it is the signal probe that
  // spares the directory, not the exception for the own pid.
  const std::string live = LeftOver("tvxconv-live01", ::getppid());
  // With no record RecordedPid gives 0, which is not taken as proof that the run is dead.
  const std::string unrecorded = LeftOver("tvxconv-none01", 0);
  const std::string other = LeftOver("tvxconv-dead-other", GonePid());  // not of its naming
  testing_support::TempDir outside;
  outside.Write("f", "keep");
  // This name has the right form, 14 characters with the prefix, so only the look at the entry's
  // type keeps the sweep from it.
  ASSERT_EQ(::symlink(outside.path().c_str(), (tmp.path() + "tvxconv-link01").c_str()), 0);
  {
    host::RunFolder folder(host, false);
    ASSERT_TRUE(folder.made());
  }
  EXPECT_FALSE(Exists(dead));
  EXPECT_TRUE(Exists(live + "/out/OUTPUT.TXT"));
  EXPECT_TRUE(Exists(unrecorded + "/out/OUTPUT.TXT"));
  EXPECT_TRUE(Exists(other + "/out/OUTPUT.TXT"));
  EXPECT_EQ(outside.Read("f"), "keep");
  EXPECT_TRUE(Exists(tmp.path() + "tvxconv-link01"));
}

TEST_F(RunFolderTest, ATmpdirOthersCanWriteWithoutTheStickyBitIsToldAndTmpUsed) {
  // The owner is still right here, so the refusal can come only from the write rights without a
  // sticky bit.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  host::RunFolder folder(host, false);
  ASSERT_TRUE(folder.made());
  EXPECT_EQ(folder.path().rfind("/tmp/tvxconv-", 0), 0u) << folder.path();
  EXPECT_EQ(host.notices,
            V{"TMPDIR " + host.variables["TMPDIR"] +
              " is not used for the DOS emulator's directory: others can write it and it has no "
              "sticky bit; /tmp is used instead"});
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  // A fresh host starts with no notices, so the empty list expected below speaks for the second
  // folder alone.
  testing_support::FakeHost again;
  again.variables = host.variables;
  host::RunFolder sticky(again, false);
  EXPECT_EQ(sticky.path().rfind(tmp.path() + "tvxconv-", 0), 0u) << sticky.path();
  EXPECT_EQ(again.notices, V{});
  // The scratch directory gets its private mode back while both folders still exist; their
  // destructors run after this.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
}

TEST_F(RunFolderTest, ForAnotherUserATmpdirOthersCannotReachIsToldAndTmpUsed) {
  // The test's own directory is 0700: the board's account could not go
  // through it to the emulator's.
  host::RunFolder folder(host, true);
  ASSERT_TRUE(folder.made());
  EXPECT_EQ(folder.path().rfind("/tmp/tvxconv-", 0), 0u) << folder.path();
  EXPECT_EQ(host.notices, V{"TMPDIR " + host.variables["TMPDIR"] +
                            " is not used for the DOS emulator's directory: the installation's "
                            "owner, who runs the emulator, cannot reach it; /tmp is used instead"});
  // 0711 adds the search right for others. Every directory above the scratch one needs that right
  // too, since OthersCanReach checks them on the way down.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  testing_support::FakeHost again;
  again.variables = host.variables;
  host::RunFolder reached(again, true);
  EXPECT_EQ(reached.path().rfind(tmp.path() + "tvxconv-", 0), 0u) << reached.path();
  EXPECT_EQ(again.notices, V{});
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
}

}  // namespace
