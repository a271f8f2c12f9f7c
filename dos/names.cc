#include "dos/names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "dos/sys.h"

namespace dos {

namespace {

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string ResolveName(std::string_view dir, std::string_view bare) {
  std::string exact = std::string(dir) + std::string(bare);
  struct stat st;
  if (SysLstat(exact.c_str(), &st) == 0) return exact;
  DIR* d = SysOpendir(dir.empty() ? "." : std::string(dir).c_str());
  if (d == nullptr) return exact;
  std::optional<std::string> best;
  while (const dirent* e = SysReaddir(d)) {
    std::string_view name(e->d_name);
    if (!EqualIgnoringAsciiCase(name, bare)) continue;
    if (!best || name < std::string_view(*best)) best = std::string(name);
  }
  // A listing cut short may have missed the first match: no guess is made.
  const bool complete = errno == 0;
  SysClosedir(d);
  return best && complete ? std::string(dir) + *best : exact;
}

}  // namespace dos
