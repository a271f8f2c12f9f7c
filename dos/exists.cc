/*
 * Answers what a name leads to by asking the host through stat and lstat, opening nothing.
 * FileExists and IdOf follow links; EntryStatus does not, so a dangling link counts as found
 * there.
 */
#include "dos/exists.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "dos/cp437.h"
#include "dos/sys.h"

namespace dos {

bool IsPhantomDrive(char letter) {
  (void)letter;
  return false;
}

bool FileExists(std::string_view name) {
  if (name.empty()) return false;
  if (name.size() >= 4 && name[1] == ':' &&
      IsPhantomDrive(static_cast<char>(UpCase(static_cast<std::uint8_t>(name[0]))))) {
    return false;
  }
  struct stat st;
  if (SysStat(std::string(name).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

std::optional<EntryId> IdOf(std::string_view name) {
  struct stat st;
  if (SysStat(std::string(name).c_str(), &st) != 0) return std::nullopt;
  return EntryId{st.st_dev, st.st_ino};
}

Code EntryStatus(std::string_view name) {
  const std::string path(name);
  struct stat st;
  if (!path.empty() && SysLstat(path.c_str(), &st) == 0) return kOk;
  if (!path.empty() && errno != ENOENT) return kPathNotFound;
  // Missing: tell a missing entry from a missing directory.
  const size_t slash = path.rfind('/');
  // The slash stays in the part kept, so "/x" gives "/" and not an empty name; a name without one
  // is looked for in ".".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (SysStat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kFileNotFound;
  return kPathNotFound;
}

}  // namespace dos
