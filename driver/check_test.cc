/*
 * These tests run the read-only check in process, against small installations built in temporary
 * directories. CheckOf gathers what RunCheck wrote and its exit code into a Checked, whose helpers
 * look for a whole line or for the closing verdict. One table covers the states told without a
 * backup, each row on a new installation. A second table compares with a backup and shares the
 * fixture's two directories, so each of its rows first puts the files and copies back. The other
 * tests cover findings after a failure, files left untouched and a missing manifest.
 */
#include "driver/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "host/copy.h"
#include "host/restore.h"
#include "tests/driver_support.h"

namespace {

using testing_support::EndCodeOf;
using testing_support::FakeConsole;
using testing_support::FakeHost;
using testing_support::kFiles;
using testing_support::kMessages;
using testing_support::Records;
using testing_support::SmallInstallation;
using testing_support::TempDir;

const std::string kCompletes = "\xFE A run would complete.\r\n";
// A WARN without a FAIL ends in this verdict and in exit code 1, although the run itself would go
// through.
const std::string kNotStarted =
    "\xFE A run would complete, but should not be started: see WARN above.\r\n";
const std::string kFails = "\xFE A run would not complete.\r\n";

// The check's output and exit code, as a test reads them.
struct Checked {
  // Neither 0 nor 1, the codes the check ends with, so a result that was never filled in matches
  // no row.
  int code = -1;
  std::string output;
  // Matches from the marker to the line end, so a finding that is only the start of a longer line
  // does not count.
  bool Says(const std::string& line) const {
    return output.find("\xFE " + line + "\r\n") != std::string::npos;
  }
  bool EndsWith(const std::string& tail) const {
    // The size comes first: with an output shorter than the tail, the subtraction would wrap
    // around and compare would throw.
    return output.size() >= tail.size() &&
           output.compare(output.size() - tail.size(), tail.size(), tail) == 0;
  }
};

// A host whose TVXUTIL.EXE starts (a host program): an ok line, no more.
struct UtilityHost : FakeHost {
  UtilityHost() { plan.path = "/bin/true"; }
};

// RunCheck does not return, so its end has to become a value for the test to go on. The console
// lives for one call: the output holds this check alone and is copied out before the console goes.
Checked CheckOf(const SmallInstallation& i, FakeHost& host, const std::string& backup_dir = "") {
  testing_support::InProcessEnds ends;
  FakeConsole con;
  Checked checked;
  checked.code = EndCodeOf([&] { driver::RunCheck(i.inst, con, host, backup_dir); });
  checked.output = con.output;
  return checked;
}

// What the check says of an installation in each state, and the verdict
// its last line and exit code give.
TEST(Check, EachStateHasItsFindingAndVerdict) {
  // A row's finding has to stand in the output as a whole line, and its verdict has to end the
  // output. Other lines may come too and are not looked at.
  const struct {
    const char* what;
    std::function<void(SmallInstallation&, FakeHost&)> make;
    std::string finding;
    std::string verdict;
    int code;
  } cases[] = {
      {"nothing in the way", [](SmallInstallation&, FakeHost&) {},
       "ok    MESSAGES.TVX: 3 records of 272 bytes, 3 letter codes to convert", kCompletes, 0},
      {"converted throughout, both files",
       [](SmallInstallation& i, FakeHost&) {
         // 1, 2 and 0 are what 'A', 'B' and '*' become. No letter is left in either file, and
         // without a backup the codes are all there is to judge by.
         i.dir.Write(kMessages.file, Records(kMessages, {1, 2, 0}));
         i.dir.Write(kFiles.file, Records(kFiles, {3, 1}));
       },
       "note  MESSAGES.TVX: looks converted already; a second run changes nothing in it",
       kCompletes, 0},
      {"a run interrupted after record 1",
       [](SmallInstallation& i, FakeHost&) {
         // Records 0 and 1 hold converted codes, records 2 and 3 letters: a single change from one
         // to the other, as a run working from the front leaves it.
         i.dir.Write(kMessages.file, Records(kMessages, {1, 2, 'B', 'A'}));
       },
       "WARN  MESSAGES.TVX: converted up to record 1, not from record 2 on: a run was "
       "interrupted there; restore the backup, then convert (converting again lowers other "
       "codes a second time)",
       kNotStarted, 1},
      {"one converted record between unconverted ones",  // no run leaves that: nothing to tell
       [](SmallInstallation& i, FakeHost&) {
         i.dir.Write(kMessages.file, Records(kMessages, {'A', 5, 'B'}));
       },
       "ok    MESSAGES.TVX: 3 records of 272 bytes, 2 letter codes to convert", kCompletes, 0},
      {"a partial record at the end",
       [](SmallInstallation& i, FakeHost&) {
         // Two whole records of 128 bytes make 256, so this file of 266 bytes has 10 left over.
         i.dir.Write(kFiles.file, Records(kFiles, {'C', 'A'}) + "0123456789");
       },
       "FAIL  FILES.TVX: 10 bytes after the last whole record; a run converts every whole "
       "record, then stops there with failure 100",
       kFails, 1},
      {"a key file missing",
       [](SmallInstallation& i, FakeHost&) { unlink((i.path() + "ECHOMGR.TVX").c_str()); },
       "FAIL  ECHOMGR.TVX not found; a run stops with exit code 1", kFails, 1},
      {"a DOS TVXUTIL.EXE and no emulator",
       [](SmallInstallation& i, FakeHost& host) {
         host.plan.kind = host::ProgramKind::kDos;
         host.plan.path = i.dir.Write("TVXUTIL.EXE", "MZ");
       },
       "WARN  TVXUTIL.EXE in the current directory is a DOS program and no DOS emulator was "
       "found (" +
           std::string(host::kInstallEmulator) + "); the indexes would not be rebuilt",
       kNotStarted, 1},
      {"no TVXUTIL.EXE in the current directory",
       [](SmallInstallation&, FakeHost& host) { host.plan = host::ProgramPlan{}; },
       "WARN  TVXUTIL.EXE not in the current directory; the indexes would not be rebuilt",
       kNotStarted, 1},
  };
  for (const auto& c : cases) {
    // The rows delete and rewrite files, so each one gets an installation and a host of its own.
    SmallInstallation i;
    UtilityHost host;
    c.make(i, host);
    const Checked checked = CheckOf(i, host);
    EXPECT_TRUE(checked.Says(c.finding)) << c.what << "\n" << checked.output;
    EXPECT_TRUE(checked.EndsWith(c.verdict)) << c.what << "\n" << checked.output;
    EXPECT_EQ(checked.code, c.code) << c.what;
  }
}

// Public: the table's rows make their states on it.
class CheckTest : public testing::Test {
 public:
  void Check(const std::string& backup_dir = "") { checked = CheckOf(i, host, backup_dir); }
  // A backup of both files as they are now, as --backup leaves one.
  void BackUp() {
    // The digests are taken from the copies just written, so manifest and copies agree until a
    // test changes one of them. A failed ASSERT leaves only this method, before the manifest is
    // written, and the caller goes on.
    std::vector<host::ManifestEntry> entries;
    for (const driver::UpdatePass* pass : {&kMessages, &kFiles}) {
      const std::string copy = backup.Write(pass->file, i.dir.Read(pass->file));
      std::string digest;
      std::int64_t bytes = 0;
      ASSERT_EQ(host::FileDigest(copy, digest, bytes), dos::kOk);
      entries.push_back({digest, pass->file});
    }
    backup.Write(host::kManifestName, host::ManifestText(entries));
  }

