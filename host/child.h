// The child program: a host program runs directly, a DOS program under a DOS
// emulator (DOSBox or a build that takes the same -conf argument), headless,
// with the current directory as C: and the installation as TVX.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dos {
class Console;
}

namespace host {

constexpr const char* kEmulatorVariable = "TVXCONV_DOSBOX";
constexpr const char* kTimeLimitVariable = "TVXCONV_UTILITY_TIMEOUT";
constexpr long kDefaultTimeLimit = 600;  // seconds
constexpr const char* kInstallEmulator =
    "install one with apt-get install dosbox, or name one in TVXCONV_DOSBOX";

enum class ProgramKind { kMissing, kHost, kDos };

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
ProgramPlan PlanProgram(std::string_view name);

// Runs it with the command tail and waits. What could not be done is told
// in one line on standard error; what a DOS program printed is shown on the
// console after it ends.
void RunChild(const ProgramPlan& plan, const std::string& tail, const std::string& cwd,
              const std::string& system_path, dos::Console& con);

// Stops the emulator that a run is waiting for, if there is one. A signal
// that ends the program calls it, so that no headless emulator is left
// running with nobody to stop it. Safe inside a signal handler.
void StopEmulator();

// The emulator named by the variable (a path, or a name looked up on PATH),
// else "dosbox" on PATH; empty when there is none.
std::string FindEmulator(std::string_view named, std::string_view path_variable);

// Whole seconds, at least 1; nothing for anything else.
std::optional<long> ParseTimeLimit(std::string_view text);

// Where the DOS side finds the installation: below C: when it lies inside
// the current directory under names DOS can spell, else the root of D:.
struct DosInstallation {
  bool own_drive = false;
  std::string tvx;  // "C:\SUB\" or "D:\"
};
DosInstallation MapInstallation(std::string_view cwd, std::string_view system_path);

// What the emulator is asked to do, in its own configuration file. Drive
// folders are given by paths inside the run's own temporary directory.
struct EmulatorRun {
  std::string c_folder, d_folder, output_folder;  // d_folder empty: no D:
  std::string tvx, task;                          // task empty: not set
  std::string program, tail;
};
std::string EmulatorConfig(const EmulatorRun& run);
constexpr const char* kOutputFile = "OUTPUT.TXT";  // on the output drive
constexpr const char* kEndedFile = "ENDED.TXT";    // written once the program returned

// A TASK value that the DOS shell's SET takes as it is.
bool PassesToDos(std::string_view value);

// The emulator's environment: the program's, with HOME in the run's own
// directory (and the XDG base directories, which default below it, unset)
// and SDL's drivers that need no display or sound device.
std::vector<std::string> EmulatorEnvironment(const std::vector<std::string>& found,
                                             const std::string& home);

// The lines of captured DOS output, without their CR LF or LF ends.
std::vector<std::string> OutputLines(std::string_view captured);

}  // namespace host
