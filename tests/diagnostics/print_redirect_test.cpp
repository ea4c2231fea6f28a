// Print redirection and error texts.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VyrWin32Functions.h"

namespace {

// What the print functions saw; each test runs in a process of its own.
struct Call {
  std::string how;  // "local" or "remote"
  void* handle;
  void* first;
  void* second;
};
// LocalPrint gets only the two print arguments, so it finds its list through this pointer. Each
// thread that prints locally must point it at a vector first; it is null otherwise.
thread_local std::vector<Call>* t_calls = nullptr;
// Shared by all threads without a lock: the one thread that adds to it is joined before the list
// is read.
std::vector<Call> g_remoteCalls;

void LocalPrint(void* first, void* second) {
  t_calls->push_back({"local", nullptr, first, second});
}

void RemotePrint(void* handle, VyrPrintFunction print, void* first, void* second) {
  EXPECT_EQ(&LocalPrint, print);
  g_remoteCalls.push_back({"remote", handle, first, second});
}

void ThrowingPrint(void*, void*) { throw std::runtime_error("print failed"); }

// An int, not a std::exception, so a handler for standard exceptions alone would let it through.
void ThrowingRemote(void*, VyrPrintFunction, void*, void*) { throw 42; }

// Only the addresses are used; two distinct ones make swapped arguments visible.
int g_first;
int g_second;

// Print functions that fault. Each counts its start and what it would do after the fault,
// which a fault that ended it never reaches. The sanitizers' own checks are off in them, so
// that what happens is the fault itself.
volatile int g_faultsStarted;
volatile int g_faultsSurvived;

__attribute__((no_sanitize_address, no_sanitize("undefined"))) void WriteThroughNull(void*, void*) {
  g_faultsStarted = g_faultsStarted + 1;
  volatile int* volatile target = nullptr;
  *target = 1;
  g_faultsSurvived = g_faultsSurvived + 1;
}

__attribute__((no_sanitize("undefined"))) void DivideByZero(void*, void*) {
  g_faultsStarted = g_faultsStarted + 1;
  volatile int one = 1;
  volatile int zero = 0;
  volatile int quotient = one / zero;
  (void)quotient;
  g_faultsSurvived = g_faultsSurvived + 1;
}

void ExecuteAnIllegalInstruction(void*, void*) {
  g_faultsStarted = g_faultsStarted + 1;
  __builtin_trap();
}

void FaultingRemote(void*, VyrPrintFunction, void* first, void* second) {
  WriteThroughNull(first, second);
}

// A print function that prints a faulting one through VyrPrint and then goes on.
void PrintsAFaultThenItself(void* first, void* second) {
  VyrPrint(&WriteThroughNull, nullptr, nullptr);
  LocalPrint(first, second);
}

TEST(VyrPrint, WithoutHandlePrintsLocallyWithBothArguments) {
  std::vector<Call> calls;
  t_calls = &calls;
  SetRemoteVyrPrintFunction(&RemotePrint);
  VyrPrint(&LocalPrint, &g_first, &g_second);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(&g_first, calls[0].first);
  EXPECT_EQ(&g_second, calls[0].second);
  EXPECT_TRUE(g_remoteCalls.empty());
}

TEST(VyrPrint, HandleOnOneThreadRedirectsOnlyThatThread) {
  int handle = 0;
  SetRemoteVyrPrintFunction(&RemotePrint);
  std::vector<Call> callsA;
  std::vector<Call> callsB;
  std::thread a([&] {
    t_calls = &callsA;
    EXPECT_EQ(0, SetPrintClientHandle(&handle));
    EXPECT_EQ(&handle, GetPrintClientHandle());
    VyrPrint(&LocalPrint, &g_first, &g_second);
  });
  a.join();
  // This thread starts after the first has set its handle and ended, so a handle kept for the
  // whole process would turn up here.
  std::thread b([&] {
    t_calls = &callsB;
    EXPECT_EQ(nullptr, GetPrintClientHandle());
    VyrPrint(&LocalPrint, &g_second, &g_first);
  });
  b.join();

  EXPECT_TRUE(callsA.empty());
  ASSERT_EQ(1u, g_remoteCalls.size());
  EXPECT_EQ(&handle, g_remoteCalls[0].handle);
  EXPECT_EQ(&g_first, g_remoteCalls[0].first);
  EXPECT_EQ(&g_second, g_remoteCalls[0].second);
  ASSERT_EQ(1u, callsB.size());
  EXPECT_EQ(&g_second, callsB[0].first);
}

TEST(VyrPrint, HandleWithoutRemoteFunctionDropsTheOutput) {
  std::vector<Call> calls;
  t_calls = &calls;
  int handle = 0;
  // With a handle set the call counts as remote even when there is no function to take it; it must
  // not fall back to LocalPrint.
  SetPrintClientHandle(&handle);
  VyrPrint(&LocalPrint, &g_first, &g_second);
  SetRemoteVyrPrintFunction(&RemotePrint);
  SetRemoteVyrPrintFunction(nullptr);
  VyrPrint(&LocalPrint, &g_first, &g_second);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(g_remoteCalls.empty());
  // Clearing the handle prints locally again.
  SetPrintClientHandle(nullptr);
  VyrPrint(&LocalPrint, &g_first, &g_second);
  EXPECT_EQ(1u, calls.size());
}

TEST(VyrPrint, ExceptionsOfThePrintFunctionsStayInside) {
  VyrPrint(&ThrowingPrint, nullptr, nullptr);
  int handle = 0;
  SetPrintClientHandle(&handle);
  SetRemoteVyrPrintFunction(&ThrowingRemote);
  // The handle sends this to ThrowingRemote. LocalPrint must not run: t_calls is null in this
  // test.
  VyrPrint(&LocalPrint, nullptr, nullptr);
  SUCCEED();
}

TEST(VyrPrint, AFaultOfThePrintFunctionEndsOnlyThatPrint) {
  const struct {
    const char* what;
    VyrPrintFunction print;
  } faults[] = {
      {"a write through a null pointer", &WriteThroughNull},
      {"an integer division by zero", &DivideByZero},
      {"an illegal instruction", &ExecuteAnIllegalInstruction},
  };
  std::vector<Call> calls;
  t_calls = &calls;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    const int started = g_faultsStarted;
    VyrPrint(fault.print, &g_first, &g_second);
    EXPECT_EQ(started + 1, g_faultsStarted);
    EXPECT_EQ(0, g_faultsSurvived);
    // The caller goes on, and the next print works.
    calls.clear();
    VyrPrint(&LocalPrint, &g_first, &g_second);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(&g_first, calls[0].first);
  }

