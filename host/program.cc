/*
 * Decides how a named program would be run and what would stop it, without starting anything.
 * PlanProgram finds the file, sorts it by its first bytes and, for a DOS program, adds the
 * emulator and the time limit from the environment. StartProblem and RightsProblem then examine
 * such a plan and answer in text, where empty means no objection. UtilityAccount works from the
 * installation directory alone and reports trouble through a separate string. No state is kept
 * between calls.
 */
#include "host/program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dos/exists.h"
#include "dos/names.h"
#include "dos/sys.h"
#include "host/system.h"

namespace host {

using dos::FileExists;
using dos::ReadFile;
using dos::Reason;
using dos::ResolveName;
using dos::SysClose;
using dos::SysOpen;
using dos::SysStat;

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return SysStat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One execute bit of the three is enough, whoever it belongs to. Whether this run may execute the
// file is asked later, by SysAccess in StartProblem.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return SysStat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The interpreter that a "#!" line names; empty for an ELF file.
std::string Interpreter(const std::string& path) {
  // A file that cannot be read becomes an empty head and so has no interpreter. For "#! /bin/sh
  // -e" the name starts at 3 and ends before the blank at 10, which gives "/bin/sh".
  const std::string head = ReadFile(path, 256).value_or("");
  if (head.substr(0, 2) != "#!") return "";
  const size_t from = head.find_first_not_of(" \t", 2);
  if (from == std::string::npos) return "";
  const size_t to = head.find_first_of(" \t\r\n", from);
  return head.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

}  // namespace

ProgramKind KindOfImage(std::string_view head) {
  // substr on a view shorter than the signature returns what there is, so a short or empty head
  // simply compares unequal. The ELF literal is split because E is a hex digit and would otherwise
  // be read as part of the \x escape.
  if (head.substr(0, 2) == "#!" || head.substr(0, 4) ==
                                       "\x7f"
                                       "ELF")
    return ProgramKind::kLinux;
  return ProgramKind::kDos;
}

// A missing file returns early with kMissing, the name and path filled in and the default limit of
// 600. The account is left unset here in every case.
ProgramPlan PlanProgram(std::string_view name, System& host) {
  ProgramPlan plan;
  plan.name = name;
  plan.path = "./" + ResolveName("", name);
  if (!FileExists(plan.path)) return plan;
  // Four bytes cover the longer of the two signatures. An unreadable file yields "" and is planned
  // as a DOS program; StartProblem then reports that it cannot be read.
  plan.kind = KindOfImage(ReadFile(plan.path, 4).value_or(""));
  if (plan.kind == ProgramKind::kDos) {
    const std::string path = host.GetEnv("PATH");
    // An empty PATH, passed on as it is, would be taken by FindEmulator as one empty entry,
    // meaning the current directory; hence the default list.
    plan.emulator = FindEmulator(host.GetEnv(kEmulatorVariable),
                                 path.empty() ? "/bin:/usr/bin" : path);
    const std::string limit = host.GetEnv(kTimeLimitVariable);
    if (!limit.empty()) {
      const std::optional<long> seconds = ParseTimeLimit(limit);
      // A value such as "10s" sets the flag and leaves the default of 600 seconds in place.
      plan.time_limit_malformed = !seconds;
      if (seconds) plan.time_limit = *seconds;
    }
  }
  return plan;
}

// The checks follow what each kind needs. A missing program and a DOS program without an emulator
// give an empty answer, so a caller has to look at `kind` and `emulator` too.
std::string StartProblem(const ProgramPlan& plan) {
  switch (plan.kind) {
    case ProgramKind::kMissing: return "";
    case ProgramKind::kDos: {
      const int fd = SysOpen(plan.path.c_str(), O_RDONLY);
      if (fd < 0) return "it could not be started: it cannot be read (" + Reason(errno) + ")";
      (void)SysClose(fd);
      if (plan.emulator.empty()) return "";
      // SysAccess also succeeds for a directory with its execute bit set, so the file type is
      // asked as well; a directory ends as EACCES.
      const int err = dos::SysAccess(plan.emulator.c_str(), X_OK) != 0 ? errno
                      : IsRegularFile(plan.emulator)                   ? 0
                                                                       : EACCES;  // as its exec
      if (err == 0) return "";
      return "the DOS emulator " + plan.emulator + " could not be started (" + Reason(err) + ")";
    }
    case ProgramKind::kLinux: {
      if (dos::SysAccess(plan.path.c_str(), X_OK) != 0) {
        return "it could not be started (" + Reason(errno) + ")";
      }
      // Executing a script whose interpreter is missing fails as if the script itself were
      // missing, so the interpreter is checked and named separately.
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
  // The advice depends on whether the same name resolves to a file in the installation directory.
  if (FileExists(ResolveName(system_path, name))) {
    return where + " but in the installation directory " + system_path +
           "; tvxconv must be started from there to rebuild them";
  }
  return where + "; rebuild them with the installation's " + name +
         " -BUILDMSGIDX and -BUILDFILEIDX before the board goes on line";
}

// A name with a slash is returned unchecked; StartProblem examines it later. Otherwise the entries
// are tried in order: "/a:/b" gives "/a", then "/b". An empty entry, as in ":/b", stands for the
// current directory.
std::string FindEmulator(std::string_view named, std::string_view path_variable) {
  if (named.find('/') != std::string_view::npos) return std::string(named);
  const std::string program = named.empty() ? "dosbox" : std::string(named);
  for (;;) {
    const size_t colon = path_variable.find(':');
    std::string dir(path_variable.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (IsExecutableFile(dir + "/" + program)) return dir + "/" + program;
    // The last entry must leave the loop here: npos + 1 wraps to 0, so nothing would be removed
    // and the same entry would be tried forever.
    if (colon == std::string_view::npos) return "";
    path_variable.remove_prefix(colon + 1);
  }
}

std::optional<long> ParseTimeLimit(std::string_view text) {
  // Nine digits reach at most 999999999, which fits even a 32-bit long, so the loop needs no
  // overflow check. Leading zeros are accepted: "007" is 7.
  if (text.empty() || text.size() > 9) return std::nullopt;
  long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds < 1) return std::nullopt;
  return seconds;
}

// An empty result has two meanings, told apart by `problem`: empty text means the run keeps its
// own rights, any other text means the owner or the groups could not be found.
std::optional<Account> UtilityAccount(const std::string& system_path, std::string& problem) {
  problem.clear();
  struct stat st;
  if (dos::SysGeteuid() != 0) return std::nullopt;
  if (SysStat(system_path.c_str(), &st) != 0) {
    problem = "its owner cannot be told (" + Reason(errno) + ")";
    return std::nullopt;
  }
  if (st.st_uid == 0) return std::nullopt;
  Account account;
  account.uid = st.st_uid;
  // The error comes back as the return value and not through errno. On failure the half-filled
  // account is dropped.
  if (const int err = dos::SysUserGroups(st.st_uid, account.gid, account.groups); err != 0) {
    problem = "the groups of its owner (uid " + std::to_string(st.st_uid) + ") cannot be found (" +
              Reason(err) + ")";
    return std::nullopt;
  }
  return account;
}

std::string RightsProblem(const ProgramPlan& plan, const std::string& system_path) {
  struct stat st, inst;
  if (plan.kind == ProgramKind::kMissing || dos::SysGeteuid() != 0 ||
      SysStat(plan.path.c_str(), &st) != 0) {
    return "";
  }
  // If the installation directory cannot be examined, the owner falls back to 0 and only a program
  // that belongs to root passes.
  const uid_t owner = SysStat(system_path.c_str(), &inst) == 0 ? inst.st_uid : 0;
  if (st.st_uid != 0 && st.st_uid != owner) {
    return "it belongs to uid " + std::to_string(st.st_uid) +
           ", neither root nor the installation's owner";
  }
  // Group write is accepted: 0775 passes and 0757 does not. The owner is checked first, so a
  // stranger's file is reported for its owner even if others can write it too.
  if ((st.st_mode & S_IWOTH) != 0) return "others can write it";
  return "";
}

}  // namespace host
