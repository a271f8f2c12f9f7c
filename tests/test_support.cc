/*
 * Supplies the bodies of the test helpers and injects faults through the host-call table dos::sys.
 * A FaultPlan fills the single file-wide plan and swaps wrappers into that table; a wrapper asks
 * Fire or Transfers whether its call is to fail, and otherwise forwards to dos::kHostSyscalls.
 * CorruptReads swaps in its own read and pread in the same way, forwarding to the host calls and
 * not to wrappers installed earlier, so the two do not combine. Both rely on their guard member to
 * put the table back.
 */
#include "tests/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <type_traits>

namespace testing_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tvxconv-XXXXXX").string();
  // mkdtemp fills in the X characters in place and returns a pointer into pattern, so the name is
  // copied out before pattern goes. The added slash lets Write and Read append a bare file name.
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = std::string(made) + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  // Undo read-only modes the tests set, so that everything can go.
  for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
    // The loop's next step is what descends into a directory, so its owner bits are added before
    // it has to be opened.
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
  WriteFile(path_ + name, bytes);
  return path_ + name;
}

std::string TempDir::Read(const std::string& name) const { return ReadFile(path_ + name); }

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

dos::Code FakeConsole::Write(const dos::Line& text, bool end_line) {
  // Checked before recording, so a failed write leaves no trace in output.
  if (fail_writes_with != dos::kOk) return fail_writes_with;
  output += text.Raw();
  if (end_line) output += "\r\n";
  return dos::kOk;
}

dos::Code FakeConsole::ReadChar(std::uint8_t& c) {
  if (input_.empty()) return dos::kShortRead;
  c = static_cast<std::uint8_t>(input_.front());
  input_.pop_front();
  return dos::kOk;
}

std::string FakeHost::GetEnv(const std::string& name) {
  // These two names are answered from their own fields even when variables holds an entry for
  // them; an unknown name gives an empty string.
  if (name == "TVX") return tvx;
  if (name == "TASK") return task;
  const auto found = variables.find(name);
  return found == variables.end() ? "" : found->second;
}

