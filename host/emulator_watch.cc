#include "host/emulator_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "dos/console.h"
#include "dos/exists.h"
#include "dos/signals.h"
#include "dos/sys.h"
#include "host/dos_output.h"
#include "host/emulator_config.h"
#include "host/system.h"

namespace host {

using dos::Console;
using dos::FileExists;
using dos::ReadSome;
using dos::Reason;
using dos::SysClose;
using dos::SysKill;
using dos::SysMkdir;
using dos::SysOpen;
using dos::SysStat;

namespace {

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
// at a run's time limit, when a run's output passes the bound, at a Ctrl-C
// or an ending signal. Each run's limit counts from the end mark of the
// run before it; `out` is the output folder, ending in "/".
Watch WaitForEmulator(pid_t pid, const ProgramPlan& plan, const std::vector<std::string>& tails,
                      const std::string& out, System& host) {
  Watch watch;
  std::size_t run = 0;  // the run under way
  double start = Seconds();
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
    const std::string folder = out + RunFolderName(run) + "/";
    if (watch.stop == Stop::kNone && run + 1 < tails.size() && FileExists(folder + kEndedFile)) {
      ++run;
      start = Seconds();
      told = false;
      continue;
    }
    const double now = Seconds() - start;
    if (watch.stop == Stop::kNone) {
      if (ending_signal) {
        watch.stop = Stop::kEndingSignal;
      } else if (now >= static_cast<double>(plan.time_limit)) {
        watch.stop = Stop::kTimeLimit;
      } else if (SizeOf(folder + kOutputFile) > kOutputBound) {
        watch.stop = Stop::kOutputBound;
      }
      if (watch.stop != Stop::kNone) {
        (void)SysKill(pid, SIGTERM);
        stopped_at = now;
      } else if (!told && now >= static_cast<double>(kStillRunningAfter)) {
        told = true;
        host.Notice(plan.name + " " + tails[run] + " is still running after " +
                    std::to_string(kStillRunningAfter) + " seconds; it will be stopped at " +
                    ClockIn(host, plan.time_limit - kStillRunningAfter) + ", after " +
                    std::to_string(plan.time_limit) + " seconds (the time limit, set in " +
                    kTimeLimitVariable + ")");
      }
    } else if (!killed && now - stopped_at >= static_cast<double>(kGraceSeconds)) {
      (void)SysKill(pid, SIGKILL);
      killed = true;
    }
    const timespec pause{0, 10'000'000};
    (void)dos::SysNanosleep(&pause);
  }
}

// Every run, not run for the one reason.
std::vector<DosOutcome> Failed(std::size_t runs, const std::string& why) {
  DosOutcome outcome;
  outcome.failure = why;
  return std::vector<DosOutcome>(runs, outcome);
}

// Lays out the run's directory: the drive folders (links to the current
// directory and the installation), the output folder with the screen
// program, HOME and the configuration.
bool Prepare(const std::string& dir, const EmulatorRun& run, const std::string& cwd,
             const std::string& system_path, const std::string& screen_program) {
  if (dos::SysSymlink(cwd.c_str(), run.c_folder.c_str()) != 0) return false;
  if (!run.d_folder.empty() && dos::SysSymlink(system_path.c_str(), run.d_folder.c_str()) != 0) {
    return false;
  }
  if (SysMkdir(run.output_folder.c_str(), 0700) != 0) return false;
  for (std::size_t n = 0; n < run.tails.size(); ++n) {
    if (SysMkdir((run.output_folder + "/" + RunFolderName(n)).c_str(), 0700) != 0) return false;
  }
  if (run.screen &&
      !WriteAll(run.output_folder + "/" + kScreenProgram, ReadSome(screen_program, 1 << 16))) {
    return false;
  }
  return WriteAll(run.output_folder + "/" + kRunBatch, RunBatch(run)) &&
         SysMkdir((dir + "home").c_str(), 0700) == 0 &&
         WriteAll(dir + "dosbox.conf", EmulatorConfig(run));
}

// The project's screen program: installed under share/tvxconv beside the
// program's bin directory, or built beside the program.
std::string FindScreenProgram(System& host) {
  const std::string self = host.ProgramPath();
  const std::string bin = self.substr(0, self.rfind('/') + 1);
  for (const std::string& dir : {bin + "../share/tvxconv/", bin + "share/tvxconv/"}) {
    if (FileExists(dir + kScreenProgram)) return dir + kScreenProgram;
  }
  return "";
}

// Starts the emulator on the run's configuration, with nothing of its own
// reaching the console, and waits for it. Gives the error of the start.
int StartEmulator(const ProgramPlan& plan, const std::vector<std::string>& tails,
                  const std::string& dir, System& host, Console& con, Watch& watch) {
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
  dos::HandleBreak(OnInterrupt, true);
  pid_t pid = 0;
  const int err = dos::SysSpawn(start, &pid);
  if (err == 0) running_emulator = pid;
  (void)dos::SysSigprocmask(SIG_SETMASK, &found, nullptr);
  if (err == 0) {
    watch = WaitForEmulator(pid, plan, tails, dir + "out/", host);
    running_emulator = 0;
  }
  if (!ending_signal) con.ResumeAfterChild();
  return err;
}

// What a run printed and showed, from its folder ("/" at the end).
DosOutcome Shown(const std::string& folder) {
  DosOutcome outcome;
  const long long size = SizeOf(folder + kOutputFile);
  outcome.left_out = size > static_cast<long long>(kKeptOutput)
                         ? size - static_cast<long long>(kKeptOutput)
                         : 0;
  outcome.captured = ReadSome(folder + kOutputFile, kKeptOutput,
                              static_cast<off_t>(outcome.left_out));
  if (outcome.left_out > 0) {
    // The kept part begins with a whole line.
    size_t cut = outcome.captured.find('\n');
    if (cut == std::string::npos) cut = outcome.captured.find('\r');
    if (cut != std::string::npos) {
      outcome.captured.erase(0, cut + 1);
      outcome.left_out += static_cast<long long>(cut + 1);
    }
  }
  outcome.screen = ReadSome(folder + kScreenFile, 2 + 255 * 255);
  outcome.ended = FileExists(folder + kEndedFile);
  return outcome;
}

}  // namespace

