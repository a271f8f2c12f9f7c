/*
 * Takes RunRestore from a backup to its exit code and compares the operator's text and the file
 * contents with what is expected. The fixture keeps a small installation, a backup directory and a
 * console with scripted keys. A test calls BackUp while the contents to be saved are in place,
 * then in most cases Convert to make the installation differ, then Restore. The order matters,
 * because BackUp copies whatever the installation holds at that moment.
 */
#include "driver/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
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
using testing_support::LockHolder;
using testing_support::Records;
using testing_support::SmallInstallation;
using testing_support::TempDir;

class RestoreRun : public testing::Test {
 public:
  RestoreRun() {
    // Read before a test changes anything; used to check what came back and to reset the files
    // between the cases of a table.
    original_messages = i.dir.Read(kMessages.file);
    original_files = i.dir.Read(kFiles.file);
  }
  // A backup of both files as they are now, as --backup leaves one, under
  // the installation's spelling of each name.
  void BackUp(const char* messages_name = "MESSAGES.TVX") {
    std::vector<host::ManifestEntry> entries;
    for (const char* name : {messages_name, kFiles.file}) {
      // File gives a full path, while Read wants a name within the directory, so the directory's
      // length is cut off the front. What remains is the installation's own spelling, which may
      // differ from the name asked for.
      const std::string copy = backup.Write(name,
                                            i.dir.Read(i.inst.File(name).substr(i.path().size())));
      std::string digest;
      std::int64_t bytes = 0;
      // A failing ASSERT leaves only BackUp, before the manifest is written; the test that called
      // it goes on.
      ASSERT_EQ(host::FileDigest(copy, digest, bytes), dos::kOk);
      entries.push_back({digest, name});
    }
    backup.Write(host::kManifestName, host::ManifestText(entries));
  }
  // What a run that converted both files leaves.
  void Convert() {
    // Three records of 272 bytes and two of 128 make 816 and 256 bytes, the same sizes as the
    // originals, so the question mentions no sizes after a plain Convert.
    i.dir.Write(kMessages.file, Records(kMessages, {1, 2, 0}));
    i.dir.Write(kFiles.file, Records(kFiles, {3, 1}));
  }
  int Restore(const std::string& keys) {
    con = std::make_unique<FakeConsole>(keys);
    return EndCodeOf([&] { driver::RunRestore(i.inst, *con, host, backup.path()); });
  }
  // The arguments are the notes expected after each name, empty when the sizes agree. The path
  // loses its closing slash, as it does in the driver's question.
  std::string Question(const std::string& messages = "", const std::string& files = "") const {
    return "\xFE Restore MESSAGES.TVX" + messages + " and FILES.TVX" + files + " from " +
           backup.path().substr(0, backup.path().size() - 1) + " (Y/N)";
  }
  // Compares with what Convert writes, so it means something only after Convert has run.
  bool Unchanged() const {
    return i.dir.Read(kMessages.file) == Records(kMessages, {1, 2, 0}) &&
           i.dir.Read(kFiles.file) == Records(kFiles, {3, 1});
  }

  testing_support::InProcessEnds ends;
  SmallInstallation i;
  FakeHost host;
  TempDir backup;
  std::unique_ptr<FakeConsole> con;
  std::string original_messages, original_files;
};

// Each refusal of the backup comes before the question, with one line and
// exit code 1, and changes nothing.
TEST_F(RestoreRun, EachRefusalComesBeforeTheQuestionAndChangesNothing) {
  const struct {
    const char* what;
    std::function<std::shared_ptr<void>(RestoreRun&)> spoil;  // what it returns holds it
    std::function<std::string(const std::string& dir)> why;
  } cases[] = {
      {"no manifest",
       [](RestoreRun& t) {
         unlink((t.backup.path() + host::kManifestName).c_str());
         return nullptr;
       },
       [](const std::string& dir) { return dir + " holds no SHA256SUMS, so no complete backup"; }},
      {"a manifest of no sums",
       [](RestoreRun& t) {
         t.backup.Write(host::kManifestName, "MESSAGES.TVX\n");
         return nullptr;
       },
       [](const std::string& dir) {
         return dir + "SHA256SUMS is not a list of SHA-256 sums as sha256sum writes them";
       }},
      {"a manifest that names another file",
       [](RestoreRun& t) {
         // The added line is well formed, with 64 hexadecimal digits, and the two good lines
         // follow it, so the name alone is the reason for the refusal.
         t.backup.Write(host::kManifestName, std::string(64, 'a') + "  CONFIG.TVX\n" +
                                                 t.backup.Read(host::kManifestName));
         return nullptr;
       },
       [](const std::string& dir) {
         return dir + "SHA256SUMS names CONFIG.TVX, which is neither MESSAGES.TVX nor FILES.TVX";
       }},
      {"a manifest that names a file twice",
       [](RestoreRun& t) {
         const std::string text = t.backup.Read(host::kManifestName);
         // The first 64 characters are the sum of the first line, here given again under a
         // lower-case name. The expected text calls it MESSAGES.TVX twice, so the case of a name
         // does not make it another file.
         t.backup.Write(host::kManifestName, text + text.substr(0, 64) + "  messages.tvx\n");
         return nullptr;
       },
       [](const std::string& dir) { return dir + "SHA256SUMS names MESSAGES.TVX twice"; }},
      {"a copy missing",
       [](RestoreRun& t) {
         // The manifest still lists the file, so it is read without complaint and the refusal
         // comes from checking the copies.
         unlink((t.backup.path() + "FILES.TVX").c_str());
         return nullptr;
       },
       [](const std::string& dir) { return "the copy " + dir + "FILES.TVX is missing"; }},
  };
  for (const auto& c : cases) {
    // The originals go back before BackUp; otherwise the new backup would hold the converted
    // contents of the turn before. BackUp also renews the manifest and the copies that a case
    // spoiled.
    i.dir.Write(kMessages.file, original_messages);
    i.dir.Write(kFiles.file, original_files);
    BackUp();
    Convert();
    // Lives to the end of the turn, so anything a case returned would still be held while Restore
    // runs; the cases here return null.
    const std::shared_ptr<void> held = c.spoil(*this);
    EXPECT_EQ(Restore("Y"), 1) << c.what;
    EXPECT_EQ(con->output,
              "\xFE Restore refused: " + c.why(backup.path()) + "; nothing is changed\r\n")
        << c.what;
    EXPECT_TRUE(Unchanged()) << c.what;
  }
}

