/*
 * Drives the end of the process, for the most part in child processes whose exit code and standard
 * error show which exit handlers ran and what they saw. HandlerA and HandlerB each print their
 * letter, the exit code, and "f" or "-" for a fault address that is set or 0, so "B162fA162f"
 * means B, then A, both with 162 and an address. EXPECT_EXIT matches standard error only, so
 * several cases first point standard output there to catch the platform line. The ExitChain tests
 * stay in this process and get the code back from EndCodeOf.
 */
#include "dos/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "dos/sys.h"
#include "tests/test_support.h"

// The linker marks where the image and the section of the asker below begin
// and end.
extern "C" char __executable_start, __start_tvx_askers, __stop_tvx_askers;

namespace {

dos::ExitProc kept_a = nullptr;
dos::ExitProc kept_b = nullptr;

// Writes straight to the descriptor, so the text keeps its order with the platform line and needs
// no flush, which _exit would skip.
void Say(const std::string& s) { (void)!write(STDERR_FILENO, s.data(), s.size()); }

void HandlerA() {
  // Putting back the replaced handler is what carries the chain on: Finish clears the current
  // handler before each call and stops once none has been set again.
  dos::SetExitProc(kept_a);
  Say("A" + std::to_string(dos::ExitCode()) + (dos::FaultAddress() ? "f" : "-"));
}
void HandlerB() {
  dos::SetExitProc(kept_b);
  Say("B" + std::to_string(dos::ExitCode()) + (dos::FaultAddress() ? "f" : "-"));
}
void InstallBoth() {
  // A keeps whatever was there before and B keeps A, so the chain runs B, A, then the earlier
  // handler if there was one.
  kept_a = dos::GetExitProc();
  dos::SetExitProc(HandlerA);
  kept_b = dos::GetExitProc();
  dos::SetExitProc(HandlerB);
}

// A handler that takes over a failure, as the termination handler does.
void Clearing() {
  // All three changes are made before Finish looks at the fault address, so it finds 0, writes no
  // platform line and ends with 2.
  dos::SetExitProc(kept_b);
  dos::SetExitCode(2);
  dos::ClearFaultAddress();
}

// 0x1FF is 511: the handlers see the whole number, while the process ends with 511 & 0xFF = 255.
// Halt records no address, hence the dashes and no platform line.
TEST(ExitChainDeathTest, RunsTheLastInstalledFirstAndEndsWithTheLowByte) {
  EXPECT_EXIT(
      {
        InstallBoth();
        dos::Halt(0x1FF);
      },
      testing::ExitedWithCode(0xFF), "^B511-A511-$");
}

// The line is tried on standard output first and goes to standard error when that write fails. The
// C locale is not UTF-8, so the line ends in "\r\n".
TEST(ExitChainDeathTest, ThePlatformLineGoesToStandardErrorWhenTheOutputFails) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        close(STDOUT_FILENO);
        if (!dos::HoldStandardFile(STDOUT_FILENO)) std::abort();
        setenv("LC_ALL", "C", 1);
        dos::RunError(dos::kShortWrite);
      },
      testing::ExitedWithCode(101), "^Runtime error 101 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n$");
}

#ifndef __SANITIZE_ADDRESS__  // whose allocator ends the process itself
TEST(ExitChainDeathTest, AFailedAllocationIsFailure8ThroughTheChain) {
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        setenv("LC_ALL", "C", 1);
        InstallBoth();
        dos::InstallHeapOverflowHandler();
        volatile std::size_t too_much = SIZE_MAX;  // more than any machine has
        ::operator delete(::operator new(too_much));
      },
      testing::ExitedWithCode(8), "^B8fA8fRuntime error 008 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n$");
}
#endif

#ifndef __SANITIZE_ADDRESS__  // whose allocator ends the process itself
// A failed allocation names the place that asked for the memory, not the
// allocator's: the fault address lies in the asker's section.
__attribute__((noinline, section("tvx_askers"))) void AsksForTooMuch() {
  // volatile keeps the size unknown while compiling, so the request is really made at run time.
  volatile std::size_t too_much = SIZE_MAX;  // more than any machine has
  ::operator delete(::operator new(too_much));
  asm volatile("" ::: "memory");  // a call, not a jump: the asker stays on the stack
}

