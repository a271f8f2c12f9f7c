#include "host/holders.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "dos/files.h"
#include "dos/sys.h"

namespace host {

using dos::Code;
using dos::CodeFromErrno;
using dos::kAccessDenied;
using dos::kInvalidHandle;
using dos::kOk;
using dos::SysClose;
using dos::SysClosedir;
using dos::SysFcntl;
using dos::SysFlock;
using dos::SysOpen;
using dos::SysOpendir;
using dos::SysReaddir;
using dos::SysStat;

namespace {

bool SameFile(const struct stat& st, const FileId& id) {
  return st.st_dev == id.dev && st.st_ino == id.ino;
}

// A pid from a /proc directory name; 0 for anything else.
int PidOf(const char* name) {
  char* end = nullptr;
  const long pid = std::strtol(name, &end, 10);
  return (end != name && *end == '\0' && pid > 0 && pid <= INT32_MAX) ? static_cast<int>(pid) : 0;
}

// What the kernel says of a file's other open file descriptions.
enum class Answer { kNobody, kHeld, kCannotAsk };

// A write lease is granted only while no other open file description of
// the file exists, and is dropped at once. A break of it while held would
// be signalled: SIGURG, whose default is to be ignored, instead of SIGIO,
// which would end the run. The open does not wait on another's lease.
Answer AskKernel(const std::string& name) {
  // A link another user planted is not followed, not even to ask.
  const int fd = dos::OpenFollowingOwnedLinks(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == EWOULDBLOCK ? Answer::kHeld : Answer::kCannotAsk;
  Answer answer = Answer::kCannotAsk;
  if (SysFcntl(fd, F_SETSIG, SIGURG) == 0) {
    if (SysFcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
      (void)SysFcntl(fd, F_SETLEASE, F_UNLCK);
      answer = Answer::kNobody;
    } else if (errno == EAGAIN) {
      answer = Answer::kHeld;
    }  // EACCES: not the owner; EINVAL: no leases on this file system
  }
  (void)SysClose(fd);
  return answer;
}

struct Wanted {
  std::string name;
  FileId id;
  Answer answer;
  std::vector<int> pids;
};

// One pass over /proc/<pid>/fd for every wanted file at once. False, with
// `why`, when /proc cannot be listed.
bool ScanDescriptors(std::vector<Wanted*>& wanted, bool& partial, std::string& why) {
  DIR* proc = SysOpendir("/proc");
  if (proc == nullptr) {
    why = "/proc cannot be listed: " + dos::Reason(errno);
    return false;
  }
  const int self = ::getpid();
  bool saw_init = false, saw_self = false;
  while (const dirent* e = SysReaddir(proc)) {
    const int pid = PidOf(e->d_name);
    saw_init = saw_init || pid == 1;
    saw_self = saw_self || std::strcmp(e->d_name, "self") == 0;
    if (pid == 0 || pid == self) continue;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = SysOpendir(dir.c_str());
    if (fds == nullptr && (errno == EACCES || errno == EPERM)) {
      partial = true;
      continue;
    }
    if (fds == nullptr && errno == ENOENT) continue;  // gone meanwhile
    if (fds == nullptr) {
      // Too many files open, no memory: the process is there but was not
      // looked at, so nothing can be said of any file.
      why = dir + " cannot be listed: " + dos::Reason(errno);
      (void)SysClosedir(proc);
      return false;
    }
    while (const dirent* fd = SysReaddir(fds)) {
      struct stat st;
      if (fd->d_name[0] == '.' || SysStat((dir + "/" + fd->d_name).c_str(), &st) != 0) continue;
      for (Wanted* w : wanted) {
        if (SameFile(st, w->id) &&
            std::find(w->pids.begin(), w->pids.end(), pid) == w->pids.end()) {
          w->pids.push_back(pid);
        }
      }
    }
    (void)SysClosedir(fds);
  }
  (void)SysClosedir(proc);
  if (!saw_self) {  // something else mounted there, or nothing
    why = "/proc shows no processes";
    return false;
  }
  // /proc mounted with hidepid lists only this user's processes; pid 1
  // exists in every pid namespace.
  partial = partial || !saw_init;
  return true;
}

// Lines of /proc/locks such as "3: FLOCK  ADVISORY  WRITE 1234 fe:00:10952925 0 EOF";
// a waiter's line has "->" after the number.
std::vector<int> LocksOn(const std::string& text, const FileId& id, LockKind kind) {
  std::vector<int> pids;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string number, type, mode, access, pid, file;
    words >> number >> type;
    if (type == "->") continue;
    words >> mode >> access >> pid >> file;
    unsigned major_number = 0, minor_number = 0;
    std::uintmax_t inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%ju", &major_number, &minor_number, &inode) != 3 ||
        major_number != major(id.dev) || minor_number != minor(id.dev) || inode != id.ino) {
      continue;
    }
    const bool wanted = kind == LockKind::kAny ||
                        (access == "WRITE" && (kind == LockKind::kWrite || type == "FLOCK"));
    const int holder = std::max(0, std::atoi(pid.c_str()));
    if (wanted && std::find(pids.begin(), pids.end(), holder) == pids.end()) {
      pids.push_back(holder);
    }
  }
  return pids;
}

}  // namespace

