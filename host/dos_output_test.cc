/*
 * Feeds small hand-made captures to the two line splitters and compares whole results.
 */
#include "host/dos_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using V = std::vector<std::string>;

TEST(ScreenLines, NonBlankRowsWithoutTrailingBlanks) {
  std::string cells = "\x04\x03";
  // Four columns by three rows: the blank middle row is dropped, and the controls in the last
  // become leading blanks. The explicit length keeps the NUL from ending the string.
  cells += std::string("ab  ") + std::string(4, ' ') + std::string("\0\x07x\xfe", 4);
  EXPECT_EQ(host::ScreenLines(cells), (V{"ab", "  x\xfe"}));
  EXPECT_EQ(host::ScreenLines(""), V{});
  EXPECT_EQ(host::ScreenLines(std::string("\x50\x19") + std::string(80 * 25, ' ')), V{});
  EXPECT_EQ(host::ScreenLines("\x02\x05"
                              "abcd"),
            (V{"ab", "cd"}));  // a short file: the rows it has
}

TEST(OutputLines, SplitsAtDosAndHostLineEndsAndACarriageReturnStartsTheLineAgain) {
  EXPECT_EQ(host::OutputLines(""), V{});
  EXPECT_EQ(host::OutputLines("\xfe one\r\ntwo\r\n"), (V{"\xfe one", "two"}));
  EXPECT_EQ(host::OutputLines("a\nb"), (V{"a", "b"}));
  EXPECT_EQ(host::OutputLines("\r\n\r\nx\ry\r\n"), (V{"", "", "y"}));
  EXPECT_EQ(host::OutputLines("10%\r50%\r100%\r\ndone\r\r\n"), (V{"100%", "done"}));
  EXPECT_EQ(host::OutputLines("abcdef\rXY\n"), (V{"XYcdef"}));
  // The backspace puts X over b; on the second line the cursor is already at column 0 and stays
  // there.
  EXPECT_EQ(host::OutputLines("ab\bX\a\n\b\bY\n"), (V{"aX", "Y"}));  // backspace, bell
  EXPECT_EQ(host::OutputLines("\x1b[2J\x1b]0;t\x07x\n"), (V{"\x1b[2J\x1b]0;tx"}));
}

}  // namespace
