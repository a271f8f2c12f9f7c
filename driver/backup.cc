#include <map>
#include <string>
#include <vector>

#include "driver/backup.h"
#include "driver/conversion.h"
#include "host/copy.h"
#include "host/digest.h"
#include "host/restore.h"

namespace driver {

// DIR is opened once and reached only through that descriptor, held under
// an exclusive lock for the whole backup: a name changed under the run (DIR
// or a directory above it swapped) steers nothing it writes or removes.
//
// DIR holds no copy and no manifest when the backup starts (it is refused
// otherwise). The commit, and what a kill at any moment leaves:
//  1. Each copy is written under its temporary name T(X), marked with this
//     run, and read back from the disk; then the manifest under
//     T(SHA256SUMS); then each is flushed, and DIR. A kill here leaves DIR
//     as it was, plus temporary names.
//  2. Each copy gets its real name as a second link to T(X), never over an
//     entry, checked to be the very file verified. A kill here leaves copies
//     under their real names but no SHA256SUMS: no backup, for the check and
//     the restore alike. The next --backup finds T(SHA256SUMS) while
//     SHA256SUMS is not that file, and takes away each real name that is
//     the file of its T(X), then the T(X): DIR as it was.
//  3. SHA256SUMS, a second link to T(SHA256SUMS), is the commit: from here
//     on the backup is complete. DIR (and those holding directories made
//     for it) is flushed.
//  4. The temporary names go, T(SHA256SUMS) last. A kill here leaves the
//     complete backup plus temporary names, which the next --backup takes
//     away alone: SHA256SUMS is T(SHA256SUMS)'s file, or that name is gone.
// A refusal takes away what was made in the reverse order (SHA256SUMS, the
// real names, the temporary ones), which passes through the same states.

namespace {

// What the backup has made so far; a refused or ended backup takes it all
// away again, so that the next attempt finds the directory as it was.
struct Made {
  const host::Directory* dir = nullptr;  // once it is open
  std::vector<std::string> directories;  // outermost first
  std::vector<std::string> entries;      // in DIR, in the order made
};

// Reached from the exit chain too, so that a backup that ends another way
// (an allocation failure, a signal) leaves no copies.
Made* under_way = nullptr;
dos::ExitProc saved_exit = nullptr;

std::string CodeText(dos::Code code) { return " (code " + std::to_string(dos::Number(code)) + ")"; }

// Removes what was made; gives what could not be removed, one line each.
std::vector<std::string> TakeAway(const Made& made, const std::string& path) {
  std::vector<std::string> left;
  if (made.dir == nullptr) return left;
  for (auto e = made.entries.rbegin(); e != made.entries.rend(); ++e) {
    // A copy that failed is gone already.
    if (dos::Code code = made.dir->Remove(*e); code != dos::kOk && code != dos::kFileNotFound) {
      left.push_back(path + *e + CodeText(code));
    }
  }
  made.dir->RemoveMade(made.directories);
  return left;
}

std::string under_way_path;

void BackupExitHandler() {
  dos::SetExitProc(saved_exit);
  if (under_way != nullptr) (void)TakeAway(*under_way, under_way_path);
  under_way = nullptr;
}

void StartTaking(Made& made, const std::string& dir) {
  under_way = &made;
  under_way_path = dir;
  saved_exit = dos::GetExitProc();
  dos::SetExitProc(BackupExitHandler);
}

// The backup is complete: an ending from now on leaves it as it is.
void StopTaking() {
  under_way = nullptr;
  if (dos::GetExitProc() == BackupExitHandler) dos::SetExitProc(saved_exit);
}

// Every refusal comes before the first pass question.
[[noreturn]] void Refuse(dos::Console& con, Made& made, const std::string& dir,
                         const std::string& why) {
  const std::vector<std::string> left = TakeAway(made, dir);
  under_way = nullptr;
  dos::WriteLineOrEnd(con,
                      dos::Line("\xFE Backup refused: ").Host(why).Text("; nothing is converted"));
  for (const std::string& file : left) {
    dos::WriteLineOrEnd(con, dos::Line("\xFE Left behind, remove by hand: ").Host(file));
  }
  dos::Halt(1);
}

std::string ParentOf(const std::string& dir) {
  const size_t slash = dir.find_last_of('/', dir.size() - 2);
  return slash == 0 ? "/" : dir.substr(0, slash);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return text;
}

// Takes away what earlier backups that ended before their end left (only
// names of this program's own marking, of runs that are over), as the
// states above tell: their copies under real names too where the manifest
// never got its name.
void TakeAwayLeftovers(dos::Console& con, Made& made, const std::string& dir,
                       const host::Directory& d, const std::vector<std::string>& names) {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> runs;
  for (const std::string& entry : names) {
    std::string name;
    std::string run;
    int pid = 0;
    if (host::ReadTemporaryName(entry, name, run, pid) && host::RunIsOver(pid)) {
      runs[run].push_back({entry, name});
    }
  }
  auto remove = [&](const std::string& entry) {
    if (dos::Code code = d.Remove(entry); code != dos::kOk && code != dos::kFileNotFound) {
      Refuse(
          con, made, dir,
          dir + entry + ", left by a backup that ended early, cannot be removed" + CodeText(code));
    }
  };
  for (const auto& [run, entries] : runs) {
    const std::string manifest = host::TemporaryName(host::kManifestName, run);
    host::Identity temporary;
    host::Identity committed;
    const bool cut = d.EntryId(manifest, temporary) == dos::kOk &&
                     !(d.EntryId(host::kManifestName, committed) == dos::kOk &&
                       committed == temporary);
    for (const auto& [entry, name] : entries) {
      if (entry == manifest) continue;
      host::Identity copy;
      host::Identity real;
      if (cut && d.EntryId(entry, copy) == dos::kOk && d.EntryId(name, real) == dos::kOk &&
          real == copy) {
        remove(name);
      }
      remove(entry);
    }
    remove(manifest);
  }
}

void CheckRoom(const settings::Installation& inst, dos::Console& con, Made& made,
               const std::string& dir, const host::Directory& d) {
  if (!d.Writable()) Refuse(con, made, dir, dir + " is not writable");
  std::vector<std::string> names;
  if (dos::Code code = d.Names(names); code != dos::kOk) {
    Refuse(con, made, dir, dir + " cannot be read" + CodeText(code));
  }
  TakeAwayLeftovers(con, made, dir, d, names);
  for (const char* name : {kPasses[0].file, kPasses[1].file, host::kManifestName}) {
    for (const std::string& entry : names) {
      // Taken away as a leftover, or there.
      host::Identity id;
      if (Upper(entry) == name && d.EntryId(entry, id) == dos::kOk) {
        Refuse(con, made, dir, dir + " already holds " + name);
      }
    }
  }
  std::int64_t needed = 0;
  for (const UpdatePass& pass : kPasses) {
    needed += std::max<std::int64_t>(0, host::FileBytes(inst.File(pass.file)));
  }
  const std::int64_t free = d.FreeBytes();
  if (free < needed) {
    Refuse(con, made, dir,
           dir + " has " + std::to_string(free) + " bytes free; the copies need " +
               std::to_string(needed));
  }
}

void CheckPlace(const settings::Installation& inst, dos::Console& con, Made& made,
                const std::string& dir, const host::Directory& d) {
  if (const std::string why = d.OpenToOthers(); !why.empty()) {
    Refuse(con, made, dir,
           dir + " is not the run's alone: " + why +
               ", and a copy could be changed after it was verified");
  }
  bool taken = false;
  if (dos::Code code = d.Lock(taken); code != dos::kOk) {
    Refuse(con, made, dir, dir + " cannot be locked" + CodeText(code));
  }
  if (!taken) Refuse(con, made, dir, dir + " is in use by another backup");
  bool inside = false;
  if (dos::Code code = d.LiesInside(inst.system_path, inside); code != dos::kOk) {
    Refuse(con, made, dir,
           dir + " cannot be told apart from the installation directory" + CodeText(code));
  }
  if (inside) {
    Refuse(con, made, dir, dir + " lies inside the installation directory " + inst.system_path);
  }
}

struct Copy {
  std::string temporary, name;
  host::Identity id;
  std::int64_t bytes = 0;
};

// Step 2 and 3 above: the real name is a second link to the file verified.
void Name(dos::Console& con, Made& made, const std::string& dir, const host::Directory& d,
          const Copy& copy) {
  if (dos::Code code = d.LinkNew(copy.temporary, copy.name); code != dos::kOk) {
    Refuse(con, made, dir,
           dir + copy.temporary + " cannot be named " + dir + copy.name + CodeText(code));
  }
  made.entries.push_back(copy.name);
  host::Identity named;
  if (dos::Code code = d.EntryId(copy.name, named); code != dos::kOk || !(named == copy.id)) {
    Refuse(con, made, dir, dir + copy.name + " is not the file verified");
  }
}

}  // namespace

void BackUpFiles(const settings::Installation& inst, dos::Console& con, const std::string& dir) {
  Made made;
  if (const std::string& why = host::Sha256Unavailable(); !why.empty()) {
    Refuse(con, made, dir, why);
  }
  StartTaking(made, dir);
  if (dos::Code code = host::MakeDirectory(dir, made.directories); code != dos::kOk) {
    Refuse(con, made, dir, dir + " cannot be made a directory" + CodeText(code));
  }
  host::Directory d;
  if (dos::Code code = d.Open(dir); code != dos::kOk) {
    Refuse(con, made, dir, dir + " cannot be opened" + CodeText(code));
  }
  made.dir = &d;
  CheckPlace(inst, con, made, dir, d);
  CheckRoom(inst, con, made, dir, d);
  const std::string run = host::RunTag();
  std::vector<Copy> copies;
  std::vector<host::ManifestEntry> manifest;
  for (const UpdatePass& pass : kPasses) {
    const std::string original = inst.File(pass.file);
    // A missing file gets its pass's own report, as without a backup.
    if (!dos::FileExists(original)) continue;
    // The installation's own spelling, so that copying back makes no twin.
    Copy copy{host::TemporaryName(pass.file, run), original.substr(inst.system_path.size()), {}};
    // Counted as made before it is, so that an ending on the way takes it too.
    made.entries.push_back(copy.temporary);
    std::string digest;
    std::string read_back;
    if (dos::Code code = d.CopyToNewFile(original, copy.temporary, digest, read_back, copy.id,
                                         copy.bytes);
        code != dos::kOk) {
      Refuse(con, made, dir,
             "copying " + original + " to " + dir + copy.name + " failed" + CodeText(code));
    }
    if (read_back != digest) {
      Refuse(con, made, dir, dir + copy.name + " does not read back as " + original);
    }
    copies.push_back(copy);
    manifest.push_back({digest, copy.name});
  }
  Copy sums{host::TemporaryName(host::kManifestName, run), host::kManifestName, {}};
  made.entries.push_back(sums.temporary);
  if (dos::Code code = d.WriteNewFile(sums.temporary, host::ManifestText(manifest), sums.id);
      code != dos::kOk) {
    Refuse(con, made, dir, "writing " + dir + host::kManifestName + " failed" + CodeText(code));
  }
  // One after another, so that they share one commit of the file system.
  auto flush = [&](const Copy& copy) {
    if (dos::Code code = d.Flush(copy.temporary, copy.id); code != dos::kOk) {
      Refuse(con, made, dir, dir + copy.name + " cannot be flushed" + CodeText(code));
    }
  };
  for (const Copy& copy : copies) flush(copy);
  flush(sums);
  if (dos::Code code = d.Sync(); code != dos::kOk) {
    Refuse(con, made, dir, dir + " cannot be flushed" + CodeText(code));
  }
  for (const Copy& copy : copies) Name(con, made, dir, d, copy);
  Name(con, made, dir, d, sums);
  // The new entries too, or a crash could lose a copy that read back well.
  size_t failed = 0;
  if (dos::Code code = d.SyncParents(made.directories.size(), failed); code != dos::kOk) {
    Refuse(con, made, dir,
           ParentOf(made.directories[made.directories.size() - 1 - failed]) + " cannot be flushed" +
               CodeText(code));
  }
  if (dos::Code code = d.Sync(); code != dos::kOk) {
    Refuse(con, made, dir, dir + " cannot be flushed" + CodeText(code));
  }
  StopTaking();
  // The next --backup takes away any that cannot go now.
  for (const Copy& copy : copies) (void)d.Remove(copy.temporary);
  (void)d.Remove(sums.temporary);
  for (const Copy& copy : copies) {
    dos::WriteLineOrEnd(
        con, dos::Line("\xFE Backed up to ")
                 .Host(dir + copy.name + " (" + std::to_string(copy.bytes) + " bytes, verified)"));
  }
}

}  // namespace driver
