#include "dos/keys.h"

#include <gtest/gtest.h>

namespace {

TEST(ScanCodeOf, KnowsTheKeysOfTheCommonTerminals) {
  const struct {
    const char* term;
    const char* seq;
    int scan;  // -1: not a key
  } cases[] = {
      {"xterm-256color", "\x1bOP", 0x3B},   {"xterm", "\x1b[21~", 0x44},
      {"xterm", "\x1b[17;2~", 0x59},        {"xterm", "\x1b[A", 0x48},
      {"xterm", "\x1bOB", 0x50},            {"xterm", "\x1b[D", 0x4B},
      {"xterm", "\x1b[C", 0x4D},            {"xterm", "\x1b[H", 0x47},
      {"xterm", "\x1b[F", 0x4F},            {"xterm", "\x1b[5~", 0x49},
      {"xterm", "\x1b[6~", 0x51},           {"xterm", "\x1b[2~", 0x52},
      {"xterm", "\x1b[3~", 0x53},           {"xterm", "\x1b[23~", 0x85},
      {"linux", "\x1b[[A", 0x3B},           {"linux", "\x1b[[E", 0x3F},
      {"linux", "\x1b[29~", 0x59},          {"linux", "\x1b[23~", 0x54},
      {"linux", "\x1b[1~", 0x47},           {"linux", "\x1b[4~", 0x4F},
      {"rxvt-unicode", "\x1b[11~", 0x3B},   {"rxvt-unicode", "\x1b[29~", 0x59},
      {"rxvt", "\x1b[7~", 0x47},            {"rxvt", "\x1b[8~", 0x4F},
      {"screen-256color", "\x1bOQ", 0x3C},  {"tmux-256color", "\x1b[17;2~", 0x59},
      {"xterm", "\x1b[99~", -1},            {"xterm", "\x1bx", -1},
      {"sun", "\x1b[224z", 0x3B},           {"sun", "\x1b[229z", 0x40},  // from terminfo
      {"no-such-terminal", "\x1b[224z", -1}, {"", "\x1b[224z", -1},
  };
  for (const auto& c : cases) {
    auto scan = dos::ScanCodeOf(c.term, c.seq);
    if (c.scan < 0) {
      EXPECT_FALSE(scan.has_value()) << c.term << " " << c.seq + 1;
    } else {
      ASSERT_TRUE(scan.has_value()) << c.term << " " << c.seq + 1;
      EXPECT_EQ(*scan, c.scan) << c.term << " " << c.seq + 1;
    }
  }
}

TEST(SequenceIncomplete, WaitsForTheFinalByte) {
  EXPECT_TRUE(dos::SequenceIncomplete("\x1b"));
  EXPECT_TRUE(dos::SequenceIncomplete("\x1b["));
  EXPECT_TRUE(dos::SequenceIncomplete("\x1bO"));
  EXPECT_TRUE(dos::SequenceIncomplete("\x1b[1"));
  EXPECT_TRUE(dos::SequenceIncomplete("\x1b[17;"));
  EXPECT_TRUE(dos::SequenceIncomplete("\x1b[["));
  EXPECT_FALSE(dos::SequenceIncomplete("\x1b[[A"));
  EXPECT_FALSE(dos::SequenceIncomplete("\x1b[A"));
  EXPECT_FALSE(dos::SequenceIncomplete("\x1b[17~"));
  EXPECT_FALSE(dos::SequenceIncomplete("\x1bOP"));
  EXPECT_FALSE(dos::SequenceIncomplete("\x1bx"));
  EXPECT_FALSE(dos::SequenceIncomplete(std::string("\x1b[") + std::string(20, '1')));
}

}  // namespace
