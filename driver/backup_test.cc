#include "driver/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "driver/conversion.h"
#include "host/copy.h"
#include "host/digest.h"
#include "host/restore.h"
#include "tests/driver_support.h"

namespace {

using testing_support::EndCodeOf;
using testing_support::FakeConsole;
using testing_support::FakeHost;
using testing_support::FaultPlan;
using testing_support::kFiles;
using testing_support::kMessages;
using testing_support::SmallInstallation;
using testing_support::TempDir;

// The entries of a directory, by name.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The same with each file's bytes.
std::map<std::string, std::string> Contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : Listing(dir)) {
    files[name] = testing_support::ReadFile(dir + "/" + name);
  }
  return files;
}

// The tag of every run here: pid 4242 at one second after the epoch.
const std::string kRun = "4242-100000";
std::string Temporary(const std::string& name, const std::string& run = kRun) {
  return "." + name + ".tvxconv-" + run + ".part";
}

pid_t FixedPid() { return 4242; }
int FixedClock(clockid_t clock, timespec* now) {
  if (clock != CLOCK_REALTIME) return dos::kHostSyscalls.clock_gettime(clock, now);
  *now = {1, 0};
  return 0;
}

// A pid that no process has: one of a child that has ended.
int EndedPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

const std::vector<std::string> kComplete = {"FILES.TVX", "MESSAGES.TVX", "SHA256SUMS"};

class BackupTest : public testing::Test {
 protected:
  BackupTest() {
    inst.system_path = dir.path();
    for (const char* f : {"FILES.TVX", "FILEPATH.TVX", "LIMITS.TVX", "ECHOMGR.TVX"}) {
      dir.Write(f, std::string(128, 'A'));
    }
    dir.Write("MESSAGES.TVX", std::string(272, 'B'));
  }
  // Every host call from here on gives the run the tag kRun.
  static void FixTag() {
    dos::sys.getpid = FixedPid;
    dos::sys.clock_gettime = FixedClock;
  }
  int RunWithBackup(const std::string& keys) {
    testing_support::SyscallsGuard guard;
    FixTag();
    con = std::make_unique<FakeConsole>(keys);
    return EndCodeOf([&] { driver::RunConversion(inst, *con, host, backup); });
  }
  bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
  bool Said(const std::string& text) { return con->output.find(text) != std::string::npos; }

  TempDir dir;
  settings::Installation inst;
  FakeHost host;
  std::unique_ptr<FakeConsole> con;
  testing_support::InProcessEnds ends;
  TempDir elsewhere;
  std::string backup = elsewhere.path() + "new/deeper/";
};

