/*
 * Runs the host file functions against real files in a temporary directory and checks both the
 * code returned and what is left on disk. CopyInto and WriteInto open the directory anew for each
 * call, so their tests share state through the files alone. Failures are staged with FaultPlan
 * objects or a replaced entry in dos::sys. Where the disk is looked at after a staged failure, the
 * checks cover two sides: the call reports the error, and no file remains under the new name.
 */
#include "host/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/stream.h"
#include "tests/test_support.h"

namespace {

using testing_support::FaultPlan;
using testing_support::TempDir;

// A copy into `dir` under `name`, as the backup makes it.
dos::Code CopyInto(const TempDir& dir, const std::string& from, const std::string& name,
                   std::string& digest, std::string& back) {
  // A directory that does not open ends the call before a copy is tried. The identity and byte
  // count are needed by the call but dropped here; the tests look at the two digests.
  host::Directory d;
  if (dos::Code code = d.Open(dir.path()); code != dos::kOk) return code;
  host::Identity id;
  std::int64_t bytes = 0;
  return d.CopyToNewFile(from, name, digest, back, id, bytes);
}

dos::Code WriteInto(const TempDir& dir, const std::string& name, const std::string& text) {
  host::Directory d;
  if (dos::Code code = d.Open(dir.path()); code != dos::kOk) return code;
  host::Identity id;
  return d.WriteNewFile(name, text, id);
}

TEST(CopyToNewFile, CopiesAndNeverOverwrites) {
  TempDir dir;
  std::string digest;
  std::string back;
  // A last block of one byte, whole blocks and a partial one are all copied.
  for (size_t size : {size_t{1}, size_t{(1u << 20) + 1}, size_t{3 * 1024 * 1024 + 17}}) {
    // The sizes come to 1, 1048577 and 3145745 bytes, and each has its own copy name because a
    // name in use is refused.
    const std::string data(size, 'm');
    const std::string from = dir.Write("MESSAGES.TVX", data);
    const std::string copy = dir.path() + "copy" + std::to_string(size);
    ASSERT_EQ(CopyInto(dir, from, "copy" + std::to_string(size), digest, back), dos::kOk) << size;
    EXPECT_TRUE(testing_support::ReadFile(copy) == data) << size;
    std::string read_back;
    std::int64_t bytes = 0;
    // Hashing the copy again by its path ties the digest to the bytes on disk. Comparing only
    // digest with back would not show that.
    ASSERT_EQ(host::FileDigest(copy, read_back, bytes), dos::kOk);
    EXPECT_EQ(read_back, digest);
    EXPECT_EQ(back, digest);
    EXPECT_EQ(bytes, static_cast<std::int64_t>(data.size()));
  }
  // The source still holds the last and largest data, so the refusal comes from the name "other"
  // being taken, and its text must survive.
  const std::string from = dir.path() + "MESSAGES.TVX";
  dir.Write("other", "keep");
  EXPECT_NE(CopyInto(dir, from, "other", digest, back), dos::kOk);
  EXPECT_EQ(dir.Read("other"), "keep");
}

TEST(CopyToNewFile, AFailedCopyLeavesNoPartialFile) {
  TempDir dir;
  const std::string from = dir.Write("MESSAGES.TVX", std::string(3 << 20, 'm'));
  {
    // The source is 3 MiB, so that one write need not be the whole copy and the failure can come
    // after some bytes are stored.
    FaultPlan fault(FaultPlan::kPwrite, 2, ENOSPC);
    std::string digest;
    std::string back;
    EXPECT_EQ(CopyInto(dir, from, "copy", digest, back), dos::kShortWrite);
  }
  // A nonzero result from access means that the name is gone. The next copy also needs it gone,
  // since it uses the same name.
  EXPECT_NE(access((dir.path() + "copy").c_str(), F_OK), 0);
  {
    FaultPlan fault(FaultPlan::kClose, 1, EIO);  // the copy's
    std::string digest;
    std::string back;
    EXPECT_EQ(CopyInto(dir, from, "copy", digest, back), dos::kGeneralFailure);
  }
  EXPECT_NE(access((dir.path() + "copy").c_str(), F_OK), 0);
}

// Two buffers in turn, as a reader has them: each is filled again as soon
// as the Add after it returns, and the digest is still that of the bytes
// handed over.
TEST(BlockHasher, ABlockMayBeFilledAgainOnceTheNextAddReturns) {
  constexpr size_t kBlock = 1 << 20;
  constexpr int kBlocks = 12;
  std::string whole;
  // Every block has its own letter, 'a' to 'l'. A block hashed only after its buffer was refilled
  // would therefore change the digest.
  for (int i = 0; i < kBlocks; ++i) whole += std::string(kBlock, static_cast<char>('a' + i));
  host::BlockHasher at_once;
  at_once.Add(whole.data(), whole.size());
  const std::string expected = at_once.Hex();
  // Without this check two empty digests would compare equal and the test would pass with nothing
  // hashed.
  ASSERT_EQ(expected.size(), 64u);
  std::string buffers[2] = {std::string(kBlock, '\0'), std::string(kBlock, '\0')};
  host::BlockHasher hasher;
  for (int i = 0; i < kBlocks; ++i) {
    std::string& buffer = buffers[i % 2];
    // Block i takes the buffer of block i - 2. Block 2, for example, overwrites block 0 as soon as
    // the Add of block 1 has returned, the earliest moment allowed.
    buffer.replace(0, kBlock, whole, static_cast<size_t>(i) * kBlock, kBlock);
    hasher.Add(buffer.data(), buffer.size());
  }
  EXPECT_EQ(hasher.Hex(), expected);
}

TEST(FileDigest, IsTheSha256OfTheBytes) {
  TempDir dir;
  // The published test vectors of SHA-256.
  const struct {
    std::string bytes, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    std::string digest;
    std::string back;
    // Starts at -1 so that the empty file's count of 0 has to be set by the call.
    std::int64_t bytes = -1;
    ASSERT_EQ(host::FileDigest(dir.Write("f", c.bytes), digest, bytes), dos::kOk);
    EXPECT_EQ(digest, c.digest);
    EXPECT_EQ(bytes, static_cast<std::int64_t>(c.bytes.size()));
  }
  std::string digest;
  std::string back;
  std::int64_t bytes = 0;
  EXPECT_EQ(host::FileDigest(dir.path() + "missing", digest, bytes), dos::kFileNotFound);
  EXPECT_EQ(host::FileDigest(dir.path(), digest, bytes),
            dos::kAccessDenied);  // a directory is no file
}

TEST(LiesInside, GoesByTheDirectoriesThemselvesNotTheirNames) {
  TempDir dir;
  const std::string top = dir.path() + "inst/";
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((top + "bk").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir.path() + "out").c_str(), 0755), 0);
  // The link resolves from inst/ to its parent, so "inst/up/out" reads as a path below the
  // installation but is the same directory as "out".
  ASSERT_EQ(symlink("..", (top + "up").c_str()), 0);
  // The opposite case: "alias/bk" has no "inst" in its name, yet is the directory inst/bk.
  ASSERT_EQ(symlink(top.c_str(), (dir.path() + "alias").c_str()), 0);
  const struct {
    std::string dir;
    bool inside;
  } cases[] = {
      {top, true},
      {top + "bk", true},
      {dir.path() + "alias/bk/", true},
      {dir.path() + "alias", true},  // the link itself, the test's own
      {top + "up/out", false},       // the link leads out of the installation
      {dir.path() + "out", false},
      {"/", false},
  };
  for (const auto& c : cases) {
    // Starts as the wrong answer, so a call that returns kOk without setting it fails the test.
    bool inside = !c.inside;
    host::Directory d;
    ASSERT_EQ(d.Open(c.dir), dos::kOk) << c.dir;
    ASSERT_EQ(d.LiesInside(top, inside), dos::kOk) << c.dir;
    EXPECT_EQ(inside, c.inside) << c.dir;
  }
  host::Directory missing;
  EXPECT_EQ(missing.Open(dir.path() + "missing"), dos::kFileNotFound);
  dir.Write("file", "x");
  host::Directory file;
  // A file in the directory's place has a code of its own, apart from that of a missing name.
  EXPECT_EQ(file.Open(dir.path() + "file"), dos::kPathNotFound);
}

