// Whole-file services for the operator's backup: a verified copy into a
// directory of the operator's choosing, reached through one descriptor from
// its open to its end, so that a name changed or swapped meanwhile (the
// directory's own, or its parent's) never steers what is written or removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dos/codes.h"

namespace host {

// Creates the directory and its missing parents; 0 when it exists as a
// directory. `made` gets each directory it created, outermost first.
[[nodiscard]] dos::Code MakeDirectory(std::string_view path, std::vector<std::string>& made);
// Flushes a directory's entries to the disk.
[[nodiscard]] dos::Code SyncDirectory(std::string_view path);
// Size in bytes of an existing file; -1 when it cannot be asked.
[[nodiscard]] std::int64_t FileBytes(std::string_view path);
// The SHA-256 of a regular file's bytes, read whole, and their count.
[[nodiscard]] dos::Code FileDigest(std::string_view path, std::string& digest, std::int64_t& bytes);

// Which file an entry is: its device and inode.
struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const Identity&) const = default;
};

// A directory opened once; every entry below is made, named, looked at and
// removed relative to it.
class Directory {
 public:
  Directory() = default;
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Opens the directory at `path`; a link at its last component is followed
  // by the rule for links (owned by root or by the owner of the directory).
  [[nodiscard]] dos::Code Open(std::string_view path);
  // Takes the directory for this process alone (an exclusive lock, held
  // until the close); `taken` is false when another process holds it.
  [[nodiscard]] dos::Code Lock(bool& taken) const;
  // Empty when only root and the run's user can change entries in it;
  // otherwise why not, for a refusal: root cannot stop another user from
  // replacing a copy after it was verified.
  [[nodiscard]] std::string OpenToOthers() const;
  // Whether new entries can be made in it, and the bytes free for them.
  [[nodiscard]] bool Writable() const;
  [[nodiscard]] std::int64_t FreeBytes() const;
  // Whether it is `top` or lies under it, decided by the identity of each
  // directory up to the root, so that links and bind mounts cannot hide it.
  [[nodiscard]] dos::Code LiesInside(std::string_view top, bool& inside) const;
  // The names of its entries, "." and ".." left out.
  [[nodiscard]] dos::Code Names(std::vector<std::string>& names) const;

  // Copies a regular file to a new entry (never over an existing one) with
  // its permission bits less write for group and others, reading each block
  // back from the disk (its cached pages dropped first) once it is there. `source` gets the SHA-256
  // of the bytes read from `from`, `back` that of the copy as read back, `id` the copy's identity.
  // A copy that fails part-way is removed again.
  [[nodiscard]] dos::Code CopyToNewFile(std::string_view from, std::string_view name,
                                        std::string& source, std::string& back, Identity& id,
                                        std::int64_t& bytes) const;
  // Writes a small new file (never over an existing entry).
  [[nodiscard]] dos::Code WriteNewFile(std::string_view name, std::string_view text,
                                       Identity& id) const;
  // Flushes the new file `id` at `name` to the disk, its size and place
  // too. Apart from the writing, so that the flushes of several files made
  // one after another cost the one commit of the file system's journal.
  [[nodiscard]] dos::Code Flush(std::string_view name, const Identity& id) const;
  // Gives the file at `from` a second name, never over an existing entry.
  [[nodiscard]] dos::Code LinkNew(std::string_view from, std::string_view to) const;
  // The identity of the entry itself, a link not followed.
  [[nodiscard]] dos::Code EntryId(std::string_view name, Identity& id) const;
  [[nodiscard]] dos::Code Remove(std::string_view name) const;
  [[nodiscard]] dos::Code Sync() const;
  // Flushes the `levels` directories above it, the nearest first (those
  // that hold a directory made for the backup); `failed` tells how many
  // levels up the one that failed is, from 0.
  [[nodiscard]] dos::Code SyncParents(size_t levels, size_t& failed) const;
  // Removes the directories `made` (outermost first, this one last) that
  // are still empty, each through the parent the kernel knows it by, and
  // only while it is the very directory made.
  void RemoveMade(const std::vector<std::string>& made) const;

 private:
  int fd_ = -1;
};

// The name a copy or the manifest has until the backup is complete: hidden,
// and marked with the run it belongs to, which no other run can take.
// `run` is RunTag() of the run.
std::string TemporaryName(std::string_view name, std::string_view run);
// This process's mark for its temporary names: its pid and a part that a
// later process of the same pid does not repeat.
std::string RunTag();
// What a temporary name tells: the real name and the run's tag and pid;
// false when `entry` is no temporary name.
bool ReadTemporaryName(std::string_view entry, std::string& name, std::string& run, int& pid);
// Whether the run of that pid is over: no such process, or this one (whose
// own names are not made yet when it looks).
bool RunIsOver(int pid);

}  // namespace host
