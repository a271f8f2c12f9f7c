/*
 * Exercises manifest parsing and the restore functions on files in temporary directories, so that
 * sizes, modes, inodes and link counts are those the file system reports. The put-back tests
 * follow the order a restore needs: the backup directory is opened, the copy verified, and then
 * either an existing target is opened and written over or a missing file is created. Verified and
 * PutBackOver wrap the two halves of that chain, joined by a VerifiedCopy whose open descriptor
 * carries the bytes. Injected faults and corrupted reads live in inner braces, so their objects
 * are gone before the lines that look at the result or run the step again. The two tests that need
 * entries of another user are skipped unless run as root.
 */
#include "host/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "host/copy.h"
#include "tests/test_support.h"

namespace {

using testing_support::FaultPlan;
using testing_support::TempDir;

// The smallest thing ParseManifest takes as a digest: 64 hex digits. It is also what 64 times 'A'
// becomes once lower-cased, so one constant serves for both spellings.
const std::string kSum(64, 'a');

TEST(Manifest, IsReadAsSha256sumWritesIt) {
  const std::vector<host::ManifestEntry> entries = {{kSum, "messages.tvx"},
                                                    {std::string(64, '0'), "FILES.TVX"}};
  const std::string text = host::ManifestText(entries);
  EXPECT_EQ(text, kSum + "  messages.tvx\n" + std::string(64, '0') + "  FILES.TVX\n");
  std::vector<host::ManifestEntry> back;
  ASSERT_TRUE(host::ParseManifest(text, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].digest, kSum);
  EXPECT_EQ(back[1].name, "FILES.TVX");
  const struct {
    std::string text;
    bool ok;
    std::string name;
  } cases[] = {
      {"", false, ""},  // as sha256sum -c: no sums found
      {std::string(64, 'A') + " *MESSAGES.TVX\n", true, "MESSAGES.TVX"},  // binary mode
      {kSum + "  MESSAGES.TVX", false, ""},                               // no line end
      {kSum + "  FILES.TVX\n" + kSum + "  MESSAGES.TVX", false, ""},      // none of it is used
      {kSum + " MESSAGES.TVX\n", false, ""},
      {std::string(63, 'a') + "  MESSAGES.TVX\n", false, ""},
      {std::string(64, 'g') + "  MESSAGES.TVX\n", false, ""},
      {kSum + "  \n", false, ""},
  };
  // `back` is shared by all rounds and still holds entries from before, so the empty result of a
  // refused text shows that ParseManifest clears it. The refusals come from different checks: with
  // one space, column 65 holds 'M' instead of ' ' or '*'; with 63 digits, the 64th character is a
  // space; and a digest with two spaces but no name is 66 characters, one short of the least 67.
  for (const auto& c : cases) {
    EXPECT_EQ(host::ParseManifest(c.text, back), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_TRUE(back.empty()) << c.text;
    }
    if (c.ok && !c.name.empty()) {
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0].name, c.name);
      EXPECT_EQ(back[0].digest, kSum);  // lower case, as sha256sum writes it
    }
  }
}

TEST(Manifest, AMissingOneIsFileNotFound) {
  TempDir dir;
  std::string text;
  // The path is joined to the manifest's name without a separator, so it has to end in "/".
  EXPECT_EQ(host::ReadManifest(dir.path(), text), dos::kFileNotFound);
  dir.Write("SHA256SUMS", kSum + "  FILES.TVX\n");
  EXPECT_EQ(host::ReadManifest(dir.path(), text), dos::kOk);
  EXPECT_EQ(text, kSum + "  FILES.TVX\n");
}

// What a write in place must leave alone; a target replaced by a new file would show another
// inode.
struct Entry {
  ino_t ino;
  mode_t mode;
  nlink_t links;
};

Entry Look(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mode & 07777, st.st_nlink};
}

// The copy `name` of `dir`, opened and verified as a restore does.
host::VerifiedCopy Verified(const TempDir& dir, const std::string& name) {
  // The directory's descriptor is closed on return, but the copy holds one of its own and stays
  // readable without it.
  host::BackupDirectory backup;
  std::string untrusted;
  EXPECT_EQ(backup.Open(dir.path(), untrusted), dos::kOk) << untrusted;
  host::VerifiedCopy copy;
  EXPECT_EQ(backup.VerifyCopy(name, copy, untrusted), dos::kOk) << untrusted;
  return copy;
}