TEST(LinkNew, NeverReplacesAnEntryAndKeepsTheFile) {
  TempDir dir;
  dir.Write("a.part", "new");
  dir.Write("a", "old");
  host::Directory d;
  ASSERT_EQ(d.Open(dir.path()), dos::kOk);
  EXPECT_NE(d.LinkNew("a.part", "a"), dos::kOk);
  EXPECT_EQ(dir.Read("a"), "old");
  EXPECT_EQ(d.LinkNew("a.part", "b"), dos::kOk);
  host::Identity part;
  host::Identity b;
  host::Identity a;
  ASSERT_EQ(d.EntryId("a.part", part), dos::kOk);
  ASSERT_EQ(d.EntryId("b", b), dos::kOk);
  ASSERT_EQ(d.EntryId("a", a), dos::kOk);
  // Equal identities show that "b" is a second name of the same file and not a copy, while "a" is
  // still the older file.
  EXPECT_EQ(part, b);
  EXPECT_FALSE(part == a);
  // Removing one name leaves the file reachable by the other, which is how a finished ".part" file
  // gets its final name.
  EXPECT_EQ(d.Remove("a.part"), dos::kOk);
  EXPECT_EQ(dir.Read("b"), "new");
  EXPECT_EQ(d.EntryId("a.part", part), dos::kFileNotFound);
}

