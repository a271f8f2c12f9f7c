// The backup (--backup): both files copied and verified before the passes.
#pragma once

#include <string>

#include "dos/dos.h"
#include "settings/values.h"

namespace driver {

// Copies both files into the directory (absolute, ending in "/"; created
// when missing) and verifies each copy as read back from the disk. A backup
// that cannot be made is refused with exit code 1, taking away again what
// it made.
void BackUpFiles(const settings::Installation& inst, dos::Console& con, const std::string& dir);

}  // namespace driver
