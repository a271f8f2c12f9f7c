// The record-by-record pass, one read and one write per record, run over a
// file for the benchmark to compare the block pass with.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver/driver.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: literal_pass FILE RECORD-LENGTH OFFSET\n", stderr);
    return 2;
  }
  const auto length = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto offset = static_cast<std::uint16_t>(std::atoi(argv[3]));
  dos::RecordFile file;
  dos::Check(file.Open(argv[1], dos::OpenMode::kReadWrite, length));
  std::vector<std::uint8_t> record(length);
  driver::PatchRecordByRecord(file, 0, INT64_MAX, offset, record.data());
  dos::Check(file.Close());
  return 0;
}
