/*
 * Gives the rest of the program its host calls through one replaceable table and adds the retries,
 * descriptor rules and whole transfers on top. A call runs from a Sys wrapper through the entry in
 * `sys` to a Host adapter or straight to the C library, so replacing an entry changes what the
 * wrappers above it do. The adapters for open, stat, lstat and opendir also consult the held
 * directory, which is state shared by the whole process. No lock guards that state or the table,
 * so both should be settled before other threads make calls. The transfer helpers at the end are
 * built on the wrappers and inherit their EINTR handling.
 */
#include "dos/sys.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat2, rename

namespace dos {

namespace {

// The installation directory held, and its descriptor.
std::string held_dir;
// Negative means that no directory is held; this number, not the text in `held_dir`, decides it.
int held_fd = -1;

// The name relative to the held directory of a path in it ("." for the
// directory itself); nullptr for any other path.
const char* InHeldDirectory(const char* path) {
  // With nothing held, the adapters below fall back to the plain call by name.
  if (held_fd < 0) return nullptr;
  const std::string_view p(path);
  const std::string_view dir(held_dir);
  // With "/bbs/" held, both "/bbs/" and "/bbs" give ".". The size test matters when "/" is held:
  // without its slash that is the empty text, and an empty path would wrongly pass for the
  // directory.
  if (p == dir || (dir.size() > 1 && p == dir.substr(0, dir.size() - 1))) return ".";
  // The compared prefix includes the final slash, so with "/bbs/" held, "/bbs2/x" does not match.
  if (p.size() <= dir.size() || p.substr(0, dir.size()) != dir) return nullptr;
  // With "/bbs/" held, "/bbs/a" gives "a", while "/bbs/a/b" gives nullptr and is reached by its
  // full name. The result points into the caller's `path`, not into a copy.
  return p.find('/', dir.size()) == std::string_view::npos ? path + dir.size() : nullptr;
}

// The C library's open takes a variable argument list, so its address does not fit the table's
// type; this gives it three fixed arguments. The mode counts only when the flags can create a
// file.
int HostOpen(const char* path, int flags, mode_t mode) {
  if (const char* name = InHeldDirectory(path)) return ::openat(held_fd, name, flags, mode);
  return ::open(path, flags, mode);
}
int HostOpenat(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}
// There is no opendir relative to a descriptor, so a name in the held directory is opened first
// and then turned into a stream.
DIR* HostOpendir(const char* path) {
  const char* name = InHeldDirectory(path);
  if (name == nullptr) return ::opendir(path);
  // A new descriptor is opened even for ".", because closedir closes the one its stream was made
  // from; handing over `held_fd` would end the hold. The new one also has a read position of its
  // own.
  const int fd = ::openat(held_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // The stream owns the descriptor only on success. Here it must be closed by hand, and close
    // may overwrite the errno that tells why the stream failed.
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return dir;
}
int HostSyncFileRange(int fd, off_t offset, off_t nbytes, unsigned int flags) {
  return ::sync_file_range(fd, offset, nbytes, flags);
}
int HostStatvfs(const char* path, struct statvfs* st) { return ::statvfs(path, st); }
int HostFstatvfs(int fd, struct statvfs* st) { return ::fstatvfs(fd, st); }
int HostStat(const char* path, struct stat* st) {
  if (const char* name = InHeldDirectory(path)) return ::fstatat(held_fd, name, st, 0);
  return ::stat(path, st);
}
int HostLstat(const char* path, struct stat* st) {
  if (const char* name = InHeldDirectory(path)) {
    // This flag makes fstatat behave as lstat: a symbolic link is described itself, not what it
    // points to.
    return ::fstatat(held_fd, name, st, AT_SYMLINK_NOFOLLOW);
  }
  return ::lstat(path, st);
}
// fcntl is variadic too, and its third argument depends on the command. Two adapters keep integer
// and lock commands apart, so that each passes an argument of the right type.
int HostFcntl(int fd, int cmd, long arg) { return ::fcntl(fd, cmd, arg); }
int HostFcntlLock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }
int HostGetrlimit(int resource, struct rlimit* limit) {
  // glibc declares the resource as an enumeration in C++, and an int does not convert to that by
  // itself.
  return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}
int HostFadvise(int fd, off_t at, off_t len, int advice) {
  return ::posix_fadvise(fd, at, len, advice);
}

int HostUserGroups(uid_t uid, gid_t* gid, gid_t* groups, int* count) {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no size, hence the fallback. The strings of `entry` lie in this
  // buffer, so it has to live until getgrouplist has used the account's name.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int err = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
  // An unknown uid is no error to getpwuid_r: it returns 0 and leaves `found` null. ENOENT keeps
  // that from looking like success.
  if (found == nullptr) return err != 0 ? err : ENOENT;
  *gid = entry.pw_gid;
  // When the array is too small, getgrouplist returns -1 and puts the number needed in `count`.
  // ERANGE tells SysUserGroups to grow its array and ask again.
  return ::getgrouplist(entry.pw_name, entry.pw_gid, groups, count) < 0 ? ERANGE : 0;
}

int HostRenameNew(const char* from, const char* to) {
  // Only EINVAL leads to the plain rename. A name already taken gives EEXIST and stays a failure,
  // so the existing entry is not replaced.
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  return errno == EINVAL ? ::rename(from, to) : -1;
}

// The child's side of a start, between fork and exec: only calls that are
// safe there. Returns only on failure, with errno set.
void StartChild(const ChildStart& start, pid_t parent) {
  // An exec resets caught signals to their default but keeps ignored ones ignored, so signals the
  // new program should receive normally have to be reset explicitly.
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(start.defaults, sig) == 1) ::sigaction(sig, &by_default, nullptr);
  }
  // Before the death signal, which a change of user clears.
  if (start.as != nullptr) {
    // The order is supplementary groups, group, user: once the user has changed, the process may
    // no longer have the right to change its groups.
    if (::setgroups(start.as->group_count, start.as->groups) != 0) return;
    if (::setgid(start.as->gid) != 0 || ::setuid(start.as->uid) != 0) return;
  }
  if (start.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, start.death_signal) != 0) return;
    // The parent ended before the request was made: nobody waits.
    if (::getppid() != parent) ::_exit(127);
  }
  if (start.quiet) {
    // Opened without close-on-exec on purpose. If a standard number was free, open may return it,
    // and dup2 onto the same number does nothing and would leave such a flag set, closing the
    // descriptor at the exec.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(null, fd) < 0) return;
    }
    // If `null` came out as 1, for example, it is itself standard output now and must stay; only a
    // number above 2 is a spare copy.
    if (null > 2) ::close(null);
  }
  // Set last, so that a signal blocked since before the fork is delivered only after the default
  // actions are in place.
  if (::sigprocmask(SIG_SETMASK, start.mask, nullptr) != 0) return;
  ::execve(start.path, start.argv, start.envp);
}

