// The conversion driver: the run from banner to completion, and the passes
// that rewrite one letter-coded byte in every record of a data file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dos/dos.h"
#include "settings/values.h"

namespace driver {

// '*' becomes 0, 'A' and above are lowered by 0x40, everything else stays.
constexpr std::uint8_t ConvertLetterCode(std::uint8_t value) {
  if (value == 0x2A) return 0x00;
  if (value >= 0x41) return static_cast<std::uint8_t>(value - 0x40);
  return value;
}

// Converts the byte at `offset` of every record of the file in place, or
// ends the run with the failure's code. Records before a failing one are
// converted, records after it unchanged.
void PatchRecords(const std::string& name, std::uint16_t record_length, std::uint16_t offset);

// The literal pass over up to `count` records from `first`: read, convert,
// write back, one record at a time, with the end test before each. Returns
// the number of records converted; ends the run on a failure.
std::int64_t PatchRecordByRecord(dos::RecordFile& file, std::int64_t first, std::int64_t count,
                                 std::uint16_t offset, std::uint8_t* record);

// Prompts "■ text (Y/N)" until Y or N is typed; true for Y.
bool AskYesNo(dos::Console& con, std::string_view text);

// The main sequence; every path ends the process.
[[noreturn]] void RunConversion(const settings::Installation& inst, dos::Console& con,
                                dos::Host& host);

}  // namespace driver
