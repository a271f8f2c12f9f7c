/*
 * Checks the existence tests on real entries made in a temporary directory: what counts as a file,
 * names with a colon, and the split between codes 2 and 3.
 */
#include "dos/exists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/test_support.h"

namespace {

using testing_support::TempDir;

TEST(FileExists, IsTrueOnlyForRegularFiles) {
  TempDir dir;
  const std::string file = dir.Write("FILES.TVX", "x");
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  ASSERT_EQ(symlink(file.c_str(), (dir.path() + "link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir.path() + "dangling").c_str()), 0);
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
}

// No drive letters on Linux: a name whose second character is ':' is a name
// like any other (TVX=/:board/ and relative names alike).
TEST(FileExists, ANameWithAColonSecondIsAnOrdinaryName) {
  TempDir dir;
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  // The name must begin with "c:", so it has to be relative to the current directory; the old one
  // is set again at the end for later tests.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  dir.Write("c:FILES.TVX", "x");
  EXPECT_TRUE(dos::FileExists("c:FILES.TVX"));
  EXPECT_FALSE(dos::FileExists("c:CONFIG.TVX"));
  ASSERT_EQ(chdir(here), 0);
}

TEST(EntryStatus, TellsAMissingEntryFromAMissingDirectory) {
  TempDir dir;
  dir.Write("CONFIG.TVX", "x");
  ASSERT_EQ(mkdir((dir.path() + "sub").c_str(), 0755), 0);
  EXPECT_EQ(dos::EntryStatus(dir.path() + "CONFIG.TVX"), dos::kOk);
  EXPECT_EQ(dos::EntryStatus(dir.path() + "sub"), dos::kOk);
  EXPECT_EQ(dos::EntryStatus(dir.path() + "CONFIG.7"), dos::kFileNotFound);
  EXPECT_EQ(dos::EntryStatus(dir.path() + "nodir/CONFIG.7"), dos::kPathNotFound);
  // A file stands where a directory should: lstat fails with ENOTDIR, which is code 3 at once.
  EXPECT_EQ(dos::EntryStatus(dir.path() + "CONFIG.TVX/CONFIG.7"), dos::kPathNotFound);
  // Too long for the host, which says ENAMETOOLONG; a failure other than ENOENT is code 3 too.
  EXPECT_EQ(dos::EntryStatus(std::string(5000, 'a')), dos::kPathNotFound);
}

}  // namespace
