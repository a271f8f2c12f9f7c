#include "host/child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "dos/console.h"
#include "dos/process.h"
#include "dos/signals.h"
#include "dos/sys.h"
#include "host/bridge.h"
#include "host/dos_output.h"
#include "host/emulator_watch.h"
#include "host/system.h"

namespace host {

using dos::Console;
using dos::Line;
using dos::Reason;
using dos::WriteLineOrEnd;

namespace {

// One line on standard error: what was not done, why, and what is left to
// the operator.
void Tell(System& host, const ProgramPlan& plan, const std::string& tail, const std::string& what) {
  host.Notice(plan.name + " " + tail + " " + what +
              "; the index must be rebuilt before the board goes on line");
}

void RunHostProgram(const ProgramPlan& plan, const std::string& tail, System& host, Console& con) {
  std::vector<std::string> env = host.Environment();
  std::vector<char*> envp = dos::EnvironmentBlock(env);
  std::string arg0 = plan.name, arg1 = tail;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const sigset_t defaults = ChildDefaults();
  sigset_t mask;
  (void)dos::SysSigprocmask(SIG_SETMASK, nullptr, &mask);
  const dos::Credentials as = CredentialsOf(plan);
  const dos::ChildStart start{plan.path.c_str(), argv,  envp.data(), false,
                              &defaults,         &mask, 0,           plan.account ? &as : nullptr};
  con.ReleaseForChild();
  pid_t pid = 0;
  const int err = dos::SysSpawn(start, &pid);
  int status = 0;
  // A wait that fails tells nothing of the program's end: it is stopped,
  // so that it cannot go on writing the index after the run.
  const int wait_error = err == 0 && dos::SysWaitpid(pid, &status, 0) != pid ? errno : 0;
  if (wait_error != 0) (void)dos::SysKill(pid, SIGKILL);
  con.ResumeAfterChild();
  if (err != 0) {
    Tell(host, plan, tail, "was not run: it could not be started (" + Reason(err) + ")");
  } else if (wait_error != 0) {
    Tell(host, plan, tail,
         "did not complete: it could not be waited for (" + Reason(wait_error) +
             ") and was stopped");
  }
}

}  // namespace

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
  if (const std::string problem = RightsProblem(plan, system_path); !problem.empty()) {
    return Tell(host, plan, tail, "was not run: " + problem);
  }
  ProgramPlan as_owner = plan;
  std::string problem;
  as_owner.account = UtilityAccount(system_path, problem);
  if (!problem.empty()) {
    return Tell(host, plan, tail, "was not run as the installation's owner: " + problem);
  }
  if (plan.kind == ProgramKind::kLinux) return RunHostProgram(as_owner, tail, host, con);
  // The run's heading; on a terminal the utility's lines follow it live.
  const Line heading(plan.name + " " + tail);
  const bool live_screen = dos::SysIsatty(STDOUT_FILENO) == 1;
  if (live_screen) WriteLineOrEnd(con, heading);
  // The run's directory is gone before anything is written: a failed
  // console write ends the process.
  const DosOutcome outcome = RunUnderEmulator(as_owner, tail, system_path, node, live_screen, host,
                                              con);
  if (const int sig = EndingSignalDuringRun()) {
    if (sig == SIGINT) Tell(host, plan, tail, "did not complete: it was interrupted (Ctrl-C)");
    dos::EndAsSignal(sig);
  }
  if (!outcome.no_bridge.empty()) {
    host.Notice(plan.name + " " + tail + " is shown after it ended: its console could not be " +
                "shown live (" + outcome.no_bridge + ")");
  }
  const std::vector<std::string> output = OutputLines(outcome.captured);
  const std::vector<std::string> screen = ScreenLines(outcome.screen);
  const bool shows = outcome.bridged ? !outcome.lines.empty()
                                     : outcome.left_out > 0 || !output.empty() || !screen.empty();
  if (!live_screen && shows) WriteLineOrEnd(con, heading);
  if (outcome.bridged) {
    for (const std::string& line : outcome.lines) WriteLineOrEnd(con, Line().Screen(line));
  } else {
    if (outcome.left_out > 0) WriteLineOrEnd(con, Line(LeftOutLine(outcome.left_out, plan.name)));
    for (const std::string& line : output) WriteLineOrEnd(con, Line().Screen(line));
    for (const std::string& line : screen) WriteLineOrEnd(con, Line(line));
  }
  if (!outcome.failure.empty()) Tell(host, plan, tail, outcome.failure);
}

}  // namespace host
