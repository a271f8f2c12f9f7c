/*
 * Puts two backed-up files back over an installation, or ends the process with a refusal before
 * anything is written. RunRestore claims the installation, then passes a vector of Restoring
 * records through ReadBackup, VerifyCopies, FindTargets, CheckNoOtherUsers and CheckTargets, where
 * later steps read the fields that earlier ones filled in. After the operator's Y, holders, copies
 * and targets are looked at again, because time has passed, and only then does the write loop
 * start. Up to that loop failures go through Refuse, which tells the operator that nothing is
 * changed; inside it they go through Fail, which tells file by file what is back.
 */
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

// One file of the backup and its place in the installation.
struct Restoring {
  // Points into kPasses; the record does not own it.
  const UpdatePass* pass;
  host::ManifestEntry entry;
  std::string copy;  // its name, for the operator
  // Filled by VerifyCopies. The write loop hands this to the host calls instead of opening the
  // copy by name again, so what was checked is what is put back.
  host::VerifiedCopy verified;
  std::string target;  // the installation's entry, or the copy's spelling there
  bool missing = false;
  // Set by CheckTargets for a file that is there. For a missing one it keeps its initial value, so
  // test `missing` before comparing it.
  host::FileId id;        // the target's, when it is there
  std::int64_t here = 0;  // the target's size
};

// Fit only for use before the first write, since its text says that nothing is changed. It does
// not return, so callers need no path for going on after it.
[[noreturn]] void Refuse(dos::Console& con, const std::string& why) {
  dos::WriteLineOrEnd(con,
                      dos::Line("\xFE Restore refused: ").Host(why).Text("; nothing is changed"));
  dos::Halt(1);
}

// The manifest's entries in the order of the passes; refuses anything else.
std::vector<Restoring> ReadBackup(dos::Console& con, const host::BackupDirectory& backup,
                                  const std::string& dir) {
  std::string text;
  const std::string manifest = dir + host::kManifestName;
  std::string untrusted;
  // `untrusted` is tested ahead of the code, so a manifest that others can change is refused for
  // that reason whatever the read returned.
  if (dos::Code code = backup.ReadManifest(text, untrusted); !untrusted.empty()) {
    Refuse(con, manifest + " is " + untrusted + ": another user could change it");
  } else if (code == dos::kFileNotFound || code == dos::kPathNotFound) {
    Refuse(con, dir + " holds no " + host::kManifestName + ", so no complete backup");
  } else if (code != dos::kOk) {
    Refuse(con, manifest + " cannot be read" + CodeText(code));
  }
  std::string why;
  const std::vector<host::ManifestEntry> entries = BackupEntries(text, why);
  if (!why.empty()) Refuse(con, manifest + " " + why);
  std::vector<Restoring> files;
  // BackupEntries gives one entry for each pass in pass order, which is what lets entries[i] be
  // paired with kPasses[i].
  for (size_t i = 0; i < entries.size(); ++i) {
    files.push_back({&kPasses[i], entries[i], dir + entries[i].name, {}, "", false, {}, 0});
  }
  return files;
}

// Every copy, read whole from the descriptor that is later put back.
void VerifyCopies(dos::Console& con, const host::BackupDirectory& backup,
                  std::vector<Restoring>& files) {
  for (Restoring& f : files) {
    std::string untrusted;
    const dos::Code code = backup.VerifyCopy(f.entry.name, f.verified, untrusted);
    if (!untrusted.empty()) {
      Refuse(con, "the copy " + f.copy + " is " + untrusted +
                      ": another user could change it after it was checked");
    } else if (code == dos::kFileNotFound) {
      Refuse(con, "the copy " + f.copy + " is missing");
    } else if (code != dos::kOk) {
      Refuse(con, "the copy " + f.copy + " cannot be read" + CodeText(code));
    }
    // The sum in the manifest is the reference. A mismatch is found here, while the installation
    // still has its own files.
    if (f.verified.digest != f.entry.digest) {
      Refuse(con, "the copy " + f.copy + " does not match its line in " + host::kManifestName +
                      ": it changed since the backup");
    }
  }
}

