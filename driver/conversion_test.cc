#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>

#include "dos/sys.h"
#include "driver/conversion.h"
#include "driver/preflight.h"
#include "host/digest.h"
#include "tests/test_support.h"

namespace {

using testing_support::EndCodeOf;
using testing_support::FakeConsole;
using testing_support::FakeHost;
using testing_support::TempDir;

const std::string kPrompt = "\xFE Convert Now (Y/N)";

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
    const size_t len = c.keys[0] == '\0' ? 3 : std::strlen(c.keys);
    FakeConsole con(std::string(c.keys, len));
    EXPECT_EQ(driver::AskYesNo(con, "Convert Now"), c.answer);
    std::string expected;
    for (int i = 0; i < c.prompts; ++i) expected += kPrompt;
    expected += std::string(1, c.shown) + "\r\n\r\n";
    EXPECT_EQ(con.output, expected) << c.keys;
  }
}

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
  void MakeInstallation() {
    for (const char* f : {"FILES.TVX", "FILEPATH.TVX", "LIMITS.TVX", "ECHOMGR.TVX"}) {
      dir.Write(f, std::string(128, 'A'));
    }
    dir.Write("MESSAGES.TVX", std::string(272, 'B'));
  }
  int Run(const std::string& keys) {
    con = std::make_unique<FakeConsole>(keys);
    return EndCodeOf([&] { driver::RunConversion(inst, *con, host); });
  }

  TempDir dir;
  settings::Installation inst;
  FakeHost host;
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
  EXPECT_EQ(refused_leases, 0);
  EXPECT_EQ(dir.Read("MESSAGES.TVX")[219], 2);
  EXPECT_EQ(dir.Read("FILES.TVX")[34], 1);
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

TEST_F(RunTest, DecliningTheConversionEndsWithNothingMoreWritten) {
  EXPECT_EQ(Run("N"), 0);
  EXPECT_EQ(con->output, kBanner + kPrompt + "N\r\n\r\n");
  EXPECT_TRUE(host.programs.empty());
}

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
    if (std::string(missing) == "FILEPATH.TVX") unlink((dir.path() + "LIMITS.TVX").c_str());
    EXPECT_EQ(Run("Y"), 1);
    EXPECT_EQ(con->output, kBanner + kPrompt + "Y\r\n\r\n" + missing + " not found\r\n");
  }
}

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
  EXPECT_EQ(dir.Read("messages.tvx")[219], 2);
}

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

class BackupTest : public RunTest {
 protected:
  int RunWithBackup(const std::string& keys) {
    con = std::make_unique<FakeConsole>(keys);
    return EndCodeOf([&] { driver::RunConversion(inst, *con, host, backup); });
  }
  bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  TempDir elsewhere;
  std::string backup = elsewhere.path() + "new/deeper/";
};

TEST_F(BackupTest, BothFilesAreCopiedBeforeTheFirstPassQuestion) {
  EXPECT_EQ(RunWithBackup("YNN"), 0);
  const size_t copied = con->output.find("\xFE Backed up to " + backup +
                                         "FILES.TVX (128 bytes, verified)");
  EXPECT_LT(con->output.find("\xFE Backed up to " + backup + "MESSAGES.TVX (272 bytes"), copied);
  EXPECT_LT(copied, con->output.find("Update Messages.Tvx"));
  EXPECT_EQ(testing_support::ReadFile(backup + "MESSAGES.TVX"), std::string(272, 'B'));
}

TEST_F(BackupTest, ACopyThatReadsBackOtherwiseIsRefusedAndTakenAwayWithItsDirectories) {
  testing_support::CorruptReads disk(backup + "FILES.TVX.part");  // as read back
  EXPECT_EQ(RunWithBackup("YYY"), 1);
  EXPECT_NE(con->output.find("\xFE Backup refused: " + backup + "FILES.TVX does not read back as " +
                             dir.path() + "FILES.TVX; nothing is converted\r\n"),
            std::string::npos);
  EXPECT_EQ(con->output.find("Update Messages.Tvx"), std::string::npos);
  EXPECT_FALSE(Exists(elsewhere.path() + "new"));
  EXPECT_EQ(dir.Read("MESSAGES.TVX"), std::string(272, 'B'));
}

// The directory that holds a directory the backup made is flushed first,
// then the backup directory itself.
TEST_F(BackupTest, CopiesThatCannotBeTakenAwayAreNamed) {
  testing_support::FaultPlan fault(testing_support::FaultPlan::kUnlink, 1, EACCES, true);
  testing_support::CorruptReads disk(backup + "FILES.TVX.part");  // over the plan's table
  EXPECT_EQ(RunWithBackup("YYY"), 1);
  EXPECT_NE(con->output.find("nothing is converted\r\n"
                             "\xFE Left behind, remove by hand: " +
                             backup +
                             "MESSAGES.TVX.part (code 5)\r\n"
                             "\xFE Left behind, remove by hand: " +
                             backup + "FILES.TVX.part (code 5)\r\n"),
            std::string::npos)
      << con->output;
  EXPECT_EQ(dir.Read("MESSAGES.TVX"), std::string(272, 'B'));
}