// fork and exec rather than posix_spawn, which cannot ask for the death
// signal. The child reports a failed start through a pipe that its exec
// closes.
int HostSpawn(const ChildStart& start, pid_t* pid) {
  int report[2];
  // Close-on-exec is what signals success: a working exec closes the write end and the parent
  // reads the end of the pipe. Setting it in the same call also keeps a child forked by another
  // thread from carrying the pipe through its exec.
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Taken before the fork, because a child whose parent has already ended would get another
  // process's number from getppid.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (child == 0) {
    ::close(report[0]);
    // Comes back only when a step failed, and errno then holds the reason to report.
    StartChild(start, parent);
    const int err = errno;
    // Both ways out use _exit, so the child neither runs the parent's exit handlers nor flushes
    // its copied stdio buffers a second time.
    if (::write(report[1], &err, sizeof err) < 0) ::_exit(127);
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent's own write end had to be closed before this read, or the pipe would never reach
  // its end after a successful exec.
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // So small a pipe write arrives whole or not at all, so a full int means the start failed. The
  // child is then reaped here, as the caller gets no pid to wait for.
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  return 0;
}

int HostClockGettime(clockid_t clock, timespec* now) { return ::clock_gettime(clock, now); }
int HostNanosleep(const timespec* pause, timespec* left) { return ::nanosleep(pause, left); }
int HostAccept(int fd, sockaddr* address, socklen_t* length) {
  // On Linux an accepted socket does not inherit these flags from the listening one, so they are
  // asked for on each accept.
  return ::accept4(fd, address, length, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

// Fits calls that fail with -1 and set errno. Calls that fail with nullptr need a loop of their
// own, and those that return an error number must not go through here.
template <typename F>
auto RetryEintr(F call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

}  // namespace

// Each call beside its field's name: entries out of the fields' order do
// not compile, and two calls of one type cannot change places unseen.
const Syscalls kHostSyscalls = {
    .open = HostOpen,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .fstat = ::fstat,
    .fdatasync = ::fdatasync,
    .sync_file_range = HostSyncFileRange,
    .ftruncate = ::ftruncate,
    .statvfs = HostStatvfs,
    .stat = HostStat,
    .lstat = HostLstat,
    .opendir = HostOpendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .mkdir = ::mkdir,
    .fcntl = HostFcntl,
    .fcntl_lock = HostFcntlLock,
    .flock = ::flock,
    .fsync = ::fsync,
    .fadvise = HostFadvise,
    .fchmod = ::fchmod,
    .unlink = ::unlink,
    .rmdir = ::rmdir,
    .pipe = ::pipe,
    .dup2 = ::dup2,
    .rename_new = HostRenameNew,
    .getrlimit = HostGetrlimit,
    .access = ::access,
    .readlink = ::readlink,
    .getcwd = ::getcwd,
    .getenv = ::getenv,
    .isatty = ::isatty,
    .tcgetattr = ::tcgetattr,
    .tcsetattr = ::tcsetattr,
    .poll = ::poll,
    .readlinkat = ::readlinkat,
    .symlink = ::symlink,
    .mkdtemp = ::mkdtemp,
    .openat = HostOpenat,
    .fstatat = ::fstatat,
    .mkdirat = ::mkdirat,
    .symlinkat = ::symlinkat,
    .unlinkat = ::unlinkat,
    .fdopendir = ::fdopendir,
    .fchownat = ::fchownat,
    .geteuid = ::geteuid,
    .getpid = ::getpid,
    .linkat = ::linkat,
    .fstatvfs = HostFstatvfs,
    .faccessat = ::faccessat,
    .getegid = ::getegid,
    .user_groups = HostUserGroups,
    .spawn = HostSpawn,
    .waitpid = ::waitpid,
    .kill = ::kill,
    .sigprocmask = ::sigprocmask,
    .clock_gettime = HostClockGettime,
    .nanosleep = HostNanosleep,
    .dlopen = ::dlopen,
    .dlsym = ::dlsym,
    .dlerror = ::dlerror,
    .fchown = ::fchown,
    .lseek = ::lseek,
    .socket = ::socket,
    .bind = ::bind,
    .listen = ::listen,
    .accept = HostAccept,
    .getsockname = ::getsockname,
};

// The wrappers look entries up at the moment of the call, so a replacement takes effect at once.
// Replacing open, stat, lstat or opendir also replaces the held-directory lookup, which lives in
// the adapters.
Syscalls sys = kHostSyscalls;

// Takes the entries non-const because execve wants writable pointers. Changing an entry's text or
// growing the vector afterwards can leave the block's pointers dangling. Two entries give three
// pointers, the last one null.
std::vector<char*> EnvironmentBlock(std::vector<std::string>& entries) {
  std::vector<char*> block;
  for (std::string& e : entries) block.push_back(e.data());
  block.push_back(nullptr);
  return block;
}

// The old descriptor is closed before the new one is stored, so `fd` must not be the one already
// held.
void HoldDirectory(const std::string& dir, int fd) {
  DropHeldDirectory();
  held_dir = dir;
  held_fd = fd;
}

// Calling it with nothing held does no harm: the close is skipped and the state is simply cleared
// again.
void DropHeldDirectory() {
  if (held_fd >= 0) (void)SysClose(held_fd);
  held_fd = -1;
  held_dir.clear();
}

int HeldDirectory(std::string_view dir) {
  const char* name = InHeldDirectory(std::string(dir).c_str());
  return name != nullptr && std::string_view(name) == "." ? held_fd : -1;
}

namespace {

// A standard file was closed: a console write must not land in this file.
int AboveStandardFiles(int fd) {
  // Failures and ordinary descriptors pass through with errno untouched.
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  // With standard input closed, an open returns 0; this asks for the lowest free number from 3 up.
  // The duplicate shares the file's position and has close-on-exec set, which F_DUPFD alone would
  // not do.
  const int moved = SysFcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  // On success the pipe end has replaced the file at `fd`, which closes that copy; only on failure
  // is there still something to close. This runs even when the duplication failed, and errno is
  // then restored to explain the -1.
  if (!HoldStandardFile(fd)) (void)SysClose(fd);
  errno = err;
  return moved;
}

}  // namespace

// Goes straight to the table's openat and does not look at the held directory, even for an
// absolute path inside it.
int SysOpenat(int dirfd, const char* path, int flags, mode_t mode) {
  return AboveStandardFiles(
      RetryEintr([&] { return sys.openat(dirfd, path, flags | O_CLOEXEC, mode); }));
}

// The retry is the inner step, so only the final result is checked for a standard number.
int SysOpen(const char* path, int flags, mode_t mode) {
  return AboveStandardFiles(RetryEintr([&] { return sys.open(path, flags | O_CLOEXEC, mode); }));
}

// A close is not retried: after EINTR the descriptor is gone on Linux.
int SysClose(int fd) { return sys.close(fd); }

// A signal that arrives after some bytes have moved gives a short count, not EINTR, so the retry
// never transfers bytes twice. Short counts are left to the callers.
ssize_t SysRead(int fd, void* buf, size_t len) {
  return RetryEintr([&] { return sys.read(fd, buf, len); });
}
ssize_t SysWrite(int fd, const void* buf, size_t len) {
  return RetryEintr([&] { return sys.write(fd, buf, len); });
}
ssize_t SysPread(int fd, void* buf, size_t len, off_t at) {
  return RetryEintr([&] { return sys.pread(fd, buf, len, at); });
}
ssize_t SysPwrite(int fd, const void* buf, size_t len, off_t at) {
  return RetryEintr([&] { return sys.pwrite(fd, buf, len, at); });
}
int SysFstat(int fd, struct stat* st) {
  return RetryEintr([&] { return sys.fstat(fd, st); });
}
int SysFdatasync(int fd) {
  return RetryEintr([&] { return sys.fdatasync(fd); });
}
int SysSyncFileRange(int fd, off_t offset, off_t nbytes, unsigned int flags) {
  return RetryEintr([&] { return sys.sync_file_range(fd, offset, nbytes, flags); });
}
int SysFtruncate(int fd, off_t len) {
  return RetryEintr([&] { return sys.ftruncate(fd, len); });
}
int SysStatvfs(const char* path, struct statvfs* st) {
  return RetryEintr([&] { return sys.statvfs(path, st); });
}

int SysStat(const char* path, struct stat* st) {
  return RetryEintr([&] { return sys.stat(path, st); });
}
int SysLstat(const char* path, struct stat* st) {
  return RetryEintr([&] { return sys.lstat(path, st); });
}
// Loops by itself because opendir reports failure with nullptr, not the -1 that RetryEintr looks
// for.
DIR* SysOpendir(const char* path) {
  for (;;) {
    DIR* d = sys.opendir(path);
    if (d != nullptr || errno != EINTR) return d;
  }
}
dirent* SysReaddir(DIR* dir) {
  // readdir leaves errno alone at the end of the directory, so an old value would make the end
  // look like a failure.
  errno = 0;
  return sys.readdir(dir);
}
int SysClosedir(DIR* dir) { return sys.closedir(dir); }
int SysMkdir(const char* path, mode_t mode) {
  return RetryEintr([&] { return sys.mkdir(path, mode); });
}
int SysFcntl(int fd, int cmd, long arg) {
  return RetryEintr([&] { return sys.fcntl(fd, cmd, arg); });
}
int SysFcntlLock(int fd, int cmd, struct flock* lock) {
  return RetryEintr([&] { return sys.fcntl_lock(fd, cmd, lock); });
}
// A blocking flock waits; a signal that interrupts it is retried like any.
int SysFlock(int fd, int operation) {
  return RetryEintr([&] { return sys.flock(fd, operation); });
}

int SysFsync(int fd) {
  return RetryEintr([&] { return sys.fsync(fd); });
}
int SysFadvise(int fd, off_t at, off_t len, int advice) {
  // posix_fadvise returns its error number and does not set errno; the lines below turn that into
  // the usual -1.
  const int err = sys.fadvise(fd, at, len, advice);
  if (err == 0) return 0;
  errno = err;
  return -1;
}
int SysFchmod(int fd, mode_t mode) {
  return RetryEintr([&] { return sys.fchmod(fd, mode); });
}
int SysUnlink(const char* path) {
  return RetryEintr([&] { return sys.unlink(path); });
}
int SysRmdir(const char* path) {
  return RetryEintr([&] { return sys.rmdir(path); });
}
// Sets no close-on-exec flag. HoldStandardFile relies on that when the pipe lands directly on the
// wanted number: no dup2 follows to clear the flag, and the end must survive an exec.
int SysPipe(int ends[2]) { return sys.pipe(ends); }
// The count returned is the only length: readlinkat writes no final null byte, and a count equal
// to `len` may mean a target cut short.
ssize_t SysReadlinkat(int dirfd, const char* path, char* buf, size_t len) {
  return RetryEintr([&] { return sys.readlinkat(dirfd, path, buf, len); });
}
int SysDup2(int from, int to) {
  return RetryEintr([&] { return sys.dup2(from, to); });
}

int SysSymlink(const char* target, const char* path) {
  return RetryEintr([&] { return sys.symlink(target, path); });
}
char* SysMkdtemp(char* pattern) {
  for (;;) {
    char* made = sys.mkdtemp(pattern);
    if (made != nullptr || errno != EINTR) return made;
  }
}
int SysFstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return sys.fstatat(dirfd, path, st, flags);
}
int SysMkdirat(int dirfd, const char* path, mode_t mode) {
  return RetryEintr([&] { return sys.mkdirat(dirfd, path, mode); });
}
int SysSymlinkat(const char* target, int dirfd, const char* path) {
  return RetryEintr([&] { return sys.symlinkat(target, dirfd, path); });
}
int SysUnlinkat(int dirfd, const char* path, int flags) {
  return RetryEintr([&] { return sys.unlinkat(dirfd, path, flags); });
}
DIR* SysFdopendir(int fd) { return sys.fdopendir(fd); }
int SysFchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) {
  return RetryEintr([&] { return sys.fchownat(dirfd, path, uid, gid, flags); });
}
uid_t SysGeteuid() { return sys.geteuid(); }
pid_t SysGetpid() { return sys.getpid(); }
int SysLinkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  return RetryEintr([&] { return sys.linkat(fromfd, from, tofd, to, flags); });
}
int SysFstatvfs(int fd, struct statvfs* st) {
  return RetryEintr([&] { return sys.fstatvfs(fd, st); });
}
int SysFaccessat(int dirfd, const char* path, int mode, int flags) {
  return RetryEintr([&] { return sys.faccessat(dirfd, path, mode, flags); });
}
gid_t SysGetegid() { return sys.getegid(); }
int SysUserGroups(uid_t uid, gid_t& gid, std::vector<gid_t>& groups) {
  // A first guess; an account in 40 groups takes a second round with room for 40.
  groups.resize(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    const int err = sys.user_groups(uid, &gid, groups.data(), &count);
    // ERANGE alone is not enough to go round again: the account lookup can return it as well, with
    // `count` unchanged, and the loop would then never end.
    if (err == ERANGE && count > static_cast<int>(groups.size())) {
      groups.resize(static_cast<size_t>(count));
      continue;
    }
    // Cuts the list to the groups actually filled in, or empties it on failure so that no padding
    // passes for real groups.
    groups.resize(err == 0 ? static_cast<size_t>(count) : 0);
    return err;
  }
}
int SysSpawn(const ChildStart& start, pid_t* pid) { return sys.spawn(start, pid); }
pid_t SysWaitpid(pid_t pid, int* status, int options) {
  return RetryEintr([&] { return sys.waitpid(pid, status, options); });
}
int SysKill(pid_t pid, int sig) { return sys.kill(pid, sig); }
int SysSigprocmask(int how, const sigset_t* set, sigset_t* old) {
  return sys.sigprocmask(how, set, old);
}
int SysClockGettime(clockid_t clock, timespec* now) { return sys.clock_gettime(clock, now); }
// Passes null for the remainder, so a caller that is interrupted learns that the pause was cut
// short but not by how much.
int SysNanosleep(const timespec* pause) { return sys.nanosleep(pause, nullptr); }
// Close-on-exec is set as the socket is made, leaving no moment in which another thread's child
// could inherit it. Protocol 0 takes the default for the type.
int SysSocket(int domain, int type) { return sys.socket(domain, type | SOCK_CLOEXEC, 0); }
int SysBind(int fd, const sockaddr* address, socklen_t length) {
  return sys.bind(fd, address, length);
}
int SysListen(int fd, int backlog) { return sys.listen(fd, backlog); }
// The peer's address is not asked for. Only EINTR is retried; a non-blocking listener with nobody
// waiting gives -1 with EAGAIN.
int SysAccept(int fd) {
  return RetryEintr([&] { return sys.accept(fd, nullptr, nullptr); });
}
int SysGetsockname(int fd, sockaddr* address, socklen_t* length) {
  return sys.getsockname(fd, address, length);
}
void* SysDlopen(const char* file, int flags) { return sys.dlopen(file, flags); }
void* SysDlsym(void* library, const char* name) { return sys.dlsym(library, name); }
const char* SysDlerror() { return sys.dlerror(); }
int SysFchown(int fd, uid_t owner, gid_t group) {
  return RetryEintr([&] { return sys.fchown(fd, owner, group); });
}
off_t SysLseek(int fd, off_t at, int whence) { return sys.lseek(fd, at, whence); }

