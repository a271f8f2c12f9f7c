/*
 * Turns failure codes into text and reports them along two paths. A run-time failure reaches
 * TerminationHandler through the exit chain; its console and log steps are checked, so a failure
 * while reporting ends the run with its own code instead. A failed record read or close goes to
 * ReportFileError, which ignores its own failures and then halts. Both paths take their text from
 * RuntimeErrorText and add to one log in the installation directory, but only WriteLog gives a new
 * log its heading.
 */
#include "errors/errors.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace errors {

namespace {

using dos::Code;

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The high 16 bits are the segment and the low 16 the offset: 0x00012345 gives "0001:2345".
std::string FaultAddressText(std::uint32_t fault) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(fault >> 16),
                static_cast<unsigned>(fault & 0xFFFF));
  return text;
}

std::string DateTimeText(const dos::DateTime& t) {
  char text[32];
  const char* month = (t.month >= 1 && t.month <= 12) ? kMonths[static_cast<size_t>(t.month - 1)]
                                                      : "???";
  std::snprintf(text, sizeof text, "%02d/%s/%04d %02d:%02d:%02d", t.day, month, t.year, t.hour,
                t.minute, t.second);
  return text;
}

// The exit chain calls a function without arguments, so the reporter it needs is kept here.
// InstallTerminationHandler sets it before chaining RunTerminationHandler, which uses it
// unchecked.
Reporter* active_reporter = nullptr;
dos::ExitProc kept_exit_proc = nullptr;

void RunTerminationHandler() { active_reporter->TerminationHandler(); }

}  // namespace

std::string Reporter::RuntimeErrorText(Code code) const {
  std::string text = "Runtime Error " + std::to_string(dos::Number(code));
  if (code == dos::kOk) return text;  // no record stands for it
  dos::RecordFile catalogue;
  if (catalogue.Open(inst_.File("BPERROR.TVX"), dos::OpenMode::kReadOnly, kCatalogueRecordSize) !=
      dos::kOk) {
    return text;
  }
  // Code n is record n - 1, so code 100 starts at byte 3960. Code 0 has returned above, or this
  // would seek to -1.
  dos::CheckOrEnd(catalogue.Seek(dos::Number(code) - 1));
  char record[kCatalogueRecordSize];
  std::uint32_t got = 0;
  dos::CheckOrEnd(catalogue.Read(record, 1, &got));
  // A text that fills all 40 bytes has no NUL, hence the bounded length. Past the last whole
  // record got is 0 and the default text stays.
  if (got == 1) text.assign(record, strnlen(record, sizeof record));
  dos::CheckOrEnd(catalogue.Close());
  return text;
}

std::string Reporter::TerminationEntry(Code code, std::uint32_t fault) const {
  return RuntimeErrorText(code) + "@" + FaultAddressText(fault) + " on " +
         DateTimeText(host_.Now()) + " using " + host_.ProgramPath() + " V" + inst_.VersionText();
}

void Reporter::TerminationHandler() {
  // The former procedure goes back first, so that a checked step failing below ends the run
  // through the rest of the chain and not through this handler again.
  dos::SetExitProc(kept_exit_proc);
  const auto code = static_cast<std::int16_t>(dos::ExitCode());
  const std::uint32_t fault = dos::FaultAddress();
  // An explicit end has no fault address and passes with its code unchanged, even when that code
  // is 1 or 2.
  if (code <= 0 || fault == 0) return;
  dos::WriteEmptyLineOrEnd(con_);
  // Handled before RuntimeErrorText is called: this branch opens neither the catalogue nor the
  // log, which would each need one more file.
  if (code == dos::Number(dos::kTooManyOpenFiles) && reporting_ == Reporting::kLogged) {
    dos::WriteLineOrEnd(con_, "\xFE Too many files open");
    dos::WriteLineOrEnd(con_, "\xFE Suggested Action : Make your FILES= bigger in CONFIG.SYS");
    dos::WriteLineOrEnd(con_, "\xFE Exiting at Errorlevel 1");
    dos::SetExitCode(1);
    dos::ClearFaultAddress();
    return;
  }
  const auto failure = static_cast<Code>(code);
  const dos::Line failure_line =
      dos::Line("\xFE ").Host(RuntimeErrorText(failure)).Text("@" + FaultAddressText(fault));
  if (reporting_ == Reporting::kConsoleOnly) {
    dos::WriteLineOrEnd(con_, failure_line);
    dos::SetExitCode(1);
    dos::ClearFaultAddress();
    return;
  }
  dos::WriteLineOrEnd(con_,
                      dos::Line("\xFE Abnormal ").Host(host_.ProgramPath()).Text(" Termination"));
  dos::WriteLineOrEnd(con_, failure_line);
  dos::WriteLineOrEnd(con_, "\xFE Consult \"Errors.log\" for reporting these errors");
  dos::WriteLineOrEnd(con_, "\xFE Abnormal Critical Error : Exiting at Errorlevel 2");
  // The log comes before the exit code and the clearing: if it fails, the run ends there with the
  // log's own failure code and a fault address still set.
  WriteLog(failure, fault);
  dos::SetExitCode(2);
  dos::ClearFaultAddress();
}

