/*
 * Loads the shared library named by QEL_TEST_LIBRARY, resolves a function from it, calls it and
 * frees it. The other test checks that bad names return null. OsLoadLibraryEx reports its outcome
 * text through an out pointer, "success" included, and a failure names the missing file or sets a
 * Windows-style code in qel::lastError().
 */
#include <gtest/gtest.h>

#include <string>

#include "pal/WinError.h"
#include "util/OsLibrary.h"

namespace {

TEST(OsLibrary, LoadResolveAndFree) {
  const char* text = nullptr;
  OsModule module = OsLoadLibraryEx(QEL_TEST_LIBRARY, &text);
  ASSERT_NE(module, nullptr);
  EXPECT_STREQ(text, "success");
  // The resolved address is cast to the function's type before it is called.
  auto* answer = reinterpret_cast<int (*)()>(OsGetProcAddress(module, "qelTestAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(OsGetProcAddress(module, "noSuchSymbol"), nullptr);
  EXPECT_EQ(qel::lastError(), qel::winerr::procNotFound);
  EXPECT_EQ(OsGetProcAddress(module, ""), nullptr);
  EXPECT_EQ(OsFreeLibrary(module), 1);

  module = OsLoadLibrary(QEL_TEST_LIBRARY);
  EXPECT_NE(module, nullptr);
  EXPECT_EQ(OsFreeLibrary(module), 1);
}

TEST(OsLibrary, FailuresCarryTheirText) {
  const char* text = nullptr;
  EXPECT_EQ(OsLoadLibraryEx("", &text), nullptr);
  EXPECT_STREQ(text, "filename missing");
  EXPECT_EQ(OsLoadLibraryEx(nullptr, &text), nullptr);
  EXPECT_STREQ(text, "filename missing");

  EXPECT_EQ(OsLoadLibraryEx("libqel-no-such-library.so", &text), nullptr);
  EXPECT_EQ(qel::lastError(), qel::winerr::modNotFound);
  EXPECT_NE(std::string(text).find("libqel-no-such-library.so"), std::string::npos) << text;

  EXPECT_EQ(OsLoadLibrary(nullptr), nullptr);
  EXPECT_EQ(OsGetProcAddress(nullptr, "x"), nullptr);
  // Freeing a null module reports success.
  EXPECT_EQ(OsFreeLibrary(nullptr), 1);
}

}  // namespace
