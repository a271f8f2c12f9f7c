#include "dos/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "tests/test_support.h"

namespace {

using testing_support::TempDir;

// Closes a standard descriptor for the test's span and puts it back after.
class ClosedStandardFile {
 public:
  explicit ClosedStandardFile(int fd) : fd_(fd), saved_(fcntl(fd, F_DUPFD_CLOEXEC, 10)) {
    close(fd_);
  }
  ~ClosedStandardFile() {
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

bool IsPipe(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

TEST(StandardFiles, AHeldStandardFileFailsItsUseAsAClosedOneWould) {
  const struct {
    int fd;
    bool writes;
    int err;
  } cases[] = {
      {STDIN_FILENO, false, EBADF},
      {STDOUT_FILENO, true, EPIPE},  // as output into a pipe nobody reads: code 101
      {STDERR_FILENO, true, EBADF},
  };
  const auto was = signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    ClosedStandardFile closed(c.fd);
    const int before = testing_support::OpenDescriptors();
    ASSERT_TRUE(dos::HoldStandardFile(c.fd)) << c.fd;
    EXPECT_EQ(testing_support::OpenDescriptors(), before + 1) << c.fd;  // no other end open
    EXPECT_TRUE(IsPipe(c.fd));
    EXPECT_EQ(fcntl(c.fd, F_GETFD), 0) << c.fd;  // a child program inherits it
    char byte = 'x';
    errno = 0;
    EXPECT_EQ(c.writes ? write(c.fd, &byte, 1) : read(c.fd, &byte, 1), -1) << c.fd;
    EXPECT_EQ(errno, c.err) << c.fd;
  }
  signal(SIGPIPE, was);
}

TEST(StandardFiles, AnOpenNeverGetsAStandardDescriptor) {
  TempDir dir;
  const std::string name = dir.Write("MESSAGES.TVX", "records");
  ClosedStandardFile closed(STDIN_FILENO);
  const int fd = dos::SysOpen(name.c_str(), O_RDONLY);
  ASSERT_GT(fd, STDERR_FILENO);
  char got[7];
  EXPECT_EQ(read(fd, got, sizeof got), 7);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(IsPipe(STDIN_FILENO));  // the number is held, not the file
  close(fd);
}

TEST(StandardFiles, WithoutADescriptorForTheHoldTheNumberStaysFreeAndTheFileIsMoved) {
  TempDir dir;
  const std::string name = dir.Write("MESSAGES.TVX", "records");
  testing_support::FaultPlan no_descriptors(testing_support::FaultPlan::kPipe, 1, EMFILE, true);
  {
    ClosedStandardFile closed(STDIN_FILENO);
    EXPECT_FALSE(dos::HoldStandardFile(STDIN_FILENO));
    EXPECT_EQ(errno, EMFILE);
    const int fd = dos::SysOpen(name.c_str(), O_RDONLY);
    EXPECT_GT(fd, STDERR_FILENO);
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), -1);  // closed again, not the file
    close(fd);
  }
}

// A pread that gives at most three bytes a call, and fails at byte 6.
ssize_t ThreeAtATime(int fd, void* buf, size_t len, off_t at) {
  if (at >= 6) {
    errno = EIO;
    return -1;
  }
  return ::pread(fd, buf, std::min<size_t>(len, 3), at);
}

TEST(ReadFully, ShortReadsAreContinuedAndOnlyTheEndOrAFailureStopsIt) {
  testing_support::SyscallsGuard table;
  TempDir dir;
  const std::string path = dir.Write("f", "abcdefghij");
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  dos::sys.pread = ThreeAtATime;
  const struct {
    size_t len;
    off_t at;
    ssize_t got;
    const char* bytes;
  } cases[] = {
      {5, 0, 5, "abcde"},
      {6, 0, 6, "abcdef"},
      {7, 0, -1, ""},  // the failure at byte 6
      {0, 9, 0, ""},
  };
  for (const auto& c : cases) {
    char buf[16] = {};
    EXPECT_EQ(dos::ReadFully(fd, buf, c.len, c.at), c.got) << c.len << " at " << c.at;
    if (c.got > 0) {
      EXPECT_EQ(std::string(buf, static_cast<size_t>(c.got)), c.bytes);
    }
  }
  dos::sys = dos::kHostSyscalls;
  char buf[16];
  EXPECT_EQ(dos::ReadFully(fd, buf, sizeof buf, 4), 6);  // the end of the file
  ::close(fd);
}

TEST(ReadFile, ItsBytesFromAnOffsetUpToALimitAndNothingWhenItCannotBeOpened) {
  TempDir dir;
  const std::string path = dir.Write("f", "abcdefghij");
  EXPECT_EQ(dos::ReadFile(path), "abcdefghij");
  EXPECT_EQ(dos::ReadFile(path, 4), "abcd");
  EXPECT_EQ(dos::ReadFile(path, 4, 8), "ij");
  EXPECT_EQ(dos::ReadFile(dir.Write("empty", "")), "");
  EXPECT_EQ(dos::ReadFile(dir.path() + "missing"), std::nullopt);
}

// Once the directory is held, the table reaches it and the names directly
// in it through the descriptor, whatever now stands at its name; names in
// its subdirectories and elsewhere are reached as names.
TEST(HeldDirectory, NamesDirectlyInItAreReachedThroughItsDescriptor) {
  TempDir dir;
  const std::string held = dir.path() + "data/";
  ASSERT_EQ(mkdir(held.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((held + "sub").c_str(), 0755), 0);
  testing_support::WriteFile(held + "MESSAGES.TVX", "held");
  testing_support::WriteFile(held + "sub/X", "held sub");
  dos::HoldDirectory(held, open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(rename(held.c_str(), (dir.path() + "moved").c_str()), 0);
  ASSERT_EQ(mkdir(held.c_str(), 0755), 0);
  testing_support::WriteFile(held + "MESSAGES.TVX", "other");
  // The directory itself, with and without its final "/".
  struct stat moved;
  ASSERT_EQ(stat((dir.path() + "moved").c_str(), &moved), 0);
  for (const std::string& name : {held, held.substr(0, held.size() - 1)}) {
    struct stat st;
    ASSERT_EQ(dos::SysStat(name.c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_ino, moved.st_ino) << name;
    EXPECT_GE(dos::HeldDirectory(name), 0) << name;
  }
  const struct {
    std::string name;
    const char* bytes;  // nullptr: not found
  } cases[] = {
      {held + "MESSAGES.TVX", "held"},
      {held + "sub/X", nullptr},  // by name: the new directory has none
      {dir.path() + "moved/MESSAGES.TVX", "held"},
  };
  for (const auto& c : cases) {
    const int fd = dos::SysOpen(c.name.c_str(), O_RDONLY);
    EXPECT_EQ(fd >= 0, c.bytes != nullptr) << c.name;
    if (fd < 0) continue;
    std::string bytes;
    EXPECT_EQ(dos::ReadWhole(fd, bytes), dos::kOk);
    (void)dos::SysClose(fd);
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
  DIR* listing = dos::SysOpendir(held.c_str());
  ASSERT_NE(listing, nullptr);
  bool sub = false;
  while (const dirent* e = dos::SysReaddir(listing)) sub = sub || std::string(e->d_name) == "sub";
  (void)dos::SysClosedir(listing);
  EXPECT_TRUE(sub);  // the held directory's listing, not the new one's
  dos::DropHeldDirectory();
  EXPECT_EQ(dos::HeldDirectory(held), -1);
  EXPECT_EQ(testing_support::ReadFile(held + "MESSAGES.TVX"), "other");
}

}  // namespace

namespace {

// A start that cannot fork (here: no process left to the user) gives the
// error and leaves no descriptor behind; 0 when it did. Only root can take
// another user's limit, which root itself does not have.
int StartWithNoProcessLeft() {
  const rlimit none{0, 0};
  if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0) return 2;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  sigset_t signals;
  sigemptyset(&signals);
  const dos::ChildStart start{"/bin/true", argv, envp, true, &signals, &signals, 0, nullptr};
  const int before = testing_support::OpenDescriptors();
  pid_t pid = 0;
  const int err = dos::kHostSyscalls.spawn(start, &pid);
  return err == EAGAIN && testing_support::OpenDescriptors() == before ? 0 : 1;
}

TEST(HostCallsDeathTest, AStartThatCannotForkLeavesNoDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "a process limit that binds needs a user other than root";
  EXPECT_EXIT(_exit(StartWithNoProcessLeft()), testing::ExitedWithCode(0), "");
}

}  // namespace
