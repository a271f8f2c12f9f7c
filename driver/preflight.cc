#include "driver/preflight.h"
#include "driver/conversion.h"

#include <cstdint>
#include <string>
#include <vector>

namespace driver {

namespace {

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

void ClaimInRun(const Preflight& p) { ClaimInstallation(p.inst, p.con, p.host, *p.lock); }

// A shared flock taken and dropped at once sees the run's lock without
// /proc; /proc names its holder only once it is seen.
void ClaimInCheck(const Preflight& p, Findings& found) {
  if (host::DirectoryLockedElsewhere(p.inst.system_path).value_or(false)) {
    found.Fail("another conversion of this installation is under way, by " +
               host::DirectoryLockHolders(p.inst.system_path) +
               "; a run now ends at once with exit code 1");
  }
}

// "NAME is in use by process N (cmd)" for each file held, joined by "; ".
std::string Uses(const host::HoldersLook& look) {
  std::string uses;
  for (const host::HeldFile& file : look.held) {
    uses += (uses.empty() ? "" : "; ") + file.name + " is in use by " + look.Describe(file);
  }
  return uses;
}

[[noreturn]] void StopWithNothingChanged(const Preflight& p, const host::HoldersLook& look) {
  dos::WriteLineOrEnd(p.con,
                      dos::Line("\xFE ")
                          .Host(Uses(look))
                          .Text("; take every node off line first; this run changes nothing."));
  dos::Halt(1);
}

// A node on line keeps the files open: what it writes during the pass is
// lost, so the run changes nothing while one is.
void NodesInRun(const Preflight& p) {
  const host::HoldersLook look = host::FindHolders(NodeFiles(p.inst));
  for (const std::string& line : look.Shortfalls()) p.host.Notice(line);
  if (!look.held.empty()) StopWithNothingChanged(p, look);
}

void NodesInCheck(const Preflight& p, Findings& found) {
  const host::HoldersLook look = host::FindHolders(NodeFiles(p.inst));
  for (const host::HeldFile& file : look.held) {
    found.Fail(file.name + " is in use by " + look.Describe(file) +
               "; take every node off line first, or the run loses what they write");
  }
  if (!look.unknown.empty()) {
    found.Warn("could not look whether other processes have " + Joined(look.unknown) + " open (" +
               look.why_not + "); make sure every node is off line before a run");
  }
  if (look.partial) {
    found.Note(
        "other users' processes are hidden in /proc; run the check as root to see every "
        "node");
  }
}

// Nothing was converted: a batch file must not take this for a completed
// run, so the line is the DOS converter's but the exit code is 1.
void FreeSpaceInRun(const Preflight& p) {
  if (p.host.FreeSpace() < kFreeSpaceMinimum) {
    dos::WriteLineOrEnd(p.con, "\xFE At least 5 Meg of disk space is required for conversion");
    dos::Halt(1);
  }
}

// The DOS call's answer is what the run compares; on a disk with more free
// than it can say, the true figure stands beside it.
void FreeSpaceInCheck(const Preflight& p, Findings& found) {
  const std::int32_t free = p.host.FreeSpace();
  std::string space = "free space here " + std::to_string(free) + " bytes";
  if (free == INT32_MAX) {
    space += " (the most the DOS call can say; " + std::to_string(dos::FreeBytes(".")) +
             " bytes in fact)";
  }
  space += ", at least " + std::to_string(kFreeSpaceMinimum) + " needed";
  if (free < kFreeSpaceMinimum) {
    found.Fail(space);
  } else {
    found.Ok(space);
  }
}

void PrerequisitesInRun(const Preflight& p) {
  for (const char* file : kPrerequisites) {
    if (!dos::FileExists(p.inst.File(file))) {
      dos::WriteLineOrEnd(p.con, dos::Line(file).Text(" not found"));
      dos::Halt(1);
    }
  }
}

void PrerequisitesInCheck(const Preflight& p, Findings& found) {
  for (const char* file : kPrerequisites) {
    if (dos::FileExists(p.inst.File(file))) {
      found.Ok(std::string(file) + " present");
    } else {
      found.Fail(std::string(file) + " not found; a run stops with exit code 1");
    }
  }
}

}  // namespace

const PreflightCheck kPreflightChecks[4] = {
    {Stage::kBeforeBanner, ClaimInRun, ClaimInCheck},
    {Stage::kBeforeBanner, NodesInRun, NodesInCheck},
    {Stage::kConfirmed, FreeSpaceInRun, FreeSpaceInCheck},
    {Stage::kConfirmed, PrerequisitesInRun, PrerequisitesInCheck},
};

void RunPreflight(Stage stage, const Preflight& p) {
  for (const PreflightCheck& check : kPreflightChecks) {
    if (check.stage == stage) check.in_run(p);
  }
}

std::vector<std::string> NodeFiles(const settings::Installation& inst) {
  std::vector<std::string> names = {inst.File("MESSAGES.TVX"), inst.File("FILES.TVX")};
  for (std::string& name : dos::NamesBeginningWith(inst.system_path, "CONFIG.")) {
    names.push_back(std::move(name));
  }
  names.push_back(inst.config_name);
  names.push_back(inst.File("CONSTANT.TVX"));
  return names;
}

// The shortfalls of the look were told before the banner; they are not
// told again before each pass.
void StopForLateNodes(const Preflight& p, const std::string& converted,
                      const std::string& backup_dir) {
  const host::HoldersLook look = host::FindHolders(NodeFiles(p.inst));
  if (look.held.empty()) return;
  if (converted.empty()) StopWithNothingChanged(p, look);
  const std::string dir = backup_dir.empty() ? "DIR" : backup_dir;
  dos::WriteLineOrEnd(p.con, dos::Line("\xFE ")
                                 .Host(Uses(look))
                                 .Text("; this run stops here with ")
                                 .Host(converted)
                                 .Text(" converted and the rest not: take every node off line, "
                                       "then put the files back with tvxconv --check --backup ")
                                 .Host(dir)
                                 .Text(" and tvxconv --restore ")
                                 .Host(dir)
                                 .Text(backup_dir.empty() ? " (DIR: your backup of them)." : "."));
  dos::Halt(2);
}

void ClaimInstallation(const settings::Installation& inst, dos::Console& con, host::System& host,
                       host::DirectoryLock& lock) {
  const dos::Code code = lock.Take(inst.system_path);
  if (code == dos::kOk) return;
  if (lock.HeldElsewhere()) {
    dos::WriteLineOrEnd(con, dos::Line("\xFE Another conversion of ")
                                 .Host(inst.system_path)
                                 .Text(" is under way, by ")
                                 .Host(host::DirectoryLockHolders(inst.system_path))
                                 .Text("; this run changes nothing."));
    dos::Halt(1);
  }
  // Only the guard is lost: the run goes on as it always has.
  host.Notice("cannot lock " + inst.system_path + " (code " + std::to_string(dos::Number(code)) +
              "); another conversion started meanwhile would not be stopped");
}

}  // namespace driver
