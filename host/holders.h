// Which processes hold a file: open, or locked. The kernel is asked first,
// by a write lease taken and dropped at once (granted only while no other
// open file description of the file exists); /proc is read only to name
// the holders of a file the kernel says is held, or when the kernel cannot
// be asked. Nothing of the files is read, written or locked.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/codes.h"

namespace host {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};
// The file a name leads to (links followed); nullopt when it cannot be asked.
[[nodiscard]] std::optional<FileId> IdOfName(std::string_view name);

// A file that another process holds, with those holders that could be named.
struct HeldFile {
  std::string name;
  std::vector<int> pids;  // in order of pid; 0 for a lock that names no process
};

// What a look for the holders of a set of files found. "Could not look" is
// a value of its own, never the same as "nobody".
struct HoldersLook {
  std::vector<HeldFile> held;        // held by another process (pids may be empty)
  std::vector<std::string> unknown;  // neither the kernel nor /proc could be asked
  bool partial = false;              // /proc hid other users' processes
  std::string why_not;               // why /proc could not be read, when it could not

  // The holders of one of the files held, described as DescribeHolders does.
  std::string Describe(const HeldFile& file) const;
  // The operator's lines (for standard error) on a look that was partial
  // or could not be made; none when it was whole.
  std::vector<std::string> Shortfalls() const;
};

// Every other process that has any of the named files open or locked. Only
// regular files are asked about; a name that leads nowhere is skipped. One
// scan of /proc serves every file that needs it.
HoldersLook FindHolders(const std::vector<std::string>& names);

// "process 1234 (dosbox)": the pid and /proc/<pid>/comm; "another
// process" for pid 0.
std::string DescribeProcess(int pid);

// Each of the pids described so, joined by ", ".
std::string DescribeProcesses(const std::vector<int>& pids);

// The holders of a file that the kernel says is held, described as above;
// "a process that could not be named (why)" when none could be.
std::string DescribeHolders(const std::vector<int>& pids, const std::string& why_not);

enum class LockKind {
  kAny,             // record locks and flocks, shared or exclusive
  kWrite,           // exclusive ones of either sort
  kExclusiveFlock,  // flock(LOCK_EX) only
};
// The processes holding a lock of that kind on the file, in the order
// /proc/locks gives them; waiters are left out, a lock of an open file
// description is pid 0. nullopt when /proc/locks cannot be read (`why`
// tells why).
[[nodiscard]] std::optional<std::vector<int>> LockHolders(const FileId& id, LockKind kind,
                                                          std::string* why = nullptr);

// The holders of write locks on the named file, for a lock already seen:
// described as DescribeHolders does.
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
  bool shared_ = false;  // the held installation directory's descriptor
  bool held_elsewhere_ = false;
};

// Whether another process holds the directory's exclusive flock, seen by a
// shared flock taken without waiting and dropped at once (no /proc needed);
// nullopt when the directory cannot be opened.
[[nodiscard]] std::optional<bool> DirectoryLockedElsewhere(std::string_view dir);

// The holders of the directory's exclusive flock, for a lock already seen.
std::string DirectoryLockHolders(std::string_view dir);

}  // namespace host
