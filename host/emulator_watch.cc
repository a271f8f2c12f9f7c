#include "host/emulator_watch.h"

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
#include "host/bridge.h"
#include "host/dos_output.h"
#include "host/emulator_config.h"
#include "host/run_folder.h"
#include "host/system.h"

namespace host {

using dos::Console;
using dos::FileExists;
using dos::ReadFile;
using dos::Reason;
using dos::SysKill;

namespace {

// A file of run `n` (from 0), inside the emulator's directory.
std::string OfRun(std::size_t n, const char* file) {
  return "out/" + RunFolderName(n) + "/" + file;
}

// A run of the emulator under way: its directory exists. A signal that ends
// the program meanwhile is marked here and stops the emulator; the run
// then removes the directory and ends as the signal says.
volatile sig_atomic_t run_under_way = 0;
volatile sig_atomic_t running_emulator = 0;  // its pid; 0 before its start
volatile sig_atomic_t ending_signal = 0;

bool TakeOverEnding(int sig);

// Marks the run under way from Begin until it is gone, after the directory
// declared after it.
struct UnderWay {
  void Begin() { run_under_way = 1; }
  ~UnderWay() { run_under_way = 0; }
};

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

enum class Stop { kNone, kTimeLimit, kOutputBound, kEndingSignal };

struct Watch {
  Stop stop = Stop::kNone;
  int status = 0;
  int wait_error = 0;  // the wait failed: the emulator was killed unseen
};

// Waits for the emulator, stopping it (SIGTERM, then SIGKILL after a grace)
// at a run's time limit, when a run's output passes the bound, at a Ctrl-C
// or an ending signal. Each run's limit counts from the end mark of the
// run before it, or from the operator's last key; through the bridge the
// wait is the live run's.
Watch WaitForEmulator(pid_t pid, const ProgramPlan& plan, const std::vector<std::string>& tails,
                      const RunFolder& folder, System& host, LiveRun* live) {
  Watch watch;
  std::size_t run = 0;  // the run under way
  double begun = Seconds();
  double start = begun;           // the time limit counts from here
  long long received_before = 0;  // the bridge's bytes of the runs before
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
    if (watch.stop == Stop::kNone && run + 1 < tails.size() &&
        folder.Exists(OfRun(run, kEndedFile))) {
      ++run;
      begun = start = Seconds();
      if (live != nullptr) received_before = live->received();
      told = false;
      continue;
    }
    const double now = Seconds() - start;
    if (watch.stop == Stop::kNone) {
      if (ending_signal) {
        watch.stop = Stop::kEndingSignal;
      } else if (now >= static_cast<double>(plan.time_limit)) {
        watch.stop = Stop::kTimeLimit;
      } else if (folder.SizeOf(OfRun(run, kOutputFile)) > kOutputBound ||
                 (live != nullptr && live->received() - received_before > kOutputBound)) {
        watch.stop = Stop::kOutputBound;
      }
      if (watch.stop != Stop::kNone) {
        (void)SysKill(pid, SIGTERM);
        stopped_at = now;
      } else if (!told && Seconds() - begun >= static_cast<double>(kStillRunningAfter)) {
        told = true;
        host.Notice(plan.name + " " + tails[run] + " is still running after " +
                    std::to_string(kStillRunningAfter) + " seconds; it will be stopped at " +
                    ClockIn(host, plan.time_limit - static_cast<long>(now)) + ", after " +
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
    } else if (live->Step(10) && watch.stop == Stop::kNone) {
      start = Seconds();
    }
    // Ctrl-C typed through to the program ends the run as SIGINT does.
    if (live != nullptr && live->interrupted()) (void)TakeOverEnding(SIGINT);
  }
}

// Every run, not run for the one reason.
std::vector<DosOutcome> Failed(std::size_t runs, const std::string& why) {
  DosOutcome outcome;
  outcome.failure = why;
  return std::vector<DosOutcome>(runs, outcome);
}

// Lays out the run's directory: the drive folders (links to the current
// directory and the installation), the output folder with the screen and
// the bridge programs, HOME and the configuration.
bool Prepare(RunFolder& folder, const EmulatorRun& run, const std::string& cwd,
             const std::string& system_path, const std::string& screen_program,
             const std::string& bridge_program) {
  if (!folder.Link(cwd, "c")) return false;
  if (!run.d_folder.empty() && !folder.Link(system_path, "d")) return false;
  if (!folder.MakeDir("out")) return false;
  for (std::size_t n = 0; n < run.tails.size(); ++n) {
    if (!folder.MakeDir("out/" + RunFolderName(n))) return false;
  }
  if (run.screen && !folder.Write(std::string("out/") + kScreenProgram,
                                  ReadFile(screen_program, 1 << 16).value_or(""))) {
    return false;
  }
  if (!run.token.empty() && !folder.Write(std::string("out/") + kBridgeProgram,
                                          ReadFile(bridge_program, 1 << 16).value_or(""))) {
    return false;
  }
  return folder.Write(std::string("out/") + kRunBatch, RunBatch(run)) && folder.MakeDir("home") &&
         folder.Write("dosbox.conf", EmulatorConfig(run));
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
int StartEmulator(const ProgramPlan& plan, const std::vector<std::string>& tails,
                  const RunFolder& folder, System& host, Console& con, Watch& watch,
                  LiveRun* live) {
  const std::string& dir = folder.path();
  std::vector<std::string> env = EmulatorEnvironment(host.Environment(), dir + "home");
  std::vector<char*> envp = dos::EnvironmentBlock(env);
  std::string arg0 = plan.emulator, conf_flag = "-conf", conf = dir + "dosbox.conf";
  char* argv[] = {arg0.data(), conf_flag.data(), conf.data(), nullptr};
  const sigset_t defaults = ChildDefaults();
  // The ending signals wait until the emulator's pid is recorded, so that
  // none can end the program between the start and the record.
  sigset_t held = dos::EndingSignals();
  sigaddset(&held, SIGINT);
  sigset_t found;
  (void)dos::SysSigprocmask(SIG_BLOCK, &held, &found);
  const dos::Credentials as = CredentialsOf(plan);
  const dos::ChildStart start{arg0.c_str(), argv,   envp.data(), true,
                              &defaults,    &found, SIGKILL,     plan.account ? &as : nullptr};
  con.ReleaseForChild();
  if (live != nullptr && live->keys()) con.KeysForChild();
  dos::HandleBreak(OnInterrupt, true);
  pid_t pid = 0;
  const int err = dos::SysSpawn(start, &pid);
  if (err == 0) running_emulator = pid;
  (void)dos::SysSigprocmask(SIG_SETMASK, &found, nullptr);
  if (err == 0) {
    watch = WaitForEmulator(pid, plan, tails, folder, host, live);
    running_emulator = 0;
  }
  if (!ending_signal) con.ResumeAfterChild();
  return err;
}

// What run `n` printed and showed.
DosOutcome Shown(const RunFolder& folder, std::size_t n) {
  DosOutcome outcome;
  const std::string output = OfRun(n, kOutputFile);
  const long long size = folder.SizeOf(output);
  outcome.left_out = size > static_cast<long long>(kKeptOutput)
                         ? size - static_cast<long long>(kKeptOutput)
                         : 0;
  outcome.captured =
      folder.Read(output, kKeptOutput, static_cast<off_t>(outcome.left_out)).value_or("");
  if (outcome.left_out > 0) {
    // The kept part begins with a whole line.
    size_t cut = outcome.captured.find('\n');
    if (cut == std::string::npos) cut = outcome.captured.find('\r');
    if (cut != std::string::npos) {
      outcome.captured.erase(0, cut + 1);
      outcome.left_out += static_cast<long long>(cut + 1);
    }
  }
  outcome.screen = folder.Read(OfRun(n, kScreenFile), 2 + 255 * 255).value_or("");
  outcome.ended = folder.Exists(OfRun(n, kEndedFile));
  return outcome;
}

}  // namespace

std::string StatusText(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

dos::Credentials CredentialsOf(const ProgramPlan& plan) {
  if (!plan.account) return {};
  const Account& a = *plan.account;
  return {a.uid, a.gid, a.groups.data(), a.groups.size()};
}

sigset_t ChildDefaults() {
  sigset_t defaults = dos::ChildDefaultSignals();
  sigaddset(&defaults, SIGCHLD);
  return defaults;
}

std::vector<DosOutcome> RunUnderEmulator(const ProgramPlan& plan,
                                         const std::vector<std::string>& tails,
                                         const std::vector<std::string>& headings,
                                         const std::string& system_path, int node, bool live_screen,
                                         System& host, Console& con) {
  // From the moment the directory exists, an ending signal leaves it to the
  // run to remove.
  dos::SetEndingStep(TakeOverEnding);
  UnderWay under_way;
  RunFolder folder(host, plan.account.has_value());
  if (!folder.made()) {
    return Failed(tails.size(), "was not run: no temporary directory for the DOS emulator (" +
                                    Reason(folder.error()) + ")");
  }
  under_way.Begin();
  const std::string& dir = folder.path();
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
                  tails,
                  !screen_program.empty()};
  if (no_bridge.empty()) {
    run.serial = line.SerialSetting();
    run.token = line.token();
  }
  if (!Prepare(folder, run, cwd, system_path, screen_program, bridge_program) ||
      (plan.account && !folder.GiveTo(plan.account->uid, plan.account->gid))) {
    return Failed(tails.size(),
                  "was not run: the DOS emulator's directory " + dir + " could not be prepared");
  }
  if (ending_signal) return std::vector<DosOutcome>(tails.size());
  Watch watch;
  LiveRun live(line, con, live_screen, dos::SysIsatty(STDIN_FILENO) == 1, plan.name, headings);
  const int err = StartEmulator(plan, tails, folder, host, con, watch,
                                no_bridge.empty() ? &live : nullptr);
  if (no_bridge.empty() && !line.proved()) no_bridge = "the DOS emulator did not connect to it";
  const bool bridged = no_bridge.empty();
  std::vector<std::vector<std::string>> lines = bridged && !ending_signal
                                                    ? live.End()
                                                    : std::vector<std::vector<std::string>>(
                                                          tails.size());
  const std::string emulator = "the DOS emulator " + plan.emulator;
  if (err != 0) {
    return Failed(tails.size(),
                  "was not run: " + emulator + " could not be started (" + Reason(err) + ")");
  }
  std::vector<DosOutcome> outcomes;
  std::size_t cut = tails.size();  // the run that ended the session early
  for (std::size_t n = 0; n < tails.size(); ++n) {
    DosOutcome outcome = Shown(folder, n);
    if (cut < n) {
      outcome.failure = "was not run: " + plan.name + " " + tails[cut] +
                        " did not complete, which ended the DOS emulator's session";
    } else if (outcome.ended) {
      if (const int level = ErrorLevel(folder.Read(OfRun(n, kLevelFile), 8).value_or(""));
          level != 0) {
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
    outcome.bridged = bridged;
    outcome.lines = std::move(lines[n]);
    outcomes.push_back(outcome);
  }
  // Of an emulator that failed by itself, its failure is what is told.
  if (watch.wait_error == 0 && !outcomes.empty() &&
      (watch.stop != Stop::kNone || outcomes.front().ended)) {
    for (DosOutcome& outcome : outcomes) outcome.no_bridge = no_bridge;
  }
  return outcomes;
}

int EndingSignalDuringRun() { return ending_signal; }

}  // namespace host
