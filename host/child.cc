#include "host/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "dos/console.h"
#include "dos/cp437.h"
#include "dos/exists.h"
#include "dos/names.h"
#include "dos/process.h"
#include "dos/signals.h"
#include "dos/sys.h"

extern char** environ;

namespace host {

using dos::Console;
using dos::FileExists;
using dos::IgnoredAtStart;
using dos::Line;
using dos::ResolveName;
using dos::SysClose;
using dos::SysMkdir;
using dos::SysOpen;
using dos::SysRead;
using dos::SysStat;
using dos::SysWrite;
using dos::UpCaseText;
using dos::WriteLineOrEnd;
using dos::WriteNotice;

namespace {

std::string EnvOr(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : otherwise;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return SysStat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string ReadAll(const std::string& path, size_t limit) {
  std::string bytes;
  const int fd = SysOpen(path.c_str(), O_RDONLY);
  if (fd < 0) return bytes;
  char buf[4096];
  ssize_t n = 0;
  while (bytes.size() < limit && (n = SysRead(fd, buf, sizeof buf)) > 0) {
    bytes.append(buf, static_cast<size_t>(n));
  }
  (void)SysClose(fd);
  return bytes.substr(0, limit);
}

bool WriteAll(const std::string& path, std::string_view bytes) {
  const int fd = SysOpen(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && !bytes.empty()) {
    const ssize_t n = SysWrite(fd, bytes.data(), bytes.size());
    ok = n > 0;
    if (ok) bytes.remove_prefix(static_cast<size_t>(n));
  }
  return SysClose(fd) == 0 && ok;
}

// One line on standard error: what was not done, why, and what is left to
// the operator.
void Tell(const ProgramPlan& plan, const std::string& tail, const std::string& what) {
  WriteNotice(plan.name + " " + tail + " " + what +
              "; the index must be rebuilt before the board goes on line");
}

std::string Reason(int err) { return std::strerror(err); }

// The child gets every signal at its default action, except those that the
// program's parent left ignored.
class ChildSignals {
 public:
  ChildSignals() {
    posix_spawnattr_init(&attr_);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (!IgnoredAtStart(sig) && sigaddset(&defaults, sig) != 0) AddReserved(defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF);
  }
  ~ChildSignals() { posix_spawnattr_destroy(&attr_); }
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  // glibc's sigaddset refuses the two signals it keeps for itself, yet its
  // posix_spawn leaves them ignored in the child unless they are in the
  // default set: their bits are set directly.
  static void AddReserved(sigset_t& set, int sig) {
    constexpr int kWordBits = 8 * sizeof set.__val[0];
    set.__val[(sig - 1) / kWordBits] |= 1UL << ((sig - 1) % kWordBits);
  }
  posix_spawnattr_t attr_;
};

// The emulator being waited for; 0 when none.
volatile sig_atomic_t running_emulator = 0;

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

double Seconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The child's wait status, or nothing when it was stopped at the limit.
std::optional<int> WaitWithin(pid_t pid, long limit) {
  timespec start{}, now{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return status;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (Seconds(now) - Seconds(start) >= static_cast<double>(limit)) {
      ::kill(pid, SIGKILL);
      WaitFor(pid);
      return std::nullopt;
    }
    timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

std::string StatusText(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The emulator's own directory: its HOME, configuration, drive folders and
// the captured output; removed with everything in it.
class RunFolder {
 public:
  RunFolder() {
    std::string pattern = EnvOr("TMPDIR", "");
    if (pattern.empty()) pattern = "/tmp";
    pattern += "/tvxconv-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern + "/";
    } else {
      error_ = errno;
    }
  }
  ~RunFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const std::string& path() const { return path_; }  // ends in "/"; empty when not made
  int error() const { return error_; }

 private:
  std::string path_;
  int error_ = 0;
};

struct DosOutcome {
  std::string failure;   // for the operator; empty when the program ran to its end
  std::string captured;  // what it printed
};

constexpr size_t kCaptureLimit = 1 << 20;

// Lays out the run's directory: the drive folders (links to the current
// directory and the installation), the output folder, HOME and the
// configuration.
bool Prepare(const std::string& dir, const EmulatorRun& run, const std::string& cwd,
             const std::string& system_path) {
  std::error_code ec;
  std::filesystem::create_directory_symlink(cwd, run.c_folder, ec);
  if (!ec && !run.d_folder.empty()) {
    std::filesystem::create_directory_symlink(system_path, run.d_folder, ec);
  }
  return !ec && SysMkdir(run.output_folder.c_str(), 0700) == 0 &&
         SysMkdir((dir + "home").c_str(), 0700) == 0 &&
         WriteAll(dir + "dosbox.conf", EmulatorConfig(run));
}

// Starts the emulator on the run's configuration, with nothing of its own
// reaching the console, and waits for it within the limit. Gives the
// error of the start; `status` stays empty when the limit stopped it.
int StartEmulator(const ProgramPlan& plan, const std::string& dir, Console& con,
                  std::optional<int>& status) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env = EmulatorEnvironment(env, dir + "home");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = plan.emulator, conf_flag = "-conf", conf = dir + "dosbox.conf";
  char* argv[] = {arg0.data(), conf_flag.data(), conf.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&quiet, STDOUT_FILENO, STDERR_FILENO);
  const ChildSignals signals;
  con.ReleaseForChild();
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, arg0.c_str(), &quiet, signals.get(), argv, envp.data());
  if (err == 0) {
    dos::SetEndingStep(StopEmulator);
    running_emulator = pid;
    status = WaitWithin(pid, plan.time_limit);
    running_emulator = 0;
  }
  con.ResumeAfterChild();
  posix_spawn_file_actions_destroy(&quiet);
  return err;
}

DosOutcome RunUnderEmulator(const ProgramPlan& plan, const std::string& tail,
                            const std::string& cwd, const std::string& system_path,
                            Console& con) {
  RunFolder folder;
  const std::string& dir = folder.path();
  if (dir.empty()) {
    return {"was not run: no temporary directory for the DOS emulator (" +
                Reason(folder.error()) + ")",
            ""};
  }
  const DosInstallation inst = MapInstallation(cwd, system_path);
  const std::string task = EnvOr("TASK", "");
  const EmulatorRun run{dir + "c", inst.own_drive ? dir + "d" : "", dir + "out", inst.tvx,
                        PassesToDos(task) ? task : "", plan.name, tail};
  if (!Prepare(dir, run, cwd, system_path)) {
    return {"was not run: the DOS emulator's directory " + dir + " could not be prepared", ""};
  }
  std::optional<int> status;
  const int err = StartEmulator(plan, dir, con, status);
  DosOutcome outcome{"", ReadAll(run.output_folder + "/" + kOutputFile, kCaptureLimit)};
  if (err != 0) {
    outcome.failure = "was not run: the DOS emulator " + plan.emulator + " could not be started (" +
                      Reason(err) + ")";
  } else if (!status) {
    outcome.failure = "did not complete: it was stopped after " + std::to_string(plan.time_limit) +
                      " seconds (the time limit, set in " + kTimeLimitVariable + ")";
  } else if (!FileExists(run.output_folder + "/" + kEndedFile)) {
    outcome.failure = "did not complete: the DOS emulator " + plan.emulator +
                      " ended before it did (" + StatusText(*status) + ")";
  }
  return outcome;
}

void RunHostProgram(const ProgramPlan& plan, const std::string& tail, Console& con) {
  std::string arg0 = plan.name, arg1 = tail;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  const ChildSignals signals;
  con.ReleaseForChild();
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, plan.path.c_str(), nullptr, signals.get(), argv, environ);
  if (err == 0) WaitFor(pid);
  con.ResumeAfterChild();
  if (err != 0) Tell(plan, tail, "was not run: it could not be started (" + Reason(err) + ")");
}

}  // namespace

ProgramKind KindOfImage(std::string_view head) {
  if (head.substr(0, 2) == "#!" || head.substr(0, 4) == "\x7f" "ELF") return ProgramKind::kHost;
  return ProgramKind::kDos;
}

ProgramPlan PlanProgram(std::string_view name) {
  ProgramPlan plan;
  plan.name = name;
  plan.path = "./" + ResolveName("", name);
  if (!FileExists(plan.path)) return plan;
  plan.kind = KindOfImage(ReadAll(plan.path, 4));
  if (plan.kind == ProgramKind::kDos) {
    plan.emulator = FindEmulator(EnvOr(kEmulatorVariable, ""), EnvOr("PATH", "/bin:/usr/bin"));
    const std::string limit = EnvOr(kTimeLimitVariable, "");
    if (!limit.empty()) {
      const std::optional<long> seconds = ParseTimeLimit(limit);
      plan.time_limit_malformed = !seconds;
      if (seconds) plan.time_limit = *seconds;
    }
  }
  return plan;
}

void RunChild(const ProgramPlan& plan, const std::string& tail, const std::string& cwd,
              const std::string& system_path, Console& con) {
  if (plan.kind == ProgramKind::kMissing) return;
  if (plan.kind == ProgramKind::kHost) return RunHostProgram(plan, tail, con);
  if (plan.emulator.empty()) {
    return Tell(plan, tail,
                std::string("was not run: it is a DOS program and no DOS emulator was found (") +
                    kInstallEmulator + ")");
  }
  // The run's directory is gone before anything is written: a failed
  // console write ends the process.
  const DosOutcome outcome = RunUnderEmulator(plan, tail, cwd, system_path, con);
  for (const std::string& line : OutputLines(outcome.captured)) WriteLineOrEnd(con, Line(line));
  if (!outcome.failure.empty()) Tell(plan, tail, outcome.failure);
}

void StopEmulator() {
  const pid_t pid = running_emulator;
  if (pid > 0) ::kill(pid, SIGKILL);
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
  if (system_path.substr(0, cwd.size()) != cwd) return {true, "D:\\"};
  std::string tvx = "C:\\";
  std::string_view rest = system_path.substr(cwd.size());
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!dos::IsDosName(part)) return {true, "D:\\"};
    tvx += UpCaseText(part) + "\\";
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return {false, tvx};
}