namespace {

[[noreturn]] void ThrowEnd(int code) { throw dos::ProcessEnded{code}; }

// State of the current plan. seen numbers the calls of the plan's kind from 1, so a short_nth of 0
// matches none; a negative bad_byte means there is no bad sector.
struct Plan {
  bool active = false;
  FaultPlan::Call call{};
  std::function<bool(int)> fails;
  int seen = 0;
  int err = 0;
  bool fired = false;
  // The bad sector's file and byte, when the plan has one.
  std::int64_t bad_byte = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  int short_nth = 0;
  size_t short_bytes = 0;
  std::vector<std::int64_t> offsets;
};
Plan plan;

// Counts a call of the plan's kind and decides its fate. With nth 2 and no persistence, call 1
// passes, call 2 sets errno and fails, and call 3 passes again. Calls of other kinds leave the
// count alone.
bool Fire(FaultPlan::Call call) {
  if (!plan.active || plan.call != call) return false;
  ++plan.seen;
  if (plan.fails(plan.seen)) {
    plan.fired = true;
    errno = plan.err;
    return true;
  }
  return false;
}

bool OnBadSectorFile(int fd) {
  struct stat st;
  // Device and inode identify the file whatever path or descriptor it was opened through.
  return ::fstat(fd, &st) == 0 && st.st_dev == plan.dev && st.st_ino == plan.ino;
}

// For a pread or pwrite: false when the call fails; otherwise `len` is cut
// to what the call moves.
bool Transfers(FaultPlan::Call call, int fd, size_t& len, off_t at) {
  if (!plan.active || plan.call != call) return true;
  // Recorded before the file is looked at, so offsets also holds calls on files other than the bad
  // sector's.
  plan.offsets.push_back(at);
  if (plan.bad_byte < 0) {
    if (Fire(call)) return false;
    // Fire has just advanced seen to this call's number. A call that is already no longer than
    // short_bytes goes through whole and does not count as fired.
    if (plan.seen == plan.short_nth && len > plan.short_bytes) {
      plan.fired = true;
      len = plan.short_bytes;
    }
    return true;
  }
  // With bad_byte 1000, a call at 512 for 488 bytes ends just before it and passes, as does one at
  // 1001. A call at 512 for 1024 bytes is cut to 488, and one at 1000 fails. This path bypasses
  // Fire, so seen stays at 0 and Shorten has no effect.
  if (at > plan.bad_byte || at + static_cast<off_t>(len) <= plan.bad_byte || !OnBadSectorFile(fd)) {
    return true;
  }
  plan.fired = true;
  if (at < plan.bad_byte) {
    len = static_cast<size_t>(plan.bad_byte - at);
    return true;
  }
  errno = plan.err;
  return false;
}

ssize_t FaultyPread(int fd, void* b, size_t n, off_t at) {
  return Transfers(FaultPlan::kPread, fd, n, at) ? dos::kHostSyscalls.pread(fd, b, n, at) : -1;
}
ssize_t FaultyPwrite(int fd, const void* b, size_t n, off_t at) {
  return Transfers(FaultPlan::kPwrite, fd, n, at) ? dos::kHostSyscalls.pwrite(fd, b, n, at) : -1;
}
int FaultyClose(int fd) {
  if (Fire(FaultPlan::kClose)) {
    (void)dos::kHostSyscalls.close(fd);  // as on Linux: the descriptor is gone anyway
    return -1;
  }
  return dos::kHostSyscalls.close(fd);
}
int FaultyClosedir(DIR* d) {
  if (Fire(FaultPlan::kClosedir)) {
    (void)dos::kHostSyscalls.closedir(d);  // the stream is freed anyway
    return -1;
  }
  return dos::kHostSyscalls.closedir(d);
}
int FaultyFadvise(int fd, off_t at, off_t len, int advice) {
  return Fire(FaultPlan::kFadvise) ? plan.err : dos::kHostSyscalls.fadvise(fd, at, len, advice);
}
// A start gives its error number.
int FaultySpawn(const dos::ChildStart& start, pid_t* pid) {
  return Fire(FaultPlan::kSpawn) ? plan.err : dos::kHostSyscalls.spawn(start, pid);
}
int FaultyIsatty(int fd) { return Fire(FaultPlan::kIsatty) ? 0 : dos::kHostSyscalls.isatty(fd); }

// Any other entry: the call fails as the host call does, with -1 or nullptr.
template <FaultPlan::Call C, auto Entry, typename F>
struct Faulty;
// Splits the entry's function pointer type into result and parameters, so that Call has exactly
// the signature the table needs.
template <FaultPlan::Call C, auto Entry, typename R, typename... A>
struct Faulty<C, Entry, R (*)(A...)> {
  static R Call(A... a) {
    if (!Fire(C)) return (dos::kHostSyscalls.*Entry)(a...);
    // The branch must be chosen at compile time, since -1 does not cast to a pointer. For an
    // unsigned result type, -1 becomes its highest value.
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else {
      return static_cast<R>(-1);
    }
  }
};
template <FaultPlan::Call C, auto Entry>
void Install() {
  using F = std::remove_cvref_t<decltype(dos::kHostSyscalls.*Entry)>;
  dos::sys.*Entry = Faulty<C, Entry, F>::Call;
}

// Only the number of entries is compared, so a new entry also needs its own line in
// InstallFaultyCalls.
static_assert(sizeof(dos::Syscalls) == FaultPlan::kCallCount * sizeof(void (*)()),
              "every entry of the host-call table has its Call in the fault plan");

// Installs wrappers whatever the plan's kind is; the kind is compared at call time. Entries
// assigned directly have a failure of another form, must still free something, or can move fewer
// bytes.
void InstallFaultyCalls() {
  using P = FaultPlan;
  using S = dos::Syscalls;
  Install<P::kOpen, &S::open>();
  dos::sys.close = FaultyClose;
  Install<P::kRead, &S::read>();
  Install<P::kWrite, &S::write>();
  dos::sys.pread = FaultyPread;
  dos::sys.pwrite = FaultyPwrite;
  Install<P::kFstat, &S::fstat>();
  Install<P::kFdatasync, &S::fdatasync>();
  Install<P::kSyncFileRange, &S::sync_file_range>();
  Install<P::kFtruncate, &S::ftruncate>();
  Install<P::kStatvfs, &S::statvfs>();
  Install<P::kStat, &S::stat>();
  Install<P::kLstat, &S::lstat>();
  Install<P::kOpendir, &S::opendir>();
  Install<P::kReaddir, &S::readdir>();
  dos::sys.closedir = FaultyClosedir;
  Install<P::kMkdir, &S::mkdir>();
  Install<P::kFcntl, &S::fcntl>();
  Install<P::kFcntlLock, &S::fcntl_lock>();
  Install<P::kFlock, &S::flock>();
  Install<P::kFsync, &S::fsync>();
  dos::sys.fadvise = FaultyFadvise;
  Install<P::kFchmod, &S::fchmod>();
  Install<P::kUnlink, &S::unlink>();
  Install<P::kRmdir, &S::rmdir>();
  Install<P::kPipe, &S::pipe>();
  Install<P::kDup2, &S::dup2>();
  Install<P::kRenameNew, &S::rename_new>();
  Install<P::kGetrlimit, &S::getrlimit>();
  Install<P::kAccess, &S::access>();
  Install<P::kReadlink, &S::readlink>();
  Install<P::kGetcwd, &S::getcwd>();
  Install<P::kGetenv, &S::getenv>();
  dos::sys.isatty = FaultyIsatty;
  Install<P::kTcgetattr, &S::tcgetattr>();
  Install<P::kTcsetattr, &S::tcsetattr>();
  Install<P::kPoll, &S::poll>();
  Install<P::kReadlinkat, &S::readlinkat>();
  Install<P::kSymlink, &S::symlink>();
  Install<P::kMkdtemp, &S::mkdtemp>();
  Install<P::kOpenat, &S::openat>();
  Install<P::kFstatat, &S::fstatat>();
  Install<P::kMkdirat, &S::mkdirat>();
  Install<P::kSymlinkat, &S::symlinkat>();
  Install<P::kUnlinkat, &S::unlinkat>();
  Install<P::kFdopendir, &S::fdopendir>();
  Install<P::kFchownat, &S::fchownat>();
  Install<P::kGeteuid, &S::geteuid>();
  Install<P::kGetpid, &S::getpid>();
  Install<P::kLinkat, &S::linkat>();
  Install<P::kFstatvfs, &S::fstatvfs>();
  Install<P::kFaccessat, &S::faccessat>();
  Install<P::kGetegid, &S::getegid>();
  Install<P::kUserGroups, &S::user_groups>();
  dos::sys.spawn = FaultySpawn;
  Install<P::kWaitpid, &S::waitpid>();
  Install<P::kKill, &S::kill>();
  Install<P::kSigprocmask, &S::sigprocmask>();
  Install<P::kClockGettime, &S::clock_gettime>();
  Install<P::kNanosleep, &S::nanosleep>();
  Install<P::kDlopen, &S::dlopen>();
  Install<P::kDlsym, &S::dlsym>();
  Install<P::kDlerror, &S::dlerror>();
  Install<P::kFchown, &S::fchown>();
  Install<P::kLseek, &S::lseek>();
  Install<P::kSocket, &S::socket>();
  Install<P::kBind, &S::bind>();
  Install<P::kListen, &S::listen>();
  Install<P::kAccept, &S::accept>();
  Install<P::kGetsockname, &S::getsockname>();
}

std::string corrupted_path;

bool IsCorrupted(int fd) {
  char link[4096];
  const ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
  // The link text is compared whole, so corrupted_path must be the absolute path with symbolic
  // links resolved, as /proc shows it. readlink adds no terminating null, hence the explicit
  // length.
  return len > 0 && std::string(link, static_cast<size_t>(len)) == corrupted_path;
}

ssize_t CorruptingPread(int fd, void* b, size_t n, off_t at) {
  const ssize_t got = dos::kHostSyscalls.pread(fd, b, n, at);
  // Flips the lowest bit, so 'A' (0x41) comes back as '@' (0x40). End of file and errors pass
  // through unchanged.
  if (got > 0 && IsCorrupted(fd)) static_cast<char*>(b)[0] ^= 0x01;
  return got;
}

ssize_t CorruptingRead(int fd, void* b, size_t n) {
  const ssize_t got = dos::kHostSyscalls.read(fd, b, n);
  char link[4096];
  const ssize_t len = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
  if (got > 0 && len > 0 && std::string(link, static_cast<size_t>(len)) == corrupted_path) {
    static_cast<char*>(b)[0] ^= 0x01;
  }
  return got;
}

}  // namespace

