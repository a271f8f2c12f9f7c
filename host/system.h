// The operator's Linux services that have no DOS shape: the child program
// and the DOS emulator it may need (started and waited for within a time
// limit), the processes that hold a file, the installation lock, and the
// copy and restore of files with their manifest. It stands on dos/ (codes,
// console, names, signals and the host-call table) and makes every host
// call through that table; dos/ never includes it, and it knows nothing of
// the run's order, the settings or the error reports above it.
#pragma once

#include <string>
#include <vector>

#include "dos/dos.h"
#include "host/copy.h"
#include "host/descriptors.h"
#include "host/holders.h"
#include "host/program.h"

namespace host {

// The process's surroundings as the DOS side sees them, and the programs it
// may start.
class System : public dos::Surroundings {
 public:
  // The whole environment, as NAME=value entries.
  virtual std::vector<std::string> Environment();
  // How a program of the current directory would be run; starts nothing.
  virtual ProgramPlan PlanProgram(const std::string& name);
  // Runs a program of the current directory once for each command tail, in
  // order, and waits for each: a host program with the tail as its one
  // argument, a DOS program under the emulator with the installation as TVX
  // and the node (0: none) as TASK. Gives whether every run ended with 0
  // (exit status or errorlevel); what could not be done, or how a run ended
  // otherwise, is told on standard error, a line for each run.
  virtual bool RunProgram(const std::string& name, const std::vector<std::string>& tails,
                          const std::string& system_path, int node, dos::Console& con);
};

System& SystemHost();

}  // namespace host
