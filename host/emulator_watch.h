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

// A child's wait status as the operator is told it: "exit status N" or
// "killed by signal N".
std::string StatusText(int status);

// The rights a child of the plan starts with, for its start.
dos::Credentials CredentialsOf(const ProgramPlan& plan);

// How one run of the program went.
struct DosOutcome {
  std::string failure;     // for the operator; empty when it ended with errorlevel 0
  bool ended = false;      // the program returned to the batch file
  std::string captured;    // the end of what it printed
  long long left_out = 0;  // the bytes before that
  std::string screen;      // its screen when it ended
  bool bridged = false;    // its console came through the bridge, as `lines`
  std::vector<std::string> lines;
  std::string no_bridge;  // why the console of the runs could not come live
};

// Runs the planned DOS program once for each tail, in turn, in one session
// of its emulator in a directory of its own, removed again before it
// returns; `node` (0: none) is the DOS side's TASK. Each run has the time
// limit to itself (counted from the operator's last key); a run that does
// not complete ends the session, and the runs after it are not run. Their
// console comes through the bridge where it can: shown live on the console
// when `live_screen` (each run after the first under the heading of
// `headings`), else kept for the outcomes. Gives an outcome for each tail.
std::vector<DosOutcome> RunUnderEmulator(const ProgramPlan& plan,
                                         const std::vector<std::string>& tails,
                                         const std::vector<std::string>& headings,
                                         const std::string& system_path, int node, bool live_screen,
                                         System& host, dos::Console& con);

// The ending signal that came while the emulator ran (0: none); the run
// ends as it says.
int EndingSignalDuringRun();

}  // namespace host