bool PassesToDos(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    // The shell's redirections, pipe and variable mark would change the line.
    if (c < 0x20 || c > 0x7E || std::string_view("%<>|\"").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string EmulatorConfig(const EmulatorRun& run) {
  std::string conf =
      "[sdl]\nfullscreen=false\noutput=surface\nwaitonerror=false\n"
      "[cpu]\ncycles=max\n"
      "[mixer]\nnosound=true\n"
      "[midi]\nmpu401=none\nmididevice=none\n"
      "[sblaster]\nsbtype=none\noplmode=none\n"
      "[gus]\ngus=false\n"
      "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
      "[joystick]\njoysticktype=none\n"
      "[autoexec]\n";
  conf += "mount c \"" + run.c_folder + "\"\n";
  if (!run.d_folder.empty()) conf += "mount d \"" + run.d_folder + "\"\n";
  conf += "mount e \"" + run.output_folder + "\"\n";
  conf += "set TVX=" + run.tvx + "\n";
  if (!run.task.empty()) conf += "set TASK=" + run.task + "\n";
  conf += "c:\n";
  conf += run.program + " " + run.tail + " > E:\\" + kOutputFile + "\n";
  conf += std::string("echo ended > E:\\") + kEndedFile + "\n";
  conf += "exit\n";
  return conf;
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
    std::string_view line = captured.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    captured = lf == std::string_view::npos ? std::string_view() : captured.substr(lf + 1);
  }
  return lines;
}

}  // namespace host
