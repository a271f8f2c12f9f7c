/*
 * Runs the conversion as a dialogue on the console: checks, banner, a question, checks again, an
 * optional backup, then one question and one pass for each data file, and at last the rebuilding
 * of the indexes. The list of files converted so far goes into each pass, where the look for late
 * nodes receives it. RunConversion ends the process itself, with 0 after a refusal at the first
 * question or a full run, and with a code of its own when the indexes were not rebuilt.
 */
#include <array>
#include <string>
#include <vector>

#include "driver/backup.h"
#include "driver/conversion.h"
#include "driver/patch.h"
#include "driver/preflight.h"

namespace driver {

namespace {

constexpr std::array<const char*, 2> kIndexOptions = {"-BUILDMSGIDX", "-BUILDFILEIDX"};

void WriteBanner(dos::Console& con) {
  dos::WriteLineOrEnd(con, "\xFE Tolvex 1.20 to 1.48g0 Conversion");
  dos::WriteEmptyLineOrEnd(con);
  dos::WriteLineOrEnd(
      con, "\xFE If, the conversion does not FULLY complete, you are advised to restore");
  dos::WriteLineOrEnd(con, "\xFE your BACKUP.  And contact your nearest Tolvex Support Site!");
  dos::WriteEmptyLineOrEnd(con);
}

// A pass, after one more look for nodes on line. One that opened the file
// between the look and the pass's lease stops the pass before it changed
// anything, and the look is made again.
void RunPass(const Preflight& p, const UpdatePass& pass, const std::string& converted,
             const std::string& backup_dir) {
  StopForLateNodes(p, converted, backup_dir);
  // Written before the loop, so a repeated attempt does not announce the pass again.
  dos::WriteLineOrEnd(p.con, pass.updating);
  const std::string name = p.inst.File(pass.file);
  for (;;) {
    const PassCompany company = PatchRecords(name, pass.record_length, pass.offset);
    if (company.opened_during) {
      p.host.Notice("another process opened " + name +
                    " during its pass and was held back by the run's write lease until the "
                    "pass ended (or the kernel's lease-break time, if that came first)");
    }
    // Repeating is right only because a pass held at its start changed nothing; a second pass over
    // converted records would lower some codes again.
    if (!company.held_at_start) return;
    StopForLateNodes(p, converted, backup_dir);
  }
}

}  // namespace

const UpdatePass kPasses[2] = {
    {"Update Messages.Tvx", "\xFE Updating Messages.Tvx", "MESSAGES.TVX", 272, 219},
    {"Update Files.Tvx", "\xFE Updating Files.Tvx", "FILES.TVX", 128, 34},
};

const char* const kPrerequisites[4] = {"FILES.TVX", "FILEPATH.TVX", "LIMITS.TVX", "ECHOMGR.TVX"};

bool AskYesNo(dos::Console& con, std::string_view text) {
  return AskPrompt(con, dos::Line("\xFE ").Text(text).Text(" (Y/N)"));
}

bool AskPrompt(dos::Console& con, const dos::Line& prompt) {
  std::uint8_t answer = 0;
  // There is no default: a key other than Y or N, in either case, brings the prompt up again.
  do {
    dos::WriteTextOrEnd(con, prompt);
    answer = dos::UpCase(dos::ReadKeyOrEnd(con));
  } while (answer != 'Y' && answer != 'N');
  dos::WriteLineOrEnd(con, dos::Line(std::string(1, static_cast<char>(answer))));
  dos::WriteEmptyLineOrEnd(con);
  return answer == 'Y';
}

void RunConversion(const settings::Installation& inst, dos::Console& con, host::System& host,
                   const std::string& backup_dir) {
  host::DirectoryLock one_at_a_time;  // held to the end of the process
  const Preflight preflight{inst, con, host, &one_at_a_time};
  RunPreflight(Stage::kBeforeBanner, preflight);
  WriteBanner(con);
  if (!AskYesNo(con, "Convert Now")) dos::Halt(0);
  // The question may have waited for any length of time, so what was found before the banner may
  // no longer hold.
  RunPreflight(Stage::kConfirmed, preflight);
  // Has to come before the first pass, or the copies would hold converted records.
  if (!backup_dir.empty()) BackUpFiles(inst, con, backup_dir);
  std::string converted;  // the files of the passes run so far
  for (const UpdatePass& pass : kPasses) {
    // A refused pass is skipped and not listed as converted, but the indexes are still rebuilt
    // afterwards.
    if (!AskYesNo(con, pass.question)) continue;
    RunPass(preflight, pass, converted, backup_dir);
    // Added after the pass, so a pass is given only the files before it: nothing for the first,
    // "MESSAGES.TVX" for the second if both are accepted.
    converted += (converted.empty() ? "" : ", ") + std::string(pass.file);
  }
  // Stays false when the utility is missing, so that case ends in the same message and exit code
  // as a rebuild that failed.
  bool rebuilt = false;
  if (host.PlanProgram(kIndexUtility).kind == host::ProgramKind::kMissing) {
    host.Notice(host::MissingProgramNotice(kIndexUtility, host.CurrentDir(), inst.system_path));
  } else {
    rebuilt = host.RunProgram(kIndexUtility, {kIndexOptions.begin(), kIndexOptions.end()},
                              inst.system_path, inst.node_number, con);
  }
  dos::WriteEmptyLineOrEnd(con);
  if (!rebuilt) {
    // A batch file that goes by the exit code must not bring the board on
    // line with stale indexes.
    dos::WriteLineOrEnd(
        con, dos::Line(std::string("\xFE The records are converted, but the indexes were not "
                                   "rebuilt: run ") +
                       kIndexUtility + " " + kIndexOptions[0] + " and " + kIndexOptions[1] +
                       " before the board goes on line, and do not convert again"));
    dos::Halt(kIndexesNotRebuilt);
  }
  dos::WriteLineOrEnd(con, "\xFE Conversion Completed OK");
  dos::Halt(0);
}

}  // namespace driver
