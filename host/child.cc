/*
 * Runs a program once for each command tail, either directly with a process for each, or as one
 * emulator session that holds the DOS runs, and turns what went wrong into notices for the runs.
 * Reasons that would stop the whole set are looked for first and told for each tail before
 * anything starts. The session's outcomes come back together, one for each tail and in the same
 * order. An ending signal is dealt with before they are shown; then each outcome gives its
 * heading, its lines and its notice in turn.
 */
#include "host/child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

bool RunHostProgram(const ProgramPlan& plan, const std::string& tail, System& host, Console& con) {
  std::vector<std::string> env = host.Environment();
  std::vector<char*> envp = dos::EnvironmentBlock(env);
  // argv needs writable characters, so the name and the tail are copied into strings that live
  // past the spawn. The whole tail is passed as a single argument, blanks included.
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
  // A failed wait leaves this 0, which would read as a good end; that is why the wait's error is
  // tested before the status below.
  int status = 0;
  // A wait that fails tells nothing of the program's end: it is stopped,
  // so that it cannot go on writing the index after the run.
  const int wait_error = err == 0 && dos::SysWaitpid(pid, &status, 0) != pid ? errno : 0;
  if (wait_error != 0) (void)dos::SysKill(pid, SIGKILL);
  // The console is taken back before a notice is given, and on the paths where the start or the
  // wait failed too.
  con.ResumeAfterChild();
  if (err != 0) {
    Tell(host, plan, tail, "was not run: it could not be started (" + Reason(err) + ")");
  } else if (wait_error != 0) {
    Tell(host, plan, tail,
         "did not complete: it could not be waited for (" + Reason(wait_error) +
             ") and was stopped");
  } else if (WIFSIGNALED(status)) {
    Tell(host, plan, tail, "did not complete: it was " + StatusText(status));
  } else if (WEXITSTATUS(status) != 0) {
    Tell(host, plan, tail, "ended with " + StatusText(status));
  } else {
    return true;
  }
  return false;
}

}  // namespace

bool RunChild(const ProgramPlan& plan, const std::vector<std::string>& tails,
              const std::string& system_path, int node, System& host, Console& con) {
  // Gives false without a notice for the tails.
  if (plan.kind == ProgramKind::kMissing) return false;
  std::string problem;
  // The checks stop at the first problem found, so one reason is told even when several hold.
  if (plan.kind == ProgramKind::kDos && plan.emulator.empty()) {
    problem = std::string("was not run: it is a DOS program and no DOS emulator was found (") +
              kInstallEmulator + ")";
  } else if (std::string start = StartProblem(plan); !start.empty()) {
    problem = "was not run: " + start;
  } else if (std::string rights = RightsProblem(plan, system_path); !rights.empty()) {
    problem = "was not run: " + rights;
  }
  ProgramPlan as_owner = plan;
  if (problem.empty()) {
    std::string account;
    // The string is filled with the reason when the account cannot be had; an empty one means
    // as_owner is ready to run.
    as_owner.account = UtilityAccount(system_path, account);
    if (!account.empty()) problem = "was not run as the installation's owner: " + account;
  }
  if (!problem.empty()) {
    for (const std::string& tail : tails) Tell(host, plan, tail, problem);
    return false;
  }
  bool all = true;
  if (plan.kind == ProgramKind::kLinux) {
    // The run stands before `&& all` so that a failed one does not keep the later tails from being
    // run.
    for (const std::string& tail : tails) all = RunHostProgram(as_owner, tail, host, con) && all;
    return all;
  }
  // Each run's heading; on a terminal the utility's lines follow it live.
  std::vector<std::string> headings;
  for (const std::string& tail : tails) headings.push_back(plan.name + " " + tail);
  const bool live_screen = dos::SysIsatty(STDOUT_FILENO) == 1;
  // Without tails there is no first heading, and front() on the empty list would be undefined.
  if (live_screen && !headings.empty()) WriteLineOrEnd(con, Line(headings.front()));
  // The run's directory is gone before anything is written: a failed
  // console write ends the process.
  const std::vector<DosOutcome> outcomes = RunUnderEmulator(as_owner, tails, headings, system_path,
                                                            node, live_screen, host, con);
  if (const int sig = EndingSignalDuringRun()) {
    // Just Ctrl-C is told, and for the first run that had not ended: with run 0 ended and run 1
    // under way, the notice names run 1. Other signals end the process without a line here.
    for (std::size_t n = 0; n < tails.size() && sig == SIGINT; ++n) {
      if (outcomes[n].ended) continue;
      Tell(host, plan, tails[n], "did not complete: it was interrupted (Ctrl-C)");
      break;
    }
    dos::EndAsSignal(sig);
  }
  // The runs share one session and so one bridge; the first outcome speaks for them, and the
  // notice comes once.
  if (!outcomes.empty() && !outcomes.front().no_bridge.empty()) {
    host.Notice(plan.name + " is shown after it ended: its console could not be shown live (" +
                outcomes.front().no_bridge + ")");
  }
  for (std::size_t n = 0; n < tails.size(); ++n) {
    const DosOutcome& outcome = outcomes[n];
    const std::vector<std::string> output = OutputLines(outcome.captured);
    const std::vector<std::string> screen = ScreenLines(outcome.screen);
    const bool shows = outcome.bridged ? !outcome.lines.empty()
                                       : outcome.left_out > 0 || !output.empty() || !screen.empty();
    // On a terminal the first heading came before the run, and through the
    // bridge every other one as its run began.
    const bool headed = live_screen && (n == 0 || outcome.bridged);
    // A run with nothing to show gets no heading here, though a live terminal may already have had
    // one.
    if (shows && !headed) WriteLineOrEnd(con, Line(headings[n]));
    if (outcome.bridged) {
      for (const std::string& line : outcome.lines) WriteLineOrEnd(con, Line().Screen(line));
    } else {
      if (outcome.left_out > 0) {
        WriteLineOrEnd(con, Line(LeftOutLine(outcome.left_out, plan.name)));
      }
      for (const std::string& line : output) WriteLineOrEnd(con, Line().Screen(line));
      for (const std::string& line : screen) WriteLineOrEnd(con, Line(line));
    }
    // The notice follows the run's own output, and the loop goes on: a failed run changes the
    // result but does not hide the runs after it.
    if (!outcome.failure.empty()) {
      Tell(host, plan, tails[n], outcome.failure);
      all = false;
    }
  }
  return all;
}

}  // namespace host
