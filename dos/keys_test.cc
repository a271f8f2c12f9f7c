/*
 * Checks the two halves of key decoding: SequenceIncomplete, which tells a reader whether to wait
 * for more bytes, and ScanCodeOf, which turns a finished sequence into a scan code for a given
 * terminal name. The lookup goes through the common table, then the table of the terminal's
 * family, then terminfo, and the cases reach all three stages. The terminfo keys are cached for
 * the last name asked, so the order of rows matters where the terminal changes.
 */
#include "dos/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The "sun" rows are in no built-in table and need that terminal's entry in the installed terminfo
// database. The two rows after them ask for the same sequence under an unknown and an empty name,
// which shows that the cached sun keys are dropped when the name changes.
TEST(ScanCodeOf, KnowsTheKeysOfTheCommonTerminals) {
  const struct {
    const char* term;
    const char* seq;
    int scan;  // -1: not a key
  } cases[] = {
      {"xterm-256color", "\x1bOP", 0x3B},
      {"xterm", "\x1b[21~", 0x44},
      {"xterm", "\x1b[17;2~", 0x59},
      {"xterm", "\x1b[A", 0x48},
      {"xterm", "\x1bOB", 0x50},
      {"xterm", "\x1b[D", 0x4B},
      {"xterm", "\x1b[C", 0x4D},
      {"xterm", "\x1b[H", 0x47},
      {"xterm", "\x1b[F", 0x4F},
      {"xterm", "\x1b[5~", 0x49},
      {"xterm", "\x1b[6~", 0x51},
      {"xterm", "\x1b[2~", 0x52},
      {"xterm", "\x1b[3~", 0x53},
      {"xterm", "\x1b[23~", 0x85},
      {"linux", "\x1b[[A", 0x3B},
      {"linux", "\x1b[[E", 0x3F},
      {"linux", "\x1b[29~", 0x59},
      {"linux", "\x1b[23~", 0x54},
      {"linux", "\x1b[1~", 0x47},
      {"linux", "\x1b[4~", 0x4F},
      {"rxvt-unicode", "\x1b[11~", 0x3B},
      {"rxvt-unicode", "\x1b[29~", 0x59},
      {"rxvt", "\x1b[7~", 0x47},
      {"rxvt", "\x1b[8~", 0x4F},
      {"screen-256color", "\x1bOQ", 0x3C},
      {"tmux-256color", "\x1b[17;2~", 0x59},
      {"xterm", "\x1b[99~", -1},
      {"xterm", "\x1bx", -1},
      {"sun", "\x1b[224z", 0x3B},
      {"sun", "\x1b[229z", 0x40},  // from terminfo
      {"no-such-terminal", "\x1b[224z", -1},
      {"", "\x1b[224z", -1},
  };
  for (const auto& c : cases) {
    auto scan = dos::ScanCodeOf(c.term, c.seq);
    if (c.scan < 0) {
      // Skipping the first byte keeps the raw ESC out of the failure message, where a terminal
      // would act on it.
      EXPECT_FALSE(scan.has_value()) << c.term << " " << c.seq + 1;
    } else {
      // An assertion rather than an expectation, since the next line dereferences the optional,
      // which is undefined when it is empty.
      ASSERT_TRUE(scan.has_value()) << c.term << " " << c.seq + 1;
      EXPECT_EQ(*scan, c.scan) << c.term << " " << c.seq + 1;
    }
  }
}