// An inode number is unique only within its device, so both have to agree. Two hard links to one
// file compare equal here although their names differ.
bool SameFile(const host::FileId& a, const host::FileId& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

// Has to run before CheckNoOtherUsers and CheckTargets, which both depend on `target` and
// `missing`.
void FindTargets(const settings::Installation& inst, std::vector<Restoring>& files) {
  for (Restoring& f : files) {
    f.target = inst.File(f.pass->file);
    // A missing file comes back in the spelling of its copy.
    f.missing = dos::EntryStatus(f.target) != dos::kOk;
    // With a copy named messages.tvx the target becomes system_path followed by messages.tvx. The
    // two are joined as they stand, so system_path must end in its separator.
    if (f.missing) f.target = inst.system_path + f.entry.name;
  }
}

// Every target can be written, and each is a file of its own.
void CheckTargets(dos::Console& con, const settings::Installation& inst,
                  std::vector<Restoring>& files) {
  for (Restoring& f : files) {
    if (f.missing) {
      // There is no file to open, so the directory is asked instead. `id` and `here` stay at their
      // initial values.
      if (dos::Code code = host::CanCreateIn(inst.system_path); code != dos::kOk) {
        Refuse(con, f.target + " is missing and cannot be made" + CodeText(code));
      }
      continue;
    }
    // Only the id and the size are kept from this opening; the targets that are written to come
    // from ReopenTargets.
    host::Target target;
    if (dos::Code code = host::OpenTarget(f.target, target); code != dos::kOk) {
      Refuse(con, f.target + " cannot be written" + CodeText(code));
    }
    f.id = target.id;
    f.here = target.bytes;
  }
  // Starting j at i + 1 compares each pair once. Missing files are passed over because their ids
  // were never set, and two such ids would look like one file.
  for (size_t i = 0; i < files.size(); ++i) {
    const Restoring& f = files[i];
    if (f.missing) continue;
    for (size_t j = i + 1; j < files.size(); ++j) {
      if (!files[j].missing && SameFile(f.id, files[j].id)) {
        Refuse(con, f.target + " and " + files[j].target +
                        " are one file (hard links); each must be a file of its own");
      }
    }
    // Writing to a target that is itself a copy would overwrite the backup while it is being read.
    // Each copy is compared, not just the file's own, since a link may lead to the other one.
    for (const Restoring& c : files) {
      if (SameFile(f.id, c.verified.id)) Refuse(con, f.target + " is the copy " + c.copy);
    }
  }
}

// A node on line would write into the restored file. What the look could
// not see is told once, at the first look.
void CheckNoOtherUsers(dos::Console& con, host::System& host, const std::vector<Restoring>& files,
                       bool first_look) {
  std::vector<std::string> names;
  for (const Restoring& f : files) {
    if (!f.missing) names.push_back(f.target);
  }
  const host::HoldersLook look = host::FindHolders(names);
  if (!look.held.empty()) {
    // Only the first held file is named; one is enough to refuse.
    const host::HeldFile& file = look.held.front();
    Refuse(con,
           file.name + " is in use by " + look.Describe(file) + "; take every node off line first");
  }
  if (!first_look) return;
  for (const std::string& line : look.Shortfalls()) host.Notice(line);
}

// What was tested before the question still holds: the same targets, the
// copies as they were verified.
std::vector<host::Target> ReopenTargets(dos::Console& con, const std::vector<Restoring>& files) {
  // Has the same indexes as `files`. The slot of a missing file stays empty, and the write loop
  // does not use it.
  std::vector<host::Target> targets(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const Restoring& f = files[i];
    if (!host::UnchangedSinceVerified(f.verified)) {
      Refuse(con, "the copy " + f.copy + " changed after it was checked");
    }
    if (f.missing) {
      // A file that turned up during the question has been through neither the holder check nor
      // the link check, so it is refused rather than replaced.
      if (dos::EntryStatus(f.target) == dos::kOk) Refuse(con, f.target + " appeared meanwhile");
      continue;
    }
    if (dos::Code code = host::OpenTarget(f.target, targets[i]); code != dos::kOk) {
      Refuse(con, f.target + " cannot be written" + CodeText(code));
    }
    // The name may now lead to another file, for instance after a rename over it, and that file
    // was not compared with the others or with the copies.
    if (!SameFile(targets[i].id, f.id)) Refuse(con, f.target + " was replaced meanwhile");
  }
  return targets;
}

// Sizes are shown only where they tell the operator something: 384 bytes here against 256 in the
// backup gives both numbers, while equal sizes add nothing.
dos::Line Question(const std::vector<Restoring>& files, const std::string& dir) {
  std::string q = "\xFE Restore ";
  for (size_t i = 0; i < files.size(); ++i) {
    const Restoring& f = files[i];
    if (i > 0) q += " and ";
    q += f.pass->file;
    const std::int64_t bytes = f.verified.bytes;
    if (f.missing) {
      q += " (missing here; " + std::to_string(bytes) + " bytes in the backup)";
    } else if (f.here != bytes) {
      q += " (" + std::to_string(f.here) + " bytes here, " + std::to_string(bytes) +
           " in the backup)";
    }
  }
  // Cuts the closing slash, so "/b/" is shown as "/b", but leaves a lone "/" whole.
  return dos::Line(q + " from ")
      .Host(dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir)
      .Text(" (Y/N)");
}

dos::Line RestoredLine(const Restoring& f) {
  return dos::Line("\xFE Restored ")
      .Text(f.pass->file)
      .Text(" from ")
      .Host(f.copy)
      .Text(" (" + std::to_string(f.verified.bytes) + " bytes, verified)");
}

// What is back and what is not, after the failure `why` of file `failed`,
// which was `written` to or not.
[[noreturn]] void Fail(dos::Console& con, const std::vector<Restoring>& files, size_t failed,
                       bool written, const std::string& why) {
  dos::WriteLineOrEnd(con, dos::Line("\xFE Restore failed: ").Host(why));
  for (size_t i = 0; i < files.size(); ++i) {
    // Holds because files are written in index order. With `failed` at 1, file 0 is back and
    // verified, and file 1 gets a "Not restored" line.
    if (i < failed) {
      dos::WriteLineOrEnd(con, RestoredLine(files[i]));
    } else {
      dos::WriteLineOrEnd(con,
                          dos::Line("\xFE Not restored: ")
                              .Text(files[i].pass->file)
                              .Text(i == failed && written ? ", partly written" : ", unchanged")
                              .Text("; run the restore again"));
    }
  }
  dos::Halt(1);
}

}  // namespace

