#include "dos/keys.h"

#include <array>

namespace dos {

namespace {

struct KeySequence {
  std::string_view sequence;
  std::uint8_t scan;
};

// What xterm and its descendants, the Linux console, rxvt and screen/tmux
// agree on.
constexpr std::array<KeySequence, 43> kCommonKeys = {{
    {"\x1bOP", 0x3B}, {"\x1bOQ", 0x3C}, {"\x1bOR", 0x3D}, {"\x1bOS", 0x3E},
    {"\x1b[11~", 0x3B}, {"\x1b[12~", 0x3C}, {"\x1b[13~", 0x3D}, {"\x1b[14~", 0x3E},
    {"\x1b[15~", 0x3F}, {"\x1b[17~", 0x40}, {"\x1b[18~", 0x41}, {"\x1b[19~", 0x42},
    {"\x1b[20~", 0x43}, {"\x1b[21~", 0x44},
    {"\x1b[[A", 0x3B}, {"\x1b[[B", 0x3C}, {"\x1b[[C", 0x3D}, {"\x1b[[D", 0x3E},
    {"\x1b[[E", 0x3F},
    {"\x1b[A", 0x48}, {"\x1b[B", 0x50}, {"\x1b[C", 0x4D}, {"\x1b[D", 0x4B},
    {"\x1bOA", 0x48}, {"\x1bOB", 0x50}, {"\x1bOC", 0x4D}, {"\x1bOD", 0x4B},
    {"\x1b[H", 0x47}, {"\x1bOH", 0x47}, {"\x1b[1~", 0x47}, {"\x1b[7~", 0x47},
    {"\x1b[F", 0x4F}, {"\x1bOF", 0x4F}, {"\x1b[4~", 0x4F}, {"\x1b[8~", 0x4F},
    {"\x1b[5~", 0x49}, {"\x1b[6~", 0x51}, {"\x1b[2~", 0x52}, {"\x1b[3~", 0x53},
    {"\x1b[29~", 0x59},  // Shift-F6 on the Linux console and rxvt, F16 elsewhere
    {"\x1b[1;2P", 0x54}, {"\x1b[1;2Q", 0x55}, {"\x1b[17;2~", 0x59},
}};

// xterm's modifier forms and its F11/F12.
constexpr std::array<KeySequence, 10> kXtermKeys = {{
    {"\x1b[1;2R", 0x56}, {"\x1b[1;2S", 0x57}, {"\x1b[15;2~", 0x58},
    {"\x1b[18;2~", 0x5A}, {"\x1b[19;2~", 0x5B}, {"\x1b[20;2~", 0x5C},
    {"\x1b[21;2~", 0x5D}, {"\x1b[23~", 0x85}, {"\x1b[24~", 0x86},
    {"\x1bO2P", 0x54},
}};

// The Linux console and rxvt send Shift-F1 to Shift-F10 as F11 to F20.
constexpr std::array<KeySequence, 9> kShiftAsHighKeys = {{
    {"\x1b[23~", 0x54}, {"\x1b[24~", 0x55}, {"\x1b[25~", 0x56}, {"\x1b[26~", 0x57},
    {"\x1b[28~", 0x58}, {"\x1b[31~", 0x5A}, {"\x1b[32~", 0x5B}, {"\x1b[33~", 0x5C},
    {"\x1b[34~", 0x5D},
}};

template <size_t N>
std::optional<std::uint8_t> Find(const std::array<KeySequence, N>& table, std::string_view seq) {
  for (const KeySequence& k : table) {
    if (k.sequence == seq) return k.scan;
  }
  return std::nullopt;
}

bool SendsShiftAsHighKeys(std::string_view term) {
  return term.substr(0, 5) == "linux" || term.substr(0, 4) == "rxvt";
}

}  // namespace

bool SequenceIncomplete(std::string_view seq) {
  constexpr size_t kLongest = 16;
  if (seq.empty() || seq[0] != '\x1b' || seq.size() >= kLongest) return false;
  if (seq.size() == 1) return true;
  if (seq[1] == 'O') return seq.size() == 2 || (seq.size() == 3 && seq[2] >= '0' && seq[2] <= '9');
  if (seq[1] != '[') return false;
  if (seq.size() == 2) return true;
  if (seq[2] == '[') return seq.size() == 3;  // the Linux console's F1 to F5
  const auto last = static_cast<unsigned char>(seq.back());
  return last >= 0x20 && last <= 0x3F;  // parameters and intermediates go on
}

std::optional<std::uint8_t> ScanCodeOf(std::string_view term, std::string_view seq) {
  if (auto scan = Find(kCommonKeys, seq)) return scan;
  return SendsShiftAsHighKeys(term) ? Find(kShiftAsHighKeys, seq) : Find(kXtermKeys, seq);
}

}  // namespace dos
