#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dos/dos.h"
#include "dos/signals.h"
#include "dos/sys.h"

namespace dos {

namespace {

// A closed standard file is held before anything is opened, so that no file
// the program opens can take its number and receive console output. Where
// not even that can be done, nothing is safe to open: the run ends at once.
void HoldClosedStandardFiles() {
  constexpr const char* kNames[] = {"input", "output", "error"};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (SysFcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (HoldStandardFile(fd)) continue;
    WriteNotice(std::string("standard ") + kNames[fd] +
                " is closed and no descriptor is left to hold its place (" + Reason(errno) +
                "); nothing is converted");
    Halt(1);
  }
}

}  // namespace

void StartPlatform() {
  InstallHeapOverflowHandler();
  RecordSignalsIgnoredAtStart();
  DefaultChildSignal();
  HoldClosedStandardFiles();
  IgnoreWriteSignals();
  InstallFaultHandlers();
  StartConsole();
}

}  // namespace dos