// The order of the names given here is the order of the passes, and ReadBackup pairs the result
// with kPasses by index.
std::vector<host::ManifestEntry> BackupEntries(std::string_view text, std::string& why) {
  return host::BackupEntries(text, {kPasses[0].file, kPasses[1].file}, why);
}

void RunRestore(const settings::Installation& inst, dos::Console& con, host::System& host,
                const std::string& dir) {
  // No run may start on the files while they are put back.
  static host::DirectoryLock one_at_a_time;
  // Claimed before the backup is read. The lock object is static, so it outlives this function's
  // scopes and lasts until the process ends.
  ClaimInstallation(inst, con, host, one_at_a_time);
  // Without SHA-256 neither the copies nor the written files could be checked, so this is settled
  // before the backup is opened.
  if (const std::string& why = host::Sha256Unavailable(); !why.empty()) Refuse(con, why);
  host::BackupDirectory backup;
  std::string untrusted;
  if (dos::Code code = backup.Open(dir, untrusted); !untrusted.empty()) {
    Refuse(con,
           dir + " is " + untrusted + ": another user could change a copy after it was checked");
  } else if (code != dos::kOk) {
    Refuse(con, dir + " cannot be opened" + CodeText(code));
  }
  std::vector<Restoring> files = ReadBackup(con, backup, dir);
  VerifyCopies(con, backup, files);
  FindTargets(inst, files);
  CheckNoOtherUsers(con, host, files, true);
  CheckTargets(con, inst, files);
  if (!AskPrompt(con, Question(files, dir))) dos::Halt(0);
  // A node may have come on line while the question waited.
  CheckNoOtherUsers(con, host, files, false);
  const std::vector<host::Target> targets = ReopenTargets(con, files);
  for (size_t i = 0; i < files.size(); ++i) {
    const Restoring& f = files[i];
    std::string digest;
    bool written = false;
    // CreateFrom is not given `written`, so a creation that fails is reported as unchanged;
    // PutBack tells through it whether an existing file was touched.
    const dos::Code code = f.missing ? host::CreateFrom(f.verified, inst.system_path, f.entry.name,
                                                        digest)
                                     : host::PutBack(f.verified, targets[i], digest, written);
    if (code != dos::kOk) {
      Fail(con, files, i, written, "writing " + f.target + " failed" + CodeText(code));
    }
    // By now the bytes have been written, so an existing file counts as partly written whatever
    // `written` says.
    if (digest != f.entry.digest) {
      Fail(con, files, i, !f.missing, f.target + " does not read back as its copy " + f.copy);
    }
  }
  for (const Restoring& f : files) dos::WriteLineOrEnd(con, RestoredLine(f));
  dos::Halt(0);
}

}  // namespace driver
