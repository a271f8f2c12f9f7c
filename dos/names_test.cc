/*
 * Checks name resolution against real files in a temporary directory, and the name and path rules
 * against tables of cases. Tests that write two spellings of one name need a file system that
 * keeps case apart.
 */
#include "dos/names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/test_support.h"

namespace {

using testing_support::FaultPlan;
using testing_support::TempDir;

TEST(ResolveName, PrefersTheExactSpelling) {
  TempDir dir;
  dir.Write("config.tvx", "a");
  dir.Write("CONFIG.TVX", "b");
  EXPECT_EQ(dos::ResolveName(dir.path(), "CONFIG.TVX"), dir.path() + "CONFIG.TVX");
}

TEST(ResolveName, TakesTheFirstCaseInsensitiveMatchInByteOrder) {
  TempDir dir;
  dir.Write("config.tvx", "a");
  dir.Write("Config.Tvx", "b");
  // This name would come first in byte order, but it is one character longer than the one asked
  // for and so is no match.
  dir.Write("CONFIG.TVXX", "c");
  EXPECT_EQ(dos::ResolveName(dir.path(), "CONFIG.TVX"), dir.path() + "Config.Tvx");
}

TEST(ResolveName, FallsBackToTheExactSpellingWhenNothingMatches) {
  TempDir dir;
  dir.Write("CONFIG.7", "a");
  EXPECT_EQ(dos::ResolveName(dir.path(), "errors.log"), dir.path() + "errors.log");
  EXPECT_EQ(dos::ResolveName(dir.path() + "missing/", "X"), dir.path() + "missing/X");
}

TEST(ResolveName, ADirectoryThatCannotBeReadToItsEndGivesTheExactSpelling) {
  TempDir dir;
  dir.Write("messages.tvx", "m");
  const int before = testing_support::OpenDescriptors();
  for (const auto call : {FaultPlan::kOpendir, FaultPlan::kReaddir}) {
    // A match in another case exists throughout, so getting the exact spelling back shows that the
    // failed call, not a missing file, decided the result.
    FaultPlan fault(call, 1, EIO, true);
    EXPECT_EQ(dos::ResolveName(dir.path(), "MESSAGES.TVX"), dir.path() + "MESSAGES.TVX");
    EXPECT_TRUE(fault.fired());
  }
  // An equal count shows that the directory is closed again even when reading it fails.
  EXPECT_EQ(testing_support::OpenDescriptors(), before);
  // The fault ended with its scope in the loop, and the same lookup now finds the file.
  EXPECT_EQ(dos::ResolveName(dir.path(), "MESSAGES.TVX"), dir.path() + "messages.tvx");
}

TEST(ResolveName, FoldsOnlyAsciiLetters) {
  TempDir dir;
  dir.Write("\x81.TVX", "a");  // not the same name as its capital
  EXPECT_EQ(dos::ResolveName(dir.path(), "\x9A.TVX"), dir.path() + "\x9A.TVX");
}

TEST(ResolveName, LooksInTheCurrentDirectoryForABareName) {
  TempDir dir;
  dir.Write("tvxutil.exe", "a");
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string found = dos::ResolveName("", "TVXUTIL.EXE");
  // The working directory belongs to the whole process, so it is put back before the result is
  // compared and before later tests run.
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(found, "tvxutil.exe");
}

TEST(IsDosName, EightDotThreeOfCharactersTheShellLeavesAlone) {
  for (const char* name :
       {"SYS", "sys", "TOLVEX12", "A.B", "DATA.TVX", "NODE-1", "A_B.{1}", "X$", "AZaz09.Zz9"}) {
    EXPECT_TRUE(dos::IsDosName(name)) << name;
  }
  // Among the limits crossed: TOLVEX120 has nine characters before the dot, A.BCDE has four after
  // it, and ".A" has no base at all.
  for (const char* name : {"", "TOLVEX120", "A.", ".A", "A.BCDE", "A.B.C", "MY BBS", "50%", "A>B",
                           "A|B", "LONGNA~1", "\xe9t\xe9", "a+b", "a;b"}) {
    EXPECT_FALSE(dos::IsDosName(name)) << name;
  }
}

TEST(PathParts, NamesBetweenSlashesWithoutEmptyOnes) {
  const struct {
    const char* path;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"/srv//bbs/", {"srv", "bbs"}},
      {"a/./../b", {"a", ".", "..", "b"}},
      {"name", {"name"}},
  };
  // The parts are compared by content and order; c.path is printed to tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(dos::PathParts(c.path), c.parts) << c.path;
}

}  // namespace
