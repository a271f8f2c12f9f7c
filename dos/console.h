// The console: texts out, single keys in. Program texts are code page 437
// and shown as UTF-8 where the locale asks for it; host paths and catalogue
// texts go out unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dos/codes.h"

namespace dos {

// A text in the two forms the console may write.
class Line {
 public:
  Line() = default;
  // A program text (a literal) converts to a line, so that call sites read
  // as texts. A string made at run time may hold host bytes (a path, a
  // catalogue text): it becomes a line only by name, as Text or as Host.
  Line(const char* cp437) { Text(cp437); }  // NOLINT(google-explicit-constructor)
  explicit Line(std::string_view cp437) { Text(cp437); }
  Line& Text(std::string_view cp437);
  // Host bytes from outside (a name, a catalogue text), their control
  // codes escaped: none reaches the terminal as a command.
  Line& Host(std::string_view bytes);
  // What a DOS program wrote, as the DOS screen shows it: a control code
  // as its glyph (0x1B as an arrow); a tab stays a tab. Where the line is
  // written as code page 437 bytes, a control code is escaped instead.
  Line& Screen(std::string_view cp437);
  const std::string& Raw() const { return raw_; }
  const std::string& Utf8() const { return utf8_; }

 private:
  std::string raw_;
  std::string utf8_;
};

// The bytes with every control code written out as \xNN: those below 0x20,
// 0x7F, and the C1 codes (0x80 to 0x9F alone, or as UTF-8). The rest, UTF-8
// or not, stays as it is.
std::string Escaped(std::string_view bytes);

// Whether the locale's codeset (LC_ALL, LC_CTYPE, LANG) is UTF-8.
bool LocaleIsUtf8();

class Console {
 public:
  virtual ~Console() = default;
  [[nodiscard]] virtual Code Write(const Line& text, bool end_line) = 0;
  // The line being written, written again from its start in place of what
  // it showed (on a terminal: a carriage return, then clear to its end).
  [[nodiscard]] virtual Code Redraw(const Line& text) { return Write(text, false); }
  // One character, waiting for it: a key without a character code comes as
  // 0 and then its scan code.
  [[nodiscard]] virtual Code ReadChar(std::uint8_t& c) = 0;
  // A child program gets the console as the program found it; afterwards
  // the terminal's mode and the Ctrl-C handling are the program's again.
  virtual void ReleaseForChild() {}
  virtual void ResumeAfterChild() {}
  // While a child program runs, its keys come through the program: the
  // terminal in the mode of the questions (restored at every end).
  virtual void KeysForChild() {}
  // Ctrl-C ends the run at the next read or write while this is on.
  virtual void SetBreakChecking(bool on) = 0;

  std::uint8_t TextAttribute() const { return attribute_; }
  void SetTextAttribute(std::uint8_t a) { attribute_ = a; }
  bool SnowCheck() const { return snow_check_; }
  void SetSnowCheck(bool on) { snow_check_ = on; }

 private:
  std::uint8_t attribute_ = 7;
  bool snow_check_ = false;
};

// The process's own console on standard input and output.
Console& SystemConsole();
// Installs the console's exit handler, which restores the terminal and the
// Ctrl-C handling the program found, and has every signal that ends the
// process restore the terminal first; call once at start-up.
void StartConsole();
// Puts the terminal back in the mode the program found it in; safe inside
// a signal handler.
void RestoreTerminal();
// A step that a signal ending the process takes first, after the terminal
// is restored: the rooms above register what they must stop. When the step
// gives true it has taken the ending over, and whoever it stopped ends the
// process later through EndAsSignal. The step must be safe inside a signal
// handler; a later one replaces it.
void SetEndingStep(bool (*step)(int sig));
// Ends the process as the signal does by default, the terminal restored.
[[noreturn]] void EndAsSignal(int sig);

// One line for the operator on standard error, apart from the console's
// texts, which stay as they are, its control codes escaped; a failure to
// write it is not reported.
void WriteNotice(std::string_view line);

// Console operations that end the run (OrEnd): a failure is a run-time
// failure of the caller. Console::Write and ReadChar return the code instead.
void WriteLineOrEnd(Console& con, const Line& text);
void WriteTextOrEnd(Console& con, const Line& text);
void WriteEmptyLineOrEnd(Console& con);
std::uint8_t ReadKeyOrEnd(Console& con);

}  // namespace dos
