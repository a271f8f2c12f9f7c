// Terminals send function and cursor keys as escape sequences; the program
// expects them as the character 0 followed by the PC scan code. The table
// depends on the family of the terminal named by TERM, since the same
// sequence means different keys on some of them.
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
