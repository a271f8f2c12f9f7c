#include "host/program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/test_support.h"

namespace {

using host::ProgramKind;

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
  a.Write("dosbox", "not executable");
  const std::string path = a.path() + ":" + b.path();
  EXPECT_EQ(host::FindEmulator("", path), b.path() + "/dosbox");
  EXPECT_EQ(host::FindEmulator("dosbox-x", path), b.path() + "/dosbox-x");
  EXPECT_EQ(host::FindEmulator("/opt/emu/run", path), "/opt/emu/run");  // its start tells
  EXPECT_EQ(host::FindEmulator("", a.path()), "");
  EXPECT_EQ(host::FindEmulator("nowhere", path), "");
}

}  // namespace
