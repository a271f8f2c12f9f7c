/*
 * Runs RecordFile, TextFile and the link rules of the opens against real files in temporary
 * directories, and compares codes, contents and descriptor counts. Failures that a real disk will
 * not give on demand come from a FaultPlan, which fails a chosen host call, or from a replaced
 * entry of dos::sys. Code under test must therefore make its host calls through that table, or the
 * faults never reach it. Tests of links owned by different users need root and are skipped without
 * it.
 */
#include "dos/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "dos/exists.h"
#include "dos/names.h"
#include "dos/sys.h"
#include "tests/test_support.h"

namespace {

using dos::OpenMode;
using testing_support::FaultPlan;
using testing_support::TempDir;

// A record of 1609 bytes is asked of a file of 1000. Read takes all 1000 bytes and finds 1000 /
// 1609 = 0 whole records: code 100 without `got`, success with a count of 0 when `got` is given.
TEST(RecordFile, AShortReadIsCode100UnlessTheCallerAsksHowManyCame) {
  TempDir dir;
  const std::string name = dir.Write("CONSTANT.TVX", std::string(1000, 'c'));
  char buf[1609];
  dos::RecordFile f;
  ASSERT_EQ(f.Open(name, OpenMode::kReadOnly, 1609), dos::kOk);
  EXPECT_EQ(f.Read(buf, 1), dos::kShortRead);
  std::int64_t pos = -1;
  EXPECT_EQ(f.Position(pos), dos::kOk);
  EXPECT_EQ(pos, 0);  // 1000 bytes behind the start: no whole record
  ASSERT_EQ(f.Seek(0), dos::kOk);
  std::uint32_t got = 9;
  EXPECT_EQ(f.Read(buf, 1, &got), dos::kOk);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(f.Close(), dos::kOk);
}

// The five bytes behind the third record are no record: 389 / 128 gives a size of 3, and the write
// of record 2 covers bytes 256 to 383 and leaves them as they were.
TEST(RecordFile, ReadsWritesAndSeeksInRecords) {
  TempDir dir;
  const std::string name = dir.Write("FILES.TVX", std::string(3 * 128 + 5, 'a'));
  dos::RecordFile f;
  ASSERT_EQ(f.Open(name, OpenMode::kReadWrite, 128), dos::kOk);
  std::int64_t size = 0;
  EXPECT_EQ(f.Size(size), dos::kOk);
  EXPECT_EQ(size, 3);
  ASSERT_EQ(f.Seek(2), dos::kOk);
  const std::string rec(128, 'z');
  ASSERT_EQ(f.Write(rec.data(), 1), dos::kOk);
  std::int64_t pos = 0;
  EXPECT_EQ(f.Position(pos), dos::kOk);
  EXPECT_EQ(pos, 3);
  ASSERT_EQ(f.Close(), dos::kOk);
  EXPECT_EQ(dir.Read("FILES.TVX"),
            std::string(256, 'a') + std::string(128, 'z') + std::string(5, 'a'));
}

TEST(RecordFile, OperationsOnAFileNotOpenGive103AndZero) {
  dos::RecordFile f;
  char buf[10];
  // Starts at a value no call should leave, so the zeros below prove that Position and Size set
  // their result on failure too.
  std::int64_t v = 7;
  EXPECT_EQ(f.Read(buf, 1), dos::kFileNotOpen);
  EXPECT_EQ(f.Write(buf, 1), dos::kFileNotOpen);
  EXPECT_EQ(f.Seek(1), dos::kFileNotOpen);
  EXPECT_EQ(f.Position(v), dos::kFileNotOpen);
  EXPECT_EQ(v, 0);
  v = 7;
  EXPECT_EQ(f.Size(v), dos::kFileNotOpen);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(f.Close(), dos::kFileNotOpen);
}

TEST(RecordFile, OpenRefusesWhatIsNotAWritableRegularFile) {
  TempDir dir;
  const std::string ro = dir.Write("FILES.TVX", "x");
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
  ASSERT_EQ(mkfifo((dir.path() + "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("nowhere", (dir.path() + "dangling").c_str()), 0);
  testing_support::MakeOddEntry(dir.path() + "socket", testing_support::Odd::kSocket);
  // The codes come from different steps: a directory opens for reading and is then refused by its
  // type, while a socket fails in the open and gets 5 from the look OpenError takes. A dangling
  // link is 2 since the link itself is found; a file used as a directory is 3.
  const struct {
    std::string name;
    OpenMode mode;
    std::uint16_t code;
  } cases[] = {
      {ro, OpenMode::kReadWrite, 5},  // also when running as root
      {ro, OpenMode::kReadOnly, 0},
      {dir.path(), OpenMode::kReadWrite, 5},
      {dir.path(), OpenMode::kReadOnly, 5},
      {dir.path() + "fifo", OpenMode::kReadWrite, 5},  // at once, never blocking
      {dir.path() + "fifo", OpenMode::kReadOnly, 5},
      {"/dev/null", OpenMode::kReadWrite, 5},
      {dir.path() + "socket", OpenMode::kReadWrite, 5},  // not the open's "no device"
      {dir.path() + "socket", OpenMode::kReadOnly, 5},
      {dir.path() + "dangling", OpenMode::kReadWrite, 2},
      {dir.path() + "missing", OpenMode::kReadOnly, 2},
      {dir.path() + "nodir/x", OpenMode::kReadOnly, 3},
      {ro + "/x", OpenMode::kReadOnly, 3},
  };
  // Counted around the whole table: a refusal after a successful open, as for a directory or the
  // FIFO, must close its descriptor itself, because the file object never receives it.
  const int before = testing_support::OpenDescriptors();
  for (const auto& c : cases) {
    dos::RecordFile f;
    EXPECT_EQ(dos::Number(f.Open(c.name, c.mode, 128)), c.code) << c.name;
  }
  EXPECT_EQ(testing_support::OpenDescriptors(), before);
}

TEST(RecordFile, AFailureRightAfterTheOpenClosesTheFileAgain) {
  TempDir dir;
  const std::string name = dir.Write("FILES.TVX", std::string(128, 'a'));
  const int before = testing_support::OpenDescriptors();
  // The first fcntl is the F_GETFL that follows the permission test, so the open has succeeded and
  // a descriptor exists when the call fails.
  FaultPlan fault(FaultPlan::kFcntl, 1, EIO);
  dos::RecordFile f;
  EXPECT_EQ(f.Open(name, OpenMode::kReadWrite, 128), dos::kGeneralFailure);
  EXPECT_TRUE(fault.fired());
  EXPECT_EQ(testing_support::OpenDescriptors(), before);
}

TEST(RecordFile, NeverCreatesAFile) {
  TempDir dir;
  dos::RecordFile f;
  EXPECT_EQ(f.Open(dir.path() + "MESSAGES.TVX", OpenMode::kReadWrite, 272), dos::kFileNotFound);
  EXPECT_NE(access((dir.path() + "MESSAGES.TVX").c_str(), F_OK), 0);
}

TEST(RecordFile, AWriteLockHeldElsewhereIsCode5ForSharedReading) {
  TempDir dir;
  const std::string name = dir.Write("CONFIG.TVX", std::string(6144, 'c'));
  testing_support::LockHolder holder(name, testing_support::LockHolder::kRecordLock);
  {
    dos::RecordFile f;
    EXPECT_EQ(f.Open(name, OpenMode::kReadOnly, 6144), dos::kAccessDenied);
    EXPECT_TRUE(f.RefusedAsInUse());
    // Only a read-only open probes for locks, so the same file opens for update while the lock is
    // held.
    dos::RecordFile w;
    EXPECT_EQ(w.Open(name, OpenMode::kReadWrite, 6144), dos::kOk);  // the passes take no locks
  }
  holder.Release();
  dos::RecordFile f;
  EXPECT_EQ(f.Open(name, OpenMode::kReadOnly, 6144), dos::kOk);
  EXPECT_FALSE(f.RefusedAsInUse());
}

TEST(RecordFile, ALockProbeTheHostCannotAnswerFindsNoRecordLockButStillSeesAnFlock) {
  TempDir dir;
  const std::string name = dir.Write("CONFIG.TVX", std::string(6144, 'c'));
  // With ENOLCK the record-lock probe counts as finding nothing, and Open goes on to the flock
  // probe, which meets no lock here.
  FaultPlan fault(FaultPlan::kFcntlLock, 1, ENOLCK, true);
  {
    dos::RecordFile f;
    EXPECT_EQ(f.Open(name, OpenMode::kReadOnly, 6144), dos::kOk);
    char record[6144];
    EXPECT_EQ(f.Read(record, 1), dos::kOk);
  }
  EXPECT_TRUE(fault.fired());
  // An flock is invisible to F_OFD_GETLK. The open is refused because its own shared flock, asked
  // for without waiting, fails with EWOULDBLOCK.
  testing_support::LockHolder holder(name, testing_support::LockHolder::kFlock);
  const int before = testing_support::OpenDescriptors();
  dos::RecordFile f;
  EXPECT_EQ(f.Open(name, OpenMode::kReadOnly, 6144), dos::kAccessDenied);
  EXPECT_TRUE(f.RefusedAsInUse());
  EXPECT_EQ(testing_support::OpenDescriptors(), before);  // a refusal keeps nothing open
}

TEST(RecordFile, CloseFlushesAWrittenFileAndReportsAFailedFlush) {
  TempDir dir;
  const std::string name = dir.Write("FILES.TVX", std::string(128, 'a'));
  dos::RecordFile f;
  ASSERT_EQ(f.Open(name, OpenMode::kReadWrite, 128), dos::kOk);
  ASSERT_EQ(f.Write(std::string(128, 'b').data(), 1), dos::kOk);
  {
    // Close gives up its descriptor before it flushes, so the file counts as closed even though
    // the flush failed, and a second Close would be code 103.
    FaultPlan fault(FaultPlan::kFdatasync, 1, EIO);
    EXPECT_EQ(f.Close(), dos::kGeneralFailure);
    EXPECT_TRUE(fault.fired());
    EXPECT_FALSE(f.IsOpen());
  }
  // Opened again and only read, it is not flushed: nothing of it can fail.
  ASSERT_EQ(f.Open(name, OpenMode::kReadWrite, 128), dos::kOk);
  char record[128];
  ASSERT_EQ(f.Read(record, 1), dos::kOk);
  // Open clears the mark that a write sets, so this Close makes no fdatasync and the planned fault
  // stays unused.
  FaultPlan fault(FaultPlan::kFdatasync, 1, EIO);
  EXPECT_EQ(f.Close(), dos::kOk);
  EXPECT_FALSE(fault.fired());
}

TEST(RecordFile, ReadAndWriteFailuresGiveTheirCodes) {
  TempDir dir;
  const std::string name = dir.Write("FILES.TVX", std::string(256, 'a'));
  char buf[256];
  dos::RecordFile f;
  ASSERT_EQ(f.Open(name, OpenMode::kReadWrite, 128), dos::kOk);
  {
    FaultPlan fault(FaultPlan::kPread, 1, EIO);
    EXPECT_EQ(f.Read(buf, 2), dos::kGeneralFailure);
  }
  {
    FaultPlan fault(FaultPlan::kPwrite, 1, ENOSPC);
    EXPECT_EQ(f.Write(buf, 1), dos::kShortWrite);
  }
  {
    // A pwrite that returns 0 sets no errno, so the code must come from the count stored. Taken
    // from errno, the EIO left over would turn it into a general failure.
    FaultPlan fault(
        FaultPlan::kPwrite, [](int) { return false; }, 0);
    fault.Shorten(1, 0);  // a write that stores nothing and says so
    errno = EIO;          // left from an earlier call: no part of this one
    EXPECT_EQ(f.Write(buf, 1), dos::kShortWrite);
    EXPECT_TRUE(fault.fired());
  }
  ASSERT_EQ(f.Close(), dos::kOk);
}

TEST(TextFile, AppendCutsOnlyTheCtrlZBytesThatEndTheFile) {
  TempDir dir;
  // 204 bytes with the Ctrl-Z at offset 3, outside the last 128-byte block that EndOfText reads.
  // The last byte is an x, so nothing is cut.
  const std::string early = std::string("old\x1a") + std::string(200, 'x');
  // In a C++ literal \x takes every hex digit that follows it, so text behind a \x1a must start
  // with a character that is none, as the t of "two" does.
  const struct {
    std::string before;
    std::string after;
  } cases[] = {
      {"line\r\n\x1a", "line\r\nnew\r\n"},
      {"line\r\n\x1a\x1a\x1a", "line\r\nnew\r\n"},
      // Text another program appended after the end mark is kept.
      {"one\r\n\x1atwo\n", "one\r\n\x1atwo\nnew\r\n"},
      {"one\x1a\x1a junk\x1a", "one\x1a\x1a junknew\r\n"},
      // An earlier Ctrl-Z near the end does not keep the last one.
      {"text\x1amore\x1a", "text\x1amorenew\r\n"},
      {early, early + "new\r\n"},
      {"last" + std::string(128, '\x1a'), "lastnew\r\n"},
      {"last" + std::string(300, '\x1a'), "lastnew\r\n"},  // beyond one block read
      {"", "new\r\n"},
  };
  // The 300 marks take three reads. Of 304 bytes, 176 to 303 and then 48 to 175 are all Ctrl-Z,
  // and the last read, 0 to 47, finds the end of the text at 4.
  for (const auto& c : cases) {
    const std::string name = dir.Write("errors.log", c.before);
    dos::TextFile log;
    ASSERT_EQ(log.Append(name), dos::kOk);
    ASSERT_EQ(log.WriteLine("new"), dos::kOk);
    ASSERT_EQ(log.Close(), dos::kOk);
    EXPECT_EQ(dir.Read("errors.log"), c.after);
  }
}

// A link anywhere on the installation's path is followed only when root or
// the owner of what it leads to owns it, as a link to a file is.
TEST(HoldDirectoryFollowingOwnedLinks, FollowsALinkOnThePathOnlyUnderTheLinkRule) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another owner need root to make (lchown)";
  constexpr uid_t kBoard = 4242, kStranger = 4243;
  const struct {
    uid_t link_owner, target_owner;
    dos::Code code;
  } cases[] = {
      {0, kBoard, dos::kOk},
      {kBoard, kBoard, dos::kOk},
      {kBoard, 0, dos::kAccessDenied},
      {kStranger, kBoard, dos::kAccessDenied},
  };
  for (const auto& c : cases) {
    for (const bool last : {true, false}) {  // the installation itself, or a directory above it
      TempDir dir;
      const std::string real = dir.path() + "real";
      ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((real + "/data").c_str(), 0755), 0);
      // Both directories get the owner, because the link leads to real/data in one round and to
      // real in the other, and the rule compares with whatever the link itself leads to.
      ASSERT_EQ(chown(real.c_str(), c.target_owner, 0), 0);
      ASSERT_EQ(chown((real + "/data").c_str(), c.target_owner, 0), 0);
      const std::string link = dir.path() + "link";
      ASSERT_EQ(symlink(last ? "real/data" : "real", link.c_str()), 0);
      ASSERT_EQ(lchown(link.c_str(), c.link_owner, 0), 0);
      const std::string installation = last ? link + "/" : link + "/data/";
      EXPECT_EQ(dos::HoldDirectoryFollowingOwnedLinks(installation), c.code)
          << c.link_owner << " " << c.target_owner << " " << last;
      EXPECT_EQ(dos::HeldDirectory(installation) >= 0, c.code == dos::kOk);
      // The hold belongs to the program and not to an object of this test, so it is dropped before
      // the next case.
      dos::DropHeldDirectory();
    }
  }
}

ssize_t StoresNothing(int, const void*, size_t) { return 0; }

TEST(TextFile, ALineTheHostStoresNothingOfIsAShortWrite) {
  TempDir dir;
  const std::string name = dir.Write("errors.log", "old\r\n");
  dos::TextFile log;
  ASSERT_EQ(log.Append(name), dos::kOk);
  {
    testing_support::SyscallsGuard guard;
    dos::sys.write = StoresNothing;
    errno = EIO;  // left from an earlier call: no part of this one
    EXPECT_EQ(log.WriteLine("new"), dos::kShortWrite);
  }
  ASSERT_EQ(log.Close(), dos::kOk);
  EXPECT_EQ(dir.Read("errors.log"), "old\r\n");
}

TEST(TextFile, AppendRefusesAReadOnlyFileAndLeavesItAlone) {
  TempDir dir;
  const std::string name = dir.Write("errors.log", "keep\x1a");
  ASSERT_EQ(chmod(name.c_str(), 0444), 0);
  dos::TextFile log;
  // The refusal comes before Append looks for the end of the text, so the Ctrl-Z it would cut is
  // still there afterwards. The object stays closed, which is what lets Create be tried on it
  // next.
  EXPECT_EQ(log.Append(name), dos::kAccessDenied);
  EXPECT_EQ(log.Create(name), dos::kAccessDenied);  // exists: never truncated
  EXPECT_EQ(dir.Read("errors.log"), "keep\x1a");
}

TEST(TextFile, AnEntryThatIsNoRegularFileIsCode5ForAppendAndCreateAndIsLeftAsItIs) {
  for (const auto kind : testing_support::kOddEntries) {
    TempDir dir;
    const std::string name = dir.path() + "errors.log";
    testing_support::MakeOddEntry(name, kind);
    const unsigned type = testing_support::EntryType(name);
    dos::TextFile log;
    // For a dangling link the open reports a missing file, and Append turns that into 5 once
    // EntryStatus finds the link itself. Create needs no such step: O_EXCL fails with EEXIST for
    // any entry of the name.
    EXPECT_EQ(log.Append(name), dos::kAccessDenied) << testing_support::NameOf(kind);
    EXPECT_EQ(log.Create(name), dos::kAccessDenied) << testing_support::NameOf(kind);
    EXPECT_EQ(testing_support::EntryType(name), type);
    EXPECT_NE(access((name + ".target").c_str(), F_OK), 0);
  }
}

TEST(TextFile, CreateMakesANewFileButNeverFollowsOrTruncates) {
  TempDir dir;
  ASSERT_EQ(symlink((dir.path() + "target").c_str(), (dir.path() + "link").c_str()), 0);
  dos::TextFile log;
  EXPECT_EQ(log.Create(dir.path() + "link"), dos::kAccessDenied);
  EXPECT_NE(access((dir.path() + "target").c_str(), F_OK), 0);
  ASSERT_EQ(log.Create(dir.path() + "errors.log"), dos::kOk);
  ASSERT_EQ(log.WriteLine("a"), dos::kOk);
  ASSERT_EQ(log.Close(), dos::kOk);
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "errors.log").c_str(), &st), 0);
  // The mode asked for is 0644 and the umask may take bits away, so only bits outside it fail:
  // 0600 passes, 0664 does not.
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
  EXPECT_EQ(dir.Read("errors.log"), "a\r\n");
}

