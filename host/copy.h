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
// Free bytes for the user on the file system holding `path`; -1 on failure.
[[nodiscard]] std::int64_t FreeBytes(std::string_view path);
// Size in bytes of an existing file; -1 when it cannot be asked.
[[nodiscard]] std::int64_t FileBytes(std::string_view path);

// Copies a regular file to a new file (never over an existing entry) with
// the same permission bits, flushes it to the disk and drops its cached
// pages, so that reading it back reads the disk. A copy that fails part-way
// is removed again.
[[nodiscard]] dos::Code CopyToNewFile(std::string_view from, std::string_view to);
// Whether two files hold the same bytes; a failed read is its code.
[[nodiscard]] dos::Code CompareFiles(std::string_view a, std::string_view b, bool& same);

}  // namespace host
