// How the child program is chosen: the program of the current directory by
// the DOS name rule, a host program or a DOS one, the emulator that a DOS
// program needs, the time limit, and what keeps it from starting. Starts
// nothing.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class System;

constexpr const char* kEmulatorVariable = "TVXCONV_DOSBOX";
constexpr const char* kTimeLimitVariable = "TVXCONV_UTILITY_TIMEOUT";
constexpr long kDefaultTimeLimit = 600;  // seconds
constexpr const char* kInstallEmulator =
    "install one with apt-get install dosbox, or name one in TVXCONV_DOSBOX";

enum class ProgramKind { kMissing, kLinux, kDos };

// A host program starts with "#!" or is an ELF file; anything else is a DOS
// program (an MZ executable, or a COM image under any name).
ProgramKind KindOfImage(std::string_view head);

// Whom a run of root's starts the utility (and the emulator) as: the owner
// of the installation directory, with that owner's groups, so that the
// index files are the board's own and the program has no more rights than
// the board has. Nothing for a run that is not root's, or an installation
// that root owns: the program then runs with the run's own rights.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};
struct ProgramPlan {
  ProgramKind kind = ProgramKind::kMissing;
  std::string name;      // as the caller gave it
  std::string path;      // the program, as the name rule found it
  std::string emulator;  // for a DOS program; empty when none was found
  long time_limit = kDefaultTimeLimit;
  bool time_limit_malformed = false;  // the variable is set, but not to seconds
  std::optional<Account> account;     // whom it runs as; nothing: the run's own rights
};

// How the program of the current directory would be run; starts nothing.
ProgramPlan PlanProgram(std::string_view name, System& host);

// What keeps a planned program from starting, as the end of "it could not
// be started ..." or "the DOS emulator ... could not be started ..."; empty
// when nothing does. A DOS program must be readable, a host program
// executable with an interpreter that is, and the emulator executable.
std::string StartProblem(const ProgramPlan& plan);

// Nothing with an empty `problem` when the run's rights are kept; a
// problem when the owner's groups cannot be found.
std::optional<Account> UtilityAccount(const std::string& system_path, std::string& problem);

// What keeps a run of root's from starting the planned program at all: it
// belongs to another user than root and the installation's owner, or
// others can write it; empty when nothing does, and for a run that is not
// root's.
std::string RightsProblem(const ProgramPlan& plan, const std::string& system_path);

// The line for a run whose current directory has no such program.
std::string MissingProgramNotice(const std::string& name, const std::string& cwd,
                                 const std::string& system_path);

// The emulator named by the variable (a path, or a name looked up on PATH),
// else "dosbox" on PATH; empty when there is none.
std::string FindEmulator(std::string_view named, std::string_view path_variable);

// Whole seconds, at least 1; nothing for anything else.
std::optional<long> ParseTimeLimit(std::string_view text);

}  // namespace host
