/*
 * Checks command-tail splitting and path expansion on fixed strings, and the directory,
 * free-space, clock and file-kind queries against the running system. Some cases bend process-wide
 * state to reach their branch: two change the working directory, and two make the statvfs call
 * fail or answer from a prepared struct through dos::sys. Such tests cannot share a process with
 * others running at the same time. The directory tests go back to the saved directory before they
 * compare results, so that a mismatch does not leave later tests elsewhere.
 */
#include "dos/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "dos/exists.h"
#include "tests/test_support.h"

namespace {

using testing_support::TempDir;

TEST(SplitWords, SplitsAtEveryCodeUpTo32) {
  using V = std::vector<std::string>;
  EXPECT_EQ(dos::SplitWords(""), V{});
  // Runs of separators yield no empty words, at the ends or between words, and a control code
  // inside "x\x01y" parts it just as a blank does.
  EXPECT_EQ(dos::SplitWords("  -N5 \t x\x01y "), (V{"-N5", "x", "y"}));
  // The literal is in two pieces because a hex escape takes every hex digit that follows: "\x1f5"
  // would be read as one escape.
  EXPECT_EQ(dos::SplitWords("-N\x1f" "5"), (V{"-N", "5"}));
  // Bytes above 127 are negative where char is signed, so a plain signed comparison with 32 would
  // take them for separators.
  EXPECT_EQ(dos::SplitWords("\xff\x80"), V{"\xff\x80"});
}

TEST(SplitWords, KeepsAWordOfThousandsOfCharacters) {
  const std::string word(10000, 'x');
  EXPECT_EQ(dos::SplitWords(" " + word + " "), std::vector<std::string>{word});
}

TEST(FullPath, ExpandsLexically) {
  const struct {
    const char* path;
    const char* full;
  } cases[] = {
      {"/bbs/data/", "/bbs/data/"},
      {"data/", "/work/data/"},
      {"/bbs/../data/", "/data/"},
      {"/../../x/", "/x/"},
      {"./a/./b/", "/work/a/b/"},
      {"//bbs///data/", "/bbs/data/"},
      {"/bbs/data /", "/bbs/data /"},
      {"/", "/"},
      {"../", "/"},
      {"/bbs/CONFIG.TVX", "/bbs/CONFIG.TVX"},
  };
  // The relative rows are resolved under "/work/": "../" becomes "/work/../" and so "/". Climbing
  // above the root stays at the root, and the blank in "/bbs/data /" is part of the name.
  for (const auto& c : cases) EXPECT_EQ(dos::FullPath(c.path, "/work/"), c.full) << c.path;
}

TEST(Host, CurrentDirectoryEndsInASlash) {
  TempDir dir;
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string cwd = dos::Host().CurrentDir();
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(cwd, dir.path());
}

TEST(Host, AnUnreadableCurrentDirectoryGivesTheRoot) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  std::string gone;
  {
    // Leaving this block destroys the TempDir while the process still stands in its subdirectory.
    // The test relies on that removing the directory, which leaves getcwd with no path to report.
    TempDir dir;
    gone = dir.path() + "gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
  }
  const std::string cwd = dos::Host().CurrentDir();
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(cwd, "/");
}

TEST(Host, AFailedFreeSpaceQueryGivesMinusOne) {
  // Querying once before the fault is planned shows that the -1 below comes from the fault and not
  // from the file system.
  EXPECT_GE(dos::Host().FreeSpace(), 0);
  testing_support::FaultPlan fault(testing_support::FaultPlan::kStatvfs, 1, EIO);
  EXPECT_EQ(dos::Host().FreeSpace(), -1);
}

// Free space is the blocks available to the user times their size, up to
// the largest signed 32-bit number, so that a large disk is never "too small".
struct statvfs free_space_answer;
// Replaces the system call; the answer comes from the global because the call's signature has no
// room for test data.
int AnswerFreeSpace(const char*, struct statvfs* st) {
  *st = free_space_answer;
  return 0;
}

