// Signal dispositions: the one place that sets what a signal does, for the
// program and for the child it starts. A signal the parent left ignored
// stays ignored, for both. The rooms hand in their handlers; this room
// decides only which signals get them, and knows nothing of what they stop.
#pragma once

#include <signal.h>

namespace dos {

// Recorded once at start, before any disposition is set.
void RecordSignalsIgnoredAtStart();
[[nodiscard]] bool IgnoredAtStart(int sig);

// A closed output and a write beyond the file-size limit are failed writes
// with their codes, not a silent end: SIGPIPE and SIGXFSZ are ignored.
void IgnoreWriteSignals();

// SIGCHLD is no ending signal: it gets its default action whatever the
// parent left, so that the program can wait for its children.
void DefaultChildSignal();

// Ctrl-C (SIGINT) goes to the handler while on, and is ignored while off;
// RestoreBreak puts back the default action. Left ignored by the parent,
// it stays ignored throughout.
void HandleBreak(void (*handler)(int), bool on);
void RestoreBreak();

// The signals whose default action ends the process, besides the faults
// and SIGINT, and the set of those the parent did not leave ignored.
[[nodiscard]] bool EndsTheProcess(int sig);
[[nodiscard]] sigset_t EndingSignals();
// Every signal of EndingSignals() goes to the handler.
void HandleEndingSignals(void (*handler)(int));
// Inside such a handler, after its work: the signal's own default action,
// so that the process ends as the signal would have ended it.
void EndBySignal(int sig);

// Faults (SIGFPE, SIGSEGV, SIGBUS, SIGILL) go to the handler on a stack of
// its own; a second fault inside the handler reaches it again.
using FaultHandler = void (*)(int sig, siginfo_t* info, void* context);
void HandleFaults(FaultHandler handler);
// Inside the fault handler: SIGALRM goes to the given handler, and the
// alarm and the faults are unblocked, so that a watchdog and a second
// fault get through.
void HandleAlarmInsideFault(void (*handler)(int));

// Every signal the parent did not leave ignored, glibc's reserved ones
// included: the set that a child gets at its default action.
[[nodiscard]] sigset_t ChildDefaultSignals();

}  // namespace dos
