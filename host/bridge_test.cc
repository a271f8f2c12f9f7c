/*
 * Feeds hand-built pieces of the bridge's stream to the screen model and compares the lines it
 * yields, checks the bound on kept lines, and drives the socket line and the live run over real
 * loopback connections. Small builders frame cell runs, cursor moves and run marks, and the screen
 * and live-run tests join them with plain teletype text. The socket tests play the emulator in the
 * same thread as the line, so after a write the line has to be waited on before its effect can be
 * read back.
 */
#include "host/bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

using host::BridgeLine;
using host::KeptLines;
using host::LiveScreen;
using Lines = std::vector<std::string>;

// Row, column and count go out as one raw byte each: Cells(3, 6, "40%") is 0xFF, 'R', 3, 6, 3,
// then the three characters. A text must stay under 256 characters for its count to fit.
std::string Cells(int row, int col, const std::string& text) {
  return std::string("\xff") + "R" + static_cast<char>(row) + static_cast<char>(col) +
         static_cast<char>(text.size()) + text;
}
std::string Cursor(int row, int col) {
  return std::string("\xff") + "P" + static_cast<char>(row) + static_cast<char>(col);
}
// The literal is split because a hex escape takes in each hex digit that follows: written
// together, the E would become part of the number. The B of the begin mark is split off for the
// same reason.
const std::string kEnd =
    "\xff"
    "E";
const std::string kBegin =
    "\xff"
    "B";

// The loop ends because each call takes at least one byte. With `close` false, a line still being
// written would be missing from the result.
Lines Shown(const std::string& stream, bool close = true) {
  LiveScreen screen;
  // Each call takes up to a run's mark.
  for (std::string_view rest = stream; !rest.empty();) rest.remove_prefix(screen.Take(rest));
  if (close) screen.Close();
  return screen.TakeFinished();
}

