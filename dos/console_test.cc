#include "dos/console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "dos/cp437.h"
#include "dos/process.h"
#include "dos/signals.h"
#include "tests/test_support.h"

// The linker marks where the image and the section of the callers below
// begin and end.
extern "C" char __executable_start, __start_tvx_callers, __stop_tvx_callers;

namespace {

TEST(Line, ProgramTextsAreCodePage437AndHostTextsPassUnchanged) {
  const dos::Line line = dos::Line("\xFE Abnormal ").Host("/bbs/t\xc3\xa9st").Text(" \x81");
  EXPECT_EQ(line.Raw(), "\xFE Abnormal /bbs/t\xc3\xa9st \x81");
  EXPECT_EQ(line.Utf8(), "\xE2\x96\xA0 Abnormal /bbs/t\xc3\xa9st \xC3\xBC");
}

TEST(Escaped, ControlCodesAreWrittenOutAndTheRestStays) {
  const struct {
    std::string bytes, shown;
  } cases[] = {
      {"MESSAGES.TVX", "MESSAGES.TVX"},
      {"\x1b[2J", "\\x1b[2J"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"a\rb\nc\td", "a\\x0db\\x0ac\\x09d"},
      {"\x7f", "\\x7f"},
      {"t\xc3\xa9st \xe2\x96\xa0", "t\xc3\xa9st \xe2\x96\xa0"},  // UTF-8 stays
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b"
       "2J"},  // C1 as UTF-8
      {"\x9b"
       "2J",
       "\\x9b"
       "2J"},                  // C1 alone
      {"caf\xe9", "caf\xe9"},  // Latin-1 stays
      {"\xc3", "\xc3"},        // a cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(dos::Escaped(c.bytes), c.shown) << c.bytes;
}

TEST(Line, HostTextsAreEscapedAndDosOutputShowsItsGlyphs) {
  const dos::Line host = dos::Line("\xFE ").Host("X\r\x1b[2KRestored");
  EXPECT_EQ(host.Utf8(), "\xE2\x96\xA0 X\\x0d\\x1b[2KRestored");
  EXPECT_EQ(host.Raw(), "\xFE X\\x0d\\x1b[2KRestored");
  const dos::Line screen = dos::Line().Screen(std::string("\x1b[8m\x01\t\x7f\0\xfe", 9));
  EXPECT_EQ(screen.Utf8(),
            "\xE2\x86\x90[8m\xE2\x98\xBA\t\xE2\x8C\x82 \xE2\x96\xA0");  // ←[8m☺ ⌂ ■
  EXPECT_EQ(screen.Raw(), "\\x1b[8m\\x01\t\\x7f\\x00\xfe");
}

// All 128 upper characters, as the code page has them; control bytes and
// ASCII stay as they are.
TEST(Cp437, TheUpperHalfHasItsUnicodeForms) {
  std::string low;
  dos::AppendUtf8(low, 0x1A);
  dos::AppendUtf8(low, 0x41);
  EXPECT_EQ(low,
            "\x1A"
            "A");
  std::string out;
  for (int c = 0x80; c <= 0xFF; ++c) dos::AppendUtf8(out, static_cast<std::uint8_t>(c));
  EXPECT_EQ(out,
            "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»"
            "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
            "αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0");
}

TEST(Cp437, UpCasesAsciiAndTheAccentedLettersWithCapitals) {
  const std::pair<std::uint8_t, std::uint8_t> cases[] = {
      {'y', 'Y'},   {'n', 'N'},   {'Y', 'Y'},   {'z', 'Z'},   {'{', '{'},   {0x81, 0x9A},
      {0x82, 0x90}, {0x84, 0x8E}, {0x86, 0x8F}, {0x87, 0x80}, {0x91, 0x92}, {0x94, 0x99},
      {0xA4, 0xA5}, {0x98, 0x98}, {0x85, 0x85}, {0xA6, 0xA6}, {0x00, 0x00}, {0x59, 0x59},
  };
  for (auto [c, up] : cases) EXPECT_EQ(dos::UpCase(c), up) << int(c);
}

class LocaleTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const char* n : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(n);
  }
};

TEST_F(LocaleTest, ReadsTheCodesetFromTheFirstNonEmptyVariable) {
  const struct {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  } cases[] = {
      {nullptr, nullptr, nullptr, false},
      {"C", nullptr, "en_US.UTF-8", false},
      {"", nullptr, "en_US.UTF-8", true},
      {nullptr, "de_DE.utf8", nullptr, true},
      {nullptr, nullptr, "sr_RS.UTF-8@latin", true},
      {nullptr, nullptr, "en_US.ISO-8859-1", false},
      {nullptr, nullptr, "C.uTf-8", true},
      {nullptr, nullptr, "POSIX", false},
  };
  for (const auto& c : cases) {
    const char* values[] = {c.lc_all, c.lc_ctype, c.lang};
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) setenv(names[i], values[i], 1);
      else unsetenv(names[i]);
    }
    EXPECT_EQ(dos::LocaleIsUtf8(), c.utf8) << (c.lang ? c.lang : "-");
  }
}

}  // namespace

namespace {

TEST(BreakDeathTest, CtrlCBeforeBreakCheckingIsOffEndsTheRunAtTheNextWrite) {
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        setenv("LC_ALL", "C", 1);
        dos::Console& con = dos::SystemConsole();
        con.SetBreakChecking(true);
        raise(SIGINT);
        (void)con.Write(dos::Line("not shown"), true);
      },
      testing::ExitedWithCode(255), "^\\^C\r\n$");
}

