/*
 * Checks the reporter's console output, log bytes and end codes against real files in a temporary
 * directory, with a fake console and host. ErrorsTest covers the catalogue and the termination
 * handler, where a failure while reporting must surface as the end code. CheckedTest covers reads
 * and closes that end the run, where the report must stand even if the log cannot be written.
 * EndCodeOf catches each end within the test process, so one test can go through several.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "tests/test_support.h"

extern "C" char __executable_start;  // provided by the linker

namespace {

using testing_support::EndCodeOf;
using testing_support::FakeConsole;
using testing_support::FakeHost;
using testing_support::NameOf;
using testing_support::Odd;
using testing_support::TempDir;

// Builds one 40-byte catalogue record: longer text is cut, shorter text is filled up with NULs.
// The 40 must match kCatalogueRecordSize.
std::string Record(const std::string& text) {
  std::string r = text.substr(0, 40);
  r.resize(40, '\0');
  return r;
}

class ErrorsTest : public testing::Test {
 protected:
  // The reporter keeps references to inst, con and host, so these are declared before it. It also
  // sees a system_path that is set or changed after its construction.
  ErrorsTest() : reporter(inst, con, host) { inst.system_path = dir.path(); }

  // Ends the process with a run-time failure at offset 0x12345 of the
  // image (segment 0001, offset 2345) and runs the handler.
  int FailWith(dos::Code code) {
    // Installed anew for each failure, because the handler takes itself off the exit chain when it
    // runs.
    errors::InstallTerminationHandler(reporter);
    // Counting from the start of the image makes the reported address 0001:2345 wherever the
    // system loads the program.
    const auto at = reinterpret_cast<std::uintptr_t>(&__executable_start) + 0x12345;
    return EndCodeOf([&] { dos::RunErrorAt(code, reinterpret_cast<const void*>(at)); });
  }

  TempDir dir;
  settings::Installation inst;
  FakeConsole con;
  FakeHost host;
  errors::Reporter reporter;
  testing_support::InProcessEnds ends;
};

TEST_F(ErrorsTest, CatalogueTextsComeFromWholeRecordsUpToTheFirstNul) {
  std::string catalogue;
  // Code n lies at byte (n - 1) * 40, which is why the replacements below for codes 1, 2 and 3 go
  // to 0, 40 and 80.
  for (int code = 1; code <= 120; ++code) catalogue += Record("text " + std::to_string(code));
  catalogue.replace(0, 40, std::string(40, 'x'));             // code 1: no NUL at all
  catalogue.replace(40, 40, Record(""));                      // code 2: the empty text
  // The explicit length 3 keeps the "b" behind the NUL; without it the string would end at "a" and
  // the test would not show that the text is cut there.
  catalogue.replace(80, 40, Record(std::string("a\0b", 3)));  // code 3
  // One byte short of a record: code 121 seeks to byte 4800, finds 39 bytes, gets no whole record
  // and falls back to the default text.
  catalogue += std::string(39, 'y');                          // no record
  dir.Write("BPERROR.TVX", catalogue);
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{1}), std::string(40, 'x'));
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{2}), "");
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{3}), "a");
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{100}), "text 100");
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{120}), "text 120");
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{121}), "Runtime Error 121");
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{65535}), "Runtime Error 65535");
}

TEST_F(ErrorsTest, AMissingOrUnusableCatalogueGivesTheDefaultText) {
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{2}), "Runtime Error 2");
  ASSERT_EQ(mkdir((dir.path() + "BPERROR.TVX").c_str(), 0755), 0);
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{5}), "Runtime Error 5");
  rmdir((dir.path() + "BPERROR.TVX").c_str());
  // An ordinary open of a FIFO for reading waits for a writer, and there is none here, so a
  // catalogue opened that way would hang this test.
  ASSERT_EQ(mkfifo((dir.path() + "BPERROR.TVX").c_str(), 0644), 0);
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{5}), "Runtime Error 5");
}

TEST_F(ErrorsTest, ACatalogueOfAnySizeOrKindIsOnlyRead) {
  const std::string name = dir.Write("BPERROR.TVX", Record("first"));
  // At 2 GiB the file reaches far beyond the last possible code: record 65534 starts at byte
  // 2621360 and reads as zeros.
  ASSERT_EQ(truncate(name.c_str(), std::int64_t{2} << 30), 0);  // sparse: zeros
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{1}), "first");
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{65535}), "");  // a whole record of NULs
  unlink(name.c_str());
  // Reading this device would give 40 NULs and so an empty text; the default text shows that its
  // bytes were not used.
  ASSERT_EQ(symlink("/dev/zero", name.c_str()), 0);
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{2}), "Runtime Error 2");
}

TEST_F(ErrorsTest, ALogThatIsNoRegularFileIsTheHandlersOwnFailure5AndIsLeftAsItIs) {
  for (const Odd kind : testing_support::kOddEntries) {
    TempDir here;
    inst.system_path = here.path();
    const std::string log = here.path() + "errors.log";
    testing_support::MakeOddEntry(log, kind);
    const unsigned type = testing_support::EntryType(log);
    // WriteLog fails before the handler sets exit code 2, so the end code is that of the refused
    // log and not of the short read.
    EXPECT_EQ(FailWith(dos::kShortRead), dos::Number(dos::kAccessDenied)) << NameOf(kind);
    // The handler ended before its last step, which clears the address.
    EXPECT_NE(dos::FaultAddress(), 0u);  // the platform line follows
    EXPECT_EQ(testing_support::EntryType(log), type) << NameOf(kind);
    EXPECT_NE(access((log + ".target").c_str(), F_OK), 0);  // a link is never followed
  }
}

TEST_F(ErrorsTest, AnInstallationDirectoryThatIsGoneIsTheHandlersOwnFailure) {
  inst.system_path = dir.path() + "gone/";
  EXPECT_EQ(FailWith(dos::kFileNotFound), dos::Number(dos::kPathNotFound));
  // The console report is complete before the log is tried, so it announces level 2 although the
  // run ends with another code.
  EXPECT_NE(con.output.find("Exiting at Errorlevel 2"), std::string::npos);
}

TEST_F(ErrorsTest, TheCatalogueIsFoundInAnyCase) {
  dir.Write("bperror.tvx", Record("one") + Record("two"));
  EXPECT_EQ(reporter.RuntimeErrorText(dos::Code{2}), "two");
}

TEST_F(ErrorsTest, AnExplicitEndWritesNothingAndKeepsItsCode) {
  errors::InstallTerminationHandler(reporter);
  // Codes 1 and 2 are also those the handler sets itself. Without a fault address it must leave
  // them alone and write not even the empty line.
  for (int code : {0, 1, 2}) EXPECT_EQ(EndCodeOf([&] { dos::Halt(code); }), code);
  EXPECT_EQ(con.output, "");
  EXPECT_NE(access((dir.path() + "errors.log").c_str(), F_OK), 0);
}

TEST_F(ErrorsTest, AFailureIsReportedLoggedWithAHeaderAndEndsWith2) {
  // The version is stored as a length byte followed by its characters, and shows up as "V1.20" in
  // the entry below.
  inst.config_record[0] = 4;
  std::memcpy(&inst.config_record[1], "1.20", 4);
  EXPECT_EQ(FailWith(dos::kFileNotFound), 2);
  EXPECT_EQ(con.output.substr(0, 2), "\r\n");
  EXPECT_NE(con.output.find("\xFE Abnormal /opt/tolvex/tvxconv Termination\r\n"),
            std::string::npos);
  EXPECT_NE(con.output.find("\xFE Runtime Error 2@0001:2345\r\n"), std::string::npos);
  EXPECT_NE(con.output.find("\xFE Consult \"Errors.log\" for reporting these errors\r\n"
                            "\xFE Abnormal Critical Error : Exiting at Errorlevel 2\r\n"),
            std::string::npos);
  const std::string log = dir.Read("errors.log");
  const std::string header = "Tolvex Errors Log\r\n \r\n";
  ASSERT_EQ(log.substr(0, header.size()), header);
  const std::string entry = log.substr(header.size());
  // The first 25 characters are the 15 of "Runtime Error 2", the "@" and the 9 of the address.
  EXPECT_EQ(entry.substr(0, 25), "Runtime Error 2@0001:2345");
  EXPECT_EQ(entry.substr(25), " on 05/Jan/1995 09:03:07 using /opt/tolvex/tvxconv V1.20\r\n");
  // Zero shows that the handler ran to its end and left no failure to report after it.
  EXPECT_EQ(dos::FaultAddress(), 0u);
}

TEST_F(ErrorsTest, TheEntryIsAppendedToAnExistingLogInAnyCase) {
  // The closing 1Ah is the DOS end-of-file mark. It must be cut before the entry is added, so the
  // new text starts at byte 27, right behind "old" and its line end.
  dir.Write("ERRORS.LOG", "Tolvex Errors Log\r\n \r\nold\r\n\x1a");
  host.now = {2003, 12, 1, 0, 0, 5};
  EXPECT_EQ(FailWith(dos::kShortRead), 2);
  const std::string log = dir.Read("ERRORS.LOG");
  EXPECT_EQ(log.substr(0, 27), "Tolvex Errors Log\r\n \r\nold\r\n");
  EXPECT_EQ(log.substr(27, 18), "Runtime Error 100@");
  EXPECT_NE(log.find(" on 01/Dec/2003 00:00:05 using "), std::string::npos);
  EXPECT_EQ(log.find('\x1a'), std::string::npos);
  // The entry went into the log already there under its upper-case name; no second file was made.
  EXPECT_NE(access((dir.path() + "errors.log").c_str(), F_OK), 0);
}

TEST_F(ErrorsTest, TheEntryUsesTheCatalogueTextEvenWhenEmpty) {
  // Code 2 is the second record, which is empty. An empty text found in the catalogue counts as
  // found and is not replaced by the default.
  dir.Write("BPERROR.TVX", Record("File not found") + Record(""));
  EXPECT_EQ(FailWith(dos::kFileNotFound), 2);
  EXPECT_NE(con.output.find("\xFE @"), std::string::npos);
  // The heading's last line is a single blank, so an entry with an empty text puts "@" directly
  // behind that line's end.
  EXPECT_NE(dir.Read("errors.log").find(" \r\n@"), std::string::npos);
}

TEST_F(ErrorsTest, TooManyOpenFilesWritesThreeLinesAndNoLog) {
  dir.Write("errors.log", "keep");
  EXPECT_EQ(FailWith(dos::kTooManyOpenFiles), 1);
  // The whole output is compared, since neither the "Abnormal" lines nor a catalogue text may
  // appear in this case.
  EXPECT_EQ(con.output,
            "\r\n\xFE Too many files open\r\n"
            "\xFE Suggested Action : Make your FILES= bigger in CONFIG.SYS\r\n"
            "\xFE Exiting at Errorlevel 1\r\n");
  EXPECT_EQ(dir.Read("errors.log"), "keep");
}

TEST_F(ErrorsTest, AReadOnlyLogIsTheHandlersOwnFailureAndStaysUntouched) {
  const std::string name = dir.Write("errors.log", "Tolvex Errors Log\r\n \r\nold\r\n");
  ASSERT_EQ(chmod(name.c_str(), 0444), 0);
  // 5 is access denied, the log's failure, and takes the place of both the short read's 100 and
  // the usual 2.
  EXPECT_EQ(FailWith(dos::kShortRead), 5);
  EXPECT_NE(dos::FaultAddress(), 0u);  // the platform line follows
  EXPECT_EQ(dir.Read("errors.log"), "Tolvex Errors Log\r\n \r\nold\r\n");
}

TEST_F(ErrorsTest, AFailingConsoleWriteIsTheHandlersOwnFailure) {
  con.fail_writes_with = dos::kShortWrite;
  // The very first write, the empty line, already fails with 101, so the handler never gets as far
  // as the log.
  EXPECT_EQ(FailWith(dos::kShortRead), 101);
  EXPECT_NE(access((dir.path() + "errors.log").c_str(), F_OK), 0);
}

TEST_F(ErrorsTest, ACatalogueReadFailureIsTheHandlersOwnFailure) {
  dir.Write("BPERROR.TVX", Record("a") + Record("b"));
  testing_support::FaultPlan fault(testing_support::FaultPlan::kPread, 1, EIO);
  // The default text is only for a catalogue that does not open or has no such record. A read that
  // fails with EIO ends the handler with 162.
  EXPECT_EQ(FailWith(dos::kFileNotFound), 162);
}

// The log ends in a Ctrl-Z that the append cuts before writing: a failure
// of any step of the append is the handler's own, and the log keeps its
// bytes.
TEST_F(ErrorsTest, ALogThatCannotBeOpenedForAppendingIsTheHandlersOwnFailure) {
  using testing_support::FaultPlan;
  const std::string before = "Tolvex Errors Log\r\n \r\nold\r\n\x1a";
  for (const FaultPlan::Call call : {FaultPlan::kFstat, FaultPlan::kPread, FaultPlan::kFtruncate}) {
    dir.Write("errors.log", before);
    con.output.clear();
    {
      // The plan lives in its own block so that it is gone before the log is read back below.
      FaultPlan fault(call, 1, EIO);
      EXPECT_EQ(FailWith(dos::kShortRead), 162) << call;
      // Makes sure that the planned call was really reached, so that 162 comes from that step.
      EXPECT_TRUE(fault.fired()) << call;
    }
    EXPECT_NE(dos::FaultAddress(), 0u) << call;  // the platform line follows
    EXPECT_EQ(dir.Read("errors.log"), before) << call;
  }
}

// CONSTANT.TVX of 1000 bytes read as one 1609-byte record.
class CheckedTest : public ErrorsTest {
 protected:
  // Only 1000 of the 1609 bytes exist, so no whole record arrives and ReadOrEnd ends the run with
  // the text of code 100, the short read.
  int ReadConstants() {
    const std::string name = dir.Write("CONSTANT.TVX", std::string(1000, 'k'));
    dos::RecordFile file;
    EXPECT_EQ(file.Open(name, dos::OpenMode::kReadOnly, 1609), dos::kOk);
    char record[1609];
    return EndCodeOf([&] { reporter.ReadOrEnd(file, record, 1); });
  }
};

TEST_F(CheckedTest, AShortReadIsLoggedInThreeLinesAndEndsWith2) {
  // 99 empty records of 40 bytes come first, which puts the text at code 100.
  dir.Write("BPERROR.TVX", std::string(99 * 40, '\0') + Record("Disk read error"));
  EXPECT_EQ(ReadConstants(), 2);
  const std::string name = dir.path() + "CONSTANT.TVX";
  // The log begins with the entry itself, as this path writes no heading. Position and size count
  // whole records, so 1000 bytes of a 1609-byte record give 0 for both.
  EXPECT_EQ(dir.Read("ERRORS.LOG"), "Disk read error Reading " + name +
                                        "\r\n   Pos=0 Count=1 RecSize=1609"
                                        "\r\n   FileSize=0 in /opt/tolvex/tvxconv\r\n");
  EXPECT_EQ(con.output, "\r\nDisk read error Reading " + name + "\r\n");
}

// Pos= and FileSize= are the file's own at the failure, in whole records:
// the position behind the bytes that did arrive.
TEST_F(CheckedTest, ThePositionAndSizeAreThoseOfTheFileAtTheFailure) {
  const struct {
    size_t bytes;
    std::uint16_t read_first, count;
    std::int64_t bad_byte;  // -1: none
    const char* log_lines_2_and_3;
  } cases[] = {
      {5 * 1609 + 1000, 3, 3, -1, "   Pos=5 Count=3 RecSize=1609\r\n   FileSize=5 in "},
      {10 * 1609, 2, 5, 4 * 1609 + 7, "   Pos=4 Count=5 RecSize=1609\r\n   FileSize=10 in "},
  };
  for (const auto& c : cases) {
    const std::string name = dir.Write("CONSTANT.TVX", std::string(c.bytes, 'k'));
    // Each case needs a fresh log, because the comparison below starts at the second line of the
    // file.
    std::remove((dir.path() + "ERRORS.LOG").c_str());
    dos::RecordFile file;
    ASSERT_EQ(file.Open(name, dos::OpenMode::kReadOnly, 1609), dos::kOk);
    std::vector<char> records(10 * 1609);
    reporter.ReadOrEnd(file, records.data(), c.read_first);
    std::optional<testing_support::FaultPlan> fault;
    if (c.bad_byte >= 0) fault.emplace(testing_support::FaultPlan::kPread, name, c.bad_byte, EIO);
    EXPECT_EQ(EndCodeOf([&] { reporter.ReadOrEnd(file, records.data(), c.count); }), 2);
    const std::string log = dir.Read("ERRORS.LOG");
    const size_t line2 = log.find("\r\n") + 2;
    EXPECT_EQ(log.substr(line2), std::string(c.log_lines_2_and_3) + "/opt/tolvex/tvxconv\r\n");
  }
}

TEST_F(CheckedTest, WithoutACatalogueTheDefaultTextIsUsed) {
  // The log exists in lower case and the report must be added to it, although this path asks for
  // the upper-case name.
  dir.Write("errors.log", "Tolvex Errors Log\r\n \r\n");
  EXPECT_EQ(ReadConstants(), 2);
  const std::string log = dir.Read("errors.log");
  EXPECT_EQ(log.substr(0, 41), "Tolvex Errors Log\r\n \r\nRuntime Error 100 R");
  EXPECT_EQ(con.output.substr(0, 20), "\r\nRuntime Error 100 ");
}

TEST_F(CheckedTest, AFailedCloseIsLoggedAsClosingAndShownAsReading) {
  const std::string name = dir.Write("CONFIG.TVX", std::string(6144, 'c'));
  dos::RecordFile file;
  ASSERT_EQ(file.Open(name, dos::OpenMode::kReadOnly, 6144), dos::kOk);
  char record[6144];
  reporter.ReadOrEnd(file, record, 1);
  testing_support::FaultPlan fault(testing_support::FaultPlan::kClose, 1, EIO);
  EXPECT_EQ(EndCodeOf([&] { reporter.CloseOrEnd(file); }), 2);
  // A close passes a count of 0. Position and size are 0 although one record was read, because the
  // file no longer gives them after the failed close.
  EXPECT_EQ(dir.Read("ERRORS.LOG"), "Runtime Error 162 Closing " + name +
                                        "\r\n   Pos=0 Count=0 RecSize=6144"
                                        "\r\n   FileSize=0 in /opt/tolvex/tvxconv\r\n");
  EXPECT_EQ(con.output, "\r\nRuntime Error 162 Reading " + name + "\r\n");
}

// Here the log's failure is ignored, unlike in the termination handler, where a read-only log
// changes the end code to 5. Neither the append nor the create that follows it may touch the old
// entries.
TEST_F(CheckedTest, AReadOnlyLogKeepsItsEntriesAndTheReportStands) {
  const std::string log = dir.Write("ERRORS.LOG", "old entries\r\n");
  ASSERT_EQ(chmod(log.c_str(), 0444), 0);
  EXPECT_EQ(ReadConstants(), 2);
  EXPECT_EQ(dir.Read("ERRORS.LOG"), "old entries\r\n");
  EXPECT_EQ(con.output.substr(0, 20), "\r\nRuntime Error 100 ");
}

TEST_F(CheckedTest, ALogThatIsNoRegularFileIsLeftAsItIsAndTheReportStands) {
  for (const Odd kind : testing_support::kOddEntries) {
    const std::string log = dir.path() + "ERRORS.LOG";
    testing_support::MakeOddEntry(log, kind);
    const unsigned type = testing_support::EntryType(log);
    // The console collects output over all rounds, and the check below looks at its first 20
    // characters.
    con.output.clear();
    EXPECT_EQ(ReadConstants(), 2) << NameOf(kind);
    EXPECT_EQ(con.output.substr(0, 20), "\r\nRuntime Error 100 ") << NameOf(kind);
    EXPECT_EQ(testing_support::EntryType(log), type) << NameOf(kind);
    EXPECT_NE(access((log + ".target").c_str(), F_OK), 0);
    // The name must be free before the next kind of entry is made; remove_all also takes away a
    // directory.
    std::filesystem::remove_all(log);
  }
}

TEST_F(CheckedTest, ASuccessfulReadAndCloseWriteNothing) {
  // The 856 bytes behind the first record do not matter: the one record asked for is whole, so the
  // read succeeds.
  const std::string name = dir.Write("CONFIG.TVX", std::string(7000, 'c'));
  dos::RecordFile file;
  ASSERT_EQ(file.Open(name, dos::OpenMode::kReadOnly, 6144), dos::kOk);
  char record[6144];
  reporter.ReadOrEnd(file, record, 1);
  reporter.CloseOrEnd(file);
  EXPECT_EQ(con.output, "");
  EXPECT_NE(access((dir.path() + "ERRORS.LOG").c_str(), F_OK), 0);
}

}  // namespace
