#include <numeric>

#include "driver/patch.h"

namespace driver {

namespace {

using dos::CheckOrEnd;

// Blocks of whole records that are whole pages as well, so that every block
// starts on a page of the file and the kernel moves whole pages into a
// page-aligned buffer. One buffer for the whole run, whatever the size of
// the file. 4096 is the page of x86 and of most hosts; another size costs
// speed only.
constexpr std::uint32_t kPageBytes = 4096;
constexpr std::uint32_t kBlockBytes = 1u << 20;
alignas(kPageBytes) std::uint8_t block[kBlockBytes];

std::uint32_t RecordsPerBlock(std::uint16_t length) {
  const std::uint32_t unit = std::lcm<std::uint32_t>(length, kPageBytes);
  if (unit > kBlockBytes) return kBlockBytes / length;  // no whole pages within a block
  return kBlockBytes / unit * (unit / length);
}

void ConvertRecords(std::uint8_t* records, std::uint32_t count, std::uint16_t length,
                    std::uint16_t offset) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t& code = records[static_cast<size_t>(i) * length + offset];
    code = ConvertLetterCode(code);
  }
}

bool BeforeEnd(dos::RecordFile& file, std::int64_t record) {
  std::int64_t size = 0;
  CheckOrEnd(file.SizeInBytes(size));
  return record * file.RecordLength() < size;
}

// After a block write from `first` failed: the records it stored whole are
// converted on the disk, the others go one at a time from the first one not
// wholly stored, so that the failing record is the first one not on the disk.
void RewriteRest(dos::RecordFile& file, std::int64_t first, std::uint32_t count) {
  std::int64_t stored = 0;
  CheckOrEnd(file.Position(stored));
  for (std::int64_t record = stored; record < first + count; ++record) {
    CheckOrEnd(file.Seek(record));
    CheckOrEnd(file.Write(block + static_cast<size_t>(record - first) * file.RecordLength(), 1));
  }
}

}  // namespace

std::int64_t PatchRecordByRecord(dos::RecordFile& file, std::int64_t first, std::int64_t count,
                                 std::uint16_t offset, std::uint8_t* record) {
  std::int64_t done = 0;
  while (done < count && BeforeEnd(file, first + done)) {
    CheckOrEnd(file.Seek(first + done));
    CheckOrEnd(file.Read(record, 1));
    ConvertRecords(record, 1, file.RecordLength(), offset);
    CheckOrEnd(file.Seek(first + done));
    CheckOrEnd(file.Write(record, 1));
    ++done;
  }
  return done;
}

RecordCensus CountRecords(const std::string& name, std::uint16_t record_length,
                          std::uint16_t offset) {
  RecordCensus census;
  dos::RecordFile file;
  census.code = file.Open(name, dos::OpenMode::kReadOnly, record_length);
  census.in_use = file.RefusedAsInUse();
  if (census.code != dos::kOk) return census;
  const std::uint32_t per_block = RecordsPerBlock(record_length);
  for (;;) {
    std::uint32_t got = 0;
    census.code = file.Read(block, per_block, &got);
    if (census.code != dos::kOk) return census;
    for (std::uint32_t i = 0; i < got; ++i) {
      const std::uint8_t code = block[static_cast<size_t>(i) * record_length + offset];
      census.changes += ConvertLetterCode(code) != code;
      const std::int64_t record = census.records + i;
      // 0 is what '*' becomes and what an unused record holds: it tells nothing.
      if (IsConvertedCode(code) && code != 0) census.last_converted = record;
      if (IsLetterCode(code) && census.first_unconverted < 0) census.first_unconverted = record;
    }
    census.records += got;
    if (got < per_block) break;
  }
  std::int64_t size = 0;
  census.code = file.SizeInBytes(size);
  census.trailing_bytes = size - census.records * record_length;
  (void)file.Close();  // read-only: nothing to lose
  return census;
}

PassCompany PatchRecords(const std::string& name, std::uint16_t record_length,
                         std::uint16_t offset) {
  const std::uint32_t per_block = RecordsPerBlock(record_length);
  dos::RecordFile file;
  CheckOrEnd(file.Open(name, dos::OpenMode::kReadWrite, record_length));
  PassCompany company;
  // Refused only while another has the file open; where no lease can be
  // had at all, the pass runs as it always has.
  if (file.HoldWriteLease() == dos::kAccessDenied) {
    (void)file.Close();  // nothing written
    company.held_at_start = true;
    return company;
  }
  std::int64_t record = 0;  // the first record not converted; the position is there
  while (BeforeEnd(file, record)) {
    std::uint32_t got = 0;
    if (file.Read(block, per_block, &got) != dos::kOk) {
      // Find the failing record, converting every one before it.
      record += PatchRecordByRecord(file, record, per_block, offset, block);
      continue;
    }
    if (got == 0) dos::RunError(dos::kShortRead);  // the trailing partial record
    ConvertRecords(block, got, record_length, offset);
    CheckOrEnd(file.Seek(record));
    if (file.Write(block, got) != dos::kOk) RewriteRest(file, record, got);
    // The disk works on this block while the next one is read; the close
    // waits for all of it.
    CheckOrEnd(file.StartWriteBack());
    record += got;
  }
  CheckOrEnd(file.Close());
  company.opened_during = file.LeaseBroken();
  return company;
}

}  // namespace driver
