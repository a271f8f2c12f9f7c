// Every host call of both rooms (dos/ and host/) goes through this table,
// so that tests can make a chosen call fail. EINTR is retried here, once for
// all callers. Nothing above the two rooms calls the host directly.
#pragma once

#include <dirent.h>
#include <fcntl.h>  // struct flock
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/codes.h"

namespace dos {

// Whom a child process runs as: its user, its group and its supplementary
// groups, set between its creation and the program.
struct Credentials {
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  size_t group_count;
};

// What a child process starts with. Between its creation and the program
// only the child's own settings are made: no memory is allocated there.
struct ChildStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  bool quiet;                // standard input, output and error on /dev/null
  const sigset_t* defaults;  // signals set to their default action
  const sigset_t* mask;      // the child's signal mask
  int death_signal;          // sent to the child when the program ends; 0: none
  const Credentials* as;     // nullptr: the program's own
};

// The block of NAME=value pointers, ended by a null one, that a start takes
// as its envp; it points into `entries`, which must outlive it.
[[nodiscard]] std::vector<char*> EnvironmentBlock(std::vector<std::string>& entries);

struct Syscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t len);
  ssize_t (*write)(int fd, const void* buf, size_t len);
  ssize_t (*pread)(int fd, void* buf, size_t len, off_t at);
  ssize_t (*pwrite)(int fd, const void* buf, size_t len, off_t at);
  int (*fstat)(int fd, struct stat* st);
  int (*fdatasync)(int fd);
  int (*sync_file_range)(int fd, off_t offset, off_t nbytes, unsigned int flags);
  int (*ftruncate)(int fd, off_t len);
  int (*statvfs)(const char* path, struct statvfs* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  DIR* (*opendir)(const char* path);
  dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  int (*mkdir)(const char* path, mode_t mode);
  int (*fcntl)(int fd, int cmd, long arg);  // the integer-argument commands
  int (*fcntl_lock)(int fd, int cmd, struct flock* lock);
  int (*flock)(int fd, int operation);
  int (*fsync)(int fd);
  int (*fadvise)(int fd, off_t at, off_t len, int advice);  // gives the error number
  int (*fchmod)(int fd, mode_t mode);
  int (*unlink)(const char* path);
  int (*rmdir)(const char* path);
  int (*pipe)(int ends[2]);
  int (*dup2)(int from, int to);
  // renameat2 with RENAME_NOREPLACE: never over an existing entry.
  int (*rename_new)(const char* from, const char* to);
  int (*getrlimit)(int resource, struct rlimit* limit);
  int (*access)(const char* path, int mode);
  ssize_t (*readlink)(const char* path, char* buf, size_t len);
  char* (*getcwd)(char* buf, size_t len);
  char* (*getenv)(const char* name);
  int (*isatty)(int fd);
  int (*tcgetattr)(int fd, termios* mode);
  int (*tcsetattr)(int fd, int when, const termios* mode);
  int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);
  ssize_t (*readlinkat)(int dirfd, const char* path, char* buf, size_t len);
  int (*symlink)(const char* target, const char* path);
  char* (*mkdtemp)(char* pattern);
  // Work inside a directory held open, and who the run is.
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
  int (*mkdirat)(int dirfd, const char* path, mode_t mode);
  int (*symlinkat)(const char* target, int dirfd, const char* path);
  int (*unlinkat)(int dirfd, const char* path, int flags);
  DIR* (*fdopendir)(int fd);
  int (*fchownat)(int dirfd, const char* path, uid_t uid, gid_t gid, int flags);
  uid_t (*geteuid)();
  pid_t (*getpid)();
  // Never over an existing entry.
  int (*linkat)(int fromfd, const char* from, int tofd, const char* to, int flags);
  int (*fstatvfs)(int fd, struct statvfs* st);
  int (*faccessat)(int dirfd, const char* path, int mode, int flags);
  gid_t (*getegid)();
  // The account's own group and, in `groups` (room for `*count`; the count
  // needed is given back), every group it is in, as initgroups would set
  // them; 0, or the error number.
  int (*user_groups)(uid_t uid, gid_t* gid, gid_t* groups, int* count);
  int (*spawn)(const ChildStart& start, pid_t* pid);  // gives the error number
  pid_t (*waitpid)(pid_t pid, int* status, int options);
  int (*kill)(pid_t pid, int sig);
  int (*sigprocmask)(int how, const sigset_t* set, sigset_t* old);
  int (*clock_gettime)(clockid_t clock, timespec* now);
  int (*nanosleep)(const timespec* pause, timespec* left);
  void* (*dlopen)(const char* file, int flags);
  void* (*dlsym)(void* library, const char* name);
  char* (*dlerror)();
  int (*fchown)(int fd, uid_t owner, gid_t group);
  off_t (*lseek)(int fd, off_t at, int whence);
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const sockaddr* address, socklen_t length);
  int (*listen)(int fd, int backlog);
  int (*accept)(int fd, sockaddr* address, socklen_t* length);  // close-on-exec, non-blocking
  int (*getsockname)(int fd, sockaddr* address, socklen_t* length);
};

