#include <fcntl.h>
#include <unistd.h>

#include "dos/dos.h"
#include "dos/signals.h"
#include "dos/sys.h"

namespace dos {

namespace {

// A closed standard file is held by /dev/null opened the wrong way round,
// so that its use fails as it would have, and no file the program opens
// later can take its number and receive console output.
void HoldClosedStandardFiles() {
  const int wrong_way[] = {O_WRONLY, O_RDONLY, O_RDONLY};
  for (int fd = 0; fd <= 2; ++fd) {
    if (SysFcntl(fd, F_GETFD) != -1) continue;
    int held = ::open("/dev/null", wrong_way[fd]);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace

void StartPlatform(int argc, char** argv) {
  RecordSignalsIgnoredAtStart();
  HoldClosedStandardFiles();
  IgnoreWriteSignals();
  SetArguments(argc, argv);
  InstallFaultHandlers();
  StartConsole();
}

}  // namespace dos
