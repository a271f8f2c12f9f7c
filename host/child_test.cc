#include "host/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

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
      {"\x7f"
       "ELF",
       ProgramKind::kHost},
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

TEST(EmulatorConfig, HeadlessSilentFastAndTheRunInItsAutoexec) {
  const std::string conf = host::EmulatorConfig(
      {"/tmp/r/c", "/tmp/r/d", "/tmp/r/out", "D:\\", "7", "TVXUTIL.EXE", "-BUILDMSGIDX"});
  for (const char* line :
       {"cycles=fixed 10000000", "priority=normal,normal", "nosound=true", "mpu401=none",
        "mididevice=none", "sbtype=none", "pcspeaker=false", "fullscreen=false"}) {
    EXPECT_NE(conf.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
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
  const std::string inside = host::EmulatorConfig(
      {"/t/c", "", "/t/out", "C:\\SYS\\", "", "TVXUTIL.EXE", "-BUILDFILEIDX"});
  EXPECT_EQ(inside.find("mount d"), std::string::npos);
  EXPECT_EQ(inside.find("TASK"), std::string::npos);
  EXPECT_NE(inside.find("\nset TVX=C:\\SYS\\\n"), std::string::npos);
}

TEST(RunBatch, TheProgramOnAClearScreenItsLevelItsEndThenTheScreen) {
  host::EmulatorRun run{"/t/c", "", "/t/out", "C:\\", "", "TVXUTIL.EXE", "-BUILDMSGIDX"};
  std::string ladder = "set TVXLEVEL=0\r\n";
  for (int level = 1; level <= 255; ++level) {
    ladder += "if errorlevel " + std::to_string(level) + " set TVXLEVEL=" + std::to_string(level) +
              "\r\n";
  }
  const std::string head = "@echo off\r\ncls\r\nTVXUTIL.EXE -BUILDMSGIDX > E:\\OUTPUT.TXT\r\n" +
                           ladder +
                           "echo %TVXLEVEL% > E:\\LEVEL.TXT\r\necho ended > E:\\ENDED.TXT\r\n";
  EXPECT_EQ(host::RunBatch(run), head + "exit\r\n");
  run.screen = true;
  EXPECT_EQ(host::RunBatch(run), head + "E:\\SCREEN.COM\r\nexit\r\n");
  // With the bridge, the program's console goes through it once it loads,
  // and its end is sent before the end is marked.
  run.token = "0f1e";
  const std::string bridged =
      "@echo off\r\ncls\r\nE:\\BRIDGE.COM 0f1e\r\nif errorlevel 1 goto plain\r\n"
      "TVXUTIL.EXE -BUILDMSGIDX\r\ngoto level\r\n:plain\r\n"
      "TVXUTIL.EXE -BUILDMSGIDX > E:\\OUTPUT.TXT\r\n:level\r\n" +
      ladder +
      "echo %TVXLEVEL% > E:\\LEVEL.TXT\r\nE:\\BRIDGE.COM /E\r\necho ended > E:\\ENDED.TXT\r\n";
  EXPECT_EQ(host::RunBatch(run), bridged + "E:\\SCREEN.COM\r\nexit\r\n");
}

TEST(EmulatorConfig, TheBridgesSerialLineWhenThereIsOne) {
  host::EmulatorRun run{"/t/c", "", "/t/out", "C:\\", "", "TVXUTIL.EXE", "-BUILDMSGIDX"};
  EXPECT_EQ(host::EmulatorConfig(run).find("[serial]"), std::string::npos);
  run.serial = "nullmodem server:127.0.0.1 port:4242 transparent:1";
  const std::string conf = host::EmulatorConfig(run);
  EXPECT_NE(conf.find("\n[serial]\nserial1=nullmodem server:127.0.0.1 port:4242 transparent:1\n"
                      "[autoexec]\n"),
            std::string::npos)
      << conf;
}

TEST(PassesToConfig, AbsolutePathsOfPlainBytesOnly) {
  for (const char* p : {"/tmp", "/var/tmp/run-1", "/srv/a.b_c+d"}) {
    EXPECT_TRUE(host::PassesToConfig(p)) << p;
  }
  for (const char* p : {"", "tmp", "/tmp/a\nmount x", "/tmp/\"q", "/tmp/50%", "/tmp/a b",
                        "/tmp/a;b", "/tmp/\xe9"}) {
    EXPECT_FALSE(host::PassesToConfig(p)) << p;
  }
}

TEST(ScreenLines, NonBlankRowsWithoutTrailingBlanks) {
  std::string cells = "\x04\x03";
  cells += std::string("ab  ") + std::string(4, ' ') + std::string("\0\x07x\xfe", 4);
  EXPECT_EQ(host::ScreenLines(cells), (V{"ab", "  x\xfe"}));
  EXPECT_EQ(host::ScreenLines(""), V{});
  EXPECT_EQ(host::ScreenLines(std::string("\x50\x19") + std::string(80 * 25, ' ')), V{});
  EXPECT_EQ(host::ScreenLines("\x02\x05"
                              "abcd"),
            (V{"ab", "cd"}));  // a short file: the rows it has
}

TEST(CaseTwinOnTheWay, ANeighbourThatDiffersOnlyInCase) {
  testing_support::TempDir top;
  ASSERT_EQ(mkdir((top.path() + "INST").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((top.path() + "INST/sys").c_str(), 0700), 0);
  EXPECT_FALSE(host::CaseTwinOnTheWay(top.path(), top.path() + "INST/sys/"));
  ASSERT_EQ(mkdir((top.path() + "INST/SYS").c_str(), 0700), 0);
  EXPECT_TRUE(host::CaseTwinOnTheWay(top.path(), top.path() + "INST/sys/"));
  ASSERT_EQ(mkdir((top.path() + "inst").c_str(), 0700), 0);
  EXPECT_TRUE(host::CaseTwinOnTheWay(top.path(), top.path() + "INST/"));
  EXPECT_FALSE(host::CaseTwinOnTheWay(top.path() + "INST/", top.path() + "INST/"));
}

TEST(EmulatorEnvironment, OwnHomeNoXdgHomesAndDummyDrivers) {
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

TEST(OutputLines, SplitsAtDosAndHostLineEndsAndACarriageReturnStartsTheLineAgain) {
  EXPECT_EQ(host::OutputLines(""), V{});
  EXPECT_EQ(host::OutputLines("\xfe one\r\ntwo\r\n"), (V{"\xfe one", "two"}));
  EXPECT_EQ(host::OutputLines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(host::OutputLines("\r\n\r\nx\ry\r\n"), (V{"", "", "y"}));
  EXPECT_EQ(host::OutputLines("10%\r50%\r100%\r\ndone\r\r\n"), (V{"100%", "done"}));
  EXPECT_EQ(host::OutputLines("abcdef\rXY\n"), (V{"XYcdef"}));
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

// An emulator played through the host-call table on a clock of its own: it
// "prints" at its start, and ends at a chosen time or when it is signalled.
struct FakeEmulator {
  int start_error = 0;
  int wait_error = 0;  // every wait fails with it
  double ends_at = 1;  // on the fake clock; negative: only a signal ends it
  bool ends_at_sigterm = true;
  int exit_code = 0;
  bool returns = true;  // the batch goes on after the program (ENDED.TXT)
  std::string output, level = "0";
  std::vector<int> signals;
  double clock = 0;
  bool ended = false;
  int ended_by = 0;    // the signal it ended by
  std::string folder;  // the run's own directory
};
FakeEmulator* emulator = nullptr;

void Put(const std::string& path, const std::string& bytes) {
  testing_support::WriteFile(path, bytes);
}

int FakeSpawn(const dos::ChildStart& start, pid_t* pid) {
  if (emulator->start_error != 0) return emulator->start_error;
  const std::string conf = start.argv[2];
  emulator->folder = conf.substr(0, conf.rfind('/') + 1);
  const std::string out = emulator->folder + "out/";
  Put(out + host::kOutputFile, emulator->output);
  if (emulator->returns && emulator->ends_at >= 0) {
    Put(out + host::kLevelFile, emulator->level + " \r\n");
    Put(out + host::kEndedFile, "ended\r\n");
  }
  *pid = 4242;
  return 0;
}

pid_t FakeWaitpid(pid_t pid, int* status, int) {
  if (emulator->wait_error != 0) {
    errno = emulator->wait_error;
    return -1;
  }
  if (!emulator->ended && emulator->ends_at >= 0 && emulator->clock >= emulator->ends_at) {
    emulator->ended = true;
  }
  if (!emulator->ended) return 0;
  *status = emulator->ended_by != 0 ? emulator->ended_by : emulator->exit_code << 8;
  return pid;
}

int FakeKill(pid_t, int sig) {
  emulator->signals.push_back(sig);
  if (sig == SIGKILL || (sig == SIGTERM && emulator->ends_at_sigterm)) {
    emulator->ended = true;
    emulator->ended_by = sig;
  }
  return 0;
}

int FakeClock(clockid_t, timespec* now) {
  now->tv_sec = static_cast<time_t>(emulator->clock);
  now->tv_nsec = static_cast<long>((emulator->clock - static_cast<double>(now->tv_sec)) * 1e9);
  return 0;
}

int FakeSleep(const timespec* pause, timespec*) {
  emulator->clock += static_cast<double>(pause->tv_sec) + static_cast<double>(pause->tv_nsec) / 1e9;
  return 0;
}

class EmulatorRunTest : public ::testing::Test {
 protected:
  EmulatorRunTest() {
    emulator = &fake;
    dos::sys.spawn = FakeSpawn;
    dos::sys.waitpid = FakeWaitpid;
    dos::sys.kill = FakeKill;
    dos::sys.clock_gettime = FakeClock;
    dos::sys.nanosleep = FakeSleep;
    host.variables["TMPDIR"] = tmp.path().substr(0, tmp.path().size() - 1);
    host.cwd = tmp.path();
    plan.kind = host::ProgramKind::kDos;
    plan.name = "TVXUTIL.EXE";
    plan.path = tmp.Write("TVXUTIL.EXE", "MZ");
    plan.emulator = "/bin/true";  // what the start check sees; the table starts the fake
  }
  ~EmulatorRunTest() override { emulator = nullptr; }

  void Run() { host::RunChild(plan, "-BUILDMSGIDX", tmp.path() + "sys/", 3, host, con); }
  // The run's directory is gone: only the program remains beside the test's own.
  bool NothingLeft() {
    struct stat st;
    return !fake.folder.empty() && ::stat(fake.folder.c_str(), &st) != 0;
  }

  testing_support::SyscallsGuard table;
  FakeEmulator fake;
  testing_support::TempDir tmp;
  testing_support::FakeHost host;
  testing_support::FakeConsole con;
  host::ProgramPlan plan;
};

const std::string kRebuild = "; the index must be rebuilt before the board goes on line";
// The fake emulator runs without the bridge program: what it printed is
// shown after it, under the run's heading.
const std::string kHeading = "TVXUTIL.EXE -BUILDMSGIDX\r\n";
const std::string kNotLive =
    "TVXUTIL.EXE -BUILDMSGIDX is shown after it ended: its console could not be shown live (the "
    "bridge program BRIDGE.COM is missing)";

TEST_F(EmulatorRunTest, ARunToItsEndShowsWhatItPrintedAndSaysNothing) {
  fake.output = "records 10%\rrecords 100%\r\n\xfe done\r\n";
  Run();
  EXPECT_EQ(con.output, kHeading + "records 100%\r\n\xfe done\r\n");
  EXPECT_EQ(host.notices, V{kNotLive});
  EXPECT_EQ(fake.signals, std::vector<int>{});
  EXPECT_TRUE(NothingLeft());
}

TEST_F(EmulatorRunTest, ItsStartGivesTheNodeItsOwnFoldersAndHoldsTheEndingSignals) {
  dos::sys.spawn = [](const dos::ChildStart& start, pid_t* pid) {
    const std::string conf = testing_support::ReadFile(start.argv[2]);
    EXPECT_NE(conf.find("\nset TASK=3\n"), std::string::npos) << conf;
    EXPECT_TRUE(start.quiet);
    EXPECT_EQ(start.death_signal, SIGKILL);
    EXPECT_EQ(sigismember(start.defaults, SIGCHLD), 1);
    // The ending signals and Ctrl-C wait while the emulator's pid is not yet
    // recorded; the child starts with the mask that was in force.
    sigset_t now;
    EXPECT_EQ(sigprocmask(SIG_SETMASK, nullptr, &now), 0);
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
      EXPECT_EQ(sigismember(&now, sig), 1) << sig;
      EXPECT_EQ(sigismember(start.mask, sig), 0) << sig;
    }
    return FakeSpawn(start, pid);
  };
  Run();
  sigset_t after;
  ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
  EXPECT_EQ(host.notices, V{kNotLive});
  EXPECT_EQ(fake.folder.rfind(tmp.path() + "tvxconv-", 0), 0u) << fake.folder;
}

TEST_F(EmulatorRunTest, AStartThatFailsIsToldAndLeavesNothing) {
  fake.start_error = ENOEXEC;
  Run();
  EXPECT_EQ(host.notices,
            V{"TVXUTIL.EXE -BUILDMSGIDX was not run: the DOS emulator /bin/true could "
              "not be started (" +
              std::string(std::strerror(ENOEXEC)) + ")" + kRebuild});
  EXPECT_EQ(con.output, "");
  EXPECT_EQ(testing_support::ReadFile(tmp.path() + "TVXUTIL.EXE"), "MZ");
  EXPECT_EQ(std::system(("test -z \"$(ls -d " + tmp.path() + "tvxconv-* 2>/dev/null)\"").c_str()),
            0);
}

TEST_F(EmulatorRunTest, ADirectoryThatCannotBeLaidOutIsToldAndNothingIsStarted) {
  dos::sys.symlink = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  fake.start_error = ENOEXEC;  // a start would be told otherwise
  Run();
  ASSERT_EQ(host.notices.size(), 1u);
  EXPECT_EQ(host.notices[0].rfind("TVXUTIL.EXE -BUILDMSGIDX was not run: the DOS emulator's "
                                  "directory " +
                                      tmp.path() + "tvxconv-",
                                  0),
            0u)
      << host.notices[0];
  EXPECT_NE(host.notices[0].find(" could not be prepared" + kRebuild), std::string::npos);
  EXPECT_EQ(std::system(("test -z \"$(ls -d " + tmp.path() + "tvxconv-* 2>/dev/null)\"").c_str()),
            0);
}

TEST_F(EmulatorRunTest, AnEmulatorThatEndsFirstIsToldWithItsStatus) {
  fake.returns = false;
  fake.exit_code = 1;
  fake.output = "half\r\n";
  Run();
  EXPECT_EQ(con.output, kHeading + "half\r\n");
  EXPECT_EQ(host.notices,
            (V{kNotLive,
               "TVXUTIL.EXE -BUILDMSGIDX did not complete: the DOS emulator /bin/true "
               "ended before it did (exit status 1)" +
                   kRebuild}));
  EXPECT_TRUE(NothingLeft());
}

TEST_F(EmulatorRunTest, AtTheLimitSigtermThenSigkillAfterTheGraceAndWhatItPrintedIsShown) {
  plan.time_limit = 40;
  fake.ends_at = -1;
  fake.ends_at_sigterm = false;
  fake.output = "Press a key\r\n";
  host.now = {1995, 1, 5, 23, 59, 50};
  Run();
  EXPECT_EQ(fake.signals, (std::vector<int>{SIGTERM, SIGKILL}));
  EXPECT_GE(fake.clock, 40.0 + host::kGraceSeconds);
  EXPECT_LT(fake.clock, 40.0 + host::kGraceSeconds + 0.1);
  EXPECT_EQ(con.output, kHeading + "Press a key\r\n");
  EXPECT_EQ(
      host.notices,
      (V{"TVXUTIL.EXE -BUILDMSGIDX is still running after 30 seconds; it will be stopped at "
         "00:00:00, after 40 seconds (the time limit, set in TVXCONV_UTILITY_TIMEOUT)",
         kNotLive,
         "TVXUTIL.EXE -BUILDMSGIDX did not complete: it was stopped after 40 seconds (the time "
         "limit, set in TVXCONV_UTILITY_TIMEOUT)" +
             kRebuild}));
  EXPECT_TRUE(NothingLeft());
}

TEST_F(EmulatorRunTest, AnEmulatorThatEndsAtSigtermGetsNoSigkill) {
  plan.time_limit = 2;
  fake.ends_at = -1;
  Run();
  EXPECT_EQ(fake.signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(host.notices.size(), 2u);  // no still-running line before 30 s
}

TEST_F(EmulatorRunTest, AWaitThatFailsStopsTheEmulatorAndIsTold) {
  fake.wait_error = ECHILD;
  Run();
  EXPECT_EQ(fake.signals, std::vector<int>{SIGKILL});
  EXPECT_EQ(host.notices,
            (V{kNotLive,
               "TVXUTIL.EXE -BUILDMSGIDX did not complete: the DOS emulator /bin/true "
               "could not be waited for (" +
                   std::string(std::strerror(ECHILD)) + ") and was stopped" + kRebuild}));
  EXPECT_TRUE(NothingLeft());
}

TEST_F(EmulatorRunTest, AnErrorlevelIsTold) {
  fake.level = "3";
  Run();
  EXPECT_EQ(host.notices,
            (V{kNotLive, "TVXUTIL.EXE -BUILDMSGIDX ended with errorlevel 3" + kRebuild}));
}

TEST_F(EmulatorRunTest, LongOutputKeepsItsEndFromALineOnWithOneLineForTheRest) {
  for (int i = 0; i < 20000; ++i) fake.output += "line " + std::to_string(i) + "\r\n";
  Run();
  ASSERT_EQ(con.output.rfind(kHeading, 0), 0u);
  con.output.erase(0, kHeading.size());
  const size_t kept = con.output.size();
  EXPECT_LE(kept, host::kKeptOutput + 100);
  EXPECT_EQ(con.output.substr(kept - 12), "line 19999\r\n");
  const std::string first = con.output.substr(0, con.output.find("\r\n"));
  const long long left_out = std::stoll(first.substr(1));
  EXPECT_EQ(first, "(" + std::to_string(left_out) + " bytes of TVXUTIL.EXE's output left out)");
  const std::string shown = con.output.substr(first.size() + 2);
  EXPECT_EQ(static_cast<size_t>(left_out) + shown.size(), fake.output.size());
  EXPECT_EQ(fake.output.substr(static_cast<size_t>(left_out)), shown);
}

TEST_F(EmulatorRunTest, OutputPastTheBoundStopsTheEmulator) {
  fake.ends_at = -1;
  dos::sys.spawn = [](const dos::ChildStart& start, pid_t* pid) {
    const int err = FakeSpawn(start, pid);
    const std::string output = emulator->folder + "out/" + host::kOutputFile;
    EXPECT_EQ(::truncate(output.c_str(), host::kOutputBound + 1), 0);  // sparse
    return err;
  };
  Run();
  EXPECT_EQ(fake.signals, std::vector<int>{SIGTERM});
  ASSERT_FALSE(host.notices.empty());
  EXPECT_EQ(host.notices.back(),
            "TVXUTIL.EXE -BUILDMSGIDX did not complete: it was stopped when its "
            "output passed 64 MiB" +
                kRebuild);
  EXPECT_TRUE(NothingLeft());
}

TEST_F(EmulatorRunTest, ATmpdirTheConfigurationCannotTakeIsReplacedByTmp) {
  host.variables["TMPDIR"] = tmp.path() + "a\nmount x";
  Run();
  EXPECT_EQ(fake.folder.rfind("/tmp/tvxconv-", 0), 0u) << fake.folder;
  EXPECT_TRUE(NothingLeft());
}

TEST_F(EmulatorRunTest, AnEmulatorThatCannotStartIsToldAndNothingIsStarted) {
  dos::sys.spawn = [](const dos::ChildStart&, pid_t*) -> int {
    ADD_FAILURE() << "started";
    return EPERM;
  };
  const struct {
    std::string emulator;
    int err;
  } cases[] = {
      {tmp.Write("emulator", "not executable"), EACCES},
      {tmp.path() + ".", EACCES},  // a directory
      {tmp.path() + "none/dosbox", ENOENT},
  };
  for (const auto& c : cases) {
    host.notices.clear();
    plan.emulator = c.emulator;
    Run();
    EXPECT_EQ(host.notices,
              V{"TVXUTIL.EXE -BUILDMSGIDX was not run: the DOS emulator " + c.emulator +
                " could not be started (" + std::strerror(c.err) + ")" + kRebuild});
  }
}

}  // namespace