// The rows straddle the limit: 524,287 blocks of 4096 bytes stay exact at 2,147,479,552, and one
// block more gives 2^31, which no longer fits. The products 2^40 and 2^52 have 32 zero low bits,
// so cutting them to 32 bits before clamping would report 0.
TEST(Host, FreeSpaceIsClampedTo2GiBLessOne) {
  const struct {
    unsigned long long available_blocks, block_size;
    std::int32_t free_space;
  } cases[] = {
      {0, 4096, 0},
      {1280, 4096, 5'242'880},
      {524'287, 4096, 2'147'479'552},
      {524'288, 4096, 2'147'483'647},  // 2^31 bytes
      {1ull << 20, 1ull << 20, 2'147'483'647},
      {1ull << 40, 4096, 2'147'483'647},  // 4 PiB
  };
  for (const auto& c : cases) {
    free_space_answer = {};
    free_space_answer.f_bavail = static_cast<fsblkcnt_t>(c.available_blocks);
    free_space_answer.f_bfree = free_space_answer.f_bavail;
    free_space_answer.f_frsize = static_cast<unsigned long>(c.block_size);
    free_space_answer.f_bsize = free_space_answer.f_frsize;
    testing_support::SyscallsGuard guard;
    dos::sys.statvfs = AnswerFreeSpace;
    const std::int32_t got = dos::Host().FreeSpace();
    EXPECT_EQ(got, c.free_space) << c.available_blocks << " x " << c.block_size;
  }
}

TEST(Host, DateAndTimeAreLocal) {
  // struct tm counts years from 1900 and months from 0; these bounds hold only if both have been
  // converted.
  const dos::DateTime t = dos::Host().Now();
  EXPECT_GE(t.year, 2020);
  EXPECT_GE(t.month, 1);
  EXPECT_LE(t.month, 12);
}

TEST(FileExists, IsTrueOnlyForRegularFiles) {
  TempDir dir;
  const std::string file = dir.Write("FILES.TVX", "x");
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  ASSERT_EQ(symlink(file.c_str(), (dir.path() + "link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir.path() + "dangling").c_str()), 0);
  // A FIFO opened for reading normally blocks until a writer comes, so a check that opened the
  // file could hang here.
  ASSERT_EQ(mkfifo((dir.path() + "fifo").c_str(), 0644), 0);
  EXPECT_TRUE(dos::FileExists(file));
  EXPECT_TRUE(dos::FileExists(dir.path() + "link"));
  EXPECT_FALSE(dos::FileExists(""));
  EXPECT_FALSE(dos::FileExists(dir.path()));
  EXPECT_FALSE(dos::FileExists("/"));
  EXPECT_FALSE(dos::FileExists(dir.path() + "dangling"));
  EXPECT_FALSE(dos::FileExists(dir.path() + "fifo"));
  EXPECT_FALSE(dos::FileExists("/dev/null"));
  EXPECT_FALSE(dos::FileExists(dir.path() + "missing"));
  EXPECT_FALSE(dos::IsPhantomDrive('B'));
}

TEST(EntryStatus, TellsAMissingEntryFromAMissingDirectory) {
  TempDir dir;
  dir.Write("CONFIG.TVX", "x");
  ASSERT_EQ(mkdir((dir.path() + "sub").c_str(), 0755), 0);
  EXPECT_EQ(dos::EntryStatus(dir.path() + "CONFIG.TVX"), dos::kOk);
  EXPECT_EQ(dos::EntryStatus(dir.path() + "sub"), dos::kOk);
  EXPECT_EQ(dos::EntryStatus(dir.path() + "CONFIG.7"), dos::kFileNotFound);
  EXPECT_EQ(dos::EntryStatus(dir.path() + "nodir/CONFIG.7"), dos::kPathNotFound);
  // A regular file used as a directory counts as a missing path, not a missing file.
  EXPECT_EQ(dos::EntryStatus(dir.path() + "CONFIG.TVX/CONFIG.7"), dos::kPathNotFound);
  // One name of 5000 characters is beyond what file systems accept, and that failure too is
  // reported as a path error, although the directory it would lie in exists.
  EXPECT_EQ(dos::EntryStatus(std::string(5000, 'a')), dos::kPathNotFound);
}

}  // namespace
