#include "dos/sys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dos {

namespace {

int HostOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int HostStatvfs(const char* path, struct statvfs* st) { return ::statvfs(path, st); }

template <typename F>
auto RetryEintr(F call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

}  // namespace

const Syscalls kHostSyscalls = {
    HostOpen, ::close, ::read, ::write, ::pread, ::pwrite,
    ::fstat, ::fdatasync, ::ftruncate, HostStatvfs,
};

Syscalls sys = kHostSyscalls;

int SysOpen(const char* path, int flags, mode_t mode) {
  return RetryEintr([&] { return sys.open(path, flags | O_CLOEXEC, mode); });
}

// A close is not retried: after EINTR the descriptor is gone on Linux.
int SysClose(int fd) { return sys.close(fd); }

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
int SysFtruncate(int fd, off_t len) {
  return RetryEintr([&] { return sys.ftruncate(fd, len); });
}
int SysStatvfs(const char* path, struct statvfs* st) {
  return RetryEintr([&] { return sys.statvfs(path, st); });
}

}  // namespace dos