TEST(BreakDeathTest, CtrlCThatTheParentIgnoredStaysIgnored) {
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        setenv("LC_ALL", "C", 1);
        signal(SIGINT, SIG_IGN);
        dos::RecordSignalsIgnoredAtStart();
        dos::Console& con = dos::SystemConsole();
        con.SetBreakChecking(true);
        raise(SIGINT);
        (void)con.Write(dos::Line("shown"), true);
        _exit(0);
      },
      testing::ExitedWithCode(0), "^shown\r\n$");
}

TEST(BreakDeathTest, CtrlCAfterBreakCheckingIsOffIsIgnored) {
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        setenv("LC_ALL", "C", 1);
        dos::Console& con = dos::SystemConsole();
        con.SetBreakChecking(false);
        raise(SIGINT);
        (void)con.Write(dos::Line("shown"), true);
        _exit(0);
      },
      testing::ExitedWithCode(0), "^shown\r\n$");
}

// Each console call that ends the run names the place that called it: the
// fault address lies among the callers, which have a section of their own.
#define CALLER __attribute__((noinline, section("tvx_callers")))
CALLER void WritesALine(dos::Console& con) {
  dos::WriteLineOrEnd(con, dos::Line("x"));
  asm volatile("" ::: "memory");  // a call, not a jump: the caller stays on the stack
}
CALLER void WritesAText(dos::Console& con) {
  dos::WriteTextOrEnd(con, dos::Line("x"));
  asm volatile("" ::: "memory");
}
CALLER void WritesAnEmptyLine(dos::Console& con) {
  dos::WriteEmptyLineOrEnd(con);
  asm volatile("" ::: "memory");
}
CALLER void ReadsAKey(dos::Console& con) {
  (void)dos::ReadKeyOrEnd(con);
  asm volatile("" ::: "memory");
}

std::uint32_t Offset(const char* at) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at) -
                                    reinterpret_cast<std::uintptr_t>(&__executable_start));
}

TEST(ConsoleOrEnd, AFailureNamesTheCallersPlace) {
  const struct {
    const char* what;
    void (*call)(dos::Console&);
    int code;
  } cases[] = {
      {"line", WritesALine, 101},
      {"text", WritesAText, 101},
      {"empty line", WritesAnEmptyLine, 101},
      {"key", ReadsAKey, 100},  // the input has ended
  };
  for (const auto& c : cases) {
    testing_support::InProcessEnds ends;
    testing_support::FakeConsole con;
    con.fail_writes_with = dos::kShortWrite;
    EXPECT_EQ(testing_support::EndCodeOf([&] { c.call(con); }), c.code) << c.what;
    EXPECT_GT(dos::FaultAddress(), Offset(&__start_tvx_callers)) << c.what;
    EXPECT_LT(dos::FaultAddress(), Offset(&__stop_tvx_callers)) << c.what;
  }
}

// Keys typed ahead at a terminal come one by one, as a DOS keyboard gives
// them: the bytes of a sequence no key sends stay characters, and an ESC
// after them begins the next key (here Shift-F6) instead of ending them.
TEST(ConsoleDeathTest, AKeyTypedAfterAnUnknownSequenceComesAsItself) {
  EXPECT_EXIT(
      {
        setenv("TERM", "xterm", 1);
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(2);
        const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (terminal < 0 || dup2(terminal, STDIN_FILENO) < 0) _exit(2);
        const std::string typed = "\x1bO0\x1b[17;2~";
        if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
          _exit(2);
        std::string keys;
        for (std::uint8_t key = 0;
             keys.size() < 5 && dos::SystemConsole().ReadChar(key) == dos::kOk;) {
          keys.push_back(static_cast<char>(key));
        }
        _exit(keys == std::string("\x1bO0\0\x59", 5) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A non-blocking input that ends: the read gives 0 and leaves errno as an
// earlier read of the empty pipe set it (EAGAIN). The end is the end, read
// once, not a reason to wait and read again for ever.
TEST(ConsoleDeathTest, TheEndOfANonBlockingInputIsReadOnceWhateverErrnoHeld) {
  using testing_support::FaultPlan;
  EXPECT_EXIT(
      {
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[0], STDIN_FILENO) < 0) _exit(2);
        close(ends[1]);
        if (fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK) != 0) _exit(2);
        // Any read after the first fails, so that a loop shows instead of spinning.
        FaultPlan again(
            FaultPlan::kRead, [](int call) { return call > 1; }, EIO);
        dos::Console& con = dos::SystemConsole();  // its isatty sets errno too
        errno = EAGAIN;
        std::uint8_t key = 0;
        const bool ended = con.ReadChar(key) == dos::kShortRead;
        _exit(ended && !again.fired() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A terminal that cannot be asked for its mode, or cannot be put in raw
// mode, or does not answer as a terminal, is read as it is: the key still
// comes, and the terminal's mode is never changed.
TEST(ConsoleDeathTest, ATerminalTheHostCannotSetUpIsReadAsItIs) {
  using testing_support::FaultPlan;
  for (const FaultPlan::Call call :
       {FaultPlan::kIsatty, FaultPlan::kTcgetattr, FaultPlan::kTcsetattr}) {
    EXPECT_EXIT(
        {
          const int master = posix_openpt(O_RDWR | O_NOCTTY);
          if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(2);
          const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
          if (terminal < 0 || dup2(terminal, STDIN_FILENO) < 0) _exit(2);
          FaultPlan fault(call, 1, EIO, /*persistent=*/true);
          if (write(master, "y\n", 2) != 2) _exit(2);
          std::uint8_t key = 0;
          const bool read = dos::SystemConsole().ReadChar(key) == dos::kOk && key == 'y';
          termios mode{};
          const bool unchanged = tcgetattr(STDIN_FILENO, &mode) == 0 && (mode.c_lflag & ICANON);
          _exit(read && unchanged && fault.fired() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << call;
  }
}

}  // namespace
