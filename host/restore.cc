#include "host/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "dos/files.h"
#include "dos/sys.h"
#include "host/holders.h"
#include "host/stream.h"

namespace host {

using dos::Code;
using dos::CodeFromErrno;
using dos::kOk;

namespace {

// Two lines of a few dozen bytes; anything far larger is no manifest of ours.
constexpr size_t kManifestLimit = 64 * 1024;

bool IsDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ManifestText(const std::vector<ManifestEntry>& entries) {
  std::string text;
  for (const ManifestEntry& e : entries) text += e.digest + "  " + e.name + "\n";
  return text;
}

bool ParseManifest(std::string_view text, std::vector<ManifestEntry>& entries) {
  entries.clear();
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {  // sha256sum ends every line
      entries.clear();
      return false;
    }
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.size() < 67 || !IsDigest(line.substr(0, 64)) || line[64] != ' ' ||
        (line[65] != ' ' && line[65] != '*')) {
      entries.clear();  // no line of a manifest refused is used
      return false;
    }
    std::string digest(line.substr(0, 64));
    for (char& c : digest) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    entries.push_back({digest, std::string(line.substr(66))});
  }
  return !entries.empty();  // as sha256sum -c, which finds no sums in an empty file
}

namespace {

// Names from DOS disks, in any ASCII case.
bool SameName(std::string_view a, std::string_view b) {
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return up(x) == up(y); });
}

// The manifest open at `fd`; with `untrusted`, one that others could
// change is refused with kAccessDenied and the reason.
Code ReadManifestFrom(int fd, std::string& text, std::string* untrusted = nullptr) {
  FileDescriptor d(fd);
  if (fd < 0) return CodeFromErrno(errno);
  if (Code code = dos::RefusalOf(fd, false); code != kOk) return code;
  struct stat st;
  if (untrusted != nullptr) {
    if (dos::SysFstat(fd, &st) != 0) return CodeFromErrno(errno);
    if (*untrusted = OthersCanChange(st); !untrusted->empty()) return dos::kAccessDenied;
  }
  if (Code code = dos::ReadWhole(fd, text, kManifestLimit + 1); code != kOk) return code;
  return text.size() > kManifestLimit ? dos::kGeneralFailure : Code{kOk};
}

// A link in a directory that only root and this run's user can change is
// followed only when root, or the owner of what it leads to, owns it; one
// of another user is not followed at all, so that it opens nothing.
int OpenInDirectory(int dir, std::string_view name, int flags) {
  const std::string entry_name(name);
  const int fd = dos::SysOpenat(dir, entry_name.c_str(), flags | O_NOFOLLOW);
  if (fd >= 0 || errno != ELOOP) return fd;
  struct stat link;
  {
    FileDescriptor entry(dos::SysOpenat(dir, entry_name.c_str(), O_PATH | O_NOFOLLOW));
    if (entry.get() < 0 || dos::SysFstat(entry.get(), &link) != 0) return -1;
  }
  if (link.st_uid != 0 && link.st_uid != dos::SysGeteuid()) {
    errno = EACCES;
    return -1;
  }
  FileDescriptor target(dos::SysOpenat(dir, entry_name.c_str(), flags));
  struct stat st;
  if (target.get() < 0 || dos::SysFstat(target.get(), &st) != 0) return -1;
  if (link.st_uid != 0 && link.st_uid != st.st_uid) {
    errno = EACCES;
    return -1;
  }
  return target.Release();
}

FileId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

}  // namespace

std::vector<ManifestEntry> BackupEntries(std::string_view text,
                                         const std::vector<std::string>& names, std::string& why) {
  why.clear();
  std::vector<ManifestEntry> lines;
  if (!ParseManifest(text, lines)) {
    why = "is not a list of SHA-256 sums as sha256sum writes them";
    return {};
  }
  std::vector<ManifestEntry> entries(names.size());
  for (const ManifestEntry& line : lines) {
    const auto named = std::find_if(names.begin(), names.end(),
                                    [&](const std::string& n) { return SameName(n, line.name); });
    if (named == names.end()) {
      std::string known;
      for (size_t i = 0; i < names.size(); ++i) {
        known += (i == 0 ? "" : i + 1 == names.size() ? " nor " : ", ") + names[i];
      }
      why = "names " + line.name + ", which is neither " + known;
      return {};
    }
    ManifestEntry& entry = entries[static_cast<size_t>(named - names.begin())];
    if (!entry.name.empty()) {
      why = "names " + *named + " twice";
      return {};
    }
    entry = line;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (entries[i].name.empty()) {
      why = "names no copy of " + names[i];
      return {};
    }
  }
  return entries;
}

Code ReadManifest(std::string_view dir, std::string& text) {
  text.clear();
  return ReadManifestFrom(
      dos::OpenFollowingOwnedLinks(std::string(dir) + kManifestName, O_RDONLY | O_NONBLOCK), text);
}

std::string OthersCanChange(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != dos::SysGeteuid()) {
    return "owned by user " + std::to_string(st.st_uid);
  }
  // A group other than the run's own may hold other users (the rule the
  // backup directory is held to as well).
  const bool others = (st.st_mode & S_IWOTH) != 0;
  if (others || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != dos::SysGetegid())) {
    char bits[8];
    std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("writable by ") + (others ? "all users" : "its group") + " (mode " + bits +
           ")";
  }
  return "";
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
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
  fd_ = -1;
  return dos::SysClose(f) == 0 ? Code{kOk} : CodeFromErrno(errno);
}

