// The DOS emulator's own directory (its configuration, drive folders, HOME
// and captured output). It is made with mkdtemp in a temporary directory
// that no other user can change, and then laid out, read and removed only
// through a descriptor held from its making, following no link: a user who
// swaps a name under it can steer neither what it writes nor what it
// deletes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "dos/exists.h"

namespace host {

class System;

constexpr const char* kRunFolderPrefix = "tvxconv-";  // then mkdtemp's six characters
constexpr const char* kPidRecord = "tvxconv.pid";     // the process that made it

// Why a temporary directory cannot hold the emulator's directory of a run
// by `user`: it belongs to another user than that one and root, or others
// can write it without the sticky bit that keeps them from renaming what
// is not theirs; empty when it can.
std::string UnsafeTemporaryDirectory(const struct stat& st, uid_t user);

// A name that mkdtemp gave one of the run's directories.
bool IsRunFolderName(std::string_view name);

class RunFolder {
 public:
  // In TMPDIR when its path can be written into the emulator's
  // configuration as it is and it is safe (and, for an emulator that runs
  // as another user, others can reach it), else in /tmp (the TMPDIR not
  // used told on standard error). First takes away the directories that
  // runs of the same user left there when they were killed: of its naming,
  // owned by the user, whose recorded process is gone.
  RunFolder(System& host, bool for_another_user);
  ~RunFolder();  // removes it with everything in it
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  bool made() const { return fd_ >= 0; }
  int error() const { return error_; }               // why it was not made
  const std::string& path() const { return path_; }  // ends in "/"

  // Entries by their names inside it ("out/RUN.BAT"); the last part of a
  // name is never followed as a link, and a new entry is never one that
  // was there.
  bool Link(const std::string& target, const std::string& name);
  bool MakeDir(const std::string& name);
  bool Write(const std::string& name, std::string_view bytes);
  // A regular file's bytes, as ReadFile gives them.
  std::optional<std::string> Read(const std::string& name, size_t limit, off_t from = 0) const;
  long long SizeOf(const std::string& name) const;  // of a regular file; else 0
  bool Exists(const std::string& name) const;
  // Gives what it holds to the user who runs the emulator: the user can go
  // through it to what it holds, but cannot change it, and its record stays
  // the run's.
  bool GiveTo(uid_t uid, gid_t gid);

 private:
  int base_ = -1;  // the temporary directory it is in
  int fd_ = -1;
  std::string name_, path_;
  dos::EntryId id_;
  int error_ = 0;
};

}  // namespace host