// The same subtraction that process.cc uses for a fault address, so the two can be compared.
std::uint32_t Offset(const char* at) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(at) -
                                    reinterpret_cast<std::uintptr_t>(&__executable_start));
}

TEST(ExitChain, AFailedAllocationNamesThePlaceThatAskedForIt) {
  testing_support::InProcessEnds ends;
  dos::InstallHeapOverflowHandler();
  const int code = testing_support::EndCodeOf([] { AsksForTooMuch(); });
  // The handler holds for the whole process; with it gone, a failed allocation in a later test
  // throws std::bad_alloc again.
  std::set_new_handler(nullptr);
  EXPECT_EQ(code, 8);
  // The recorded address is a return address, which lies after the call and therefore strictly
  // inside the section.
  EXPECT_GT(dos::FaultAddress(), Offset(&__start_tvx_askers));
  EXPECT_LT(dos::FaultAddress(), Offset(&__stop_tvx_askers));
}
#endif

TEST(ExitChainDeathTest, AnUnclearedFailureGetsThePlatformLine) {
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        setenv("LC_ALL", "C", 1);
        InstallBoth();
        dos::RunError(dos::kGeneralFailure);
      },
      testing::ExitedWithCode(162),
      "^B162fA162fRuntime error 162 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r\n$");
}

TEST(ExitChainDeathTest, AClearedFailureEndsQuietlyWithTheNewCode) {
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        kept_b = dos::GetExitProc();
        dos::SetExitProc(Clearing);
        dos::RunError(dos::kShortRead);
      },
      testing::ExitedWithCode(2), "^$");
}

// raise delivers the signal without a bad memory access; the address comes from the interrupted
// context, so the handlers still print "f".
TEST(ExitChainDeathTest, AFaultReachesTheChainAs216) {
  EXPECT_EXIT(
      {
        dos::InstallFaultHandlers();
        InstallBoth();
        raise(SIGSEGV);
      },
      testing::ExitedWithCode(216), "^B216fA216f");
}

TEST(ExitChainDeathTest, ADivisionFaultIs200) {
  EXPECT_EXIT(
      {
        dos::InstallFaultHandlers();
        InstallBoth();
        raise(SIGFPE);
      },
      testing::ExitedWithCode(200), "^B200fA200f");
}

// Runs as an exit handler inside the signal handler. The second signal arrives while the first
// fault's code is stored, so the process ends with 200 from SIGFPE, not 216 from this SIGSEGV.
void FaultAgain() { raise(SIGSEGV); }
// pause returns after a handled signal, so the loop is needed to hang for good. Only the alarm
// ends it, which makes the test take about five seconds.
void NeverFinish() {
  for (;;) pause();
}

TEST(ExitChainDeathTest, ASecondFaultInsideTheChainEndsAtOnceWithTheFirstFaultsCode) {
  EXPECT_EXIT(
      {
        dos::InstallFaultHandlers();
        dos::SetExitProc(FaultAgain);
        raise(SIGFPE);
      },
      testing::ExitedWithCode(200), "^$");
}

TEST(ExitChainDeathTest, AFaultsReportThatNeverFinishesIsCutShortWithTheFaultsCode) {
  EXPECT_EXIT(
      {
        dos::InstallFaultHandlers();
        dos::SetExitProc(NeverFinish);
        raise(SIGBUS);
      },
      testing::ExitedWithCode(216), "^$");
}

TEST(ExitChain, ChecksOnlyNonZeroCodes) {
  testing_support::InProcessEnds ends;
  dos::CheckOrEnd(dos::kOk);
  EXPECT_EQ(testing_support::EndCodeOf([] { dos::CheckOrEnd(dos::kAccessDenied); }), 5);
  EXPECT_NE(dos::FaultAddress(), 0u);
  // Follows a failure on purpose: the address that CheckOrEnd left behind must be back at 0 after
  // Halt.
  EXPECT_EQ(testing_support::EndCodeOf([] { dos::Halt(1); }), 1);
  EXPECT_EQ(dos::FaultAddress(), 0u);
}

}  // namespace
