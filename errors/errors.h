// Error reporting: the termination handler that turns run-time failures
// into console reports, log entries and exit codes; the error-text
// catalogue; the reads and closes that end the run with their failure
// report. It reads the settings' data (values.h), never their loader, and
// reaches the host only through dos/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dos/dos.h"
#include "settings/values.h"

namespace errors {

constexpr std::uint16_t kCatalogueRecordSize = 40;

// A check run reports on the console only and ends every failure with
// exit code 1; a conversion run also logs, and ends with 1 or 2.
enum class Reporting { kLogged, kConsoleOnly };

class Reporter {
 public:
  Reporter(const settings::Installation& inst, dos::Console& con, dos::Surroundings& host,
           Reporting reporting = Reporting::kLogged)
      : inst_(inst), con_(con), host_(host), reporting_(reporting) {}

  // The catalogue's text for a failure code, or "Runtime Error " + code.
  std::string RuntimeErrorText(dos::Code code) const;

  // Reads count records, or reports the failure and ends with exit code 2.
  void ReadOrEnd(dos::RecordFile& file, void* buffer, std::uint16_t count);
  // Closes the file, or reports the failure and ends with exit code 2.
  void CloseOrEnd(dos::RecordFile& file);
  [[noreturn]] void ReportFileError(dos::RecordFile& file, dos::Code code, std::uint16_t count,
                                    std::string_view operation);

  // Runs once at every end of the process, first in the exit chain.
  void TerminationHandler();

 private:
  std::string TerminationEntry(dos::Code code, std::uint32_t fault) const;
  void WriteLog(dos::Code failure, std::uint32_t fault) const;
  void LogFileError(dos::RecordFile& file, dos::Code code, std::uint16_t count,
                    std::string_view operation) const;

  const settings::Installation& inst_;
  dos::Console& con_;
  dos::Surroundings& host_;
  Reporting reporting_;
};

// Puts the reporter's TerminationHandler at the head of the exit chain.
void InstallTerminationHandler(Reporter& reporter);

}  // namespace errors
