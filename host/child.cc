#include "host/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dos/console.h"
#include "dos/cp437.h"
#include "dos/exists.h"
#include "dos/names.h"
#include "dos/process.h"
#include "dos/signals.h"
#include "dos/sys.h"
#include "host/bridge.h"
#include "host/host.h"

namespace host {

using dos::Console;
using dos::FileExists;
using dos::Line;
using dos::ResolveName;
using dos::SysClose;
using dos::SysKill;
using dos::SysMkdir;
using dos::SysOpen;
using dos::SysRead;
using dos::SysStat;
using dos::UpCaseText;
using dos::WriteLineOrEnd;

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return SysStat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return SysStat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string Reason(int err) { return std::strerror(err); }

// Up to `limit` bytes from `from`; empty when the file cannot be read.
std::string ReadSome(const std::string& path, size_t limit, off_t from = 0) {
  std::string bytes;
  const int fd = SysOpen(path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  (void)dos::ReadWhole(fd, bytes, limit, from);  // a read cut short keeps what came
  (void)SysClose(fd);
  return bytes;
}

bool WriteAll(const std::string& path, std::string_view bytes, mode_t mode = 0600) {
  const int fd = SysOpen(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) return false;
  const bool ok = dos::WriteWhole(fd, bytes) == dos::kOk;
  return SysClose(fd) == 0 && ok;
}

long long SizeOf(const std::string& path) {
  struct stat st;
  return SysStat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Removes a directory and everything in it, following no link.
void RemoveTree(const std::string& dir) {
  if (DIR* d = dos::SysOpendir(dir.c_str())) {
    while (const dirent* e = dos::SysReaddir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      struct stat st;
      if (dos::SysLstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        RemoveTree(path);
      } else {
        (void)dos::SysUnlink(path.c_str());
      }
    }
    (void)dos::SysClosedir(d);
  }
  (void)dos::SysRmdir(dir.c_str());
}

// One line on standard error: what was not done, why, and what is left to
// the operator.
void Tell(System& host, const ProgramPlan& plan, const std::string& tail, const std::string& what) {
  host.Notice(plan.name + " " + tail + " " + what +
              "; the index must be rebuilt before the board goes on line");
}

// The signals a child starts with at their default action: all but those
// that the program's parent left ignored, and SIGCHLD whatever it was.
sigset_t ChildDefaults() {
  sigset_t defaults = dos::ChildDefaultSignals();
  sigaddset(&defaults, SIGCHLD);
  return defaults;
}

// A run of the emulator under way: its directory exists. A signal that ends
// the program meanwhile is marked here and stops the emulator; the run
// then removes the directory and ends as the signal says.
volatile sig_atomic_t run_under_way = 0;
volatile sig_atomic_t running_emulator = 0;  // its pid; 0 before its start
volatile sig_atomic_t ending_signal = 0;

bool TakeOverEnding(int sig);

// While the emulator runs, Ctrl-C ends the run as the other ending signals
// do (the emulator, in the terminal's foreground too, gets it as well).
void OnInterrupt(int sig) { (void)TakeOverEnding(sig); }

bool TakeOverEnding(int sig) {
  if (!run_under_way) return false;
  if (!ending_signal) ending_signal = sig;
  if (const pid_t pid = running_emulator; pid > 0) (void)dos::sys.kill(pid, SIGTERM);
  return true;
}

double Seconds() {
  timespec t{};
  (void)dos::SysClockGettime(CLOCK_MONOTONIC, &t);  // the monotonic clock does not fail
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string StatusText(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The clock time `seconds` from now, as HH:MM:SS.
std::string ClockIn(System& host, long seconds) {
  const dos::DateTime now = host.Now();
  std::tm t{};
  t.tm_year = now.year - 1900;
  t.tm_mon = now.month - 1;
  t.tm_mday = now.day;
  t.tm_hour = now.hour;
  t.tm_min = now.minute;
  t.tm_sec = now.second + static_cast<int>(seconds);
  t.tm_isdst = -1;
  std::mktime(&t);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// The emulator's own directory: its HOME, configuration, drive folders and
// the captured output; removed with everything in it. It is made in TMPDIR
// when its path can be written into the configuration as it is, else in
// /tmp.
class RunFolder {
 public:
  explicit RunFolder(const std::string& tmpdir) {
    std::string pattern = PassesToConfig(tmpdir) ? tmpdir : "/tmp";
    pattern += "/tvxconv-XXXXXX";
    if (dos::SysMkdtemp(pattern.data()) != nullptr) {
      path_ = pattern + "/";
      run_under_way = 1;
    } else {
      error_ = errno;
    }
  }
  ~RunFolder() {
    if (path_.empty()) return;
    RemoveTree(path_.substr(0, path_.size() - 1));
    run_under_way = 0;
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const std::string& path() const { return path_; }  // ends in "/"; empty when not made
  int error() const { return error_; }

 private:
  std::string path_;
  int error_ = 0;
};

enum class Stop { kNone, kTimeLimit, kOutputBound, kEndingSignal };

struct Watch {
  Stop stop = Stop::kNone;
  int status = 0;
  int wait_error = 0;  // the wait failed: the emulator was killed unseen
};

// Waits for the emulator, stopping it (SIGTERM, then SIGKILL after a grace)
// at the time limit, when its output passes the bound, at a Ctrl-C or an
// ending signal.
Watch WaitForEmulator(pid_t pid, const ProgramPlan& plan, const std::string& tail,
                      const std::string& output, System& host, LiveRun* live) {
  Watch watch;
  const double begun = Seconds();
  double start = begun;  // the time limit counts from the last key
  double stopped_at = 0;
  bool killed = false, told = false;
  for (;;) {
    int status = 0;
    const pid_t done = dos::SysWaitpid(pid, &status, WNOHANG);
    if (done == pid) {
      watch.status = status;
      return watch;
    }
    if (done < 0) {
      watch.wait_error = errno;
      (void)SysKill(pid, SIGKILL);
      return watch;
    }
    const double now = Seconds() - start;
    if (watch.stop == Stop::kNone) {
      if (ending_signal) {
        watch.stop = Stop::kEndingSignal;
      } else if (now >= static_cast<double>(plan.time_limit)) {
        watch.stop = Stop::kTimeLimit;
      } else if (SizeOf(output) > kOutputBound || (live && live->received() > kOutputBound)) {
        watch.stop = Stop::kOutputBound;
      }
      if (watch.stop != Stop::kNone) {
        (void)SysKill(pid, SIGTERM);
        stopped_at = now;
      } else if (!told && Seconds() - begun >= static_cast<double>(kStillRunningAfter)) {
        told = true;
        host.Notice(plan.name + " " + tail + " is still running after " +
                    std::to_string(kStillRunningAfter) + " seconds; it will be stopped at " +
                    ClockIn(host, plan.time_limit - kStillRunningAfter) + ", after " +
                    std::to_string(plan.time_limit) + " seconds (the time limit, set in " +
                    kTimeLimitVariable + ")");
      }
    } else if (!killed && now - stopped_at >= static_cast<double>(kGraceSeconds)) {
      (void)SysKill(pid, SIGKILL);
      killed = true;
    }
    if (live == nullptr) {
      const timespec pause{0, 10'000'000};
      (void)dos::SysNanosleep(&pause);
    } else if (live->Step(10)) {
      start = Seconds();
    }
    // Ctrl-C typed through to the program ends the run as at SIGINT.
    if (live != nullptr && live->interrupted()) (void)TakeOverEnding(SIGINT);
  }
}

struct DosOutcome {
  std::string failure;     // for the operator; empty when the program ran to its end
  std::string captured;    // the end of what it printed
  long long left_out = 0;  // the bytes before that
  std::string screen;      // its screen when it ended
  bool bridged = false;    // its console came through the bridge, as `lines`
  std::vector<std::string> lines;
  std::string no_bridge;  // why the console could not come live; empty when it did
};

DosOutcome Failed(const std::string& why) {
  DosOutcome outcome;
  outcome.failure = why;
  return outcome;
}

// Lays out the run's directory: the drive folders (links to the current
// directory and the installation), the output folder with the screen
// program, HOME and the configuration.
bool Prepare(const std::string& dir, const EmulatorRun& run, const std::string& cwd,
             const std::string& system_path, const std::string& screen_program,
             const std::string& bridge_program) {
  if (dos::SysSymlink(cwd.c_str(), run.c_folder.c_str()) != 0) return false;
  if (!run.d_folder.empty() && dos::SysSymlink(system_path.c_str(), run.d_folder.c_str()) != 0) {
    return false;
  }
  if (SysMkdir(run.output_folder.c_str(), 0700) != 0) return false;
  if (run.screen &&
      !WriteAll(run.output_folder + "/" + kScreenProgram, ReadSome(screen_program, 1 << 16))) {
    return false;
  }
  if (!run.token.empty() &&
      !WriteAll(run.output_folder + "/" + kBridgeProgram, ReadSome(bridge_program, 1 << 16))) {
    return false;
  }
  return WriteAll(run.output_folder + "/" + kRunBatch, RunBatch(run)) &&
         SysMkdir((dir + "home").c_str(), 0700) == 0 &&
         WriteAll(dir + "dosbox.conf", EmulatorConfig(run));
}

// One of the project's DOS programs: installed under share/tvxconv beside
// the program's bin directory, or built beside the program.
std::string FindDosProgram(System& host, const std::string& name) {
  const std::string self = host.ProgramPath();
  const std::string bin = self.substr(0, self.rfind('/') + 1);
  for (const std::string& dir : {bin + "../share/tvxconv/", bin + "share/tvxconv/"}) {
    if (FileExists(dir + name)) return dir + name;
  }
  return "";
}

// Starts the emulator on the run's configuration, with nothing of its own
// reaching the console, and waits for it. Gives the error of the start.
int StartEmulator(const ProgramPlan& plan, const std::string& tail, const std::string& dir,
                  System& host, Console& con, Watch& watch, LiveRun* live) {
  std::vector<std::string> env = EmulatorEnvironment(host.Environment(), dir + "home");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = plan.emulator, conf_flag = "-conf", conf = dir + "dosbox.conf";
  char* argv[] = {arg0.data(), conf_flag.data(), conf.data(), nullptr};
  const sigset_t defaults = ChildDefaults();
  // The ending signals wait until the emulator's pid is recorded, so that
  // none can end the program between the start and the record.
  sigset_t held = dos::EndingSignals();
  sigaddset(&held, SIGINT);
  sigset_t found;
  (void)dos::SysSigprocmask(SIG_BLOCK, &held, &found);
  const dos::ChildStart start{arg0.c_str(), argv, envp.data(), true, &defaults, &found, SIGKILL};
  con.ReleaseForChild();
  if (live != nullptr && live->keys()) con.KeysForChild();
  dos::HandleBreak(OnInterrupt, true);
  pid_t pid = 0;
  const int err = dos::SysSpawn(start, &pid);
  if (err == 0) running_emulator = pid;
  (void)dos::SysSigprocmask(SIG_SETMASK, &found, nullptr);
  if (err == 0) {
    watch = WaitForEmulator(pid, plan, tail, dir + "out/" + kOutputFile, host, live);
    running_emulator = 0;
  }
  if (!ending_signal) con.ResumeAfterChild();
  return err;
}

// The errorlevel that the DOS shell saw, from the ladder's file.
int ErrorLevel(const std::string& path) {
  int level = 0;
  for (char c : ReadSome(path, 8)) {
    if (c < '0' || c > '9') break;
    level = level * 10 + (c - '0');
  }
  return level;
}

DosOutcome RunUnderEmulator(const ProgramPlan& plan, const std::string& tail,
                            const std::string& system_path, int node, bool live_screen,
                            System& host, Console& con) {
  // From the moment the directory exists, an ending signal leaves it to the
  // run to remove.
  dos::SetEndingStep(TakeOverEnding);
  RunFolder folder(host.GetEnv("TMPDIR"));
  const std::string& dir = folder.path();
  if (dir.empty()) {
    return Failed("was not run: no temporary directory for the DOS emulator (" +
                  Reason(folder.error()) + ")");
  }
  const std::string cwd = host.CurrentDir();
  DosInstallation inst = MapInstallation(cwd, system_path);
  if (!inst.own_drive && CaseTwinOnTheWay(cwd, system_path)) inst = {true, "D:\\"};
  const std::string screen_program = FindDosProgram(host, kScreenProgram);
  const std::string bridge_program = FindDosProgram(host, kBridgeProgram);
  BridgeLine line;
  std::string no_bridge = bridge_program.empty()
                              ? std::string("the bridge program ") + kBridgeProgram + " is missing"
                              : line.failure();
  EmulatorRun run{dir + "c",
                  inst.own_drive ? dir + "d" : "",
                  dir + "out",
                  inst.tvx,
                  node > 0 ? std::to_string(node) : "",
                  plan.name,
                  tail,
                  !screen_program.empty()};
  if (no_bridge.empty()) {
    run.serial = line.SerialSetting();
    run.token = line.token();
  }
  if (!Prepare(dir, run, cwd, system_path, screen_program, bridge_program)) {
    return Failed("was not run: the DOS emulator's directory " + dir + " could not be prepared");
  }
  if (ending_signal) return DosOutcome();
  Watch watch;
  LiveRun live(line, con, live_screen, dos::SysIsatty(STDIN_FILENO) == 1, plan.name);
  const int err = StartEmulator(plan, tail, dir, host, con, watch,
                                no_bridge.empty() ? &live : nullptr);
  DosOutcome outcome;
  if (ending_signal) return outcome;
  if (no_bridge.empty() && !line.proved()) {
    no_bridge = "the DOS emulator did not connect to it";
  }
  outcome.no_bridge = no_bridge;
  const std::string out = run.output_folder + "/";
  const long long size = SizeOf(out + kOutputFile);
  outcome.left_out = size > static_cast<long long>(kKeptOutput)
                         ? size - static_cast<long long>(kKeptOutput)
                         : 0;
  outcome.captured = ReadSome(out + kOutputFile, kKeptOutput, static_cast<off_t>(outcome.left_out));
  if (outcome.left_out > 0) {
    // The kept part begins with a whole line.
    size_t cut = outcome.captured.find('\n');
    if (cut == std::string::npos) cut = outcome.captured.find('\r');
    if (cut != std::string::npos) {
      outcome.captured.erase(0, cut + 1);
      outcome.left_out += static_cast<long long>(cut + 1);
    }
  }
  outcome.screen = ReadSome(out + kScreenFile, 2 + 255 * 255);
  if (no_bridge.empty()) {
    outcome.bridged = true;
    outcome.lines = live.End();
  }
  const std::string emulator = "the DOS emulator " + plan.emulator;
  if (err != 0) {
    outcome.failure = "was not run: " + emulator + " could not be started (" + Reason(err) + ")";
  } else if (watch.wait_error != 0) {
    outcome.failure = "did not complete: " + emulator + " could not be waited for (" +
                      Reason(watch.wait_error) + ") and was stopped";
  } else if (watch.stop == Stop::kTimeLimit) {
    outcome.failure = "did not complete: it was stopped after " + std::to_string(plan.time_limit) +
                      " seconds (the time limit, set in " + kTimeLimitVariable + ")";
  } else if (watch.stop == Stop::kOutputBound) {
    outcome.failure = "did not complete: it was stopped when its output passed " +
                      std::to_string(kOutputBound >> 20) + " MiB";
  } else if (!FileExists(out + kEndedFile)) {
    outcome.failure = "did not complete: " + emulator + " ended before it did (" +
                      StatusText(watch.status) + ")";
  } else if (const int level = ErrorLevel(out + kLevelFile); level != 0) {
    outcome.failure = "ended with errorlevel " + std::to_string(level);
  }
  return outcome;
}

void RunHostProgram(const ProgramPlan& plan, const std::string& tail, System& host, Console& con) {
  std::vector<std::string> env = host.Environment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = plan.name, arg1 = tail;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const sigset_t defaults = ChildDefaults();
  sigset_t mask;
  (void)dos::SysSigprocmask(SIG_SETMASK, nullptr, &mask);
  const dos::ChildStart start{plan.path.c_str(), argv, envp.data(), false, &defaults, &mask, 0};
  con.ReleaseForChild();
  pid_t pid = 0;
  const int err = dos::SysSpawn(start, &pid);
  int status = 0;
  if (err == 0) (void)dos::SysWaitpid(pid, &status, 0);
  con.ResumeAfterChild();
  if (err != 0)
    Tell(host, plan, tail, "was not run: it could not be started (" + Reason(err) + ")");
}

// The interpreter that a "#!" line names; empty for an ELF file.
std::string Interpreter(const std::string& path) {
  const std::string head = ReadSome(path, 256);
  if (head.substr(0, 2) != "#!") return "";
  const size_t from = head.find_first_not_of(" \t", 2);
  if (from == std::string::npos) return "";
  const size_t to = head.find_first_of(" \t\r\n", from);
  return head.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

}  // namespace

ProgramKind KindOfImage(std::string_view head) {
  if (head.substr(0, 2) == "#!" || head.substr(0, 4) ==
                                       "\x7f"
                                       "ELF")
    return ProgramKind::kHost;
  return ProgramKind::kDos;
}

ProgramPlan PlanProgram(std::string_view name, System& host) {
  ProgramPlan plan;
  plan.name = name;
  plan.path = "./" + ResolveName("", name);
  if (!FileExists(plan.path)) return plan;
  plan.kind = KindOfImage(ReadSome(plan.path, 4));
  if (plan.kind == ProgramKind::kDos) {
    const std::string path = host.GetEnv("PATH");
    plan.emulator = FindEmulator(host.GetEnv(kEmulatorVariable),
                                 path.empty() ? "/bin:/usr/bin" : path);
    const std::string limit = host.GetEnv(kTimeLimitVariable);
    if (!limit.empty()) {
      const std::optional<long> seconds = ParseTimeLimit(limit);
      plan.time_limit_malformed = !seconds;
      if (seconds) plan.time_limit = *seconds;
    }
  }
  return plan;
}

std::string StartProblem(const ProgramPlan& plan) {
  switch (plan.kind) {
    case ProgramKind::kMissing: return "";
    case ProgramKind::kDos: {
      const int fd = SysOpen(plan.path.c_str(), O_RDONLY);
      if (fd < 0) return "it could not be started: it cannot be read (" + Reason(errno) + ")";
      (void)SysClose(fd);
      if (plan.emulator.empty()) return "";
      const int err = dos::SysAccess(plan.emulator.c_str(), X_OK) != 0 ? errno
                      : IsRegularFile(plan.emulator)                   ? 0
                                                                       : EACCES;  // as its exec
      if (err == 0) return "";
      return "the DOS emulator " + plan.emulator + " could not be started (" + Reason(err) + ")";
    }
    case ProgramKind::kHost: {
      if (dos::SysAccess(plan.path.c_str(), X_OK) != 0) {
        return "it could not be started (" + Reason(errno) + ")";
      }
      const std::string interpreter = Interpreter(plan.path);
      if (interpreter.empty() || dos::SysAccess(interpreter.c_str(), X_OK) == 0) return "";
      return "it could not be started: its interpreter " + interpreter + " cannot be run (" +
             Reason(errno) + ")";
    }
  }
  return "";
}

std::string MissingProgramNotice(const std::string& name, const std::string& cwd,
                                 const std::string& system_path) {
  const std::string where = "the indexes were not rebuilt: " + name +
                            " is not in the current directory " + cwd;
  if (FileExists(ResolveName(system_path, name))) {
    return where + " but in the installation directory " + system_path +
           "; tvxconv must be started from there to rebuild them";
  }
  return where + "; rebuild them with the installation's " + name +
         " -BUILDMSGIDX and -BUILDFILEIDX before the board goes on line";
}

void RunChild(const ProgramPlan& plan, const std::string& tail, const std::string& system_path,
              int node, System& host, Console& con) {
  if (plan.kind == ProgramKind::kMissing) return;
  if (plan.kind == ProgramKind::kDos && plan.emulator.empty()) {
    return Tell(host, plan, tail,
                std::string("was not run: it is a DOS program and no DOS emulator was found (") +
                    kInstallEmulator + ")");
  }
  if (const std::string problem = StartProblem(plan); !problem.empty()) {
    return Tell(host, plan, tail, "was not run: " + problem);
  }
  if (plan.kind == ProgramKind::kHost) return RunHostProgram(plan, tail, host, con);
  // The run's heading; on a terminal the utility's lines follow it live.
  const Line heading(plan.name + " " + tail);
  const bool live_screen = dos::SysIsatty(STDOUT_FILENO) == 1;
  if (live_screen) WriteLineOrEnd(con, heading);
  // The run's directory is gone before anything is written: a failed
  // console write ends the process.
  const DosOutcome outcome = RunUnderEmulator(plan, tail, system_path, node, live_screen, host,
                                              con);
  if (const int sig = ending_signal) {
    if (sig == SIGINT) Tell(host, plan, tail, "did not complete: it was interrupted (Ctrl-C)");
    dos::EndAsSignal(sig);
  }
  if (!outcome.no_bridge.empty() && outcome.failure.rfind("was not run", 0) != 0) {
    host.Notice(plan.name + " " + tail + " is shown after it ended: its console could not be " +
                "shown live (" + outcome.no_bridge + ")");
  }
  std::vector<std::string> lines = outcome.lines;
  if (!outcome.bridged) {
    if (outcome.left_out > 0) lines.push_back(LeftOutLine(outcome.left_out, plan.name));
    for (std::string& line : OutputLines(outcome.captured)) lines.push_back(std::move(line));
    for (std::string& line : ScreenLines(outcome.screen)) lines.push_back(std::move(line));
  }
  if (!live_screen && !lines.empty()) WriteLineOrEnd(con, heading);
  for (const std::string& line : lines) WriteLineOrEnd(con, Line(line));
  if (!outcome.failure.empty()) Tell(host, plan, tail, outcome.failure);
}

std::string FindEmulator(std::string_view named, std::string_view path_variable) {
  if (named.find('/') != std::string_view::npos) return std::string(named);
  const std::string program = named.empty() ? "dosbox" : std::string(named);
  for (;;) {
    const size_t colon = path_variable.find(':');
    std::string dir(path_variable.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (IsExecutableFile(dir + "/" + program)) return dir + "/" + program;
    if (colon == std::string_view::npos) return "";
    path_variable.remove_prefix(colon + 1);
  }
}

std::optional<long> ParseTimeLimit(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds < 1) return std::nullopt;
  return seconds;
}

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

// The cycles are fixed: under cycles=max the emulator slows itself down on
// a DOS call per record until it mostly sleeps (bench/README.md has the
// figures). Its priority stays normal, which its default would raise.
std::string EmulatorConfig(const EmulatorRun& run) {
  std::string conf =
      "[sdl]\nfullscreen=false\noutput=surface\nwaitonerror=false\npriority=normal,normal\n"
      "[cpu]\ncycles=fixed 10000000\n"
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

std::string RunBatch(const EmulatorRun& run) {
  const std::string end = "\r\n";
  std::string bat = "@echo off" + end + "cls" + end;
  const std::string program = run.program + " " + run.tail;
  if (!run.token.empty()) {
    bat += std::string("E:\\") + kBridgeProgram + " " + run.token + end;
    bat += "if errorlevel 1 goto plain" + end;
    bat += program + end;
    bat += "goto level" + end;
    bat += ":plain" + end;
  }
  bat += program + " > E:\\" + kOutputFile + end;
  if (!run.token.empty()) bat += ":level" + end;
  // The last level that holds is the program's. A redirection on an IF
  // line acts even when the condition fails, so the ladder only sets.
  bat += "set TVXLEVEL=0" + end;
  for (int level = 1; level <= 255; ++level) {
    bat += "if errorlevel " + std::to_string(level) + " set TVXLEVEL=" + std::to_string(level) +
           end;
  }
  bat += std::string("echo %TVXLEVEL% > E:\\") + kLevelFile + end;
  if (!run.token.empty()) bat += std::string("E:\\") + kBridgeProgram + " /E" + end;
  bat += std::string("echo ended > E:\\") + kEndedFile + end;
  if (run.screen) bat += std::string("E:\\") + kScreenProgram + end;
  bat += "exit" + end;
  return bat;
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

std::vector<std::string> OutputLines(std::string_view captured) {
  std::vector<std::string> lines;
  while (!captured.empty()) {
    const size_t lf = captured.find('\n');
    std::string line;
    size_t column = 0;
    for (char c : captured.substr(0, lf)) {
      if (c == '\r') {
        column = 0;
      } else if (column < line.size()) {
        line[column++] = c;
      } else {
        line += c;
        ++column;
      }
    }
    lines.push_back(line);
    captured = lf == std::string_view::npos ? std::string_view() : captured.substr(lf + 1);
  }
  return lines;
}

std::vector<std::string> ScreenLines(std::string_view cells) {
  std::vector<std::string> lines;
  if (cells.size() < 2) return lines;
  const size_t columns = static_cast<unsigned char>(cells[0]);
  const size_t rows = static_cast<unsigned char>(cells[1]);
  cells.remove_prefix(2);
  for (size_t row = 0; row < rows && columns > 0 && cells.size() >= columns; ++row) {
    std::string line(cells.substr(0, columns));
    cells.remove_prefix(columns);
    // A control code's glyph would be a terminal command: it shows as a blank.
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    const size_t end = line.find_last_not_of(' ');
    if (end != std::string::npos) lines.push_back(line.substr(0, end + 1));
  }
  return lines;
}

}  // namespace host
