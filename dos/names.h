// The name rules. Installation files come from DOS disks and may be
// spelled in any case.
// ResolveName(dir, bare) gives dir + the exact spelling if such an entry
// exists, else dir + the first entry (in byte order of names) that equals
// bare without regard to ASCII case, else dir + the exact spelling.
// A directory that cannot be read to its end gives the exact spelling.
// dir is empty (the current directory) or ends in "/".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dos {

[[nodiscard]] std::string ResolveName(std::string_view dir, std::string_view bare);

// Every entry of dir whose name begins with `prefix` without regard to ASCII
// case, as dir + name in byte order of names; none when dir cannot be read.
std::vector<std::string> NamesBeginningWith(std::string_view dir, std::string_view prefix);

// A name that DOS shows as it is: 1 to 8 characters, optionally a dot and 1
// to 3 more, of letters, digits and the few marks that the shell leaves
// alone.
[[nodiscard]] bool IsDosName(std::string_view name);

// The names between the slashes of a path, in order; repeated slashes and
// a final one give no empty names. "." and ".." are the caller's to read.
[[nodiscard]] std::vector<std::string_view> PathParts(std::string_view path);

}  // namespace dos
