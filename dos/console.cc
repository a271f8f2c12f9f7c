#include "dos/console.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <initializer_list>

#include "dos/cp437.h"
#include "dos/keys.h"
#include "dos/process.h"
#include "dos/signals.h"
#include "dos/surroundings.h"
#include "dos/sys.h"

namespace dos {

Line& Line::Text(std::string_view cp437) {
  raw_.append(cp437);
  for (char c : cp437) AppendUtf8(utf8_, static_cast<std::uint8_t>(c));
  return *this;
}

Line& Line::Host(std::string_view bytes) {
  const std::string shown = Escaped(bytes);
  raw_.append(shown);
  utf8_.append(shown);
  return *this;
}

Line& Line::Screen(std::string_view cp437) {
  for (char c : cp437) {
    const auto b = static_cast<std::uint8_t>(c);
    if (c == '\t' || (b >= 0x20 && b != 0x7F)) {
      Text(std::string_view(&c, 1));
    } else {
      raw_.append(Escaped(std::string_view(&c, 1)));
      AppendGlyphUtf8(utf8_, b);
    }
  }
  return *this;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`; 0 when
// none starts there.
size_t Utf8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = b(0);
  size_t n = 0;
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  if (lead >= 0xE0 && lead <= 0xEF) n = 3;
  if (lead >= 0xF0 && lead <= 0xF4) n = 4;
  if (n == 0 || s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

void AppendEscape(std::string& out, std::uint8_t c) {
  constexpr const char* kHex = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string Escaped(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const auto c = static_cast<std::uint8_t>(bytes[0]);
    const size_t n = c >= 0x80 ? Utf8Length(bytes) : 1;
    const bool c1 = n == 2 && c == 0xC2 && static_cast<std::uint8_t>(bytes[1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || (n == 0 && c <= 0x9F) || c1) {
      for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) {
        AppendEscape(out, static_cast<std::uint8_t>(bytes[i]));
      }
    } else {
      out.append(bytes.substr(0, std::max<size_t>(n, 1)));
    }
    bytes.remove_prefix(std::max<size_t>(n, 1));
  }
  return out;
}

bool LocaleIsUtf8() {
  Surroundings host;
  std::string value;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    value = host.GetEnv(name);
    if (!value.empty()) break;
  }
  std::string_view v(value);
  const size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view codeset = v.substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));
  const std::string upper = UpCaseText(codeset);
  return upper == "UTF-8" || upper == "UTF8";
}

namespace {

volatile sig_atomic_t break_pending = 0;
void OnBreak(int) { break_pending = 1; }

// The terminal's mode as the program found it, restored at every end.
struct TerminalState {
  bool saved = false;
  bool raw = false;
  termios found{};
};
TerminalState terminal;

void EnterRawMode() {
  if (!terminal.saved) {
    if (SysTcgetattr(STDIN_FILENO, &terminal.found) != 0) return;
    terminal.saved = true;
  }
  termios raw = terminal.found;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // TCSANOW: keys typed ahead stay in the queue.
  if (SysTcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) terminal.raw = true;
}

// A signal that ends the process still leaves the terminal as it was found,
// and no emulator running on without the program.
bool (*volatile ending_step)(int sig) = nullptr;

void OnEndingSignal(int sig) {
  RestoreTerminal();
  if (bool (*step)(int) = ending_step; step != nullptr && step(sig)) return;
  EndAsSignal(sig);
}

class TerminalConsole final : public Console {
 public:
  TerminalConsole() : utf8_(LocaleIsUtf8()), is_terminal_(SysIsatty(STDIN_FILENO) == 1) {}

  Code Write(const Line& text, bool end_line) override {
    CheckBreak();
    std::string bytes = utf8_ ? text.Utf8() : text.Raw();
    if (end_line) bytes += utf8_ ? "\n" : "\r\n";
    return WriteAll(bytes);
  }

  Code Redraw(const Line& text) override {
    CheckBreak();
    return WriteAll("\r" + (utf8_ ? text.Utf8() : text.Raw()) + "\x1b[K");
  }

  Code ReadChar(std::uint8_t& c) override {
    CheckBreak();
    if (!is_terminal_) return ReadByte(c);
    if (pending_.empty()) {
      if (Code code = ReadKeyFromTerminal(); code != kOk) return code;
    }
    c = pending_.front();
    pending_.pop_front();
    return kOk;
  }

  void ReleaseForChild() override { RestoreTerminal(); }
  void KeysForChild() override {
    if (is_terminal_) EnterRawMode();
  }
  void ResumeAfterChild() override {
    if (terminal.raw) EnterRawMode();
    HandleBreak(OnBreak, break_checking_);
  }

  void SetBreakChecking(bool on) override {
    break_checking_ = on;
    HandleBreak(OnBreak, on);
    if (!on) break_pending = 0;
  }

 private:
  // A standard output the parent left non-blocking is waited on.
  static Code WriteAll(std::string_view bytes) { return WriteWhole(STDOUT_FILENO, bytes); }

  void CheckBreak() {
    if (!break_checking_ || !break_pending) return;
    break_pending = 0;
    break_checking_ = false;
    (void)WriteAll(utf8_ ? "^C\n" : "^C\r\n");
    Halt(Number(kBreak));
  }

  // End of input and read errors alike: a prompt must never spin.
  static Code ReadByte(std::uint8_t& c) {
    for (;;) {
      ssize_t n = SysRead(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EAGAIN && WaitUntilReady(STDIN_FILENO, POLLIN)) continue;
      return n == 1 ? kOk : kShortRead;
    }
  }

  Code ReadKeyFromTerminal() {
    EnterRawMode();
    std::uint8_t c = 0x1B;
    if (!escape_ahead_) {
      if (Code code = ReadByte(c); code != kOk) return code;
    }
    escape_ahead_ = false;
    if (c != 0x1B) {
      pending_.push_back(c);
      return kOk;
    }
    std::string seq(1, '\x1b');
    constexpr int kSequenceGapMs = 50;
    while (SequenceIncomplete(seq)) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (SysPoll(&p, 1, kSequenceGapMs) <= 0) break;
      if (ReadByte(c) != kOk) break;
      // No key sends an ESC inside its sequence: this one begins the next key.
      if (c == 0x1B) {
        escape_ahead_ = true;
        break;
      }
      seq.push_back(static_cast<char>(c));
    }
    if (auto scan = ScanCodeOf(Surroundings().GetEnv("TERM"), seq)) {
      pending_.push_back(0);
      pending_.push_back(*scan);
    } else {
      for (char b : seq) pending_.push_back(static_cast<std::uint8_t>(b));
    }
    return kOk;
  }

  bool utf8_;
  bool is_terminal_;
  bool break_checking_ = true;
  bool escape_ahead_ = false;  // read at the end of the last sequence
  std::deque<std::uint8_t> pending_;
};

ExitProc console_saved_exit = nullptr;

void ConsoleExitHandler() {
  SetExitProc(console_saved_exit);
  RestoreTerminal();
  RestoreBreak();
}

}  // namespace

void SetEndingStep(bool (*step)(int sig)) { ending_step = step; }

void EndAsSignal(int sig) {
  RestoreTerminal();
  WriteCoverageCounters();
  EndBySignal(sig);
  // Called inside the signal's handler, the signal waits until it is let through.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  (void)SysSigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig);  // not reached
}

void RestoreTerminal() {
  if (terminal.raw) (void)SysTcsetattr(STDIN_FILENO, TCSANOW, &terminal.found);
}

Console& SystemConsole() {
  static TerminalConsole console;
  return console;
}

void StartConsole() {
  SystemConsole().SetBreakChecking(true);
  // Under nohup a hang-up does not end the run: it stays ignored.
  HandleEndingSignals(OnEndingSignal);
  console_saved_exit = GetExitProc();
  SetExitProc(ConsoleExitHandler);
}

void WriteNotice(std::string_view line) {
  const std::string text = "tvxconv: " + Escaped(line) + "\n";
  (void)SysWrite(STDERR_FILENO, text.data(), text.size());
}

__attribute__((noinline)) void WriteLineOrEnd(Console& con, const Line& text) {
  if (Code c = con.Write(text, true); c != kOk) RunErrorAt(c, __builtin_return_address(0));
}

__attribute__((noinline)) void WriteTextOrEnd(Console& con, const Line& text) {
  if (Code c = con.Write(text, false); c != kOk) RunErrorAt(c, __builtin_return_address(0));
}

__attribute__((noinline)) void WriteEmptyLineOrEnd(Console& con) {
  if (Code c = con.Write(Line(), true); c != kOk) RunErrorAt(c, __builtin_return_address(0));
}

__attribute__((noinline)) std::uint8_t ReadKeyOrEnd(Console& con) {
  std::uint8_t c = 0;
  if (Code code = con.ReadChar(c); code != kOk) RunErrorAt(code, __builtin_return_address(0));
  return c;
}

}  // namespace dos
