/*
 * Plays the emulator inside the test process by replacing entries of the host-call table, so that
 * time limits and failures are tested on a fake clock without waiting. The fake spawn learns the
 * run's folder from the configuration's path; after that each sleep moves the clock, and each wait
 * writes the files of the runs due by then and tells whether the emulator has ended. The folders
 * and files are real. A test sets outputs, levels and times first, calls Run, then compares
 * console text, notices and signals. The Linux program's test replaces the spawn, wait and kill
 * entries with functions of its own.
 */
#include "host/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "host/dos_output.h"
#include "host/emulator_config.h"
#include "host/emulator_watch.h"
#include "host/run_folder.h"
#include "tests/test_support.h"

namespace {

using V = std::vector<std::string>;

// One run of the program in the fake emulator's session: it "prints" as it
// starts, once the run before it has returned.
struct FakeRun {
  // The level is text because it goes into the level file as it stands. With the defaults a run
  // prints nothing and returns 0 at once.
  std::string output, level = "0";
  double returns_at = 0;  // on the fake clock; negative: it never returns
  // These two keep Progress from writing a run's files again each time it is called.
  bool started = false, returned = false;
};

// An emulator played through the host-call table on a clock of its own: its
// runs go in turn, and it ends at a chosen time or when it is signalled.
struct FakeEmulator {
  int start_error = 0;
  int wait_error = 0;  // every wait fails with it
  // By default the emulator outlives its run by a second, so a run that returns at 0 has left its
  // files well before the end.
  double ends_at = 1;  // on the fake clock; negative: only a signal ends it
  bool ends_at_sigterm = true;
  int exit_code = 0;
  std::vector<FakeRun> runs = std::vector<FakeRun>(1);
  int starts = 0;
  std::vector<int> signals;
  double clock = 0;
  bool ended = false;
  int ended_by = 0;    // the signal it ended by
  std::string folder;  // the run's own directory
};
// The table holds plain function pointers, which carry no state; the fakes reach the test's
// emulator through this. It is null outside a fixture's life.
FakeEmulator* emulator = nullptr;

void Put(const std::string& path, const std::string& bytes) {
  testing_support::WriteFile(path, bytes);
}

// The folder of run n (from 0) of the session.
std::string RunFolder(std::size_t n) {
  // Good only after the fake spawn has set the folder.
  return emulator->folder + "out/" + host::RunFolderName(n) + "/";
}

// The batch file goes on as far as the fake clock has come.
void Progress() {
  // The first run that has not returned ends the walk, so later ones do not start. With returns at
  // 25 and -1, the second run starts in the call that finds the clock at 25 or later and never
  // returns. Once the emulator has ended, nothing more is written.
  for (std::size_t n = 0; n < emulator->runs.size() && !emulator->ended; ++n) {
    FakeRun& run = emulator->runs[n];
    // The output is written at the start, not at the return, so a run that is stopped midway still
    // has something to show.
    if (!run.started) Put(RunFolder(n) + host::kOutputFile, run.output);
    run.started = true;
    if (!run.returned && (run.returns_at < 0 || emulator->clock < run.returns_at)) return;
    if (!run.returned) {
      // The level comes before the mark of the end, so a reader that sees the mark finds the level
      // there. The blank and CR LF after the number must not disturb how it is read.
      Put(RunFolder(n) + host::kLevelFile, run.level + " \r\n");
      Put(RunFolder(n) + host::kEndedFile, "ended\r\n");
    }
    run.returned = true;
  }
}

int FakeSpawn(const dos::ChildStart& start, pid_t* pid) {
  // A failed start returns before the count and the folder are set: `starts` counts successes, and
  // `folder` stays empty.
  if (emulator->start_error != 0) return emulator->start_error;
  ++emulator->starts;
  // The third argument is the configuration's path; cutting it after its last slash gives the
  // run's directory with the slash kept.
  const std::string conf = start.argv[2];
  emulator->folder = conf.substr(0, conf.rfind('/') + 1);
  // Runs that return at 0 are finished before the spawn returns, and the first run's output exists
  // by then, so a test's own spawn can change the files after calling this one.
  Progress();
  *pid = 4242;
  return 0;
}

pid_t FakeWaitpid(pid_t pid, int* status, int) {
  // Fails as the real call does, by errno and -1, and leaves the status alone.
  if (emulator->wait_error != 0) {
    errno = emulator->wait_error;
    return -1;
  }
  // Runs due at this moment leave their files before the end is decided, so an emulator that ends
  // at the same time as its run does not lose the run's result.
  Progress();
  if (!emulator->ended && emulator->ends_at >= 0 && emulator->clock >= emulator->ends_at) {
    emulator->ended = true;
  }
  // Zero means still running, as with WNOHANG. Otherwise the status is put together in Linux's
  // form: a signal stands in the low bits, an exit code one byte up, so code 1 becomes 256.
  if (!emulator->ended) return 0;
  *status = emulator->ended_by != 0 ? emulator->ended_by : emulator->exit_code << 8;
  return pid;
}

int FakeKill(pid_t, int sig) {
  // The signal is noted even when it has no effect, so a test can see a SIGTERM that was ignored.
  // The caller learns of the end at its next wait.
  emulator->signals.push_back(sig);
  if (sig == SIGKILL || (sig == SIGTERM && emulator->ends_at_sigterm)) {
    emulator->ended = true;
    emulator->ended_by = sig;
  }
  return 0;
}

int FakeClock(clockid_t, timespec* now) {
  // Whole seconds and the rest are split: 2.25 gives 2 s and 250000000 ns.
  now->tv_sec = static_cast<time_t>(emulator->clock);
  now->tv_nsec = static_cast<long>((emulator->clock - static_cast<double>(now->tv_sec)) * 1e9);
  return 0;
}

int FakeSleep(const timespec* pause, timespec*) {
  // Nothing else moves the clock: a limit is reached solely because the watching code sleeps
  // between its waits.
  emulator->clock += static_cast<double>(pause->tv_sec) + static_cast<double>(pause->tv_nsec) / 1e9;
  return 0;
}

// Holds what a DOS run needs: the faked table, a temporary directory that serves as TMPDIR and
// current directory, and a plan for a program in it. Tests may change these until they call Run.
class EmulatorRunTest : public ::testing::Test {
 protected:
  EmulatorRunTest() {
    emulator = &fake;
    dos::sys.spawn = FakeSpawn;
    dos::sys.waitpid = FakeWaitpid;
    dos::sys.kill = FakeKill;
    dos::sys.clock_gettime = FakeClock;
    dos::sys.nanosleep = FakeSleep;
    // The trailing slash is taken off, so TMPDIR has the form it usually has in an environment.
    host.variables["TMPDIR"] = tmp.path().substr(0, tmp.path().size() - 1);
    host.cwd = tmp.path();
    plan.kind = host::ProgramKind::kDos;
    plan.name = "TVXUTIL.EXE";
    plan.path = tmp.Write("TVXUTIL.EXE", "MZ");
    plan.emulator = "/bin/true";  // what the start check sees; the table starts the fake
    EXPECT_EQ(::mkdir((tmp.path() + "sys").c_str(), 0700), 0);
  }
  // The fake is a member and dies with the fixture; the pointer must not outlast it.
  ~EmulatorRunTest() override { emulator = nullptr; }

