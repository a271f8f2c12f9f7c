/*
 * Turns bytes captured from DOS into lines of text and a number, with no state kept between calls.
 */
#include "host/dos_output.h"

namespace host {

std::vector<std::string> OutputLines(std::string_view captured) {
  std::vector<std::string> lines;
  while (!captured.empty()) {
    const size_t lf = captured.find('\n');
    std::string line;
    size_t column = 0;
    for (char c : captured.substr(0, lf)) {
      if (c == '\r') {
        column = 0;
      } else if (c == '\b') {
        column -= column > 0 ? 1 : 0;
      } else if (c == '\a') {
        // The bell is heard, not seen.
      } else if (column < line.size()) {
        // Overwrites in place and keeps the tail, as a screen does: "abc\rX" gives "Xbc".
        line[column++] = c;
      } else {
        line += c;
        ++column;
      }
    }
    lines.push_back(line);
    // A final line feed leaves nothing to read, so it adds no empty line.
    captured = lf == std::string_view::npos ? std::string_view() : captured.substr(lf + 1);
  }
  return lines;
}

std::vector<std::string> ScreenLines(std::string_view cells) {
  std::vector<std::string> lines;
  if (cells.size() < 2) return lines;
  const size_t columns = static_cast<unsigned char>(cells[0]);
  const size_t rows = static_cast<unsigned char>(cells[1]);
  cells.remove_prefix(2);
  // Only whole rows are taken, so a file cut short gives the rows it has.
  for (size_t row = 0; row < rows && columns > 0 && cells.size() >= columns; ++row) {
    std::string line(cells.substr(0, columns));
    cells.remove_prefix(columns);
    // A control code's glyph would be a terminal command: it shows as a blank.
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    const size_t end = line.find_last_not_of(' ');
    if (end != std::string::npos) lines.push_back(line.substr(0, end + 1));
  }
  return lines;
}

// Reads leading digits and stops at the first other character: "12 \r\n" gives 12, and text
// without a leading digit gives 0.
int ErrorLevel(std::string_view text) {
  int level = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    level = level * 10 + (c - '0');
  }
  return level;
}

}  // namespace host
