#include "host/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/test_support.h"

namespace {

using testing_support::FaultPlan;
using testing_support::TempDir;

TEST(CopyToNewFile, CopiesAndNeverOverwrites) {
  TempDir dir;
  const std::string data(3 * 1024 * 1024 + 17, 'm');
  const std::string from = dir.Write("MESSAGES.TVX", data);
  ASSERT_EQ(host::CopyToNewFile(from, dir.path() + "copy"), dos::kOk);
  EXPECT_TRUE(dir.Read("copy") == data);
  bool same = false;
  ASSERT_EQ(host::CompareFiles(from, dir.path() + "copy", same), dos::kOk);
  EXPECT_TRUE(same);
  dir.Write("other", "keep");
  EXPECT_NE(host::CopyToNewFile(from, dir.path() + "other"), dos::kOk);
  EXPECT_EQ(dir.Read("other"), "keep");
}

TEST(CopyToNewFile, AFailedCopyLeavesNoPartialFile) {
  TempDir dir;
  const std::string from = dir.Write("MESSAGES.TVX", std::string(3 << 20, 'm'));
  {
    FaultPlan fault(FaultPlan::kWrite, 2, ENOSPC);
    EXPECT_EQ(host::CopyToNewFile(from, dir.path() + "copy"), dos::kShortWrite);
  }
  EXPECT_NE(access((dir.path() + "copy").c_str(), F_OK), 0);
  {
    FaultPlan fault(FaultPlan::kFdatasync, 1, EIO);
    EXPECT_EQ(host::CopyToNewFile(from, dir.path() + "copy"), dos::kGeneralFailure);
  }
  EXPECT_NE(access((dir.path() + "copy").c_str(), F_OK), 0);
}

TEST(CompareFiles, TellsAnyDifference) {
  TempDir dir;
  const std::string a = dir.Write("a", std::string(2 << 20, 'x'));
  std::string changed(2 << 20, 'x');
  changed[(1 << 20) + 5] = 'y';
  const struct {
    std::string other;
    bool same;
  } cases[] = {{std::string(2 << 20, 'x'), true}, {changed, false},
               {std::string((2 << 20) - 1, 'x'), false}, {"", false}};
  for (const auto& c : cases) {
    const std::string b = dir.Write("b", c.other);
    bool same = !c.same;
    ASSERT_EQ(host::CompareFiles(a, b, same), dos::kOk);
    EXPECT_EQ(same, c.same) << c.other.size();
  }
}

TEST(MakeDirectory, ADirectoryThatCannotBeMadeGivesItsCode) {
  const struct {
    int err;
    dos::Code code;
  } cases[] = {{EROFS, dos::kWriteProtected}, {ENOSPC, dos::kShortWrite}, {EACCES, dos::kAccessDenied}};
  for (const auto& c : cases) {
    TempDir dir;
    FaultPlan fault(FaultPlan::kMkdir, 1, c.err, true);
    std::vector<std::string> made;
    EXPECT_EQ(host::MakeDirectory(dir.path() + "backup/", made), c.code) << c.err;
    EXPECT_TRUE(made.empty());
    struct stat st;
    EXPECT_NE(stat((dir.path() + "backup").c_str(), &st), 0);
  }
}

TEST(MakeDirectory, MakesMissingParentsTellsWhichAndRefusesAFile) {
  TempDir dir;
  std::vector<std::string> made;
  EXPECT_EQ(host::MakeDirectory(dir.path() + "a/b/c/", made), dos::kOk);
  EXPECT_EQ(made, (std::vector<std::string>{dir.path() + "a", dir.path() + "a/b",
                                            dir.path() + "a/b/c"}));
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  made.clear();
  EXPECT_EQ(host::MakeDirectory(dir.path() + "a/b/c/", made), dos::kOk);
  EXPECT_TRUE(made.empty());
  dir.Write("file", "x");
  EXPECT_NE(host::MakeDirectory(dir.path() + "file/", made), dos::kOk);
  EXPECT_TRUE(made.empty());
  EXPECT_TRUE(host::DirectoryWritable(dir.path()));
  EXPECT_GT(host::FreeBytes(dir.path()), 0);
  EXPECT_EQ(host::FileBytes(dir.path() + "file"), 1);
  EXPECT_EQ(host::FileBytes(dir.path() + "missing"), -1);
}

TEST(CopyToNewFile, KeepsThePermissionBitsWhateverTheUmask) {
  TempDir dir;
  const mode_t old_mask = umask(077);
  for (mode_t bits : {0444, 0640, 0755, 0600}) {
    const std::string from = dir.Write("FILES.TVX", "f");
    ASSERT_EQ(chmod(from.c_str(), bits), 0);
    unlink((dir.path() + "copy").c_str());
    ASSERT_EQ(host::CopyToNewFile(from, dir.path() + "copy"), dos::kOk);
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, bits);
    unlink(from.c_str());
  }
  umask(old_mask);
}

TEST(CopyToNewFile, DropsTheCopysCachedPagesAndFailsWhenItCannot) {
  TempDir dir;
  const std::string from = dir.Write("MESSAGES.TVX", std::string(1 << 16, 'm'));
  FaultPlan fault(FaultPlan::kFadvise, 1, EIO);
  EXPECT_EQ(host::CopyToNewFile(from, dir.path() + "copy"), dos::kGeneralFailure);
  EXPECT_TRUE(fault.fired());
  EXPECT_NE(access((dir.path() + "copy").c_str(), F_OK), 0);
}

TEST(SyncDirectory, FlushesADirectoryAndReportsAFailure) {
  TempDir dir;
  EXPECT_EQ(host::SyncDirectory(dir.path()), dos::kOk);
  EXPECT_EQ(host::SyncDirectory(dir.path() + "missing"), dos::kFileNotFound);
  FaultPlan fault(FaultPlan::kFsync, 1, EIO);
  EXPECT_EQ(host::SyncDirectory(dir.path()), dos::kGeneralFailure);
}

}  // namespace
