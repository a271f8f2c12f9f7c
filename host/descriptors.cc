/*
 * Keeps each descriptor with one holder, where -1 means none is held, and counts free descriptors
 * by probing each number.
 */
#include "host/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>

#include "dos/sys.h"

namespace host {

using dos::Code;
using dos::CodeFromErrno;
using dos::kOk;

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Moving onto itself must not close the descriptor it is to keep.
  if (this != &other) {
    if (fd_ >= 0) (void)dos::SysClose(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) (void)dos::SysClose(fd_);
}

int FileDescriptor::Release() {
  const int f = fd_;
  fd_ = -1;
  return f;
}

Code FileDescriptor::Close() {
  const int f = fd_;
  // Cleared before the close, so that the destructor never closes the number again, even after a
  // failure.
  fd_ = -1;
  return dos::SysClose(f) == 0 ? Code{kOk} : CodeFromErrno(errno);
}

std::optional<DescriptorRoom> FreeDescriptors(int enough) {
  struct rlimit limit;
  if (dos::SysGetrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  DescriptorRoom room;
  // No limit counts as 2^30, which still fits the int passed below.
  const rlim_t highest = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 30 : limit.rlim_cur;
  room.limit = static_cast<long>(highest);
  // An open returns the lowest free descriptor, so what counts is how many
  // below the limit are free, whatever their numbers.
  for (rlim_t fd = 3; fd < highest && room.free < enough; ++fd) {
    if (dos::SysFcntl(static_cast<int>(fd), F_GETFD) == -1 && errno == EBADF) ++room.free;
  }
  return room;
}

}  // namespace host
