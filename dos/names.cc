/*
 * Matches names as DOS spelled them to directory entries whose case may differ, and checks and
 * splits names by their characters alone. ResolveName and NamesBeginningWith both list a directory
 * and compare through the same ASCII folding, so a byte above 127 matches only itself. Both join
 * dir and name by plain concatenation, which is why a dir that is not empty has to bring its own
 * final slash.
 */
#include "dos/names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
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
    // Entries arrive in no set order, so the smallest is kept: of config.tvx and Config.Tvx the
    // second wins, since 'C' (0x43) sorts before 'c' (0x63).
    if (!best || name < std::string_view(*best)) best = std::string(name);
  }
  // A listing cut short may have missed the first match: no guess is made.
  const bool complete = errno == 0;
  (void)SysClosedir(d);
  return best && complete ? std::string(dir) + *best : exact;
}

std::vector<std::string> NamesBeginningWith(std::string_view dir, std::string_view prefix) {
  std::vector<std::string> names;
  DIR* d = SysOpendir(dir.empty() ? "." : std::string(dir).c_str());
  if (d == nullptr) return names;
  while (const dirent* e = SysReaddir(d)) {
    std::string_view name(e->d_name);
    // substr stops at the end of the name, so an entry shorter than the prefix fails on its size.
    if (EqualIgnoringAsciiCase(name.substr(0, prefix.size()), prefix)) names.emplace_back(name);
  }
  (void)SysClosedir(d);
  // Sorted before dir is put in front: a prefix shared by all would not change the order.
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name.insert(0, dir);
  return names;
}

bool IsDosName(std::string_view name) {
  const size_t dot = name.find('.');
  // Without a dot, find gives npos and the whole name is the base. A second dot falls into ext and
  // fails there as a character outside the list: A.B.C has the ext "B.C", which passes the length
  // test.
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string_view::npos && ext.empty()) return false;
  for (std::string_view part : {base, ext}) {
    for (char c : part) {
      const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (!alnum && std::string_view("_-!#$&'()@^{}").find(c) == std::string_view::npos) {
        return false;
      }
    }
  }
  return true;
}

std::vector<std::string_view> PathParts(std::string_view path) {
  // The parts are views into the caller's characters and last only as long as those do.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return parts;
}

}  // namespace dos
