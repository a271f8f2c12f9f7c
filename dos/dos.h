// The DOS platform the converter was written for, over Linux: record and
// text files, the console and its keys, names and existence, codes and the
// errno map, code page 437, signals, the exit chain and the platform's
// start. Its calls report DOS codes; only the OrEnd calls, Halt and
// RunError end the run, and Ctrl-C at a console read or write while break
// checking is on. It knows nothing of emulators, /proc, backups or
// the rooms above it: it never includes host/, settings/, errors/ or
// driver/, and where it must act for them (an ending signal stops a child)
// it offers a hook that they register. Every host call goes through the
// table of dos/sys.h.
#pragma once

#include "dos/codes.h"
#include "dos/console.h"
#include "dos/cp437.h"
#include "dos/exists.h"
#include "dos/files.h"
#include "dos/names.h"
#include "dos/process.h"
#include "dos/surroundings.h"

namespace dos {

// The platform's start, before anything else: closed standard files held,
// SIGPIPE and SIGXFSZ off (a closed output or a file-size limit is a failed
// write), faults and allocation failures caught, and the console with its
// exit handler. The command line is given apart (SetArguments).
void StartPlatform();

}  // namespace dos
