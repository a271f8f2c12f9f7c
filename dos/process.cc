#include "dos/process.h"

#include <signal.h>
#include <unistd.h>

#include <unwind.h>

#include <cstdio>
#include <new>

#include "dos/console.h"
#include "dos/signals.h"
#include "dos/sys.h"

extern "C" char __executable_start;  // provided by the linker
extern "C" char etext;               // the end of the program's code, likewise
#ifdef TVXCONV_COVERAGE
extern "C" void __gcov_dump();  // provided by the coverage run-time
#endif

namespace dos {

namespace {

ExitProc exit_proc = nullptr;
int exit_code = 0;
std::uint32_t fault_address = 0;

[[noreturn]] void HostTerminate(int low_byte) {
  WriteCoverageCounters();
  ::_exit(low_byte);
}
Terminator terminator = HostTerminate;

std::uint32_t ImageOffset(const void* where) {
  auto at = reinterpret_cast<std::uintptr_t>(where);
  auto base = reinterpret_cast<std::uintptr_t>(&__executable_start);
  auto offset = static_cast<std::uint32_t>(at - base);
  return offset == 0 ? 1 : offset;  // 0 would read as "no failure"
}

void WritePlatformLine() {
  char line[64];
  int n = std::snprintf(line, sizeof line, "Runtime error %03d at %04X:%04X.%s", exit_code,
                        static_cast<unsigned>(fault_address >> 16),
                        static_cast<unsigned>(fault_address & 0xFFFF),
                        LocaleIsUtf8() ? "\n" : "\r\n");
  // An output that cannot be written (closed, full) is what many of these
  // failures are: the line then goes where the operator can still see it.
  if (SysWrite(STDOUT_FILENO, line, static_cast<size_t>(n)) != n) {
    (void)SysWrite(STDERR_FILENO, line, static_cast<size_t>(n));
  }
}

[[noreturn]] void Finish() {
  while (exit_proc != nullptr) {
    ExitProc proc = exit_proc;
    exit_proc = nullptr;
    proc();
  }
  if (fault_address != 0) WritePlatformLine();
  terminator(exit_code & 0xFF);
  HostTerminate(exit_code & 0xFF);  // a terminator that returned
}

// The fault whose report is under way; 0 while there is none.
volatile sig_atomic_t fault_in_report = 0;
// A report takes milliseconds; one that has not ended by then never will.
constexpr unsigned kFaultReportSeconds = 5;

// The report of a fault cannot finish (a second fault, or it hangs, say on
// a lock that the fault left held): the process ends at once, with the
// terminal as it was found and the fault's code.
[[noreturn]] void EndFaultAtOnce() {
  static volatile sig_atomic_t ending = 0;
  if (!ending) {
    ending = 1;
    RestoreTerminal();
  }
  ::_exit(fault_in_report & 0xFF);
}

void OnFaultReportTimeout(int) { EndFaultAtOnce(); }

void OnFault(int sig, siginfo_t* info, void* context) {
  (void)context;
  if (fault_in_report != 0) EndFaultAtOnce();
  const Code code = sig == SIGFPE ? kDivisionByZero : kGeneralProtection;
  fault_in_report = Number(code);
  HandleAlarmInsideFault(OnFaultReportTimeout);
  ::alarm(kFaultReportSeconds);
  const void* where = info->si_addr;
#if defined(__x86_64__)
  where = reinterpret_cast<const void*>(
      static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  where = reinterpret_cast<const void*>(
      static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  where = reinterpret_cast<const void*>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
  RunErrorAt(code, where);
}

// Given back when an allocation fails: enough for the failure's report
// (texts, a directory listing's buffer) to be made.
constexpr size_t kHeapReserve = 256 * 1024;
char* heap_reserve = nullptr;

// The first return address inside the program's image above the allocator,
// so that the failure names the line that asked for the memory.
struct AllocationSite {
  bool left_image = false;
  const void* found = nullptr;
};

bool InImage(std::uintptr_t at) {
  return at >= reinterpret_cast<std::uintptr_t>(&__executable_start) &&
         at < reinterpret_cast<std::uintptr_t>(&etext);
}

_Unwind_Reason_Code VisitFrame(_Unwind_Context* context, void* arg) {
  auto* site = static_cast<AllocationSite*>(arg);
  const std::uintptr_t at = _Unwind_GetIP(context);
  if (!InImage(at)) {
    site->left_image = true;
  } else if (site->left_image) {
    site->found = reinterpret_cast<const void*>(at);
    return _URC_END_OF_STACK;
  }
  return _URC_NO_REASON;
}

void OnHeapOverflow() {
  delete[] heap_reserve;
  heap_reserve = nullptr;
  AllocationSite site;
  _Unwind_Backtrace(VisitFrame, &site);
  RunErrorAt(kOutOfMemory, site.found != nullptr ? site.found : __builtin_return_address(0));
}

}  // namespace

void InstallHeapOverflowHandler() {
  std::set_new_handler(OnHeapOverflow);
  if (heap_reserve == nullptr) heap_reserve = new char[kHeapReserve];
}

void WriteCoverageCounters() {
#ifdef TVXCONV_COVERAGE
  __gcov_dump();
#endif
}

ExitProc GetExitProc() { return exit_proc; }
void SetExitProc(ExitProc proc) { exit_proc = proc; }
int ExitCode() { return exit_code; }
void SetExitCode(int code) { exit_code = code; }
std::uint32_t FaultAddress() { return fault_address; }
void ClearFaultAddress() { fault_address = 0; }
void SetTerminator(Terminator t) { terminator = t; }

void Halt(int code) {
  exit_code = code;
  fault_address = 0;
  Finish();
}

__attribute__((noinline)) void RunError(Code code) {
  RunErrorAt(code, __builtin_return_address(0));
}

void RunErrorAt(Code code, const void* where) {
  exit_code = Number(code);
  fault_address = ImageOffset(where);
  Finish();
}

__attribute__((noinline)) void CheckOrEnd(Code code) {
  if (code != kOk) RunErrorAt(code, __builtin_return_address(0));
}

// A second fault inside the chain reaches the handler, which then ends the
// process at once.
void InstallFaultHandlers() { HandleFaults(OnFault); }

}  // namespace dos