// An ending that is no refusal (an allocation failure, say) passes through
// the exit chain, which takes the backup's files away too.
TEST_F(BackupTest, ARunErrorOnTheWayLeavesNoCopies) {
  testing_support::SyscallsGuard guard;
  dos::sys.fsync = [](int) -> int { dos::RunError(dos::kOutOfMemory); };
  EXPECT_EQ(RunWithBackup("YYY"), 8);
  EXPECT_FALSE(Exists(elsewhere.path() + "new"));
  EXPECT_EQ(dir.Read("MESSAGES.TVX"), std::string(272, 'B'));
}

// A copy that cannot take its name is a refusal, and the copies and the
// directories made go again; the copies are named in turn, the manifest last.
TEST_F(BackupTest, ACopyThatCannotBeNamedIsARefusal) {
  const char* names[] = {"MESSAGES.TVX", "FILES.TVX", "SHA256SUMS"};
  for (int nth : {1, 2, 3}) {
    {
      testing_support::FaultPlan fault(testing_support::FaultPlan::kRenameNew, nth, EACCES);
      EXPECT_EQ(RunWithBackup("YYY"), 1) << nth;
    }
    const std::string name = backup + names[nth - 1];
    EXPECT_NE(con->output.find("\xFE Backup refused: " + name + ".part cannot be named " + name +
                               " (code 5); nothing is converted"),
              std::string::npos)
        << nth << con->output;
    EXPECT_FALSE(Exists(elsewhere.path() + "new")) << nth;
  }
  EXPECT_EQ(dir.Read("MESSAGES.TVX"), std::string(272, 'B'));
}

TEST_F(BackupTest, AFailureToFlushTheDirectoryIsARefusal) {
  mkdir(backup.substr(0, backup.size() - 7).c_str(), 0755);  // ".../new" exists already
  const std::string flushed[] = {elsewhere.path() + "new", backup};
  for (int nth : {1, 2}) {
    testing_support::FaultPlan fault(testing_support::FaultPlan::kFsync, nth, EIO);
    EXPECT_EQ(RunWithBackup("YYY"), 1) << nth;
    EXPECT_NE(con->output.find("\xFE Backup refused: " + flushed[nth - 1] +
                               " cannot be flushed (code 162); nothing is converted"),
              std::string::npos)
        << nth << con->output;
    EXPECT_FALSE(Exists(backup)) << nth;
    EXPECT_TRUE(Exists(elsewhere.path() + "new")) << nth;  // not the run's own
  }
  EXPECT_EQ(dir.Read("MESSAGES.TVX"), std::string(272, 'B'));
}

// A backup directory right under the root: the root is the directory that
// holds it. Run in a child whose root is a directory of the test's own.
TEST_F(BackupTest, ADirectoryRightUnderTheRootHasTheRootFlushed) {
  const std::string root = elsewhere.path();
  ASSERT_EQ(mkdir((root + "sys").c_str(), 0755), 0);
  for (const char* f : {"FILES.TVX", "FILEPATH.TVX", "LIMITS.TVX", "ECHOMGR.TVX", "MESSAGES.TVX"}) {
    testing_support::WriteFile(root + "sys/" + f, dir.Read(f));
  }
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string said = "no chroot: ";
    // libcrypto is loaded at the first sum: here, while its file can be seen.
    if (const std::string& why = host::Sha256Unavailable(); !why.empty()) {
      said = why;
    } else if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
      said += std::strerror(errno);
    } else {
      inst.system_path = "/sys/";
      backup = "/bk/";
      testing_support::FaultPlan fault(testing_support::FaultPlan::kFsync, 1, EIO);
      const int code = RunWithBackup("YYY");
      said = std::to_string(code) + " " + con->output;
    }
    (void)!write(report[1], said.data(), said.size());
    _exit(0);
  }
  close(report[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (said.rfind("no chroot: ", 0) == 0) GTEST_SKIP() << said;
  EXPECT_EQ(said.substr(0, 2), "1 ");
  EXPECT_NE(said.find("\xFE Backup refused: / cannot be flushed (code 162); nothing is converted"),
            std::string::npos)
      << said;
  EXPECT_EQ(access((root + "bk").c_str(), F_OK), -1);  // taken away again
}

TEST_F(RunTest, AFailedConsoleWriteIsARunTimeFailure) {
  con = std::make_unique<FakeConsole>("Y");
  con->fail_writes_with = dos::kShortWrite;
  EXPECT_EQ(EndCodeOf([&] { driver::RunConversion(inst, *con, host); }), 101);
}

}  // namespace