// Opens the target anew for each call and closes it on return. A refusal by OpenTarget comes back
// before anything is written, so callers can't tell from the code alone which of the two steps
// failed.
dos::Code PutBackOver(const host::VerifiedCopy& copy, const std::string& path, std::string& back) {
  host::Target target;
  if (dos::Code code = host::OpenTarget(path, target); code != dos::kOk) return code;
  bool written = false;
  return host::PutBack(copy, target, back, written);
}

TEST(PutBack, WritesInPlaceKeepingTheFileAndSetsTheCopysSize) {
  std::string back;
  // The copy is 3 MiB and 3 bytes, so the first three sizes make the target grow, the third by
  // just "end". From 5 MiB it has to shrink: without the truncation after the write, 2097149 old
  // bytes would remain behind the copy's.
  for (size_t now : {size_t{0}, size_t{1000}, size_t{3 << 20}, size_t{5 << 20}}) {
    TempDir dir;
    dir.Write("copy", std::string(3 << 20, 'c') + "end");
    const std::string target = dir.Write("MESSAGES.TVX", std::string(now, 'x'));
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // A second name for the same inode. It would keep the old bytes if the target were replaced by
    // a rename instead of being written over.
    ASSERT_EQ(link(target.c_str(), (dir.path() + "hard").c_str()), 0);
    const Entry before = Look(target);
    const host::VerifiedCopy copy = Verified(dir, "copy");
    ASSERT_EQ(PutBackOver(copy, target, back), dos::kOk) << now;
    EXPECT_TRUE(dir.Read("MESSAGES.TVX") == dir.Read("copy")) << now;
    EXPECT_TRUE(dir.Read("hard") == dir.Read("copy")) << now;
    EXPECT_EQ(back, copy.digest);  // the file as read back
    const Entry after = Look(target);
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_EQ(after.mode, 0640u);
    EXPECT_EQ(after.links, 2u);
  }
}

// What is put back is what was verified, read from its descriptor: a file
// renamed over the copy's name afterwards changes nothing.
TEST(PutBack, TheCopyVerifiedIsTheCopyPutBack) {
  std::string back;
  TempDir dir;
  dir.Write("copy", std::string(1 << 20, 'c'));
  const std::string target = dir.Write("MESSAGES.TVX", "converted");
  const host::VerifiedCopy copy = Verified(dir, "copy");
  dir.Write("other", std::string(3 << 20, 'o'));
  ASSERT_EQ(rename((dir.path() + "other").c_str(), (dir.path() + "copy").c_str()), 0);
  // The size is asked of the held descriptor, which still leads to the 1 MiB file, and not of the
  // name, which now leads to 3 MiB of other bytes.
  EXPECT_TRUE(host::UnchangedSinceVerified(copy));
  ASSERT_EQ(PutBackOver(copy, target, back), dos::kOk);
  // Compared with the literal bytes because "copy" now names the other file.
  EXPECT_TRUE(dir.Read("MESSAGES.TVX") == std::string(1 << 20, 'c'));
  EXPECT_EQ(back, copy.digest);
}

TEST(PutBack, ACopyWhoseSizeChangedAfterItsCheckIsTold) {
  TempDir dir;
  const std::string path = dir.Write("copy", std::string(1000, 'c'));
  // One byte less, and a growth to 1 GiB that writes no data: the check compares sizes without
  // reading, so it tells both at once.
  for (off_t size : {off_t{999}, off_t{1 << 30}}) {
    const host::VerifiedCopy copy = Verified(dir, "copy");
    EXPECT_TRUE(host::UnchangedSinceVerified(copy));
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    EXPECT_FALSE(host::UnchangedSinceVerified(copy)) << size;
    // Back to the size the next round starts from. After the cut to 999 the last byte is zero
    // instead of 'c', which does no harm here, as each round verifies the copy afresh.
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
  }
}

