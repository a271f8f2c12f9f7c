#include "host/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "dos/files.h"
#include "dos/names.h"
#include "dos/sys.h"
#include "host/stream.h"

namespace host {

using dos::CodeFromErrno;
using dos::kOk;
using dos::kPathNotFound;
using dos::RefusalOf;
using dos::SysAccess;
using dos::SysFadvise;
using dos::SysFchmod;
using dos::SysFcntl;
using dos::SysFdatasync;
using dos::SysFstat;
using dos::SysFsync;
using dos::SysMkdir;
using dos::SysOpen;
using dos::SysRmdir;
using dos::SysUnlink;

using dos::Code;
using dos::SysClose;
using dos::SysRead;
using dos::SysStat;
using dos::SysStatvfs;

namespace {

constexpr size_t kChunk = 1u << 20;

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) (void)SysClose(fd);
  }
};

// O_NONBLOCK keeps a FIFO in a file's place from stalling the open; `blocking`
// takes it off again for the reads of the regular file it turned out to be.
Code OpenForReading(std::string_view name, Descriptor& d, bool blocking) {
  d.fd = dos::OpenFollowingOwnedLinks(std::string(name), O_RDONLY | O_NONBLOCK);
  if (d.fd < 0) return CodeFromErrno(errno);
  if (Code code = RefusalOf(d.fd, false); code != kOk || !blocking) return code;
  const int status = SysFcntl(d.fd, F_GETFL);
  if (status == -1 || SysFcntl(d.fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return CodeFromErrno(errno);
  }
  return kOk;
}

// Ends the writing of a new file: flushed and closed when all went well,
// removed again otherwise, so that no partial file stays under its name.
Code FinishNewFile(Descriptor& d, const std::string& name, Code code) {
  if (code == kOk && SysFdatasync(d.fd) != 0) code = CodeFromErrno(errno);
  const int fd = d.fd;
  d.fd = -1;
  if (SysClose(fd) != 0 && code == kOk) code = CodeFromErrno(errno);
  if (code != kOk) (void)SysUnlink(name.c_str());
  return code;
}

}  // namespace

Code MakeDirectory(std::string_view path, std::vector<std::string>& made) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Each missing directory on the way, as mkdir -p makes them.
  std::string step;
  for (std::string_view part : dos::PathParts(p)) {
    if (!step.empty() || p.front() == '/') step += '/';
    step += part;
    if (SysMkdir(step.c_str(), 0755) == 0) {
      made.push_back(step);
    } else if (errno != EEXIST) {
      return CodeFromErrno(errno);
    }
  }
  struct stat st;
  if (SysStat(p.c_str(), &st) != 0) return CodeFromErrno(errno);
  return S_ISDIR(st.st_mode) ? kOk : kPathNotFound;
}

Code RemoveDirectory(std::string_view path) {
  return SysRmdir(std::string(path).c_str()) == 0 ? Code{kOk} : CodeFromErrno(errno);
}

Code RemoveFile(std::string_view path) {
  return SysUnlink(std::string(path).c_str()) == 0 ? Code{kOk} : CodeFromErrno(errno);
}

Code SyncDirectory(std::string_view path) {
  Descriptor d;
  d.fd = SysOpen(std::string(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (d.fd < 0 || SysFsync(d.fd) != 0) return CodeFromErrno(errno);
  return kOk;
}

bool DirectoryWritable(std::string_view path) {
  const std::string p(path);
  struct statvfs fs;
  if (SysStatvfs(p.c_str(), &fs) != 0 || (fs.f_flag & ST_RDONLY)) return false;
  return SysAccess(p.c_str(), W_OK | X_OK) == 0;
}

std::int64_t FileBytes(std::string_view path) {
  struct stat st;
  if (SysStat(std::string(path).c_str(), &st) != 0) return -1;
  return st.st_size;
}

Code RenameNew(std::string_view from, std::string_view to) {
  return dos::SysRenameNew(std::string(from).c_str(), std::string(to).c_str()) == 0
             ? Code{kOk}
             : CodeFromErrno(errno);
}

Code LiesInside(std::string_view dir, std::string_view top, bool& inside) {
  inside = false;
  struct stat goal;
  if (SysStat(std::string(top).c_str(), &goal) != 0) return CodeFromErrno(errno);
  // Up by "..", which the kernel takes from where each link led, across
  // mount points, until the root is its own parent.
  std::string step(dir);
  if (step.empty() || step.back() != '/') step += '/';
  struct stat here;
  if (SysStat(step.c_str(), &here) != 0) return CodeFromErrno(errno);
  for (;;) {
    if (here.st_dev == goal.st_dev && here.st_ino == goal.st_ino) {
      inside = true;
      return kOk;
    }
    step += "../";
    struct stat up;
    if (SysStat(step.c_str(), &up) != 0) return CodeFromErrno(errno);
    if (up.st_dev == here.st_dev && up.st_ino == here.st_ino) return kOk;
    here = up;
  }
}

Code CopyToNewFile(std::string_view from, std::string_view to, std::string& source,
                   std::string& back) {
  source.clear();
  back.clear();
  Descriptor src;
  if (Code code = OpenForReading(from, src, true); code != kOk) return code;
  struct stat st;
  if (SysFstat(src.fd, &st) != 0) return CodeFromErrno(errno);
  const std::string target(to);
  Descriptor dst;
  // Read and write: each block is read back as it reaches the disk.
  dst.fd = SysOpen(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (dst.fd < 0) return CodeFromErrno(errno);
  std::int64_t bytes = 0;
  Code code = SysFchmod(dst.fd, st.st_mode & 0777) == 0
                  ? WriteVerified(src.fd, dst.fd, &source, back, bytes)
                  : CodeFromErrno(errno);
  return FinishNewFile(dst, target, code);
}

Code FileDigest(std::string_view path, std::string& digest, std::int64_t& bytes) {
  digest.clear();
  bytes = 0;
  Descriptor d;
  if (Code code = OpenForReading(path, d, true); code != kOk) return code;
  return HashStream(d.fd, digest, bytes);
}

Code WriteNewFile(std::string_view path, std::string_view text) {
  const std::string name(path);
  Descriptor d;
  d.fd = SysOpen(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (d.fd < 0) return CodeFromErrno(errno);
  Code code = dos::WriteWhole(d.fd, text);
  return FinishNewFile(d, name, code);
}

}  // namespace host
