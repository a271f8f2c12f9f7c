/*
 * Forwards System's program calls to the namespace's free functions and hands out one shared
 * System, built on first use.
 */
#include "host/host.h"

namespace host {

// Without the host:: qualifier the name would find this member first and the call would recurse.
ProgramPlan System::PlanProgram(const std::string& name) { return host::PlanProgram(name); }

void System::RunProgram(const std::string& name, const std::string& tail,
                        const std::string& system_path, dos::Console& con) {
  RunChild(PlanProgram(name), tail, CurrentDir(), system_path, con);
}

System& SystemHost() {
  static System system;
  return system;
}

}  // namespace host