void Reporter::WriteLog(Code failure, std::uint32_t fault) const {
  const std::string name = inst_.File("errors.log");
  dos::TextFile log;
  if (dos::FileExists(name)) {
    dos::CheckOrEnd(log.Append(name));
  } else {
    dos::CheckOrEnd(log.Create(name));
    dos::CheckOrEnd(log.WriteLine("Tolvex Errors Log"));
    dos::CheckOrEnd(log.WriteLine(" "));
  }
  dos::CheckOrEnd(log.WriteLine(TerminationEntry(failure, fault)));
  dos::CheckOrEnd(log.Close());
}

void Reporter::ReadOrEnd(dos::RecordFile& file, void* buffer, std::uint16_t count) {
  if (Code code = file.Read(buffer, count); code != dos::kOk) {
    ReportFileError(file, code, count, "Reading");
  }
}

void Reporter::CloseOrEnd(dos::RecordFile& file) {
  if (Code code = file.Close(); code != dos::kOk) ReportFileError(file, code, 0, "Closing");
}

// The report's own failures lose log lines and nothing else, so none of its
// operations is checked.
void Reporter::ReportFileError(dos::RecordFile& file, Code code, std::uint16_t count,
                               std::string_view operation) {
  if (reporting_ == Reporting::kLogged) LogFileError(file, code, count, operation);
  (void)con_.Write(dos::Line(), true);
  (void)con_.Write(dos::Line().Host(RuntimeErrorText(code)).Text(" Reading ").Host(file.Name()),
                   true);
  // This is an explicit end, so TerminationHandler finds no fault address and adds no second
  // report.
  dos::Halt(reporting_ == Reporting::kLogged ? 2 : 1);
}

void Reporter::LogFileError(dos::RecordFile& file, Code code, std::uint16_t count,
                            std::string_view operation) const {
  const std::string name = inst_.File("ERRORS.LOG");
  dos::TextFile log;
  // Create never truncates: an existing log that cannot be appended to
  // keeps every entry it holds.
  if (log.Append(name) != dos::kOk) (void)log.Create(name);
  // These zeros are what the log shows when the file can no longer tell its position or size, as
  // after a failed close.
  std::int64_t position = 0;
  std::int64_t size = 0;
  (void)file.Position(position);
  (void)file.Size(size);
  (void)log.WriteLine(RuntimeErrorText(code) + " " + std::string(operation) + " " + file.Name());
  (void)log.WriteLine("   Pos=" + std::to_string(static_cast<std::int32_t>(position)) + " Count=" +
                      std::to_string(count) + " RecSize=" + std::to_string(file.RecordLength()));
  (void)log.WriteLine("   FileSize=" + std::to_string(static_cast<std::int32_t>(size)) + " in " +
                      host_.ProgramPath());
  (void)log.Close();
}

// The reporter is kept by address and must live until the process ends. The current procedure has
// to be read before it is replaced, or the rest of the chain would be lost.
void InstallTerminationHandler(Reporter& reporter) {
  active_reporter = &reporter;
  kept_exit_proc = dos::GetExitProc();
  dos::SetExitProc(RunTerminationHandler);
}

}  // namespace errors
