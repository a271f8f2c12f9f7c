// tvxconv: brings a Tolvex installation's data files from release 1.20 to
// 1.48g0, in place.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/check.h"
#include "driver/conversion.h"
#include "driver/restore.h"
#include "errors/errors.h"
#include "settings/settings.h"

namespace {

constexpr const char* kUsage =
    "Usage: tvxconv [--check] [--backup DIR] [-N<node>]\n"
    "   or: tvxconv --restore DIR [-N<node>]\n"
    "Convert a Tolvex 1.20 installation to release 1.48g0, in place: one letter-coded\n"
    "byte in every record of MESSAGES.TVX and FILES.TVX, then TVXUTIL.EXE rebuilds\n"
    "the indexes. Each step asks for Y or N first.\n"
    "\n"
    "  -N<node>        read the configuration of this node (1..250), overriding TASK\n"
    "      --check       report what a run would find and do; change and write nothing\n"
    "      --backup DIR  copy both files into DIR, with their SHA256SUMS, and verify\n"
    "                    the copies before the first pass question; with --check:\n"
    "                    compare every record with its copy and tell exactly how far\n"
    "                    a conversion went\n"
    "      --restore DIR put the files of the backup in DIR back in place, after\n"
    "                    checking the copies and asking Y or N\n"
    "      --help        display this help and exit\n"
    "      --version     output version information and exit\n"
    "\n"
    "Environment:\n"
    "  TVX   the installation directory (default: the current directory)\n"
    "  TASK  the node number (default: 1)\n"
    "  TVXCONV_DOSBOX           the DOS emulator for a DOS TVXUTIL.EXE (default: dosbox)\n"
    "  TVXCONV_UTILITY_TIMEOUT  seconds before a DOS TVXUTIL.EXE is stopped (default: 600)\n"
    "\n"
    "One conversion of an installation runs at a time: a second one started\n"
    "meanwhile changes nothing and ends with exit status 1.\n"
    "\n"
    "If a run did not complete: tvxconv --check --backup DIR, then\n"
    "tvxconv --restore DIR.\n"
    "\n"
    "Exit status:\n"
    "  0    conversion or restore completed, or declined; with --check: a run\n"
    "       would complete\n"
    "  1    installation incomplete, too little free space, too many open files,\n"
    "       a backup or restore refused or failed, another conversion under way,\n"
    "       a node on line, a usage error, or --help or --version could not write\n"
    "       their text; with --check: a run would not complete, or should not be\n"
    "       started\n"
    "  2    any other failure; see errors.log in the installation directory\n"
    "  255  Ctrl-C before the settings were read (in the first milliseconds the\n"
    "       signal ends the program: 130 from a shell)\n"
    "  any other: the failure report itself could not be written; the code is the\n"
    "       run-time error's (5, 101, 150, ...); nothing more was changed; see the\n"
    "       console. IF ERRORLEVEL 2 catches these too.\n";

constexpr const char* kShortUsage =
    "usage: tvxconv [--check] [--backup DIR] [-N<node>] | --restore DIR [-N<node>]";

constexpr const char* kVersion =
    "tvxconv 1.0.0\n"
    "Converts Tolvex 1.20 data files to release 1.48g0.\n";

struct Options {
  bool check = false;
  std::string backup_dir;    // absolute, ending in "/"
  std::string restore_dir;   // the same
  std::vector<char*> words;  // everything else, as the command line has it
};

// Nothing was touched, so a mistyped command is fixed and run again.
constexpr int kUsageExit = 1;

[[noreturn]] void UsageError(const std::string& what) {
  std::fprintf(stderr, "tvxconv: %s; %s\n", what.c_str(), kShortUsage);
  dos::Halt(kUsageExit);
}

// --help and --version: 0 once the text is out, 1 when it could not be.
int Print(const char* text) {
  if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) return 0;
  std::fprintf(stderr, "tvxconv: standard output: %s\n", dos::Reason(errno).c_str());
  return kUsageExit;
}

// The directory as an absolute path ending in "/". "." and repeated "/"
// go, ".." stays: after a link it is the kernel's to resolve.
std::string AbsoluteDir(const std::string& option, const std::string& dir) {
  std::string whole = dir;
  if (dir[0] != '/') {
    const std::string cwd = host::SystemHost().KnownCurrentDir();
    if (cwd.empty()) {
      UsageError(option + " " + dir +
                 ": the current directory is gone, so a relative "
                 "directory names nothing; give it from /");
    }
    whole = cwd + dir;
  }
  std::string out;
  for (std::string_view part : dos::PathParts(whole)) {
    if (part != ".") out += "/" + std::string(part);
  }
  return out + "/";
}

// A directory after the option word, or after "=". A separate word that
// begins with "-" is taken for a forgotten directory, not for a name.
std::string DirectoryOption(const std::string& option, int argc, char** argv, int& i) {
  const std::string word = argv[i];
  std::string dir;
  if (word == option) {
    if (i + 1 < argc) {
      dir = argv[++i];
      if (!dir.empty() && dir[0] == '-') {
        UsageError(option + " needs a directory, not '" + dir + "' (write " + option + "=./" + dir +
                   " for a directory of that name)");
      }
    }
  } else {
    dir = word.substr(option.size() + 1);
  }
  if (dir.empty()) UsageError(option + " needs a directory");
  return AbsoluteDir(option, dir);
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
    } else if (word == "--backup" || word.rfind("--backup=", 0) == 0) {
      o.backup_dir = DirectoryOption("--backup", argc, argv, i);
    } else if (word == "--restore" || word.rfind("--restore=", 0) == 0) {
      o.restore_dir = DirectoryOption("--restore", argc, argv, i);
    } else {
      UsageError("unrecognized option '" + word + "'");
    }
  }
  if (!o.restore_dir.empty() && (o.check || !o.backup_dir.empty())) {
    UsageError("--restore goes alone; check the backup with --check --backup DIR");
  }
  return o;
}

settings::Installation installation;

}  // namespace

int main(int argc, char** argv) {
  // First of all, so that even --help into a pipe nobody reads is a failed
  // write, and no file can take a closed standard file's number.
  dos::StartPlatform();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return Print(kUsage);
    if (std::strcmp(argv[i], "--version") == 0) return Print(kVersion);
  }
  Options options = ParseOptions(argc, argv);
  dos::SetArguments(static_cast<int>(options.words.size()), options.words.data());
  dos::Console& con = dos::SystemConsole();
  host::System& host = host::SystemHost();
  static errors::Reporter reporter(
      installation, con, host,
      options.check ? errors::Reporting::kConsoleOnly : errors::Reporting::kLogged);
  errors::InstallTerminationHandler(reporter);
  settings::LoadSettingsOrEnd(
      installation, con, host, reporter,
      options.check ? settings::WhenHeld::kReport : settings::WhenHeld::kWait);
  if (options.check) driver::RunCheck(installation, con, host, options.backup_dir);
  settings::HoldDirectoryOrEnd(installation, con);
  if (!options.restore_dir.empty())
    driver::RunRestore(installation, con, host, options.restore_dir);
  driver::RunConversion(installation, con, host, options.backup_dir);
}
