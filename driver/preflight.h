// The run's pre-flight checks, in one list that the run and --check both
// walk: the run ends as each check's failure says, --check reports what
// each would find. A check added here is met by both.
#pragma once

#include <string>

#include <vector>

#include "host/system.h"
#include "settings/values.h"

namespace driver {

// One finding of --check a line: a status word, then what was found.
class Findings {
 public:
  explicit Findings(dos::Console& con) : con_(con) {}
  void Ok(const std::string& what) { Say("ok    ", what); }
  void Note(const std::string& what) { Say("note  ", what); }
  // A run would complete, but should not be started as things are.
  void Warn(const std::string& what) {
    Say("WARN  ", what);
    warned_ = true;
  }
  void Fail(const std::string& what) {
    Say("FAIL  ", what);
    complete_ = false;
  }
  bool RunWouldComplete() const { return complete_; }
  bool Warned() const { return warned_; }

 private:
  void Say(const char* status, const std::string& what) {
    dos::WriteLineOrEnd(con_, dos::Line("\xFE ").Text(status).Host(what));
  }
  dos::Console& con_;
  bool complete_ = true;
  bool warned_ = false;
};

// What a check is given. The run's own installation lock is held through
// `lock` to the end of the process; --check gives none.
struct Preflight {
  const settings::Installation& inst;
  dos::Console& con;
  host::System& host;
  host::DirectoryLock* lock = nullptr;
};

// Where in the run a check stands.
enum class Stage {
  kBeforeBanner,  // right after the settings load
  kConfirmed,     // after "Convert Now", before a backup and the passes
};

struct PreflightCheck {
  Stage stage;
  void (*in_run)(const Preflight& p);                     // ends the run when it fails
  void (*in_check)(const Preflight& p, Findings& found);  // reports what a run would meet
};
extern const PreflightCheck kPreflightChecks[4];

// The run's side of every check of the stage, in the list's order.
void RunPreflight(Stage stage, const Preflight& p);

// Holds the installation directory for this run alone, from the end of the
// settings load to the end of the process, through `lock`. A run that meets
// another's lock says who holds it and ends with exit code 1.
void ClaimInstallation(const settings::Installation& inst, dos::Console& con, host::System& host,
                       host::DirectoryLock& lock);

constexpr std::int32_t kFreeSpaceMinimum = 5'242'880;

// The look for nodes on line once more, right before a pass: a node may
// have come since the banner. A holder found ends the run: with exit code 1
// while nothing is `converted` yet (empty), else as an interrupted run, with
// exit code 2 and the way back through the backup.
void StopForLateNodes(const Preflight& p, const std::string& converted,
                      const std::string& backup_dir);

// The files a node on line keeps open: MESSAGES.TVX, FILES.TVX, every
// CONFIG.* of the installation, the run's own configuration and CONSTANT.TVX.
std::vector<std::string> NodeFiles(const settings::Installation& inst);

}  // namespace driver
