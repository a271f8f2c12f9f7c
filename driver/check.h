// The check (--check): what a run would meet, without changing anything.
#pragma once

#include <string>

#include "host/system.h"
#include "settings/values.h"

namespace driver {

// The read-only pre-flight: every finding of the run's checks, one line
// each; ends with 0 when a plain run would complete and 1 otherwise. With a
// backup directory (absolute, ending in "/"), each file is compared with its
// copy record by record, and its state told exactly.
[[noreturn]] void RunCheck(const settings::Installation& inst, dos::Console& con,
                           host::System& host, const std::string& backup_dir = "");

// Descriptors a run holds at once beyond the standard three, at most: the
// installation lock, the backup directory, a data file and its copy, or the
// failure report's log with the catalogue that gives the entry its text.
constexpr int kDescriptorsARunNeeds = 4;

}  // namespace driver
