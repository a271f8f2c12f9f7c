/*
 * Exercises the look-ups of file, lock and directory holders on real files in a temporary
 * directory. A LockHolder stands in for the other process, while the function pointers in dos::sys
 * are swapped so that /proc, the lease or a descriptor can be refused on demand. ProcTable bundles
 * the usual swaps with a count of /proc listings, which shows whether an answer came from the
 * kernel or from a scan. A swap has to be in place before the call under test and lasts until the
 * SyscallsGuard that saved the table goes out of scope.
 */
#include "host/holders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "dos/files.h"
#include "dos/sys.h"
#include "tests/test_support.h"

namespace {

using host::LockKind;
using testing_support::LockHolder;
using testing_support::TempDir;

// EXPECT_TRUE reports a failed look-up without stopping the test, so value_or supplies the zero id
// and an empty optional is not dereferenced.
host::FileId IdOf(const std::string& name) {
  const std::optional<host::FileId> id = host::IdOfName(name);
  EXPECT_TRUE(id.has_value()) << name;
  return id.value_or(host::FileId{});
}

// While alive, counts the listings of /proc and, when asked, refuses them
// (a mount namespace without /proc); refuses the lease when asked.
class ProcTable {
 public:
  // The replacement lambdas capture nothing, so what they consult lives in static members. The
  // constructor resets these before it installs the hooks, which keeps a count or a refusal of an
  // earlier test out of this one. Two tables alive at once would share the same flags and count.
  explicit ProcTable(bool refuse_proc, bool refuse_lease = false) {
    refuse_proc_ = refuse_proc;
    refuse_lease_ = refuse_lease;
    listings_ = 0;
    dos::sys.opendir = [](const char* path) -> DIR* {
      // The whole path must match: listing /proc/1234/fd passes through uncounted. A refused
      // listing still counts, since the increment comes first.
      if (std::strcmp(path, "/proc") == 0) {
        ++listings_;
        if (refuse_proc_) {
          errno = ENOENT;
          return nullptr;
        }
      }
      return dos::kHostSyscalls.opendir(path);
    };
    dos::sys.open = [](const char* path, int flags, mode_t mode) {
      // The six characters include the trailing slash, so /proc/locks and /proc/1234/comm are
      // refused, while files elsewhere still open.
      if (refuse_proc_ && std::strncmp(path, "/proc/", 6) == 0) {
        errno = ENOENT;
        return -1;
      }
      return dos::kHostSyscalls.open(path, flags, mode);
    };
    dos::sys.fcntl = [](int fd, int cmd, long arg) {
      // Other fcntl commands go through to the host, so code that sets descriptor flags keeps
      // working while the lease is refused.
      if (refuse_lease_ && cmd == F_SETLEASE) {
        errno = EACCES;  // not the owner, no CAP_LEASE
        return -1;
      }
      return dos::kHostSyscalls.fcntl(fd, cmd, arg);
    };
  }
  ProcTable(const ProcTable&) = delete;
  ProcTable& operator=(const ProcTable&) = delete;
  int listings() const { return listings_; }