  SmallInstallation i;
  UtilityHost host;
  TempDir backup;
  Checked checked;
};

TEST_F(CheckTest, EveryFindingIsToldAfterAFailure) {
  unlink((i.path() + "FILES.TVX").c_str());
  Check();
  EXPECT_EQ(checked.code, 1);
  EXPECT_TRUE(checked.Says("FAIL  FILES.TVX not found; a run stops with exit code 1"))
      << checked.output;
  // The findings after it still come.
  EXPECT_TRUE(
      checked.Says("ok    MESSAGES.TVX: 3 records of 272 bytes, 3 letter codes to convert"));
  EXPECT_TRUE(checked.Says("ok    MESSAGES.TVX: can be opened for writing"));
  EXPECT_NE(checked.output.find("TVXUTIL.EXE in the current directory"), std::string::npos);
  // With 0 as its last argument, rfind can match only at the very beginning, so the heading must
  // be the first line.
  EXPECT_EQ(checked.output.rfind("\xFE Check of " + i.path() + " (nothing is changed)\r\n", 0), 0u);
}

TEST_F(CheckTest, NothingInTheInstallationChanges) {
  i.dir.Write(kMessages.file, Records(kMessages, {1, 'B'}));  // would be a WARN
  // Names are the keys, so a file that came or went shows as well as a changed one. A rewrite with
  // the same bytes is still told by its modification time, taken to the nanosecond.
  const auto state = [&] {
    std::map<std::string, std::string> files;  // every entry, errors.log too if one came
    for (const auto& entry : std::filesystem::directory_iterator(i.path())) {
      const std::string name = entry.path().filename().string();
      struct stat st {};
      stat((i.path() + name).c_str(), &st);
      files[name] = i.dir.Read(name) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_mode);
    }
    return files;
  };
  const auto before = state();
  Check();
  // Exit code 1 shows that the check did meet the WARN state, so the comparison below is not
  // passed by a check that looked at nothing.
  EXPECT_EQ(checked.code, 1);
  EXPECT_EQ(state(), before);
}

