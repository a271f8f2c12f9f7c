#include "dos/signals.h"

#include <cstring>
#include <initializer_list>

namespace dos {

namespace {

sigset_t ignored_at_start;

constexpr int kFaults[] = {SIGFPE, SIGSEGV, SIGBUS, SIGILL};

void SetHandler(int sig, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;  // a read at a prompt is not cut short
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

// glibc's sigaddset refuses the two signals it keeps for itself, yet its
// posix_spawn leaves them ignored in the child unless they are in the
// default set: their bits are set directly.
void AddReserved(sigset_t& set, int sig) {
  constexpr int kWordBits = 8 * sizeof set.__val[0];
  set.__val[(sig - 1) / kWordBits] |= 1UL << ((sig - 1) % kWordBits);
}

}  // namespace

void RecordSignalsIgnoredAtStart() {
  sigemptyset(&ignored_at_start);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction found;
    if (::sigaction(sig, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) {
      sigaddset(&ignored_at_start, sig);
    }
  }
}

bool IgnoredAtStart(int sig) { return sigismember(&ignored_at_start, sig) == 1; }

void IgnoreWriteSignals() {
  SetHandler(SIGPIPE, SIG_IGN);
  SetHandler(SIGXFSZ, SIG_IGN);
}

void DefaultChildSignal() { SetHandler(SIGCHLD, SIG_DFL); }

void HandleBreak(void (*handler)(int), bool on) {
  SetHandler(SIGINT, on && !IgnoredAtStart(SIGINT) ? handler : SIG_IGN);
}

void RestoreBreak() { SetHandler(SIGINT, IgnoredAtStart(SIGINT) ? SIG_IGN : SIG_DFL); }

bool EndsTheProcess(int sig) {
  static constexpr int kEnding[] = {
      SIGHUP,    SIGQUIT, SIGTERM, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM,
      SIGVTALRM, SIGPROF, SIGXCPU, SIGSYS,  SIGTRAP, SIGPWR,  SIGIO,
#ifdef SIGSTKFLT  // not on every architecture
      SIGSTKFLT,
#endif
  };
  for (int ending : kEnding) {
    if (sig == ending) return true;
  }
  return sig >= SIGRTMIN && sig <= SIGRTMAX;
}

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (EndsTheProcess(sig) && !IgnoredAtStart(sig)) sigaddset(&set, sig);
  }
  return set;
}

void HandleEndingSignals(void (*handler)(int)) {
  const sigset_t ending = EndingSignals();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&ending, sig) == 1) SetHandler(sig, handler);
  }
}

void EndBySignal(int sig) {
  SetHandler(sig, SIG_DFL);
  ::raise(sig);
}

void HandleFaults(FaultHandler handler) {
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = handler;
  // SA_NODEFER: a second fault inside the handler reaches it again.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFaults) ::sigaction(sig, &sa, nullptr);
}

void HandleAlarmInsideFault(void (*handler)(int)) {
  SetHandler(SIGALRM, handler);
  // The fault may have come while these were blocked.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGALRM);
  for (int sig : kFaults) sigaddset(&wanted, sig);
  ::sigprocmask(SIG_UNBLOCK, &wanted, nullptr);
}

sigset_t ChildDefaultSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!IgnoredAtStart(sig) && sigaddset(&set, sig) != 0) AddReserved(set, sig);
  }
  return set;
}

}  // namespace dos
