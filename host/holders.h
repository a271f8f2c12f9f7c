// Which processes hold a file: the locks that /proc/locks lists on it and
// the descriptors under /proc/<pid>/fd that lead to it. Asking takes no
// lock and opens nothing of the file itself, so it shuts nobody out.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "dos/codes.h"

namespace host {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};
// The file a name leads to (links followed), or an open descriptor's file;
// false when it cannot be asked.
[[nodiscard]] bool IdOfName(std::string_view name, FileId& id);
[[nodiscard]] bool IdOfDescriptor(int fd, FileId& id);

enum class LockKind {
  kAny,             // record locks and flocks, shared or exclusive
  kWrite,           // exclusive ones of either sort
  kExclusiveFlock,  // flock(LOCK_EX) only
};
// The processes holding a lock of that kind on the file, in the order
// /proc/locks gives them; processes waiting for a lock are left out. A lock
// of an open file description names no process: it is given as pid 0.
[[nodiscard]] std::vector<int> LockHolders(const FileId& id, LockKind kind);

// Every other process that has the file open, in order of pid. Processes
// of other users are seen only by root.
[[nodiscard]] std::vector<int> ProcessesWithOpen(const FileId& id);

// "process 1234 (dosbox)": the pid and /proc/<pid>/comm; "another
// process" for pid 0.
std::string DescribeProcess(int pid);

// Each of the pids described so, joined by ", ".
std::string DescribeProcesses(const std::vector<int>& pids);

// The holders of write locks on the named file, described as above and
// joined by ", "; "another process" when none is listed.
std::string WriteLockHolders(std::string_view name);

// An exclusive flock on a directory, held until the object goes or the
// process ends. Children do not inherit it.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();
  // Takes the lock without waiting: 0, or the code of a failed open or
  // lock (5 also when another holds it: HeldElsewhere tells).
  [[nodiscard]] dos::Code Take(std::string_view dir);
  bool HeldElsewhere() const { return held_elsewhere_; }

 private:
  int fd_ = -1;
  bool held_elsewhere_ = false;
};

}  // namespace host