 private:
  testing_support::SyscallsGuard guard_;  // constructed first: saves the table
  static inline bool refuse_proc_ = false;
  static inline bool refuse_lease_ = false;
  static inline int listings_ = 0;
};

// The count of zero listings shows that the lease alone settled the free file. The missing name
// has to vanish from the result altogether: listed as unknown, it would make Shortfalls speak.
TEST(FindHolders, AFileNobodyElseHasIsAnsweredByTheKernelWithoutProc) {
  TempDir dir;
  const std::string name = dir.Write("MESSAGES.TVX", std::string(272, 'm'));
  ProcTable table(/*refuse_proc=*/false);
  const host::HoldersLook look = host::FindHolders({name, dir.path() + "MISSING.TVX"});
  EXPECT_TRUE(look.held.empty());
  EXPECT_TRUE(look.unknown.empty());
  EXPECT_FALSE(look.partial);
  EXPECT_TRUE(look.Shortfalls().empty());
  EXPECT_EQ(table.listings(), 0);
}

// Four names go in and two held files come out: `free` drops out, and the second `messages` adds
// no second entry. The results keep the order in which the names were given. Two held files cost
// one listing.
TEST(FindHolders, OneScanNamesTheHoldersOfEveryFile) {
  TempDir dir;
  const std::string messages = dir.Write("MESSAGES.TVX", std::string(272, 'm'));
  const std::string config = dir.Write("CONFIG.1", std::string(6144, 'c'));
  const std::string free = dir.Write("FILES.TVX", std::string(128, 'f'));
  LockHolder opener(messages, LockHolder::kRecordLock);
  LockHolder locker(config, LockHolder::kFlock);
  ProcTable table(/*refuse_proc=*/false);
  const host::HoldersLook look = host::FindHolders({messages, free, config, messages});
  ASSERT_EQ(look.held.size(), 2u);
  EXPECT_EQ(look.held[0].name, messages);
  EXPECT_EQ(look.held[0].pids, std::vector<int>{opener.pid()});
  EXPECT_EQ(look.held[1].name, config);
  EXPECT_EQ(look.held[1].pids, std::vector<int>{locker.pid()});
  EXPECT_EQ(look.Describe(look.held[1]), host::DescribeProcess(locker.pid()));
  EXPECT_TRUE(look.unknown.empty());
  EXPECT_EQ(table.listings(), 1);
}

// IdOfName follows links, so FILES.TVX leads to a character device. It and the directory are left
// out of `unknown` as well as `held`, since neither was a question that failed.
TEST(FindHolders, OnlyRegularFilesAreAskedAbout) {
  TempDir dir;
  const std::string link = dir.path() + "FILES.TVX";
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  const host::HoldersLook look = host::FindHolders({link, dir.path()});
  EXPECT_TRUE(look.held.empty());
  EXPECT_TRUE(look.unknown.empty());
}

// The lease still works here, so the file is known to be held even though no pid can be found. An
// empty pid list inside `held` therefore means "unnamed", not "free".
TEST(FindHolders, WithoutProcAHeldFileIsHeldByAProcessThatCouldNotBeNamed) {
  TempDir dir;
  const std::string name = dir.Write("MESSAGES.TVX", std::string(272, 'm'));
  LockHolder opener(name, LockHolder::kRecordLock);
  ProcTable table(/*refuse_proc=*/true);
  const host::HoldersLook look = host::FindHolders({name});
  ASSERT_EQ(look.held.size(), 1u);
  EXPECT_TRUE(look.held[0].pids.empty());
  EXPECT_EQ(look.Describe(look.held[0]),
            "a process that could not be named (/proc cannot be listed: No such file or "
            "directory)");
}

// Nobody has the file open in the first half, yet with both sources refused it must be reported as
// unknown and not as free.
TEST(FindHolders, CouldNotLookIsNotNobody) {
  TempDir dir;
  const std::string name = dir.Write("MESSAGES.TVX", std::string(272, 'm'));
  {
    // The inner block ends this table before LockHolder starts and before the second table sets
    // the shared static flags anew.
    ProcTable table(/*refuse_proc=*/true, /*refuse_lease=*/true);
    const host::HoldersLook look = host::FindHolders({name});
    EXPECT_TRUE(look.held.empty());
    EXPECT_EQ(look.unknown, std::vector<std::string>{name});
    EXPECT_EQ(look.why_not, "/proc cannot be listed: No such file or directory");
    EXPECT_EQ(look.Shortfalls(),
              std::vector<std::string>{"could not look whether other processes have " + name +
                                       " open (/proc cannot be listed: No such file or "
                                       "directory); make sure every node is off line"});
  }
  // A lease that cannot be asked is made up for by /proc.
  LockHolder opener(name, LockHolder::kRecordLock);
  ProcTable table(/*refuse_proc=*/false, /*refuse_lease=*/true);
  const host::HoldersLook look = host::FindHolders({name});
  ASSERT_EQ(look.held.size(), 1u);
  EXPECT_EQ(look.held[0].pids, std::vector<int>{opener.pid()});
  opener.Release();
  // The lease is still refused, so this empty answer rests on /proc alone: a scan that could be
  // made is enough to say that nobody has the file.
  EXPECT_TRUE(host::FindHolders({name}).held.empty());
}

// Under a low descriptor limit (ulimit -n 5) the scan cannot list a
// process's descriptors, nor read /proc/locks: that is a look that could
// not be made, with its reason, never a process gone.
TEST(FindHolders, DescriptorsThatCannotBeListedAreCouldNotLook) {
  TempDir dir;
  const std::string name = dir.Write("MESSAGES.TVX", std::string(272, 'm'));
  LockHolder opener(name, LockHolder::kRecordLock);
  testing_support::SyscallsGuard guard;
  dos::sys.opendir = [](const char* path) -> DIR* {
    // /proc itself can still be listed because its path lacks the slash. The failure thus strikes
    // one level down, at the directories of single processes, which ProcTable does not refuse.
    if (std::strncmp(path, "/proc/", 6) == 0) {
      errno = EMFILE;
      return nullptr;
    }
    return dos::kHostSyscalls.opendir(path);
  };
  dos::sys.open = [](const char* path, int flags, mode_t mode) {
    if (std::strncmp(path, "/proc/", 6) == 0) {
      errno = EMFILE;
      return -1;
    }
    return dos::kHostSyscalls.open(path, flags, mode);
  };
  const std::string why = " cannot be listed: Too many open files";
  {
    const host::HoldersLook look = host::FindHolders({name});
    ASSERT_EQ(look.held.size(), 1u);  // the kernel says so
    const std::string told = look.Describe(look.held[0]);
    // The pid in the message depends on which process the scan met, so the text is checked in two
    // parts. rfind with position 0 matches at the very start only, which makes it a test of the
    // prefix.
    EXPECT_EQ(told.rfind("a process that could not be named (/proc/", 0), 0u) << told;
    EXPECT_NE(told.find("/fd" + why + ")"), std::string::npos) << told;
  }
  // With the lease gone as well, no source is left. The same file that was held a moment ago moves
  // to `unknown`, although `opener` still has it.
  dos::sys.fcntl = [](int fd, int cmd, long arg) {
    if (cmd != F_SETLEASE) return dos::kHostSyscalls.fcntl(fd, cmd, arg);
    errno = EACCES;  // not the owner, no CAP_LEASE
    return -1;
  };
  const host::HoldersLook look = host::FindHolders({name});
  EXPECT_TRUE(look.held.empty());
  EXPECT_EQ(look.unknown, std::vector<std::string>{name});
  // ASSERT and not EXPECT, because the next line indexes the first element.
  ASSERT_EQ(look.Shortfalls().size(), 1u);
  EXPECT_NE(look.Shortfalls()[0].find(why), std::string::npos) << look.Shortfalls()[0];
}

// `mine` keeps a descriptor open during the look. Refusing the lease forces the scan of /proc,
// which meets that descriptor under our own pid and has to pass over it.
TEST(FindHolders, OurOwnDescriptorsAreNoOthers) {
  TempDir dir;
  const std::string name = dir.Write("MESSAGES.TVX", std::string(272, 'm'));
  dos::RecordFile mine;
  ASSERT_EQ(mine.Open(name, dos::OpenMode::kReadOnly, 272), dos::kOk);
  ProcTable table(/*refuse_proc=*/false, /*refuse_lease=*/true);
  EXPECT_TRUE(host::FindHolders({name}).held.empty());
}

// Both sorts of lock count for kAny and kWrite, but a record lock must not show up under
// kExclusiveFlock.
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
    // After the release the list is present but empty, which differs from nullopt.
    // WriteLockHolders still answers "another process", because its caller has already seen a lock
    // and the holder may have gone since.
    EXPECT_EQ(host::LockHolders(IdOf(name), LockKind::kAny), none);
    EXPECT_EQ(host::WriteLockHolders(name), "another process");
  }
  ProcTable table(/*refuse_proc=*/true);
  // An unreadable /proc/locks gives nullopt; an empty vector here would claim that nobody holds a
  // lock.
  EXPECT_EQ(host::LockHolders(IdOf(name), LockKind::kAny), std::nullopt);
  EXPECT_EQ(host::WriteLockHolders(name),
            "a process that could not be named (/proc/locks cannot be read: No such file or "
            "directory)");
}

