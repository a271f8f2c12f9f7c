// Existence tests on installation names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "dos/codes.h"

namespace dos {

// True only for a regular file, after following links. Leaves no code.
[[nodiscard]] bool FileExists(std::string_view name);

// A file's identity on the host: its device and inode.
struct EntryId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const EntryId&, const EntryId&) = default;
};
// The identity of what the name leads to (links followed); nullopt when it
// cannot be asked.
[[nodiscard]] std::optional<EntryId> IdOf(std::string_view name);

// Host paths have no drive letters, so no drive is ever a phantom.
bool IsPhantomDrive(char letter);

// The status query behind a directory search that accepts any entry:
// 0 found, 2 when the directory exists but the entry does not, 3 when a
// directory of the path is missing or is not a directory.
[[nodiscard]] Code EntryStatus(std::string_view name);

}  // namespace dos
