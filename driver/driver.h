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

// What a pass would find in a file, read without changing it.
struct RecordCensus {
  dos::Code code = dos::kOk;  // of the open or a read
  bool in_use = false;        // held by another process
  std::int64_t records = 0;
  std::int64_t trailing_bytes = 0;  // after the last whole record
  std::int64_t changes = 0;         // letter codes a pass would change
};
RecordCensus CountRecords(const std::string& name, std::uint16_t record_length,
                          std::uint16_t offset);

// Prompts "■ text (Y/N)" until Y or N is typed; true for Y.
bool AskYesNo(dos::Console& con, std::string_view text);

// The main sequence; every path ends the process. With a backup directory,
// each file is copied there and verified before its pass.
[[noreturn]] void RunConversion(const settings::Installation& inst, dos::Console& con,
                                dos::Host& host, const std::string& backup_dir = "");

// The read-only pre-flight: every finding of the run's checks, one line
// each; ends with 0 when a plain run would complete and 1 otherwise.
[[noreturn]] void RunCheck(const settings::Installation& inst, dos::Console& con,
                           dos::Host& host);

// Refuses a backup directory (absolute, ending in "/") that cannot take both
// files, with exit code 1; creates it when it is missing.
void PrepareBackup(const settings::Installation& inst, dos::Console& con,
                   const std::string& dir);
// Copies one installation file into the directory and verifies the copy.
void BackUp(const settings::Installation& inst, dos::Console& con, const std::string& dir,
            const char* file);

// The files the passes rewrite, with their record layout.
struct UpdatePass {
  const char* question;
  const char* updating;
  const char* file;
  std::uint16_t record_length;
  std::uint16_t offset;
};
extern const UpdatePass kPasses[2];
extern const char* const kPrerequisites[4];
constexpr const char* kIndexUtility = "TVXUTIL.EXE";
constexpr std::int32_t kFreeSpaceMinimum = 5'242'880;

}  // namespace driver
