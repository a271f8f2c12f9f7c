// How the child program is chosen: the program of the current directory by
// the DOS name rule, a host program or a DOS one, the emulator that a DOS
// program needs, the time limit, and what keeps it from starting. Starts
// nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

struct ProgramPlan {
  ProgramKind kind = ProgramKind::kMissing;
  std::string name;      // as the caller gave it
  std::string path;      // the program, as the name rule found it
  std::string emulator;  // for a DOS program; empty when none was found
  long time_limit = kDefaultTimeLimit;
  bool time_limit_malformed = false;  // the variable is set, but not to seconds
};

// How the program of the current directory would be run; starts nothing.
ProgramPlan PlanProgram(std::string_view name, System& host);

// What keeps a planned program from starting, as the end of "it could not
// be started ..." or "the DOS emulator ... could not be started ..."; empty
// when nothing does. A DOS program must be readable, a host program
// executable with an interpreter that is, and the emulator executable.
std::string StartProblem(const ProgramPlan& plan);

// The line for a run whose current directory has no such program.
std::string MissingProgramNotice(const std::string& name, const std::string& cwd,
                                 const std::string& system_path);

// The emulator named by the variable (a path, or a name looked up on PATH),
// else "dosbox" on PATH; empty when there is none.
std::string FindEmulator(std::string_view named, std::string_view path_variable);

// Whole seconds, at least 1; nothing for anything else.
std::optional<long> ParseTimeLimit(std::string_view text);

}  // namespace host
