// tvxconv: brings a Tolvex installation's data files from release 1.20 to
// 1.48g0, in place.
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "errors/errors.h"
#include "settings/settings.h"

namespace {

constexpr const char* kUsage =
    "Usage: tvxconv [-N<node>]\n"
    "Convert a Tolvex 1.20 installation to release 1.48g0, in place: one letter-coded\n"
    "byte in every record of MESSAGES.TVX and FILES.TVX, then TVXUTIL.EXE rebuilds\n"
    "the indexes. Each step asks for Y or N first.\n"
    "\n"
    "  -N<node>     read the configuration of this node (1..250), overriding TASK\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "\n"
    "Environment:\n"
    "  TVX   the installation directory (default: the current directory)\n"
    "  TASK  the node number (default: 1)\n"
    "\n"
    "Exit status:\n"
    "  0  conversion completed, declined, or too little free space\n"
    "  1  installation incomplete, or too many open files\n"
    "  2  any other failure; see errors.log in the installation directory\n";

constexpr const char* kVersion =
    "tvxconv 1.0.0\n"
    "Converts Tolvex 1.20 data files to release 1.48g0.\n";

settings::Installation installation;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) return std::fputs(kUsage, stdout) < 0;
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) return std::fputs(kVersion, stdout) < 0;
  dos::StartPlatform(argc, argv);
  dos::Console& con = dos::SystemConsole();
  dos::Host& host = dos::SystemHost();
  static errors::Reporter reporter(installation, con, host);
  errors::InstallTerminationHandler(reporter);
  settings::LoadSettings(installation, con, host, reporter);
  driver::RunConversion(installation, con, host);
}