  bool Run(const V& tails = {"-BUILDMSGIDX"}) {
    // The emulator needs one run for each tail. Growing the list keeps what a test has set and
    // adds runs with the defaults; a longer list would be cut.
    fake.runs.resize(tails.size());
    return host::RunChild(plan, tails, tmp.path() + "sys/", 3, host, con);
  }
  // The run's directory is gone: only the program remains beside the test's own.
  bool NothingLeft() {
    struct stat st;
    // An empty folder means nothing was started, and counts as a failure here; otherwise the check
    // would pass without having looked at a directory.
    return !fake.folder.empty() && ::stat(fake.folder.c_str(), &st) != 0;
  }

  // Members are built in this order and destroyed in reverse, so the guard is there before the
  // others and goes last.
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
// Comes after the session but before the notices on single runs; a still-running notice, given
// during the session, precedes it. The tests of an emulator that ends too early or cannot be
// waited for expect no such line.
const std::string kNotLive =
    "TVXUTIL.EXE is shown after it ended: its console could not be shown live (the bridge "
    "program BRIDGE.COM is missing)";

TEST_F(EmulatorRunTest, ARunToItsEndShowsWhatItPrintedAndSaysNothing) {
  // The carriage return starts the first line again, so of the two counts just "records 100%" is
  // expected. Byte 0xFE must reach the console unchanged.
  fake.runs[0].output = "records 10%\rrecords 100%\r\n\xfe done\r\n";
  EXPECT_TRUE(Run());
  EXPECT_EQ(con.output, kHeading + "records 100%\r\n\xfe done\r\n");
  EXPECT_EQ(host.notices, V{kNotLive});
  EXPECT_EQ(fake.signals, std::vector<int>{});
  EXPECT_TRUE(NothingLeft());
}

TEST_F(EmulatorRunTest, ItsStartGivesTheNodeItsOwnFoldersAndHoldsTheEndingSignals) {
  // The checks sit inside the spawn because the configuration and the blocked signals exist only
  // while the session is on; by the time Run returns the directory is gone. The lambda captures
  // nothing, as the table's plain function pointer demands.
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
  // The signals held for the start must be let through again afterwards, or a later SIGTERM would
  // stay pending.
  sigset_t after;
  ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
  EXPECT_EQ(host.notices, V{kNotLive});
  EXPECT_EQ(fake.folder.rfind(tmp.path() + "tvxconv-", 0), 0u) << fake.folder;
}

TEST_F(EmulatorRunTest, RunAsRootItStartsAsTheInstallationsOwnerInAFolderGivenToThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the installation to another uid";
  ASSERT_EQ(::chown((tmp.path() + "sys").c_str(), 4321, 4321), 0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);  // TMPDIR, which the owner must reach
  // The groups are given here so that the test does not depend on the machine having an account
  // with this uid.
  dos::sys.user_groups = [](uid_t, gid_t* gid, gid_t* groups, int* count) {
    *gid = 4321;
    groups[0] = 4321;
    groups[1] = 20;
    *count = 2;
    return 0;
  };
  dos::sys.spawn = [](const dos::ChildStart& start, pid_t* pid) {
    EXPECT_NE(start.as, nullptr);
    // The expectation above does not stop the test, so a null pointer must be kept from the reads
    // here.
    if (start.as != nullptr) {
      EXPECT_EQ(start.as->uid, 4321u);
      EXPECT_EQ(start.as->gid, 4321u);
      EXPECT_EQ(std::vector<gid_t>(start.as->groups, start.as->groups + start.as->group_count),
                (std::vector<gid_t>{4321, 20}));
    }
    const std::string conf = start.argv[2];
    const std::string dir = conf.substr(0, conf.rfind('/') + 1);
    struct stat st;
    EXPECT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);  // the run's: no other user changes what is in it
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    for (const char* mine : {"out", "out/RUN.BAT", "home", "dosbox.conf"}) {
      // lstat looks at the entry itself: were one a symbolic link, stat would give the owner of
      // what it points to.
      EXPECT_EQ(::lstat((dir + mine).c_str(), &st), 0) << mine;
      EXPECT_EQ(st.st_uid, 4321u) << mine;
    }
    EXPECT_EQ(::stat((dir + host::kPidRecord).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    return FakeSpawn(start, pid);
  };
  Run();
  EXPECT_EQ(host.notices, V{kNotLive});
  EXPECT_EQ(fake.folder.rfind(tmp.path() + "tvxconv-", 0), 0u) << fake.folder;
  EXPECT_TRUE(NothingLeft());
}

TEST_F(EmulatorRunTest, AStartThatFailsIsToldAndLeavesNothing) {
  // The error is chosen so that the start check passes and the spawn itself fails.
  fake.start_error = ENOEXEC;
  Run();
  EXPECT_EQ(host.notices,
            V{"TVXUTIL.EXE -BUILDMSGIDX was not run: the DOS emulator /bin/true could "
              "not be started (" +
              std::string(std::strerror(ENOEXEC)) + ")" + kRebuild});
  EXPECT_EQ(con.output, "");
  EXPECT_EQ(testing_support::ReadFile(tmp.path() + "TVXUTIL.EXE"), "MZ");
  // The fake never learned the folder's name, so NothingLeft cannot be used. The shell looks for
  // leftovers by pattern, and system gives 0 when the list is empty.
  EXPECT_EQ(std::system(("test -z \"$(ls -d " + tmp.path() + "tvxconv-* 2>/dev/null)\"").c_str()),
            0);
}

TEST_F(EmulatorRunTest, ADirectoryThatCannotBeLaidOutIsToldAndNothingIsStarted) {
  // Makes one step of laying out the directory fail after the directory itself has been made, so
  // there is something to remove again.
  dos::sys.symlinkat = [](const char*, int, const char*) {
    errno = EACCES;
    return -1;
  };
  fake.start_error = ENOEXEC;  // a start would be told otherwise
  Run();
  ASSERT_EQ(host.notices.size(), 1u);
  // Just the start and the end of the notice are compared, because the directory's name ends in a
  // part the test cannot know.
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
  fake.runs[0].returns_at = -1;
  // The first wait already finds the emulator ended while the run has not returned, so the exit
  // status goes into the notice in place of an errorlevel.
  fake.ends_at = 0;  // with the run under way
  fake.exit_code = 1;
  fake.runs[0].output = "half\r\n";
  EXPECT_FALSE(Run());
  EXPECT_EQ(con.output, kHeading + "half\r\n");
  EXPECT_EQ(host.notices, V{"TVXUTIL.EXE -BUILDMSGIDX did not complete: the DOS emulator /bin/true "
                            "ended before it did (exit status 1)" +
                            kRebuild});
  EXPECT_TRUE(NothingLeft());
}

TEST_F(EmulatorRunTest, AtTheLimitSigtermThenSigkillAfterTheGraceAndWhatItPrintedIsShown) {
  plan.time_limit = 40;
  fake.ends_at = -1;
  fake.ends_at_sigterm = false;
  fake.runs[0].returns_at = -1;
  fake.runs[0].output = "Press a key\r\n";
  // The still-running notice comes at 30 s with 10 s left; added to 23:59:50 that gives 00:00:00,
  // so the sum must carry over midnight.
  host.now = {1995, 1, 5, 23, 59, 50};
  Run();
  EXPECT_EQ(fake.signals, (std::vector<int>{SIGTERM, SIGKILL}));
  // SIGTERM goes out at 40 s and is ignored, then the grace passes before SIGKILL. The tenth of a
  // second above is room for the pauses between waits.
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
  fake.runs[0].returns_at = -1;
  Run();
  EXPECT_EQ(fake.signals, std::vector<int>{SIGTERM});
  EXPECT_EQ(host.notices.size(), 2u);  // no still-running line before 30 s
}

TEST_F(EmulatorRunTest, AWaitThatFailsStopsTheEmulatorAndIsTold) {
  fake.wait_error = ECHILD;
  fake.runs[0].returns_at = -1;
  EXPECT_FALSE(Run());
  // No SIGTERM and no grace here: without a wait that works, the emulator's end could not be
  // noticed.
  EXPECT_EQ(fake.signals, std::vector<int>{SIGKILL});
  EXPECT_EQ(host.notices, V{"TVXUTIL.EXE -BUILDMSGIDX did not complete: the DOS emulator /bin/true "
                            "could not be waited for (" +
                            std::string(std::strerror(ECHILD)) + ") and was stopped" + kRebuild});
  EXPECT_TRUE(NothingLeft());
}

TEST_F(EmulatorRunTest, AnErrorlevelIsTold) {
  fake.runs[0].level = "3";
  EXPECT_FALSE(Run());
  EXPECT_EQ(host.notices,
            (V{kNotLive, "TVXUTIL.EXE -BUILDMSGIDX ended with errorlevel 3" + kRebuild}));
}

TEST_F(EmulatorRunTest, LongOutputKeepsItsEndFromALineOnWithOneLineForTheRest) {
  std::string& output = fake.runs[0].output;
  // These lines come to 228890 bytes, well past what is kept, so the start must be left out.
  for (int i = 0; i < 20000; ++i) output += "line " + std::to_string(i) + "\r\n";
  Run();
  ASSERT_EQ(con.output.rfind(kHeading, 0), 0u);
  con.output.erase(0, kHeading.size());
  const size_t kept = con.output.size();
  // The 100 bytes are room for the line that tells how much was left out, which is not part of the
  // kept output.
  EXPECT_LE(kept, host::kKeptOutput + 100);
  EXPECT_EQ(con.output.substr(kept - 12), "line 19999\r\n");
  const std::string first = con.output.substr(0, con.output.find("\r\n"));
  // The number stands after the opening bracket; stoll stops at the blank behind it.
  const long long left_out = std::stoll(first.substr(1));
  EXPECT_EQ(first, "(" + std::to_string(left_out) + " bytes of TVXUTIL.EXE's output left out)");
  const std::string shown = con.output.substr(first.size() + 2);
  // The bytes left out and those shown add up to the whole output, and the next check shows that
  // the cut falls exactly between them: nothing is lost, doubled or changed.
  EXPECT_EQ(static_cast<size_t>(left_out) + shown.size(), output.size());
  EXPECT_EQ(output.substr(static_cast<size_t>(left_out)), shown);
}

// The second run's output passes the bound: the first one's is what it was.
TEST_F(EmulatorRunTest, OutputPastTheBoundStopsTheEmulator) {
  fake.ends_at = -1;
  fake.runs.resize(2);
  fake.runs[0].output = "first\r\n";
  fake.runs[1].returns_at = -1;
  dos::sys.spawn = [](const dos::ChildStart& start, pid_t* pid) {
    const int err = FakeSpawn(start, pid);
    const std::string output = RunFolder(1) + host::kOutputFile;
    // The file grows to one byte past the bound without 64 MiB being written. This works after the
    // fake spawn because run 0 returned at once and run 1's file already exists.
    EXPECT_EQ(::truncate(output.c_str(), host::kOutputBound + 1), 0);  // sparse
    return err;
  };
  EXPECT_FALSE(Run({"-BUILDMSGIDX", "-BUILDFILEIDX"}));
  EXPECT_EQ(fake.signals, std::vector<int>{SIGTERM});
  // Just the beginning is compared, the heading and the 7 bytes of "first" with its CR LF; what
  // the second run's file of zero bytes shows is not of interest.
  EXPECT_EQ(con.output.substr(0, kHeading.size() + 7), kHeading + "first\r\n");
  EXPECT_EQ(host.notices, (V{kNotLive,
                             "TVXUTIL.EXE -BUILDFILEIDX did not complete: it was stopped "
                             "when its output passed 64 MiB" +
                                 kRebuild}));
  EXPECT_TRUE(NothingLeft());
}

TEST_F(EmulatorRunTest, BothRunsShareOneStartAndEachIsShownAndToldInTurn) {
  fake.runs.resize(2);
  // The values are output, level and return time. Level 200 makes the whole call give false, yet
  // the second run still goes on, since a run that returned has completed.
  fake.runs[0] = {"first\r\n", "200", 0};
  fake.runs[1] = {"second\r\n", "0", 0};
  EXPECT_FALSE(Run({"-BUILDMSGIDX", "-BUILDFILEIDX"}));
  EXPECT_EQ(fake.starts, 1);
  EXPECT_EQ(con.output, kHeading + "first\r\nTVXUTIL.EXE -BUILDFILEIDX\r\nsecond\r\n");
  EXPECT_EQ(host.notices,
            (V{kNotLive, "TVXUTIL.EXE -BUILDMSGIDX ended with errorlevel 200" + kRebuild}));
  // A fresh fake is needed because the old one has ended and its runs are marked as returned. It
  // is assigned into the same object, so the global pointer stays good.
  fake = FakeEmulator();
  con.output.clear();
  host.notices.clear();
  EXPECT_TRUE(Run({"-BUILDMSGIDX", "-BUILDFILEIDX"}));
  EXPECT_EQ(host.notices, V{kNotLive});
  EXPECT_TRUE(NothingLeft());
}

// The second run's limit counts from the first one's end.
TEST_F(EmulatorRunTest, EachRunHasTheTimeLimitToItself) {
  plan.time_limit = 40;
  fake.ends_at = -1;
  fake.runs.resize(2);
  fake.runs[0].returns_at = 25;
  fake.runs[1].returns_at = -1;
  host.now = {1995, 1, 5, 23, 59, 50};
  EXPECT_FALSE(Run({"-BUILDMSGIDX", "-BUILDFILEIDX"}));
  EXPECT_EQ(fake.signals, std::vector<int>{SIGTERM});
  // The first run returns at 25 and the second has 40 s from there, which makes 65; a limit shared
  // by both would have stopped it at 40.
  EXPECT_GE(fake.clock, 65.0);
  EXPECT_LT(fake.clock, 65.1);
  EXPECT_EQ(
      host.notices,
      (V{"TVXUTIL.EXE -BUILDFILEIDX is still running after 30 seconds; it will be stopped at "
         "00:00:00, after 40 seconds (the time limit, set in TVXCONV_UTILITY_TIMEOUT)",
         kNotLive,
         "TVXUTIL.EXE -BUILDFILEIDX did not complete: it was stopped after 40 seconds (the time "
         "limit, set in TVXCONV_UTILITY_TIMEOUT)" +
             kRebuild}));
}

TEST_F(EmulatorRunTest, ARunThatDoesNotCompleteEndsTheSessionAndTheNextIsNotRun) {
  const std::string not_run =
      "TVXUTIL.EXE -BUILDFILEIDX was not run: TVXUTIL.EXE -BUILDMSGIDX did "
      "not complete, which ended the DOS emulator's session" +
      kRebuild;
  plan.time_limit = 2;
  fake.ends_at = -1;
  fake.runs.resize(2);
  // The first run never returns, so the second never starts. Each gets its own notice: what
  // stopped the first, and for the second which run kept it from its turn.
  fake.runs[0] = {"Press a key\r\n", "0", -1};
  EXPECT_FALSE(Run({"-BUILDMSGIDX", "-BUILDFILEIDX"}));
  EXPECT_EQ(con.output, kHeading + "Press a key\r\n");
  EXPECT_EQ(host.notices, (V{kNotLive,
                             "TVXUTIL.EXE -BUILDMSGIDX did not complete: it was stopped after 2 "
                             "seconds (the time limit, set in TVXCONV_UTILITY_TIMEOUT)" +
                                 kRebuild,
                             not_run}));
  fake = FakeEmulator();
  fake.runs.resize(2);
  fake.runs[0].returns_at = -1;
  // The same result by the other way: the emulator ends by itself, with status 0, which still does
  // not count as a completed run.
  fake.ends_at = 0;
  host.notices.clear();
  EXPECT_FALSE(Run({"-BUILDMSGIDX", "-BUILDFILEIDX"}));
  EXPECT_EQ(host.notices, (V{"TVXUTIL.EXE -BUILDMSGIDX did not complete: the DOS emulator "
                             "/bin/true ended before it did (exit status 0)" +
                                 kRebuild,
                             not_run}));
}

TEST_F(EmulatorRunTest, WhatKeepsTheSessionFromStartingIsToldForEachRun) {
  fake.start_error = ENOEXEC;
  EXPECT_FALSE(Run({"-BUILDMSGIDX", "-BUILDFILEIDX"}));
  const std::string why = " was not run: the DOS emulator /bin/true could not be started (" +
                          std::string(std::strerror(ENOEXEC)) + ")" + kRebuild;
  EXPECT_EQ(host.notices, (V{"TVXUTIL.EXE -BUILDMSGIDX" + why, "TVXUTIL.EXE -BUILDFILEIDX" + why}));
  // Without an emulator the problem is found before a session is made, and is again told once for
  // each tail.
  plan.emulator.clear();
  host.notices.clear();
  EXPECT_FALSE(Run({"-BUILDMSGIDX", "-BUILDFILEIDX"}));
  EXPECT_EQ(host.notices.size(), 2u);
  EXPECT_EQ(fake.starts, 0);
}

TEST_F(EmulatorRunTest, ATmpdirTheConfigurationCannotTakeIsReplacedByTmp) {
  // A line break in the path would split a line of the configuration, and the rest would stand
  // there as a command of its own; the run's directory goes under /tmp instead.
  host.variables["TMPDIR"] = tmp.path() + "a\nmount x";
  Run();
  EXPECT_EQ(fake.folder.rfind("/tmp/tvxconv-", 0), 0u) << fake.folder;
  EXPECT_TRUE(NothingLeft());
}

TEST_F(EmulatorRunTest, AnEmulatorThatCannotStartIsToldAndNothingIsStarted) {
  // The reason must come from the check made before the start; reaching this function at all fails
  // the test.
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

TEST(RunChild, ALinuxProgramThatCannotBeWaitedForIsStoppedAndTold) {
  testing_support::SyscallsGuard table;
  testing_support::TempDir tmp;
  testing_support::FakeHost host;
  testing_support::FakeConsole con;
  host::ProgramPlan plan;
  plan.kind = host::ProgramKind::kLinux;
  plan.name = "TVXUTIL.EXE";
  plan.path = tmp.Write("TVXUTIL.EXE", "#!/bin/sh\n");
  // The file must be executable to pass the check before the start, or the wait would never be
  // reached.
  ASSERT_EQ(chmod(plan.path.c_str(), 0755), 0);
  // Static, because a lambda without captures can use it; cleared, because it would keep its
  // contents if the test were run again in the same process.
  static std::vector<int> killed;
  killed.clear();
  dos::sys.spawn = [](const dos::ChildStart&, pid_t* pid) -> int {
    *pid = 4242;
    return 0;
  };
  dos::sys.waitpid = [](pid_t, int* status, int) -> pid_t {
    *status = 0;  // what a wait that fails must not be taken for
    errno = ECHILD;
    return -1;
  };
  dos::sys.kill = [](pid_t pid, int sig) {
    killed.push_back(pid);
    killed.push_back(sig);
    return 0;
  };
  EXPECT_FALSE(host::RunChild(plan, {"-BUILDMSGIDX"}, tmp.path(), 0, host, con));
  // Pid and signal are noted as a pair: the kill must go to the pid the spawn gave, once.
  EXPECT_EQ(killed, (std::vector<int>{4242, SIGKILL}));
  EXPECT_EQ(host.notices,
            V{"TVXUTIL.EXE -BUILDMSGIDX did not complete: it could not be waited for (" +
              std::string(std::strerror(ECHILD)) + ") and was stopped" + kRebuild});
}

}  // namespace