bool HoldStandardFile(int fd) {
  int ends[2];
  if (SysPipe(ends) != 0) return false;
  // Standard output gets the write end, so that the console's writes fail as
  // to a reader that has gone. Standard input gets the write end and standard
  // error the read end, wrong way round, so that their use fails as on a
  // closed descriptor (a child writing to standard error is not ended by
  // SIGPIPE).
  const int kept = fd == STDERR_FILENO ? ends[0] : ends[1];
  const int other = fd == STDERR_FILENO ? ends[1] : ends[0];
  // The pipe may already have put the wanted end at `fd`; then there is nothing to move and
  // nothing to close at that number.
  if (kept != fd && SysDup2(kept, fd) != fd) {
    const int err = errno;
    (void)SysClose(kept);
    (void)SysClose(other);
    errno = err;
    return false;
  }
  if (kept != fd) (void)SysClose(kept);
  // With only descriptor 1 free below 3, the pipe may come as 1 and 3. The write end, 3, is copied
  // over 1 and then closed. `other` is still 1, which now names the kept end, so closing it would
  // undo the work.
  if (other != fd) (void)SysClose(other);
  return true;
}

int SysRenameNew(const char* from, const char* to) {
  return RetryEintr([&] { return sys.rename_new(from, to); });
}
int SysAccess(const char* path, int mode) {
  return RetryEintr([&] { return sys.access(path, mode); });
}
ssize_t SysReadlink(const char* path, char* buf, size_t len) {
  return RetryEintr([&] { return sys.readlink(path, buf, len); });
}
char* SysGetcwd(char* buf, size_t len) { return sys.getcwd(buf, len); }
const char* SysGetenv(const char* name) { return sys.getenv(name); }
int SysIsatty(int fd) { return sys.isatty(fd); }
int SysTcgetattr(int fd, termios* mode) {
  return RetryEintr([&] { return sys.tcgetattr(fd, mode); });
}
int SysTcsetattr(int fd, int when, const termios* mode) {
  return RetryEintr([&] { return sys.tcsetattr(fd, when, mode); });
}
int SysPoll(pollfd* fds, nfds_t count, int timeout_ms) { return sys.poll(fds, count, timeout_ms); }