// A call interrupted by a signal is made again: the caller never sees it.
TEST(HostCalls, AnInterruptedCallIsRetriedTransparently) {
  const FaultPlan::Call calls[] = {
      FaultPlan::kOpen,    FaultPlan::kPread,   FaultPlan::kPwrite,    FaultPlan::kFdatasync,
      FaultPlan::kWrite,   FaultPlan::kStat,    FaultPlan::kLstat,     FaultPlan::kOpendir,
      FaultPlan::kMkdir,   FaultPlan::kFcntl,   FaultPlan::kFcntlLock, FaultPlan::kFlock,
      FaultPlan::kStatvfs, FaultPlan::kMkdtemp,
  };
  // Each round interrupts the first use of one call and then runs the same steps. Together they
  // must use every call in the list, or fired() stays false; a call added there needs a step here
  // that makes it.
  for (const auto call : calls) {
    TempDir dir;
    const std::string name = dir.Write("FILES.TVX", std::string(256, 'a'));
    dir.Write("limits.tvx", "l");
    FaultPlan fault(call, 1, EINTR);
    dos::RecordFile f;
    ASSERT_EQ(f.Open(name, OpenMode::kReadOnly, 128), dos::kOk) << call;
    char buf[128];
    EXPECT_EQ(f.Read(buf, 1), dos::kOk) << call;
    EXPECT_EQ(f.Close(), dos::kOk) << call;
    ASSERT_EQ(f.Open(name, OpenMode::kReadWrite, 128), dos::kOk) << call;
    EXPECT_EQ(f.Write(std::string(128, 'b').data(), 1), dos::kOk) << call;
    EXPECT_EQ(f.Close(), dos::kOk) << call;
    dos::TextFile log;
    EXPECT_EQ(log.Create(dir.path() + "errors.log"), dos::kOk) << call;
    EXPECT_EQ(log.WriteLine("x"), dos::kOk) << call;
    EXPECT_EQ(log.Close(), dos::kOk) << call;
    EXPECT_TRUE(dos::FileExists(name)) << call;
    EXPECT_EQ(dos::ResolveName(dir.path(), "LIMITS.TVX"), dir.path() + "limits.tvx") << call;
    EXPECT_EQ(dos::SysMkdir((dir.path() + "backup").c_str(), 0755), 0) << call;
    EXPECT_GT(dos::FreeBytes(dir.path()), 0) << call;
    std::string run = dir.path() + "run-XXXXXX";
    EXPECT_NE(dos::SysMkdtemp(run.data()), nullptr) << call;
    const int fd = dos::SysOpen(name.c_str(), O_RDONLY);
    EXPECT_EQ(dos::SysFlock(fd, LOCK_SH), 0) << call;
    (void)dos::SysClose(fd);
    EXPECT_TRUE(fault.fired()) << call;
    EXPECT_EQ(dir.Read("FILES.TVX"), std::string(128, 'b') + std::string(128, 'a')) << call;
    EXPECT_EQ(dir.Read("errors.log"), "x\r\n") << call;
  }
}

}  // namespace

