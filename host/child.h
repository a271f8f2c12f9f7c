// The child program: a host program runs directly, a DOS program under a DOS
// emulator (DOSBox or a build that takes the same -conf argument), headless,
// with the current directory as C: and the installation as TVX.
#pragma once

#include <string>

#include "host/program.h"

namespace dos {
class Console;
}

namespace host {

class System;

// Runs it with the command tail and waits; `node` is the run's node (0:
// none), the DOS side's TASK. What could not be done is told in one line
// on standard error; what a DOS program printed, and then its screen, are
// shown on the console after it ends. A signal that ends the program while
// the emulator runs stops it, and the run ends as that signal says once
// the emulator's directory is gone.
void RunChild(const ProgramPlan& plan, const std::string& tail, const std::string& system_path,
              int node, System& host, dos::Console& con);

}  // namespace host
