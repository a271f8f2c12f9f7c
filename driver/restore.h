// The way back (--restore): the files of a backup put back in place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/restore.h"
#include "host/system.h"
#include "settings/values.h"

namespace driver {

// Puts the files of the backup in `dir` (absolute, ending in "/") back in
// place, once every copy has been checked against the manifest and the
// operator has said Y; ends with 0 when all are back and verified, or
// declined, and 1 after a refusal or a failure, saying what is back.
[[noreturn]] void RunRestore(const settings::Installation& inst, dos::Console& con,
                             host::System& host, const std::string& dir);

// The copies a backup's manifest names, one for each pass in their order;
// none, with `why`, for a manifest that is refused. The check and the
// restore read every manifest alike.
std::vector<host::ManifestEntry> BackupEntries(std::string_view text, std::string& why);

}  // namespace driver
