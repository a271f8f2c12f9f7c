/*
 * Runs RunRestore on real files in temporary directories and checks its exit code, its text and
 * what it leaves on disk. The fixture makes a backup with a matching manifest and an installation
 * whose two files have changed since. A test then spoils something, by a mode, a link, a removed
 * file or an injected call failure, and calls Restore with the keys the operator would press. The
 * tests with tables use one fixture for all their cases, so each turn first has to undo what the
 * turn before left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "driver/restore.h"
#include "host/digest.h"
#include "tests/test_support.h"

namespace {

using testing_support::EndCodeOf;
using testing_support::FakeConsole;
using testing_support::FakeHost;
using testing_support::TempDir;

// As long as the backed-up contents, 272 and 128 bytes, but made of other bytes, so a comparison
// shows whether a file was put back even though its size stays the same.
const std::string kConverted(272, '\x02');
const std::string kFilesConverted(128, '\x01');

// Gives the hexadecimal sum as a manifest line begins with it; callers add two spaces, the name
// and a newline.
std::string Sum(const std::string& bytes) {
  host::Sha256 hash;
  hash.Add(bytes.data(), bytes.size());
  return hash.Hex();
}

// An installation with a backup of its files in `backup`, both files then
// changed as a run changes them.
class RestoreTest : public testing::Test {
 public:
  RestoreTest() {
    inst.system_path = dir.path();
    for (const char* f : {"FILEPATH.TVX", "LIMITS.TVX", "ECHOMGR.TVX"}) {
      dir.Write(f, std::string(128, 'A'));
    }
    backup.Write("MESSAGES.TVX", messages);
    backup.Write("FILES.TVX", files);
    WriteManifest(Sum(messages) + "  MESSAGES.TVX\n" + Sum(files) + "  FILES.TVX\n");
    dir.Write("MESSAGES.TVX", kConverted);
    dir.Write("FILES.TVX", kFilesConverted);
  }
  void WriteManifest(const std::string& text) { backup.Write("SHA256SUMS", text); }
  // Makes a new console for each call, so con->output holds the text of the latest run only.
  // RunRestore does not return, so EndCodeOf is what turns its end into a value to compare.
  int Restore(const std::string& keys) {
    con = std::make_unique<FakeConsole>(keys);
    return EndCodeOf([&] { driver::RunRestore(inst, *con, host, backup.path()); });
  }
  std::string Path(const std::string& name) const { return dir.path() + name; }

  const std::string messages = std::string(272, 'B');
  const std::string files = std::string(128, 'A');
  TempDir dir;
  TempDir backup;
  settings::Installation inst;
  FakeHost host;
  std::unique_ptr<FakeConsole> con;
  testing_support::InProcessEnds ends;
};

// Whatever stops a restore before its question stops it before any write.
TEST_F(RestoreTest, WhatCannotBeRestoredIsRefusedBeforeTheQuestion) {
  const struct {
    const char* label;
    std::function<void(RestoreTest&)> spoil;
    // %d stands for the installation's path and %b for the backup's, which are known only at run
    // time; the loop below fills them in.
    std::string why;  // after "Restore refused: "
  } cases[] = {
      {"a read-only target", [](RestoreTest& t) { chmod(t.Path("FILES.TVX").c_str(), 0444); },
       "%dFILES.TVX cannot be written (code 5)"},
      {"a target that is no file",
       [](RestoreTest& t) {
         // The name has to be free before mkdir can take it.
         unlink(t.Path("FILES.TVX").c_str());
         mkdir(t.Path("FILES.TVX").c_str(), 0755);
       },
       "%dFILES.TVX cannot be written (code 5)"},
      {"targets that are one file",
       [](RestoreTest& t) {
         // link fails on a name that exists, so the old file goes first. Afterwards both names
         // lead to one inode, which the restore finds by comparing ids.
         unlink(t.Path("FILES.TVX").c_str());
         link(t.Path("MESSAGES.TVX").c_str(), t.Path("FILES.TVX").c_str());
       },
       "%dMESSAGES.TVX and %dFILES.TVX are one file (hard links); each must be a file of its own"},
      {"a backup directory others can write",
       [](RestoreTest& t) { chmod(t.backup.path().c_str(), 0777); },
       "%b is writable by all users (mode 0777): another user could change a copy after it was "
       "checked"},
      {"a copy others can write",
       [](RestoreTest& t) { chmod((t.backup.path() + "FILES.TVX").c_str(), 0646); },
       "the copy %bFILES.TVX is writable by all users (mode 0646): another user could change it "
       "after it was checked"},
      {"a manifest others can write",
       [](RestoreTest& t) { chmod((t.backup.path() + "SHA256SUMS").c_str(), 0666); },
       "%bSHA256SUMS is writable by all users (mode 0666): another user could change it"},
      {"a manifest's last line without its end",
       [](RestoreTest& t) {
         // The same text as the good manifest except for the last newline, so the missing line end
         // alone causes the refusal.
         t.WriteManifest(Sum(t.messages) + "  MESSAGES.TVX\n" + Sum(t.files) + "  FILES.TVX");
       },
       "%bSHA256SUMS is not a list of SHA-256 sums as sha256sum writes them"},
      {"a copy changed since the backup", [](RestoreTest& t) { t.backup.Write("FILES.TVX", "x"); },
       "the copy %bFILES.TVX does not match its line in SHA256SUMS: it changed since the backup"},
  };
  for (const auto& c : cases) {
    RestoreTest& t = *this;
    dir.Write("MESSAGES.TVX", kConverted);
    // One of these two calls removes what the last case left, a file or a directory, and the other
    // fails without effect. Dropping the name also parts FILES.TVX from MESSAGES.TVX after the
    // hard link case, so the write below does not reach both.
    unlink(Path("FILES.TVX").c_str());
    rmdir(Path("FILES.TVX").c_str());
    dir.Write("FILES.TVX", kFilesConverted);
    // Takes back the modes that the cases for the directory and the copy set; otherwise a later
    // case would be refused for the wrong reason.
    chmod(backup.path().c_str(), 0700);
    chmod((backup.path() + "FILES.TVX").c_str(), 0644);
    backup.Write("FILES.TVX", files);
    // Removed rather than written over, because a file that is written over keeps its mode, and
    // one case leaves this one at 0666.
    unlink((backup.path() + "SHA256SUMS").c_str());
    WriteManifest(Sum(messages) + "  MESSAGES.TVX\n" + Sum(files) + "  FILES.TVX\n");
    c.spoil(t);
    std::string why = c.why;
    // Replaces each occurrence, as the hard link case has two. The path itself must not contain
    // the mark, or the search would find it again without end.
    for (size_t at; (at = why.find("%d")) != std::string::npos;) why.replace(at, 2, dir.path());
    for (size_t at; (at = why.find("%b")) != std::string::npos;) why.replace(at, 2, backup.path());
    EXPECT_EQ(Restore("Y"), 1) << c.label;
    // Compares the whole output, so a question printed before the refusal would fail the test,
    // although a Y is waiting.
    EXPECT_EQ(con->output, "\xFE Restore refused: " + why + "; nothing is changed\r\n") << c.label;
    EXPECT_EQ(dir.Read("MESSAGES.TVX"), kConverted) << c.label;
    chmod(Path("FILES.TVX").c_str(), 0644);
  }
}

TEST_F(RestoreTest, BothFilesComeBackAndAMissingReadOnlyOneWithItsBits) {
  // With the target gone the restore has to create it, and the mode checked below can then come
  // only from the copy.
  ASSERT_EQ(chmod((backup.path() + "FILES.TVX").c_str(), 0444), 0);
  ASSERT_EQ(unlink(Path("FILES.TVX").c_str()), 0);
  EXPECT_EQ(Restore("Y"), 0);
  EXPECT_EQ(dir.Read("MESSAGES.TVX"), messages);
  EXPECT_EQ(dir.Read("FILES.TVX"), files);
  struct stat st;
  ASSERT_EQ(stat(Path("FILES.TVX").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_NE(con->output.find("\xFE Restored FILES.TVX from " + backup.path() +
                             "FILES.TVX (128 bytes, verified)\r\n"),
            std::string::npos)
      << con->output;
}

// "partly written" only for the file whose write failed.
TEST_F(RestoreTest, AFailedWriteSaysWhatIsBack) {
  // The first case fails in MESSAGES.TVX, so FILES.TVX is not reached. The second needs FILES.TVX
  // missing, since the failing linkat belongs to creating a file; MESSAGES.TVX is written in place
  // before it and is already back.
  const struct {
    testing_support::FaultPlan::Call call;
    bool missing;
    std::string lines;
  } cases[] = {
      {testing_support::FaultPlan::kFtruncate, false,
       "\xFE Not restored: MESSAGES.TVX, partly written; run the restore again\r\n"
       "\xFE Not restored: FILES.TVX, unchanged; run the restore again\r\n"},
      {testing_support::FaultPlan::kLinkat, true,
       "\xFE Restored MESSAGES.TVX from %bMESSAGES.TVX (272 bytes, verified)\r\n"
       "\xFE Not restored: FILES.TVX, unchanged; run the restore again\r\n"},
  };
  for (const auto& c : cases) {
    dir.Write("MESSAGES.TVX", kConverted);
    if (c.missing) unlink(Path("FILES.TVX").c_str());
    {
      // The fault ends with this block, so that the second Restore below runs without it.
      testing_support::FaultPlan fault(c.call, 1, EIO, true);
      EXPECT_EQ(Restore("Y"), 1);
    }
    std::string lines = c.lines;
    if (size_t at = lines.find("%b"); at != std::string::npos) lines.replace(at, 2, backup.path());
    EXPECT_NE(con->output.find(lines), std::string::npos) << con->output;
    // After the failed creation the name must not exist at all, not even as a part of the file; in
    // the other case the old file is still there.
    EXPECT_EQ(testing_support::EntryType(Path("FILES.TVX")) != 0, !c.missing);
    EXPECT_EQ(Restore("Y"), 0) << con->output;  // run again, it completes
    EXPECT_EQ(dir.Read("FILES.TVX"), files);
  }
}

}  // namespace