TEST(PutBack, WhatTheDiskGivesBackIsWhatIsHashed) {
  std::string back;
  TempDir dir;
  dir.Write("copy", std::string(5 << 20, 'c'));
  const std::string target = dir.Write("MESSAGES.TVX", std::string(5 << 20, 'x'));
  const host::VerifiedCopy copy = Verified(dir, "copy");
  {
    testing_support::CorruptReads disk(target);
    // kOk means only that the writes, the flush and the sizes were right. PutBack doesn't compare
    // the hashes; its caller must hold `back` against the copy's digest.
    ASSERT_EQ(PutBackOver(copy, target, back), dos::kOk);
  }
  EXPECT_NE(back, copy.digest);
  EXPECT_TRUE(dir.Read("MESSAGES.TVX") == dir.Read("copy"));  // only the reading was bad
}

// A copy is only read: one without write bits, as a backup kept read-only
// has, is put back all the same.
TEST(PutBack, ACopyWithoutWriteBitsIsPutBack) {
  std::string back;
  TempDir dir;
  const std::string path = dir.Write("copy", "records");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const std::string target = dir.Write("FILES.TVX", "converted");
  EXPECT_EQ(PutBackOver(Verified(dir, "copy"), target, back), dos::kOk);
  EXPECT_EQ(dir.Read("FILES.TVX"), "records");
}

// A missing file comes back whole, with the copy's bits, even read-only
// ones, and the directory's owner; until then nothing has its name.
TEST(PutBack, AMissingFileIsMadeWholeBeforeItIsNamed) {
  for (mode_t mode : {mode_t{0444}, mode_t{0604}, mode_t{0640}}) {
    // The copy gets a directory of its own because the other one is given to user 4321 when run as
    // root, and BackupDirectory::Open would refuse a directory of that owner.
    TempDir backup;
    TempDir dir;
    const std::string path = backup.Write("copy", std::string(3 << 20, 'r'));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    const uid_t owner = geteuid() == 0 ? 4321 : geteuid();
    ASSERT_EQ(chown(dir.path().c_str(), owner, owner), 0);
    const host::VerifiedCopy copy = Verified(backup, "copy");
    ASSERT_EQ(host::CanCreateIn(dir.path()), dos::kOk);
    // A mask that would cut 0640 down to 0600 if the bits were given when the file is made. They
    // are set with fchmod after the writing, which the mask doesn't touch. The mask belongs to the
    // whole process, so it is put back right after the call.
    const mode_t old_mask = umask(077);
    std::string back;
    EXPECT_EQ(host::CreateFrom(copy, dir.path(), "files.tvx", back), dos::kOk) << mode;
    umask(old_mask);
    EXPECT_EQ(back, copy.digest);
    EXPECT_TRUE(dir.Read("files.tvx") == backup.Read("copy"));
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "files.tvx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, owner);
  }
}

TEST(PutBack, AMissingFileCutOffAtAnyStepLeavesNoEntry) {
  const struct {
    FaultPlan::Call call;
    int nth;
    int err;
  } cases[] = {
      {FaultPlan::kOpenat, 1, EIO},    {FaultPlan::kPwrite, 1, ENOSPC},
      {FaultPlan::kPwrite, 3, ENOSPC}, {FaultPlan::kFdatasync, 1, EIO},
      {FaultPlan::kFchmod, 1, EIO},    {FaultPlan::kFsync, 1, EIO},
      {FaultPlan::kLinkat, 1, EEXIST},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("copy", std::string(3 << 20, 'r'));
    // Verified before the fault is set, since VerifyCopy makes openat calls too and would use up
    // the count. The first one counted is then CreateFrom's attempt at an unnamed file, and EIO
    // there is not among the errors that lead to the named fallback.
    const host::VerifiedCopy copy = Verified(dir, "copy");
    std::string back;
    {
      FaultPlan fault(c.call, c.nth, c.err, true);
      // For linkat the failure has to meet both attempts, as a refused first one is tried again
      // through /proc. The first fsync is the file's own; the directory's comes only after the
      // naming.
      EXPECT_NE(host::CreateFrom(copy, dir.path(), "FILES.TVX", back), dos::kOk) << c.call;
    }
    EXPECT_EQ(testing_support::EntryType(dir.path() + "FILES.TVX"), 0u) << c.call;
    // Run again, it completes.
    EXPECT_EQ(host::CreateFrom(copy, dir.path(), "FILES.TVX", back), dos::kOk) << c.call;
    // The same VerifiedCopy serves again after a broken attempt because each write first moves its
    // descriptor back to the first byte.
    EXPECT_TRUE(dir.Read("FILES.TVX") == dir.Read("copy"));
  }
}

