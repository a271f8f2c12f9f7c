// What the DOS emulator is given: where its DOS finds the installation, its
// configuration and batch file, and its environment. Texts only, apart
// from the look at the names on the installation's way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace host {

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
  std::string program;
  std::vector<std::string> tails;  // one run of the program each, in turn
  bool screen = false;             // the screen program is in the output folder
  std::string serial{};            // the serial line's setting; empty: none
  std::string token{};             // the bridge program's; empty: no bridge
};
std::string EmulatorConfig(const EmulatorRun& run);
// The batch file that the configuration runs, one session for every run:
// for each in turn, on a cleared screen, the program with its tail, then in
// the run's own folder the errorlevel it left, the mark of its end and the
// screen. With a token the bridge loads first; once it has, the program's
// console goes through it, each run marked to the host at its begin and its
// end (no output file, no screen); else the runs go as without it.
std::string RunBatch(const EmulatorRun& run);
// The folder of run `n` (from 0) in the output folder: its output, level,
// end mark and screen.
std::string RunFolderName(std::size_t n);
constexpr const char* kRunBatch = "RUN.BAT";          // on the output drive
constexpr const char* kScreenProgram = "SCREEN.COM";  // on the output drive
constexpr const char* kOutputFile = "OUTPUT.TXT";     // in each run's folder
constexpr const char* kLevelFile = "LEVEL.TXT";       // the errorlevel it left
constexpr const char* kEndedFile = "ENDED.TXT";       // written once the program returned
constexpr const char* kScreenFile = "SCREEN.TXT";     // the screen's text cells

// An absolute path that the configuration's parser and the DOS shell take
// as it is: letters, digits and "/._-+" only.
bool PassesToConfig(std::string_view path);

// The emulator's environment: the program's, with HOME in the run's own
// directory (and the XDG base directories, which default below it, unset)
// and SDL's drivers that need no display or sound device.
std::vector<std::string> EmulatorEnvironment(const std::vector<std::string>& found,
                                             const std::string& home);

}  // namespace host