TEST(WriteNewFile, WritesFlushesAndNeverOverwrites) {
  TempDir dir;
  EXPECT_EQ(WriteInto(dir, "m", "text\n"), dos::kOk);
  EXPECT_EQ(dir.Read("m"), "text\n");
  EXPECT_NE(WriteInto(dir, "m", "other"), dos::kOk);
  EXPECT_EQ(dir.Read("m"), "text\n");
  {
    FaultPlan fault(FaultPlan::kClose, 1, EIO);  // a close that fails is no manifest
    EXPECT_EQ(WriteInto(dir, "n", "x"), dos::kGeneralFailure);
    EXPECT_NE(access((dir.path() + "n").c_str(), F_OK), 0);
  }
}

TEST(Flush, FlushesTheFileWrittenAndNoOtherUnderItsName) {
  TempDir dir;
  host::Directory d;
  ASSERT_EQ(d.Open(dir.path()), dos::kOk);
  host::Identity id;
  ASSERT_EQ(d.WriteNewFile("m", "text\n", id), dos::kOk);
  EXPECT_EQ(d.Flush("m", id), dos::kOk);
  {
    FaultPlan fault(FaultPlan::kFdatasync, 1, EIO);
    EXPECT_EQ(d.Flush("m", id), dos::kGeneralFailure);
  }
  // The first file is renamed rather than removed. It lives on as "kept", so the new "m" is
  // certain to be a different file from the one that id describes.
  ASSERT_EQ(rename((dir.path() + "m").c_str(), (dir.path() + "kept").c_str()), 0);
  dir.Write("m", "another");
  EXPECT_EQ(d.Flush("m", id), dos::kAccessDenied);
  EXPECT_EQ(d.Flush("missing", id), dos::kFileNotFound);
}

// Stores three bytes of the first write and all of every later one.
int writes_seen = 0;
// Goes to the host's table, not to dos::sys, whose write entry points here during the test and
// would call this function again without end.
ssize_t ShortFirstWrite(int fd, const void* buf, size_t len) {
  return dos::kHostSyscalls.write(fd, buf, writes_seen++ == 0 && len > 3 ? 3 : len);
}

TEST(WriteNewFile, AWriteThatStoresPartIsFollowedByTheRest) {
  TempDir dir;
  {
    testing_support::SyscallsGuard guard;
    // The counter outlives the test, so a repeated run would otherwise see no short write.
    writes_seen = 0;
    dos::sys.write = ShortFirstWrite;
    // The text has 14 bytes: if they are offered in one write, 3 are stored and the other 11 must
    // follow from the right offset.
    EXPECT_EQ(WriteInto(dir, "m", "several bytes\n"), dos::kOk);
  }
  EXPECT_EQ(dir.Read("m"), "several bytes\n");
}