CorruptReads::CorruptReads(std::string path) {
  // guard_ is already built here and has saved the table before these entries change.
  corrupted_path = std::move(path);
  dos::sys.read = CorruptingRead;
  dos::sys.pread = CorruptingPread;
}

CorruptReads::~CorruptReads() = default;

InProcessEnds::InProcessEnds() {
  dos::SetTerminator(ThrowEnd);
  dos::SetExitProc(nullptr);
  dos::SetExitCode(0);
  dos::ClearFaultAddress();
}

InProcessEnds::~InProcessEnds() {
  dos::SetExitProc(nullptr);
  dos::SetExitCode(0);
  dos::ClearFaultAddress();
}

FaultPlan::FaultPlan(Call call, int nth, int err, bool persistent)
    : FaultPlan(
          call, [nth, persistent](int n) { return n == nth || (persistent && n > nth); }, err) {}

FaultPlan::FaultPlan(Call call, std::function<bool(int)> fails, int err) {
  // Clears the counts, offsets and any bad sector of an earlier plan, so settings such as
  // Shorten's must come after construction.
  plan = Plan{};
  plan.active = true;
  plan.call = call;
  plan.fails = std::move(fails);
  plan.err = err;
  InstallFaultyCalls();
}

FaultPlan::FaultPlan(Call call, const std::string& path, std::int64_t at, int err)
    : FaultPlan(
          call, [](int) { return false; }, err) {
  struct stat st;
  // The file must exist by now. One later put in its place under the same path is a different
  // inode and is not affected.
  if (::stat(path.c_str(), &st) != 0) std::abort();
  plan.bad_byte = at;
  plan.dev = st.st_dev;
  plan.ino = st.st_ino;
}