// --check --backup: each file against its copy tells exactly how far a run
// or a restore went. FILES.TVX stays as in the backup throughout.
TEST_F(CheckTest, AgainstABackupEachStateOfAFileIsToldExactly) {
  // A conversion changes each of these codes, to 1, 2, 0 and 3, so all four records can tell
  // converted from unconverted.
  const std::vector<std::uint8_t> original = {'A', 'B', '*', 'C'};
  const struct {
    const char* what;
    std::function<void(CheckTest&)> make;
    std::string finding;  // "DIR/" stands for the backup directory
    int code;
  } cases[] = {
      {"as in the backup", [](CheckTest&) {},
       "ok    MESSAGES.TVX: as in the backup (not converted)", 0},
      {"converted throughout",
       [](CheckTest& t) {
         t.i.dir.Write(kMessages.file, Records(kMessages, {1, 2, 0, 3}));
       },
       "note  MESSAGES.TVX: converted throughout, against the backup; a second run changes "
       "nothing in it",
       1},
      {"converted throughout beside a file as in the backup",
       [](CheckTest& t) {
         // The same bytes as in the row before: one check writes both the note about the file and
         // the WARN about the pair of files.
         t.i.dir.Write(kMessages.file, Records(kMessages, {1, 2, 0, 3}));
       },
       "WARN  MESSAGES.TVX is converted and FILES.TVX as in the backup: a run or a restore was "
       "cut off between them; restore the backup (tvxconv --restore DIR/), then convert",
       1},
      {"a copy that cannot be read: the file is counted all the same",
       [](CheckTest& t) {
         ASSERT_EQ(unlink((t.backup.path() + kMessages.file).c_str()), 0);
         // A directory under the copy's name cannot be read as a file by any user, whereas taking
         // away permissions would not stop root.
         ASSERT_EQ(mkdir((t.backup.path() + kMessages.file).c_str(), 0755), 0);
       },
       "ok    MESSAGES.TVX: 4 records of 272 bytes, 4 letter codes to convert", 1},
      {"a copy that cannot be read",
       [](CheckTest& t) {
         ASSERT_EQ(unlink((t.backup.path() + kMessages.file).c_str()), 0);
         ASSERT_EQ(mkdir((t.backup.path() + kMessages.file).c_str(), 0755), 0);
       },
       "FAIL  MESSAGES.TVX: the copy DIR/MESSAGES.TVX cannot be read (code 5)", 1},
      {"interrupted after record 1",
       [](CheckTest& t) {
         t.i.dir.Write(kMessages.file, Records(kMessages, {1, 2, '*', 'C'}));
       },
       "WARN  MESSAGES.TVX: converted in records 0 to 1 and as in the backup from record 2 on: a "
       "run was interrupted there; restore the backup (tvxconv --restore DIR/), then convert",
       1},
      {"restored up to record 0",
       [](CheckTest& t) {
         // A restore works from the front too: record 0 is 'A' again while records 1 to 3 still
         // hold 2, 0 and 3, the reverse of an interrupted run.
         t.i.dir.Write(kMessages.file, Records(kMessages, {'A', 2, 0, 3}));
       },
       "WARN  MESSAGES.TVX: as in the backup in records 0 to 0 and converted from record 1 on: "
       "partly restored, a restore was cut off there; run tvxconv --restore DIR/ again",
       1},
      {"converted here and there",
       [](CheckTest& t) {
         // Records 0 and 2 are converted, 1 and 3 are not: two of each, with 1 the first
         // unconverted, and no single point where a run could have stopped.
         t.i.dir.Write(kMessages.file, Records(kMessages, {1, 'B', 0, 'C'}));
       },
       "WARN  MESSAGES.TVX: converted in 2 records and as in the backup in 2, not as one run "
       "leaves them (first unconverted record 1): a run or a restore was cut off; restore the "
       "backup (tvxconv --restore DIR/), then convert",
       1},
      {"a code no conversion makes",
       [](CheckTest& t) {
         // Record 2 is '*' in the copy, so only '*' or 0 would fit. 'D' is a letter a run would
         // convert, but it comes from neither.
         t.i.dir.Write(kMessages.file, Records(kMessages, {1, 2, 'D', 'C'}));
       },
       "FAIL  MESSAGES.TVX: record 2 differs from its copy DIR/MESSAGES.TVX in a way no "
       "conversion makes: the file changed since the backup",
       1},
      {"another byte of a record changed",
       [](CheckTest& t) {
         std::string bytes = Records(kMessages, {'A', 'B', '*', 'C'});
         bytes[3 * 272] = 'z';  // record 3, its first byte
         t.i.dir.Write(kMessages.file, bytes);
       },
       "FAIL  MESSAGES.TVX: record 3 differs from its copy DIR/MESSAGES.TVX in a way no "
       "conversion makes: the file changed since the backup",
       1},
      {"a record more than the copy",
       [](CheckTest& t) {
         // Five records against four: 5 * 272 = 1360 bytes and 4 * 272 = 1088. The four they share
         // are equal, so only the size gives the change away.
         t.i.dir.Write(kMessages.file, Records(kMessages, {'A', 'B', '*', 'C', 'A'}));
       },
       "FAIL  MESSAGES.TVX: 1360 bytes, its copy 1088: the file changed since the backup, or a "
       "restore was cut off; tvxconv --restore DIR/ puts it back",
       1},
      {"the copy changed since the backup",
       [](CheckTest& t) {
         // The manifest keeps the digest that BackUp took, so the rewritten copy no longer matches
         // its line, while the installation's file is still the original.
         t.backup.Write(kMessages.file, Records(kMessages, {1, 2, 0, 3}));
       },
       "FAIL  MESSAGES.TVX: the copy DIR/MESSAGES.TVX does not match its line in SHA256SUMS: it "
       "changed since the backup",
       1},
  };
  for (const auto& c : cases) {
    // The order matters: the original codes are back before BackUp copies them, and the row's
    // state is made only afterwards, so copy and manifest describe the unconverted file.
    i.dir.Write(kMessages.file, Records(kMessages, original));
    // Two rows leave a directory in the copy's place, and BackUp could not write a file there.
    // After the other rows rmdir fails and changes nothing.
    rmdir((backup.path() + kMessages.file).c_str());
    BackUp();
    c.make(*this);
    Check(backup.path());
    std::string finding = c.finding;
    // A finding may hold the placeholder more than once. Each search starts from the front again,
    // so the loop needs a backup path without "DIR/" in it to end.
    for (size_t at; (at = finding.find("DIR/")) != std::string::npos;) {
      finding.replace(at, 4, backup.path());
    }
    EXPECT_TRUE(checked.Says(finding)) << c.what << "\n" << checked.output;
    EXPECT_TRUE(checked.Says("ok    FILES.TVX: as in the backup (not converted)")) << c.what;
    EXPECT_EQ(checked.code, c.code) << c.what;
    // Told exactly, the state needs no guess from the codes.
    EXPECT_EQ(checked.output.find("looks converted already"), std::string::npos) << c.what;
  }
}

TEST_F(CheckTest, ABackupDirectoryWithoutItsManifestHoldsNoCompleteBackup) {
  BackUp();
  // The copies stay and still equal the installation's files; the missing manifest alone makes the
  // check fail.
  ASSERT_EQ(unlink((backup.path() + host::kManifestName).c_str()), 0);
  Check(backup.path());
  EXPECT_EQ(checked.code, 1);
  EXPECT_NE(checked.output.find("\xFE FAIL  " + backup.path() +
                                " holds no SHA256SUMS: no complete "
                                "backup"),
            std::string::npos)
      << checked.output;
  EXPECT_TRUE(checked.EndsWith(kFails));
}

}  // namespace
