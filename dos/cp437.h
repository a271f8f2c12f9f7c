// Code page 437: the program's texts are in it, so the console needs its
// upper-case map and its Unicode form. The table is the program's own, not
// the host locale's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dos {

// a-z to A-Z and the accented letters that have a capital in code page 437.
std::uint8_t UpCase(std::uint8_t c);
std::string UpCaseText(std::string_view text);

// Appends the UTF-8 form of a code page 437 byte; bytes below 0x80 stay.
void AppendUtf8(std::string& out, std::uint8_t c);
// Appends the UTF-8 form of what the DOS screen shows for the byte: the
// code page's glyph for a control code too (0x1B is an arrow, 0 a blank).
void AppendGlyphUtf8(std::string& out, std::uint8_t c);

}  // namespace dos