void FaultPlan::Shorten(int nth, size_t bytes) {
  plan.short_nth = nth;
  plan.short_bytes = bytes;
}

// The plan is switched off first; guard_ is destroyed after this body and restores the table.
FaultPlan::~FaultPlan() { plan.active = false; }

bool FaultPlan::fired() const { return plan.fired; }
// Refers to the file-wide plan, so constructing another FaultPlan empties the list.
const std::vector<std::int64_t>& FaultPlan::offsets() const { return plan.offsets; }

int OpenDescriptors() {
  int count = 0;
  // Skips "." and "..". With 0, 1 and 2 open, the listing also shows the descriptor of this
  // directory stream, so 4 are counted and 3 returned.
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(d)) count += e->d_name[0] != '.';
  ::closedir(d);
  return count - 1;  // the directory's own descriptor
}

const char* NameOf(Odd kind) {
  switch (kind) {
    case Odd::kDirectory: return "directory";
    case Odd::kFifo: return "FIFO";
    case Odd::kDanglingLink: return "dangling link";
    case Odd::kSocket: return "socket";
  }
  return "?";
}

void MakeOddEntry(const std::string& path, Odd kind) {
  // Stays -1 for a kind without a case, which then aborts like a failed call.
  int made = -1;
  switch (kind) {
    case Odd::kDirectory: made = ::mkdir(path.c_str(), 0755); break;
    case Odd::kFifo: made = ::mkfifo(path.c_str(), 0644); break;
    case Odd::kDanglingLink: made = ::symlink((path + ".target").c_str(), path.c_str()); break;
    case Odd::kSocket: {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // An equal length is refused too, because the terminating null needs a place.
      if (path.size() >= sizeof addr.sun_path) std::abort();
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      made = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      ::close(fd);  // the entry stays
      break;
    }
  }
  if (made != 0) std::abort();
}

unsigned EntryType(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

}  // namespace testing_support

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

namespace testing_support {

// The lock is held by a child because record locks belong to a process and would not conflict with
// the test's own. The constructor returns once the child has made its lock call and sent a byte
// through the pipe.
LockHolder::LockHolder(const std::string& path, Kind kind) {
  int ready[2];
  if (pipe(ready) != 0) std::abort();
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) fd = open(path.c_str(), O_RDONLY);  // a directory
    if (kind == kFlock) {
      flock(fd, LOCK_EX);
    } else {
      // Start and length stay zero, which covers the file from its first byte to its end, however
      // far it grows.
      struct flock lk {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      fcntl(fd, F_SETLK, &lk);
    }
    char c = 'x';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();  // until the test ends it; the lock goes with it
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 and abort
  // instead of hanging.
  close(ready[1]);
  char c;
  if (read(ready[0], &c, 1) != 1) std::abort();
  close(ready[0]);
}

void LockHolder::Release() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Waiting ensures the child is gone, and its hold on the lock with it, before the test goes on.
  waitpid(pid_, &status, 0);
  // Makes a second Release, such as the destructor's, do nothing; kill with -1 would signal every
  // process it may reach.
  pid_ = -1;
}

LockHolder::~LockHolder() { Release(); }

}  // namespace testing_support