int SysGetrlimit(int resource, struct rlimit* limit) { return sys.getrlimit(resource, limit); }

bool WaitUntilReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = SysPoll(&p, 1, -1);
    // poll also reports errors and hang-ups that were not asked for, so true means only that the
    // next call will not wait; that call then finds the error. The timeout of -1 waits without
    // limit.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

ssize_t ReadFully(int fd, void* buf, size_t len, off_t at) {
  auto* bytes = static_cast<char*>(buf);
  size_t have = 0;
  while (have < len) {
    // A negative `at` reads from the file's own position, which moves by itself; otherwise the
    // offset has to be advanced by what has already come.
    const ssize_t n = at < 0
                          ? SysRead(fd, bytes + have, len - have)
                          : SysPread(fd, bytes + have, len - have, at + static_cast<off_t>(have));
    // If the wait fails, control falls through to the next line and errno is the one poll set, not
    // EAGAIN.
    if (n < 0 && errno == EAGAIN && WaitUntilReady(fd, POLLIN)) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(have);
}

Code ReadWhole(int fd, std::string& bytes, size_t limit, off_t from) {
  char buf[4096];
  // What `bytes` holds on entry counts towards `limit`, and new data is appended after it.
  for (off_t at = from; bytes.size() < limit;) {
    // With an empty string and a limit of 5000, the rounds ask for 4096 and then 904 bytes.
    const size_t want = std::min(sizeof buf, limit - bytes.size());
    const ssize_t n = ReadFully(fd, buf, want, at);
    // The chunks appended by earlier rounds stay in `bytes`.
    if (n < 0) return CodeFromErrno(errno);
    bytes.append(buf, static_cast<size_t>(n));
    // ReadFully comes back short only at the end of the file, so this saves a further read. A file
    // of exactly 4096 bytes needs a second round, which gets 0.
    if (static_cast<size_t>(n) < want) break;
    // A negative offset must stay as it is, since it selects reading from the file's position.
    if (at >= 0) at += n;
  }
  return kOk;
}

Code WriteWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = SysWrite(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EAGAIN && WaitUntilReady(fd, POLLOUT)) continue;
    if (n < 0) return CodeFromErrno(errno);
    // Without this, a write that keeps accepting nothing would loop for ever.
    if (n == 0) return kShortWrite;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return kOk;
}

Code WriteWholeAt(int fd, std::string_view bytes, off_t at, size_t& stored) {
  // Cleared first, so the count is valid on every way out; after a failure, `at` plus `stored` is
  // the first byte not written.
  stored = 0;
  while (stored < bytes.size()) {
    const ssize_t n = SysPwrite(fd, bytes.data() + stored, bytes.size() - stored,
                                at + static_cast<off_t>(stored));
    if (n < 0 && errno == EAGAIN && WaitUntilReady(fd, POLLOUT)) continue;
    if (n < 0) return CodeFromErrno(errno);
    if (n == 0) return kShortWrite;
    stored += static_cast<size_t>(n);
  }
  return kOk;
}

// The default offset of 0 reads by pread, so a pipe opens but its read fails and gives an empty
// string. Only a failed open gives nullopt; an empty string can mean an empty file or a first read
// that failed.
std::optional<std::string> ReadFile(const std::string& path, size_t limit, off_t from) {
  const int fd = SysOpen(path.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  (void)ReadWhole(fd, bytes, limit, from);  // a read cut short keeps what came
  (void)SysClose(fd);
  return bytes;
}

}  // namespace dos
