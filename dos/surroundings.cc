/*
 * Answers questions about the host: command line, environment, directories, free space and time.
 * SetArguments has to run before Words, which splits the joined text afresh on each call.
 * Directories are given with a final slash, and FullPath counts on one at the end of cwd because
 * it joins by plain concatenation.
 */
#include "dos/surroundings.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "dos/console.h"
#include "dos/names.h"
#include "dos/sys.h"

namespace dos {

namespace {

std::string arguments;

}  // namespace

void SetArguments(int argc, char** argv) {
  arguments.clear();
  for (int i = 1; i < argc; ++i) {
    // The bounds of argv are not kept: an argument "a b" comes back from SplitWords as two words.
    if (i > 1) arguments += ' ';
    arguments += argv[i];
  }
}

std::vector<std::string> SplitWords(std::string_view tail) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : tail) {
    // Space and all control characters separate words. Without the cast, bytes above 127 would be
    // negative where char is signed and would separate too.
    if (static_cast<unsigned char>(ch) <= 32) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is emptied before the next word.
      word.clear();
    } else {
      word += ch;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Works on the text alone and never asks the file system, so links are not followed: "docs/../a/"
// under "/srv/" gives "/srv/a/".
std::string FullPath(std::string_view path, std::string_view cwd) {
  std::string whole = (!path.empty() && path[0] == '/') ? std::string(path)
                                                        : std::string(cwd) + std::string(path);
  // Noted here because PathParts drops a final slash. The parts are views into whole, which must
  // stay unchanged until out is built.
  const bool final_slash = !whole.empty() && whole.back() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : PathParts(whole)) {
    if (part == ".") continue;
    if (part == "..") {
      // At the root ".." has nothing to remove and is ignored, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    out += parts[i];
    if (i + 1 < parts.size() || final_slash) out += '/';
  }
  return out;
}

std::string Surroundings::GetEnv(const std::string& name) {
  const char* v = SysGetenv(name.c_str());
  // An unset variable and an empty one give the same answer.
  return v ? v : "";
}

std::vector<std::string> Surroundings::Words() { return SplitWords(arguments); }

std::string Surroundings::ProgramPath() {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the count it returns.
  ssize_t n = SysReadlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string Surroundings::CurrentDir() {
  const std::string dir = KnownCurrentDir();
  // An unknown directory reads as the root here; KnownCurrentDir gives "" and lets a caller tell
  // the two apart.
  return dir.empty() ? "/" : dir;
}

std::string Surroundings::KnownCurrentDir() {
  char buf[PATH_MAX];
  if (SysGetcwd(buf, sizeof buf) == nullptr || buf[0] != '/') return "";
  std::string dir(buf);
  if (dir.back() != '/') dir += '/';
  return dir;
}

// The DOS call answers in 32 bits: more than it can say is its maximum.
std::int32_t Surroundings::FreeSpace() {
  const std::int64_t bytes = FreeBytes(".");
  // 3 GiB free (3221225472) is reported as 2147483647, while the -1 of a failed query passes
  // through unchanged.
  return bytes > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(bytes);
}

std::int64_t FreeBytes(std::string_view path) {
  struct statvfs st;
  if (SysStatvfs(std::string(path).c_str(), &st) != 0) return -1;
  const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) *
                                   static_cast<unsigned long long>(st.f_frsize);
  return bytes > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(bytes);
}

DateTime Surroundings::Now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

void Surroundings::Delay(int milliseconds) {
  // 1500 ms becomes 1 s and 500,000,000 ns. nanosleep writes the time remaining back into left, so
  // a repeat goes on from there.
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1'000'000L};
  // The whole pause, however often a signal cuts it short.
  while (sys.nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void Surroundings::Notice(const std::string& line) { WriteNotice(line); }

}  // namespace dos
