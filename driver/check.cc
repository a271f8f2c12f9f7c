/*
 * Reports what a conversion run would meet in an installation, one finding per line on the
 * console, without changing a file. RunCheck takes the steps in turn: the backup directory, held
 * files, the configuration, the table of preflight checks, descriptors, each record file and the
 * index utility. They share a Findings object, and its state at the end picks the closing line and
 * the exit code. With a usable backup, each record file is compared with its copy, so how far a
 * conversion went is known exactly; without one it is judged from the file's own records. The
 * states of the files are kept in the order of kPasses and then compared with each other.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "driver/check.h"
#include "driver/compare.h"
#include "driver/conversion.h"
#include "driver/patch.h"
#include "driver/preflight.h"
#include "driver/restore.h"
#include "host/copy.h"
#include "host/digest.h"
#include "host/program.h"
#include "host/restore.h"
#include "settings/settings.h"

namespace driver {

namespace {

// Completes a sentence that begins "a second run", so both callers describe a repeated conversion
// alike. The number is that of the codes a conversion would still change in the file as it stands
// now.
std::string LowersText(const RecordCensus& census) {
  return census.changes == 0 ? "changes nothing in it"
                             : "lowers " + std::to_string(census.changes) + " of its codes again";
}

// Judges by the file's own records, for when there is no copy to compare with. A conversion goes
// from the first record on, so only two patterns are reported: no unconverted record left, or all
// converted ones before the first unconverted one. Any other mixture gives no finding here.
void CheckConversionState(Findings& findings, const std::string& label,
                          const RecordCensus& census) {
  // No record looks converted, which is how a file should be before its run, so there is nothing
  // to report.
  if (census.last_converted < 0) return;
  if (census.first_unconverted < 0) {
    findings.Note(label + "looks converted already; a second run " + LowersText(census));
  } else if (census.last_converted < census.first_unconverted) {
    // With last_converted 41 and first_unconverted 42 the text reads "converted up to record 41,
    // not from record 42 on". Converting again is no way to finish the job, since records 0 to 41
    // would go through it twice.
    findings.Warn(label + "converted up to record " + std::to_string(census.last_converted) +
                  ", not from record " + std::to_string(census.first_unconverted) +
                  " on: a run was interrupted there; restore the backup, then convert "
                  "(converting again lowers other codes a second time)");
  }
}

// The backup a check compares with: its directory and the copies its
// manifest names, one for each pass in their order; none when it has no
// usable manifest.
struct Backup {
  // File names are appended to it as it stands, so it has to end in a slash.
  std::string dir;
  // The index is that of kPasses; CheckRecordFile relies on this when it picks the entry for a
  // pass.
  std::vector<host::ManifestEntry> entries;
  // Must be true before an entry is looked up by index, since entries may be empty otherwise.
  bool usable = false;
};

// An empty dir means that no comparison was asked for: the result is unusable, but no finding is
// made. Every other way to an unusable result reports a failure first.
Backup ReadBackup(Findings& findings, const std::string& dir) {
  Backup backup{dir, {}, false};
  if (dir.empty()) return backup;
  // The copies are checked by their digests, so without SHA-256 a backup can prove nothing and its
  // manifest is not even read.
  if (const std::string& why = host::Sha256Unavailable(); !why.empty()) {
    findings.Fail(why);
    return backup;
  }
  std::string text;
  const dos::Code code = host::ReadManifest(dir, text);
  // A backup names its manifest last, so a directory without one holds no finished backup.
  // Temporary names still lying there show that one was begun, and are listed to explain the
  // failure.
  if (code == dos::kFileNotFound || code == dos::kPathNotFound) {
    std::string left;
    host::Directory listed;
    std::vector<std::string> names;
    // A directory that cannot be listed only costs the hint; the failure below is reported either
    // way.
    if (listed.Open(dir) == dos::kOk && listed.Names(names) == dos::kOk) {
      std::sort(names.begin(), names.end());
      for (const std::string& entry : names) {
        std::string name;
        std::string run;
        int pid = 0;
        if (host::ReadTemporaryName(entry, name, run, pid)) left += ", " + entry;
      }
    }
    // Each name was added with ", " before it, so substr(2) drops the first separator: ", a, b"
    // becomes "a, b".
    findings.Fail(dir + " holds no " + host::kManifestName + ": no complete backup" +
                  (left.empty() ? "" : " (a backup that ended early left " + left.substr(2) + ")"));
  } else if (code != dos::kOk) {
    findings.Fail(dir + host::kManifestName + " cannot be read (code " +
                  std::to_string(dos::Number(code)) + ")");
  } else {
    std::string why;
    backup.entries = BackupEntries(text, why);
    // A manifest the restore refuses tells nothing of the files either.
    if (!why.empty()) findings.Fail(dir + host::kManifestName + " " + why);
    backup.usable = why.empty();
  }
  return backup;
}

// A file against its copy, as far as the other file's state matters.
enum class AgainstCopy { kAsInBackup, kConverted, kOther };

// Exactly how far a conversion went, told by the copy.
AgainstCopy CheckAgainstCopy(Findings& findings, const std::string& label, const std::string& dir,
                             const host::ManifestEntry& entry, const CopyComparison& cmp) {
  const std::string copy = dir + entry.name;
  const std::string restore = "restore the backup (tvxconv --restore " + dir + "), then convert";
  // The order of these tests matters. The copy must first be readable and match its manifest line,
  // then the file must have its size and differ only as a conversion would make it. Only after
  // that do the counts of converted and unconverted records tell how far a run came.
  if (cmp.copy_code != dos::kOk) {
    findings.Fail(label + "the copy " + copy + " cannot be read (code " +
                  std::to_string(dos::Number(cmp.copy_code)) + ")");
  } else if (cmp.copy_digest != entry.digest) {
    findings.Fail(label + "the copy " + copy + " does not match its line in " +
                  host::kManifestName + ": it changed since the backup");
  } else if (cmp.file_bytes != cmp.copy_bytes) {
    findings.Fail(label + std::to_string(cmp.file_bytes) + " bytes, its copy " +
                  std::to_string(cmp.copy_bytes) +
                  ": the file changed since the backup, or a restore was cut off; "
                  "tvxconv --restore " +
                  dir + " puts it back");
  } else if (cmp.foreign >= 0) {
    findings.Fail(label + "record " + std::to_string(cmp.foreign) + " differs from its copy " +
                  copy + " in a way no conversion makes: the file changed since the backup");
  } else if (cmp.trailing_differs) {
    findings.Fail(label + "the bytes after the last whole record differ from its copy " + copy +
                  ", which no conversion changes: the file changed since the backup");
  } else if (cmp.converted == 0) {
    // Tested before unconverted, so a file where both counts are 0, such as one without records,
    // is reported as in the backup.
    findings.Ok(label + "as in the backup (not converted)");
    return AgainstCopy::kAsInBackup;
  } else if (cmp.unconverted == 0) {
    const std::string text = "converted throughout, against the backup; a second run " +
                             LowersText(cmp.census);
    // When a second run would change nothing, a note is enough. Otherwise it would damage codes
    // already converted, and the warning makes the check end with exit code 1.
    if (cmp.census.changes == 0) {
      findings.Note(label + text);
    } else {
      findings.Warn(label + text +
                    ": answer N at its pass, or restore the backup (tvxconv "
                    "--restore " +
                    dir + ") before converting");
    }
    return AgainstCopy::kConverted;
  } else if (cmp.last_converted < cmp.first_unconverted) {
    // The second range starts right after the last converted record, not at the first unconverted
    // one: with last_converted 9 and first_unconverted 12 it reads "0 to 9" and "from record 10
    // on".
    findings.Warn(label + "converted in records 0 to " + std::to_string(cmp.last_converted) +
                  " and as in the backup from record " + std::to_string(cmp.last_converted + 1) +
                  " on: a run was interrupted there; " + restore);
  } else if (cmp.last_unconverted < cmp.first_converted) {
    // A run converts from the first record on, a restore writes from the
    // first record on: a converted rest is a restore that was cut off.
    findings.Warn(label + "as in the backup in records 0 to " +
                  std::to_string(cmp.first_converted - 1) + " and converted from record " +
                  std::to_string(cmp.first_converted) +
                  " on: partly restored, a restore was cut off there; run tvxconv --restore " +
                  dir + " again");
  } else {
    // Reached when the two kinds interleave. With records 0 to 3 and 7 to 9 converted and 4 to 6
    // not, last_converted 9 is beyond first_unconverted 4, and last_unconverted 6 is beyond
    // first_converted 0, so neither test above holds.
    findings.Warn(label + "converted in " + std::to_string(cmp.converted) +
                  " records and as in the backup in " + std::to_string(cmp.unconverted) +
                  ", not as one run leaves them (first unconverted record " +
                  std::to_string(cmp.first_unconverted) + "): a run or a restore was cut off; " +
                  restore);
  }
  // Failures and partly converted files end here. CheckMixedState passes over this state, as the
  // finding above already describes the file.
  return AgainstCopy::kOther;
}

// Returns the file's state against its copy for CheckMixedState; it is kOther whenever no
// comparison was possible.
AgainstCopy CheckRecordFile(const settings::Installation& inst, Findings& findings, size_t index,
                            const Backup& backup) {
  const UpdatePass& pass = kPasses[index];
  const std::string name = inst.File(pass.file);
  const std::string label = std::string(pass.file) + ": ";
  const host::ManifestEntry* entry = backup.usable ? &backup.entries[index] : nullptr;
  CopyComparison cmp;
  if (entry != nullptr) {
    // The comparison brings the file's census along, so the file is counted separately only in the
    // case below.
    cmp = CompareWithCopy(name, backup.dir + entry->name, pass.record_length, pass.offset);
  }
  // A copy that cannot be read tells nothing of the file's own records.
  if (entry == nullptr || cmp.copy_code != dos::kOk) {
    cmp.census = CountRecords(name, pass.record_length, pass.offset);
  }
  const RecordCensus& census = cmp.census;
  // Without a census there is nothing to say about the records, so the comparison and the write
  // probe are skipped too.
  if (census.code != dos::kOk) {
    findings.Fail(label + (census.in_use ? "held by " + host::WriteLockHolders(name)
                                         : "cannot be read (code " +
                                               std::to_string(dos::Number(census.code)) +
                                               "); a run stops at its pass"));
    return AgainstCopy::kOther;
  }
  findings.Ok(label + std::to_string(census.records) + " records of " +
              std::to_string(pass.record_length) + " bytes, " + std::to_string(census.changes) +
              " letter codes to convert");
  // With records of 128 bytes, a file of 300 bytes has 2 whole records and 44 bytes left over.
  if (census.trailing_bytes != 0) {
    findings.Fail(label + std::to_string(census.trailing_bytes) +
                  " bytes after the last whole record; a run converts every whole record, "
                  "then stops there with failure 100");
  }
  AgainstCopy state = AgainstCopy::kOther;
  if (entry != nullptr) {
    state = CheckAgainstCopy(findings, label, backup.dir, *entry, cmp);
  } else {
    CheckConversionState(findings, label, census);
  }
  // Reading the records does not show that they can be written, so the file is opened the way a
  // writer would and closed again untouched.
  dos::RecordFile probe;
  if (dos::Code code = probe.Open(name, dos::OpenMode::kReadWrite, pass.record_length);
      code != dos::kOk) {
    findings.Fail(label + "cannot be opened for writing (code " +
                  std::to_string(dos::Number(code)) + ")");
  } else {
    (void)probe.Close();  // nothing was written, so nothing is flushed
    findings.Ok(label + "can be opened for writing");
  }
  return state;
}

// One file converted beside one as in the backup: a run or a restore was
// cut off between them, and a run would convert the first a second time.
void CheckMixedState(Findings& findings, const std::string& dir,
                     const std::vector<AgainstCopy>& states) {
  // Tries the pairs in both orders, since a run and a restore can leave either file as the
  // converted one. One such pair is enough for the advice, so the first ends the search.
  for (size_t c = 0; c < states.size(); ++c) {
    for (size_t b = 0; b < states.size(); ++b) {
      if (states[c] == AgainstCopy::kConverted && states[b] == AgainstCopy::kAsInBackup) {
        findings.Warn(std::string(kPasses[c].file) + " is converted and " + kPasses[b].file +
                      " as in the backup: a run or a restore was cut off between them; restore "
                      "the backup (tvxconv --restore " +
                      dir + "), then convert");
        return;
      }
    }
  }
}

// A held file is a failure even though a run would wait for it, because the holder may not let go
// in time.
void CheckHeldFiles(const settings::Installation& inst, Findings& findings) {
  for (const std::string& name : inst.held_files) {
    findings.Fail(name + " is held by " + host::WriteLockHolders(name) + "; a run waits up to " +
                  std::to_string(settings::kHeldFileWaitSeconds) +
                  " s for it, then stops with failure 5");
  }
}

// A run that meets its limit stops with "Too many files open", perhaps
// after its first pass.
void CheckDescriptors(Findings& findings) {
  const std::optional<host::DescriptorRoom> room = host::FreeDescriptors(kDescriptorsARunNeeds);
  // Where the room cannot be told, nothing is reported rather than a guess.
  if (!room) return;
  const std::string text = " below the limit of " + std::to_string(room->limit) +
                           " (ulimit -n); a run needs " + std::to_string(kDescriptorsARunNeeds) +
                           " besides the standard three";
  if (room->free < kDescriptorsARunNeeds) {
    findings.Fail("descriptors: only " + std::to_string(room->free) + " free" + text +
                  ", and would stop with \"Too many files open\"");
  } else {
    findings.Ok("descriptors: enough free" + text);
  }
}

// How each run of the index utility would go; starts nothing.
void CheckIndexUtility(const settings::Installation& inst, Findings& findings, host::System& host) {
  // The plan describes how the utility would be started. Every problem with it is a warning and
  // not a failure: the files would still be converted, but their indexes would be left as they
  // were.
  const host::ProgramPlan plan = host.PlanProgram(kIndexUtility);
  const std::string here = std::string(kIndexUtility) + " in the current directory";
  const std::string not_rebuilt = "; the indexes would not be rebuilt";
  // Rights are looked at before the kind of program, so a problem with them is the only finding
  // about the utility.
  if (const std::string problem = host::RightsProblem(plan, inst.system_path); !problem.empty()) {
    return findings.Warn(here + " would not be run: " + problem + not_rebuilt);
  }
  switch (plan.kind) {
    case host::ProgramKind::kMissing:
      // The utility is looked for in the current directory only; finding it in the installation
      // directory merely adds the hint to start from there.
      findings.Warn(std::string(kIndexUtility) + " not in the current directory" +
                    (dos::FileExists(dos::ResolveName(inst.system_path, kIndexUtility))
                         ? " but in the installation directory; start tvxconv from there"
                         : "") +
                    not_rebuilt);
      return;
    case host::ProgramKind::kLinux:
      if (const std::string problem = host::StartProblem(plan); !problem.empty()) {
        findings.Warn(here + ", a host program: " + problem + not_rebuilt);
      } else {
        findings.Ok(here + ", a host program: run directly");
      }
      return;
    case host::ProgramKind::kDos: break;
  }
  // The board would not be ready after the run.
  if (plan.emulator.empty()) {
    findings.Warn(here + " is a DOS program and no DOS emulator was found (" +
                  host::kInstallEmulator + ")" + not_rebuilt);
    return;
  }
  if (const std::string problem = host::StartProblem(plan); !problem.empty()) {
    findings.Warn(here + ", a DOS program: " + problem + not_rebuilt);
    return;
  }
  findings.Ok(here + ", a DOS program: run under " + plan.emulator + ", stopped after " +
              std::to_string(plan.time_limit) + " seconds");
  // Only a note, because the plan already holds a limit that can be used.
  if (plan.time_limit_malformed) {
    findings.Note(std::string(host::kTimeLimitVariable) + " is not a whole number of seconds; " +
                  std::to_string(plan.time_limit) + " is used");
  }
}

}  // namespace

// Ends the program through dos::Halt instead of returning, with exit code 0 or 1.
void RunCheck(const settings::Installation& inst, dos::Console& con, host::System& host,
              const std::string& backup_dir) {
  Findings findings(con);
  dos::WriteLineOrEnd(
      con, dos::Line("\xFE Check of ").Host(inst.system_path).Text(" (nothing is changed)"));
  const Backup backup = ReadBackup(findings, backup_dir);
  CheckHeldFiles(inst, findings);
  const auto& held = inst.held_files;
  // A held configuration already has its failure from CheckHeldFiles, so no OK line is put beside
  // it.
  if (std::find(held.begin(), held.end(), inst.config_name) == held.end()) {
    findings.Ok("configuration " + inst.config_name + ", version \"" + inst.VersionText() + "\"");
  }
  const Preflight preflight{inst, con, host};
  // The checks come from a table and are called through their in_check form, which reports to
  // findings.
  for (const PreflightCheck& check : kPreflightChecks) check.in_check(preflight, findings);
  CheckDescriptors(findings);
  std::vector<AgainstCopy> states;
  for (size_t i = 0; i < std::size(kPasses); ++i) {
    states.push_back(CheckRecordFile(inst, findings, i, backup));
  }
  // Without a usable backup every state is kOther, and there would be no pair to find.
  if (backup.usable) CheckMixedState(findings, backup.dir, states);
  CheckIndexUtility(inst, findings, host);
  // Failures outrank warnings: the advice not to start a run is given only where the run would get
  // to its end.
  if (!findings.RunWouldComplete()) {
    dos::WriteLineOrEnd(con, "\xFE A run would not complete.");
  } else if (findings.Warned()) {
    dos::WriteLineOrEnd(con,
                        "\xFE A run would complete, but should not be started: see WARN above.");
  } else {
    dos::WriteLineOrEnd(con, "\xFE A run would complete.");
  }
  // A warning alone is enough for exit code 1, so a script that tests for 0 goes on only when a
  // run would complete and nothing speaks against starting it.
  dos::Halt(findings.RunWouldComplete() && !findings.Warned() ? 0 : 1);
}

}  // namespace driver
