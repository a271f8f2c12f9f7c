#include <string>
#include <vector>

#include "driver/driver.h"

namespace driver {

namespace {

// What the backup has made so far; a refused backup takes it all away
// again, so that the next attempt finds the directory as it was.
struct Made {
  std::vector<std::string> directories;  // outermost first
  std::vector<std::string> copies;
};

[[noreturn]] void Refuse(dos::Console& con, const Made& made, const std::string& why) {
  for (const std::string& copy : made.copies) (void)host::RemoveFile(copy);
  for (auto d = made.directories.rbegin(); d != made.directories.rend(); ++d) {
    (void)host::RemoveDirectory(*d);
  }
  dos::WriteLineOrEnd(con, dos::Line("\xFE Backup refused: ").Host(why));
  dos::Halt(1);
}

std::string CodeText(dos::Code code) { return " (code " + std::to_string(dos::Number(code)) + ")"; }

std::string ParentOf(const std::string& dir) {
  const size_t slash = dir.find_last_of('/', dir.size() - 2);
  return slash == 0 ? "/" : dir.substr(0, slash);
}

void CheckRoom(const settings::Installation& inst, dos::Console& con, const Made& made,
               const std::string& dir) {
  if (!host::DirectoryWritable(dir)) Refuse(con, made, dir + " is not writable");
  std::int64_t needed = 0;
  for (const UpdatePass& pass : kPasses) {
    if (dos::EntryStatus(dos::ResolveName(dir, pass.file)) == dos::kOk) {
      Refuse(con, made, dir + " already holds " + pass.file);
    }
    needed += std::max<std::int64_t>(0, host::FileBytes(inst.File(pass.file)));
  }
  const std::int64_t free = host::FreeBytes(dir);
  if (free < needed) {
    Refuse(con, made, dir + " has " + std::to_string(free) + " bytes free; the copies need " +
                          std::to_string(needed));
  }
}

}  // namespace

void BackUpFiles(const settings::Installation& inst, dos::Console& con, const std::string& dir) {
  Made made;
  if (dir.compare(0, inst.system_path.size(), inst.system_path) == 0) {
    Refuse(con, made, dir + " lies inside the installation directory " + inst.system_path);
  }
  if (dos::Code code = host::MakeDirectory(dir, made.directories); code != dos::kOk) {
    Refuse(con, made, dir + " cannot be made a directory" + CodeText(code));
  }
  CheckRoom(inst, con, made, dir);
  for (const UpdatePass& pass : kPasses) {
    const std::string original = inst.File(pass.file);
    // A missing file gets its pass's own report, as without a backup.
    if (!dos::FileExists(original)) continue;
    // The installation's own spelling, so that copying back makes no twin.
    const std::string copy = dir + original.substr(inst.system_path.size());
    if (dos::Code code = host::CopyToNewFile(original, copy); code != dos::kOk) {
      Refuse(con, made, "copying " + original + " to " + copy + " failed" + CodeText(code) +
                            "; nothing is converted");
    }
    made.copies.push_back(copy);
    bool same = false;
    if (dos::Code code = host::CompareFiles(original, copy, same); code != dos::kOk || !same) {
      Refuse(con, made, copy + " does not read back as " + original + "; nothing is converted");
    }
  }
  // The new entries too, or a crash could lose a copy that read back well.
  for (const std::string& created : made.directories) {
    if (dos::Code code = host::SyncDirectory(ParentOf(created)); code != dos::kOk) {
      Refuse(con, made, ParentOf(created) + " cannot be flushed" + CodeText(code));
    }
  }
  if (dos::Code code = host::SyncDirectory(dir); code != dos::kOk) {
    Refuse(con, made, dir + " cannot be flushed" + CodeText(code) + "; nothing is converted");
  }
  for (const std::string& copy : made.copies) {
    dos::WriteLineOrEnd(
        con, dos::Line("\xFE Backed up to ")
                 .Host(copy + " (" + std::to_string(host::FileBytes(copy)) + " bytes, verified)"));
  }
}

}  // namespace driver
