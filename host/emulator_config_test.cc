/*
 * Checks the text handed to the DOS emulator and the decisions behind it: where the installation
 * appears as a DOS path, the configuration, the batch file that runs the program, and the child's
 * environment. One EmulatorRun value feeds both EmulatorConfig and RunBatch, and its empty or
 * false fields drop whole lines from their output. Most expectations compare complete strings, so
 * a changed order or line ending fails too. Only the case-twin test touches the disk.
 */
#include "host/emulator_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

using V = std::vector<std::string>;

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
      // With an 8.3 name its files' paths must stay within 81 characters.
      {"/b/", "/b/dir00001/dir00002/dir00003/dir00004/dir00005/dir00006/dir00007/ab/", false,
       "C:\\DIR00001\\DIR00002\\DIR00003\\DIR00004\\DIR00005\\DIR00006\\DIR00007\\AB\\"},
      {"/b/", "/b/dir00001/dir00002/dir00003/dir00004/dir00005/dir00006/dir00007/abc/", true,
       "D:\\"},
  };
  for (const auto& c : cases) {
    const host::DosInstallation got = host::MapInstallation(c.cwd, c.system_path);
    EXPECT_EQ(got.own_drive, c.own_drive) << c.system_path;
    EXPECT_EQ(got.tvx, c.tvx) << c.system_path;
  }
}