Code BackupDirectory::Open(std::string_view dir, std::string& untrusted) {
  untrusted.clear();
  dir_ = FileDescriptor(
      dos::OpenFollowingOwnedLinks(std::string(dir), O_RDONLY | O_DIRECTORY | O_NONBLOCK));
  struct stat st;
  if (dir_.get() < 0 || dos::SysFstat(dir_.get(), &st) != 0) return CodeFromErrno(errno);
  untrusted = OthersCanChange(st);
  return untrusted.empty() ? Code{kOk} : dos::kAccessDenied;
}

Code BackupDirectory::ReadManifest(std::string& text, std::string& untrusted) const {
  text.clear();
  untrusted.clear();
  return ReadManifestFrom(OpenInDirectory(dir_.get(), kManifestName, O_RDONLY | O_NONBLOCK), text,
                          &untrusted);
}

Code BackupDirectory::VerifyCopy(std::string_view name, VerifiedCopy& copy,
                                 std::string& untrusted) const {
  untrusted.clear();
  copy.fd = FileDescriptor(OpenInDirectory(dir_.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (copy.fd.get() < 0) return CodeFromErrno(errno);
  if (Code code = dos::RefusalOf(copy.fd.get(), false); code != kOk) return code;
  struct stat st;
  if (dos::SysFstat(copy.fd.get(), &st) != 0) return CodeFromErrno(errno);
  if (untrusted = OthersCanChange(st); !untrusted.empty()) return dos::kAccessDenied;
  copy.mode = st.st_mode & 07777;
  copy.id = IdOf(st);
  return HashStream(copy.fd.get(), copy.digest, copy.bytes);
}

bool UnchangedSinceVerified(const VerifiedCopy& copy) {
  struct stat st;
  return dos::SysFstat(copy.fd.get(), &st) == 0 && st.st_size == copy.bytes;
}

Code OpenTarget(std::string_view path, Target& target) {
  target.fd = FileDescriptor(
      dos::OpenFollowingOwnedLinks(std::string(path), O_RDWR | O_NONBLOCK | O_NOCTTY));
  if (target.fd.get() < 0) return CodeFromErrno(errno);
  if (Code code = dos::RefusalOf(target.fd.get(), true); code != kOk) return code;
  struct stat st;
  if (dos::SysFstat(target.fd.get(), &st) != 0) return CodeFromErrno(errno);
  target.id = IdOf(st);
  target.bytes = st.st_size;
  return kOk;
}

namespace {

// The copy's bytes from its first over `to`, from its first, then its size
// set to the copy's and the bytes flushed.
Code WriteCopy(const VerifiedCopy& copy, int to, std::string& back, bool& written) {
  written = false;
  if (dos::SysLseek(copy.fd.get(), 0, SEEK_SET) != 0) return CodeFromErrno(errno);
  written = true;
  std::int64_t bytes = 0;
  if (Code code = WriteVerified(copy.fd.get(), to, nullptr, back, bytes); code != kOk) return code;
  if (dos::SysFtruncate(to, bytes) != 0 || dos::SysFdatasync(to) != 0) {
    return CodeFromErrno(errno);
  }
  struct stat now;
  if (dos::SysFstat(to, &now) != 0) return CodeFromErrno(errno);
  return now.st_size == bytes && bytes == copy.bytes ? Code{kOk} : dos::kShortWrite;
}

// An unnamed file gets its name; never over an entry that is there.
Code Name(int fd, int dir, std::string_view name) {
  const std::string entry(name);
  if (dos::SysLinkat(fd, "", dir, entry.c_str(), AT_EMPTY_PATH) == 0) return kOk;
  // AT_EMPTY_PATH needs a privilege; /proc names the file without one.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (dos::SysLinkat(AT_FDCWD, self.c_str(), dir, entry.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return kOk;
  }
  return CodeFromErrno(errno);
}

}  // namespace

Code PutBack(const VerifiedCopy& copy, const Target& target, std::string& back, bool& written) {
  back.clear();
  return WriteCopy(copy, target.fd.get(), back, written);
}

Code CanCreateIn(std::string_view dir) {
  return dos::SysAccess(std::string(dir).c_str(), W_OK | X_OK) == 0 ? Code{kOk}
                                                                    : CodeFromErrno(errno);
}

Code CreateFrom(const VerifiedCopy& copy, std::string_view dir, std::string_view name,
                std::string& back) {
  back.clear();
  struct stat owner;
  FileDescriptor at(dos::SysOpen(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY));
  if (at.get() < 0 || dos::SysFstat(at.get(), &owner) != 0) return CodeFromErrno(errno);
  // Writable by its maker while it is written, whatever the copy's bits.
  FileDescriptor made(dos::SysOpenat(at.get(), ".", O_TMPFILE | O_RDWR, 0600));
  const bool unnamed = made.get() >= 0;
  if (!unnamed) {
    if (errno != EOPNOTSUPP && errno != EISDIR) return CodeFromErrno(errno);
    // A file system without unnamed files: made under its name at once.
    made = FileDescriptor(dos::SysOpenat(at.get(), std::string(name).c_str(),
                                         O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW, 0600));
    if (made.get() < 0) return CodeFromErrno(errno);
  }
  if (dos::SysGeteuid() == 0 && dos::SysFchown(made.get(), owner.st_uid, owner.st_gid) != 0) {
    return CodeFromErrno(errno);
  }
  bool written = false;
  if (Code code = WriteCopy(copy, made.get(), back, written); code != kOk) return code;
  if (dos::SysFchmod(made.get(), copy.mode & 07777) != 0 || dos::SysFsync(made.get()) != 0) {
    return CodeFromErrno(errno);
  }
  if (back != copy.digest) return kOk;  // not named: the caller tells the difference
  if (unnamed) {
    if (Code code = Name(made.get(), at.get(), name); code != kOk) return code;
  }
  if (dos::SysFsync(at.get()) != 0) return CodeFromErrno(errno);
  return made.Close();
}

}  // namespace host
