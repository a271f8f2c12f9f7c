#include "host/child.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/test_support.h"

namespace {

using host::ProgramKind;
using V = std::vector<std::string>;

TEST(KindOfImage, ScriptsAndElfFilesAreHostProgramsAndAllElseIsDos) {
  const struct {
    std::string head;
    ProgramKind kind;
  } cases[] = {
      {"#!/bin/sh", ProgramKind::kHost},
      {"\x7f" "ELF", ProgramKind::kHost},
      {"MZ\x90\x00", ProgramKind::kDos},
      {"\xb4\x40\xbb\x01", ProgramKind::kDos},  // a COM image
      {"#", ProgramKind::kDos},
      {"\x7f" "EL", ProgramKind::kDos},
      {"", ProgramKind::kDos},
  };
  for (const auto& c : cases) EXPECT_EQ(host::KindOfImage(c.head), c.kind) << c.head;
}

TEST(MapInstallation, BelowTheCurrentDirectoryUnderDosNamesElseDriveD) {
  const struct {
    const char* cwd;
    const char* system_path;
    bool own_drive;
    const char* tvx;
  } cases[] = {
      {"/srv/bbs/", "/srv/bbs/", false, "C:\\"},
      {"/srv/bbs/", "/srv/bbs/data/", false, "C:\\DATA\\"},
      {"/srv/bbs/", "/srv/bbs/Node1/msgs.dir/", false, "C:\\NODE1\\MSGS.DIR\\"},
      {"/home/op/my bbs/", "/home/op/my bbs/sys/", false, "C:\\SYS\\"},
      {"/srv/bbs/", "/srv/other/", true, "D:\\"},
      {"/srv/bbs/", "/srv/bbsdata/", true, "D:\\"},  // a longer name, not a folder inside
      {"/srv/bbs/", "/srv/bbs/bbs data/", true, "D:\\"},
      {"/srv/bbs/", "/srv/bbs/installation/", true, "D:\\"},
      {"/srv/bbs/", "/srv/", true, "D:\\"},
      {"/", "/srv/bbs/", false, "C:\\SRV\\BBS\\"},
  };
  for (const auto& c : cases) {
    const host::DosInstallation got = host::MapInstallation(c.cwd, c.system_path);
    EXPECT_EQ(got.own_drive, c.own_drive) << c.system_path;
    EXPECT_EQ(got.tvx, c.tvx) << c.system_path;
  }
}

TEST(EmulatorConfig, HeadlessSilentFastAndTheRunInItsAutoexec) {
  const std::string conf = host::EmulatorConfig(
      {"/tmp/r x/c", "/tmp/r x/d", "/tmp/r x/out", "D:\\", "7", "TVXUTIL.EXE", "-BUILDMSGIDX"});
  for (const char* line : {"cycles=max", "nosound=true", "mpu401=none", "mididevice=none",
                           "sbtype=none", "pcspeaker=false", "fullscreen=false"}) {
    EXPECT_NE(conf.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  const std::string autoexec = conf.substr(conf.find("[autoexec]\n"));
  EXPECT_EQ(autoexec,
            "[autoexec]\n"
            "mount c \"/tmp/r x/c\"\n"
            "mount d \"/tmp/r x/d\"\n"
            "mount e \"/tmp/r x/out\"\n"
            "set TVX=D:\\\n"
            "set TASK=7\n"
            "c:\n"
            "TVXUTIL.EXE -BUILDMSGIDX > E:\\OUTPUT.TXT\n"
            "echo ended > E:\\ENDED.TXT\n"
            "exit\n");
  const std::string inside = host::EmulatorConfig(
      {"/t/c", "", "/t/out", "C:\\SYS\\", "", "TVXUTIL.EXE", "-BUILDFILEIDX"});
  EXPECT_EQ(inside.find("mount d"), std::string::npos);
  EXPECT_EQ(inside.find("TASK"), std::string::npos);
  EXPECT_NE(inside.find("\nset TVX=C:\\SYS\\\n"), std::string::npos);
}

TEST(PassesToDos, OnlyValuesThatTheShellsSetTakesAsTheyAre) {
  for (const char* v : {"1", "250", "node 7", "-N3"}) EXPECT_TRUE(host::PassesToDos(v)) << v;
  for (const char* v : {"", "a>b", "a<b", "a|b", "%PATH%", "\"7\"", "\x01", "\x1f", "\xff", "7\n"}) {
    EXPECT_FALSE(host::PassesToDos(v)) << v;
  }
}

TEST(EmulatorEnvironment, OwnHomeNoXdgHomesAndDummyDrivers) {
  const V found = {"PATH=/usr/bin", "HOME=/root", "XDG_CONFIG_HOME=/root/.config",
                   "XDG_RUNTIME_DIR=/run/user/0", "SDL_VIDEODRIVER=x11", "TVX=/srv/bbs",
                   "HOMEDIR=/x"};
  EXPECT_EQ(host::EmulatorEnvironment(found, "/tmp/r/home"),
            (V{"PATH=/usr/bin", "XDG_RUNTIME_DIR=/run/user/0", "TVX=/srv/bbs", "HOMEDIR=/x",
               "HOME=/tmp/r/home", "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"}));
}

TEST(OutputLines, SplitsAtDosAndHostLineEnds) {
  EXPECT_EQ(host::OutputLines(""), V{});
  EXPECT_EQ(host::OutputLines("\xfe one\r\ntwo\r\n"), (V{"\xfe one", "two"}));
  EXPECT_EQ(host::OutputLines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(host::OutputLines("\r\n\r\nx\ry\r\n"), (V{"", "", "x\ry"}));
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
