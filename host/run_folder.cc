/*
 * Makes a private directory below TMPDIR or /tmp, records the process id in it, and later empties
 * and removes it. The constructor opens the base, sweeps out what dead runs left, makes the new
 * directory and keeps a descriptor for each of the two; the other methods then name entries
 * relative to the directory's own. A failed constructor leaves fd_ at -1 and the reason in error_,
 * so made() has to be asked before the rest is used.
 */
#include "host/run_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "dos/exists.h"
#include "dos/sys.h"
#include "host/emulator_config.h"
#include "host/system.h"

namespace host {

using dos::SysClose;
using dos::SysFstatat;
using dos::SysOpenat;

namespace {

constexpr int kNoFollow = O_NOFOLLOW | O_NOCTTY;

int OpenDirectoryAt(int dirfd, const std::string& name) {
  return SysOpenat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | kNoFollow);
}

// The names in the directory held open at `fd`, but "." and "..": read
// through a description of its own, whose position no other read moved.
std::vector<std::string> NamesIn(int fd) {
  std::vector<std::string> names;
  const int own = SysOpenat(fd, ".", O_RDONLY | O_DIRECTORY);
  if (own < 0) return names;
  DIR* d = dos::SysFdopendir(own);
  // fdopendir takes the descriptor over only when it succeeds; on failure it is still ours to
  // close.
  if (d == nullptr) {
    (void)SysClose(own);
    return names;
  }
  while (const dirent* e = dos::SysReaddir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  (void)dos::SysClosedir(d);
  return names;
}

// Empties the directory held open at `fd`, following no link: a
// subdirectory is entered only through a descriptor of its own.
void EmptyDirectory(int fd) {
  // The names are gathered before the first unlink, as readdir does not promise what it gives for
  // a directory that changes under it.
  const std::vector<std::string> names = NamesIn(fd);
  for (const std::string& name : names) {
    struct stat st;
    // The link itself is looked at, so a link to a directory counts as a plain entry: it is
    // unlinked and its target stays.
    if (SysFstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      if (const int sub = OpenDirectoryAt(fd, name); sub >= 0) {
        EmptyDirectory(sub);
        (void)SysClose(sub);
      }
      (void)dos::SysUnlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      (void)dos::SysUnlinkat(fd, name.c_str(), 0);
    }
  }
}

// Gives every entry below the directory held open at `fd` to the user.
bool GiveAllTo(int fd, uid_t uid, gid_t gid, const char* keep) {
  for (const std::string& name : NamesIn(fd)) {
    // GiveTo passes the pid record here, so that the new owner cannot rewrite which process made
    // the directory.
    if (name == keep) continue;
    struct stat st;
    // The first failure ends the walk; entries changed before it keep their new owner.
    if (SysFstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        dos::SysFchownat(fd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = OpenDirectoryAt(fd, name);
      const bool ok = sub >= 0 && GiveAllTo(sub, uid, gid, "");
      if (sub >= 0) (void)SysClose(sub);
      if (!ok) return false;
    }
  }
  return true;
}

// Removes the directory `name` of `base` held open at `fd` (its identity
// `id`), when that name still is it.
void RemoveAt(int base, const std::string& name, int fd, const dos::EntryId& id) {
  // Emptying goes through the descriptor and so reaches the held directory even after a rename.
  // Only the last step needs the name, which may by then stand for something else; hence the
  // comparison with `id`.
  EmptyDirectory(fd);
  struct stat st;
  if (SysFstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && dos::IdOf(st) == id) {
    (void)dos::SysUnlinkat(base, name.c_str(), AT_REMOVEDIR);
  }
}

// The pid a directory's record names; 0 when there is none.
pid_t RecordedPid(int fd) {
  // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer; the S_ISREG test then
  // passes over it.
  const int rec = SysOpenat(fd, kPidRecord, O_RDONLY | O_NONBLOCK | kNoFollow);
  if (rec < 0) return 0;
  std::string text;
  struct stat st;
  if (dos::SysFstat(rec, &st) == 0 && S_ISREG(st.st_mode)) (void)dos::ReadWhole(rec, text, 16, 0);
  (void)SysClose(rec);
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  // Digits must be followed by a newline or the end: "4711\n" gives 4711, while "4711x", "-5" and
  // an empty text give 0.
  return end != text.c_str() && (*end == '\n' || *end == '\0') && pid > 0 ? static_cast<pid_t>(pid)
                                                                          : 0;
}

// A directory that a killed run of `user` left in `base`.
void TakeAwayIfLeftOver(int base, const std::string& name, uid_t user) {
  struct stat st;
  if (SysFstatat(base, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != user) {
    return;
  }
  const int fd = OpenDirectoryAt(base, name);
  if (fd < 0) return;
  struct stat held;
  const pid_t pid = RecordedPid(fd);
  // The opened directory must be the one looked at before, or the name was swapped in between.
  // Signal 0 sends nothing and only asks whether the process exists: ESRCH means it is gone,
  // whereas EPERM means it lives under another user. A pid of 0 must not get as far as kill, where
  // it means the caller's process group.
  if (dos::SysFstat(fd, &held) == 0 && dos::IdOf(held) == dos::IdOf(st) && held.st_uid == user &&
      pid > 0 && pid != dos::SysGetpid() && dos::SysKill(pid, 0) != 0 && errno == ESRCH) {
    RemoveAt(base, name, fd, dos::IdOf(held));
  }
  (void)SysClose(fd);
}

void TakeAwayLeftovers(int base, uid_t user) {
  for (const std::string& name : NamesIn(base)) {
    if (IsRunFolderName(name)) TakeAwayIfLeftOver(base, name, user);
  }
}

// Whether users other than a directory's owner and group can go through
// every directory from the root down to `path`.
bool OthersCanReach(const std::string& path) {
  // For "/var/tmp" the first slash found is at 4, so "/var" is checked, then the whole path once
  // find gives npos. The return comes before npos + 1 could wrap to 0.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    struct stat st;
    const std::string dir = path.substr(0, end);
    if (dos::SysStat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (end == std::string::npos) return true;
  }
}

}  // namespace

// The reason is worded as a clause, since the constructor sets it into the middle of its notice.
std::string UnsafeTemporaryDirectory(const struct stat& st, uid_t user) {
  if (st.st_uid != user && st.st_uid != 0) {
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  // Mode 0770 is refused and 01770 accepted; 0755 needs no sticky bit, as only the owner can
  // write.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "others can write it and it has no sticky bit";
  }
  return "";
}

bool IsRunFolderName(std::string_view name) {
  const std::string_view prefix = kRunFolderPrefix;
  // The prefix has 8 characters, so a match is 14 long; which six characters follow is not
  // examined.
  return name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix;
}

RunFolder::RunFolder(System& host, bool for_another_user) {
  const uid_t user = dos::SysGeteuid();
  const std::string tmpdir = host.GetEnv("TMPDIR");
  std::string base = PassesToConfig(tmpdir) ? tmpdir : "/tmp";
  base_ = SysOpenat(AT_FDCWD, base.c_str(), O_RDONLY | O_DIRECTORY);
  struct stat st;
  // /tmp is taken without this judgement. A TMPDIR that cannot be opened is not replaced by it:
  // the constructor ends below with that errno.
  if (base_ >= 0 && base != "/tmp" && dos::SysFstat(base_, &st) == 0) {
    std::string why = UnsafeTemporaryDirectory(st, user);
    if (why.empty() && for_another_user && !OthersCanReach(base)) {
      why = "the installation's owner, who runs the emulator, cannot reach it";
    }
    if (!why.empty()) {
      host.Notice("TMPDIR " + base + " is not used for the DOS emulator's directory: " + why +
                  "; /tmp is used instead");
      (void)SysClose(base_);
      base = "/tmp";
      base_ = SysOpenat(AT_FDCWD, base.c_str(), O_RDONLY | O_DIRECTORY);
    }
  }
  if (base_ < 0) {
    error_ = errno;
    return;
  }
  TakeAwayLeftovers(base_, user);
  std::string pattern = base + "/" + kRunFolderPrefix + "XXXXXX";
  // mkdtemp writes the six characters over the X's in place, so `pattern` holds the real path from
  // here on.
  if (dos::SysMkdtemp(pattern.data()) == nullptr) {
    error_ = errno;
    return;
  }
  name_ = pattern.substr(pattern.rfind('/') + 1);
  fd_ = OpenDirectoryAt(base_, name_);
  // mkdtemp gives no descriptor, so what now bears the name is opened and its owner checked before
  // it is used.
  if (fd_ < 0 || dos::SysFstat(fd_, &st) != 0 || st.st_uid != user) {
    // Not the directory that was made: it is left alone.
    error_ = fd_ < 0 ? errno : EEXIST;
    if (fd_ >= 0) (void)SysClose(fd_);
    fd_ = -1;
    return;
  }
  id_ = dos::IdOf(st);
  path_ = pattern + "/";
  // Without a record a later run would read pid 0 and never sweep this directory, so it is removed
  // at once when the record fails.
  if (!Write(kPidRecord, std::to_string(dos::SysGetpid()) + "\n")) {
    error_ = errno;
    RemoveAt(base_, name_, fd_, id_);
    (void)SysClose(fd_);
    // Makes made() false and keeps the destructor from removing and closing a second time.
    fd_ = -1;
    path_.clear();
  }
}

RunFolder::~RunFolder() {
  if (fd_ >= 0) {
    RemoveAt(base_, name_, fd_, id_);
    (void)SysClose(fd_);
  }
  if (base_ >= 0) (void)SysClose(base_);
}

bool RunFolder::GiveTo(uid_t uid, gid_t gid) {
  // 0711 lets others pass through to names they know, but not list the directory or add to it.
  return dos::SysFchmod(fd_, 0711) == 0 && GiveAllTo(fd_, uid, gid, kPidRecord);
}

bool RunFolder::Link(const std::string& target, const std::string& name) {
  return dos::SysSymlinkat(target.c_str(), fd_, name.c_str()) == 0;
}

bool RunFolder::MakeDir(const std::string& name) {
  return dos::SysMkdirat(fd_, name.c_str(), 0700) == 0;
}

bool RunFolder::Write(const std::string& name, std::string_view bytes) {
  const int fd = SysOpenat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | kNoFollow, 0600);
  if (fd < 0) return false;
  const bool ok = dos::WriteWhole(fd, bytes) == dos::kOk;
  // The close stands first so that it happens after a failed write too; its own result counts
  // because some file systems report write errors only then.
  return SysClose(fd) == 0 && ok;
}

std::optional<std::string> RunFolder::Read(const std::string& name, size_t limit,
                                           off_t from) const {
  // Not blocking: a FIFO put in its place is no regular file, and is refused.
  const int fd = SysOpenat(fd_, name.c_str(), O_RDONLY | O_NONBLOCK | kNoFollow);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat st;
  const bool regular = dos::SysFstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) (void)dos::ReadWhole(fd, bytes, limit, from);  // a read cut short keeps what came
  (void)SysClose(fd);
  if (!regular) return std::nullopt;
  return bytes;
}

long long RunFolder::SizeOf(const std::string& name) const {
  struct stat st;
  if (SysFstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    // An empty file gives 0 as well; Exists tells the two apart.
    return 0;
  }
  return static_cast<long long>(st.st_size);
}

bool RunFolder::Exists(const std::string& name) const {
  struct stat st;
  return SysFstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace host
