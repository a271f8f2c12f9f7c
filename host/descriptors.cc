#include "host/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <cerrno>

#include "dos/sys.h"

namespace host {

std::optional<DescriptorRoom> FreeDescriptors(int enough) {
  struct rlimit limit;
  if (dos::SysGetrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  DescriptorRoom room;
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
