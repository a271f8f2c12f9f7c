#include "host/holders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "dos/sys.h"

namespace host {

using dos::CodeFromErrno;
using dos::SysFlock;
using dos::kAccessDenied;
using dos::kInvalidHandle;
using dos::kOk;

using dos::Code;
using dos::SysClose;
using dos::SysClosedir;
using dos::SysFstat;
using dos::SysOpen;
using dos::SysOpendir;
using dos::SysRead;
using dos::SysReaddir;
using dos::SysStat;

namespace {

// The whole text of a /proc file (its size is not known beforehand).
std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = SysOpen(path.c_str(), O_RDONLY);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = SysRead(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  (void)SysClose(fd);
  return text;
}

bool SameFile(const struct stat& st, const FileId& id) {
  return st.st_dev == id.dev && st.st_ino == id.ino;
}

// A pid from a /proc directory name; 0 for anything else.
int PidOf(const char* name) {
  char* end = nullptr;
  const long pid = std::strtol(name, &end, 10);
  return (end != name && *end == '\0' && pid > 0 && pid <= INT32_MAX) ? static_cast<int>(pid) : 0;
}

bool HasOpen(int pid, const FileId& id) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = SysOpendir(dir.c_str());
  if (fds == nullptr) return false;  // gone, or not ours to see
  bool found = false;
  while (const dirent* e = SysReaddir(fds)) {
    struct stat st;
    if (e->d_name[0] != '.' && SysStat((dir + "/" + e->d_name).c_str(), &st) == 0 &&
        SameFile(st, id)) {
      found = true;
      break;
    }
  }
  (void)SysClosedir(fds);
  return found;
}

}  // namespace

bool IdOfName(std::string_view name, FileId& id) {
  struct stat st;
  if (SysStat(std::string(name).c_str(), &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

bool IdOfDescriptor(int fd, FileId& id) {
  struct stat st;
  if (SysFstat(fd, &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

// Lines such as "3: FLOCK  ADVISORY  WRITE 1234 fe:00:10952925 0 EOF"; a
// waiter's line has "->" after the number.
std::vector<int> LockHolders(const FileId& id, LockKind kind) {
  std::vector<int> pids;
  std::istringstream lines(ReadProcFile("/proc/locks"));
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

std::vector<int> ProcessesWithOpen(const FileId& id) {
  std::vector<int> pids;
  DIR* proc = SysOpendir("/proc");
  if (proc == nullptr) return pids;
  const int self = ::getpid();
  while (const dirent* e = SysReaddir(proc)) {
    const int pid = PidOf(e->d_name);
    if (pid != 0 && pid != self && HasOpen(pid, id)) pids.push_back(pid);
  }
  (void)SysClosedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string DescribeProcess(int pid) {
  if (pid == 0) return "another process";
  std::string command = ReadProcFile("/proc/" + std::to_string(pid) + "/comm");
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

std::string WriteLockHolders(std::string_view name) {
  FileId id;
  std::vector<int> pids;
  if (IdOfName(name, id)) pids = LockHolders(id, LockKind::kWrite);
  return pids.empty() ? DescribeProcess(0) : DescribeProcesses(pids);
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) (void)SysClose(fd_);
}

Code DirectoryLock::Take(std::string_view dir) {
  if (fd_ >= 0) return kInvalidHandle;
  held_elsewhere_ = false;
  const int fd = SysOpen(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return CodeFromErrno(errno);
  if (SysFlock(fd, LOCK_EX | LOCK_NB) != 0) {
    held_elsewhere_ = errno == EWOULDBLOCK;
    const Code code = held_elsewhere_ ? Code{kAccessDenied} : CodeFromErrno(errno);
    (void)SysClose(fd);
    return code;
  }
  fd_ = fd;
  return kOk;
}

}  // namespace host