// The operator's lines, for the ways a program writes.
TEST(LiveScreen, LinesInTheOrderTheyChange) {
  // A row counts as one line however often it changes, until something finishes it. In the case of
  // the direct write, row 5 takes over from the teletype and "3" then lands on row 1, since a cell
  // run leaves the teletype's position alone. "xy" at column 79 would pass the right edge of 80
  // columns, and is dropped whole, not cut.
  const struct {
    const char* what;
    std::string stream;
    Lines lines;
  } cases[] = {
      {"teletype lines", "one\r\ntwo\r\n", {"one", "two"}},
      {"a carriage return starts the line again", "10%\r20%\r30%\r\ndone", {"30%", "done"}},
      {"a backspace", "ab\bc\r\n", {"ac"}},
      {"a direct write between teletype lines",
       "1\r\n" + Cells(5, 0, "2") + "3\r\n",
       {"1", "2", "3"}},
      {"a cell run into a teletype line's row",
       Cursor(3, 0) + "Done: " + Cells(3, 6, "40%"),
       {"Done: 40%"}},
      {"a row drawn twice shows its last state",
       Cells(7, 0, "[##  ]") + Cells(7, 0, "[####]"),
       {"[####]"}},
      {"a row given again as it was is no new line",
       "same\r\n" + Cells(0, 0, "same") + Cells(1, 0, "next"),
       {"same", "next"}},
      {"blanks and control codes as their cells",
       "  \x01\x1bx  \r\n" + Cells(1, 0, std::string("\0y", 2)),
       {"  \x01\x1bx", " y"}},
      {"a blanked row is no line", Cells(2, 0, "   "), {}},
      {"the escape byte doubled is a character", "\xff\xff\r\n", {"\xff"}},
      {"a cell run beyond the screen is dropped", Cells(30, 0, "far") + Cells(0, 79, "xy"), {}},
      {"the end mark finishes the line", "prompt" + kEnd, {"prompt"}},
      {"a run begins on a cleared screen: its lines are new where they repeat",
       "same\r\nrest" + kEnd + kBegin + "same\r\n",
       {"same", "rest", "same"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(c.stream), c.lines) << c.what;
}

TEST(LiveScreen, ALongLineWrapsAndTheBottomScrolls) {
  // Row 24 is the bottom of the 25 rows. The first 80 characters fill it, the wrap finishes that
  // line and scrolls, and the other 5 make a line of their own.
  std::string stream = Cursor(24, 0) + std::string(85, 'a') + "\r\n";
  EXPECT_EQ(Shown(stream), (Lines{std::string(80, 'a'), "aaaaa"}));
  // After a scroll the rows move up: a cell run at row 23 is the line just
  // written, as the program sees it.
  EXPECT_EQ(Shown(Cursor(24, 0) + "last\r\n" + Cells(23, 4, "!")), (Lines{"last", "last!"}));
}

TEST(LiveScreen, ASizeGivenBlanksTheScreen) {
  LiveScreen screen;
  // The size message gives columns before rows, here 40 by 50. The line being written on the old
  // screen is still given, so "old" is not lost when the cells are blanked.
  screen.Take(Cells(0, 0, "old") +
              "\xff"
              "G" +
              static_cast<char>(40) + static_cast<char>(50));
  // Row 49 exists only at the new size. Of the 41 characters 40 fill the row and finish it by the
  // wrap; the last one stays live on the row below.
  screen.Take(Cursor(49, 0) + std::string(41, 'b'));
  EXPECT_EQ(screen.TakeFinished(), (Lines{"old", std::string(40, 'b')}));
  EXPECT_EQ(screen.Live(), "b");
}

TEST(LiveScreen, AMessageMayBeCutAnywhere) {
  const std::string stream = "go\r\n" + Cells(4, 2, "cut") + Cursor(9, 0) + "x" + kEnd;
  LiveScreen screen;
  // The count Take gives can be ignored here: with a single byte there is nothing left over after
  // a mark.
  for (char b : stream) screen.Take(std::string(1, b));
  // The run starts at column 2, so its line keeps the two blanks before it; just the trailing ones
  // are cut.
  EXPECT_EQ(screen.TakeFinished(), (Lines{"go", "  cut", "x"}));
  EXPECT_EQ(screen.ends(), 1);
}

TEST(LiveScreen, TheLineBeingWrittenIsLiveUntilDone) {
  LiveScreen screen;
  screen.Take("Press a key...");
  EXPECT_TRUE(screen.TakeFinished().empty());
  EXPECT_EQ(screen.Live(), "Press a key...");
  screen.Take("y\r\n");
  EXPECT_EQ(screen.TakeFinished(), (Lines{"Press a key...y"}));
  EXPECT_EQ(screen.Live(), "");
}

TEST(KeptLines, TheEndOfALongOutputInWholeLines) {
  // With two bytes for the CR LF the lines count 5, 6, 4 and 6. The third makes 15 and pushes out
  // "abc", the fourth makes 16 and pushes out "defg", which leaves 10.
  KeptLines kept(12);
  for (const char* line : {"abc", "defg", "hi", "jklm"}) kept.Add(line);
  EXPECT_EQ(kept.lines(), (std::deque<std::string>{"hi", "jklm"}));
  EXPECT_EQ(kept.left_out(), 11);  // "abc" and "defg", each with its CR LF
  KeptLines one(2);
  one.Add("longer than the bound");
  EXPECT_EQ(one.lines().size(), 1u);  // the last line stays
}

// A client of the line's port, as the emulator or anyone else would be.
int Connect(const BridgeLine& line) {
  const std::string setting = line.SerialSetting();
  // The port is taken from the setting's text, as the emulator would get it; stoi stops at the
  // first character that is no digit.
  const int port = std::stoi(setting.substr(setting.find("port:") + 5));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection while the listener has yet to accept it, which lets one
  // thread play both sides. The -1 is what the test of the closed port looks for.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Blocks until bytes come or the other side closes, so the line must have been waited on first. An
// end of the connection and an error both give the empty string.
std::string ReadSome(int fd) {
  char buf[64];
  const ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Several short turns, 200 ms at the most, because accepting, checking the token and reading the
// stream need not happen in one wait.
void WaitAWhile(BridgeLine& line) {
  for (int i = 0; i < 20; ++i) (void)line.Wait(10, -1);
}

TEST(BridgeLine, TakesTheConnectionWithTheTokenAndNoOther) {
  BridgeLine line;
  ASSERT_EQ(line.failure(), "");
  EXPECT_EQ(line.token().size(), 32u);
  EXPECT_NE(line.SerialSetting().find("nullmodem server:127.0.0.1 port:"), std::string::npos);
  const int stranger = Connect(line);
  ASSERT_GE(stranger, 0);
  ASSERT_EQ(write(stranger, "guess", 5), 5);
  const int emulator = Connect(line);
  ASSERT_GE(emulator, 0);
  // The token and the first stream bytes go in one write: what follows the 32 characters must be
  // kept as stream, not dropped with the token.
  const std::string first = line.token() + "abc";
  ASSERT_EQ(write(emulator, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  WaitAWhile(line);
  EXPECT_TRUE(line.connected());
  EXPECT_EQ(ReadSome(emulator), std::string(1, '\0'));  // the token was taken
  EXPECT_EQ(ReadSome(stranger), "");                    // closed, told nothing
  EXPECT_EQ(line.TakeReceived(), "abc");
  ASSERT_EQ(write(emulator, "def", 3), 3);
  WaitAWhile(line);
  EXPECT_EQ(line.TakeReceived(), "def");
  EXPECT_TRUE(line.Send("k"));
  EXPECT_EQ(ReadSome(emulator), "k");
  // The port is closed now: a later connection is refused.
  EXPECT_EQ(Connect(line), -1);
  close(stranger);
  close(emulator);
}

// The emulator's side of a line: connected, the token sent and taken.
int Emulator(BridgeLine& line) {
  const int fd = Connect(line);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, line.token().data(), line.token().size()),
            static_cast<ssize_t>(line.token().size()));
  WaitAWhile(line);
  // Reading the zero byte here leaves the socket empty, so what a test reads later is purely
  // answers to run ends and keys.
  EXPECT_EQ(ReadSome(fd), std::string(1, '\0'));
  return fd;
}

TEST(LiveRun, FromAPipeEachRunsLinesAreKeptForTheEndAndEachEndIsAnswered) {
  BridgeLine line;
  testing_support::FakeConsole con;
  host::LiveRun run(line, con, false, false, "TVXUTIL.EXE", {"TVXUTIL.EXE -A", "TVXUTIL.EXE -B"});
  const int emulator = Emulator(line);
  // The end mark closes the line being written, which is still the run's.
  const std::string stream = "one\r\nPress a key" + kEnd + kBegin + Cursor(2, 0) + "two\r\n" + kEnd;
  ASSERT_EQ(write(emulator, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  for (int i = 0; i < 20; ++i) (void)run.Step(10);
  EXPECT_EQ(ReadSome(emulator), std::string(2, '\0'));  // each end was seen
  EXPECT_EQ(con.output, "");
  EXPECT_EQ(run.End(), (std::vector<Lines>{{"one", "Press a key"}, {"two"}}));
  // The token was taken before the stream was sent and is not part of the count.
  EXPECT_EQ(run.received(), static_cast<long long>(stream.size()));
  close(emulator);
}

TEST(LiveRun, OnATerminalTheLineBeingWrittenIsDrawnAgainInPlaceAndARunBeginsWithItsHeading) {
  BridgeLine line;
  testing_support::FakeConsole con;
  // The first heading is expected nowhere in the output: the caller writes it before the run, and
  // LiveRun adds those of later runs.
  host::LiveRun run(line, con, true, false, "TVXUTIL.EXE", {"TVXUTIL.EXE -A", "TVXUTIL.EXE -B"});
  const int emulator = Emulator(line);
  // The parts are sent apart, with steps between, so that "10%" is drawn before "20%" replaces it;
  // in one write the first state might never reach the terminal.
  for (const std::string& part :
       std::vector<std::string>{"10%", "\r20%", "\r\ndone\r\n" + kEnd + kBegin + "next\r\n"}) {
    ASSERT_EQ(write(emulator, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    for (int i = 0; i < 10; ++i) (void)run.Step(10);
  }
  // The fake console's redraw is a plain write: each state follows the last.
  EXPECT_EQ(con.output, "10%20%20%\r\ndone\r\nTVXUTIL.EXE -B\r\nnext\r\n");
  EXPECT_EQ(run.End(), (std::vector<Lines>{{}, {}}));
  close(emulator);
}

TEST(BridgeLine, ASocketThatCannotBeMadeIsTold) {
  testing_support::FaultPlan fault(testing_support::FaultPlan::kBind, 1, EADDRINUSE);
  // The constructor does not throw: the reason is left in failure(), and Send on such a line gives
  // false.
  BridgeLine line;
  EXPECT_EQ(line.failure(), "no socket for it (Address already in use)");
  EXPECT_FALSE(line.Send("k"));
}

}  // namespace