// The name in parentheses is the command name of the running test program, so renaming that binary
// breaks these expectations.
TEST(DescribeProcess, GivesThePidAndTheCommandName) {
  EXPECT_EQ(host::DescribeProcess(getpid()),
            "process " + std::to_string(getpid()) + " (unit_tests)");
  EXPECT_EQ(host::DescribeProcess(0), "another process");
  EXPECT_EQ(host::DescribeProcesses({getpid(), 0}),
            "process " + std::to_string(getpid()) + " (unit_tests), another process");
}

// A flock belongs to an open file description, not to a process, so two DirectoryLock objects in
// one process exclude each other. That is why the holder named here is our own pid. The end of the
// block destroys `first`, and `again` can then take the lock.
TEST(DirectoryLock, OneHolderAtATimeAndTheLockGoesWithIt) {
  TempDir dir;
  {
    host::DirectoryLock first;
    ASSERT_EQ(first.Take(dir.path()), dos::kOk);
    host::DirectoryLock second;
    EXPECT_EQ(second.Take(dir.path()), dos::kAccessDenied);
    EXPECT_TRUE(second.HeldElsewhere());
    EXPECT_EQ(host::DirectoryLockHolders(dir.path()), host::DescribeProcess(getpid()));
  }
  host::DirectoryLock again;
  EXPECT_EQ(again.Take(dir.path()), dos::kOk);
  EXPECT_FALSE(again.HeldElsewhere());
  host::DirectoryLock missing;
  EXPECT_EQ(missing.Take(dir.path() + "missing"), dos::kFileNotFound);
  host::DirectoryLock file;
  // A regular file in place of a directory fails with a code of its own, and the failure must not
  // be mistaken for a lock held by someone else.
  EXPECT_EQ(file.Take(dir.Write("FILES.TVX", "f")), dos::kPathNotFound);
  EXPECT_FALSE(file.HeldElsewhere());
}

