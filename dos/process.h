// The process end: an exit-handler chain in the manner of the old run-time
// library, the exit code, the fault address, and the platform's own
// "Runtime error" line for a failure that no handler cleared.
#pragma once

#include <cstdint>

#include "dos/codes.h"

namespace dos {

using ExitProc = void (*)();

// The handler that runs first at the end of the process. A handler takes
// itself out by putting back the one it replaced.
ExitProc GetExitProc();
void SetExitProc(ExitProc proc);

int ExitCode();
void SetExitCode(int code);

// Segment (high 16 bits) and offset (low 16 bits) of the failing place,
// relative to the start of the program's image; 0 when none is recorded.
std::uint32_t FaultAddress();
void ClearFaultAddress();

// An explicit end: records no fault address.
[[noreturn]] void Halt(int code);
// A run-time failure raised by the caller of this function.
[[noreturn]] void RunError(Code code);
// A run-time failure at a given code address.
[[noreturn]] void RunErrorAt(Code code, const void* where);
// A code other than kOk ends the run as a run-time failure raised by the
// caller.
void CheckOrEnd(Code code);

// Faults (SIGFPE, SIGSEGV, SIGBUS, SIGILL) become run-time failures 200 and
// 216 that pass through the chain. A second fault while the chain runs, or
// a chain that has not ended within a few seconds, ends the process at once
// with the first fault's code and the terminal restored.
void InstallFaultHandlers();

// A failed allocation anywhere becomes run-time failure 8 (not enough
// memory) raised where it was asked for, through the chain like any other;
// memory set aside at start is given back first, so that the report can be
// made.
void InstallHeapOverflowHandler();

// Writes the counters of a coverage build, which _exit and a signal's default
// action skip; nothing in any other build.
void WriteCoverageCounters();

// What ends the process once the chain has run. Tests replace it with one
// that throws, so that a whole run can be driven in-process.
using Terminator = void (*)(int low_byte);
void SetTerminator(Terminator t);

// Thrown by tests' terminators.
struct ProcessEnded {
  int code;
};

}  // namespace dos
