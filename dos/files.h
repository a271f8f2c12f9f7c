// Record files (fixed-size records, opened existing in mode 2 or 64) and
// text files (appended to or created, CR LF lines). Each operation returns
// the DOS code of its outcome.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "dos/codes.h"

namespace dos {

enum class OpenMode : std::uint8_t {
  kReadWrite = 2,  // the update passes; takes no locks
  kReadOnly = 64,  // shared reading; "in use" while another holds a write lock
};

class RecordFile {
 public:
  RecordFile() = default;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;
  ~RecordFile();

  // Opens an existing regular file; never creates, truncates or extends it.
  [[nodiscard]] Code Open(std::string_view name, OpenMode mode, std::uint16_t record_length);
  // Reads count records at the position. Without `got`, fewer whole records
  // than asked is code 100; with it, `got` tells how many came. The position
  // moves behind every byte that arrived.
  [[nodiscard]] Code Read(void* buffer, std::uint32_t count, std::uint32_t* got = nullptr);
  // Writes count records at the position; fewer stored is code 101. The
  // position moves behind every byte stored, on a failure too.
  [[nodiscard]] Code Write(const void* buffer, std::uint32_t count);
  // Starts writing the file's changed pages to the disk without waiting for
  // them; the close waits.
  [[nodiscard]] Code StartWriteBack();
  [[nodiscard]] Code Seek(std::int64_t record);
  // Position and size in whole records; 0 with code 103 when not open.
  [[nodiscard]] Code Position(std::int64_t& record) const;
  [[nodiscard]] Code Size(std::int64_t& records) const;
  [[nodiscard]] Code SizeInBytes(std::int64_t& bytes) const;
  // Flushes a written file to the disk before closing it.
  [[nodiscard]] Code Close();
  // Holds a write lease on the open file to its close, where the kernel
  // grants one: another process's open of the file then waits until the
  // close (or until the kernel's lease-break time has passed). Code 5 when
  // another process has the file open now; else 0, also where no lease can
  // be had (not the file's owner, a file system without leases): the file
  // is then used without one.
  [[nodiscard]] Code HoldWriteLease();
  // After the close: another process opened the file while the lease was
  // held, and so waited.
  [[nodiscard]] bool LeaseBroken() const { return lease_broken_; }

  bool IsOpen() const { return fd_ >= 0; }
  // The last open was refused because another process holds the file.
  bool RefusedAsInUse() const { return in_use_; }
  const std::string& Name() const { return name_; }
  std::uint16_t RecordLength() const { return record_length_; }

 private:
  int fd_ = -1;
  std::string name_;
  std::uint16_t record_length_ = 0;
  std::int64_t position_ = 0;  // in bytes
  bool written_ = false;
  bool in_use_ = false;
  bool leased_ = false;
  bool lease_broken_ = false;
};

class TextFile {
 public:
  TextFile() = default;
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  ~TextFile();

  // Opens an existing file for writing at its end, after cutting the Ctrl-Z
  // bytes that end it, whatever comes before them. An entry that is no
  // regular file (a dangling link too) is code 5.
  [[nodiscard]] Code Append(std::string_view name);
  // Creates a file that does not exist yet; an existing entry of any kind
  // is never truncated or followed, and is code 5.
  [[nodiscard]] Code Create(std::string_view name);
  [[nodiscard]] Code WriteLine(std::string_view text);
  [[nodiscard]] Code Close();

 private:
  int fd_ = -1;
};

// Opens path as SysOpen does, but follows a symbolic link at its last
// component only when the link is owned by root or by the owner of the file
// it leads to (the rule of the kernel's fs.protected_symlinks, here for
// every directory), each link of a chain alike: the program often runs as
// root on directories other users can write. Otherwise -1 with errno EACCES
// (code 5), and the entry is left as it is. O_CREAT makes a file only at
// the name itself, never where a link leads. Every open of an installation
// file, and of a backup's, goes through it.
[[nodiscard]] int OpenFollowingOwnedLinks(const std::string& path, int flags, mode_t mode = 0);

// Opens the directory `dir` (absolute, ending in "/"), following a link
// anywhere on its path under the same rule (each link of a chain alike),
// and holds it as the installation directory (HoldDirectory in sys.h): for
// reading, or only to reach its entries where it cannot be read. 0, or the
// code of the failure (5 for a link the rule refuses).
[[nodiscard]] Code HoldDirectoryFollowingOwnedLinks(const std::string& dir);

// What RecordFile::Open and TextFile::Append refuse before any read or
// write: anything but a regular file, and a file without write permission
// bits when writing is asked for (also for root).
[[nodiscard]] Code RefusalOf(int fd, bool for_writing);

}  // namespace dos
