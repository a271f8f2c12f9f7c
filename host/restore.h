// The backup's manifest (SHA256SUMS, in the form `sha256sum` writes and
// checks) and putting a copy back over the installation's file in place.
// A restore works on descriptors: the backup directory is opened once, the
// copies relative to it, and what is written back is read from the very
// descriptor that was verified, so that a name replaced meanwhile changes
// nothing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dos/codes.h"
#include "host/holders.h"

namespace host {

constexpr const char* kManifestName = "SHA256SUMS";

struct ManifestEntry {
  std::string digest;  // 64 lower-case hex digits
  std::string name;    // the copy's name in the backup directory
};
// One "<digest>  <name>" line for each entry.
std::string ManifestText(const std::vector<ManifestEntry>& entries);
// The entries of a manifest's text; false when a line is not of that form
// (sha256sum's binary-mode "<digest> *<name>" is read too).
bool ParseManifest(std::string_view text, std::vector<ManifestEntry>& entries);
// The entries of a backup's manifest for the files `names`, in that order:
// every line as sha256sum writes it, each file named once (in any ASCII
// case) and nothing else named. Any other manifest gives none, with `why`
// ("names FILES.TVX twice", ...): the check and the restore read alike.
std::vector<ManifestEntry> BackupEntries(std::string_view text,
                                         const std::vector<std::string>& names, std::string& why);
// Reads DIR/SHA256SUMS (dir ends in "/"); kFileNotFound when there is none.
[[nodiscard]] dos::Code ReadManifest(std::string_view dir, std::string& text);

// Why a user other than root and this run's own could change the file or
// directory `st` describes (owns it, or has others' write bit, or that of
// a group other than the run's own); empty when none could.
std::string OthersCanChange(const struct stat& st);

// A descriptor closed with its holder.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();
  int get() const { return fd_; }
  // The descriptor, no longer closed here.
  int Release();
  [[nodiscard]] dos::Code Close();

 private:
  int fd_ = -1;
};

// A copy of the backup, open, read whole and hashed.
struct VerifiedCopy {
  FileDescriptor fd;
  std::string digest;  // of the bytes read
  std::int64_t bytes = 0;
  mode_t mode = 0;  // permission bits
  FileId id;
};

// The backup directory of a restore, opened once (a link on its path only
// as the link rule allows); a directory that others could change is refused.
class BackupDirectory {
 public:
  // kOk, or the open's code; `untrusted` gets OthersCanChange's reason for
  // a directory that is refused with kAccessDenied.
  [[nodiscard]] dos::Code Open(std::string_view dir, std::string& untrusted);
  // SHA256SUMS of the directory; kFileNotFound when there is none, and
  // kAccessDenied, with `untrusted` set, for one that others could change.
  [[nodiscard]] dos::Code ReadManifest(std::string& text, std::string& untrusted) const;
  // Opens the copy `name` (a link in the directory only when root or the
  // owner of what it leads to owns it), a regular file that nobody else
  // could change (else kAccessDenied, with `untrusted` set), and reads it whole.
  [[nodiscard]] dos::Code VerifyCopy(std::string_view name, VerifiedCopy& copy,
                                     std::string& untrusted) const;

 private:
  FileDescriptor dir_;
};

// The copy as verified: the same size as when it was read.
[[nodiscard]] bool UnchangedSinceVerified(const VerifiedCopy& copy);

// The installation's file that a restore writes over: opened for writing
// (a link only as the link rule allows), a regular file with write
// permission bits, and its identity.
struct Target {
  FileDescriptor fd;
  FileId id;
  std::int64_t bytes = 0;
};
[[nodiscard]] dos::Code OpenTarget(std::string_view path, Target& target);

// Writes the copy's bytes (from its first byte, read from its descriptor)
// over the target from its first byte and sets its size to the copy's: the
// same file, its inode, owner, bits and links kept. Each block is read back
// from the disk once it is there (its cached pages dropped first): `back`
// gets the SHA-256 of what was read back. `written` tells whether the
// target may have been changed before a failure.
[[nodiscard]] dos::Code PutBack(const VerifiedCopy& copy, const Target& target, std::string& back,
                                bool& written);

// Whether a file can be made in the directory.
[[nodiscard]] dos::Code CanCreateIn(std::string_view dir);

// Makes the missing file `dir` + `name` from the copy: written unnamed and
// read back, given the directory's owner (when run as root) and the copy's
// permission bits, flushed, and only then given its name, so that a
// restore cut off leaves no file of the wrong bytes, owner or bits there.
// A file that does not read back as the copy is not named. Where the file
// system has no unnamed files, the file is made under its name at once.
[[nodiscard]] dos::Code CreateFrom(const VerifiedCopy& copy, std::string_view dir,
                                   std::string_view name, std::string& back);

}  // namespace host