TEST(MakeDirectory, ADirectoryThatCannotBeMadeGivesItsCode) {
  const struct {
    int err;
    dos::Code code;
  } cases[] = {
      {EROFS, dos::kWriteProtected}, {ENOSPC, dos::kShortWrite}, {EACCES, dos::kAccessDenied}};
  for (const auto& c : cases) {
    TempDir dir;
    FaultPlan fault(FaultPlan::kMkdir, 1, c.err, true);
    std::vector<std::string> made;
    EXPECT_EQ(host::MakeDirectory(dir.path() + "backup/", made), c.code) << c.err;
    // The list names only directories really made, so a failed call must leave it empty.
    EXPECT_TRUE(made.empty());
    struct stat st;
    EXPECT_NE(stat((dir.path() + "backup").c_str(), &st), 0);
  }
}

TEST(MakeDirectory, MakesMissingParentsTellsWhichAndRefusesAFile) {
  TempDir dir;
  std::vector<std::string> made;
  EXPECT_EQ(host::MakeDirectory(dir.path() + "a/b/c/", made), dos::kOk);
  // The parents come before their children, and the names lack the trailing slash that the request
  // had.
  EXPECT_EQ(made,
            (std::vector<std::string>{dir.path() + "a", dir.path() + "a/b", dir.path() + "a/b/c"}));
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Emptied so that the next check sees only what the second call adds, which is nothing as the
  // whole path exists.
  made.clear();
  EXPECT_EQ(host::MakeDirectory(dir.path() + "a/b/c/", made), dos::kOk);
  EXPECT_TRUE(made.empty());
  dir.Write("file", "x");
  EXPECT_NE(host::MakeDirectory(dir.path() + "file/", made), dos::kOk);
  EXPECT_TRUE(made.empty());
  host::Directory d;
  ASSERT_EQ(d.Open(dir.path()), dos::kOk);
  EXPECT_TRUE(d.Writable());
  EXPECT_GT(d.FreeBytes(), 0);
  EXPECT_EQ(host::FileBytes(dir.path() + "file"), 1);
  // No size can be -1, so a missing file is told apart from an empty one.
  EXPECT_EQ(host::FileBytes(dir.path() + "missing"), -1);
}

TEST(CopyToNewFile, KeepsThePermissionBitsWhateverTheUmask) {
  TempDir dir;
  // This mask strips all group and other bits from a newly created file, so the expected modes
  // appear only if the copy sets them itself. It holds for the whole process and is put back at
  // the end.
  const mode_t old_mask = umask(077);
  for (mode_t bits : {0444, 0640, 0755, 0600, 0666, 0775}) {
    const std::string from = dir.Write("FILES.TVX", "f");
    ASSERT_EQ(chmod(from.c_str(), bits), 0);
    // The copy of the turn before must go, as an existing name is refused.
    unlink((dir.path() + "copy").c_str());
    std::string digest;
    std::string back;
    ASSERT_EQ(CopyInto(dir, from, "copy", digest, back), dos::kOk);
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "copy").c_str(), &st), 0);
    // The group and other write bits are dropped and the rest kept: 0666 becomes 0644, 0775
    // becomes 0755, and 0640 stays.
    EXPECT_EQ(st.st_mode & 07777, bits & 0755);  // nobody else may change a copy
    // Each turn starts from a new source, so a read-only one such as 0444 is not in the way of the
    // next write.
    unlink(from.c_str());
  }
  umask(old_mask);
}

TEST(CopyToNewFile, DropsTheCopysCachedPagesAndFailsWhenItCannot) {
  TempDir dir;
  const std::string from = dir.Write("MESSAGES.TVX", std::string(1 << 16, 'm'));
  FaultPlan fault(FaultPlan::kFadvise, 1, EIO);
  std::string digest;
  std::string back;
  EXPECT_EQ(CopyInto(dir, from, "copy", digest, back), dos::kGeneralFailure);
  // Shows that the error came from the staged call and not from some earlier step of the copy.
  EXPECT_TRUE(fault.fired());
  EXPECT_NE(access((dir.path() + "copy").c_str(), F_OK), 0);
}

TEST(SyncDirectory, FlushesADirectoryAndReportsAFailure) {
  TempDir dir;
  EXPECT_EQ(host::SyncDirectory(dir.path()), dos::kOk);
  EXPECT_EQ(host::SyncDirectory(dir.path() + "missing"), dos::kFileNotFound);
  // Staged after the two calls above, so that it meets only the last one.
  FaultPlan fault(FaultPlan::kFsync, 1, EIO);
  EXPECT_EQ(host::SyncDirectory(dir.path()), dos::kGeneralFailure);
}

}  // namespace
