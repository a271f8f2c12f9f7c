// The run from the banner to its completion: the questions, the passes in
// their order, the backup before them and the index rebuild after. driver/
// is the only room that knows the order of the run and where it ends; it
// reaches the host only through dos/ and host/, never by a system header
// of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/system.h"
#include "settings/values.h"

namespace driver {

// Prompts "■ text (Y/N)" until Y or N is typed; true for Y.
bool AskYesNo(dos::Console& con, std::string_view text);
// The same for a whole prompt of its own, host names in it as they are.
bool AskPrompt(dos::Console& con, const dos::Line& prompt);

// The main sequence, from the pre-flight checks on; every path ends the
// process. With a backup directory, both files are copied there and
// verified before the first pass question.
[[noreturn]] void RunConversion(const settings::Installation& inst, dos::Console& con,
                                host::System& host, const std::string& backup_dir = "");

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

}  // namespace driver
