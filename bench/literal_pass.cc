// The pass as the DOS program made it, one record at a time with its own
// system calls: the end test (position and size), read, position, seek back,
// write. The benchmark's baseline; not part of the converter.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver/patch.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: literal_pass FILE RECORD-LENGTH OFFSET\n", stderr);
    return 2;
  }
  const long length = std::atol(argv[2]);
  const long offset = std::atol(argv[3]);
  const int fd = open(argv[1], O_RDWR);
  if (fd < 0 || length <= 0 || offset < 0 || offset >= length) return 1;
  std::vector<unsigned char> record(static_cast<size_t>(length));
  for (;;) {
    struct stat st;
    const off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0 || fstat(fd, &st) != 0) return 1;
    if (position >= st.st_size) break;
    if (read(fd, record.data(), record.size()) != length) return 1;
    record[static_cast<size_t>(offset)] = driver::ConvertLetterCode(
        record[static_cast<size_t>(offset)]);
    const off_t after = lseek(fd, 0, SEEK_CUR);
    if (after < 0 || lseek(fd, (after / length - 1) * length, SEEK_SET) < 0) return 1;
    if (write(fd, record.data(), record.size()) != length) return 1;
  }
  return fdatasync(fd) == 0 && close(fd) == 0 ? 0 : 1;
}
