#include <string>

#include "driver/driver.h"

namespace driver {

namespace {

// One finding a line: a status word, then what was found.
class Findings {
 public:
  explicit Findings(dos::Console& con) : con_(con) {}
  void Ok(const std::string& what) { Say("ok    ", what); }
  void Note(const std::string& what) { Say("note  ", what); }
  void Fail(const std::string& what) {
    Say("FAIL  ", what);
    complete_ = false;
  }
  bool RunWouldComplete() const { return complete_; }

 private:
  void Say(const char* status, const std::string& what) {
    dos::WriteLine(con_, dos::Line("\xFE ").Text(status).Host(what));
  }
  dos::Console& con_;
  bool complete_ = true;
};

void CheckRecordFile(const settings::Installation& inst, Findings& findings,
                     const UpdatePass& pass) {
  const std::string name = inst.File(pass.file);
  const std::string label = std::string(pass.file) + ": ";
  const RecordCensus census = CountRecords(name, pass.record_length, pass.offset);
  if (census.code != dos::kOk) {
    findings.Fail(label + (census.in_use ? "held by another process"
                                         : "cannot be read (code " + std::to_string(census.code) +
                                               "); a run stops at its pass"));
    return;
  }
  findings.Ok(label + std::to_string(census.records) + " records of " +
              std::to_string(pass.record_length) + " bytes, " + std::to_string(census.changes) +
              " letter codes to convert");
  if (census.trailing_bytes != 0) {
    findings.Fail(label + std::to_string(census.trailing_bytes) +
                  " bytes after the last whole record; a run converts every whole record, "
                  "then stops there with failure 100");
  }
  if (census.records > 0 && census.changes == 0) {
    findings.Note(label + "looks converted already; a second run changes nothing in it");
  }
  dos::RecordFile probe;
  if (dos::Code code = probe.Open(name, dos::OpenMode::kReadWrite, pass.record_length);
      code != dos::kOk) {
    findings.Fail(label + "cannot be opened for writing (code " + std::to_string(code) + ")");
  } else {
    (void)probe.Close();  // nothing was written, so nothing is flushed
    findings.Ok(label + "can be opened for writing");
  }
}

// How each run of the index utility would go; starts nothing.
void CheckIndexUtility(Findings& findings, dos::Host& host) {
  const dos::ProgramPlan plan = host.PlanProgram(kIndexUtility);
  const std::string here = std::string(kIndexUtility) + " in the current directory";
  switch (plan.kind) {
    case dos::ProgramKind::kMissing:
      findings.Note(std::string(kIndexUtility) +
                    " not in the current directory; the indexes would not be rebuilt");
      return;
    case dos::ProgramKind::kHost:
      findings.Ok(here + ", a host program: run directly");
      return;
    case dos::ProgramKind::kDos:
      break;
  }
  if (plan.emulator.empty()) {
    findings.Note(here + " is a DOS program and no DOS emulator was found (" +
                  dos::kInstallEmulator + "); the indexes would not be rebuilt");
    return;
  }
  findings.Ok(here + ", a DOS program: run under " + plan.emulator + ", stopped after " +
              std::to_string(plan.time_limit) + " seconds");
  if (plan.time_limit_malformed) {
    findings.Note(std::string(dos::kTimeLimitVariable) + " is not a whole number of seconds; " +
                  std::to_string(plan.time_limit) + " is used");
  }
}

}  // namespace

void RunCheck(const settings::Installation& inst, dos::Console& con, dos::Host& host) {
  Findings findings(con);
  dos::WriteLine(con, dos::Line("\xFE Check of ").Host(inst.system_path).Text(" (nothing is changed)"));
  findings.Ok("configuration " + inst.config_name + ", version \"" + inst.VersionText() + "\"");
  const std::int32_t free = host.FreeSpace();
  const std::string space = "free space here " + std::to_string(free) + " bytes, at least " +
                            std::to_string(kFreeSpaceMinimum) + " needed";
  if (free < kFreeSpaceMinimum) {
    findings.Fail(space);
  } else {
    findings.Ok(space);
  }
  for (const char* file : kPrerequisites) {
    if (dos::FileExists(inst.File(file))) {
      findings.Ok(std::string(file) + " present");
    } else {
      findings.Fail(std::string(file) + " not found; a run stops with exit code 1");
    }
  }
  for (const UpdatePass& pass : kPasses) CheckRecordFile(inst, findings, pass);
  CheckIndexUtility(findings, host);
  const bool complete = findings.RunWouldComplete();
  dos::WriteLine(con, complete ? "\xFE A run would complete." : "\xFE A run would not complete.");
  dos::Halt(complete ? 0 : 1);
}

}  // namespace driver
