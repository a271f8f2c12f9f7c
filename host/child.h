// The child program: a host program runs directly, a DOS program under a DOS
// emulator (DOSBox or a build that takes the same -conf argument), headless,
// with the current directory as C: and the installation as TVX.
#pragma once

#include <string>
#include <vector>

#include "host/program.h"

namespace dos {
class Console;
}

namespace host {

class System;

// Runs it once for each command tail, in turn, and waits for each; `node`
// is the run's node (0: none), the DOS side's TASK. A DOS program's runs
// share one start of the emulator. Gives whether every run ended with 0
// (its exit status or errorlevel); what could not be done, or how a run
// ended otherwise, is told in one line for each run on standard error.
// A DOS program's runs are shown each under its heading: through the
// bridge its console (live at a terminal, its keys passed on); without it,
// one line says so, and what it printed, then its screen, are shown for
// each run in turn once the emulator has ended. A signal that ends the
// program while the emulator runs stops it, and the run ends as that
// signal says once the emulator's directory is gone.
bool RunChild(const ProgramPlan& plan, const std::vector<std::string>& tails,
              const std::string& system_path, int node, System& host, dos::Console& con);

}  // namespace host
