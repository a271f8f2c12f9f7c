#include <string>
#include <vector>

#include "driver/backup.h"
#include "driver/conversion.h"
#include "host/digest.h"
#include "host/restore.h"

namespace driver {

namespace {

// What the backup has made so far; a refused or ended backup takes it all
// away again, so that the next attempt finds the directory as it was.
struct Made {
  std::vector<std::string> directories;  // outermost first
  std::vector<std::string> files;        // under the names they have now
};

// Reached from the exit chain too, so that a backup that ends another way
// (an allocation failure, a signal) leaves no copies.
Made* under_way = nullptr;
dos::ExitProc saved_exit = nullptr;

std::string CodeText(dos::Code code) { return " (code " + std::to_string(dos::Number(code)) + ")"; }

// Removes what was made; gives what could not be removed, one line each.
std::vector<std::string> TakeAway(const Made& made) {
  std::vector<std::string> left;
  for (const std::string& file : made.files) {
    // A copy that failed is gone already.
    if (dos::Code code = host::RemoveFile(file); code != dos::kOk && code != dos::kFileNotFound) {
      left.push_back(file + CodeText(code));
    }
  }
  for (auto d = made.directories.rbegin(); d != made.directories.rend(); ++d) {
    (void)host::RemoveDirectory(*d);  // one that is not empty keeps what is left
  }
  return left;
}

void BackupExitHandler() {
  dos::SetExitProc(saved_exit);
  if (under_way != nullptr) (void)TakeAway(*under_way);
  under_way = nullptr;
}

void StartTaking(Made& made) {
  under_way = &made;
  saved_exit = dos::GetExitProc();
  dos::SetExitProc(BackupExitHandler);
}

// The backup is complete: an ending from now on leaves it as it is.
void StopTaking() {
  under_way = nullptr;
  if (dos::GetExitProc() == BackupExitHandler) dos::SetExitProc(saved_exit);
}

// Every refusal comes before the first pass question.
[[noreturn]] void Refuse(dos::Console& con, Made& made, const std::string& why) {
  const std::vector<std::string> left = TakeAway(made);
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

// An earlier backup that ended before its end left at most these.
void TakeAwayLeftovers(dos::Console& con, Made& made, const std::string& dir) {
  std::vector<std::string> names = {dir + host::PartName(host::kManifestName)};
  for (const UpdatePass& pass : kPasses) names.push_back(dir + host::PartName(pass.file));
  for (const std::string& name : names) {
    if (!dos::FileExists(name)) continue;
    if (dos::Code code = host::RemoveFile(name); code != dos::kOk) {
      Refuse(con, made,
             name + ", left by a backup that ended early, cannot be removed" + CodeText(code));
    }
  }
}

void CheckRoom(const settings::Installation& inst, dos::Console& con, Made& made,
               const std::string& dir) {
  if (!host::DirectoryWritable(dir)) Refuse(con, made, dir + " is not writable");
  TakeAwayLeftovers(con, made, dir);
  std::int64_t needed = 0;
  for (const char* name : {kPasses[0].file, kPasses[1].file, host::kManifestName}) {
    if (dos::EntryStatus(dos::ResolveName(dir, name)) == dos::kOk) {
      Refuse(con, made, dir + " already holds " + name);
    }
  }
  for (const UpdatePass& pass : kPasses) {
    needed += std::max<std::int64_t>(0, host::FileBytes(inst.File(pass.file)));
  }
  const std::int64_t free = dos::FreeBytes(dir);
  if (free < needed) {
    Refuse(con, made,
           dir + " has " + std::to_string(free) + " bytes free; the copies need " +
               std::to_string(needed));
  }
}

void CheckPlace(const settings::Installation& inst, dos::Console& con, Made& made,
                const std::string& dir) {
  bool inside = false;
  if (dos::Code code = host::LiesInside(dir, inst.system_path, inside); code != dos::kOk) {
    Refuse(con, made,
           dir + " cannot be told apart from the installation directory" + CodeText(code));
  }
  if (inside) {
    Refuse(con, made, dir + " lies inside the installation directory " + inst.system_path);
  }
}

}  // namespace

void BackUpFiles(const settings::Installation& inst, dos::Console& con, const std::string& dir) {
  Made made;
  if (const std::string& why = host::Sha256Unavailable(); !why.empty()) Refuse(con, made, why);
  StartTaking(made);
  if (dos::Code code = host::MakeDirectory(dir, made.directories); code != dos::kOk) {
    Refuse(con, made, dir + " cannot be made a directory" + CodeText(code));
  }
  CheckPlace(inst, con, made, dir);
  CheckRoom(inst, con, made, dir);
  struct Copy {
    std::string part, name;
  };
  std::vector<Copy> copies;
  std::vector<host::ManifestEntry> manifest;
  for (const UpdatePass& pass : kPasses) {
    const std::string original = inst.File(pass.file);
    // A missing file gets its pass's own report, as without a backup.
    if (!dos::FileExists(original)) continue;
    // The installation's own spelling, so that copying back makes no twin.
    const std::string spelled = original.substr(inst.system_path.size());
    const Copy copy{dir + host::PartName(pass.file), dir + spelled};
    // Counted as made before it is, so that an ending on the way takes it too.
    made.files.push_back(copy.part);
    std::string digest;
    std::string read_back;
    if (dos::Code code = host::CopyToNewFile(original, copy.part, digest, read_back);
        code != dos::kOk) {
      Refuse(con, made, "copying " + original + " to " + copy.name + " failed" + CodeText(code));
    }
    if (read_back != digest) Refuse(con, made, copy.name + " does not read back as " + original);
    copies.push_back(copy);
    manifest.push_back({digest, spelled});
  }
  const std::string manifest_part = dir + host::PartName(host::kManifestName);
  made.files.push_back(manifest_part);
  if (dos::Code code = host::WriteNewFile(manifest_part, host::ManifestText(manifest));
      code != dos::kOk) {
    Refuse(con, made, "writing " + dir + host::kManifestName + " failed" + CodeText(code));
  }
  // The copies first, the manifest last: a backup that names its copies is
  // a complete one.
  copies.push_back({manifest_part, dir + host::kManifestName});
  for (size_t i = 0; i < copies.size(); ++i) {
    if (dos::Code code = host::RenameNew(copies[i].part, copies[i].name); code != dos::kOk) {
      Refuse(con, made, copies[i].part + " cannot be named " + copies[i].name + CodeText(code));
    }
    made.files[i] = copies[i].name;
  }
  // The new entries too, or a crash could lose a copy that read back well.
  for (const std::string& created : made.directories) {
    if (dos::Code code = host::SyncDirectory(ParentOf(created)); code != dos::kOk) {
      Refuse(con, made, ParentOf(created) + " cannot be flushed" + CodeText(code));
    }
  }
  if (dos::Code code = host::SyncDirectory(dir); code != dos::kOk) {
    Refuse(con, made, dir + " cannot be flushed" + CodeText(code));
  }
  StopTaking();
  copies.pop_back();
  for (const Copy& copy : copies) {
    dos::WriteLineOrEnd(con,
                        dos::Line("\xFE Backed up to ")
                            .Host(copy.name + " (" + std::to_string(host::FileBytes(copy.name)) +
                                  " bytes, verified)"));
  }
}

}  // namespace driver
