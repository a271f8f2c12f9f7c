#include <string>

#include "driver/driver.h"

namespace driver {

namespace {

[[noreturn]] void Refuse(dos::Console& con, const std::string& why) {
  dos::WriteLine(con, dos::Line("\xFE Backup refused: ").Host(why));
  dos::Halt(1);
}

std::string CodeText(dos::Code code) { return " (code " + std::to_string(code) + ")"; }

}  // namespace

void PrepareBackup(const settings::Installation& inst, dos::Console& con, const std::string& dir) {
  if (dir.compare(0, inst.system_path.size(), inst.system_path) == 0) {
    Refuse(con, dir + " lies inside the installation directory " + inst.system_path);
  }
  if (dos::Code code = dos::MakeDirectory(dir); code != dos::kOk) {
    Refuse(con, dir + " cannot be made a directory" + CodeText(code));
  }
  if (!dos::DirectoryWritable(dir)) Refuse(con, dir + " is not writable");
  std::int64_t needed = 0;
  for (const UpdatePass& pass : kPasses) {
    if (dos::EntryStatus(dos::ResolveName(dir, pass.file)) == dos::kOk) {
      Refuse(con, dir + " already holds " + pass.file);
    }
    needed += std::max<std::int64_t>(0, dos::FileBytes(inst.File(pass.file)));
  }
  const std::int64_t free = dos::FreeBytes(dir);
  if (free < needed) {
    Refuse(con, dir + " has " + std::to_string(free) + " bytes free; the copies need " +
                    std::to_string(needed));
  }
}

void BackUp(const settings::Installation& inst, dos::Console& con, const std::string& dir,
            const char* file) {
  const std::string original = inst.File(file);
  // A missing file gets the pass's own report, as without a backup.
  if (!dos::FileExists(original)) return;
  const std::string copy = dir + file;
  if (dos::Code code = dos::CopyToNewFile(original, copy); code != dos::kOk) {
    Refuse(con, "copying " + original + " to " + copy + " failed" + CodeText(code) +
                    "; nothing in it is converted");
  }
  bool same = false;
  if (dos::Code code = dos::CompareFiles(original, copy, same); code != dos::kOk || !same) {
    Refuse(con, copy + " does not read back as " + original + "; nothing in it is converted");
  }
  dos::WriteLine(con, dos::Line("\xFE Backed up to ")
                          .Host(copy + " (" + std::to_string(dos::FileBytes(copy)) +
                                " bytes, verified)"));
}

}  // namespace driver