  // A print inside a print: the inner fault ends only the inner one.
  calls.clear();
  VyrPrint(&PrintsAFaultThenItself, &g_second, &g_first);
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(&g_second, calls[0].first);

  // The remote print function is guarded the same way.
  int handle = 0;
  SetPrintClientHandle(&handle);
  SetRemoteVyrPrintFunction(&FaultingRemote);
  const int started = g_faultsStarted;
  VyrPrint(&LocalPrint, &g_first, &g_second);
  EXPECT_EQ(started + 1, g_faultsStarted);
  SetRemoteVyrPrintFunction(&RemotePrint);
  VyrPrint(&LocalPrint, &g_first, &g_second);
  ASSERT_EQ(1u, g_remoteCalls.size());
  EXPECT_EQ(0, g_faultsSurvived);
  EXPECT_EQ(&handle, g_remoteCalls[0].handle);
}

void FaultOnAnotherThread(void*, void*) {
  std::thread other([] { WriteThroughNull(nullptr, nullptr); });
  other.join();
}

TEST(VyrPrintDeathTest, FaultsOutsideThePrintCallStillEndTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // After a guarded print, a fault of the caller itself ends the program as it always did.
  EXPECT_DEATH(
      {
        VyrPrint(&WriteThroughNull, nullptr, nullptr);
        WriteThroughNull(nullptr, nullptr);
      },
      "");
  // So does a fault of another thread while a print is under way: only the printing thread's
  // own faults are caught.
  EXPECT_DEATH(VyrPrint(&FaultOnAnotherThread, nullptr, nullptr), "");
}

