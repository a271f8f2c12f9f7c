#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include "driver/patch.h"
#include "tests/test_support.h"

namespace {

using testing_support::EndCodeOf;
using testing_support::FaultPlan;
using testing_support::TempDir;

// What each of the 256 values becomes, row by row from 0x00: '*' (0x2A)
// becomes 0, 'A' (0x41) and above lose 0x40, the rest stay.
constexpr std::uint8_t kConverted[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x00, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F,
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
};

std::string Converted(std::string data, size_t length, size_t offset, size_t records) {
  for (size_t r = 0; r < records; ++r) {
    auto& b = reinterpret_cast<std::uint8_t&>(data[r * length + offset]);
    b = kConverted[b];
  }
  return data;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

TEST(ConvertLetterCode, TurnsLetterCodesIntoNumbers) {
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(driver::ConvertLetterCode(static_cast<std::uint8_t>(v)), kConverted[v]) << v;
  }
}

class PatchTest : public testing::Test {
 protected:
  dos::Code Patch(const std::string& name, std::uint16_t length, std::uint16_t offset) {
    return dos::Code{static_cast<std::uint16_t>(EndCodeOf([&] {
      driver::PatchRecords(name, length, offset);
      throw dos::ProcessEnded{0};
    }))};
  }
  TempDir dir;
  testing_support::InProcessEnds ends;
};

TEST_F(PatchTest, ConvertsOneByteInEveryRecordOfAWholeFile) {
  const struct {
    std::uint16_t length, offset;
    size_t records;
  } cases[] = {{272, 219, 1}, {272, 219, 5000}, {128, 34, 20000}, {128, 34, 8193}};
  unsigned seed = 1;
  for (const auto& c : cases) {
    const std::string before = RandomBytes(c.records * c.length, seed++);
    const std::string name = dir.Write("MESSAGES.TVX", before);
    struct stat st0;
    ASSERT_EQ(stat(name.c_str(), &st0), 0);
    EXPECT_EQ(Patch(name, c.length, c.offset), dos::kOk);
    EXPECT_TRUE(dir.Read("MESSAGES.TVX") == Converted(before, c.length, c.offset, c.records));
    struct stat st1;
    ASSERT_EQ(stat(name.c_str(), &st1), 0);
    EXPECT_EQ(st0.st_ino, st1.st_ino);  // rewritten in place
  }
}

TEST_F(PatchTest, AnEmptyFileIsOpenedAndClosedUnchanged) {
  const std::string name = dir.Write("FILES.TVX", "");
  EXPECT_EQ(Patch(name, 128, 34), dos::kOk);
  EXPECT_EQ(dir.Read("FILES.TVX"), "");
}

TEST_F(PatchTest, ATrailingPartialRecordIsFailure100AfterEveryWholeRecord) {
  const std::string before = RandomBytes(2 * 272 + 10, 7);
  const std::string name = dir.Write("MESSAGES.TVX", before);
  EXPECT_EQ(Patch(name, 272, 219), dos::kShortRead);
  EXPECT_EQ(dir.Read("MESSAGES.TVX"), Converted(before, 272, 219, 2));
}

TEST_F(PatchTest, ASecondPassAppliesTheRuleAgain) {
  std::string before(3 * 128, 'x');
  before[34] = 0x6A;
  before[128 + 34] = static_cast<char>(0x81);
  before[256 + 34] = 'C';
  const std::string name = dir.Write("FILES.TVX", before);
  EXPECT_EQ(Patch(name, 128, 34), dos::kOk);
  EXPECT_EQ(Patch(name, 128, 34), dos::kOk);
  const std::string after = dir.Read("FILES.TVX");
  EXPECT_EQ(after[34], 0);
  EXPECT_EQ(after[128 + 34], 0x01);
  EXPECT_EQ(after[256 + 34], 0x03);
}

TEST_F(PatchTest, OpenFailuresGiveTheirCodesAndChangeNothing) {
  const std::string ro = dir.Write("FILES.TVX", std::string(128, 'A'));
  ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
  ASSERT_EQ(mkdir((dir.path() + "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir.path() + "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("nowhere", (dir.path() + "dangling").c_str()), 0);
  EXPECT_EQ(Patch(ro, 128, 34), dos::kAccessDenied);
  EXPECT_EQ(dir.Read("FILES.TVX"), std::string(128, 'A'));
  EXPECT_EQ(Patch(dir.path() + "MESSAGES.TVX", 272, 219), dos::kFileNotFound);
  EXPECT_EQ(Patch(dir.path() + "nodir/MESSAGES.TVX", 272, 219), dos::kPathNotFound);
  EXPECT_EQ(Patch(dir.path() + "dir", 272, 219), dos::kAccessDenied);
  EXPECT_EQ(Patch(dir.path() + "fifo", 272, 219), dos::kAccessDenied);
  EXPECT_EQ(Patch(dir.path() + "dangling", 272, 219), dos::kFileNotFound);
  EXPECT_EQ(Patch("/dev/zero", 272, 219), dos::kAccessDenied);
}

// The k-th read or write fails, and every one after it, swept until no
// fault fires. 272-byte records go 3840 to a block (whole pages), so each k
// leaves the blocks before the failing call converted and the rest as it
// was; the fourth read is the one that finds the end of the file.
TEST_F(PatchTest, AFailureLeavesAConvertedPrefixAndAnUnchangedRest) {
  constexpr size_t kRecords = 9000;  // two whole blocks and part of a third
  const std::string before = RandomBytes(kRecords * 272, 11);
  const std::string all = Converted(before, 272, 219, kRecords);
  const int descriptors = testing_support::OpenDescriptors();
  const struct {
    FaultPlan::Call call;
    std::vector<size_t> converted;  // records converted when the k-th call fails
  } cases[] = {
      {FaultPlan::kPread, {0, 3840, 7680, 7680}},
      {FaultPlan::kPwrite, {0, 3840, 7680}},
  };
  for (const auto& c : cases) {
    for (size_t nth = 1; nth <= c.converted.size() + 1; ++nth) {
      const std::string name = dir.Write("MESSAGES.TVX", before);
      dos::Code code = dos::kOk;
      bool fired = false;
      {
        FaultPlan fault(c.call, static_cast<int>(nth), EIO, /*persistent=*/true);
        code = Patch(name, 272, 219);
        fired = fault.fired();
      }
      const std::string after = dir.Read("MESSAGES.TVX");
      if (nth > c.converted.size()) {  // no such call: the pass completes
        EXPECT_FALSE(fired) << nth;
        EXPECT_EQ(code, dos::kOk);
        EXPECT_TRUE(after == all);
        continue;
      }
      EXPECT_TRUE(fired) << nth;
      EXPECT_EQ(code, dos::kGeneralFailure) << nth;
      ASSERT_EQ(after.size(), before.size());
      const size_t n = c.converted[nth - 1] * 272;
      EXPECT_TRUE(after.compare(0, n, all, 0, n) == 0) << c.call << " " << nth;
      EXPECT_TRUE(after.compare(n, std::string::npos, before, n) == 0) << c.call << " " << nth;
    }
  }
  EXPECT_EQ(testing_support::OpenDescriptors(), descriptors);
}

TEST_F(PatchTest, AFailureInsideABlockIsFoundAtItsRecord) {
  constexpr size_t kRecords = 5000;
  const std::string before = RandomBytes(kRecords * 128, 5);
  // A passing failure of the block's read or write: its records go one by
  // one, and the pass goes on.
  for (FaultPlan::Call call : {FaultPlan::kPread, FaultPlan::kPwrite}) {
    const std::string name = dir.Write("FILES.TVX", before);
    {
      FaultPlan fault(call, 1, ENOSPC);
      EXPECT_EQ(Patch(name, 128, 34), dos::kOk);
    }
    EXPECT_TRUE(dir.Read("FILES.TVX") == Converted(before, 128, 34, kRecords)) << call;
  }
  // The block write fails, then the record-by-record writes succeed for 100
  // records before failing for good.
  const std::string again = dir.Write("FILES.TVX", before);
  {
    FaultPlan fault(
        FaultPlan::kPwrite, [](int n) { return n == 1 || n >= 102; }, ENOSPC);
    EXPECT_EQ(Patch(again, 128, 34), dos::kShortWrite);
  }
  const std::string after = dir.Read("FILES.TVX");
  EXPECT_TRUE(after.substr(0, 100 * 128) == Converted(before.substr(0, 100 * 128), 128, 34, 100));
  EXPECT_TRUE(after.substr(100 * 128) == before.substr(100 * 128));
}

// A bad sector inside a block, on the read or on the write: the block goes
// record by record, so the records before the failing one are converted and
// the ones after it unchanged, with the code of the sector's error.
TEST_F(PatchTest, ABadSectorInsideABlockFailsAtItsRecord) {
  constexpr size_t kRecords = 9000;  // more than two blocks of 272-byte records
  const std::string before = RandomBytes(kRecords * 272, 13);
  const std::string all = Converted(before, 272, 219, kRecords);
  const struct {
    FaultPlan::Call call;
    std::int64_t byte;
    int err;
    dos::Code code;
  } cases[] = {
      {FaultPlan::kPread, 0, EIO, dos::kGeneralFailure},
      {FaultPlan::kPread, 1000 * 272 + 219, EIO, dos::kGeneralFailure},
      {FaultPlan::kPread, 5000 * 272 + 7, ENXIO, dos::kDriveNotReady},
      {FaultPlan::kPread, kRecords * 272 - 1, EIO, dos::kGeneralFailure},
      {FaultPlan::kPwrite, 0, EIO, dos::kGeneralFailure},
      {FaultPlan::kPwrite, 1000 * 272 + 219, EIO, dos::kGeneralFailure},
      {FaultPlan::kPwrite, 1000 * 272 + 220, ENOSPC, dos::kShortWrite},
      {FaultPlan::kPwrite, 5000 * 272 + 7, EIO, dos::kGeneralFailure},
      {FaultPlan::kPwrite, kRecords * 272 - 1, EIO, dos::kGeneralFailure},
  };
  for (const auto& c : cases) {
    const std::string name = dir.Write("MESSAGES.TVX", before);
    {
      FaultPlan fault(c.call, name, c.byte, c.err);
      EXPECT_EQ(Patch(name, 272, 219), c.code) << c.byte;
    }
    const std::string after = dir.Read("MESSAGES.TVX");
    ASSERT_EQ(after.size(), before.size());
    const size_t failing = static_cast<size_t>(c.byte) / 272;
    EXPECT_TRUE(after.compare(0, failing * 272, all, 0, failing * 272) == 0) << c.byte;
    EXPECT_TRUE(after.substr((failing + 1) * 272) == before.substr((failing + 1) * 272)) << c.byte;
  }
}

// A read or write that moves fewer bytes than asked and succeeds, as the
// host may: the rest follows at its own place, and the pass completes.
TEST_F(PatchTest, ShortTransfersAreCompleted) {
  constexpr size_t kRecords = 9000;
  const std::string before = RandomBytes(kRecords * 272, 19);
  const struct {
    FaultPlan::Call call;
    int nth;
    size_t bytes;
  } cases[] = {
      {FaultPlan::kPread, 1, 1000},
      {FaultPlan::kPread, 2, 3 * 272 + 5},
      {FaultPlan::kPwrite, 1, 1000},
      {FaultPlan::kPwrite, 2, 4096 + 17},
  };
  for (const auto& c : cases) {
    const std::string name = dir.Write("MESSAGES.TVX", before);
    {
      FaultPlan fault(
          c.call, [](int) { return false; }, 0);
      fault.Shorten(c.nth, c.bytes);
      EXPECT_EQ(Patch(name, 272, 219), dos::kOk);
      EXPECT_TRUE(fault.fired());
    }
    EXPECT_TRUE(dir.Read("MESSAGES.TVX") == Converted(before, 272, 219, kRecords)) << c.bytes;
  }
}

// A block write that stores part of the block and then fails: the records it
// stored are converted, so the rewrite goes on from the first record not
// wholly stored and writes none of them again; a failure there leaves a
// converted prefix.
TEST_F(PatchTest, AShortBlockWriteIsFollowedFromTheFirstRecordNotStored) {
  constexpr size_t kRecords = 5000;
  const std::string before = RandomBytes(kRecords * 128, 17);
  const std::string all = Converted(before, 128, 34, kRecords);
  const struct {
    size_t stored;        // by the first, short, write
    bool fails_for_good;  // every later write fails, or only the next one
    dos::Code code;
    size_t converted;  // records converted after the run
  } cases[] = {
      {700 * 128 + 5, true, dos::kShortWrite, 700},
      {700 * 128 + 100, true, dos::kShortWrite, 701},  // its letter code was stored
      {700 * 128, true, dos::kShortWrite, 700},
      {700 * 128 + 5, false, dos::kOk, kRecords},
  };
  for (const auto& c : cases) {
    const std::string name = dir.Write("FILES.TVX", before);
    {
      const bool for_good = c.fails_for_good;
      FaultPlan fault(
          FaultPlan::kPwrite, [for_good](int n) { return n == 2 || (for_good && n > 2); }, ENOSPC);
      fault.Shorten(1, c.stored);
      EXPECT_EQ(Patch(name, 128, 34), c.code) << c.stored;
      // After the short write and the failed rest, no write goes back to
      // a record that was stored whole.
      const std::vector<std::int64_t>& at = fault.offsets();
      ASSERT_GT(at.size(), 2u);
      EXPECT_GE(*std::min_element(at.begin() + 2, at.end()),
                static_cast<std::int64_t>(c.stored / 128 * 128))
          << c.stored;
    }
    const std::string after = dir.Read("FILES.TVX");
    const size_t n = c.converted * 128;
    EXPECT_TRUE(after.substr(0, n) == all.substr(0, n)) << c.stored;
    EXPECT_TRUE(after.substr(n) == before.substr(n)) << c.stored;
  }
}

// Records appended by another program while the pass runs are reached too.
std::string growing_file;
ssize_t AppendOnFirstRead(int fd, void* buf, size_t len, off_t at) {
  if (!growing_file.empty()) {
    const int out = open(growing_file.c_str(), O_WRONLY | O_APPEND);
    std::string more(3 * 128, 'G');
    for (int r = 0; r < 3; ++r) more[static_cast<size_t>(r) * 128 + 34] = 'C';
    (void)!write(out, more.data(), more.size());
    close(out);
    growing_file.clear();
  }
  return dos::kHostSyscalls.pread(fd, buf, len, at);
}

TEST_F(PatchTest, RecordsAppendedWhileThePassRunsAreConverted) {
  const std::string before = RandomBytes(10000 * 128, 3);  // more than one block
  const std::string name = dir.Write("FILES.TVX", before);
  growing_file = name;
  dos::Code code = dos::kOk;
  {
    testing_support::SyscallsGuard guard;
    dos::sys.pread = AppendOnFirstRead;
    code = Patch(name, 128, 34);
  }
  EXPECT_EQ(code, dos::kOk);
  const std::string after = dir.Read("FILES.TVX");
  ASSERT_EQ(after.size(), before.size() + 3 * 128);
  EXPECT_TRUE(after.substr(0, before.size()) == Converted(before, 128, 34, 10000));
  for (int r = 0; r < 3; ++r)
    EXPECT_EQ(after[before.size() + static_cast<size_t>(r) * 128 + 34], 3);
}

int lease_answer = 0;  // the errno of a refused F_SETLEASE; 0: granted
int AnswerLease(int fd, int cmd, long arg) {
  if (cmd != F_SETLEASE || arg != F_WRLCK || lease_answer == 0) {
    return dos::kHostSyscalls.fcntl(fd, cmd, arg);
  }
  errno = lease_answer;
  return -1;
}

// The pass holds a write lease where the kernel grants one. Another
// process with the file open (EAGAIN) stops it before anything changes; a
// lease that cannot be had here at all (not the owner, no leases on this
// file system) leaves the pass as it always was.
TEST_F(PatchTest, AnotherProcessWithTheFileOpenStopsThePassBeforeItChangesAnything) {
  const std::string before = RandomBytes(3 * 272, 5);
  const struct {
    int lease_errno;
    bool held_at_start;
  } cases[] = {{0, false}, {EAGAIN, true}, {EACCES, false}, {EINVAL, false}};
  for (const auto& c : cases) {
    const std::string name = dir.Write("MESSAGES.TVX", before);
    testing_support::SyscallsGuard guard;
    lease_answer = c.lease_errno;
    dos::sys.fcntl = AnswerLease;
    driver::PassCompany company;
    EXPECT_EQ(EndCodeOf([&] {
                company = driver::PatchRecords(name, 272, 219);
                throw dos::ProcessEnded{0};
              }),
              0);
    EXPECT_EQ(company.held_at_start, c.held_at_start) << c.lease_errno;
    EXPECT_FALSE(company.opened_during);
    EXPECT_EQ(dir.Read("MESSAGES.TVX"), c.held_at_start ? before : Converted(before, 272, 219, 3))
        << c.lease_errno;
  }
}

// The write-back to the disk starts after each block and is waited for at
// the close; either failing is a failure of the pass, with its code.
TEST_F(PatchTest, AFailedWriteBackIsAFailure) {
  const struct {
    FaultPlan::Call call;
    int err;
    dos::Code code;
  } cases[] = {
      {FaultPlan::kFdatasync, EIO, dos::kGeneralFailure},
      {FaultPlan::kFdatasync, ENOSPC, dos::kShortWrite},
      {FaultPlan::kSyncFileRange, EIO, dos::kGeneralFailure},
      {FaultPlan::kSyncFileRange, ENOMEM, dos::kOutOfMemory},
  };
  for (const auto& c : cases) {
    const std::string name = dir.Write("FILES.TVX", std::string(128, 'B'));
    FaultPlan fault(c.call, 1, c.err);
    EXPECT_EQ(Patch(name, 128, 34), c.code) << c.err;
  }
}

// Positions beyond 4 GiB: a sparse file, records near its end.
TEST_F(PatchTest, RecordsBeyondFourGibibytesAreReachedAtTheirOwnPlace) {
  const std::string name = dir.Write("MESSAGES.TVX", "");
  constexpr std::int64_t kFirst = (std::int64_t{5} << 30) / 272;  // beyond 2^32 bytes
  const int fd = open(name.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string recs(2 * 272, 'm');
  recs[219] = 'A';
  recs[272 + 219] = '*';
  ASSERT_EQ(pwrite(fd, recs.data(), recs.size(), kFirst * 272), static_cast<ssize_t>(recs.size()));
  close(fd);
  dos::RecordFile file;
  ASSERT_EQ(file.Open(name, dos::OpenMode::kReadWrite, 272), dos::kOk);
  std::uint8_t record[272];
  EXPECT_EQ(driver::PatchRecordByRecord(file, kFirst, 5, 219, record), 2);
  std::int64_t pos = 0;
  ASSERT_EQ(file.Position(pos), dos::kOk);
  EXPECT_EQ(pos, kFirst + 2);
  ASSERT_EQ(file.Close(), dos::kOk);
  const int rd = open(name.c_str(), O_RDONLY);
  std::string back(2 * 272, '\0');
  ASSERT_EQ(pread(rd, back.data(), back.size(), kFirst * 272), static_cast<ssize_t>(back.size()));
  close(rd);
  EXPECT_EQ(back[219], 1);
  EXPECT_EQ(back[272 + 219], 0);
  char low[272];
  const int rd2 = open(name.c_str(), O_RDONLY);
  ASSERT_EQ(pread(rd2, low, 272, (kFirst * 272) & 0xFFFFFFFF), 272);
  close(rd2);
  EXPECT_EQ(std::string(low, 272), std::string(272, '\0'));  // nothing landed 4 GiB lower
}

}  // namespace
