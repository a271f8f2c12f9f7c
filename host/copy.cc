/*
 * Creates, copies, flushes, links and removes files relative to one open directory descriptor, and
 * builds and reads the temporary names that tie files to a run. Directory::Open sets fd_, which
 * the other members work through, so it has to succeed first. CopyToNewFile and WriteNewFile both
 * end in FinishNewFile, which either reports the new file's Identity or removes its entry. Flush
 * takes that Identity back to make sure the name still leads to the same file. MakeDirectory lists
 * the directories it created, and RemoveMade undoes such a list from the innermost outwards.
 */
#include "host/copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "dos/files.h"
#include "dos/names.h"
#include "dos/sys.h"
#include "host/stream.h"

namespace host {

using dos::Code;
using dos::CodeFromErrno;
using dos::kOk;
using dos::kPathNotFound;
using dos::RefusalOf;
using dos::SysClose;
using dos::SysFchmod;
using dos::SysFcntl;
using dos::SysFdatasync;
using dos::SysFlock;
using dos::SysFstat;
using dos::SysFstatvfs;
using dos::SysFsync;
using dos::SysMkdir;
using dos::SysOpen;
using dos::SysOpenat;
using dos::SysStat;

namespace {

constexpr const char* kTemporaryMark = ".tvxconv-";
constexpr const char* kTemporaryEnd = ".part";

// Owns one descriptor and closes it on every return path. In a `return CodeFromErrno(errno)` the
// code is computed before this destructor runs, so the close cannot disturb errno.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) (void)SysClose(fd);
  }
};

// An inode number is unique only within its file system, so the device has to go with it.
Identity IdOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string CodeText(Code code) { return "code " + std::to_string(dos::Number(code)); }

// O_NONBLOCK keeps a FIFO in a file's place from stalling the open; `blocking`
// takes it off again for the reads of the regular file it turned out to be.
Code OpenForReading(std::string_view name, Descriptor& d, bool blocking) {
  d.fd = dos::OpenFollowingOwnedLinks(std::string(name), O_RDONLY | O_NONBLOCK);
  if (d.fd < 0) return CodeFromErrno(errno);
  // Asked of the open descriptor, not of the name, so a name swapped after the open cannot change
  // the answer.
  if (Code code = RefusalOf(d.fd, false); code != kOk || !blocking) return code;
  // F_SETFL replaces the whole set of status flags; they are read first so that only O_NONBLOCK is
  // dropped.
  const int status = SysFcntl(d.fd, F_GETFL);
  if (status == -1 || SysFcntl(d.fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return CodeFromErrno(errno);
  }
  return kOk;
}

// Ends the writing of a new file: closed when all went well, removed again
// otherwise, so that no partial file stays under its name. `id` gets the
// identity of the file written, for its flush and the names it gets later.
Code FinishNewFile(Descriptor& d, int dirfd, const std::string& name, Code code, Identity& id) {
  struct stat st;
  if (code == kOk && SysFstat(d.fd, &st) != 0) code = CodeFromErrno(errno);
  if (code == kOk) id = IdOf(st);
  const int fd = d.fd;
  // Taken out of the Descriptor before the close, or its destructor would close the same number a
  // second time.
  d.fd = -1;
  // A close can report a write error that came late, so it counts as a failure of the file; an
  // earlier code is kept.
  if (SysClose(fd) != 0 && code == kOk) code = CodeFromErrno(errno);
  if (code != kOk) (void)dos::SysUnlinkat(dirfd, name.c_str(), 0);
  return code;
}

}  // namespace

Code MakeDirectory(std::string_view path, std::vector<std::string>& made) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Each missing directory on the way, as mkdir -p makes them.
  std::string step;
  // For "/a/b", with the parts "a" and "b", `step` becomes "/a" and then "/a/b"; for "a/b" it
  // becomes "a" and then "a/b".
  for (std::string_view part : dos::PathParts(p)) {
    if (!step.empty() || p.front() == '/') step += '/';
    step += part;
    if (SysMkdir(step.c_str(), 0755) == 0) {
      made.push_back(step);
    } else if (errno != EEXIST) {
      // `made` keeps what was created before the failure, so the caller can still undo it.
      return CodeFromErrno(errno);
    }
  }
  struct stat st;
  if (SysStat(p.c_str(), &st) != 0) return CodeFromErrno(errno);
  // EEXIST above is also what a plain file of that name gives, so the type is settled here. A link
  // to a directory passes, as stat follows it.
  return S_ISDIR(st.st_mode) ? kOk : kPathNotFound;
}

