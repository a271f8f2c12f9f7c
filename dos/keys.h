// Terminals send function and cursor keys as escape sequences; the program
// expects them as the character 0 followed by the PC scan code. Built-in
// tables cover xterm and its descendants, the Linux console, rxvt and
// screen/tmux, whose conventions differ for the same sequence; any other
// key is looked up in the terminfo entry of the terminal named by TERM.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dos {

// Whether more bytes may still belong to a sequence that starts with ESC.
bool SequenceIncomplete(std::string_view sequence);

// The scan code of a complete sequence on the terminal `term`, or nothing
// when the sequence is not a known key.
std::optional<std::uint8_t> ScanCodeOf(std::string_view term, std::string_view sequence);

}  // namespace dos