TEST_F(BackupTest, BothFilesAreCopiedBeforeTheFirstPassQuestionUnderTheirRealNamesAlone) {
  EXPECT_EQ(RunWithBackup("YNN"), 0);
  const size_t copied = con->output.find("\xFE Backed up to " + backup +
                                         "FILES.TVX (128 bytes, verified)");
  EXPECT_LT(con->output.find("\xFE Backed up to " + backup + "MESSAGES.TVX (272 bytes"), copied);
  EXPECT_LT(copied, con->output.find("Update Messages.Tvx"));
  EXPECT_EQ(testing_support::ReadFile(backup + "MESSAGES.TVX"), std::string(272, 'B'));
  EXPECT_EQ(Listing(backup), kComplete);
  struct stat st;
  ASSERT_EQ(stat((backup + "MESSAGES.TVX").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);  // the temporary name is gone
}

TEST_F(BackupTest, ACopyThatReadsBackOtherwiseIsRefusedAndTakenAwayWithItsDirectories) {
  testing_support::CorruptReads disk(backup + Temporary("FILES.TVX"));  // as read back
  EXPECT_EQ(RunWithBackup("YYY"), 1);
  EXPECT_TRUE(Said("\xFE Backup refused: " + backup + "FILES.TVX does not read back as " +
                   dir.path() + "FILES.TVX; nothing is converted\r\n"))
      << con->output;
  EXPECT_FALSE(Said("Update Messages.Tvx"));
  EXPECT_FALSE(Exists(elsewhere.path() + "new"));
  EXPECT_EQ(dir.Read("MESSAGES.TVX"), std::string(272, 'B'));
}

TEST_F(BackupTest, CopiesThatCannotBeTakenAwayAreNamed) {
  FaultPlan fault(FaultPlan::kUnlinkat, 1, EACCES, true);
  testing_support::CorruptReads disk(backup + Temporary("FILES.TVX"));  // over the plan's table
  EXPECT_EQ(RunWithBackup("YYY"), 1);
  // In the reverse order of their making.
  EXPECT_TRUE(
      Said("nothing is converted\r\n"
           "\xFE Left behind, remove by hand: " +
           backup + Temporary("FILES.TVX") +
           " (code 5)\r\n"
           "\xFE Left behind, remove by hand: " +
           backup + Temporary("MESSAGES.TVX") + " (code 5)\r\n"))
      << con->output;
  EXPECT_EQ(dir.Read("MESSAGES.TVX"), std::string(272, 'B'));
}

// An ending that is no refusal (an allocation failure, say) passes through
// the exit chain, which takes the backup's files away too.
TEST_F(BackupTest, ARunErrorOnTheWayLeavesNoCopies) {
  testing_support::SyscallsGuard guard;
  dos::sys.linkat = [](int, const char*, int, const char*, int) -> int {
    dos::RunError(dos::kOutOfMemory);
  };
  EXPECT_EQ(RunWithBackup("YYY"), 8);
  EXPECT_FALSE(Exists(elsewhere.path() + "new"));
  EXPECT_EQ(dir.Read("MESSAGES.TVX"), std::string(272, 'B'));
}

// Each name is a second link to the copy verified: one that cannot be made
// is a refusal, and what was made goes again, directories too.
TEST_F(BackupTest, ACopyThatCannotBeNamedIsARefusal) {
  const char* names[] = {"MESSAGES.TVX", "FILES.TVX", "SHA256SUMS"};
  for (int nth : {1, 2, 3}) {
    {
      FaultPlan fault(FaultPlan::kLinkat, nth, EACCES);
      EXPECT_EQ(RunWithBackup("YYY"), 1) << nth;
    }
    EXPECT_TRUE(
        Said("cannot be named " + backup + names[nth - 1] + " (code 5); nothing is converted"))
        << nth << con->output;
    EXPECT_FALSE(Exists(elsewhere.path() + "new")) << nth;
  }
  EXPECT_EQ(dir.Read("MESSAGES.TVX"), std::string(272, 'B'));
}

// Another file put under the real name between the link and the look is
// not the copy verified: no "verified" for it.
TEST_F(BackupTest, ANameThatHoldsAnotherFileThanTheOneVerifiedIsARefusal) {
  testing_support::SyscallsGuard guard;
  dos::sys.linkat = [](int fromfd, const char* from, int tofd, const char* to, int flags) {
    const int made = openat(tofd, to, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (made < 0) return -1;
    close(made);
    (void)fromfd, (void)from, (void)flags;
    return 0;
  };
  EXPECT_EQ(RunWithBackup("YYY"), 1);
  EXPECT_TRUE(Said("\xFE Backup refused: " + backup +
                   "MESSAGES.TVX is not the file verified; nothing is converted\r\n"))
      << con->output;
  EXPECT_FALSE(Said("verified)"));
  EXPECT_FALSE(Exists(elsewhere.path() + "new"));
}

// Each file is flushed before any gets its real name.
TEST_F(BackupTest, AFailureToFlushAFileIsARefusal) {
  const char* names[] = {"MESSAGES.TVX", "FILES.TVX", "SHA256SUMS"};
  for (int nth : {1, 2, 3}) {
    {
      FaultPlan fault(FaultPlan::kFdatasync, nth, EIO);
      EXPECT_EQ(RunWithBackup("YYY"), 1) << nth;
    }
    EXPECT_TRUE(Said("\xFE Backup refused: " + backup + names[nth - 1] +
                     " cannot be flushed (code 162); nothing is converted"))
        << nth << con->output;
    EXPECT_FALSE(Exists(elsewhere.path() + "new")) << nth;
  }
}

// The directory is flushed once the temporary names are there, then the one
// holding the directory made, then the directory again after the commit.
TEST_F(BackupTest, AFailureToFlushADirectoryIsARefusal) {
  mkdir((elsewhere.path() + "new").c_str(), 0755);  // exists already
  const std::string flushed[] = {backup, elsewhere.path() + "new", backup};
  for (int nth : {1, 2, 3}) {
    {
      FaultPlan fault(FaultPlan::kFsync, nth, EIO);
      EXPECT_EQ(RunWithBackup("YYY"), 1) << nth;
    }
    EXPECT_TRUE(Said("\xFE Backup refused: " + flushed[nth - 1] +
                     " cannot be flushed (code 162); nothing is converted"))
        << nth << con->output;
    EXPECT_FALSE(Exists(backup)) << nth;
    EXPECT_TRUE(Exists(elsewhere.path() + "new")) << nth;  // not the run's own
  }
  EXPECT_EQ(dir.Read("MESSAGES.TVX"), std::string(272, 'B'));
}

TEST_F(BackupTest, ADirectoryOthersCanWriteOrThatAnotherBackupHoldsIsRefused) {
  ASSERT_EQ(mkdir(backup.substr(0, backup.size() - 7).c_str(), 0755), 0);
  ASSERT_EQ(mkdir(backup.c_str(), 0755), 0);
  ASSERT_EQ(chmod(backup.c_str(), 0777), 0);
  EXPECT_EQ(RunWithBackup("YYY"), 1);
  EXPECT_TRUE(Said(backup + " is not the run's alone: other users can write it (mode 0777"))
      << con->output;
  ASSERT_EQ(chmod(backup.c_str(), 0775), 0);
  {
    testing_support::SyscallsGuard guard;
    dos::sys.getegid = [] { return static_cast<gid_t>(getegid() + 1); };  // a group not ours
    EXPECT_EQ(RunWithBackup("YYY"), 1);
  }
  EXPECT_TRUE(Said("other users can write it (mode 0775")) << con->output;
  ASSERT_EQ(chmod(backup.c_str(), 0755), 0);
  {
    testing_support::LockHolder other(backup, testing_support::LockHolder::kFlock);
    EXPECT_EQ(RunWithBackup("YYY"), 1);
  }
  EXPECT_TRUE(Said("\xFE Backup refused: " + backup +
                   " is in use by another backup; nothing is converted\r\n"))
      << con->output;
  EXPECT_TRUE(Listing(backup).empty());
  EXPECT_EQ(RunWithBackup("YNN"), 0);  // once it is given back
}

// What a backup killed at each step leaves, and what the next one makes of
// it: only names of this program's marking, of runs that are over, go; a
// copy under its real name goes with them only where that run's manifest
// never got its name.
TEST_F(BackupTest, TheNextBackupTakesAwayWhatAKilledOneLeftAndOnlyThat) {
  const std::string dead = std::to_string(EndedPid()) + "-abc";
  const std::string live = std::to_string(getppid()) + "-abc";
  const struct {
    const char* label;
    std::vector<std::string> temporary;  // of the run `dead`, by real name
    std::vector<std::string> linked;     // real names linked to their temporary one
    std::vector<std::string> plain;      // real names of that backup alone
    std::vector<std::string> kept;       // entries of others, left as they are
    bool refused;                        // the backup already there stays
  } cases[] = {
      {"killed while copying", {"MESSAGES.TVX", "FILES.TVX"}, {}, {}, {}, false},
      {"killed before the commit",
       {"MESSAGES.TVX", "FILES.TVX", "SHA256SUMS"},
       {"MESSAGES.TVX", "FILES.TVX"},
       {},
       {},
       false},
      {"killed after the commit",
       {"MESSAGES.TVX", "FILES.TVX", "SHA256SUMS"},
       {"MESSAGES.TVX", "FILES.TVX", "SHA256SUMS"},
       {},
       {},
       true},
      {"killed while the temporary names went",
       {"FILES.TVX"},
       {"FILES.TVX"},
       {"MESSAGES.TVX", "SHA256SUMS"},
       {},
       true},
      {"names of others",
       {},
       {},
       {},
       {Temporary("MESSAGES.TVX", live), "MESSAGES.TVX.part", ".FILES.TVX.tvxconv-x.part"},
       false},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    backup = fresh.path() + "bk/";
    ASSERT_EQ(mkdir(backup.c_str(), 0755), 0);
    for (const std::string& name : c.plain)
      testing_support::WriteFile(backup + name, "old " + name);
    for (const std::string& name : c.temporary) {
      testing_support::WriteFile(backup + Temporary(name, dead), "old " + name);
    }
    for (const std::string& name : c.linked) {
      ASSERT_EQ(link((backup + Temporary(name, dead)).c_str(), (backup + name).c_str()), 0);
    }
    for (const std::string& name : c.kept) testing_support::WriteFile(backup + name, "other");
    EXPECT_EQ(RunWithBackup("YNN"), c.refused ? 1 : 0) << c.label << con->output;
    std::vector<std::string> expected = kComplete;
    expected.insert(expected.end(), c.kept.begin(), c.kept.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(backup), expected) << c.label;
    if (c.refused) {
      EXPECT_TRUE(Said(backup + " already holds MESSAGES.TVX")) << c.label;
      EXPECT_EQ(testing_support::ReadFile(backup + "MESSAGES.TVX"), "old MESSAGES.TVX");
    } else {
      EXPECT_EQ(testing_support::ReadFile(backup + "MESSAGES.TVX"), std::string(272, 'B'))
          << c.label;
    }
  }
}

// A real name that is not the killed run's copy is no leftover of it.
TEST_F(BackupTest, AFileUnderARealNameThatIsNotTheCopyStays) {
  const std::string dead = std::to_string(EndedPid()) + "-abc";
  backup = elsewhere.path();
  for (const char* name : {"MESSAGES.TVX", "SHA256SUMS"}) {
    testing_support::WriteFile(backup + Temporary(name, dead), "old");
  }
  testing_support::WriteFile(backup + "messages.tvx", "mine");
  EXPECT_EQ(RunWithBackup("YYY"), 1);
  EXPECT_TRUE(Said(backup + " already holds MESSAGES.TVX")) << con->output;
  EXPECT_EQ(Listing(backup), std::vector<std::string>{"messages.tvx"});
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
      FaultPlan fault(FaultPlan::kFsync, 2, EIO);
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

class BackUpFilesTest : public testing::Test {
 public:
  // The exit code the backup ended with, or -1 when it returned.
  int BackUp(const std::string& dir) {
    con = FakeConsole();
    return EndCodeOf([&] { driver::BackUpFiles(i.inst, con, dir); });
  }

  testing_support::InProcessEnds ends;
  SmallInstallation i;
  TempDir elsewhere;
  FakeConsole con;
};

TEST_F(BackUpFilesTest, TheCopiesAndTheirManifestAreAllTheBackupLeaves) {
  ASSERT_EQ(rename((i.path() + "MESSAGES.TVX").c_str(), (i.path() + "messages.tvx").c_str()), 0);
  const std::string dir = elsewhere.path() + "new/deeper/";
  EXPECT_EQ(BackUp(dir), -1);
  EXPECT_EQ(con.output, "\xFE Backed up to " + dir + "messages.tvx (816 bytes, verified)\r\n" +
                            "\xFE Backed up to " + dir + "FILES.TVX (256 bytes, verified)\r\n");
  EXPECT_EQ(Listing(dir), (std::vector<std::string>{"FILES.TVX", "SHA256SUMS", "messages.tvx"}));
  std::string text;
  ASSERT_EQ(host::ReadManifest(dir, text), dos::kOk);
  std::vector<host::ManifestEntry> entries;
  ASSERT_TRUE(host::ParseManifest(text, entries)) << text;
  ASSERT_EQ(entries.size(), 2u);
  for (size_t n = 0; n < entries.size(); ++n) {
    const std::string name = n == 0 ? "messages.tvx" : kFiles.file;
    EXPECT_EQ(entries[n].name, name);
    EXPECT_EQ(testing_support::ReadFile(dir + name), i.dir.Read(name));
    std::string digest;
    std::int64_t bytes = 0;
    ASSERT_EQ(host::FileDigest(i.path() + name, digest, bytes), dos::kOk);
    EXPECT_EQ(entries[n].digest, digest) << name;
  }
}

std::int64_t free_bytes = 0;  // what statvfs says below

// Each refusal ends with exit code 1 and its one line, and leaves the
// backup directory as it was found: what the backup made is gone again.
TEST_F(BackUpFilesTest, EachRefusalLeavesTheDirectoryAsItWas) {
  const std::string before_messages = i.dir.Read(kMessages.file);
  const struct {
    const char* what;
    std::function<std::string(SmallInstallation&, TempDir&)> make;  // gives the backup directory
    std::function<std::string(const std::string& dir, const std::string& inst)> why;
  } cases[] = {
      {"the installation itself", [](SmallInstallation& at, TempDir&) { return at.path(); },
       [](const std::string& dir, const std::string& inst) {
         return dir + " lies inside the installation directory " + inst;
       }},
      {"a new directory inside it",
       [](SmallInstallation& at, TempDir&) { return at.path() + "bk/new/"; },
       [](const std::string& dir, const std::string& inst) {
         return dir + " lies inside the installation directory " + inst;
       }},
      {"inside it through a link",
       [](SmallInstallation& at, TempDir& outside) {
         const std::string link = outside.path() + "link";
         EXPECT_EQ(symlink(at.path().c_str(), link.c_str()), 0);
         return link + "/bk/";
       },
       [](const std::string& dir, const std::string& inst) {
         return dir + " lies inside the installation directory " + inst;
       }},
      {"an earlier backup's copy, in any case",
       [](SmallInstallation&, TempDir& outside) {
         outside.Write("messages.tvx", "earlier");
         return outside.path();
       },
       [](const std::string& dir, const std::string&) {
         return dir + " already holds " + kMessages.file;
       }},
      {"an earlier backup's manifest",
       [](SmallInstallation&, TempDir& outside) {
         outside.Write(host::kManifestName, "earlier");
         return outside.path();
       },
       [](const std::string& dir, const std::string&) {
         return dir + " already holds " + host::kManifestName;
       }},
      {"too little room for both copies",
       [](SmallInstallation&, TempDir& outside) {
         free_bytes = 816 + 256 - 1;
         dos::sys.fstatvfs = [](int, struct statvfs* st) {
           *st = {};
           st->f_bavail = static_cast<fsblkcnt_t>(free_bytes);
           st->f_frsize = 1;
           return 0;
         };
         return outside.path() + "new/";
       },
       [](const std::string& dir, const std::string&) {
         return dir + " has 1071 bytes free; the copies need 1072";
       }},
  };
  for (const auto& c : cases) {
    testing_support::SyscallsGuard guard;
    TempDir outside;
    const std::string dir = c.make(i, outside);
    const std::map<std::string, std::string> found = Contents(dir);
    EXPECT_EQ(BackUp(dir), 1) << c.what;
    EXPECT_EQ(con.output,
              "\xFE Backup refused: " + c.why(dir, i.path()) + "; nothing is converted\r\n")
        << c.what;
    EXPECT_EQ(Contents(dir), found) << c.what;
    EXPECT_EQ(Listing(i.path()),
              (std::vector<std::string>{"CONFIG.TVX", "ECHOMGR.TVX", "FILEPATH.TVX", "FILES.TVX",
                                        "LIMITS.TVX", "MESSAGES.TVX"}))
        << c.what;
    EXPECT_EQ(i.dir.Read(kMessages.file), before_messages) << c.what;
  }
}

}  // namespace