namespace {

constexpr uid_t kOther = 4242;  // a user id that owns nothing else here

// A link at dir/name to target, owned by `owner`.
void LinkOwnedBy(const std::string& target, const std::string& link, uid_t owner) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

TEST(Links, ALinkIsFollowedOnlyWhenOwnedByRootOrByTheOwnerOfWhatItLeadsTo) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another owner need root to make (lchown)";
  const struct {
    const char* what;
    uid_t first_link, second_link;  // the second is a link the first leads to; 0 for none
    // Needed because a second_link of 0 could also mean a link owned by root.
    bool two_links;
    uid_t target;
    bool followed;
  } cases[] = {
      {"root's link", 0, 0, false, kOther, true},
      {"the target owner's link", kOther, 0, false, kOther, true},
      {"another user's link to root's file", kOther, 0, false, 0, false},
      {"root's link to another user's link to root's file", 0, kOther, true, 0, false},
      {"another user's chain to that user's file", kOther, kOther, true, kOther, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // 272 bytes are one whole record, and the Ctrl-Z behind them shows whether Append got through:
    // it cuts the file from 273 to 272 bytes, while a refused one leaves 273.
    const std::string target = dir.Write("outside", std::string(272, 'A') + "\x1a");
    ASSERT_EQ(chown(target.c_str(), c.target, static_cast<gid_t>(-1)), 0);
    std::string leads_to = target;
    if (c.two_links) {
      LinkOwnedBy(target, dir.path() + "middle", c.second_link);
      leads_to = "middle";  // relative: read beside the link
    }
    const std::string name = dir.path() + "MESSAGES.TVX";
    LinkOwnedBy(leads_to, name, c.first_link);
    dos::RecordFile file;
    EXPECT_EQ(file.Open(name, OpenMode::kReadWrite, 272),
              c.followed ? dos::kOk : dos::kAccessDenied)
        << c.what;
    if (file.IsOpen()) {
      EXPECT_EQ(file.Close(), dos::kOk);
    }
    dos::TextFile log;
    EXPECT_EQ(log.Append(name), c.followed ? dos::kOk : dos::kAccessDenied) << c.what;
    if (c.followed) {
      EXPECT_EQ(log.Close(), dos::kOk);
    }
    EXPECT_EQ(dir.Read("outside").size(), c.followed ? 272u : 273u) << c.what;  // the cut
    EXPECT_EQ(testing_support::EntryType(name), static_cast<unsigned>(S_IFLNK)) << c.what;
  }
}

TEST(Links, ALinkThatCannotBeReadIsItsFailure) {
  TempDir dir;
  const std::string name = dir.path() + "MESSAGES.TVX";
  ASSERT_EQ(symlink(dir.Write("outside", "x").c_str(), name.c_str()), 0);
  // Opening the link with O_NOFOLLOW fails with ELOOP first; the walk then reads the link's text,
  // and that EIO, not the ELOOP, decides the code.
  FaultPlan unreadable(FaultPlan::kReadlinkat, 1, EIO);
  dos::RecordFile file;
  EXPECT_EQ(file.Open(name, OpenMode::kReadOnly, 1), dos::kGeneralFailure);
  EXPECT_TRUE(unreadable.fired());
}

TEST(Links, ACreateMakesNoFileWhereALinkLeads) {
  TempDir dir;
  ASSERT_EQ(symlink((dir.path() + "made").c_str(), (dir.path() + "MESSAGES.TVX").c_str()), 0);
  // Cleared so that the ENOENT below can only come from this call: the walk looks at `made` before
  // opening it and finds nothing.
  errno = 0;
  EXPECT_EQ(dos::OpenFollowingOwnedLinks(dir.path() + "MESSAGES.TVX", O_WRONLY | O_CREAT, 0600),
            -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(access((dir.path() + "made").c_str(), F_OK), 0);
  const int fd = dos::OpenFollowingOwnedLinks(dir.path() + "new", O_WRONLY | O_CREAT, 0600);
  EXPECT_GE(fd, 0);  // at the name itself it does
  close(fd);
}

TEST(Links, AChainWithoutEndIsCode3AndADanglingLinkStaysAMissingFile) {
  TempDir dir;
  ASSERT_EQ(symlink("b", (dir.path() + "a").c_str()), 0);
  ASSERT_EQ(symlink("a", (dir.path() + "b").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir.path() + "c").c_str()), 0);
  dos::RecordFile file;
  // a and b lead to each other. The walk follows 40 links and stops at the next with ELOOP, which
  // is code 3.
  EXPECT_EQ(file.Open(dir.path() + "a", OpenMode::kReadOnly, 1), dos::kPathNotFound);
  // The link leads to a missing file but is itself an entry, so its directory is not taken for
  // missing and the code stays 2.
  EXPECT_EQ(file.Open(dir.path() + "c", OpenMode::kReadOnly, 1), dos::kFileNotFound);
}

}  // namespace
