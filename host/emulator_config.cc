#include "host/emulator_config.h"

#include "dos/cp437.h"
#include "dos/names.h"
#include "dos/sys.h"
#include "host/bridge.h"

namespace host {

using dos::UpCaseText;

DosInstallation MapInstallation(std::string_view cwd, std::string_view system_path) {
  const DosInstallation own{true, "D:\\"};
  if (system_path.substr(0, cwd.size()) != cwd) return own;
  std::string tvx = "C:\\";
  for (std::string_view part : dos::PathParts(system_path.substr(cwd.size()))) {
    if (!dos::IsDosName(part)) return own;
    tvx += UpCaseText(part) + "\\";
  }
  constexpr size_t kLongestName = 12;  // 8.3
  if (tvx.size() + kLongestName > kLongestDosPath) return own;
  return {false, tvx};
}

bool CaseTwinOnTheWay(const std::string& cwd, const std::string& system_path) {
  std::string dir = cwd;
  const std::string_view rest = std::string_view(system_path).substr(cwd.size());
  for (const std::string_view step : dos::PathParts(rest)) {
    const std::string part(step);
    if (DIR* d = dos::SysOpendir(dir.c_str())) {
      bool twin = false;
      while (const dirent* e = dos::SysReaddir(d)) {
        const std::string name = e->d_name;
        twin = twin || (name != part && UpCaseText(name) == UpCaseText(part));
      }
      (void)dos::SysClosedir(d);
      if (twin) return true;
    }
    dir += part + "/";
  }
  return false;
}

bool PassesToConfig(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  for (char c : path) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("/._-+").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The cycles are fixed (under cycles=max the emulator slows itself down on
// a DOS call per record until it mostly sleeps), low enough that a program
// of the era's Pascal compilers can calibrate its delay loop (its 16-bit
// DIV overflows above about 327,000 cycles a millisecond) and that the
// emulated clock keeps real time, on the recompiling core, which keeps it
// at counts where the others fall behind (bench/README.md has the
// figures). Its priority stays normal, which its default would raise.
std::string EmulatorConfig(const EmulatorRun& run) {
  std::string conf =
      "[sdl]\nfullscreen=false\noutput=surface\nwaitonerror=false\npriority=normal,normal\n"
      "[cpu]\ncore=dynamic\ncycles=fixed 60000\n"
      "[mixer]\nnosound=true\n"
      "[midi]\nmpu401=none\nmididevice=none\n"
      "[sblaster]\nsbtype=none\noplmode=none\n"
      "[gus]\ngus=false\n"
      "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
      "[joystick]\njoysticktype=none\n";
  if (!run.serial.empty()) conf += "[serial]\nserial1=" + run.serial + "\n";
  conf += "[autoexec]\n";
  // No command is echoed, and the screen holds only what the program shows.
  conf += "@echo off\n";
  conf += "mount c \"" + run.c_folder + "\"\n";
  if (!run.d_folder.empty()) conf += "mount d \"" + run.d_folder + "\"\n";
  conf += "mount e \"" + run.output_folder + "\"\n";
  conf += "set TVX=" + run.tvx + "\n";
  if (!run.task.empty()) conf += "set TASK=" + run.task + "\n";
  conf += "c:\n";
  // The rest is a batch file: the configuration's own autoexec is short.
  conf += std::string("E:\\") + kRunBatch + "\n";
  conf += "exit\n";
  return conf;
}

std::string RunFolderName(std::size_t n) { return std::to_string(n + 1); }

namespace {

constexpr const char* kEnd = "\r\n";

// The errorlevel the program left, into its folder. The last level that
// holds is the program's. A redirection on an IF line acts even when the
// condition fails, so the ladder only sets.
std::string LevelSteps(const std::string& folder) {
  std::string steps = std::string("set TVXLEVEL=0") + kEnd;
  for (int level = 1; level <= 255; ++level) {
    steps += "if errorlevel " + std::to_string(level) + " set TVXLEVEL=" + std::to_string(level) +
             kEnd;
  }
  return steps + "echo %TVXLEVEL% > " + folder + kLevelFile + kEnd;
}

// One run: the program on a cleared screen, its output to its folder, then
// the errorlevel it left, the mark of its end and its screen.
std::string RunSteps(const EmulatorRun& run, std::size_t n) {
  const std::string folder = "E:\\" + RunFolderName(n) + "\\";
  std::string steps = std::string("cls") + kEnd;
  steps += run.program + " " + run.tails[n] + " > " + folder + kOutputFile + kEnd;
  steps += LevelSteps(folder);
  steps += "echo ended > " + folder + kEndedFile + kEnd;
  if (run.screen) steps += std::string("E:\\") + kScreenProgram + " " + folder + kScreenFile + kEnd;
  return steps;
}

// One run through the bridge: a cleared screen and the mark of its begin
// (the bridge's load has both for the first), the program, its level, then
// its end sent to the host before the end is marked.
std::string BridgedSteps(const EmulatorRun& run, std::size_t n) {
  const std::string folder = "E:\\" + RunFolderName(n) + "\\";
  const std::string bridge = std::string("E:\\") + kBridgeProgram;
  std::string steps;
  if (n > 0) steps += std::string("cls") + kEnd + bridge + kEnd;
  steps += run.program + " " + run.tails[n] + kEnd;
  steps += LevelSteps(folder);
  steps += bridge + " /E" + kEnd;
  steps += "echo ended > " + folder + kEndedFile + kEnd;
  return steps;
}

}  // namespace

std::string RunBatch(const EmulatorRun& run) {
  std::string bat = std::string("@echo off") + kEnd;
  if (!run.token.empty()) {
    // The bridge takes the screen as blank when it loads.
    bat += std::string("cls") + kEnd;
    bat += std::string("E:\\") + kBridgeProgram + " " + run.token + kEnd;
    bat += std::string("if errorlevel 1 goto plain") + kEnd;
    for (std::size_t n = 0; n < run.tails.size(); ++n) bat += BridgedSteps(run, n);
    bat += std::string("exit") + kEnd + ":plain" + kEnd;
  }
  for (std::size_t n = 0; n < run.tails.size(); ++n) bat += RunSteps(run, n);
  return bat + "exit" + kEnd;
}

std::vector<std::string> EmulatorEnvironment(const std::vector<std::string>& found,
                                             const std::string& home) {
  std::vector<std::string> env;
  for (const std::string& e : found) {
    const std::string name = e.substr(0, e.find('='));
    const bool xdg_home = name.rfind("XDG_", 0) == 0 && name.size() > 9 &&
                          name.compare(name.size() - 5, 5, "_HOME") == 0;
    if (name == "HOME" || name == "SDL_VIDEODRIVER" || name == "SDL_AUDIODRIVER" || xdg_home) {
      continue;
    }
    env.push_back(e);
  }
  env.push_back("HOME=" + home);
  env.push_back("SDL_VIDEODRIVER=dummy");
  env.push_back("SDL_AUDIODRIVER=dummy");
  return env;
}

}  // namespace host
