// Fakes of the platform layer and helpers shared by the unit tests.
#pragma once

#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "dos/sys.h"
#include "host/system.h"

namespace dos {
// A failed expectation shows a code as its number.
inline void PrintTo(Code code, std::ostream* out) { *out << Number(code); }
}  // namespace dos

namespace testing_support {

// A fresh directory under the system's temporary directory, removed after.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }  // ends in "/"
  std::string Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Records what the program writes (in the raw form) and hands out scripted
// characters; past the script the read fails as a closed input does.
class FakeConsole : public dos::Console {
 public:
  explicit FakeConsole(std::string input = "") : input_(input.begin(), input.end()) {}
  dos::Code Write(const dos::Line& text, bool end_line) override;
  dos::Code ReadChar(std::uint8_t& c) override;
  void SetBreakChecking(bool on) override { break_checking = on; }

  std::string output;
  bool break_checking = true;
  dos::Code fail_writes_with = dos::kOk;

 private:
  std::deque<char> input_;
};

class FakeHost : public host::System {
 public:
  std::string GetEnv(const std::string& name) override;
  std::vector<std::string> Words() override { return words; }
  std::string ProgramPath() override { return "/opt/tolvex/tvxconv"; }
  std::string CurrentDir() override { return cwd; }
  std::int32_t FreeSpace() override { return free_space; }
  dos::DateTime Now() override { return now; }
  void Delay(int milliseconds) override { delays.push_back(milliseconds); }
  host::ProgramPlan PlanProgram(const std::string& name) override {
    host::ProgramPlan p = plan;
    p.name = name;
    return p;
  }
  bool RunProgram(const std::string& name, const std::vector<std::string>& tails,
                  const std::string& system_path, int node, dos::Console&) override {
    for (const std::string& tail : tails) {
      programs.push_back(name + " " + tail + " " + system_path + " node " + std::to_string(node));
    }
    return programs_succeed;
  }
  void Notice(const std::string& line) override { notices.push_back(line); }

  std::string tvx, task;
  std::map<std::string, std::string> variables;  // the environment besides TVX and TASK
  std::vector<std::string> words;
  std::string cwd = "/work/";
  std::int32_t free_space = 100'000'000;
  dos::DateTime now{1995, 1, 5, 9, 3, 7};
  std::vector<int> delays;
  std::vector<std::string> programs;
  bool programs_succeed = true;  // what RunProgram answers
  std::vector<std::string> notices;
  host::ProgramPlan plan = LinuxProgram();  // what PlanProgram answers

 private:
  static host::ProgramPlan LinuxProgram() {
    host::ProgramPlan p;
    p.kind = host::ProgramKind::kLinux;
    return p;
  }
};

// While alive, a process end throws dos::ProcessEnded instead of exiting,
// and the exit chain starts empty.
class InProcessEnds {
 public:
  InProcessEnds();
  ~InProcessEnds();
};

// Runs `body` and gives the exit code it ended the process with.
template <typename F>
int EndCodeOf(F body) {
  try {
    body();
  } catch (const dos::ProcessEnded& end) {
    return end.code;
  }
  return -1;  // returned without ending the process
}

// While alive, changes to the host-call table are the test's own: the table
// in force before is put back at the end.
class SyscallsGuard {
 public:
  SyscallsGuard() : saved_(dos::sys) {}
  ~SyscallsGuard() { dos::sys = saved_; }
  SyscallsGuard(const SyscallsGuard&) = delete;
  SyscallsGuard& operator=(const SyscallsGuard&) = delete;

 private:
  dos::Syscalls saved_;
};

// Makes chosen calls (counting from 1) of one entry of the host-call table
// fail with an errno: the nth, or the nth and every later one. Every entry
// can be failed; a failed call gives what the host call gives on failure
// (-1, nullptr; isatty 0; fadvise the error number; close and closedir
// free the descriptor anyway).
class FaultPlan {
 public:
  enum Call {  // in the order of the table
    kOpen,
    kClose,
    kRead,
    kWrite,
    kPread,
    kPwrite,
    kFstat,
    kFdatasync,
    kSyncFileRange,
    kFtruncate,
    kStatvfs,
    kStat,
    kLstat,
    kOpendir,
    kReaddir,
    kClosedir,
    kMkdir,
    kFcntl,
    kFcntlLock,
    kFlock,
    kFsync,
    kFadvise,
    kFchmod,
    kUnlink,
    kRmdir,
    kPipe,
    kDup2,
    kRenameNew,
    kGetrlimit,
    kAccess,
    kReadlink,
    kGetcwd,
    kGetenv,
    kIsatty,
    kTcgetattr,
    kTcsetattr,
    kPoll,
    kReadlinkat,
    kSymlink,
    kMkdtemp,
    kOpenat,
    kFstatat,
    kMkdirat,
    kSymlinkat,
    kUnlinkat,
    kFdopendir,
    kFchownat,
    kGeteuid,
    kGetpid,
    kLinkat,
    kFstatvfs,
    kFaccessat,
    kGetegid,
    kUserGroups,
    kSpawn,
    kWaitpid,
    kKill,
    kSigprocmask,
    kClockGettime,
    kNanosleep,
    kDlopen,
    kDlsym,
    kDlerror,
    kFchown,
    kLseek,
    kSocket,
    kBind,
    kListen,
    kAccept,
    kGetsockname,
    kCallCount
  };
  FaultPlan(Call call, int nth, int err, bool persistent = false);
  FaultPlan(Call call, std::function<bool(int call_number)> fails, int err);
  // A bad sector at byte `at` of the file `path`, for kPread or kPwrite: a
  // call on that file that covers the byte moves only the bytes before it,
  // and one that starts at it fails with err, as a disk does.
  FaultPlan(Call call, const std::string& path, std::int64_t at, int err);
  // The nth call of a plan for kPread or kPwrite moves only its first
  // `bytes` bytes and succeeds: a short transfer.
  void Shorten(int nth, size_t bytes);
  ~FaultPlan();
  FaultPlan(const FaultPlan&) = delete;
  FaultPlan& operator=(const FaultPlan&) = delete;
  bool fired() const;
  // The file offset at which each pread or pwrite of the plan's kind began.
  const std::vector<std::int64_t>& offsets() const;

 private:
  SyscallsGuard guard_;
};

// While alive, every read from the named file comes back with its first
// byte changed, as a disk that gives back other bytes than it was given.
class CorruptReads {
 public:
  explicit CorruptReads(std::string path);
  ~CorruptReads();
  CorruptReads(const CorruptReads&) = delete;
  CorruptReads& operator=(const CorruptReads&) = delete;

 private:
  SyscallsGuard guard_;
};

// Counts the descriptors open in this process.
int OpenDescriptors();

// Entries that are no regular file, put where the program expects one.
enum class Odd { kDirectory, kFifo, kDanglingLink, kSocket };
constexpr Odd kOddEntries[] = {Odd::kDirectory, Odd::kFifo, Odd::kDanglingLink, Odd::kSocket};
const char* NameOf(Odd kind);
// A dangling link points at `path` + ".target".
void MakeOddEntry(const std::string& path, Odd kind);
// The entry's type (S_IFMT bits), not following a link; 0 when missing.
unsigned EntryType(const std::string& path);

}  // namespace testing_support

namespace testing_support {

// A child process that holds a lock on a file until the test lets it go.
class LockHolder {
 public:
  enum Kind { kRecordLock, kFlock };
  LockHolder(const std::string& path, Kind kind);
  ~LockHolder();
  void Release();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

}  // namespace testing_support