// The three answers are kept apart: false for a free directory, true while the other process has
// its exclusive flock, nullopt for a directory that cannot be opened. /proc is refused throughout,
// so none of them can depend on it.
TEST(DirectoryLockedElsewhere, SeesAnotherHolderWithoutProcAndTakesNothing) {
  TempDir dir;
  ProcTable table(/*refuse_proc=*/true);
  EXPECT_EQ(host::DirectoryLockedElsewhere(dir.path()), false);
  {
    LockHolder other(dir.path(), LockHolder::kFlock);
    EXPECT_EQ(host::DirectoryLockedElsewhere(dir.path()), true);
  }
  host::DirectoryLock mine;  // the probe left no lock behind
  EXPECT_EQ(mine.Take(dir.path()), dos::kOk);
  EXPECT_EQ(host::DirectoryLockedElsewhere(dir.path() + "missing"), std::nullopt);
}

// A refused open yields the same code as a lock held by another, so HeldElsewhere is what tells
// the two apart.
TEST(DirectoryLock, ADirectoryThatCannotBeOpenedIsNoLockHeldElsewhere) {
  TempDir dir;
  testing_support::FaultPlan fault(testing_support::FaultPlan::kOpen, 1, EACCES);
  host::DirectoryLock lock;
  EXPECT_EQ(lock.Take(dir.path()), dos::kAccessDenied);
  EXPECT_FALSE(lock.HeldElsewhere());
}

}  // namespace
