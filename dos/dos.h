// The platform layer: every host service the converter uses.
#pragma once

#include "dos/codes.h"
#include "dos/console.h"
#include "dos/cp437.h"
#include "dos/exists.h"
#include "dos/files.h"
#include "dos/host.h"
#include "dos/names.h"
#include "dos/process.h"

namespace dos {

// The platform's start, before anything else: closed standard files held,
// SIGPIPE and SIGXFSZ off (a closed output or a file-size limit is a failed
// write), faults and allocation failures caught, and the console with its
// exit handler. The command line is given apart (SetArguments).
void StartPlatform();

}  // namespace dos