TEST_F(RestoreRun, ANodeOnLineIsRefusedBeforeTheQuestion) {
  BackUp();
  Convert();
  // Must still hold its lock when Restore looks for users of the file, so it lives as long as the
  // test. Its pid is part of the expected text.
  LockHolder node(i.path() + "FILES.TVX", LockHolder::kRecordLock);
  EXPECT_EQ(Restore("Y"), 1);
  EXPECT_EQ(con->output, "\xFE Restore refused: " + i.path() + "FILES.TVX is in use by process " +
                             std::to_string(node.pid()) +
                             " (unit_tests); take every node off line first; nothing is "
                             "changed\r\n");
  EXPECT_TRUE(Unchanged());
}

TEST_F(RestoreRun, AnsweredNItChangesNothing) {
  BackUp();
  Convert();
  // The x is neither Y nor N, so the question is put a second time, and the N then ends the run
  // with code 0.
  EXPECT_EQ(Restore("xN"), 0);
  EXPECT_EQ(con->output, Question() + Question() + "N\r\n\r\n");
  EXPECT_TRUE(Unchanged());
}

TEST_F(RestoreRun, AnsweredYEachFileIsBackInPlaceAndVerified) {
  BackUp();
  Convert();
  // Three records make 384 bytes against 256 in the backup, so the question shows both sizes and
  // the restore has to shorten the file as well as write it.
  i.dir.Write(kFiles.file, Records(kFiles, {3, 1, 2}));  // a record more since
  struct stat before {};
  ASSERT_EQ(stat((i.path() + "FILES.TVX").c_str(), &before), 0);
  EXPECT_EQ(Restore("y"), 0);
  EXPECT_EQ(con->output, Question("", " (384 bytes here, 256 in the backup)") + "Y\r\n\r\n" +
                             "\xFE Restored MESSAGES.TVX from " + backup.path() +
                             "MESSAGES.TVX (816 bytes, verified)\r\n" +
                             "\xFE Restored FILES.TVX from " + backup.path() +
                             "FILES.TVX (256 bytes, verified)\r\n");
  EXPECT_EQ(i.dir.Read(kMessages.file), original_messages);
  EXPECT_EQ(i.dir.Read(kFiles.file), original_files);
  struct stat after {};
  ASSERT_EQ(stat((i.path() + "FILES.TVX").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, written over
}

TEST_F(RestoreRun, AMissingFileComesBackInItsCopysSpellingAndBits) {
  // Gives the installation a lower-case spelling before the backup, so that the copy and its
  // manifest line carry it too.
  ASSERT_EQ(rename((i.path() + "MESSAGES.TVX").c_str(), (i.path() + "messages.tvx").c_str()), 0);
  BackUp("messages.tvx");
  // A mode other than the common 0644, so finding it on the restored file shows that the bits came
  // from the copy.
  ASSERT_EQ(chmod((backup.path() + "messages.tvx").c_str(), 0640), 0);
  ASSERT_EQ(unlink((i.path() + "messages.tvx").c_str()), 0);
  EXPECT_EQ(Restore("Y"), 0);
  // Compares only the start of the output, since the answer and the lines on the restored files
  // follow the question.
  EXPECT_EQ(con->output.substr(0, Question(" (missing here; 816 bytes in the backup)").size()),
            Question(" (missing here; 816 bytes in the backup)"));
  EXPECT_EQ(i.dir.Read("messages.tvx"), original_messages);
  struct stat st {};
  ASSERT_EQ(stat((i.path() + "messages.tvx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(access((i.path() + "MESSAGES.TVX").c_str(), F_OK), -1);  // no twin
}

TEST_F(RestoreRun, ARestoreCutOffIsCompletedByRunningItAgain) {
  BackUp();
  Convert();
  {
    // The fault is tied to FILES.TVX, so MESSAGES.TVX, which is written first, is back before the
    // failure. The block ends the fault ahead of the second run.
    testing_support::FaultPlan disk(testing_support::FaultPlan::kPwrite, i.path() + "FILES.TVX",
                                    100, EIO);
    EXPECT_EQ(Restore("Y"), 1);
  }
  EXPECT_NE(con->output.find("\xFE Restore failed: "), std::string::npos) << con->output;
  EXPECT_NE(con->output.find("\xFE Restored MESSAGES.TVX from " + backup.path() +
                             "MESSAGES.TVX (816 bytes, verified)\r\n"),
            std::string::npos)
      << con->output;
  // Stops at the comma, leaving open whether the file is called unchanged or partly written.
  EXPECT_NE(con->output.find("\xFE Not restored: FILES.TVX, "), std::string::npos) << con->output;
  // The second run starts from the beginning and puts both files back, including the one that was
  // already restored.
  EXPECT_EQ(Restore("Y"), 0);
  EXPECT_EQ(i.dir.Read(kMessages.file), original_messages);
  EXPECT_EQ(i.dir.Read(kFiles.file), original_files);
}

}  // namespace
