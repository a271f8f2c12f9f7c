#include "driver/preflight.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "tests/driver_support.h"

namespace {

using testing_support::EndCodeOf;
using testing_support::FakeConsole;
using testing_support::FakeHost;
using testing_support::LockHolder;
using testing_support::SmallInstallation;

// The code of an ending this table does not fix (the run's own tests do).
constexpr int kAnyEnd = -2;

// What holds a state until its row is done, and the process that holds
// the file, if one does.
struct Held {
  std::shared_ptr<void> keep;
  int pid = 0;
};

// One state of the installation as the checks meet it.
struct State {
  const char* what;
  std::function<Held(SmallInstallation&, FakeHost&)> make;
  driver::Stage stops_at;
  int code;
  // The run's one line, and the check's FAIL, for the installation and the
  // pid of the process that holds it.
  std::function<std::string(const std::string&dir, int pid)> run_line, check_fail;
};

Held Holder(const std::string& path, LockHolder::Kind kind) {
  auto holder = std::make_shared<LockHolder>(path, kind);
  return {holder, holder->pid()};
}

const State kStates[] = {
    {"another run holds the installation",
     [](SmallInstallation& i, FakeHost&) {
       auto lock = std::make_shared<host::DirectoryLock>();
       if (lock->Take(i.path()) != dos::kOk) ADD_FAILURE() << "no lock";
       return Held{lock, getpid()};
     },
     driver::Stage::kBeforeBanner, 1,
     [](const std::string& dir, int pid) {
       return "\xFE Another conversion of " + dir + " is under way, by process " +
              std::to_string(pid) + " (unit_tests); this run changes nothing.\r\n";
     },
     [](const std::string&, int pid) {
       return "FAIL  another conversion of this installation is under way, by process " +
              std::to_string(pid) + " (unit_tests); a run now ends at once with exit code 1";
     }},
    {"another node's configuration is locked",
     [](SmallInstallation& i, FakeHost&) {
       return Holder(i.dir.Write("config.3", std::string(6144, 'c')), LockHolder::kRecordLock);
     },
     driver::Stage::kBeforeBanner, 1,
     [](const std::string& dir, int pid) {
       return "\xFE " + dir + "config.3 is in use by process " + std::to_string(pid) +
              " (unit_tests); take every node off line first; this run changes nothing.\r\n";
     },
     [](const std::string& dir, int pid) {
       return "FAIL  " + dir + "config.3 is in use by process " + std::to_string(pid) +
              " (unit_tests); take every node off line first, or the run loses what they write";
     }},
    {"a node has MESSAGES.TVX open",
     [](SmallInstallation& i, FakeHost&) {
       return Holder(i.path() + "MESSAGES.TVX", LockHolder::kFlock);
     },
     driver::Stage::kBeforeBanner, 1,
     [](const std::string& dir, int pid) {
       return "\xFE " + dir + "MESSAGES.TVX is in use by process " + std::to_string(pid) +
              " (unit_tests); take every node off line first; this run changes nothing.\r\n";
     },
     [](const std::string& dir, int pid) {
       return "FAIL  " + dir + "MESSAGES.TVX is in use by process " + std::to_string(pid) +
              " (unit_tests); take every node off line first, or the run loses what they write";
     }},
    {"a byte too little free space",
     [](SmallInstallation&, FakeHost& host) {
       host.free_space = 5'242'879;
       return Held{};
     },
     driver::Stage::kConfirmed, kAnyEnd,
     [](const std::string&, int) {
       return std::string("\xFE At least 5 Meg of disk space is required for conversion\r\n");
     },
     [](const std::string&, int) {
       return std::string("FAIL  free space here 5242879 bytes, at least 5242880 needed");
     }},
    {"a key file is missing",
     [](SmallInstallation& i, FakeHost&) {
       unlink((i.path() + "LIMITS.TVX").c_str());
       return Held{};
     },
     driver::Stage::kConfirmed, 1,
     [](const std::string&, int) { return std::string("LIMITS.TVX not found\r\n"); },
     [](const std::string&, int) {
       return std::string("FAIL  LIMITS.TVX not found; a run stops with exit code 1");
     }},
};

// The run's side: each stage in turn, as the run walks them, with the
// run's own lock held throughout.
TEST(Preflight, EachStateStopsTheRunAtItsStageWithItsLine) {
  for (const State& s : kStates) {
    testing_support::InProcessEnds ends;
    SmallInstallation i;
    FakeHost host;
    const Held held = s.make(i, host);
    FakeConsole con;
    host::DirectoryLock lock;
    const driver::Preflight p{i.inst, con, host, &lock};
    const int before = EndCodeOf([&] { driver::RunPreflight(driver::Stage::kBeforeBanner, p); });
    if (s.stops_at == driver::Stage::kBeforeBanner) {
      EXPECT_EQ(before, s.code) << s.what;
    } else {
      EXPECT_EQ(before, -1) << s.what;
      EXPECT_EQ(con.output, "") << s.what;
      const int after = EndCodeOf([&] { driver::RunPreflight(driver::Stage::kConfirmed, p); });
      EXPECT_NE(after, -1) << s.what;
      if (s.code != kAnyEnd) {
        EXPECT_EQ(after, s.code) << s.what;
      }
    }
    EXPECT_EQ(con.output, s.run_line(i.path(), held.pid)) << s.what;
    EXPECT_EQ(i.dir.Read("MESSAGES.TVX"),
              testing_support::Records(testing_support::kMessages, {'A', 'B', '*'}))
        << s.what;
  }
}

// The check's side of the same states: the FAIL line of each, and no
// other failure.
TEST(Preflight, EachStateIsTheChecksFailure) {
  for (const State& s : kStates) {
    SmallInstallation i;
    FakeHost host;
    const Held held = s.make(i, host);
    FakeConsole con;
    driver::Findings found(con);
    const driver::Preflight p{i.inst, con, host};
    for (const driver::PreflightCheck& check : driver::kPreflightChecks) check.in_check(p, found);
    EXPECT_FALSE(found.RunWouldComplete()) << s.what;
    const std::string fail = "\xFE " + s.check_fail(i.path(), held.pid) + "\r\n";
    EXPECT_NE(con.output.find(fail), std::string::npos) << s.what << "\n" << con.output;
    EXPECT_EQ(con.output.find("FAIL"), con.output.find(fail) + 2) << s.what << "\n" << con.output;
    EXPECT_EQ(con.output.rfind("FAIL"), con.output.find(fail) + 2) << s.what << "\n" << con.output;
  }
}

TEST(Preflight, AnInstallationWithNothingInTheWayPassesEveryCheckAndTheRunHoldsIt) {
  testing_support::InProcessEnds ends;
  SmallInstallation i;
  FakeHost host;
  FakeConsole con;
  driver::Findings found(con);
  const driver::Preflight check{i.inst, con, host};
  for (const driver::PreflightCheck& c : driver::kPreflightChecks) c.in_check(check, found);
  EXPECT_TRUE(found.RunWouldComplete()) << con.output;
  EXPECT_FALSE(found.Warned()) << con.output;
  EXPECT_EQ(host::DirectoryLockedElsewhere(i.path()), false);  // the check takes no lock
  host::DirectoryLock lock;
  const driver::Preflight run{i.inst, con, host, &lock};
  for (driver::Stage stage : {driver::Stage::kBeforeBanner, driver::Stage::kConfirmed}) {
    EXPECT_EQ(EndCodeOf([&] { driver::RunPreflight(stage, run); }), -1);
  }
  EXPECT_EQ(host::DirectoryLockedElsewhere(i.path()), true);  // until the run ends
}

TEST(Preflight, TheFilesANodeKeepsOpenAreTheDataFilesAndEveryConfiguration) {
  SmallInstallation i;
  testing_support::TempDir elsewhere;
  i.inst.config_name = elsewhere.Write("CONFIG.TVX", "");  // the current directory's
  i.dir.Write("config.3", "");
  i.dir.Write("Config.250", "");
  i.dir.Write("CONSTANT.TVX", "");
  i.dir.Write("CONFIGURE.DOC", "");  // no CONFIG.* file
  i.dir.Write("MYCONFIG.3", "");
  std::vector<std::string> files = driver::NodeFiles(i.inst);
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected = {i.inst.config_name};
  for (const char* name :
       {"CONFIG.TVX", "CONSTANT.TVX", "Config.250", "FILES.TVX", "MESSAGES.TVX", "config.3"}) {
    expected.push_back(i.path() + name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
}

class PreflightInRun : public testing::Test {
 protected:
  int Run(const std::string& keys) {
    con = std::make_unique<FakeConsole>(keys);
    return EndCodeOf([&] { driver::RunConversion(i.inst, *con, host); });
  }

  SmallInstallation i;
  FakeHost host;
  std::unique_ptr<FakeConsole> con;
  testing_support::InProcessEnds ends;
};

TEST_F(PreflightInRun, ANodeOnLineStopsTheRunBeforeTheBannerAndNothingIsChanged) {
  i.dir.Write("CONFIG.3", std::string(6144, 'c'));  // another node's, not the run's
  const std::string before = i.dir.Read("MESSAGES.TVX");
  LockHolder node(i.path() + "CONFIG.3", LockHolder::kRecordLock);
  EXPECT_EQ(Run("YYY"), 1);
  EXPECT_EQ(con->output, "\xFE " + i.path() + "CONFIG.3 is in use by process " +
                             std::to_string(node.pid()) +
                             " (unit_tests); take every node off line first; this run changes "
                             "nothing.\r\n");
  EXPECT_EQ(i.dir.Read("MESSAGES.TVX"), before);
  node.Release();
  EXPECT_EQ(Run("YYY"), 0);
}

}  // namespace