TEST(VyrPrint, ResetForgetsTheHandlesOfAllThreads) {
  int handleA = 0;
  int handleMain = 0;
  SetPrintClientHandle(&handleMain);
  std::thread a([&] { SetPrintClientHandle(&handleA); });
  a.join();
  ResetPrintClientHandle();
  EXPECT_EQ(nullptr, GetPrintClientHandle());
  std::thread b([] { EXPECT_EQ(nullptr, GetPrintClientHandle()); });
  b.join();
  ResetPrintClientHandle();  // nothing left to release

  // A new handle after the reset works again.
  SetPrintClientHandle(&handleA);
  EXPECT_EQ(&handleA, GetPrintClientHandle());
}

TEST(VyrPrint, AHandleSetBeforeAResetIsGoneAfterANewSlot) {
  // A thread that outlives the reset must not find its old handle in the slot allocated after
  // it, even when the new slot has the old index.
  int before = 0;
  int after = 0;
  // Manual-reset and unsignalled at first: once set they stay set, so it does not matter which
  // thread reaches its wait first.
  HANDLE setEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE resetEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, setEvent);
  ASSERT_NE(nullptr, resetEvent);
  // Starts as a non-null value, so the null expected at the end can only come from the thread's
  // own read.
  void* seen = &before;
  std::thread a([&] {
    SetPrintClientHandle(&before);
    SetEvent(setEvent);
    WaitForSingleObject(resetEvent, INFINITE);
    seen = GetPrintClientHandle();
  });
  WaitForSingleObject(setEvent, INFINITE);
  ResetPrintClientHandle();
  // The new slot must exist before resetEvent lets the thread read, or the read would prove
  // nothing about an old handle in a new slot.
  SetPrintClientHandle(&after);
  SetEvent(resetEvent);
  a.join();
  EXPECT_EQ(nullptr, seen);
  EXPECT_EQ(&after, GetPrintClientHandle());
  CloseHandle(setEvent);
  CloseHandle(resetEvent);
}

TEST(VyrPrint, ThreadsSettingTheirFirstHandlesAtOnceAllKeepThem) {
  constexpr int kThreads = 8;
  int handles[kThreads];
  void* seen[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is copied because the loop changes it while the threads run; the arrays are shared, but
    // each thread writes only its own element.
    threads.emplace_back([&, i] {
      SetPrintClientHandle(&handles[i]);
      seen[i] = GetPrintClientHandle();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(&handles[i], seen[i]) << i;
}

// ---- Error texts ----

std::string SystemText(DWORD code) {
  char text[512];
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0x400, text, sizeof text, nullptr);
  return n == 0 ? std::string() : std::string(text, n);
}

TEST(VyrWin32ErrorDesc, GivesTheSystemTextOrErrorWithTheCode) {
  const std::string notFound = SystemText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(notFound.empty());
  EXPECT_EQ(notFound, VyrWin32ErrorDesc(ERROR_FILE_NOT_FOUND));

  // 0x2000ABCD is 536870912 + 43981 = 536914893. The system must have no text for it, or the
  // fallback would not be reached.
  ASSERT_TRUE(SystemText(0x2000ABCD).empty());
  EXPECT_STREQ("Error 536914893", VyrWin32ErrorDesc(0x2000ABCD));
  EXPECT_STREQ("Error -1", VyrWin32ErrorDesc(0xFFFFFFFF));
}

TEST(VyrWin32ErrorDesc, OneBufferPerThreadReusedByEachCall) {
  char* first = VyrWin32ErrorDesc(ERROR_FILE_NOT_FOUND);
  char* second = VyrWin32ErrorDesc(0x2000ABCD);
  // Both calls return the same address, so the first text is gone; a caller that needs it longer
  // must copy it.
  EXPECT_EQ(first, second);
  EXPECT_STREQ("Error 536914893", first);

  char* other = nullptr;
  std::string otherText;
  std::thread t([&] {
    other = VyrWin32ErrorDesc(0x2000ABCE);
    // Copied inside the thread, since its buffer may not outlive it; after the join only the
    // address is compared.
    otherText = other;
  });
  t.join();
  EXPECT_NE(first, other);
  EXPECT_EQ("Error 536914894", otherText);
  // The other thread's text did not touch this thread's.
  EXPECT_STREQ("Error 536914893", first);
}

}  // namespace