// The table in force; tests replace entries and restore them afterwards.
extern Syscalls sys;
// The real host calls.
extern const Syscalls kHostSyscalls;

// The installation directory, once held: from then on the table's open,
// stat, lstat and opendir reach `dir` itself and every name directly in it
// (dir + a name without "/") relative to `fd`, never through the name,
// which another user may point elsewhere meanwhile. `dir` is absolute and
// ends in "/"; `fd` is the program's from then on (a directory held before
// is closed).
void HoldDirectory(const std::string& dir, int fd);
// Closes the directory held, if any; names are reached as names again.
void DropHeldDirectory();
// The descriptor held for `dir` (with or without its final "/"), or -1.
[[nodiscard]] int HeldDirectory(std::string_view dir);

// Wrappers that retry EINTR. Each returns what the call returned, with errno
// set on failure. An open never gives a standard descriptor (0 to 2): should
// one be closed, the file is moved above them and the number held.
[[nodiscard]] int SysOpen(const char* path, int flags, mode_t mode = 0);
// The same, relative to the directory `dirfd` (AT_FDCWD: the current one).
[[nodiscard]] int SysOpenat(int dirfd, const char* path, int flags, mode_t mode = 0);
[[nodiscard]] int SysClose(int fd);
[[nodiscard]] ssize_t SysRead(int fd, void* buf, size_t len);
[[nodiscard]] ssize_t SysWrite(int fd, const void* buf, size_t len);
[[nodiscard]] ssize_t SysPread(int fd, void* buf, size_t len, off_t at);
[[nodiscard]] ssize_t SysPwrite(int fd, const void* buf, size_t len, off_t at);
[[nodiscard]] int SysFstat(int fd, struct stat* st);
[[nodiscard]] int SysFdatasync(int fd);
[[nodiscard]] int SysSyncFileRange(int fd, off_t offset, off_t nbytes, unsigned int flags);
[[nodiscard]] int SysFtruncate(int fd, off_t len);
[[nodiscard]] int SysStatvfs(const char* path, struct statvfs* st);
[[nodiscard]] int SysStat(const char* path, struct stat* st);
[[nodiscard]] int SysLstat(const char* path, struct stat* st);
[[nodiscard]] DIR* SysOpendir(const char* path);
// Gives nullptr at the end and on failure; errno tells them apart.
[[nodiscard]] dirent* SysReaddir(DIR* dir);
[[nodiscard]] int SysClosedir(DIR* dir);
[[nodiscard]] int SysMkdir(const char* path, mode_t mode);
[[nodiscard]] int SysFcntl(int fd, int cmd, long arg = 0);
[[nodiscard]] int SysFcntlLock(int fd, int cmd, struct flock* lock);
[[nodiscard]] int SysFlock(int fd, int operation);
[[nodiscard]] int SysFsync(int fd);
// As the other calls: -1 with errno set on failure.
[[nodiscard]] int SysFadvise(int fd, off_t at, off_t len, int advice);
[[nodiscard]] int SysFchmod(int fd, mode_t mode);
[[nodiscard]] int SysUnlink(const char* path);
[[nodiscard]] int SysRmdir(const char* path);
[[nodiscard]] int SysPipe(int ends[2]);
[[nodiscard]] int SysDup2(int from, int to);
// Gives the new name to the entry only when no entry has it; a file system
// that cannot promise that (EINVAL) is given a plain rename, for callers that
// have looked that the name is free.
[[nodiscard]] int SysRenameNew(const char* from, const char* to);
[[nodiscard]] ssize_t SysReadlinkat(int dirfd, const char* path, char* buf, size_t len);