TEST(EmulatorConfig, HeadlessSilentOnTheRecompilingCoreAtFixedCyclesAndTheRunInItsAutoexec) {
  const std::string conf = host::EmulatorConfig(
      {"/tmp/r/c", "/tmp/r/d", "/tmp/r/out", "D:\\", "7", "TVXUTIL.EXE", {"-BUILDMSGIDX"}});
  for (const char* line :
       {"core=dynamic", "cycles=fixed 60000", "priority=normal,normal", "nosound=true",
        "mpu401=none", "mididevice=none", "sbtype=none", "pcspeaker=false", "fullscreen=false"}) {
    // The newlines on both sides make this match a whole line, not part of a longer setting.
    EXPECT_NE(conf.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
  // Runs to the end of the text, so the comparison also proves that no section follows the
  // autoexec.
  const std::string autoexec = conf.substr(conf.find("[autoexec]\n"));
  EXPECT_EQ(autoexec,
            "[autoexec]\n"
            "@echo off\n"
            "mount c \"/tmp/r/c\"\n"
            "mount d \"/tmp/r/d\"\n"
            "mount e \"/tmp/r/out\"\n"
            "set TVX=D:\\\n"
            "set TASK=7\n"
            "c:\n"
            "E:\\RUN.BAT\n"
            "exit\n");
  // An empty folder for D and an empty node leave out their lines altogether, instead of mounting
  // or setting nothing.
  const std::string inside = host::EmulatorConfig(
      {"/t/c", "", "/t/out", "C:\\SYS\\", "", "TVXUTIL.EXE", {"-BUILDFILEIDX"}});
  EXPECT_EQ(inside.find("mount d"), std::string::npos);
  EXPECT_EQ(inside.find("TASK"), std::string::npos);
  EXPECT_NE(inside.find("\nset TVX=C:\\SYS\\\n"), std::string::npos);
}

TEST(RunBatch, EachRunOnAClearScreenThenItsLevelItsEndAndItsScreenInItsOwnFolder) {
  host::EmulatorRun run{
      "/t/c", "", "/t/out", "C:\\", "", "TVXUTIL.EXE", {"-BUILDMSGIDX", "-BUILDFILEIDX"}};
  // "if errorlevel N" holds for N and above, so the rising order leaves the exact level: a program
  // ending with 3 passes the tests for 1, 2 and 3, and the last one stands. The first line clears
  // what the run before left.
  std::string ladder = "set TVXLEVEL=0\r\n";
  for (int level = 1; level <= 255; ++level) {
    ladder += "if errorlevel " + std::to_string(level) + " set TVXLEVEL=" + std::to_string(level) +
              "\r\n";
  }
  // LEVEL.TXT comes before ENDED.TXT because the watcher takes the end mark as proof that the run
  // is over and then reads the level.
  const auto steps = [&](const std::string& tail, const std::string& n, bool screen) {
    return "cls\r\nTVXUTIL.EXE " + tail + " > E:\\" + n + "\\OUTPUT.TXT\r\n" + ladder +
           "echo %TVXLEVEL% > E:\\" + n + "\\LEVEL.TXT\r\necho ended > E:\\" + n +
           "\\ENDED.TXT\r\n" + (screen ? "E:\\SCREEN.COM E:\\" + n + "\\SCREEN.TXT\r\n" : "");
  };
  EXPECT_EQ(host::RunBatch(run), "@echo off\r\n" + steps("-BUILDMSGIDX", "1", false) +
                                     steps("-BUILDFILEIDX", "2", false) + "exit\r\n");
  run.screen = true;
  run.tails.pop_back();
  EXPECT_EQ(host::RunBatch(run), "@echo off\r\n" + steps("-BUILDMSGIDX", "1", true) + "exit\r\n");
}

TEST(RunBatch, WithTheBridgeEachRunMarkedAtItsBeginAndItsEndElseTheRunsAsWithout) {
  host::EmulatorRun run{
      "/t/c", "", "/t/out", "C:\\", "", "TVXUTIL.EXE", {"-BUILDMSGIDX", "-BUILDFILEIDX"}};
  run.screen = true;
  // Taken before the token is set: a token that is not empty is what turns the bridge on.
  const std::string plain = host::RunBatch(run);
  run.token = "0f1e";
  std::string ladder = "set TVXLEVEL=0\r\n";
  for (int level = 1; level <= 255; ++level) {
    ladder += "if errorlevel " + std::to_string(level) + " set TVXLEVEL=" + std::to_string(level) +
              "\r\n";
  }
  // The output is not redirected here, as it goes through the bridge. The level is stored before
  // BRIDGE.COM /E runs, since that program sets an errorlevel of its own.
  const auto bridged = [&](const std::string& begin, const std::string& tail,
                           const std::string& n) {
    return begin + "TVXUTIL.EXE " + tail + "\r\n" + ladder + "echo %TVXLEVEL% > E:\\" + n +
           "\\LEVEL.TXT\r\nE:\\BRIDGE.COM /E\r\necho ended > E:\\" + n + "\\ENDED.TXT\r\n";
  };
  // The first BRIDGE.COM call carries the token and decides the path: an errorlevel of 1 or more
  // jumps to the plain runs. The exit before that label keeps bridged runs from being repeated.
  EXPECT_EQ(host::RunBatch(run),
            "@echo off\r\ncls\r\nE:\\BRIDGE.COM 0f1e\r\nif errorlevel 1 goto plain\r\n" +
                bridged("", "-BUILDMSGIDX", "1") +
                bridged("cls\r\nE:\\BRIDGE.COM\r\n", "-BUILDFILEIDX", "2") + "exit\r\n:plain\r\n" +
                plain.substr(std::string("@echo off\r\n").size()));
}

TEST(EmulatorConfig, TheBridgesSerialLineWhenThereIsOne) {
  host::EmulatorRun run{"/t/c", "", "/t/out", "C:\\", "", "TVXUTIL.EXE", {"-BUILDMSGIDX"}};
  EXPECT_EQ(host::EmulatorConfig(run).find("[serial]"), std::string::npos);
  run.serial = "nullmodem server:127.0.0.1 port:4242 transparent:1";
  EXPECT_NE(host::EmulatorConfig(run).find(
                "\n[serial]\nserial1=nullmodem server:127.0.0.1 port:4242 transparent:1\n"),
            std::string::npos);
}

TEST(PassesToConfig, AbsolutePathsOfPlainBytesOnly) {
  for (const char* p : {"/tmp", "/var/tmp/run-1", "/srv/a.b_c+d"}) {
    EXPECT_TRUE(host::PassesToConfig(p)) << p;
  }
  // A newline would begin a configuration line of its own, and a quote would close the quoted
  // mount path early.
  for (const char* p : {"", "tmp", "/tmp/a\nmount x", "/tmp/\"q", "/tmp/50%", "/tmp/a b",
                        "/tmp/a;b", "/tmp/\xe9"}) {
    EXPECT_FALSE(host::PassesToConfig(p)) << p;
  }
}

// Names that differ only in case are one name to DOS. The test needs a file system that tells them
// apart.
TEST(CaseTwinOnTheWay, ANeighbourThatDiffersOnlyInCase) {
  testing_support::TempDir top;
  ASSERT_EQ(mkdir((top.path() + "INST").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((top.path() + "INST/sys").c_str(), 0700), 0);
  EXPECT_FALSE(host::CaseTwinOnTheWay(top.path(), top.path() + "INST/sys/"));
  ASSERT_EQ(mkdir((top.path() + "INST/SYS").c_str(), 0700), 0);
  EXPECT_TRUE(host::CaseTwinOnTheWay(top.path(), top.path() + "INST/sys/"));
  ASSERT_EQ(mkdir((top.path() + "inst").c_str(), 0700), 0);
  EXPECT_TRUE(host::CaseTwinOnTheWay(top.path(), top.path() + "INST/"));
  // With both paths equal there is no step between them to look at, so the twin beside INST does
  // not count.
  EXPECT_FALSE(host::CaseTwinOnTheWay(top.path() + "INST/", top.path() + "INST/"));
}

TEST(EmulatorEnvironment, OwnHomeNoXdgHomesAndDummyDrivers) {
  // HOMEDIR begins like HOME and XDG_RUNTIME_DIR like the dropped XDG entry; both must survive, so
  // a match on a short prefix would fail here.
  const V found = {"PATH=/usr/bin",
                   "HOME=/root",
                   "XDG_CONFIG_HOME=/root/.config",
                   "XDG_RUNTIME_DIR=/run/user/0",
                   "SDL_VIDEODRIVER=x11",
                   "TVX=/srv/bbs",
                   "HOMEDIR=/x"};
  EXPECT_EQ(host::EmulatorEnvironment(found, "/tmp/r/home"),
            (V{"PATH=/usr/bin", "XDG_RUNTIME_DIR=/run/user/0", "TVX=/srv/bbs", "HOMEDIR=/x",
               "HOME=/tmp/r/home", "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"}));
}

}  // namespace