TEST(PutBack, WithoutUnnamedFilesAMissingFileIsMadeUnderItsName) {
  TempDir dir;
  const std::string path = dir.Write("copy", "records");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const host::VerifiedCopy copy = Verified(dir, "copy");
  std::string back;
  {
    // Only the request for an unnamed file is to fail; the openat after it must succeed, as it
    // makes FILES.TVX itself.
    FaultPlan fault(FaultPlan::kOpenat, 1, EOPNOTSUPP);
    EXPECT_EQ(host::CreateFrom(copy, dir.path(), "FILES.TVX", back), dos::kOk);
    // Without this the test could pass by the usual way, which ends in the same bytes and mode.
    EXPECT_TRUE(fault.fired());
  }
  EXPECT_EQ(dir.Read("FILES.TVX"), "records");
  // The file is made with 0600 and gets the copy's 0444 only once its bytes are written.
  EXPECT_EQ(Look(dir.path() + "FILES.TVX").mode, 0444u);
}

TEST(PutBack, AFailedWriteIsItsCodeAndWhatCannotBeWrittenIsRefused) {
  std::string back;
  TempDir dir;
  dir.Write("copy", std::string(2 << 20, 'c'));
  const std::string target = dir.Write("MESSAGES.TVX", std::string(2 << 20, 'x'));
  const host::VerifiedCopy copy = Verified(dir, "copy");
  {
    // The second write fails, so the target may be left part new and part old. The put-back at the
    // end of the test starts from the first byte again and mends that.
    FaultPlan fault(FaultPlan::kPwrite, 2, ENOSPC);
    EXPECT_EQ(PutBackOver(copy, target, back), dos::kShortWrite);
  }
  {
    FaultPlan fault(FaultPlan::kFdatasync, 1, EIO);
    EXPECT_EQ(PutBackOver(copy, target, back), dos::kGeneralFailure);
  }
  ASSERT_EQ(mkdir((dir.path() + "FILES.TVX").c_str(), 0755), 0);
  const std::string read_only = dir.Write("CONSTANT.TVX", "x");
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  // One Target serves for three opens: assigning a new descriptor closes the one held before.
  host::Target t;
  EXPECT_EQ(host::OpenTarget(dir.path() + "FILES.TVX", t), dos::kAccessDenied);
  // Root may open a file without write bits for writing, so for root the refusal has to come from
  // the check on the open descriptor, not from the open.
  EXPECT_EQ(host::OpenTarget(read_only, t), dos::kAccessDenied);
  EXPECT_EQ(host::OpenTarget(dir.path() + "GONE.TVX", t), dos::kFileNotFound);
  // Run again, the same put-back completes.
  EXPECT_EQ(PutBackOver(copy, target, back), dos::kOk);
  EXPECT_TRUE(dir.Read("MESSAGES.TVX") == dir.Read("copy"));
}

