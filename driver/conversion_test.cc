/*
 * Plays the Y/N questions and whole conversion runs from scripted keystrokes, against a fake
 * console, a fake host and real files in a temporary directory. A run never returns, so each test
 * takes its end code and then looks at the console text, the programs the host was asked for and
 * the bytes left in the data files. Within one test the directory and the host carry over from run
 * to run while the console is new each time, so a test that runs repeatedly puts files back or
 * clears the program list where its checks depend on them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstring>

#include "dos/sys.h"
#include "driver/conversion.h"
#include "driver/preflight.h"
#include "tests/test_support.h"

namespace {

using testing_support::EndCodeOf;
using testing_support::FakeConsole;
using testing_support::FakeHost;
using testing_support::TempDir;

const std::string kPrompt = "\xFE Convert Now (Y/N)";

// Each key that is not Y or N brings the whole prompt again on the same line, with no echo of the
// refused key. So "xy" gives two prompts, then Y and two line ends.
TEST(AskYesNo, AcceptsYAndNInEitherCaseAndEchoesTheCapital) {
  const struct {
    const char* keys;
    bool answer;
    int prompts;
    char shown;
  } cases[] = {
      {"y", true, 1, 'Y'},      {"Y", true, 1, 'Y'},      {"n", false, 1, 'N'},
      {"xy", true, 2, 'Y'},     {"\x03N", false, 2, 'N'}, {"\x1b\r y", true, 4, 'Y'},
      {"\0;y", true, 3, 'Y'},    // F1: the character 0, then its scan code
      {"\0Y", true, 2, 'Y'},     // Shift-F6: scan code 0x59 is Y
      {"\x98n", false, 2, 'N'},  // no upper-case form in the built-in map
  };
  for (const auto& c : cases) {
    testing_support::InProcessEnds ends;
    // strlen would stop at a leading 0 character, so those cases take three bytes outright. For
    // "\0Y" the third is the literal's own terminator, which stays unread because Y has already
    // answered.
    const size_t len = c.keys[0] == '\0' ? 3 : std::strlen(c.keys);
    FakeConsole con(std::string(c.keys, len));
    EXPECT_EQ(driver::AskYesNo(con, "Convert Now"), c.answer);
    std::string expected;
    for (int i = 0; i < c.prompts; ++i) expected += kPrompt;
    expected += std::string(1, c.shown) + "\r\n\r\n";
    EXPECT_EQ(con.output, expected) << c.keys;
  }
}

// The x is refused and costs a second prompt; the input ends there, so two prompts stand with no
// letter echoed after them.
TEST(AskYesNo, EndOfInputAtThePromptIsFailure100) {
  testing_support::InProcessEnds ends;
  FakeConsole con("x");
  EXPECT_EQ(EndCodeOf([&] { driver::AskYesNo(con, "Convert Now"); }), 100);
  EXPECT_EQ(con.output, kPrompt + kPrompt);
}

class RunTest : public testing::Test {
 protected:
  RunTest() {
    inst.system_path = dir.path();
    MakeInstallation();
  }
  // Also called between runs, to put back what a run converted or a test deleted. Every byte is a
  // letter code, so a converted byte shows whatever its offset.
  void MakeInstallation() {
    for (const char* f : {"FILES.TVX", "FILEPATH.TVX", "LIMITS.TVX", "ECHOMGR.TVX"}) {
      dir.Write(f, std::string(128, 'A'));
    }
    // B here and A in the other files give different results: 0x42 - 0x40 is 2, 0x41 - 0x40 is 1.
    dir.Write("MESSAGES.TVX", std::string(272, 'B'));
  }
  // One key answers one question: the conversion itself, then Messages, then Files. The new
  // console makes con->output the text of the latest run alone, while host.programs goes on
  // growing.
  int Run(const std::string& keys) {
    con = std::make_unique<FakeConsole>(keys);
    return EndCodeOf([&] { driver::RunConversion(inst, *con, host); });
  }

  TempDir dir;
  settings::Installation inst;
  FakeHost host;
  // Null until Run or the test itself makes one.
  std::unique_ptr<FakeConsole> con;
  testing_support::InProcessEnds ends;
};

const std::string kBanner =
    "\xFE Tolvex 1.20 to 1.48g0 Conversion\r\n\r\n"
    "\xFE If, the conversion does not FULLY complete, you are advised to restore\r\n"
    "\xFE your BACKUP.  And contact your nearest Tolvex Support Site!\r\n\r\n";

TEST_F(RunTest, AnsweredYThroughoutItConvertsBothFilesAndRebuildsTheIndexes) {
  EXPECT_EQ(Run("YYY"), 0);
  EXPECT_EQ(con->output,
            kBanner + kPrompt + "Y\r\n\r\n" +
                "\xFE Update Messages.Tvx (Y/N)Y\r\n\r\n\xFE Updating Messages.Tvx\r\n" +
                "\xFE Update Files.Tvx (Y/N)Y\r\n\r\n\xFE Updating Files.Tvx\r\n" +
                "\r\n\xFE Conversion Completed OK\r\n");
  // The installation goes with each run, for a DOS program's TVX.
  EXPECT_EQ(host.programs,
            (std::vector<std::string>{"TVXUTIL.EXE -BUILDMSGIDX " + dir.path() + " node 0",
                                      "TVXUTIL.EXE -BUILDFILEIDX " + dir.path() + " node 0"}));
  EXPECT_EQ(dir.Read("MESSAGES.TVX")[219], 2);
  EXPECT_EQ(dir.Read("FILES.TVX")[34], 1);
}

// The passes' write leases still to refuse as if the file were open
// elsewhere; the looks' own leases (on files opened read-only) are granted.
int refused_leases = 0;
// Stands in for dos::sys.fcntl, so it must go on through kHostSyscalls; a call through dos::sys
// would come back here. EAGAIN is the kernel's own answer to a lease on a file that is open
// elsewhere.
int RefuseLeases(int fd, int cmd, long arg) {
  const bool for_a_pass = (dos::kHostSyscalls.fcntl(fd, F_GETFL, 0) & O_ACCMODE) == O_RDWR;
  if (cmd == F_SETLEASE && arg == F_WRLCK && for_a_pass && refused_leases > 0) {
    --refused_leases;
    errno = EAGAIN;
    return -1;
  }
  return dos::kHostSyscalls.fcntl(fd, cmd, arg);
}

// A process that opens the file between the look before a pass and the
// pass's lease, and closes it again: the pass, which changed nothing, is
// made once more after another look, and each record is converted once.
TEST_F(RunTest, APassStoppedByAnOpenBeforeItsLeaseIsMadeAgainAfterAnotherLook) {
  testing_support::SyscallsGuard guard;
  refused_leases = 1;
  dos::sys.fcntl = RefuseLeases;
  EXPECT_EQ(Run("YYY"), 0);
  // Zero shows that a pass did ask for its lease and was refused; without this check the test
  // would also succeed if no lease were ever requested.
  EXPECT_EQ(refused_leases, 0);
  EXPECT_EQ(dir.Read("MESSAGES.TVX")[219], 2);
  EXPECT_EQ(dir.Read("FILES.TVX")[34], 1);
  // The first and the last occurrence are the same one, so the second attempt does not announce
  // the pass again.
  EXPECT_EQ(con->output.find("\xFE Updating Messages.Tvx\r\n"),
            con->output.rfind("\xFE Updating Messages.Tvx\r\n"));
}

TEST_F(RunTest, DecliningBothPassesStillRebuildsTheIndexes) {
  EXPECT_EQ(Run("Ynn"), 0);
  EXPECT_EQ(host.programs.size(), 2u);
  EXPECT_EQ(dir.Read("MESSAGES.TVX"), std::string(272, 'B'));
  EXPECT_EQ(dir.Read("FILES.TVX"), std::string(128, 'A'));
  const std::string tail = "\r\n\r\n\xFE Conversion Completed OK\r\n";
  EXPECT_EQ(con->output.substr(con->output.size() - tail.size()), tail);
}

TEST_F(RunTest, IndexesNotRebuiltEndWithCode3AndWhatToDo) {
  const std::string not_rebuilt =
      "\r\n\xFE The records are converted, but the indexes were not rebuilt: run TVXUTIL.EXE "
      "-BUILDMSGIDX and -BUILDFILEIDX before the board goes on line, and do not convert again\r\n";
  // A utility that fails is still started for both indexes, so the first failure does not cancel
  // the second rebuild. A missing one is never started, whatever its result would have been.
  const struct {
    host::ProgramKind kind;
    bool succeed;
    size_t runs;
  } cases[] = {{host::ProgramKind::kLinux, false, 2}, {host::ProgramKind::kMissing, true, 0}};
  for (const auto& c : cases) {
    host.plan.kind = c.kind;
    host.programs_succeed = c.succeed;
    host.programs.clear();
    EXPECT_EQ(Run("YYY"), 3);
    EXPECT_EQ(host.programs.size(), c.runs);
    EXPECT_EQ(con->output.substr(con->output.size() - not_rebuilt.size()), not_rebuilt);
    EXPECT_EQ(con->output.find("Completed OK"), std::string::npos);
    EXPECT_EQ(dir.Read("MESSAGES.TVX")[219], 2);  // converted all the same
    // A converted 2 stays 2, so without fresh files the next case would find the byte already
    // right and prove nothing.
    MakeInstallation();
  }
}

// Only one key is supplied: a further question would meet the end of input and finish with 100
// instead of 0.
TEST_F(RunTest, DecliningTheConversionEndsWithNothingMoreWritten) {
  EXPECT_EQ(Run("N"), 0);
  EXPECT_EQ(con->output, kBanner + kPrompt + "N\r\n\r\n");
  EXPECT_TRUE(host.programs.empty());
}

// The limit is inclusive: 5 * 1024 * 1024 = 5,242,880 bytes is enough, one byte less is not, and a
// negative figure counts as too little. Both passes are declined, so the files stay as they were
// for the next case.
TEST_F(RunTest, FreeSpaceBelowTheMinimumEndsTheRunWithCode1) {
  const struct {
    std::int32_t free;
    bool enough;
  } cases[] = {{5'242'880, true}, {5'242'879, false}, {-1, false}, {0, false}, {INT32_MAX, true}};
  for (const auto& c : cases) {
    host.free_space = c.free;
    EXPECT_EQ(Run("YNN"), c.enough ? 0 : 1) << c.free;
    const bool told = con->output.find(
                          "\xFE At least 5 Meg of disk space is required for conversion\r\n") !=
                      std::string::npos;
    EXPECT_EQ(told, !c.enough) << c.free;
  }
}

TEST_F(RunTest, OnlyTheFirstMissingPrerequisiteIsNamed) {
  const char* order[] = {"FILES.TVX", "FILEPATH.TVX", "LIMITS.TVX", "ECHOMGR.TVX"};
  for (const char* missing : order) {
    MakeInstallation();
    unlink((dir.path() + missing).c_str());
    // With two files gone, the exact output below shows that the check stops at FILEPATH.TVX and
    // does not go on to name LIMITS.TVX.
    if (std::string(missing) == "FILEPATH.TVX") unlink((dir.path() + "LIMITS.TVX").c_str());
    EXPECT_EQ(Run("Y"), 1);
    EXPECT_EQ(con->output, kBanner + kPrompt + "Y\r\n\r\n" + missing + " not found\r\n");
  }
}

// MESSAGES.TVX is not among the four prerequisites, so its absence ends with the general failure
// code 2 and not with 1.
TEST_F(RunTest, AMissingMessagesFileEndsTheRunBeforeTheFilesQuestion) {
  unlink((dir.path() + "MESSAGES.TVX").c_str());
  EXPECT_EQ(Run("YYY"), 2);
  EXPECT_EQ(con->output.find("Update Files.Tvx"), std::string::npos);
  EXPECT_TRUE(host.programs.empty());
}

TEST_F(RunTest, FilesInLowerCaseFromADosCopyAreFound) {
  for (const char* f : {"FILES.TVX", "FILEPATH.TVX", "LIMITS.TVX", "ECHOMGR.TVX", "MESSAGES.TVX"}) {
    std::string lower = f;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    ASSERT_EQ(rename((dir.path() + f).c_str(), (dir.path() + lower).c_str()), 0);
  }
  EXPECT_EQ(Run("YYY"), 0);
  // Reading under the lower-case name shows that the pass changed the file it found, not another
  // one in capitals.
  EXPECT_EQ(dir.Read("messages.tvx")[219], 2);
}

// Both claims come from this one process, so the message names its own process number. The first
// lock has to stay in scope, or there would be nothing to refuse the second.
TEST_F(RunTest, ASecondClaimOfTheInstallationIsRefusedWithExitCode1) {
  host::DirectoryLock first;
  con = std::make_unique<FakeConsole>();
  driver::ClaimInstallation(inst, *con, host, first);
  host::DirectoryLock second;
  EXPECT_EQ(EndCodeOf([&] { driver::ClaimInstallation(inst, *con, host, second); }), 1);
  EXPECT_EQ(con->output, "\xFE Another conversion of " + dir.path() + " is under way, by process " +
                             std::to_string(getpid()) +
                             " (unit_tests); this run changes nothing.\r\n");
}

TEST_F(RunTest, AnInstallationThatCannotBeLockedIsConvertedAsEver) {
  // The inner block ends the fault and the lock before the full run, whose own opens must succeed.
  con = std::make_unique<FakeConsole>();
  {
    testing_support::FaultPlan fault(testing_support::FaultPlan::kOpen, 1, EACCES);
    host::DirectoryLock lock;
    driver::ClaimInstallation(inst, *con, host, lock);
  }
  EXPECT_EQ(con->output, "");
  EXPECT_EQ(host.notices, std::vector<std::string>{"cannot lock " + inst.system_path +
                                                   " (code 5); another conversion started "
                                                   "meanwhile would not be stopped"});
  EXPECT_EQ(Run("YYY"), 0);
}

// The console is made here because Run would replace it with one whose writes succeed.
TEST_F(RunTest, AFailedConsoleWriteIsARunTimeFailure) {
  con = std::make_unique<FakeConsole>("Y");
  con->fail_writes_with = dos::kShortWrite;
  EXPECT_EQ(EndCodeOf([&] { driver::RunConversion(inst, *con, host); }), 101);
}

}  // namespace
