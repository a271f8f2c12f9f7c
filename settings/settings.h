// Start-up step that establishes the installation directory, the node and
// the configuration records, or stops an incomplete installation. It reads
// through dos/ and host/ and reports through errors/; it never calls the
// host itself, and knows nothing of the passes or the run's order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "host/system.h"
#include "settings/values.h"

namespace settings {

// How long a run waits for a configuration file that another process holds.
constexpr int kHeldFileWaitSeconds = 60;

// How the load meets a configuration file that another process holds.
enum class WhenHeld {
  kWait,    // a run: waits for it
  kReport,  // a check: waits for nothing and lists it in Installation::held_files
};

// Establishes every setting or ends the run with exit code 1 and its two
// message lines (or through the checked reads' report).
void LoadSettingsOrEnd(Installation& inst, dos::Console& con, dos::Surroundings& host,
                       errors::Reporter& reporter, WhenHeld when_held = WhenHeld::kWait);

// Holds the installation directory open for the rest of the run, so that
// every file of it is reached through the directory that was loaded, never
// through a name that another user can point elsewhere: opened with the link
// rule for every directory on its path, and checked to be the directory the
// configuration was read from. Otherwise one line and exit code 1.
void HoldDirectoryOrEnd(const Installation& inst, dos::Console& con);

// The rest of the first command-line word that begins with `switch_text`
// (given in upper case), compared without regard to case; empty when none.
[[nodiscard]] std::string ParamValue(dos::Surroundings& host, std::string_view switch_text);

// The node-number rule: a malformed text gives 1, a number is brought into
// 1..250 through its low 16 bits.
void SetNodeNumber(Installation& inst, std::string_view text);

// Whole-number syntax of the node number: blanks, sign, decimal or $hex.
[[nodiscard]] std::optional<std::int32_t> ParseWholeNumber(std::string_view text);

// Any entry of the name; `result` gets the search's code (0, 2 or 3).
[[nodiscard]] bool EntryExists(std::string_view name, dos::Code* result = nullptr);

// The node's own CONFIG.<node>, else CONFIG.TVX here, else in the
// installation directory (untested).
[[nodiscard]] std::string ResolveConfigName(const Installation& inst, std::string_view base);

// Opens the file for shared reading and gives true. While another process
// holds it, a run waits, says on standard error after the first second
// which process holds it, and ends with failure 5 when the wait runs out;
// a check gives false at once. Ends the run on any other failure.
[[nodiscard]] bool OpenSharedOrEnd(dos::RecordFile& file, std::string_view name,
                                   std::uint16_t record_size, dos::Surroundings& host,
                                   WhenHeld when_held = WhenHeld::kWait);

}  // namespace settings
