#include "dos/surroundings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "tests/test_support.h"

namespace {

using testing_support::TempDir;

TEST(SplitWords, SplitsAtEveryCodeUpTo32) {
  using V = std::vector<std::string>;
  EXPECT_EQ(dos::SplitWords(""), V{});
  EXPECT_EQ(dos::SplitWords("  -N5 \t x\x01y "), (V{"-N5", "x", "y"}));
  EXPECT_EQ(dos::SplitWords("-N\x1f"
                            "5"),
            (V{"-N", "5"}));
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
  for (const auto& c : cases) EXPECT_EQ(dos::FullPath(c.path, "/work/"), c.full) << c.path;
}

TEST(Surroundings, CurrentDirectoryEndsInASlash) {
  TempDir dir;
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string cwd = dos::Surroundings().CurrentDir();
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(cwd, dir.path());
}

TEST(Surroundings, AnUnreadableCurrentDirectoryGivesTheRoot) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  std::string gone;
  {
    TempDir dir;
    gone = dir.path() + "gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
  }
  const std::string cwd = dos::Surroundings().CurrentDir();
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(cwd, "/");
}

// The kernel's answer for a current directory outside the process's root
// (left behind by a chroot or a mount namespace) is no path at all.
char* AnswersUnreachable(char* buf, size_t len) {
  std::snprintf(buf, len, "(unreachable)/gone");
  return buf;
}

TEST(Surroundings, ACurrentDirectoryOutsideTheRootGivesTheRoot) {
  testing_support::SyscallsGuard guard;
  dos::sys.getcwd = AnswersUnreachable;
  EXPECT_EQ(dos::Surroundings().CurrentDir(), "/");
}

TEST(Surroundings, AFailedFreeSpaceQueryGivesMinusOne) {
  EXPECT_GE(dos::Surroundings().FreeSpace(), 0);
  testing_support::FaultPlan fault(testing_support::FaultPlan::kStatvfs, 1, EIO);
  EXPECT_EQ(dos::Surroundings().FreeSpace(), -1);
}

// Free space is the blocks available to the user times their size, up to
// the largest signed 32-bit number, so that a large disk is never "too small".
struct statvfs free_space_answer;
int AnswerFreeSpace(const char*, struct statvfs* st) {
  *st = free_space_answer;
  return 0;
}

// The backup's room check takes the true figure.
TEST(Surroundings, FreeSpaceIsClampedTo2GiBLessOne) {
  const struct {
    unsigned long long available_blocks, block_size;
    std::int32_t free_space;
    std::int64_t free_bytes;
  } cases[] = {
      {0, 4096, 0, 0},
      {1280, 4096, 5'242'880, 5'242'880},
      {524'287, 4096, 2'147'479'552, 2'147'479'552},
      {524'288, 4096, 2'147'483'647, 2'147'483'648},  // 2^31 bytes
      {1ull << 20, 1ull << 20, 2'147'483'647, 1ll << 40},
      {1ull << 40, 4096, 2'147'483'647, 1ll << 52},  // 4 PiB
  };
  for (const auto& c : cases) {
    free_space_answer = {};
    free_space_answer.f_bavail = static_cast<fsblkcnt_t>(c.available_blocks);
    free_space_answer.f_bfree = free_space_answer.f_bavail;
    free_space_answer.f_frsize = static_cast<unsigned long>(c.block_size);
    free_space_answer.f_bsize = free_space_answer.f_frsize;
    testing_support::SyscallsGuard guard;
    dos::sys.statvfs = AnswerFreeSpace;
    EXPECT_EQ(dos::Surroundings().FreeSpace(), c.free_space)
        << c.available_blocks << " x " << c.block_size;
    EXPECT_EQ(dos::FreeBytes("/"), c.free_bytes) << c.available_blocks << " x " << c.block_size;
  }
}

// A pause cut short by a signal sleeps the rest, once: the finished call
// ends it, whatever errno the cut left. The stand-in sleeps not at all and
// fails any further call, so that a loop shows instead of hanging.
std::vector<long> pauses_asked;
int CutOnceThenSleeps(const timespec* pause, timespec* left) {
  pauses_asked.push_back(pause->tv_sec * 1000 + pause->tv_nsec / 1'000'000);
  if (pauses_asked.size() == 1) {
    *left = {0, 200'000'000};
    errno = EINTR;
    return -1;
  }
  if (pauses_asked.size() == 2) return 0;
  errno = EINVAL;
  return -1;
}

TEST(Surroundings, ADelayCutShortSleepsTheRestOnce) {
  testing_support::SyscallsGuard guard;
  dos::sys.nanosleep = CutOnceThenSleeps;
  pauses_asked.clear();
  dos::Surroundings().Delay(1500);
  EXPECT_EQ(pauses_asked, (std::vector<long>{1500, 200}));
}

// In a zone ten and a half hours east of UTC, without summer time, the
// date and time are UTC's moved by that much: the hour and the minute both
// tell local time from UTC, and the date does for half of each day.
TEST(Surroundings, DateAndTimeAreLocal) {
  const char* old_tz = getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ASSERT_EQ(setenv("TZ", "TVX-10:30", 1), 0);
  tzset();
  const std::time_t before = std::time(nullptr);
  const dos::DateTime t = dos::Surroundings().Now();
  const std::time_t after = std::time(nullptr);
  if (old_tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  bool matched = false;
  for (std::time_t s = before; s <= after && !matched; ++s) {
    const std::time_t shifted = s + 10 * 3600 + 30 * 60;
    std::tm utc{};
    ASSERT_NE(gmtime_r(&shifted, &utc), nullptr);
    matched = t.year == utc.tm_year + 1900 && t.month == utc.tm_mon + 1 && t.day == utc.tm_mday &&
              t.hour == utc.tm_hour && t.minute == utc.tm_min && t.second == utc.tm_sec;
  }
  EXPECT_TRUE(matched) << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":"
                       << t.minute << ":" << t.second;
}

}  // namespace
