// What the DOS side wrote, as the run shows it: the program's captured
// output, its screen, and the errorlevel it left.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// What is kept of a DOS program's output (its end), and the size at which
// the emulator is stopped, so that the temporary directory cannot fill.
constexpr std::size_t kKeptOutput = 64 << 10;
constexpr long long kOutputBound = 64LL << 20;

// The lines of captured DOS output as the DOS screen shows them: without
// their CR LF or LF ends, a carriage return starting its line again, a
// backspace taking the cursor one back, the bell dropped. Other control
// codes stay, for the console to show as their glyphs.
std::vector<std::string> OutputLines(std::string_view captured);

// The non-blank lines of a screen, as the screen program writes it (its
// columns, its rows, then every character cell), without trailing blanks.
std::vector<std::string> ScreenLines(std::string_view cells);

// The errorlevel that the DOS shell saw, from the text of the ladder's file.
int ErrorLevel(std::string_view text);

}  // namespace host
