/*
 * Gives callers the real process's environment and hands the planning and running of programs to
 * free functions.
 */
#include "host/system.h"

#include "host/child.h"

extern char** environ;

namespace host {

std::vector<std::string> System::Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

ProgramPlan System::PlanProgram(const std::string& name) { return host::PlanProgram(name, *this); }

bool System::RunProgram(const std::string& name, const std::vector<std::string>& tails,
                        const std::string& system_path, int node, dos::Console& con) {
  // The plan comes from the virtual PlanProgram, so a subclass overriding that also decides what
  // runs here.
  return RunChild(PlanProgram(name), tails, system_path, node, *this, con);
}

System& SystemHost() {
  static System system;
  return system;
}

}  // namespace host
