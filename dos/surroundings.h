// The process's surroundings as the DOS services give them: environment,
// command line, paths, free space and the clock. Virtual so that tests can
// stand in for the parts of the host they need to control; the programs a
// run starts are host/'s.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

class Console;

struct DateTime {
  int year, month, day, hour, minute, second;
};

class Surroundings {
 public:
  virtual ~Surroundings() = default;
  // The value of an environment variable, or the empty text.
  virtual std::string GetEnv(const std::string& name);
  // The command-line words: the arguments joined by one blank and split
  // again at codes up to 32, as a DOS command tail is split.
  virtual std::vector<std::string> Words();
  // The program's own full path.
  virtual std::string ProgramPath();
  // The current directory with a final "/", or "/" when it cannot be read.
  virtual std::string CurrentDir();
  // The same, but empty when there is none (deleted, or deeper than
  // PATH_MAX), for callers to whom "/" would name the wrong place.
  virtual std::string KnownCurrentDir();
  // Free bytes for the user on the current directory's file system, clamped
  // to 2^31 - 1; -1 when the query fails.
  virtual std::int32_t FreeSpace();
  virtual DateTime Now();
  virtual void Delay(int milliseconds);
  // One line for the operator on standard error, apart from the console's
  // texts, which stay as they are; a failure to write it is not reported.
  virtual void Notice(const std::string& line);
};

// Command-line words from the arguments (argv without the program name).
void SetArguments(int argc, char** argv);

// Splits a command tail at codes up to 32.
[[nodiscard]] std::vector<std::string> SplitWords(std::string_view tail);

// Free bytes for the user on the file system holding `path`, unclamped;
// -1 when the query fails. A backup's room check needs the true figure;
// Surroundings::FreeSpace gives the DOS call's clamped one.
[[nodiscard]] std::int64_t FreeBytes(std::string_view path);

// Lexical expansion to an absolute path: a relative path goes under `cwd`
// (which ends in "/"), "." and ".." are resolved, repeated "/" merged, and a
// final "/" kept.
[[nodiscard]] std::string FullPath(std::string_view path, std::string_view cwd);

}  // namespace dos
