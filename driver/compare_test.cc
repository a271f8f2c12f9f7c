/*
 * These tests run CompareWithCopy on generated files and look at how each record is sorted, the
 * first and last positions, the copy's digest, the sizes and the bytes after the last whole
 * record. Bytes lays out records from a list of codes, Letters makes codes that a conversion
 * changes, and ConvertedIn converts a range of them, so that file and copy differ only where a
 * case wants it. With 3-byte records a block is 12288 bytes, and 10,000 records take two full
 * blocks and 1808 records of a third.
 */
#include "driver/compare.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/copy.h"
#include "tests/driver_support.h"

namespace {

using testing_support::TempDir;

// Short records, so that a file of a few thousand spans several of the
// comparison's blocks (4096 records each).
constexpr std::uint16_t kLength = 3;
// The code is the middle byte, so each record has a byte before it and one after it whose change
// must be noticed.
constexpr std::uint16_t kOffset = 1;
constexpr int kRecords = 10'000;

std::string Bytes(const std::vector<std::uint8_t>& codes) {
  std::string bytes;
  for (size_t i = 0; i < codes.size(); ++i) {
    // The bytes around the code change from record to record, so a record compared with its
    // neighbour by mistake would differ there.
    bytes += static_cast<char>('a' + i % 26);
    bytes += static_cast<char>(codes[i]);
    bytes += static_cast<char>('0' + i % 10);
  }
  return bytes;
}

// Letter codes, '*' among them, as an unconverted file holds them.
std::vector<std::uint8_t> Letters(int n) {
  std::vector<std::uint8_t> codes;
  for (int i = 0; i < n; ++i)
    codes.push_back(static_cast<std::uint8_t>(i % 27 == 26 ? '*' : 'A' + i % 27));
  return codes;
}

// The same codes, converted in records [from, to).
std::vector<std::uint8_t> ConvertedIn(std::vector<std::uint8_t> codes, int from, int to) {
  // This is the conversion the comparison itself uses: the cases test how records are sorted and
  // counted, not what a code becomes.
  for (int i = from; i < to; ++i) codes[i] = driver::ConvertLetterCode(codes[i]);
  return codes;
}

// A position is -1 where there is no record of its kind.
struct Expected {
  std::int64_t unconverted, converted;
  std::int64_t first_unconverted, last_unconverted, first_converted, last_converted;
  std::int64_t foreign;
};

TEST(CompareWithCopy, EachRecordIsTakenAsItsCopyOrAsARunLeavesItAcrossBlocks) {
  const std::vector<std::uint8_t> copy = Letters(kRecords);
  const int last = kRecords - 1;
  const struct {
    const char* what;
    std::function<std::string()> file;
    Expected expected;
  } cases[] = {
      {"as the copy", [&] { return Bytes(copy); }, {kRecords, 0, 0, last, -1, -1, -1}},
      {"converted throughout",
       [&] { return Bytes(ConvertedIn(copy, 0, kRecords)); },
       {0, kRecords, -1, -1, 0, last, -1}},
      {"converted past the first block's end",
       [&] { return Bytes(ConvertedIn(copy, 0, 5000)); },
       {kRecords - 5000, 5000, 5000, last, 0, 4999, -1}},
      {"converted from the third block on",
       [&] { return Bytes(ConvertedIn(copy, 8192, kRecords)); },
       {8192, kRecords - 8192, 0, 8191, 8192, last, -1}},
      {"a code no run makes, first of the second block",
       [&] {
         std::vector<std::uint8_t> codes = ConvertedIn(copy, 0, kRecords);
         // 4096 = 151 * 27 + 19, so the copy holds 'T' here. 'A' + 40 is 'i', neither 'T' nor what
         // a run makes of it.
         codes[4096] = 'A' + 40;
         codes[9000] = '?';  // the first is named
         return Bytes(codes);
       },
       {0, kRecords - 2, -1, -1, 0, last, 4096}},
      {"other codes in records 0 and 2",
       [&] {
         std::vector<std::uint8_t> codes = copy;
         // Record 0 as the first foreign one shows that 0 is a record found and only a negative
         // value means none.
         codes[0] = '?';
         codes[2] = '?';  // the first is named, record 0 too
         return Bytes(codes);
       },
       {kRecords - 2, 0, 1, last, -1, -1, 0}},
      {"another byte of the last record",
       [&] {
         std::string bytes = Bytes(copy);
         // Turns the final '9' into '8'. The code still equals the copy's, yet the record no
         // longer counts as unconverted: 9999 are left, the last of them 9998.
         bytes[bytes.size() - 1] ^= 1;
         return bytes;
       },
       {kRecords - 1, 0, 0, last - 1, -1, -1, last}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = dir.Write("MESSAGES.TVX", c.file());
    const std::string copied = dir.Write("copy", Bytes(copy));
    const driver::CopyComparison cmp = driver::CompareWithCopy(file, copied, kLength, kOffset);
    // With either code other than kOk the comparison returned early, and the counts below would
    // mean nothing.
    ASSERT_EQ(cmp.census.code, dos::kOk) << c.what;
    ASSERT_EQ(cmp.copy_code, dos::kOk) << c.what;
    const Expected& e = c.expected;
    EXPECT_EQ(cmp.unconverted, e.unconverted) << c.what;
    EXPECT_EQ(cmp.converted, e.converted) << c.what;
    EXPECT_EQ(cmp.first_unconverted, e.first_unconverted) << c.what;
    EXPECT_EQ(cmp.last_unconverted, e.last_unconverted) << c.what;
    EXPECT_EQ(cmp.first_converted, e.first_converted) << c.what;
    EXPECT_EQ(cmp.last_converted, e.last_converted) << c.what;
    EXPECT_EQ(cmp.foreign, e.foreign) << c.what;
    EXPECT_EQ(cmp.census.records, kRecords) << c.what;
    EXPECT_EQ(cmp.file_bytes, cmp.copy_bytes) << c.what;
  }
}

// A code a run leaves as it is (a digit, a converted 0) tells nothing of
// how far a run went: such records are neither converted nor unconverted.
TEST(CompareWithCopy, RecordsWhoseCodeARunKeepsAreNeither) {
  TempDir dir;
  // A conversion keeps '5', 0 and 0x1A, so only records 2 and 4, 'A' and 'B', can tell how far a
  // run went.
  const std::vector<std::uint8_t> copy = {'5', 0, 'A', 0x1A, 'B'};
  const std::string copied = dir.Write("copy", Bytes(copy));
  const std::string file = dir.Write("FILES.TVX", Bytes({'5', 0, 1, 0x1A, 'B'}));
  const driver::CopyComparison cmp = driver::CompareWithCopy(file, copied, kLength, kOffset);
  EXPECT_EQ(cmp.converted, 1);
  EXPECT_EQ(cmp.first_converted, 2);
  EXPECT_EQ(cmp.unconverted, 1);
  EXPECT_EQ(cmp.first_unconverted, 4);
  EXPECT_EQ(cmp.foreign, -1);
  EXPECT_EQ(cmp.census.changes, 1);  // the 'B' of record 4
}

TEST(CompareWithCopy, TheCopyIsHashedAsReadAndEachSizeIsItsOwn) {
  const std::vector<std::uint8_t> codes = Letters(kRecords);
  // Reading has to go on until both files have ended. In the third case the file fills one block
  // exactly, while the copy's other 5904 records still belong in its digest.
  const struct {
    const char* what;
    int file_records, copy_records;
    std::string tail;  // after the last whole record, of both
  } cases[] = {
      {"the same size", kRecords, kRecords, "xy"},
      {"the file longer by a block and more", kRecords, 5000, ""},
      {"the copy longer", 4096, kRecords, ""},
      {"an empty copy", 10, 0, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The inner braces hold two iterators, so the vector is made of the first file_records codes.
    const std::string file = dir.Write(
        "MESSAGES.TVX", Bytes({codes.begin(), codes.begin() + c.file_records}) + c.tail);
    const std::string copied = dir.Write(
        "copy", Bytes({codes.begin(), codes.begin() + c.copy_records}) + c.tail);
    const driver::CopyComparison cmp = driver::CompareWithCopy(file, copied, kLength, kOffset);
    std::string digest;
    std::int64_t bytes = 0;
    ASSERT_EQ(host::FileDigest(copied, digest, bytes), dos::kOk);
    EXPECT_EQ(cmp.copy_digest, digest) << c.what;
    EXPECT_EQ(cmp.copy_bytes, bytes) << c.what;
    EXPECT_EQ(cmp.file_bytes, static_cast<std::int64_t>(c.file_records * kLength + c.tail.size()))
        << c.what;
    EXPECT_EQ(cmp.census.records, c.file_records) << c.what;
    EXPECT_EQ(cmp.census.trailing_bytes, static_cast<std::int64_t>(c.tail.size())) << c.what;
    // Every whole record of the file counts for a run, compared or not.
    EXPECT_EQ(cmp.census.changes, c.file_records) << c.what;
    // Only records with a counterpart in the copy are sorted: with 10,000 against 5000, 5000 are
    // unconverted although all 10,000 count as changes.
    EXPECT_EQ(cmp.unconverted, std::min(c.file_records, c.copy_records)) << c.what;
    EXPECT_EQ(cmp.foreign, -1) << c.what;
  }
}

// No run touches the bytes after the last whole record: one changed there
// is told, also alone in the last block.
TEST(CompareWithCopy, TheBytesAfterTheLastWholeRecordAreComparedToo) {
  // 4096 records fill the first block to its last byte, so the single byte after them comes with a
  // read of its own. With 0 records the tail is the whole file.
  const struct {
    int records;
    std::string file_tail, copy_tail;
    bool differs;
  } cases[] = {
      {10, "xy", "xy", false}, {10, "xy", "xz", true}, {4096, "x", "y", true},
      {4096, "x", "x", false}, {0, "ab", "ba", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string whole = Bytes(Letters(c.records));
    const std::string file = dir.Write("MESSAGES.TVX", whole + c.file_tail);
    const std::string copied = dir.Write("copy", whole + c.copy_tail);
    const driver::CopyComparison cmp = driver::CompareWithCopy(file, copied, kLength, kOffset);
    EXPECT_EQ(cmp.trailing_differs, c.differs) << c.records << c.file_tail << c.copy_tail;
    // A differing tail has its own flag and does not make a foreign record.
    EXPECT_EQ(cmp.foreign, -1);
  }
}

TEST(CompareWithCopy, AFileThatCannotBeOpenedIsItsCode) {
  TempDir dir;
  const std::string copied = dir.Write("copy", Bytes(Letters(3)));
  // The file is opened before the copy, so a missing file returns its code before the copy is
  // read.
  const driver::CopyComparison cmp = driver::CompareWithCopy(dir.path() + "MESSAGES.TVX", copied,
                                                             kLength, kOffset);
  EXPECT_EQ(cmp.census.code, dos::kFileNotFound);
  EXPECT_FALSE(cmp.census.in_use);
}

}  // namespace
