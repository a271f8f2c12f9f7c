#include <algorithm>
#include <string>
#include <vector>

#include "driver/conversion.h"
#include "driver/preflight.h"
#include "driver/restore.h"
#include "host/digest.h"
#include "host/restore.h"

namespace driver {

namespace {

std::string CodeText(dos::Code code) { return " (code " + std::to_string(dos::Number(code)) + ")"; }

// Names from DOS disks, in any ASCII case.
bool SameName(std::string_view a, std::string_view b) {
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return up(x) == up(y); });
}

// One file of the backup and its place in the installation.
struct Restoring {
  const UpdatePass* pass;
  host::ManifestEntry entry;
  std::string copy;
  std::int64_t bytes = 0;
  std::string target;  // the installation's entry, or the copy's spelling there
  bool missing = false;
};

[[noreturn]] void Refuse(dos::Console& con, const std::string& why) {
  dos::WriteLineOrEnd(con,
                      dos::Line("\xFE Restore refused: ").Host(why).Text("; nothing is changed"));
  dos::Halt(1);
}

// The manifest's entries in the order of the passes; refuses anything else.
std::vector<Restoring> ReadBackup(dos::Console& con, const std::string& dir) {
  std::string text;
  const std::string manifest = dir + host::kManifestName;
  if (dos::Code code = host::ReadManifest(dir, text);
      code == dos::kFileNotFound || code == dos::kPathNotFound) {
    Refuse(con, dir + " holds no " + host::kManifestName + ", so no complete backup");
  } else if (code != dos::kOk) {
    Refuse(con, manifest + " cannot be read" + CodeText(code));
  }
  std::vector<host::ManifestEntry> entries;
  if (!host::ParseManifest(text, entries) || entries.empty()) {
    Refuse(con, manifest + " is not a list of SHA-256 sums as sha256sum writes them");
  }
  std::vector<Restoring> files;
  for (const UpdatePass& pass : kPasses) {
    for (const host::ManifestEntry& e : entries) {
      if (SameName(e.name, pass.file)) files.push_back({&pass, e, dir + e.name, 0, "", false});
    }
  }
  for (const host::ManifestEntry& e : entries) {
    if (std::none_of(std::begin(kPasses), std::end(kPasses),
                     [&](const UpdatePass& p) { return SameName(e.name, p.file); })) {
      Refuse(con, manifest + " names " + e.name + ", which is neither " + kPasses[0].file +
                      " nor " + kPasses[1].file);
    }
  }
  for (size_t i = 1; i < files.size(); ++i) {
    if (files[i].pass == files[i - 1].pass) {
      Refuse(con, manifest + " names " + files[i].pass->file + " twice");
    }
  }
  return files;
}

// Every copy, read whole, against its sum.
void VerifyCopies(dos::Console& con, std::vector<Restoring>& files) {
  for (Restoring& f : files) {
    if (!dos::FileExists(f.copy)) Refuse(con, "the copy " + f.copy + " is missing");
    std::string digest;
    if (dos::Code code = host::FileDigest(f.copy, digest, f.bytes); code != dos::kOk) {
      Refuse(con, "the copy " + f.copy + " cannot be read" + CodeText(code));
    }
    if (digest != f.entry.digest) {
      Refuse(con, "the copy " + f.copy + " does not match its line in " + host::kManifestName +
                      ": it changed since the backup");
    }
  }
}

// A node on line would write into the restored file.
void CheckNoOtherUsers(dos::Console& con, host::System& host, const std::vector<Restoring>& files) {
  std::vector<std::string> names;
  for (const Restoring& f : files) {
    if (!f.missing) names.push_back(f.target);
  }
  const host::HoldersLook look = host::FindHolders(names);
  if (!look.held.empty()) {
    const host::HeldFile& file = look.held.front();
    Refuse(con,
           file.name + " is in use by " + look.Describe(file) + "; take every node off line first");
  }
  for (const std::string& line : look.Shortfalls()) host.Notice(line);
}

dos::Line Question(const std::vector<Restoring>& files, const std::string& dir) {
  std::string q = "\xFE Restore ";
  for (size_t i = 0; i < files.size(); ++i) {
    const Restoring& f = files[i];
    if (i > 0) q += " and ";
    q += f.pass->file;
    const std::int64_t here = host::FileBytes(f.target);
    if (f.missing) {
      q += " (missing here; " + std::to_string(f.bytes) + " bytes in the backup)";
    } else if (here != f.bytes) {
      q += " (" + std::to_string(here) + " bytes here, " + std::to_string(f.bytes) +
           " in the backup)";
    }
  }
  return dos::Line(q + " from ")
      .Host(dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir)
      .Text(" (Y/N)");
}

dos::Line RestoredLine(const Restoring& f) {
  return dos::Line("\xFE Restored ")
      .Text(f.pass->file)
      .Text(" from ")
      .Host(f.copy)
      .Text(" (" + std::to_string(f.bytes) + " bytes, verified)");
}

// What is back and what is not, after the failure `why`.
[[noreturn]] void Fail(dos::Console& con, const std::vector<Restoring>& files, size_t failed,
                       const std::string& why) {
  dos::WriteLineOrEnd(con, dos::Line("\xFE Restore failed: ").Host(why));
  for (size_t i = 0; i < files.size(); ++i) {
    if (i < failed) {
      dos::WriteLineOrEnd(con, RestoredLine(files[i]));
    } else {
      dos::WriteLineOrEnd(con, dos::Line("\xFE Not restored: ")
                                   .Text(files[i].pass->file)
                                   .Text(i == failed ? ", partly written" : ", unchanged")
                                   .Text("; run the restore again"));
    }
  }
  dos::Halt(1);
}

}  // namespace

void RunRestore(const settings::Installation& inst, dos::Console& con, host::System& host,
                const std::string& dir) {
  // No run may start on the files while they are put back.
  static host::DirectoryLock one_at_a_time;
  ClaimInstallation(inst, con, host, one_at_a_time);
  std::vector<Restoring> files = ReadBackup(con, dir);
  if (const std::string& why = host::Sha256Unavailable(); !why.empty()) Refuse(con, why);
  VerifyCopies(con, files);
  for (Restoring& f : files) {
    f.target = inst.File(f.pass->file);
    // A missing file comes back in the spelling of its copy.
    f.missing = dos::EntryStatus(f.target) != dos::kOk;
    if (f.missing) f.target = inst.system_path + f.entry.name;
  }
  CheckNoOtherUsers(con, host, files);
  if (!AskPrompt(con, Question(files, dir))) dos::Halt(0);
  for (size_t i = 0; i < files.size(); ++i) {
    const Restoring& f = files[i];
    std::string digest;
    if (dos::Code code = host::PutBack(f.copy, f.target, f.missing, digest); code != dos::kOk) {
      Fail(con, files, i, "writing " + f.target + " failed" + CodeText(code));
    }
    if (digest != f.entry.digest) {
      Fail(con, files, i, f.target + " does not read back as its copy " + f.copy);
    }
    if (f.missing) {
      if (dos::Code code = host::SyncDirectory(inst.system_path); code != dos::kOk) {
        Fail(con, files, i, inst.system_path + " cannot be flushed" + CodeText(code));
      }
    }
  }
  for (const Restoring& f : files) dos::WriteLineOrEnd(con, RestoredLine(f));
  dos::Halt(0);
}

}  // namespace driver