std::optional<FileId> IdOfName(std::string_view name) {
  struct stat st;
  if (SysStat(std::string(name).c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

HoldersLook FindHolders(const std::vector<std::string>& names) {
  std::vector<Wanted> files;
  for (const std::string& name : names) {
    struct stat st;
    if (SysStat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool again = std::any_of(files.begin(), files.end(),
                                   [&](const Wanted& w) { return SameFile(st, w.id); });
    if (!again) files.push_back({name, {st.st_dev, st.st_ino}, AskKernel(name), {}});
  }
  std::vector<Wanted*> to_scan;
  for (Wanted& w : files) {
    if (w.answer != Answer::kNobody) to_scan.push_back(&w);
  }
  HoldersLook look;
  if (to_scan.empty()) return look;
  const bool scanned = ScanDescriptors(to_scan, look.partial, look.why_not);
  // A lock is named there even when its holder's descriptors are hidden.
  const std::optional<std::string> locks = dos::ReadFile("/proc/locks");
  for (Wanted* w : to_scan) {
    if (locks) {
      for (int pid : LocksOn(*locks, w->id, LockKind::kAny)) {
        if (std::find(w->pids.begin(), w->pids.end(), pid) == w->pids.end()) w->pids.push_back(pid);
      }
    }
    std::sort(w->pids.begin(), w->pids.end());
    if (!w->pids.empty() || w->answer == Answer::kHeld) {
      look.held.push_back({w->name, w->pids});
    } else if (!scanned) {
      look.unknown.push_back(w->name);
    }
  }
  return look;
}

std::string DescribeProcess(int pid) {
  if (pid == 0) return "another process";
  std::string command = dos::ReadFile("/proc/" + std::to_string(pid) + "/comm").value_or("");
  if (!command.empty() && command.back() == '\n') command.pop_back();
  std::string text = "process " + std::to_string(pid);
  if (!command.empty()) text += " (" + command + ")";
  return text;
}

std::string DescribeProcesses(const std::vector<int>& pids) {
  std::string text;
  for (int pid : pids) text += (text.empty() ? "" : ", ") + DescribeProcess(pid);
  return text;
}

std::string DescribeHolders(const std::vector<int>& pids, const std::string& why_not) {
  if (!pids.empty()) return DescribeProcesses(pids);
  return "a process that could not be named" + (why_not.empty() ? "" : " (" + why_not + ")");
}

std::string HoldersLook::Describe(const HeldFile& file) const {
  return DescribeHolders(file.pids, !why_not.empty() ? why_not
                                    : partial        ? "other users' processes are hidden in /proc"
                                                     : "");
}

std::vector<std::string> HoldersLook::Shortfalls() const {
  std::vector<std::string> lines;
  if (partial) {
    lines.push_back(
        "other users' processes are hidden in /proc, so a node on line under another user is not "
        "seen; run as root to look at every process");
  }
  if (!unknown.empty()) {
    std::string names;
    for (const std::string& name : unknown) names += (names.empty() ? "" : ", ") + name;
    lines.push_back("could not look whether other processes have " + names + " open (" + why_not +
                    "); make sure every node is off line");
  }
  return lines;
}

std::optional<std::vector<int>> LockHolders(const FileId& id, LockKind kind, std::string* why) {
  const std::optional<std::string> text = dos::ReadFile("/proc/locks");
  if (!text) {
    if (why != nullptr) *why = "/proc/locks cannot be read: " + dos::Reason(errno);
    return std::nullopt;
  }
  return LocksOn(*text, id, kind);
}

namespace {

std::string HoldersOfLock(std::string_view name, LockKind kind) {
  const std::optional<FileId> id = IdOfName(name);
  if (!id)
    return DescribeHolders({}, std::string(name) + " cannot be asked: " + dos::Reason(errno));
  std::string why;
  const std::optional<std::vector<int>> pids = LockHolders(*id, kind, &why);
  if (!pids) return DescribeHolders({}, why);
  // A lock that names no process (pid 0) or one gone meanwhile.
  return pids->empty() ? DescribeProcess(0) : DescribeProcesses(*pids);
}

}  // namespace

std::string WriteLockHolders(std::string_view name) {
  return HoldersOfLock(name, LockKind::kWrite);
}

std::string DirectoryLockHolders(std::string_view dir) {
  return HoldersOfLock(dir, LockKind::kExclusiveFlock);
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0 && !shared_) (void)SysClose(fd_);
  if (fd_ >= 0 && shared_) (void)SysFlock(fd_, LOCK_UN);
}

// The installation directory held open for the run is locked through its
// own descriptor, so that the lock costs no descriptor of its own.
Code DirectoryLock::Take(std::string_view dir) {
  if (fd_ >= 0) return kInvalidHandle;
  held_elsewhere_ = false;
  const int held = dos::HeldDirectory(dir);
  const int fd = held >= 0 ? held : SysOpen(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return CodeFromErrno(errno);
  if (SysFlock(fd, LOCK_EX | LOCK_NB) != 0) {
    held_elsewhere_ = errno == EWOULDBLOCK;
    const Code code = held_elsewhere_ ? Code{kAccessDenied} : CodeFromErrno(errno);
    if (fd != held) (void)SysClose(fd);
    return code;
  }
  fd_ = fd;
  shared_ = fd == held;
  return kOk;
}

std::optional<bool> DirectoryLockedElsewhere(std::string_view dir) {
  const int fd = SysOpen(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::nullopt;
  bool held = false;
  if (SysFlock(fd, LOCK_SH | LOCK_NB) != 0) {
    held = errno == EWOULDBLOCK;
  } else {
    (void)SysFlock(fd, LOCK_UN);
  }
  (void)SysClose(fd);
  return held;
}

}  // namespace host
