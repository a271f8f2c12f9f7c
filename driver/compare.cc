#include <algorithm>
#include <cstring>
#include <memory>

#include "driver/compare.h"
#include "host/stream.h"

namespace driver {

namespace {

// Whole records of the file against the same records of its copy.
void CompareRecords(const std::uint8_t* file, const std::uint8_t* copy, std::int64_t first,
                    std::uint32_t count, std::uint16_t length, std::uint16_t offset,
                    CopyComparison& out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* f = file + static_cast<size_t>(i) * length;
    const std::uint8_t* c = copy + static_cast<size_t>(i) * length;
    const std::int64_t record = first + i;
    const std::uint8_t code = f[offset];
    out.census.changes += ConvertLetterCode(code) != code;
    const bool rest_same = std::memcmp(f, c, offset) == 0 &&
                           std::memcmp(f + offset + 1, c + offset + 1, length - offset - 1u) == 0;
    const std::uint8_t was = c[offset];
    const bool changeable = ConvertLetterCode(was) != was;
    if (!rest_same || (code != was && code != ConvertLetterCode(was))) {
      if (out.foreign < 0) out.foreign = record;
    } else if (changeable && code == was) {
      ++out.unconverted;
      if (out.first_unconverted < 0) out.first_unconverted = record;
      out.last_unconverted = record;
    } else if (changeable) {
      ++out.converted;
      if (out.first_converted < 0) out.first_converted = record;
      out.last_converted = record;
    }
  }
}

}  // namespace

CopyComparison CompareWithCopy(const std::string& name, const std::string& copy,
                               std::uint16_t record_length, std::uint16_t offset) {
  CopyComparison out;
  RecordCensus& census = out.census;
  // Byte-wise reads, so that bytes after the last whole record are hashed too.
  dos::RecordFile file;
  dos::RecordFile backup;
  census.code = file.Open(name, dos::OpenMode::kReadOnly, 1);
  census.in_use = file.RefusedAsInUse();
  if (census.code != dos::kOk) return out;
  out.copy_code = backup.Open(copy, dos::OpenMode::kReadOnly, 1);
  if (out.copy_code != dos::kOk) return out;
  const std::uint32_t block = record_length * 4096u;
  auto a = std::make_unique<std::uint8_t[]>(block);
  // Two blocks of the copy: one is hashed while the other is read.
  auto copies = std::make_unique<std::uint8_t[]>(2 * static_cast<size_t>(block));
  host::BlockHasher hash;
  std::int64_t bytes = 0;  // of the file, read so far; whole blocks until the end
  for (size_t turn = 0;; turn ^= 1) {
    std::uint8_t* b = copies.get() + turn * block;
    std::uint32_t got_a = 0;
    std::uint32_t got_b = 0;
    if ((census.code = file.Read(a.get(), block, &got_a)) != dos::kOk) return out;
    if ((out.copy_code = backup.Read(b, block, &got_b)) != dos::kOk) return out;
    hash.Add(b, got_b);
    const std::uint32_t both = std::min(got_a, got_b) / record_length;
    CompareRecords(a.get(), b, bytes / record_length, both, record_length, offset, out);
    // No run touches the bytes after the last whole record.
    const std::uint32_t tail = got_a % record_length;
    if (got_a == got_b && tail != 0 &&
        std::memcmp(a.get() + got_a - tail, b + got_b - tail, tail) != 0) {
      out.trailing_differs = true;
    }
    // Records of the file beyond the copy's end are counted, not compared.
    for (std::uint32_t i = both; i < got_a / record_length; ++i) {
      const std::uint8_t code = a[static_cast<size_t>(i) * record_length + offset];
      census.changes += ConvertLetterCode(code) != code;
    }
    bytes += got_a;
    out.copy_bytes += got_b;
    if (got_a < block && got_b < block) break;
  }
  census.records = bytes / record_length;
  census.trailing_bytes = bytes % record_length;
  out.file_bytes = bytes;
  out.copy_digest = hash.Hex();
  (void)file.Close();  // read-only: nothing to lose
  (void)backup.Close();
  return out;
}

}  // namespace driver