Code SyncDirectory(std::string_view path) {
  Descriptor d;
  d.fd = SysOpen(std::string(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (d.fd < 0 || SysFsync(d.fd) != 0) return CodeFromErrno(errno);
  return kOk;
}

std::int64_t FileBytes(std::string_view path) {
  struct stat st;
  if (SysStat(std::string(path).c_str(), &st) != 0) return -1;
  return st.st_size;
}

Code FileDigest(std::string_view path, std::string& digest, std::int64_t& bytes) {
  digest.clear();
  bytes = 0;
  Descriptor d;
  if (Code code = OpenForReading(path, d, true); code != kOk) return code;
  return HashStream(d.fd, digest, bytes);
}

Directory::~Directory() {
  if (fd_ >= 0) (void)SysClose(fd_);
}

Code Directory::Open(std::string_view path) {
  std::string p(path);
  // A final "/" would have a link there followed, whoever owns it.
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  fd_ = SysOpen(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd_ < 0 && errno == ENOTDIR) {
    // Perhaps a link, which O_DIRECTORY refuses before the rule for links is
    // asked; nothing else that is no directory is opened.
    struct stat entry;
    if (dos::SysLstat(p.c_str(), &entry) != 0) return CodeFromErrno(errno);
    if (!S_ISLNK(entry.st_mode)) return kPathNotFound;
    fd_ = dos::OpenFollowingOwnedLinks(p, O_RDONLY | O_NONBLOCK);
  }
  if (fd_ < 0) return CodeFromErrno(errno);
  struct stat st;
  if (SysFstat(fd_, &st) != 0) return CodeFromErrno(errno);
  return S_ISDIR(st.st_mode) ? Code{kOk} : kPathNotFound;
}

Code Directory::Lock(bool& taken) const {
  // The lock belongs to this open of the directory; closing another descriptor opened on it, as
  // Names() does, leaves it held.
  taken = SysFlock(fd_, LOCK_EX | LOCK_NB) == 0;
  // A lock held elsewhere is no error: the result is kOk with `taken` false, so callers must look
  // at both.
  if (taken || errno == EWOULDBLOCK) return kOk;
  return CodeFromErrno(errno);
}

std::string Directory::OpenToOthers() const {
  struct stat st;
  if (SysFstat(fd_, &st) != 0)
    return "it cannot be looked at (" + CodeText(CodeFromErrno(errno)) + ")";
  // The owner matters whatever the mode says, since an owner can change the mode at will.
  if (st.st_uid != 0 && st.st_uid != dos::SysGeteuid()) {
    return "it is owned by user " + std::to_string(st.st_uid);
  }
  // A group other than the run's own may hold other users.
  if ((st.st_mode & S_IWOTH) != 0 ||
      ((st.st_mode & S_IWGRP) != 0 && st.st_gid != dos::SysGetegid())) {
    // Four octal digits and the terminator fit. The sticky bit is shown but earns no exception: a
    // directory of mode 1777 is refused.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("other users can write it (mode ") + mode + ", group " +
           std::to_string(st.st_gid) + ")";
  }
  return "";
}

bool Directory::Writable() const {
  struct statvfs fs;
  if (SysFstatvfs(fd_, &fs) != 0 || (fs.f_flag & ST_RDONLY)) return false;
  // Adding an entry takes search permission as well as write permission.
  return dos::SysFaccessat(fd_, ".", W_OK | X_OK, 0) == 0;
}

std::int64_t Directory::FreeBytes() const {
  struct statvfs st;
  if (SysFstatvfs(fd_, &st) != 0) return -1;
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // give 4,096,000 bytes.
  const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) *
                                   static_cast<unsigned long long>(st.f_frsize);
  // Capped so that a huge value cannot turn negative in the cast and pass for the -1 of a failure.
  return bytes > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(bytes);
}

Code Directory::LiesInside(std::string_view top, bool& inside) const {
  inside = false;
  struct stat goal;
  if (SysStat(std::string(top).c_str(), &goal) != 0) return CodeFromErrno(errno);
  // Up by "..", which the kernel takes from where the directory really is,
  // across mount points, until the root is its own parent.
  Descriptor here;
  // O_PATH is enough for fstat and for opening "..", and needs no read permission on the
  // directories climbed.
  here.fd = SysOpenat(fd_, ".", O_PATH | O_DIRECTORY);
  if (here.fd < 0) return CodeFromErrno(errno);
  struct stat at;
  if (SysFstat(here.fd, &at) != 0) return CodeFromErrno(errno);
  for (;;) {
    // Compared before the first step up, so the directory counts as inside when it is `top`
    // itself.
    if (at.st_dev == goal.st_dev && at.st_ino == goal.st_ino) {
      inside = true;
      return kOk;
    }
    Descriptor up;
    up.fd = SysOpenat(here.fd, "..", O_PATH | O_DIRECTORY);
    if (up.fd < 0) return CodeFromErrno(errno);
    struct stat above;
    if (SysFstat(up.fd, &above) != 0) return CodeFromErrno(errno);
    if (above.st_dev == at.st_dev && above.st_ino == at.st_ino) return kOk;
    // `here` moves up one level, and `up` closes the level just left when it goes out of scope.
    std::swap(here.fd, up.fd);
    at = above;
  }
}

Code Directory::Names(std::vector<std::string>& names) const {
  names.clear();
  // A descriptor of its own, so that each listing starts at the first entry.
  const int fd = SysOpenat(fd_, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return CodeFromErrno(errno);
  DIR* d = dos::SysFdopendir(fd);
  if (d == nullptr) {
    // Taken before the close, which may change errno. The descriptor is still ours here; once
    // SysFdopendir succeeds, SysClosedir closes it.
    const Code code = CodeFromErrno(errno);
    (void)SysClose(fd);
    return code;
  }
  Code code = kOk;
  for (;;) {
    const dirent* e = dos::SysReaddir(d);
    if (e == nullptr) {
      code = CodeFromErrno(errno);
      break;
    }
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  (void)dos::SysClosedir(d);
  return code;
}

Code Directory::CopyToNewFile(std::string_view from, std::string_view name, std::string& source,
                              std::string& back, Identity& id, std::int64_t& bytes) const {
  source.clear();
  back.clear();
  bytes = 0;
  Descriptor src;
  if (Code code = OpenForReading(from, src, true); code != kOk) return code;
  struct stat st;
  if (SysFstat(src.fd, &st) != 0) return CodeFromErrno(errno);
  const std::string target(name);
  Descriptor dst;
  // Read and write: each block is read back as it reaches the disk.
  dst.fd = SysOpenat(fd_, target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  // Returns without FinishNewFile: nothing was created, and an entry already at that name belongs
  // to someone else and must not be removed.
  if (dst.fd < 0) return CodeFromErrno(errno);
  // Nobody but the run's user may change a copy once it is verified.
  Code code = SysFchmod(dst.fd, st.st_mode & 0755) == 0
                  ? WriteVerified(src.fd, dst.fd, &source, back, bytes)
                  : CodeFromErrno(errno);
  return FinishNewFile(dst, fd_, target, code, id);
}

Code Directory::WriteNewFile(std::string_view name, std::string_view text, Identity& id) const {
  const std::string target(name);
  Descriptor d;
  d.fd = SysOpenat(fd_, target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  if (d.fd < 0) return CodeFromErrno(errno);
  return FinishNewFile(d, fd_, target, dos::WriteWhole(d.fd, text), id);
}

Code Directory::Flush(std::string_view name, const Identity& id) const {
  Descriptor d;
  // The name may have been replaced since the writing: O_NOFOLLOW refuses a link and O_NONBLOCK
  // keeps a FIFO from stalling the open, before the identity is compared.
  d.fd = SysOpenat(fd_, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (d.fd < 0) return CodeFromErrno(errno);
  struct stat st;
  if (SysFstat(d.fd, &st) != 0) return CodeFromErrno(errno);
  if (!(IdOf(st) == id)) return dos::kAccessDenied;  // not the file written
  return SysFdatasync(d.fd) == 0 ? Code{kOk} : CodeFromErrno(errno);
}

Code Directory::LinkNew(std::string_view from, std::string_view to) const {
  // A hard link fails if `to` exists, where a rename would replace it. Both names then lead to the
  // same file with the same Identity, and `from` stays until it is removed.
  return dos::SysLinkat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str(), 0) == 0
             ? Code{kOk}
             : CodeFromErrno(errno);
}

Code Directory::EntryId(std::string_view name, Identity& id) const {
  struct stat st;
  if (dos::SysFstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return CodeFromErrno(errno);
  }
  id = IdOf(st);
  return kOk;
}

Code Directory::Remove(std::string_view name) const {
  // Without AT_REMOVEDIR this refuses directories. Only the name goes; a file that LinkNew gave
  // another name keeps its data.
  return dos::SysUnlinkat(fd_, std::string(name).c_str(), 0) == 0 ? Code{kOk}
                                                                  : CodeFromErrno(errno);
}

Code Directory::Sync() const { return SysFsync(fd_) == 0 ? Code{kOk} : CodeFromErrno(errno); }

Code Directory::SyncParents(size_t levels, size_t& failed) const {
  failed = 0;
  if (levels == 0) return kOk;
  Descriptor here;
  here.fd = SysOpenat(fd_, ".", O_PATH | O_DIRECTORY);
  if (here.fd < 0) return CodeFromErrno(errno);
  // With `levels` 2, a failure at the parent leaves `failed` at 0 and one at the grandparent
  // leaves it at 1; after success it equals `levels`.
  for (failed = 0; failed < levels; ++failed) {
    Descriptor up;
    // Opened for reading, unlike the starting point, because fsync does not work on an O_PATH
    // descriptor.
    up.fd = SysOpenat(here.fd, "..", O_RDONLY | O_DIRECTORY);
    if (up.fd < 0 || SysFsync(up.fd) != 0) return CodeFromErrno(errno);
    std::swap(here.fd, up.fd);
  }
  return kOk;
}

void Directory::RemoveMade(const std::vector<std::string>& made) const {
  Descriptor here;
  here.fd = SysOpenat(fd_, ".", O_PATH | O_DIRECTORY);
  // For `made` of "/a" and "/a/b", the first round removes "b" through "/a" and the second removes
  // "a" through "/". The climb goes by "..", so the list must end with this directory.
  for (auto d = made.rbegin(); d != made.rend() && here.fd >= 0; ++d) {
    Descriptor up;
    up.fd = SysOpenat(here.fd, "..", O_PATH | O_DIRECTORY);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
    const std::string name = d->substr(d->rfind('/') + 1);
    struct stat self;
    struct stat named;
    if (up.fd < 0 || SysFstat(here.fd, &self) != 0 ||
        dos::SysFstatat(up.fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !(IdOf(self) == IdOf(named)) || dos::SysUnlinkat(up.fd, name.c_str(), AT_REMOVEDIR) != 0) {
      return;  // not the directory made, or not empty: it stays, and those above it
    }
    std::swap(here.fd, up.fd);
  }
}

std::string TemporaryName(std::string_view name, std::string_view run) {
  return "." + std::string(name) + kTemporaryMark + std::string(run) + kTemporaryEnd;
}

std::string RunTag() {
  timespec now{};
  (void)dos::SysClockGettime(CLOCK_REALTIME, &now);
  char tag[64];
  // Pid 1234 at 255 s and 1,000,000 ns gives "1234-ff003e8". Microseconds reach at most 999,999,
  // which is f423f, so the five padded digits keep them apart from the seconds.
  std::snprintf(tag, sizeof tag, "%d-%lx%05lx", static_cast<int>(dos::SysGetpid()),
                static_cast<unsigned long>(now.tv_sec),
                static_cast<unsigned long>(now.tv_nsec / 1000));
  return tag;
}

// The reverse of TemporaryName: ".a.tvxconv-7-ff003e8.part" gives the name "a", the run
// "7-ff003e8" and the pid 7. The outputs may be partly set when the result is false, so use them
// only after true.
bool ReadTemporaryName(std::string_view entry, std::string& name, std::string& run, int& pid) {
  const std::string_view mark = kTemporaryMark;
  const std::string_view end = kTemporaryEnd;
  // The length is checked first, which makes entry[0] valid and keeps the mark and the end from
  // overlapping.
  if (entry.size() < 1 + mark.size() + end.size() || entry[0] != '.' ||
      entry.substr(entry.size() - end.size()) != end) {
    return false;
  }
  entry.remove_prefix(1);
  entry.remove_suffix(end.size());
  // The last mark is the one TemporaryName added, so a real name that contains the mark itself
  // comes back whole.
  const size_t at = entry.rfind(mark);
  if (at == std::string_view::npos || at == 0) return false;
  name = std::string(entry.substr(0, at));
  run = std::string(entry.substr(at + mark.size()));
  const size_t dash = run.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == run.size()) return false;
  pid = 0;
  for (size_t i = 0; i < dash; ++i) {
    // Checked before the digit is added: at most 99,999,999 is multiplied by ten, so the result
    // stays within 999,999,999 and cannot overflow an int.
    if (run[i] < '0' || run[i] > '9' || pid > 99'999'999) return false;
    pid = pid * 10 + (run[i] - '0');
  }
  // Zero must not get through, as kill would take it for the caller's own process group and not
  // for one process.
  return pid > 0;
}

bool RunIsOver(int pid) {
  if (pid == static_cast<int>(dos::SysGetpid())) return true;
  // Signal 0 only asks whether the process exists. EPERM means it does, under another user, so
  // only ESRCH counts as over; a pid since reused by another process reads as still running.
  return dos::SysKill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace host
