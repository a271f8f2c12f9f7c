#include "dos/codes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/test_support.h"

namespace {

using testing_support::TempDir;

// The errno of a call that returned -1, or 0 when it did not fail.
int ErrorOf(long result) { return result == -1 ? errno : 0; }

// Each situation is made for real and the errno taken from the call that
// failed, so that the map is held against what the kernel says.
TEST(CodeFromErrno, GivesTheDosCodeOfWhatTheHostRefused) {
  TempDir dir;
  const std::string file = dir.Write("FILE", "x");
  const std::string sub = dir.path() + "DIR";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(symlink("LOOP", (dir.path() + "LOOP").c_str()), 0);
  ASSERT_EQ(mkfifo((dir.path() + "FIFO").c_str(), 0644), 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_EQ(close(pipe_ends[0]), 0);
  struct sigaction ignore {
  }, old_pipe{}, old_size{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_size), 0);

  // Descriptors from the lowest free one on are beyond the limit.
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit files{}, size{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &size), 0);
  rlimit few = files;
  few.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  const int too_many = ErrorOf(open(file.c_str(), O_RDONLY));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  const int fd = open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  rlimit small = size;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int too_big = ErrorOf(pwrite(fd, "x", 1, 8192));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &size), 0);
  close(fd);

  const struct {
    const char* what;
    int err;
    dos::Code code;
  } cases[] = {
      {"a call that succeeds", ErrorOf(access(file.c_str(), F_OK)), dos::kOk},
      {"a missing file", ErrorOf(open((dir.path() + "MISSING").c_str(), O_RDONLY)),
       dos::kFileNotFound},
      {"a file taken for a directory", ErrorOf(open((file + "/x").c_str(), O_RDONLY)),
       dos::kPathNotFound},
      {"a name too long", ErrorOf(open((dir.path() + std::string(300, 'N')).c_str(), O_RDONLY)),
       dos::kPathNotFound},
      {"a link to itself", ErrorOf(open((dir.path() + "LOOP").c_str(), O_RDONLY)),
       dos::kPathNotFound},
      {"no descriptor left", too_many, dos::kTooManyOpenFiles},
      {"a directory opened for writing", ErrorOf(open(sub.c_str(), O_WRONLY)), dos::kAccessDenied},
      {"a file without execute bits run", ErrorOf(access(file.c_str(), X_OK)), dos::kAccessDenied},
      {"a hard link to a directory", ErrorOf(link(sub.c_str(), (dir.path() + "L").c_str())),
       dos::kAccessDenied},
      {"a running program opened for writing", ErrorOf(open("/proc/self/exe", O_WRONLY)),
       dos::kAccessDenied},
      {"a closed descriptor", ErrorOf(write(-1, "x", 1)), dos::kInvalidHandle},
      {"a FIFO that nobody reads",
       ErrorOf(open((dir.path() + "FIFO").c_str(), O_WRONLY | O_NONBLOCK)), dos::kDriveNotReady},
      {"a pipe that nobody reads", ErrorOf(write(pipe_ends[1], "x", 1)), dos::kShortWrite},
      {"a write beyond the file size limit", too_big, dos::kShortWrite},
  };
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGXFSZ, &old_size, nullptr);
  close(pipe_ends[1]);
  for (const auto& c : cases) {
    EXPECT_EQ(dos::CodeFromErrno(c.err), c.code) << c.what << ": " << std::strerror(c.err);
  }
}

// A read-only mount, a full tmpfs and a rename off it, in a mount namespace
// of a child of its own; the child sends back the errno of each.
TEST(CodeFromErrno, GivesTheDosCodeOfAReadOnlyMountAndAFullDisk) {
  TempDir dir;
  const std::string ro = dir.path() + "ro";
  const std::string full = dir.path() + "full";
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  const std::string ro_file = ro + "/FILE";
  const std::string full_file = full + "/FILE";
  const std::string moved = dir.path() + "MOVED";
  static char chunk[1 << 16];
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int errs[4] = {0, 0, 0, 0};  // why no namespace, then each call's
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0 ||
        mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0) {
      errs[0] = errno;
    } else {
      errs[1] = ErrorOf(open(ro_file.c_str(), O_WRONLY | O_CREAT, 0644));
      const int fd = open(full_file.c_str(), O_WRONLY | O_CREAT, 0644);
      for (int i = 0; fd >= 0 && i < 4 && errs[2] == 0; ++i) {
        errs[2] = ErrorOf(write(fd, chunk, sizeof chunk));
      }
      errs[3] = ErrorOf(rename(full_file.c_str(), moved.c_str()));
    }
    (void)!write(report[1], errs, sizeof errs);
    _exit(0);
  }
  close(report[1]);
  int errs[4] = {0, 0, 0, 0};
  const ssize_t got = read(report[0], errs, sizeof errs);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof errs));
  if (errs[0] != 0) GTEST_SKIP() << "no mount namespace here: " << std::strerror(errs[0]);
  EXPECT_EQ(dos::CodeFromErrno(errs[1]), dos::kWriteProtected) << std::strerror(errs[1]);
  EXPECT_EQ(dos::CodeFromErrno(errs[2]), dos::kShortWrite) << std::strerror(errs[2]);
  EXPECT_EQ(dos::CodeFromErrno(errs[3]), dos::kGeneralFailure) << std::strerror(errs[3]);
}

}  // namespace
