#include "host/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "dos/files.h"
#include "dos/sys.h"
#include "host/stream.h"

namespace host {

using dos::Code;
using dos::CodeFromErrno;
using dos::kOk;

namespace {

// Two lines of a few dozen bytes; anything far larger is no manifest of ours.
constexpr size_t kManifestLimit = 64 * 1024;

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) (void)dos::SysClose(fd);
  }
  Code Close() {
    const int f = fd;
    fd = -1;
    return dos::SysClose(f) == 0 ? Code{kOk} : CodeFromErrno(errno);
  }
};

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
    if (end == std::string_view::npos) return false;  // sha256sum ends every line
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.size() < 67 || !IsDigest(line.substr(0, 64)) || line[64] != ' ' ||
        (line[65] != ' ' && line[65] != '*')) {
      return false;
    }
    std::string digest(line.substr(0, 64));
    for (char& c : digest) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    entries.push_back({digest, std::string(line.substr(66))});
  }
  return true;
}

Code ReadManifest(std::string_view dir, std::string& text) {
  text.clear();
  Descriptor d;
  d.fd = dos::OpenFollowingOwnedLinks(std::string(dir) + kManifestName, O_RDONLY | O_NONBLOCK);
  if (d.fd < 0) return CodeFromErrno(errno);
  if (Code code = dos::RefusalOf(d.fd, false); code != kOk) return code;
  if (Code code = dos::ReadWhole(d.fd, text, kManifestLimit + 1); code != kOk) return code;
  return text.size() > kManifestLimit ? dos::kGeneralFailure : Code{kOk};
}

Code PutBack(std::string_view copy, std::string_view target, bool create, std::string& back) {
  back.clear();
  Descriptor src;
  src.fd = dos::OpenFollowingOwnedLinks(std::string(copy), O_RDONLY | O_NONBLOCK);
  if (src.fd < 0) return CodeFromErrno(errno);
  if (Code code = dos::RefusalOf(src.fd, false); code != kOk) return code;
  struct stat st;
  if (dos::SysFstat(src.fd, &st) != 0) return CodeFromErrno(errno);
  const std::string name(target);
  Descriptor dst;
  // O_CREAT without O_EXCL: a restore cut off after the create finds the
  // file it made, and writes it again. Read and write: each block is read
  // back as it reaches the disk.
  dst.fd = dos::OpenFollowingOwnedLinks(name, O_RDWR | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
  if (dst.fd < 0) return CodeFromErrno(errno);
  // The umask has no say: the file is made as the copy is.
  if (create && dos::SysFchmod(dst.fd, st.st_mode & 0777) != 0) return CodeFromErrno(errno);
  if (Code code = dos::RefusalOf(dst.fd, true); code != kOk) return code;
  std::int64_t bytes = 0;
  if (Code code = WriteVerified(src.fd, dst.fd, nullptr, back, bytes); code != kOk) return code;
  if (dos::SysFtruncate(dst.fd, bytes) != 0 || dos::SysFdatasync(dst.fd) != 0) {
    return CodeFromErrno(errno);
  }
  struct stat now;
  if (dos::SysFstat(dst.fd, &now) != 0) return CodeFromErrno(errno);
  if (now.st_size != bytes) return dos::kShortWrite;
  return dst.Close();
}

}  // namespace host