std::string StatusText(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

sigset_t ChildDefaults() {
  sigset_t defaults = dos::ChildDefaultSignals();
  sigaddset(&defaults, SIGCHLD);
  return defaults;
}

std::vector<DosOutcome> RunUnderEmulator(const ProgramPlan& plan,
                                         const std::vector<std::string>& tails,
                                         const std::string& system_path, int node, System& host,
                                         Console& con) {
  // From the moment the directory exists, an ending signal leaves it to the
  // run to remove.
  dos::SetEndingStep(TakeOverEnding);
  RunFolder folder(host.GetEnv("TMPDIR"));
  const std::string& dir = folder.path();
  if (dir.empty()) {
    return Failed(tails.size(), "was not run: no temporary directory for the DOS emulator (" +
                                    Reason(folder.error()) + ")");
  }
  const std::string cwd = host.CurrentDir();
  DosInstallation inst = MapInstallation(cwd, system_path);
  if (!inst.own_drive && CaseTwinOnTheWay(cwd, system_path)) inst = {true, "D:\\"};
  const std::string screen_program = FindScreenProgram(host);
  const EmulatorRun run{dir + "c",
                        inst.own_drive ? dir + "d" : "",
                        dir + "out",
                        inst.tvx,
                        node > 0 ? std::to_string(node) : "",
                        plan.name,
                        tails,
                        !screen_program.empty()};
  if (!Prepare(dir, run, cwd, system_path, screen_program)) {
    return Failed(tails.size(),
                  "was not run: the DOS emulator's directory " + dir + " could not be prepared");
  }
  if (ending_signal) return std::vector<DosOutcome>(tails.size());
  Watch watch;
  const int err = StartEmulator(plan, tails, dir, host, con, watch);
  const std::string emulator = "the DOS emulator " + plan.emulator;
  if (err != 0) {
    return Failed(tails.size(),
                  "was not run: " + emulator + " could not be started (" + Reason(err) + ")");
  }
  std::vector<DosOutcome> outcomes;
  std::size_t cut = tails.size();  // the run that ended the session early
  for (std::size_t n = 0; n < tails.size(); ++n) {
    const std::string own = run.output_folder + "/" + RunFolderName(n) + "/";
    DosOutcome outcome = Shown(own);
    if (cut < n) {
      outcome.failure = "was not run: " + plan.name + " " + tails[cut] +
                        " did not complete, which ended the DOS emulator's session";
    } else if (outcome.ended) {
      if (const int level = ErrorLevel(ReadSome(own + kLevelFile, 8)); level != 0) {
        outcome.failure = "ended with errorlevel " + std::to_string(level);
      }
    } else if (watch.wait_error != 0) {
      outcome.failure = "did not complete: " + emulator + " could not be waited for (" +
                        Reason(watch.wait_error) + ") and was stopped";
    } else if (watch.stop == Stop::kTimeLimit) {
      outcome.failure = "did not complete: it was stopped after " +
                        std::to_string(plan.time_limit) + " seconds (the time limit, set in " +
                        kTimeLimitVariable + ")";
    } else if (watch.stop == Stop::kOutputBound) {
      outcome.failure = "did not complete: it was stopped when its output passed " +
                        std::to_string(kOutputBound >> 20) + " MiB";
    } else {
      outcome.failure = "did not complete: " + emulator + " ended before it did (" +
                        StatusText(watch.status) + ")";
    }
    if (cut == tails.size() && !outcome.ended) cut = n;
    outcomes.push_back(outcome);
  }
  return outcomes;
}

int EndingSignalDuringRun() { return ending_signal; }

}  // namespace host
