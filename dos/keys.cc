#include "dos/keys.h"

#include <curses.h>
#include <term.h>
#include <unistd.h>

#include <array>
#include <map>
#include <string>

namespace dos {

namespace {

struct KeySequence {
  std::string_view sequence;
  std::uint8_t scan;
};

// What xterm and its descendants, the Linux console, rxvt and screen/tmux
// agree on.
constexpr std::array<KeySequence, 43> kCommonKeys = {{
    {"\x1bOP", 0x3B},    {"\x1bOQ", 0x3C},    {"\x1bOR", 0x3D},
    {"\x1bOS", 0x3E},    {"\x1b[11~", 0x3B},  {"\x1b[12~", 0x3C},
    {"\x1b[13~", 0x3D},  {"\x1b[14~", 0x3E},  {"\x1b[15~", 0x3F},
    {"\x1b[17~", 0x40},  {"\x1b[18~", 0x41},  {"\x1b[19~", 0x42},
    {"\x1b[20~", 0x43},  {"\x1b[21~", 0x44},  {"\x1b[[A", 0x3B},
    {"\x1b[[B", 0x3C},   {"\x1b[[C", 0x3D},   {"\x1b[[D", 0x3E},
    {"\x1b[[E", 0x3F},   {"\x1b[A", 0x48},    {"\x1b[B", 0x50},
    {"\x1b[C", 0x4D},    {"\x1b[D", 0x4B},    {"\x1bOA", 0x48},
    {"\x1bOB", 0x50},    {"\x1bOC", 0x4D},    {"\x1bOD", 0x4B},
    {"\x1b[H", 0x47},    {"\x1bOH", 0x47},    {"\x1b[1~", 0x47},
    {"\x1b[7~", 0x47},   {"\x1b[F", 0x4F},    {"\x1bOF", 0x4F},
    {"\x1b[4~", 0x4F},   {"\x1b[8~", 0x4F},   {"\x1b[5~", 0x49},
    {"\x1b[6~", 0x51},   {"\x1b[2~", 0x52},   {"\x1b[3~", 0x53},
    {"\x1b[29~", 0x59},  // Shift-F6 on the Linux console and rxvt, F16 elsewhere
    {"\x1b[1;2P", 0x54}, {"\x1b[1;2Q", 0x55}, {"\x1b[17;2~", 0x59},
}};

// xterm's modifier forms and its F11/F12.
constexpr std::array<KeySequence, 10> kXtermKeys = {{
    {"\x1b[1;2R", 0x56},
    {"\x1b[1;2S", 0x57},
    {"\x1b[15;2~", 0x58},
    {"\x1b[18;2~", 0x5A},
    {"\x1b[19;2~", 0x5B},
    {"\x1b[20;2~", 0x5C},
    {"\x1b[21;2~", 0x5D},
    {"\x1b[23~", 0x85},
    {"\x1b[24~", 0x86},
    {"\x1bO2P", 0x54},
}};

// The Linux console and rxvt send Shift-F1 to Shift-F10 as F11 to F20.
constexpr std::array<KeySequence, 9> kShiftAsHighKeys = {{
    {"\x1b[23~", 0x54},
    {"\x1b[24~", 0x55},
    {"\x1b[25~", 0x56},
    {"\x1b[26~", 0x57},
    {"\x1b[28~", 0x58},
    {"\x1b[31~", 0x5A},
    {"\x1b[32~", 0x5B},
    {"\x1b[33~", 0x5C},
    {"\x1b[34~", 0x5D},
}};

template <size_t N>
std::optional<std::uint8_t> Find(const std::array<KeySequence, N>& table, std::string_view seq) {
  for (const KeySequence& k : table) {
    if (k.sequence == seq) return k.scan;
  }
  return std::nullopt;
}

// Keys by their terminfo capability; kf13 to kf22 are the shifted F1 to F10.
constexpr std::array<std::pair<const char*, std::uint8_t>, 32> kTerminfoKeys = {{
    {"kf1", 0x3B},   {"kf2", 0x3C},   {"kf3", 0x3D},   {"kf4", 0x3E},   {"kf5", 0x3F},
    {"kf6", 0x40},   {"kf7", 0x41},   {"kf8", 0x42},   {"kf9", 0x43},   {"kf10", 0x44},
    {"kf11", 0x85},  {"kf12", 0x86},  {"kf13", 0x54},  {"kf14", 0x55},  {"kf15", 0x56},
    {"kf16", 0x57},  {"kf17", 0x58},  {"kf18", 0x59},  {"kf19", 0x5A},  {"kf20", 0x5B},
    {"kf21", 0x5C},  {"kf22", 0x5D},  {"kcuu1", 0x48}, {"kcud1", 0x50}, {"kcub1", 0x4B},
    {"kcuf1", 0x4D}, {"khome", 0x47}, {"kend", 0x4F},  {"kpp", 0x49},   {"knp", 0x51},
    {"kich1", 0x52}, {"kdch1", 0x53},
}};

// The key sequences that the terminal's terminfo entry lists, read once.
const std::map<std::string, std::uint8_t>& TerminfoKeys(std::string_view term) {
  static std::string loaded_for;
  static std::map<std::string, std::uint8_t> keys;
  if (loaded_for == term) return keys;
  loaded_for = std::string(term);
  keys.clear();
  int err = 0;
  if (term.empty() || setupterm(loaded_for.c_str(), STDOUT_FILENO, &err) != OK) return keys;
  for (const auto& [cap, scan] : kTerminfoKeys) {
    const char* seq = tigetstr(const_cast<char*>(cap));
    if (seq != nullptr && seq != reinterpret_cast<char*>(-1) && seq[0] == '\x1b') {
      keys.emplace(seq, scan);
    }
  }
  del_curterm(cur_term);
  return keys;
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

// The families' own conventions first: they tell apart what terminfo's
// numbering of shifted keys does not (rxvt's Shift-F6 is its kf16).
std::optional<std::uint8_t> ScanCodeOf(std::string_view term, std::string_view seq) {
  if (auto scan = Find(kCommonKeys, seq)) return scan;
  auto family = SendsShiftAsHighKeys(term) ? Find(kShiftAsHighKeys, seq) : Find(kXtermKeys, seq);
  if (family) return family;
  const auto& listed = TerminfoKeys(term);
  if (auto it = listed.find(std::string(seq)); it != listed.end()) return it->second;
  return std::nullopt;
}

}  // namespace dos
