// The child program: a host program runs directly, a DOS program under a DOS
// emulator (DOSBox or a build that takes the same -conf argument), headless,
// with the current directory as C: and the installation as TVX.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dos {
class Console;
}

namespace host {

class System;

constexpr const char* kEmulatorVariable = "TVXCONV_DOSBOX";
constexpr const char* kTimeLimitVariable = "TVXCONV_UTILITY_TIMEOUT";
constexpr long kDefaultTimeLimit = 600;  // seconds
constexpr const char* kInstallEmulator =
    "install one with apt-get install dosbox, or name one in TVXCONV_DOSBOX";

// What is kept of a DOS program's output (its end), and the size at which
// the emulator is stopped, so that the temporary directory cannot fill.
constexpr std::size_t kKeptOutput = 64 << 10;
constexpr long long kOutputBound = 64LL << 20;
// After the time limit's SIGTERM, the emulator's time to end before SIGKILL.
constexpr long kGraceSeconds = 3;
// When the operator is told that the program still runs.
constexpr long kStillRunningAfter = 30;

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
ProgramPlan PlanProgram(std::string_view name, System& host);

// What keeps a planned program from starting, as the end of "it could not
// be started ..." or "the DOS emulator ... could not be started ..."; empty
// when nothing does. A DOS program must be readable, a host program
// executable with an interpreter that is, and the emulator executable.
std::string StartProblem(const ProgramPlan& plan);

// The line for a run whose current directory has no such program.
std::string MissingProgramNotice(const std::string& name, const std::string& cwd,
                                 const std::string& system_path);

// Runs it with the command tail and waits; `node` is the run's node (0:
// none), the DOS side's TASK. What could not be done is told in one line
// on standard error; what a DOS program printed, and then its screen, are
// shown on the console after it ends. A signal that ends the program while
// the emulator runs stops it, and the run ends as that signal says once
// the emulator's directory is gone.
void RunChild(const ProgramPlan& plan, const std::string& tail, const std::string& system_path,
              int node, System& host, dos::Console& con);

// The emulator named by the variable (a path, or a name looked up on PATH),
// else "dosbox" on PATH; empty when there is none.
std::string FindEmulator(std::string_view named, std::string_view path_variable);

// Whole seconds, at least 1; nothing for anything else.
std::optional<long> ParseTimeLimit(std::string_view text);

// The longest path, drive and 8.3 name included, that the emulator's DOS
// opens or creates (measured: 81 works, 82 is refused).
constexpr std::size_t kLongestDosPath = 81;

// Where the DOS side finds the installation: below C: when it lies inside
// the current directory under names DOS can spell and its files' paths stay
// within DOS's length, else the root of D:.
struct DosInstallation {
  bool own_drive = false;
  std::string tvx;  // "C:\SUB\" or "D:\"
};
DosInstallation MapInstallation(std::string_view cwd, std::string_view system_path);

// Whether a directory on the way from the current directory down to the
// installation has a neighbour whose name differs only in case, which DOS's
// case-blind lookup could take instead.
bool CaseTwinOnTheWay(const std::string& cwd, const std::string& system_path);

// What the emulator is asked to do, in its own configuration file. Drive
// folders are given by paths inside the run's own temporary directory.
struct EmulatorRun {
  std::string c_folder, d_folder, output_folder;  // d_folder empty: no D:
  std::string tvx, task;                          // task empty: not set
  std::string program, tail;
  bool screen = false;   // the screen program is in the output folder
  std::string serial{};  // the serial line's setting; empty: none
  std::string token{};   // the bridge program's; empty: no bridge
};
std::string EmulatorConfig(const EmulatorRun& run);
// The batch file that the configuration runs: the bridge (when it loads,
// the program's console goes through it; else its standard output goes to
// a file), the program, the errorlevel it left, the mark of its end and the
// screen.
std::string RunBatch(const EmulatorRun& run);
constexpr const char* kRunBatch = "RUN.BAT";          // on the output drive
constexpr const char* kOutputFile = "OUTPUT.TXT";     // on the output drive
constexpr const char* kLevelFile = "LEVEL.TXT";       // the errorlevel it left
constexpr const char* kEndedFile = "ENDED.TXT";       // written once the program returned
constexpr const char* kScreenFile = "SCREEN.TXT";     // the screen's text cells
constexpr const char* kScreenProgram = "SCREEN.COM";  // the program that writes them

// An absolute path that the configuration's parser and the DOS shell take
// as it is: letters, digits and "/._-+" only.
bool PassesToConfig(std::string_view path);

// The emulator's environment: the program's, with HOME in the run's own
// directory (and the XDG base directories, which default below it, unset)
// and SDL's drivers that need no display or sound device.
std::vector<std::string> EmulatorEnvironment(const std::vector<std::string>& found,
                                             const std::string& home);

// The lines of captured DOS output as a terminal shows them: without their
// CR LF or LF ends, and a carriage return starting its line again.
std::vector<std::string> OutputLines(std::string_view captured);

// The non-blank lines of a screen, as the screen program writes it (its
// columns, its rows, then every character cell), without trailing blanks.
std::vector<std::string> ScreenLines(std::string_view cells);

}  // namespace host
