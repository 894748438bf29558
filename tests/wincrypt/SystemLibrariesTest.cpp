// Libraries loaded through the stand-in (LoadLibraryA, GetProcAddress, FreeLibrary): a handle
// is good until its one FreeLibrary, also when threads use and free it at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pal/WinError.h"
#include "wincrypt/WinCrypt.h"

namespace qel::test {
namespace {

namespace w = qel::wincrypt;

// Rounds of each race: enough that the two threads meet inside the calls many times.
constexpr int raceRounds = 300;

// Runs first and second at the same moment on two threads, and waits for both.
template <class First, class Second>
void race(First first, Second second) {
  std::atomic<int> ready{0};
  const auto start = [&ready] {
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
  };
  std::thread other([&] {
    start();
    second();
  });
  start();
  first();
  other.join();
}

TEST(SystemLibraries, AHandleResolvesUntilItIsFreedOnce) {
  const w::HMODULE module = w::LoadLibraryA(QEL_TEST_LIBRARY);
  ASSERT_NE(module, nullptr);
  const auto answer = reinterpret_cast<int (*)()>(w::GetProcAddress(module, "qelTestAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(w::GetProcAddress(module, "noSuchSymbol"), nullptr);
  EXPECT_EQ(lastError(), winerr::procNotFound);

  EXPECT_EQ(w::FreeLibrary(module), 1);
  EXPECT_EQ(w::FreeLibrary(module), 0);
  EXPECT_EQ(lastError(), w::ERROR_INVALID_HANDLE);
  EXPECT_EQ(w::GetProcAddress(module, "qelTestAnswer"), nullptr);
  EXPECT_EQ(lastError(), w::ERROR_INVALID_HANDLE);
}

TEST(SystemLibraries, OfTwoFreesOfOneHandleOneSucceeds) {
  for (int round = 0; round < raceRounds; ++round) {
    const w::HMODULE module = w::LoadLibraryA(QEL_TEST_LIBRARY);
    ASSERT_NE(module, nullptr);
    w::BOOL freed[2] = {};
    WinErrorCode errors[2] = {};
    const auto freeOn = [&](int thread) {
      return [&, thread] {
        freed[thread] = w::FreeLibrary(module);
        errors[thread] = lastError();
      };
    };
    race(freeOn(0), freeOn(1));
    ASSERT_EQ(freed[0] + freed[1], 1) << "round " << round;
    EXPECT_EQ(errors[freed[0] == 1 ? 1 : 0], w::ERROR_INVALID_HANDLE);
  }
}

TEST(SystemLibraries, GetProcAddressRacingAFreeResolvesOrFindsNoHandle) {
  for (int round = 0; round < raceRounds; ++round) {
    const w::HMODULE module = w::LoadLibraryA(QEL_TEST_LIBRARY);
    ASSERT_NE(module, nullptr);
    w::BOOL freed = 0;
    WinErrorCode error = 0;
    race([&] { freed = w::FreeLibrary(module); },
         [&] {
           // Resolves as long as the handle is there; after the free it finds no handle.
           while (w::GetProcAddress(module, "qelTestAnswer") != nullptr) {
           }
           error = lastError();
         });
    EXPECT_EQ(freed, 1);
    ASSERT_EQ(error, w::ERROR_INVALID_HANDLE) << "round " << round;
  }
}

}  // namespace
}  // namespace qel::test