// Every key of each terminal family, as its terminals send it. The families
// part over the shifted function keys: xterm's Shift-F4 is the Linux
// console's F14, and its F11 the console's Shift-F1.
TEST(ScanCodeOf, KnowsEveryKeyOfEachTerminalFamily) {
  using Keys = std::vector<std::pair<std::string, int>>;
  // These are found before the terminal name is looked at, so even the Linux console's "\x1b[[A"
  // is accepted under xterm.
  const Keys everywhere = {
      {"\x1b[A", 0x48},    {"\x1b[B", 0x50},     {"\x1b[C", 0x4D},   {"\x1b[D", 0x4B},
      {"\x1bOA", 0x48},    {"\x1bOB", 0x50},     {"\x1bOC", 0x4D},   {"\x1bOD", 0x4B},
      {"\x1b[H", 0x47},    {"\x1bOH", 0x47},     {"\x1b[1~", 0x47},  {"\x1b[7~", 0x47},
      {"\x1b[F", 0x4F},    {"\x1bOF", 0x4F},     {"\x1b[4~", 0x4F},  {"\x1b[8~", 0x4F},
      {"\x1b[5~", 0x49},   {"\x1b[6~", 0x51},    {"\x1b[2~", 0x52},  {"\x1b[3~", 0x53},
      {"\x1bOP", 0x3B},    {"\x1bOQ", 0x3C},     {"\x1bOR", 0x3D},   {"\x1bOS", 0x3E},
      {"\x1b[11~", 0x3B},  {"\x1b[12~", 0x3C},   {"\x1b[13~", 0x3D}, {"\x1b[14~", 0x3E},
      {"\x1b[15~", 0x3F},  {"\x1b[17~", 0x40},   {"\x1b[18~", 0x41}, {"\x1b[19~", 0x42},
      {"\x1b[20~", 0x43},  {"\x1b[21~", 0x44},   {"\x1b[[A", 0x3B},  {"\x1b[[B", 0x3C},
      {"\x1b[[C", 0x3D},   {"\x1b[[D", 0x3E},    {"\x1b[[E", 0x3F},  {"\x1b[1;2P", 0x54},
      {"\x1b[1;2Q", 0x55}, {"\x1b[17;2~", 0x59}, {"\x1b[29~", 0x59},
  };
  const Keys xterm = {
      {"\x1b[1;2R", 0x56},  {"\x1b[1;2S", 0x57},  {"\x1b[15;2~", 0x58}, {"\x1b[18;2~", 0x5A},
      {"\x1b[19;2~", 0x5B}, {"\x1b[20;2~", 0x5C}, {"\x1b[21;2~", 0x5D}, {"\x1bO2P", 0x54},
      {"\x1b[23~", 0x85},   {"\x1b[24~", 0x86},
  };
  // The ten scan codes run on from 0x54 to 0x5D, but the sequence numbers skip 27 and 30.
  // "\x1b[23~" and "\x1b[24~" also stand in the xterm list with other codes, so only the terminal
  // name decides between them.
  const Keys shift_as_high = {
      {"\x1b[23~", 0x54}, {"\x1b[24~", 0x55}, {"\x1b[25~", 0x56}, {"\x1b[26~", 0x57},
      {"\x1b[28~", 0x58}, {"\x1b[29~", 0x59}, {"\x1b[31~", 0x5A}, {"\x1b[32~", 0x5B},
      {"\x1b[33~", 0x5C}, {"\x1b[34~", 0x5D},
  };
  const struct {
    std::vector<const char*> terms;
    // A reference to one of the lists above, which must outlive this array.
    const Keys& keys;
  } families[] = {
      {{"xterm", "xterm-256color", "screen", "tmux-256color", "linux", "rxvt", "rxvt-unicode"},
       everywhere},
      {{"xterm", "xterm-256color", "screen", "tmux-256color"}, xterm},
      {{"linux", "rxvt", "rxvt-unicode"}, shift_as_high},
  };
  for (const auto& family : families) {
    for (const char* term : family.terms) {
      for (const auto& [seq, scan] : family.keys) {
        const auto found = dos::ScanCodeOf(term, seq);
        // No list holds scan code 0, so an unknown sequence shows up as a mismatch with 0 and the
        // loop goes on to the remaining keys.
        EXPECT_EQ(found.value_or(0), scan) << term << " " << seq.substr(1);
      }
    }
  }
}

TEST(SequenceIncomplete, WaitsForTheFinalByte) {
  EXPECT_TRUE(dos::SequenceIncomplete("\x1b"));
  EXPECT_TRUE(dos::SequenceIncomplete("\x1b["));
  EXPECT_TRUE(dos::SequenceIncomplete("\x1bO"));
  EXPECT_TRUE(dos::SequenceIncomplete("\x1bO2"));  // xterm's old Shift-F1, ESC O 2 P
  EXPECT_TRUE(dos::SequenceIncomplete("\x1b[1"));
  // The semicolon is 0x3B, within the range 0x20 to 0x3F of bytes that continue a sequence; a
  // letter or "~" lies above it and ends one.
  EXPECT_TRUE(dos::SequenceIncomplete("\x1b[17;"));
  // The second "[" would itself count as a final byte by that range, so this form has its own rule
  // and waits for exactly one more byte.
  EXPECT_TRUE(dos::SequenceIncomplete("\x1b[["));
  EXPECT_FALSE(dos::SequenceIncomplete("\x1b[[A"));
  EXPECT_FALSE(dos::SequenceIncomplete("\x1b[A"));
  EXPECT_FALSE(dos::SequenceIncomplete("\x1b[17~"));
  EXPECT_FALSE(dos::SequenceIncomplete("\x1bOP"));
  EXPECT_FALSE(dos::SequenceIncomplete("\x1bO2P"));
  EXPECT_FALSE(dos::SequenceIncomplete("\x1bx"));
  // The 22 bytes end in a digit, which would normally mean waiting on, but from 16 bytes the
  // function gives up, so endless parameters cannot hold the reader.
  EXPECT_FALSE(dos::SequenceIncomplete(std::string("\x1b[") + std::string(20, '1')));
}

}  // namespace