// What root cannot stop another user from changing after it was checked.
TEST(BackupDirectory, WhatAnotherUserCouldChangeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  const uid_t other = 4321;
  // The step that is expected to refuse: Open, VerifyCopy, or neither.
  enum Refused { kDirectory, kCopy, kNowhere };
  const struct {
    const char* label;
    std::function<void(const TempDir&)> spoil;
    Refused refused;
    std::string untrusted;
  } cases[] = {
      {"directory writable by all", [](const TempDir& d) { chmod(d.path().c_str(), 0777); },
       kDirectory, "writable by all users (mode 0777)"},
      {"directory writable by another group",
       [=](const TempDir& d) {
         // The same 0770 is accepted two cases further on, where the directory keeps the run's own
         // group. Only the group differs, and it alone decides.
         chmod(d.path().c_str(), 0770);
         ASSERT_EQ(chown(d.path().c_str(), 0, other), 0);
       },
       kDirectory, "writable by its group (mode 0770)"},
      {"directory writable by the run's own group",
       [](const TempDir& d) { chmod(d.path().c_str(), 0770); }, kNowhere, ""},
      {"directory of another user",
       [=](const TempDir& d) { ASSERT_EQ(chown(d.path().c_str(), other, 0), 0); }, kDirectory,
       "owned by user 4321"},
      {"copy of another user",
       [=](const TempDir& d) { ASSERT_EQ(chown((d.path() + "copy").c_str(), other, 0), 0); }, kCopy,
       "owned by user 4321"},
      {"copy writable by all", [](const TempDir& d) { chmod((d.path() + "copy").c_str(), 0666); },
       kCopy, "writable by all users (mode 0666)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("copy", "records");
    c.spoil(dir);
    host::BackupDirectory backup;
    std::string untrusted;
    host::VerifiedCopy copy;
    const dos::Code code = backup.Open(dir.path(), untrusted);
    if (c.refused == kDirectory) {
      EXPECT_EQ(code, dos::kAccessDenied) << c.label;
    } else {
      ASSERT_EQ(code, dos::kOk) << c.label;
      EXPECT_EQ(backup.VerifyCopy("copy", copy, untrusted),
                c.refused == kCopy ? dos::kAccessDenied : dos::kOk)
          << c.label;
    }
    // Each call clears `untrusted` first, so this is the reason given by the last one made: Open's
    // when the directory is refused, otherwise VerifyCopy's, which is empty for a copy that is
    // accepted.
    EXPECT_EQ(untrusted, c.untrusted) << c.label;
  }
}

// The link rule holds in the backup directory too.
TEST(BackupDirectory, ALinkIsFollowedOnlyWhenItsOwnerMayLeadThere) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
  TempDir elsewhere;
  const std::string file = elsewhere.Write("MESSAGES.TVX", "records");
  // Root's link is followed. That of user 4321 belongs neither to root nor to the run's user, so
  // it is refused before its target is opened, although the target itself is root's.
  for (uid_t owner : {uid_t{0}, uid_t{4321}}) {
    TempDir dir;
    const std::string link = dir.path() + "copy";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), owner, owner), 0);
    host::BackupDirectory backup;
    std::string untrusted;
    ASSERT_EQ(backup.Open(dir.path(), untrusted), dos::kOk);
    host::VerifiedCopy copy;
    EXPECT_EQ(backup.VerifyCopy("copy", copy, untrusted),
              owner == 0 ? dos::kOk : dos::kAccessDenied)
        << owner;
    // "records" is 7 bytes long; after a refusal the count keeps its initial 0, because nothing
    // was read.
    EXPECT_EQ(copy.bytes, owner == 0 ? 7 : 0);
  }
}

TEST(Manifest, TheBackupsEntriesAreEachFileOnceAndNothingElse) {
  const std::vector<std::string> names = {"MESSAGES.TVX", "FILES.TVX"};
  // In lower case on purpose: it must match "MESSAGES.TVX" in `names`, and the entry returned must
  // keep the manifest's own spelling.
  const std::string m = kSum + "  messages.tvx\n";
  const std::string f = kSum + "  FILES.TVX\n";
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {m + f, ""},
      {f + m, ""},  // any order; the entries come in the order of the names
      {m + f + m, "names MESSAGES.TVX twice"},
      {m + kSum + "  MESSAGES.TVX\n" + f, "names MESSAGES.TVX twice"},
      {m + f + kSum + "  ../../etc/shadow\n",
       "names ../../etc/shadow, which is neither MESSAGES.TVX nor FILES.TVX"},
      {m, "names no copy of FILES.TVX"},
      {"", "is not a list of SHA-256 sums as sha256sum writes them"},
      {m + f.substr(0, f.size() - 1), "is not a list of SHA-256 sums as sha256sum writes them"},
      {m + "cp -a\n" + f, "is not a list of SHA-256 sums as sha256sum writes them"},
  };
  // A repeated file is reported under its spelling in `names`, so a second "messages.tvx" line
  // gives "names MESSAGES.TVX twice". The line with ../../etc/shadow is well formed and parses; it
  // is refused only because that name is not in the list. Texts that don't parse, such as one
  // whose last line lacks its newline, are refused before names are looked at.
  for (const auto& c : cases) {
    std::string why;
    const std::vector<host::ManifestEntry> entries = host::BackupEntries(c.text, names, why);
    EXPECT_EQ(why, c.why) << c.text;
    if (c.why.empty()) {
      ASSERT_EQ(entries.size(), 2u) << c.text;
      EXPECT_EQ(entries[0].name, "messages.tvx");
      EXPECT_EQ(entries[1].name, "FILES.TVX");
    } else {
      EXPECT_TRUE(entries.empty()) << c.text;
    }
  }
}

}  // namespace
