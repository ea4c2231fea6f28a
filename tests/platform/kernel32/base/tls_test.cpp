// Thread-local storage slots: per-thread values, exhaustion, and freeing that forgets the
// values of every thread.
#include <gtest/gtest.h>
#include <windows.h>

#include <future>
#include <thread>
#include <vector>

namespace {

// Checks that a slot index is shared by the whole process while the value behind it belongs to one
// thread. Tests free the slots they take, since a leaked one would stay taken for later tests in
// the same process.
TEST(Tls, ValuesBelongToTheirThread) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  ASSERT_TRUE(TlsSetValue(slot, reinterpret_cast<LPVOID>(1)));
  std::thread([slot] {
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    EXPECT_TRUE(TlsSetValue(slot, reinterpret_cast<LPVOID>(2)));
    EXPECT_EQ(TlsGetValue(slot), reinterpret_cast<LPVOID>(2));
  }).join();
  EXPECT_EQ(TlsGetValue(slot), reinterpret_cast<LPVOID>(1));
  EXPECT_TRUE(TlsFree(slot));
}

TEST(Tls, GetClearsTheLastError) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  // Null is both a valid stored value and the failure result, so success must overwrite this 77
  // with 0 for callers to tell them apart.
  SetLastError(77);
  EXPECT_EQ(TlsGetValue(slot), nullptr);
  EXPECT_EQ(GetLastError(), 0u);  // a stored null, not a failure
  TlsFree(slot);
}

TEST(Tls, FreeForgetsTheValuesOfEveryThread) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  // The promises fix the order: 99 is stored before the slot is freed, and the thread reads only
  // after the slot is allocated again. They also make the plain variable "again" visible to it
  // without a lock.
  std::promise<void> stored, freed;
  std::future<void> freed_f = freed.get_future();
  // Starts non-null, so the final null can only come from TlsGetValue.
  LPVOID seen = reinterpret_cast<LPVOID>(1);
  DWORD again = TLS_OUT_OF_INDEXES;
  std::thread other([&] {
    TlsSetValue(slot, reinterpret_cast<LPVOID>(99));
    stored.set_value();
    freed_f.wait();
    seen = TlsGetValue(again);
  });
  stored.get_future().wait();
  TlsSetValue(slot, reinterpret_cast<LPVOID>(98));
  ASSERT_TRUE(TlsFree(slot));
  again = TlsAlloc();
  ASSERT_EQ(again, slot);  // the lowest free slot is reused
  freed.set_value();
  other.join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(TlsGetValue(again), nullptr);
  TlsFree(again);
}

TEST(Tls, SlotsRunOutAndComeBack) {
  std::vector<DWORD> slots;
  for (;;) {
    DWORD s = TlsAlloc();
    if (s == TLS_OUT_OF_INDEXES) break;
    slots.push_back(s);
    // Ends the test if allocation never reports exhaustion.
    ASSERT_LT(slots.size(), 100000u);
  }
  EXPECT_GE(slots.size(), static_cast<size_t>(TLS_MINIMUM_AVAILABLE));
  // With just one slot free, the next allocation must return it, and the list stays right for the
  // final loop.
  ASSERT_TRUE(TlsFree(slots.back()));
  EXPECT_EQ(TlsAlloc(), slots.back());
  for (DWORD s : slots) EXPECT_TRUE(TlsFree(s));
}

TEST(Tls, BadIndexesAreRefused) {
  DWORD slot = TlsAlloc();
  ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
  ASSERT_TRUE(TlsFree(slot));
  SetLastError(0);
  EXPECT_FALSE(TlsFree(slot));  // already free
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  for (DWORD bad : {DWORD{0x10000}, DWORD{TLS_OUT_OF_INDEXES}}) {
    SetLastError(0);
    EXPECT_EQ(TlsGetValue(bad), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(TlsSetValue(bad, nullptr));
    EXPECT_FALSE(TlsFree(bad));
  }
}

}  // namespace
