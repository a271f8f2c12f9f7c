// A DOS program's run under the emulator: the emulator's own directory, its
// start, the wait with its time limit and output bound, and the ending
// signals that come meanwhile.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "dos/sys.h"
#include "host/program.h"

namespace dos {
class Console;
}

namespace host {

class System;

// After the time limit's SIGTERM, the emulator's time to end before SIGKILL.
constexpr long kGraceSeconds = 3;
// When the operator is told that the program still runs.
constexpr long kStillRunningAfter = 30;

// The signals a child starts with at their default action: all but those
// that the program's parent left ignored, and SIGCHLD whatever it was.
sigset_t ChildDefaults();

// The rights a child of the plan starts with, for its start.
dos::Credentials CredentialsOf(const ProgramPlan& plan);

struct DosOutcome {
  std::string failure;     // for the operator; empty when the program ran to its end
  std::string captured;    // the end of what it printed
  long long left_out = 0;  // the bytes before that
  std::string screen;      // its screen when it ended
  bool bridged = false;    // its console came through the bridge, as `lines`
  std::vector<std::string> lines;
  std::string no_bridge;  // why the console of a program that ran could not come live
};

// Runs the planned DOS program under its emulator in a directory of its own,
// removed again before it returns; `node` (0: none) is the DOS side's TASK.
// Its console comes through the bridge where it can: shown live on the
// console when `live_screen`, else kept for the outcome.
DosOutcome RunUnderEmulator(const ProgramPlan& plan, const std::string& tail,
                            const std::string& system_path, int node, bool live_screen,
                            System& host, dos::Console& con);

// The ending signal that came while the emulator ran (0: none); the run
// ends as it says.
int EndingSignalDuringRun();

}  // namespace host
