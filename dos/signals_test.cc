#include "dos/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// glibc's sigismember refuses its reserved signals; their bits are read
// directly.
bool Has(const sigset_t& set, int sig) {
  constexpr int kWordBits = 8 * sizeof set.__val[0];
  return (set.__val[(sig - 1) / kWordBits] >> ((sig - 1) % kWordBits)) & 1;
}

// Each case runs in a process of its own, since what was ignored at start
// is recorded once for the process.
TEST(SignalsDeathTest, WhatTheParentLeftIgnoredStaysOutOfTheChildsDefaultsAndTheEndingSet) {
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        signal(SIGRTMAX, SIG_IGN);
        dos::RecordSignalsIgnoredAtStart();
        const sigset_t child = dos::ChildDefaultSignals();
        const sigset_t ending = dos::EndingSignals();
        const bool right = !Has(child, SIGHUP) && !Has(child, SIGRTMAX) && Has(child, SIGTERM) &&
                           Has(child, SIGINT) && Has(child, SIGRTMIN - 1) &&  // glibc's own
                           !Has(ending, SIGHUP) && !Has(ending, SIGRTMAX) && Has(ending, SIGTERM) &&
                           Has(ending, SIGRTMIN) && !Has(ending, SIGINT) && !Has(ending, SIGSEGV) &&
                           !Has(ending, SIGCHLD);
        _exit(right ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

void Mark(int) { (void)!write(STDERR_FILENO, "handled\n", 8); }

TEST(SignalsDeathTest, AnEndingSignalGoesToTheHandlerAndThenEndsTheProcessAsItWould) {
  EXPECT_EXIT(
      {
        dos::RecordSignalsIgnoredAtStart();
        dos::HandleEndingSignals([](int sig) {
          Mark(sig);
          dos::EndBySignal(sig);
        });
        raise(SIGTERM);
        _exit(0);
      },
      testing::KilledBySignal(SIGTERM), "^handled\n$");
}

}  // namespace
