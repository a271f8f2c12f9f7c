// The passes' work on a record file: the rule for one letter-coded byte,
// the pass that applies it to every record in place, and the census of
// what a pass would change.
#pragma once

#include <cstdint>
#include <string>

#include "dos/dos.h"

namespace driver {

// '*' becomes 0, 'A' and above are lowered by 0x40, everything else stays.
constexpr std::uint8_t ConvertLetterCode(std::uint8_t value) {
  if (value == 0x2A) return 0x00;
  if (value >= 0x41) return static_cast<std::uint8_t>(value - 0x40);
  return value;
}

// A converted code byte; an unconverted one holds a letter code.
constexpr bool IsConvertedCode(std::uint8_t value) { return value <= 0x1A; }
constexpr bool IsLetterCode(std::uint8_t value) {
  return value == '*' || (value >= 'A' && value <= 'Z');
}

// What a pass met of other processes. Where the kernel grants it, a pass
// holds a write lease on its file, so that a process that opens the file
// during the pass waits for its end instead of writing under it.
struct PassCompany {
  bool held_at_start = false;  // another had the file open: nothing was changed
  bool opened_during = false;  // another opened it during the pass, and waited
};

// Converts the byte at `offset` of every record of the file in place, or
// ends the run with the failure's code. Records before a failing one are
// converted, records after it unchanged.
PassCompany PatchRecords(const std::string& name, std::uint16_t record_length,
                         std::uint16_t offset);

// The literal pass over up to `count` records from `first`: read, convert,
// write back, one record at a time, with the end test before each. Returns
// the number of records converted; ends the run on a failure.
std::int64_t PatchRecordByRecord(dos::RecordFile& file, std::int64_t first, std::int64_t count,
                                 std::uint16_t offset, std::uint8_t* record);

// What a pass would find in a file, read without changing it.
struct RecordCensus {
  dos::Code code = dos::kOk;  // of the open or a read
  bool in_use = false;        // held by another process
  std::int64_t records = 0;
  std::int64_t trailing_bytes = 0;      // after the last whole record
  std::int64_t changes = 0;             // letter codes a pass would change
  std::int64_t last_converted = -1;     // the last record with a converted code but 0
  std::int64_t first_unconverted = -1;  // the first record with a letter code
};
RecordCensus CountRecords(const std::string& name, std::uint16_t record_length,
                          std::uint16_t offset);

}  // namespace driver
