// tvxconv: brings a Tolvex installation's data files from release 1.20 to
// 1.48g0, in place.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "errors/errors.h"
#include "settings/settings.h"

namespace {

constexpr const char* kUsage =
    "Usage: tvxconv [--check | --backup DIR] [-N<node>]\n"
    "Convert a Tolvex 1.20 installation to release 1.48g0, in place: one letter-coded\n"
    "byte in every record of MESSAGES.TVX and FILES.TVX, then TVXUTIL.EXE rebuilds\n"
    "the indexes. Each step asks for Y or N first.\n"
    "\n"
    "  -N<node>        read the configuration of this node (1..250), overriding TASK\n"
    "      --check       report what a run would find and do; change and write nothing\n"
    "      --backup DIR  copy each file into DIR and verify the copy before its pass\n"
    "      --help        display this help and exit\n"
    "      --version     output version information and exit\n"
    "\n"
    "Environment:\n"
    "  TVX   the installation directory (default: the current directory)\n"
    "  TASK  the node number (default: 1)\n"
    "  TVXCONV_DOSBOX           the DOS emulator for a DOS TVXUTIL.EXE (default: dosbox)\n"
    "  TVXCONV_UTILITY_TIMEOUT  seconds before a DOS TVXUTIL.EXE is stopped (default: 600)\n"
    "\n"
    "Exit status:\n"
    "  0    conversion completed, declined, or too little free space;\n"
    "       with --check: a run would complete\n"
    "  1    installation incomplete, too many open files, or a backup refused;\n"
    "       with --check: a run would not complete\n"
    "  2    any other failure; see errors.log in the installation directory\n"
    "  255  Ctrl-C before the settings were read\n";

constexpr const char* kShortUsage = "usage: tvxconv [--check | --backup DIR] [-N<node>]";

constexpr const char* kVersion =
    "tvxconv 1.0.0\n"
    "Converts Tolvex 1.20 data files to release 1.48g0.\n";

struct Options {
  bool check = false;
  std::string backup_dir;
  std::vector<char*> words;  // everything else, as the command line has it
};

[[noreturn]] void UsageError(const std::string& what) {
  std::fprintf(stderr, "tvxconv: %s; %s\n", what.c_str(), kShortUsage);
  std::exit(2);
}

// Only words that begin with "--" are options; every other word keeps its
// meaning, as batch files expect.
Options ParseOptions(int argc, char** argv) {
  Options o;
  o.words.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.rfind("--", 0) != 0) {
      o.words.push_back(argv[i]);
    } else if (word == "--check") {
      o.check = true;
    } else if (word == "--backup") {
      if (i + 1 < argc) o.backup_dir = argv[++i];
      if (o.backup_dir.empty()) UsageError("--backup needs a directory");
    } else if (word.rfind("--backup=", 0) == 0) {
      o.backup_dir = word.substr(9);
      if (o.backup_dir.empty()) UsageError("--backup needs a directory");
    } else {
      UsageError("unrecognized option '" + word + "'");
    }
  }
  if (o.check && !o.backup_dir.empty()) UsageError("--check changes nothing, so it takes no --backup");
  return o;
}

settings::Installation installation;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) return std::fputs(kUsage, stdout) < 0;
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) return std::fputs(kVersion, stdout) < 0;
  Options options = ParseOptions(argc, argv);
  dos::StartPlatform(static_cast<int>(options.words.size()), options.words.data());
  dos::Console& con = dos::SystemConsole();
  dos::Host& host = dos::SystemHost();
  static errors::Reporter reporter(
      installation, con, host,
      options.check ? errors::Reporting::kConsoleOnly : errors::Reporting::kLogged);
  errors::InstallTerminationHandler(reporter);
  settings::LoadSettings(installation, con, host, reporter);
  if (options.check) driver::RunCheck(installation, con, host);
  std::string backup_dir;
  if (!options.backup_dir.empty()) {
    backup_dir = dos::FullPath(options.backup_dir + "/", host.CurrentDir());
  }
  driver::RunConversion(installation, con, host, backup_dir);
}
