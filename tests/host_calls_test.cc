// Calls of the host-call table that tests could not fail before, each where
// the operator meets it: the code the operation gives, and nothing left
// behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "dos/dos.h"
#include "host/copy.h"
#include "tests/test_support.h"

namespace {

using testing_support::FaultPlan;
using testing_support::TempDir;

TEST(HostCalls, EachFailedCallGivesItsOperationsCodeAndLeavesNothingBehind) {
  const struct {
    FaultPlan::Call call;
    int err;
    dos::Code code;
    // Runs the operation in `dir` (which holds "FILES.TVX", 256 bytes) and
    // gives its code.
    std::function<dos::Code(const TempDir& dir)> operation;
  } cases[] = {
      {FaultPlan::kFstat, EIO, dos::kGeneralFailure,
       [](const TempDir& dir) {
         dos::RecordFile f;
         return f.Open(dir.path() + "FILES.TVX", dos::OpenMode::kReadOnly, 128);
       }},
      {FaultPlan::kRead, EIO, dos::kGeneralFailure,
       [](const TempDir& dir) {
         std::string digest;
         std::int64_t bytes = 0;
         return host::FileDigest(dir.path() + "FILES.TVX", digest, bytes);
       }},
      {FaultPlan::kFchmod, EPERM, dos::kAccessDenied,
       [](const TempDir& dir) {
         std::string digest;
         std::string back;
         host::Directory d;
         host::Identity id;
         std::int64_t bytes = 0;
         if (dos::Code code = d.Open(dir.path()); code != dos::kOk) return code;
         return d.CopyToNewFile(dir.path() + "FILES.TVX", "copy", digest, back, id, bytes);
       }},
      {FaultPlan::kUnlinkat, EACCES, dos::kAccessDenied,
       [](const TempDir& dir) {
         host::Directory d;
         if (dos::Code code = d.Open(dir.path()); code != dos::kOk) return code;
         return d.Remove("FILES.TVX");
       }},
      {FaultPlan::kLinkat, EXDEV, dos::kGeneralFailure,
       [](const TempDir& dir) {
         host::Directory d;
         if (dos::Code code = d.Open(dir.path()); code != dos::kOk) return code;
         return d.LinkNew("FILES.TVX", "copy");
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("FILES.TVX", std::string(256, 'f'));
    const int descriptors = testing_support::OpenDescriptors();
    FaultPlan fault(c.call, 1, c.err);
    EXPECT_EQ(c.operation(dir), c.code) << c.call;
    EXPECT_TRUE(fault.fired()) << c.call;
    EXPECT_EQ(testing_support::OpenDescriptors(), descriptors) << c.call;
    EXPECT_EQ(dir.Read("FILES.TVX"), std::string(256, 'f')) << c.call;
    EXPECT_NE(access((dir.path() + "copy").c_str(), F_OK), 0) << c.call;
  }
}

// A full non-blocking output is waited on; a wait that fails is the
// write's failure, with the wait's code, not a spin.
TEST(HostCalls, AWaitThatFailsIsTheWritesFailure) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
  const std::string block(1 << 16, 'x');
  while (write(ends[1], block.data(), block.size()) > 0) {
  }
  {
    FaultPlan fault(FaultPlan::kPoll, 1, ENOMEM);
    EXPECT_EQ(dos::WriteWhole(ends[1], "more"), dos::kOutOfMemory);
    EXPECT_TRUE(fault.fired());
  }
  close(ends[0]);
  close(ends[1]);
}

// Lookups that cannot fail the run: each has its answer for "not known".
TEST(HostCalls, ALookupThatFailsGivesItsDocumentedAnswer) {
  TempDir dir;
  {
    host::Directory d;
    ASSERT_EQ(d.Open(dir.path()), dos::kOk);
    FaultPlan fault(FaultPlan::kFaccessat, 1, EACCES);
    EXPECT_FALSE(d.Writable());
  }
  {
    FaultPlan fault(FaultPlan::kGetcwd, 1, ENOENT);  // a removed directory
    EXPECT_EQ(dos::Surroundings().CurrentDir(), "/");
  }
  {
    FaultPlan fault(FaultPlan::kReadlink, 1, ENOENT);
    EXPECT_EQ(dos::Surroundings().ProgramPath(), "");
  }
  {
    FaultPlan fault(FaultPlan::kGetenv, 1, 0);  // as when it is not set
    EXPECT_EQ(dos::Surroundings().GetEnv("PATH"), "");
  }
  {
    // The listing was read to its end; only its close failed.
    dir.Write("limits.tvx", "l");
    FaultPlan fault(FaultPlan::kClosedir, 1, EIO);
    EXPECT_EQ(dos::ResolveName(dir.path(), "LIMITS.TVX"), dir.path() + "limits.tvx");
    EXPECT_TRUE(fault.fired());
  }
}

// A plan ends with the table as it found it, also inside another plan's
// replacement.
TEST(HostCalls, TheTableIsPutBackByTheGuard) {
  const dos::Syscalls before = dos::sys;
  {
    testing_support::SyscallsGuard guard;
    dos::sys.unlink = [](const char*) { return -1; };
    { FaultPlan fault(FaultPlan::kRmdir, 1, EIO); }
    EXPECT_EQ(dos::SysUnlink("/nonexistent"), -1);
  }
  EXPECT_EQ(dos::sys.unlink, before.unlink);
  EXPECT_EQ(dos::sys.rmdir, before.rmdir);
}

}  // namespace
