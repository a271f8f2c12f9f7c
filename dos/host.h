// The process's surroundings: environment, command line, paths, free space,
// the clock and child programs. Virtual so that tests can stand in for the
// parts of the host they need to control.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/child.h"

namespace dos {

class Console;

struct DateTime {
  int year, month, day, hour, minute, second;
};

class Host {
 public:
  virtual ~Host() = default;
  // The value of an environment variable, or the empty text.
  virtual std::string GetEnv(const std::string& name);
  // The command-line words: the arguments joined by one blank and split
  // again at codes up to 32, as a DOS command tail is split.
  virtual std::vector<std::string> Words();
  // The program's own full path.
  virtual std::string ProgramPath();
  // The current directory with a final "/", or "/" when it cannot be read.
  virtual std::string CurrentDir();
  // Free bytes for the user on the current directory's file system, clamped
  // to 2^31 - 1; -1 when the query fails.
  virtual std::int32_t FreeSpace();
  virtual DateTime Now();
  virtual void Delay(int milliseconds);
  // How a program of the current directory would be run; starts nothing.
  virtual ProgramPlan PlanProgram(const std::string& name);
  // Runs a program of the current directory with a command tail and waits
  // for it: a host program with the tail as its one argument, a DOS program
  // under the emulator with the installation as TVX. Neither a failure nor
  // the exit code reaches the caller: what could not be done is told on
  // standard error.
  virtual void RunProgram(const std::string& name, const std::string& tail,
                          const std::string& system_path, Console& con);
  // One line for the operator on standard error, apart from the console's
  // texts, which stay as they are; a failure to write it is not reported.
  virtual void Notice(const std::string& line);
};

// Command-line words from the arguments (argv without the program name).
void SetArguments(int argc, char** argv);

// Splits a command tail at codes up to 32.
std::vector<std::string> SplitWords(std::string_view tail);

// Lexical expansion to an absolute path: a relative path goes under `cwd`
// (which ends in "/"), "." and ".." are resolved, repeated "/" merged, and a
// final "/" kept.
std::string FullPath(std::string_view path, std::string_view cwd);

Host& SystemHost();

}  // namespace dos
