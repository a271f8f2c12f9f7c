#include "dos/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "dos/exists.h"
#include "dos/names.h"
#include "dos/sys.h"

namespace dos {

namespace {

Code LastError() { return CodeFromErrno(errno); }

// Linux says ENOENT both for a missing file and for a missing directory on
// its path; DOS tells them apart as 2 and 3. An entry that is there but is
// no regular file (a socket, a device without its driver) is refused as
// every such entry is, whatever the open said.
Code OpenError(const std::string& path) {
  const int err = errno;
  struct stat st;
  if (SysStat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return kAccessDenied;
  if (err == ENOENT && EntryStatus(path) == kPathNotFound) return kPathNotFound;
  return CodeFromErrno(err);
}

// Another process holds a write lock (record lock or flock) on the file.
bool WriteLockedElsewhere(int fd) {
  struct flock probe;
  std::memset(&probe, 0, sizeof probe);
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  // A probe the host cannot answer (no lock service) finds no record lock,
  // as a DOS without file sharing lets every open through.
  if (SysFcntlLock(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) return true;
  // flock is not seen by F_OFD_GETLK. A shared flock taken without waiting
  // fails only while another holds LOCK_EX; it is dropped at once, so no
  // lock is held across a read. A probe that cannot be asked finds none.
  if (SysFlock(fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  (void)SysFlock(fd, LOCK_UN);
  return false;
}

Code OpenChecked(std::string_view name, int flags, int& fd_out) {
  const std::string path(name);
  // O_NONBLOCK: a FIFO must not hang the open; it is refused just below.
  int fd = OpenFollowingOwnedLinks(path, flags | O_NONBLOCK);
  if (fd < 0) return OpenError(path);
  if (Code refusal = RefusalOf(fd, (flags & O_ACCMODE) != O_RDONLY); refusal != kOk) {
    (void)SysClose(fd);
    return refusal;
  }
  const int status = SysFcntl(fd, F_GETFL);
  if (status == -1 || SysFcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    const Code code = LastError();
    (void)SysClose(fd);
    return code;
  }
  fd_out = fd;
  return kOk;
}

// The kernel's own bound on the links of one lookup.
constexpr size_t kMostLinks = 40;

// The entry the link at `link` names, as the kernel reads it: relative to
// the link's directory.
std::string Beside(const std::string& link, const std::string& target) {
  if (!target.empty() && target[0] == '/') return target;
  const size_t slash = link.rfind('/');
  return (slash == std::string::npos ? std::string() : link.substr(0, slash + 1)) + target;
}

// Fails the call with errno `err`, closing `fd` first.
int FailClosing(int fd, int err) {
  (void)SysClose(fd);
  errno = err;
  return -1;
}

// Opens the file that a chain of links (owned by link_owners) has led to at
// `at`. It is looked at without being opened first, so that no device or
// FIFO is opened for a link that may not lead to it, and the open must find
// the same file.
int OpenAtEndOfLinks(const std::string& at, int entry, const struct stat& seen, int flags,
                     mode_t mode, const std::vector<uid_t>& link_owners) {
  for (const uid_t owner : link_owners) {
    if (owner != 0 && owner != seen.st_uid) return FailClosing(entry, EACCES);
  }
  (void)SysClose(entry);
  const int fd = SysOpen(at.c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) return -1;
  struct stat st;
  if (SysFstat(fd, &st) != 0) return FailClosing(fd, errno);
  // Replaced meanwhile: what was looked at is not what was opened.
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) return FailClosing(fd, EACCES);
  return fd;
}

// Where the text of a DOS text file ends: before the Ctrl-Z bytes that end
// the file, read back from its end a block at a time.
Code EndOfText(int fd, off_t& end) {
  struct stat st;
  if (SysFstat(fd, &st) != 0) return LastError();
  end = st.st_size;
  constexpr off_t kBlock = 128;
  char block[kBlock];
  while (end > 0) {
    const off_t start = end > kBlock ? end - kBlock : 0;
    const ssize_t n = SysPread(fd, block, static_cast<size_t>(end - start), start);
    if (n < 0) return LastError();
    if (n != end - start) {  // cut meanwhile: look again at its new end
      end = start + n;
      continue;
    }
    for (off_t i = n; i > 0; --i) {
      if (block[i - 1] != 0x1A) {
        end = start + i;
        return kOk;
      }
    }
    end = start;
  }
  return kOk;
}

}  // namespace

int OpenFollowingOwnedLinks(const std::string& path, int flags, mode_t mode) {
  // O_NOFOLLOW says ELOOP for a link at the last component.
  const int fd = SysOpen(path.c_str(), flags | O_NOFOLLOW, mode);
  if (fd >= 0 || errno != ELOOP) return fd;
  std::string at = path;
  std::vector<uid_t> link_owners;
  for (;;) {
    // Each entry is held open (O_PATH, which opens nothing) while its owner,
    // and a link's text, are read: both come from the same entry even if
    // the name is replaced meanwhile.
    const int entry = SysOpen(at.c_str(), O_PATH | O_NOFOLLOW);
    if (entry < 0) return -1;
    struct stat st;
    if (SysFstat(entry, &st) != 0) return FailClosing(entry, errno);
    if (!S_ISLNK(st.st_mode)) {
      // Not a link at the name itself: a loop among the path's directories.
      if (link_owners.empty()) return FailClosing(entry, ELOOP);
      return OpenAtEndOfLinks(at, entry, st, flags, mode, link_owners);
    }
    if (link_owners.size() == kMostLinks) return FailClosing(entry, ELOOP);
    char target[PATH_MAX];
    const ssize_t n = SysReadlinkat(entry, "", target, sizeof target);
    if (n < 0) return FailClosing(entry, errno);
    if (static_cast<size_t>(n) == sizeof target) return FailClosing(entry, ENAMETOOLONG);
    (void)SysClose(entry);
    link_owners.push_back(st.st_uid);
    at = Beside(at, std::string(target, static_cast<size_t>(n)));
    // A link is followed to a file that is there, never to make one.
    flags &= ~O_CREAT;
  }
}

namespace {

int ResolveOwnedLinks(int at, std::string_view path, size_t& links);

// The entry `part` of the directory `at`, a link followed under the rule;
// an O_PATH descriptor of what it leads to.
int StepOwnedLinks(int at, std::string_view part, size_t& links) {
  const int entry = SysOpenat(at, std::string(part).c_str(), O_PATH | O_NOFOLLOW);
  if (entry < 0) return -1;
  struct stat link;
  if (SysFstat(entry, &link) != 0) return FailClosing(entry, errno);
  if (!S_ISLNK(link.st_mode)) return entry;
  if (++links > kMostLinks) return FailClosing(entry, ELOOP);
  char target[PATH_MAX];
  const ssize_t n = SysReadlinkat(entry, "", target, sizeof target);
  if (n < 0) return FailClosing(entry, errno);
  if (static_cast<size_t>(n) == sizeof target) return FailClosing(entry, ENAMETOOLONG);
  (void)SysClose(entry);
  const int to = ResolveOwnedLinks(at, std::string_view(target, static_cast<size_t>(n)), links);
  if (to < 0) return -1;
  struct stat end;
  if (SysFstat(to, &end) != 0) return FailClosing(to, errno);
  if (link.st_uid != 0 && link.st_uid != end.st_uid) return FailClosing(to, EACCES);
  return to;
}

// `path` from the directory `at` (from "/" when it is absolute), one entry
// at a time; an O_PATH descriptor of where it leads.
int ResolveOwnedLinks(int at, std::string_view path, size_t& links) {
  const bool absolute = !path.empty() && path[0] == '/';
  int here = SysOpenat(absolute ? AT_FDCWD : at, absolute ? "/" : ".", O_PATH | O_DIRECTORY);
  for (std::string_view part : PathParts(path)) {
    if (here < 0) return -1;
    const int next = StepOwnedLinks(here, part, links);
    const int err = errno;
    (void)SysClose(here);
    errno = err;
    here = next;
  }
  return here;
}

int OpenDirectoryFollowingOwnedLinks(const std::string& dir) {
  size_t links = 0;
  const int path = ResolveOwnedLinks(AT_FDCWD, dir, links);
  if (path < 0) return -1;
  struct stat st;
  if (SysFstat(path, &st) != 0) return FailClosing(path, errno);
  if (!S_ISDIR(st.st_mode)) return FailClosing(path, ENOTDIR);
  const int readable = SysOpenat(path, ".", O_RDONLY | O_DIRECTORY);
  if (readable < 0 && errno != EACCES) return FailClosing(path, errno);
  if (readable < 0) return path;
  (void)SysClose(path);
  return readable;
}

}  // namespace

Code HoldDirectoryFollowingOwnedLinks(const std::string& dir) {
  const int fd = OpenDirectoryFollowingOwnedLinks(dir);
  if (fd < 0) return LastError();
  HoldDirectory(dir, fd);
  return kOk;
}

Code RefusalOf(int fd, bool for_writing) {
  struct stat st;
  if (SysFstat(fd, &st) != 0) return LastError();
  if (!S_ISREG(st.st_mode)) return kAccessDenied;
  if (for_writing && (st.st_mode & 0222) == 0) return kAccessDenied;
  return kOk;
}

RecordFile::~RecordFile() {
  if (fd_ >= 0) (void)SysClose(fd_);
}

Code RecordFile::Open(std::string_view name, OpenMode mode, std::uint16_t record_length) {
  if (fd_ >= 0) return kInvalidHandle;
  name_ = std::string(name);
  record_length_ = record_length;
  position_ = 0;
  written_ = false;
  in_use_ = false;
  leased_ = false;
  lease_broken_ = false;
  int fd = -1;
  // An open without write access may still meet a file with no write bits,
  // so for mode 2 the permission test runs before a byte is touched.
  const int flags = mode == OpenMode::kReadWrite ? O_RDWR : O_RDONLY;
  if (Code code = OpenChecked(name, flags, fd); code != kOk) return code;
  if (mode == OpenMode::kReadOnly && WriteLockedElsewhere(fd)) {
    (void)SysClose(fd);
    in_use_ = true;
    return kAccessDenied;
  }
  fd_ = fd;
  return kOk;
}

Code RecordFile::Read(void* buffer, std::uint32_t count, std::uint32_t* got) {
  if (got) *got = 0;
  if (fd_ < 0) return kFileNotOpen;
  const size_t want = static_cast<size_t>(count) * record_length_;
  size_t have = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (have < want) {
    ssize_t n = SysPread(fd_, bytes + have, want - have, position_ + static_cast<off_t>(have));
    if (n < 0) {
      position_ += static_cast<std::int64_t>(have);
      return LastError();
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  position_ += static_cast<std::int64_t>(have);
  const auto whole = static_cast<std::uint32_t>(have / record_length_);
  if (got) {
    *got = whole;
    return kOk;
  }
  return whole == count ? kOk : kShortRead;
}

Code RecordFile::Write(const void* buffer, std::uint32_t count) {
  if (fd_ < 0) return kFileNotOpen;
  const size_t want = static_cast<size_t>(count) * record_length_;
  written_ = true;
  size_t stored = 0;
  const Code code = WriteWholeAt(fd_, std::string_view(static_cast<const char*>(buffer), want),
                                 position_, stored);
  position_ += static_cast<std::int64_t>(stored);
  return code;
}

Code RecordFile::StartWriteBack() {
  if (fd_ < 0) return kFileNotOpen;
  return SysSyncFileRange(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ? Code{kOk} : LastError();
}

Code RecordFile::Seek(std::int64_t record) {
  if (fd_ < 0) return kFileNotOpen;
  position_ = record * record_length_;
  return kOk;
}

Code RecordFile::Position(std::int64_t& record) const {
  record = 0;
  if (fd_ < 0) return kFileNotOpen;
  record = position_ / record_length_;
  return kOk;
}

Code RecordFile::SizeInBytes(std::int64_t& bytes) const {
  bytes = 0;
  if (fd_ < 0) return kFileNotOpen;
  struct stat st;
  if (SysFstat(fd_, &st) != 0) return LastError();
  bytes = st.st_size;
  return kOk;
}

Code RecordFile::Size(std::int64_t& records) const {
  std::int64_t bytes = 0;
  Code code = SizeInBytes(bytes);
  records = bytes / (record_length_ ? record_length_ : 1);
  return code;
}

// The break of a lease is signalled: SIGURG, whose default is to be
// ignored, in place of SIGIO, which would end the run. The break is seen
// by asking the lease's state, not by the signal.
Code RecordFile::HoldWriteLease() {
  if (fd_ < 0) return kFileNotOpen;
  if (SysFcntl(fd_, F_SETSIG, SIGURG) != 0) return kOk;
  if (SysFcntl(fd_, F_SETLEASE, F_WRLCK) != 0) return errno == EAGAIN ? kAccessDenied : kOk;
  leased_ = true;
  return kOk;
}

Code RecordFile::Close() {
  if (fd_ < 0) return kFileNotOpen;
  const int fd = fd_;
  fd_ = -1;
  Code code = kOk;
  if (written_ && SysFdatasync(fd) != 0) code = LastError();
  // A lease being broken, or taken away once the break time had passed, is
  // no longer a write lease.
  lease_broken_ = leased_ && SysFcntl(fd, F_GETLEASE) != F_WRLCK;
  leased_ = false;
  if (SysClose(fd) != 0 && code == kOk) code = LastError();
  return code;
}

TextFile::~TextFile() {
  if (fd_ >= 0) (void)SysClose(fd_);
}

Code TextFile::Append(std::string_view name) {
  if (fd_ >= 0) return kInvalidHandle;
  int fd = -1;
  // O_APPEND from the open on: no write can land anywhere but at the end.
  if (Code code = OpenChecked(name, O_RDWR | O_APPEND, fd); code != kOk) {
    // A dangling link is an entry that is no regular file, not a missing one.
    if (code == kFileNotFound && EntryStatus(name) == kOk) return kAccessDenied;
    return code;
  }
  // DOS text files may end in Ctrl-Z bytes; new lines go in front of them,
  // or a DOS reader, which stops at the first, would never see them. Only
  // the Ctrl-Z bytes that end the file are cut: text that another program
  // appended after one is kept, and the new lines follow it.
  off_t cut = 0;
  if (Code code = EndOfText(fd, cut); code != kOk || SysFtruncate(fd, cut) != 0) {
    if (code == kOk) code = LastError();
    (void)SysClose(fd);
    return code;
  }
  fd_ = fd;
  return kOk;
}

Code TextFile::Create(std::string_view name) {
  if (fd_ >= 0) return kInvalidHandle;
  const std::string path(name);
  int fd = SysOpen(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644);
  // An entry of that name (a directory, a FIFO, a dangling link) stays as
  // it is, and the create is refused as DOS refuses it.
  if (fd < 0 && errno == EEXIST) return kAccessDenied;
  if (fd < 0) return OpenError(path);
  fd_ = fd;
  return kOk;
}

Code TextFile::WriteLine(std::string_view text) {
  if (fd_ < 0) return kFileNotOpen;
  return WriteWhole(fd_, std::string(text) + "\r\n");
}

Code TextFile::Close() {
  if (fd_ < 0) return kFileNotOpen;
  const int fd = fd_;
  fd_ = -1;
  return SysClose(fd) == 0 ? Code{kOk} : LastError();
}

}  // namespace dos
