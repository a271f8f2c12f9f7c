#include "host/holders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "dos/files.h"
#include "tests/test_support.h"

namespace {

using host::LockKind;
using testing_support::LockHolder;
using testing_support::TempDir;

host::FileId IdOf(const std::string& name) {
  host::FileId id;
  EXPECT_TRUE(host::IdOfName(name, id)) << name;
  return id;
}

TEST(LockHolders, NamesTheHolderOfEachKindOfLock) {
  TempDir dir;
  const std::string name = dir.Write("CONFIG.TVX", std::string(6144, 'c'));
  const struct {
    LockHolder::Kind kind;
    bool as_any, as_write, as_flock;
  } cases[] = {{LockHolder::kFlock, true, true, true},
               {LockHolder::kRecordLock, true, true, false}};
  for (const auto& c : cases) {
    LockHolder holder(name, c.kind);
    const std::vector<int> them = {holder.pid()};
    const std::vector<int> none;
    EXPECT_EQ(host::LockHolders(IdOf(name), LockKind::kAny), c.as_any ? them : none);
    EXPECT_EQ(host::LockHolders(IdOf(name), LockKind::kWrite), c.as_write ? them : none);
    EXPECT_EQ(host::LockHolders(IdOf(name), LockKind::kExclusiveFlock), c.as_flock ? them : none);
    EXPECT_EQ(host::WriteLockHolders(name), host::DescribeProcess(holder.pid()));
    holder.Release();
    EXPECT_TRUE(host::LockHolders(IdOf(name), LockKind::kAny).empty());
    EXPECT_EQ(host::WriteLockHolders(name), "another process");
  }
}

TEST(ProcessesWithOpen, FindsOtherProcessesButNotThisOne) {
  TempDir dir;
  const std::string name = dir.Write("MESSAGES.TVX", std::string(272, 'm'));
  dos::RecordFile mine;
  ASSERT_EQ(mine.Open(name, dos::OpenMode::kReadOnly, 272), dos::kOk);
  EXPECT_TRUE(host::ProcessesWithOpen(IdOf(name)).empty());
  LockHolder other(name, LockHolder::kRecordLock);  // keeps the file open
  EXPECT_EQ(host::ProcessesWithOpen(IdOf(name)), std::vector<int>{other.pid()});
  other.Release();
  EXPECT_TRUE(host::ProcessesWithOpen(IdOf(name)).empty());
}

TEST(DescribeProcess, GivesThePidAndTheCommandName) {
  EXPECT_EQ(host::DescribeProcess(getpid()), "process " + std::to_string(getpid()) + " (unit_tests)");
  EXPECT_EQ(host::DescribeProcess(0), "another process");
  EXPECT_EQ(host::DescribeProcesses({getpid(), 0}),
            "process " + std::to_string(getpid()) + " (unit_tests), another process");
}

TEST(DirectoryLock, OneHolderAtATimeAndTheLockGoesWithIt) {
  TempDir dir;
  {
    host::DirectoryLock first;
    ASSERT_EQ(first.Take(dir.path()), dos::kOk);
    host::DirectoryLock second;
    EXPECT_EQ(second.Take(dir.path()), dos::kAccessDenied);
    EXPECT_TRUE(second.HeldElsewhere());
    EXPECT_EQ(host::LockHolders(IdOf(dir.path()), LockKind::kExclusiveFlock),
              std::vector<int>{getpid()});
  }
  host::DirectoryLock again;
  EXPECT_EQ(again.Take(dir.path()), dos::kOk);
  EXPECT_FALSE(again.HeldElsewhere());
  host::DirectoryLock missing;
  EXPECT_EQ(missing.Take(dir.path() + "missing"), dos::kFileNotFound);
  host::DirectoryLock file;
  EXPECT_EQ(file.Take(dir.Write("FILES.TVX", "f")), dos::kPathNotFound);
  EXPECT_FALSE(file.HeldElsewhere());
}

TEST(DirectoryLock, ADirectoryThatCannotBeOpenedIsNoLockHeldElsewhere) {
  TempDir dir;
  testing_support::FaultPlan fault(testing_support::FaultPlan::kOpen, 1, EACCES);
  host::DirectoryLock lock;
  EXPECT_EQ(lock.Take(dir.path()), dos::kAccessDenied);
  EXPECT_FALSE(lock.HeldElsewhere());
}

}  // namespace
