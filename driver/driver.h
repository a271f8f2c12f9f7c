// The conversion driver: the run from banner to completion, the check, the
// backup and restore steps, and the passes that rewrite one letter-coded
// byte in every record of a data file. The only room that knows the order
// of the run and where it ends; it reaches the host only through dos/ and
// host/, never by a system header of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/host.h"
#include "settings/values.h"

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
  std::int64_t trailing_bytes = 0;      // after the last whole record
  std::int64_t changes = 0;             // letter codes a pass would change
  std::int64_t last_converted = -1;     // the last record with a converted code but 0
  std::int64_t first_unconverted = -1;  // the first record with a letter code
};
RecordCensus CountRecords(const std::string& name, std::uint16_t record_length,
                          std::uint16_t offset);

// A file against its copy in a backup, record by record; each read once.
struct CopyComparison {
  RecordCensus census;             // of the file, with no guess at its state
  dos::Code copy_code = dos::kOk;  // of the copy's open or a read
  std::string copy_digest;         // SHA-256 of the copy as read
  std::int64_t file_bytes = 0;
  std::int64_t copy_bytes = 0;
  // Records whose code a run would change: as in the copy, or as a run
  // leaves them. Records whose code a run keeps are neither.
  std::int64_t unconverted = 0;
  std::int64_t converted = 0;
  std::int64_t first_unconverted = -1;
  std::int64_t last_unconverted = -1;
  std::int64_t first_converted = -1;
  std::int64_t last_converted = -1;
  std::int64_t foreign = -1;  // the first record that differs as no conversion makes it
};
CopyComparison CompareWithCopy(const std::string& name, const std::string& copy,
                               std::uint16_t record_length, std::uint16_t offset);

// Prompts "■ text (Y/N)" until Y or N is typed; true for Y.
bool AskYesNo(dos::Console& con, std::string_view text);
// The same for a whole prompt of its own, host names in it as they are.
bool AskPrompt(dos::Console& con, const dos::Line& prompt);

// Holds the installation directory for this run alone, from the end of the
// settings load to the end of the process, through `lock`. A run that meets
// another's lock says who holds it and ends with exit code 1.
void ClaimInstallation(const settings::Installation& inst, dos::Console& con, host::System& host,
                       host::DirectoryLock& lock);

// The main sequence, from the pre-flight checks on; every path ends the
// process. With a backup directory, both files are copied there and
// verified before the first pass question.
[[noreturn]] void RunConversion(const settings::Installation& inst, dos::Console& con,
                                host::System& host, const std::string& backup_dir = "");

// The read-only pre-flight: every finding of the run's checks, one line
// each; ends with 0 when a plain run would complete and 1 otherwise. With a
// backup directory (absolute, ending in "/"), each file is compared with its
// copy record by record, and its state told exactly.
[[noreturn]] void RunCheck(const settings::Installation& inst, dos::Console& con,
                           host::System& host, const std::string& backup_dir = "");

// Puts the files of the backup in `dir` (absolute, ending in "/") back in
// place, once every copy has been checked against the manifest and the
// operator has said Y; ends with 0 when all are back and verified, or
// declined, and 1 after a refusal or a failure, saying what is back.
[[noreturn]] void RunRestore(const settings::Installation& inst, dos::Console& con,
                             host::System& host, const std::string& dir);

// Copies both files into the directory (absolute, ending in "/"; created
// when missing) and verifies each copy as read back from the disk. A backup
// that cannot be made is refused with exit code 1, taking away again what
// it made.
void BackUpFiles(const settings::Installation& inst, dos::Console& con, const std::string& dir);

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
// The exit code of a run whose records are converted but whose indexes
// were not both rebuilt.
constexpr int kIndexesNotRebuilt = 3;
constexpr std::int32_t kFreeSpaceMinimum = 5'242'880;
// Descriptors a run holds at once beyond the standard three, at most: the
// installation lock, a data file, and its backup copy, or the failure
// report's log with the catalogue that gives the entry its text.
constexpr int kDescriptorsARunNeeds = 4;

}  // namespace driver
