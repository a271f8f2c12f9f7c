// Whole-file services for the operator's backup: a verified copy into a
// directory of the operator's choosing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dos/codes.h"

namespace host {

// Creates the directory and its missing parents; 0 when it exists as a
// directory. `made` gets each directory it created, outermost first.
[[nodiscard]] dos::Code MakeDirectory(std::string_view path, std::vector<std::string>& made);
// Removes an empty directory, or a file.
[[nodiscard]] dos::Code RemoveDirectory(std::string_view path);
[[nodiscard]] dos::Code RemoveFile(std::string_view path);
// Flushes a directory's entries to the disk.
[[nodiscard]] dos::Code SyncDirectory(std::string_view path);
// Whether new files can be created in the directory.
[[nodiscard]] bool DirectoryWritable(std::string_view path);
// Size in bytes of an existing file; -1 when it cannot be asked.
[[nodiscard]] std::int64_t FileBytes(std::string_view path);

// Gives an entry a new name, never over an existing entry.
[[nodiscard]] dos::Code RenameNew(std::string_view from, std::string_view to);
// Whether `dir` (which exists) is `top` or lies under it, decided by the
// identity of each directory on its real path, so that links and bind
// mounts cannot hide it.
[[nodiscard]] dos::Code LiesInside(std::string_view dir, std::string_view top, bool& inside);

// Copies a regular file to a new file (never over an existing entry) with
// the same permission bits and flushes it, reading each block back from
// the disk (its cached pages dropped first) once it is there. `source` gets
// the SHA-256 of the bytes read from `from`, `back` that of the copy as read
// back. A copy that fails part-way is removed again.
[[nodiscard]] dos::Code CopyToNewFile(std::string_view from, std::string_view to,
                                      std::string& source, std::string& back);
// The SHA-256 of a regular file's bytes, read whole, and their count.
[[nodiscard]] dos::Code FileDigest(std::string_view path, std::string& digest, std::int64_t& bytes);
// Writes a small new file (never over an existing entry) and flushes it.
[[nodiscard]] dos::Code WriteNewFile(std::string_view path, std::string_view text);

}  // namespace host
