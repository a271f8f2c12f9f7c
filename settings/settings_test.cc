/*
 * Checks the settings loader from its number parsing up to the hold on the installation directory.
 * The parsing and precedence rules are tables of inputs and expected results, run against a fake
 * host and console that supply the environment and record what was asked of them. The file tests
 * work on real files in a temporary directory, with a lock holder as the other process and planned
 * faults for failing calls. Code that ends the run is called through EndCodeOf, which gives the
 * exit code to compare.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include "dos/sys.h"
#include "tests/test_support.h"

namespace {

using testing_support::EndCodeOf;
using testing_support::FakeConsole;
using testing_support::FakeHost;
using testing_support::TempDir;
using testing_support::WriteFile;

// The cases fall into three groups: malformed texts, which give 1; numbers out of range, which are
// cut to 16 bits and then limited; and the edges of the 32-bit syntax. For example, 2147483647 has
// the low bits 65535 and gives 250, while 2147483648 does not parse and gives 1.
TEST(SetNodeNumber, FollowsTheNodeNumberRule) {
  const struct {
    const char* text;
    int node;
  } cases[] = {
      {"7", 7},
      {" 7", 7},
      {"   250", 250},
      {"7 ", 1},
      {"\t7", 1},
      {"0", 1},
      {"1", 1},
      {"250", 250},
      {"251", 250},
      {"-1", 250},
      {"65535", 250},
      {"65536", 1},
      {"65537", 1},
      {"65543", 7},
      {"+5", 5},
      {"-0", 1},
      {"$1F", 31},
      {"$1f", 31},
      {"-$1", 250},
      {"$", 1},
      {"+", 1},
      {"-", 1},
      {" ", 1},
      {"abc", 1},
      {"7x", 1},
      {"$FFFFFFFF", 250},
      {"$100000000", 1},
      {"$000000007", 7},
      {"2147483647", 250},
      {"2147483648", 1},
      {"-2147483648", 1},
      {"-2147483649", 1},
      {"0007", 7},
      {"99999999999999999999", 1},
      {"+-5", 1},
      {"$-5", 1},
      {"5\xff", 1},
  };
  for (const auto& c : cases) {
    settings::Installation inst;
    // No case expects 99, so a call that left the node untouched would fail in every row.
    inst.node_number = 99;
    settings::SetNodeNumber(inst, c.text);
    EXPECT_EQ(inst.node_number, c.node) << "\"" << c.text << "\"";
  }
}

// Tests the parser by itself, because SetNodeNumber hides the difference between a refused text
// and a number that ends up as 1.
TEST(ParseWholeNumber, ReadsA32BitNumberWithItsSign) {
  const struct {
    const char* text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"+2147483648", std::nullopt},
      {"$FFFFFFFF", -1},
      {"-$1", -1},
      {"  +7", 7},
      {"", std::nullopt},
      {"7 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::ParseWholeNumber(c.text), c.value) << c.text;
}

// The value has to be attached to the switch: the words -N and 5 give an empty value. The switch
// must also open the word, so x-N5 is passed over and -N6 is taken.
TEST(ParamValue, TakesTheFirstWordThatBeginsWithTheSwitch) {
  const struct {
    std::vector<std::string> words;
    const char* value;
  } cases[] = {
      {{}, ""},
      {{"-N5"}, "5"},
      {{"-n5"}, "5"},
      {{"-N"}, ""},
      {{"-N", "5"}, ""},
      {{"-N", "-N5"}, ""},
      {{"x-N5", "-N6"}, "6"},
      {{"-NODE5"}, "ODE5"},
      {{"-nOde"}, "Ode"},
      {{"/N5", "--help"}, ""},
      {{"-N" + std::string(300, '7')}, nullptr},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.words = c.words;
    const std::string v = settings::ParamValue(host, "-N");
    // A null expected value marks the row with 300 sevens, of which 255 must remain.
    if (c.value) {
      EXPECT_EQ(v, c.value);
    } else {
      EXPECT_EQ(v, std::string(255, '7'));
    }
  }
}

// The first half of the load, on a directory with no configuration: it ends
// after the settings are established.
settings::Installation FirstHalf(FakeHost& host, FakeConsole& con) {
  testing_support::InProcessEnds ends;
  settings::Installation inst;
  errors::Reporter reporter(inst, con, host);
  // The exit code is dropped on purpose. inst is filled by reference, so what was established
  // before the end can still be read from it.
  EndCodeOf([&] { settings::LoadSettingsOrEnd(inst, con, host, reporter); });
  return inst;
}

// Covers the fallback to the current directory, the added slash and the resolving of relative
// paths. A trailing blank and the letter case belong to the name and must survive, and .. at the
// root stays at the root.
TEST(LoadSettings, EstablishesTheDirectoryFromTvxOrTheCurrentDirectory) {
  const struct {
    const char* tvx;
    const char* cwd;
    const char* path;
  } cases[] = {
      {"", "/work/", "/work/"},
      {"", "/", "/"},
      {"/bbs/data", "/work/", "/bbs/data/"},
      {"/bbs/data/", "/work/", "/bbs/data/"},
      {"data", "/work/", "/work/data/"},
      {"/bbs/../data", "/work/", "/data/"},
      {"/bbs/data ", "/work/", "/bbs/data /"},
      {"/bbs/Data", "/work/", "/bbs/Data/"},
      {"..", "/", "/"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.tvx = c.tvx;
    host.cwd = c.cwd;
    FakeConsole con;
    EXPECT_EQ(FirstHalf(host, con).system_path, c.path) << c.tvx;
  }
}

TEST(LoadSettings, SetsTheConsoleOptionsFirst) {
  FakeHost host;
  host.tvx = "/nonexistent-tvx-dir";
  FakeConsole con;
  // Starts from another attribute, so that the 7 below can only come from the load. That load
  // fails on the missing directory, which shows that the console is set up before any
  // configuration is found.
  con.SetTextAttribute(0x1F);
  FirstHalf(host, con);
  EXPECT_EQ(con.TextAttribute(), 7);
  EXPECT_FALSE(con.break_checking);
}

// An empty switch value leaves the node from TASK alone, but a malformed one replaces it with 1.
// In the last two rows 252 blanks and 123 make exactly 255 characters, while one blank more pushes
// the 3 past the cut and leaves 12.
TEST(LoadSettings, TakesTheNodeFromTaskThenTheCommandLine) {
  const struct {
    std::string task;
    std::vector<std::string> words;
    int node;
  } cases[] = {
      {"", {}, 1},
      {"7", {}, 7},
      {"3", {"-N5"}, 5},
      {"3", {"-Nx"}, 1},
      {"3", {"-N"}, 3},
      {"3", {"-N", "5"}, 3},
      {"abc", {"-N9"}, 9},
      {"abc", {}, 1},
      {"3", {"-N", "-N5"}, 3},
      // TASK is cut to 255 characters before the rule reads it.
      {std::string(252, ' ') + "123", {}, 123},
      {std::string(253, ' ') + "123", {}, 12},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.tvx = "/nonexistent-tvx-dir";
    host.task = c.task;
    host.words = c.words;
    FakeConsole con;
    EXPECT_EQ(FirstHalf(host, con).node_number, c.node) << c.task.size() << " " << c.task;
  }
}

// The files are created from the least preferred to the most preferred, so each new one must take
// over from the name returned before. The lower-case names on disk show that the lookup ignores
// case and returns the name as it is stored.
TEST(ResolveConfigName, PrefersTheNodesOwnFileThenTheCurrentDirectory) {
  TempDir dir;
  char here[4096];
  // The current directory belongs to the whole process, so it is saved here and restored at the
  // end for the tests that follow.
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(mkdir((dir.path() + "sys").c_str(), 0755), 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  settings::Installation inst;
  inst.system_path = dir.path() + "sys/";
  inst.node_number = 7;
  const std::string fallback = inst.system_path + "CONFIG.TVX";
  // Nothing exists yet, and the fallback name is returned all the same.
  EXPECT_EQ(settings::ResolveConfigName(inst, "CONFIG"), fallback);
  dir.Write("sys/CONFIG.TVX", "s");
  EXPECT_EQ(settings::ResolveConfigName(inst, "CONFIG"), fallback);
  dir.Write("config.tvx", "c");
  // A file in the current directory comes back without a directory part.
  EXPECT_EQ(settings::ResolveConfigName(inst, "CONFIG"), "config.tvx");
  dir.Write("sys/config.7", "7");
  EXPECT_EQ(settings::ResolveConfigName(inst, "CONFIG"), inst.system_path + "config.7");
  ASSERT_EQ(chdir(here), 0);
}

TEST(OpenSharedOrEnd, WaitsWhileAnotherProcessHoldsTheFileAndGivesUpAfterTheBound) {
  TempDir dir;
  const std::string name = dir.Write("CONFIG.TVX", std::string(6144, 'c'));
  testing_support::LockHolder holder(name, testing_support::LockHolder::kFlock);
  testing_support::InProcessEnds ends;
  FakeHost host;
  dos::RecordFile file;
  // The wait ends the run with 5, so the result never arrives; the cast only satisfies nodiscard.
  EXPECT_EQ(EndCodeOf([&] { (void)settings::OpenSharedOrEnd(file, name, 6144, host); }), 5);
  EXPECT_EQ(host.delays.size(), 120u);  // 60 seconds in steps of 500 ms
  EXPECT_EQ(host.delays.front(), 500);
  // Once, after the first second: the file and who holds it.
  EXPECT_EQ(host.notices, std::vector<std::string>{"waiting for " + name + ", held by process " +
                                                   std::to_string(holder.pid()) +
                                                   " (unit_tests); giving up after 60 s"});
  holder.Release();
  // Cleared so that the checks below see only what the second open asks for.
  host.delays.clear();
  host.notices.clear();
  // The same file object must be usable again after the refused opens, and with the lock gone it
  // opens at the first try.
  EXPECT_TRUE(settings::OpenSharedOrEnd(file, name, 6144, host));
  EXPECT_TRUE(file.IsOpen());
  EXPECT_TRUE(host.delays.empty());
  EXPECT_TRUE(host.notices.empty());
}

TEST(OpenSharedOrEnd, ACheckWaitsForNothing) {
  TempDir dir;
  const std::string name = dir.Write("CONSTANT.TVX", std::string(1609, 'c'));
  // Uses the other kind of lock than the waiting test, so that both kinds are shown to count as
  // held.
  testing_support::LockHolder holder(name, testing_support::LockHolder::kRecordLock);
  testing_support::InProcessEnds ends;
  FakeHost host;
  dos::RecordFile file;
  EXPECT_FALSE(settings::OpenSharedOrEnd(file, name, 1609, host, settings::WhenHeld::kReport));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(host.delays.empty());
  EXPECT_TRUE(host.notices.empty());
}

// The held file is the first one read, so the version text proves that the load went on to the
// second. Nothing may be printed, because the caller gets the list instead.
TEST(LoadSettings, ACheckListsTheHeldFilesAndReadsTheOthers) {
  TempDir dir;
  const std::string constants = dir.Write("CONSTANT.TVX", std::string(1609, 'k'));
  std::string config(6144, '\0');
  // The version is stored as a length byte followed by its characters, here 4 and 1.20.
  config[0] = 4;
  config.replace(1, 4, "1.20");
  dir.Write("CONFIG.TVX", config);
  testing_support::LockHolder holder(constants, testing_support::LockHolder::kFlock);
  testing_support::InProcessEnds ends;
  FakeHost host;
  host.tvx = dir.path();
  FakeConsole con;
  settings::Installation inst;
  errors::Reporter reporter(inst, con, host, errors::Reporting::kConsoleOnly);
  settings::LoadSettingsOrEnd(inst, con, host, reporter, settings::WhenHeld::kReport);
  EXPECT_EQ(inst.held_files, std::vector<std::string>{constants});
  EXPECT_EQ(inst.VersionText(), "1.20");
  EXPECT_EQ(con.output, "");
}

// An installation of its own in dir/name: the two records a load reads.
std::string MakeLoadable(const TempDir& dir, const std::string& name, char fill) {
  const std::string path = dir.path() + name + "/";
  // A fatal assertion needs a function that returns void, so this helper, which returns the path,
  // uses the non-fatal form.
  EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
  WriteFile(path + "CONSTANT.TVX", std::string(1609, fill));
  WriteFile(path + "CONFIG.TVX", std::string(6144, fill));
  return path;
}

// After the load, the directory is held: a name under it reaches the
// directory that was loaded even once another stands in its place, and a
// directory replaced between the load and the hold is refused.
TEST(HoldDirectoryOrEnd, HoldsTheDirectoryThatWasLoadedOrRefuses) {
  // The same exchange of directories happens once after the hold, where it must make no
  // difference, and once before it, where the run must stop.
  for (const bool replaced_before_the_hold : {false, true}) {
    TempDir dir;
    const std::string data = MakeLoadable(dir, "data", 'a');
    testing_support::InProcessEnds ends;
    FakeHost host;
    host.tvx = data;
    FakeConsole con;
    settings::Installation inst;
    errors::Reporter reporter(inst, con, host, errors::Reporting::kConsoleOnly);
    settings::LoadSettingsOrEnd(inst, con, host, reporter);
    // Moves the loaded directory aside and puts one filled with b under its old name, so the
    // contents tell which of the two was reached.
    const auto swap = [&] {
      ASSERT_EQ(rename(data.c_str(), (dir.path() + "loaded").c_str()), 0);
      MakeLoadable(dir, "data", 'b');
    };
    if (replaced_before_the_hold) swap();
    const int code = EndCodeOf([&] {
      settings::HoldDirectoryOrEnd(inst, con);
      // Gives EndCodeOf an end to catch when the hold returns. Code 0 thus means that the run was
      // allowed to continue.
      throw dos::ProcessEnded{0};
    });
    if (replaced_before_the_hold) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(con.output, "\xFE " + data +
                                " was replaced after its configuration was read; this run changes "
                                "nothing.\r\n");
    } else {
      EXPECT_EQ(code, 0);
      swap();
      // The names still carry the old path, although that path now leads to the other directory on
      // disk.
      EXPECT_EQ(dos::NamesBeginningWith(data, "CONFIG."),
                std::vector<std::string>{data + "CONFIG.TVX"});
      dos::RecordFile file;
      std::string record(6144, '\0');
      ASSERT_EQ(file.Open(inst.File("CONFIG.TVX"), dos::OpenMode::kReadWrite, 6144), dos::kOk);
      ASSERT_EQ(file.Read(record.data(), 1), dos::kOk);
      EXPECT_EQ(record, std::string(6144, 'a'));  // the loaded one, not the one put in its place
      ASSERT_EQ(file.Seek(0), dos::kOk);
      // Writing must reach the held directory too: the moved file changes to c and the one
      // standing in its place keeps its b.
      ASSERT_EQ(file.Write(std::string(6144, 'c').data(), 1), dos::kOk);
      ASSERT_EQ(file.Close(), dos::kOk);
      EXPECT_EQ(dir.Read("loaded/CONFIG.TVX"), std::string(6144, 'c'));
      EXPECT_EQ(dir.Read("data/CONFIG.TVX"), std::string(6144, 'b'));
    }
    // The hold outlives inst, so it is dropped before the next round builds a new directory.
    dos::DropHeldDirectory();
  }
}

// Each file's close is checked: one that fails ends the load as failure
// 162, logged as the close of that file.
TEST(LoadSettings, AFailedCloseOfEitherFileIsAHardwareFailure) {
  // The close numbers rely on the load reading CONSTANT.TVX before CONFIG.TVX and closing each
  // before it opens the next.
  const struct {
    int nth_close;
    const char* file;
  } cases[] = {{1, "CONSTANT.TVX"}, {2, "CONFIG.TVX"}};
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("CONSTANT.TVX", std::string(1609, 'k'));
    std::string config(6144, '\0');
    config[0] = 4;
    config.replace(1, 4, "1.20");
    dir.Write("CONFIG.TVX", config);
    testing_support::InProcessEnds ends;
    FakeHost host;
    host.tvx = dir.path();
    FakeConsole con;
    settings::Installation inst;
    errors::Reporter reporter(inst, con, host);
    // Made just before the load, after both files are written, so that the nth close is one of the
    // load's own.
    testing_support::FaultPlan fault(testing_support::FaultPlan::kClose, c.nth_close, EIO);
    EXPECT_EQ(EndCodeOf([&] { settings::LoadSettingsOrEnd(inst, con, host, reporter); }), 2)
        << c.file;
    // Position 0 requires the entry to open the log, so no other failure may have been logged
    // ahead of it.
    EXPECT_EQ(
        dir.Read("ERRORS.LOG").find("Runtime Error 162 Closing " + dir.path() + c.file + "\r\n"),
        0u)
        << c.file;
  }
}

TEST(OpenSharedOrEnd, ARefusalThatCannotPassIsFailure5AtOnce) {
  TempDir dir;
  testing_support::InProcessEnds ends;
  FakeHost host;
  dos::RecordFile file;
  // A directory in place of the file gives the same code 5 as a held file, but waiting cannot
  // help, so the run must end without a pause. The second call names a missing file and gives 2.
  EXPECT_EQ(EndCodeOf([&] { (void)settings::OpenSharedOrEnd(file, dir.path(), 6144, host); }), 5);
  EXPECT_EQ(EndCodeOf([&] { (void)settings::OpenSharedOrEnd(file, dir.path() + "x", 6144, host); }),
            2);
  EXPECT_TRUE(host.delays.empty());
}

}  // namespace