[[nodiscard]] int SysSymlink(const char* target, const char* path);
[[nodiscard]] char* SysMkdtemp(char* pattern);
[[nodiscard]] int SysFstatat(int dirfd, const char* path, struct stat* st, int flags);
[[nodiscard]] int SysMkdirat(int dirfd, const char* path, mode_t mode);
[[nodiscard]] int SysSymlinkat(const char* target, int dirfd, const char* path);
[[nodiscard]] int SysUnlinkat(int dirfd, const char* path, int flags);
// Takes the descriptor over: SysClosedir closes it.
[[nodiscard]] DIR* SysFdopendir(int fd);
[[nodiscard]] int SysFchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags);
[[nodiscard]] uid_t SysGeteuid();
[[nodiscard]] pid_t SysGetpid();
[[nodiscard]] int SysLinkat(int fromfd, const char* from, int tofd, const char* to, int flags = 0);
[[nodiscard]] int SysFstatvfs(int fd, struct statvfs* st);
[[nodiscard]] int SysFaccessat(int dirfd, const char* path, int mode, int flags);
[[nodiscard]] gid_t SysGetegid();
// 0 with the account's group and groups, or the error number.
[[nodiscard]] int SysUserGroups(uid_t uid, gid_t& gid, std::vector<gid_t>& groups);
// Starts the program; 0, or the error number of the start (of the exec
// too: the call returns once the program runs).
[[nodiscard]] int SysSpawn(const ChildStart& start, pid_t* pid);
[[nodiscard]] pid_t SysWaitpid(pid_t pid, int* status, int options);
[[nodiscard]] int SysKill(pid_t pid, int sig);
[[nodiscard]] int SysSigprocmask(int how, const sigset_t* set, sigset_t* old);
[[nodiscard]] int SysClockGettime(clockid_t clock, timespec* now);
// Not retried: a signal is a reason to look again.
[[nodiscard]] int SysNanosleep(const timespec* pause);
// A shared library loaded at run time, and a call in it; nullptr on
// failure, with the loader's reason in SysDlerror (nullptr when it gave none).
[[nodiscard]] void* SysDlopen(const char* file, int flags);
[[nodiscard]] void* SysDlsym(void* library, const char* name);
[[nodiscard]] const char* SysDlerror();
[[nodiscard]] int SysFchown(int fd, uid_t owner, gid_t group);
[[nodiscard]] off_t SysLseek(int fd, off_t at, int whence);

// Puts at standard descriptor fd (0 to 2) one end of a new pipe whose other
// end is closed, so that no file can take the number and its use fails:
// standard output as a pipe whose reader has gone (code 101), the others as
// a closed descriptor. Needs no file system (no /dev/null). False when no
// descriptor was left for the pipe.
[[nodiscard]] bool HoldStandardFile(int fd);
[[nodiscard]] int SysGetrlimit(int resource, struct rlimit* limit);
[[nodiscard]] int SysAccess(const char* path, int mode);
[[nodiscard]] ssize_t SysReadlink(const char* path, char* buf, size_t len);
[[nodiscard]] char* SysGetcwd(char* buf, size_t len);
// The variable's value, or nullptr when it is not set.
[[nodiscard]] const char* SysGetenv(const char* name);
// 1 for a terminal, else 0 with errno set.
[[nodiscard]] int SysIsatty(int fd);
[[nodiscard]] int SysTcgetattr(int fd, termios* mode);
[[nodiscard]] int SysTcsetattr(int fd, int when, const termios* mode);
// Not retried: the callers wait again, or take a signal as the end of a wait.
[[nodiscard]] int SysPoll(pollfd* fds, nfds_t count, int timeout_ms);
// Sockets, close-on-exec like every descriptor the program opens.
[[nodiscard]] int SysSocket(int domain, int type);
[[nodiscard]] int SysBind(int fd, const sockaddr* address, socklen_t length);
[[nodiscard]] int SysListen(int fd, int backlog);
[[nodiscard]] int SysAccept(int fd);
[[nodiscard]] int SysGetsockname(int fd, sockaddr* address, socklen_t* length);

// Whole transfers, for both rooms: continued after short transfers, and
// waiting while a descriptor the caller left non-blocking is not ready.
// Fills `buf` with `len` bytes, fewer only at the end of the file: from the
// file's position, or from byte `at` when it is not negative (the position
// then stays). Gives the bytes read, or -1 with errno set.
[[nodiscard]] ssize_t ReadFully(int fd, void* buf, size_t len, off_t at = -1);
// Reads to the end of the file, or until `limit` bytes have come: from the
// file's position, or from byte `from` when it is not negative (the
// position then stays).
[[nodiscard]] Code ReadWhole(int fd, std::string& bytes, size_t limit = SIZE_MAX, off_t from = -1);
// Stores every byte; a write that stores nothing is code 101.
[[nodiscard]] Code WriteWhole(int fd, std::string_view bytes);
// As WriteWhole, at a file offset; `stored` tells how many bytes were
// stored, on a failure too.
[[nodiscard]] Code WriteWholeAt(int fd, std::string_view bytes, off_t at, size_t& stored);
// Up to `limit` bytes of the file from byte `from`, and what came when a
// read is cut short; nothing when it cannot be opened.
[[nodiscard]] std::optional<std::string> ReadFile(const std::string& path, size_t limit = SIZE_MAX,
                                                  off_t from = 0);
// Waits until the descriptor is ready for `events` (POLLIN, POLLOUT);
// false when the wait itself fails.
[[nodiscard]] bool WaitUntilReady(int fd, short events);

}  // namespace dos
