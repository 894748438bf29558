/*
 * Checks SharedLib, which loads one shared library at a time, resolves symbols in it and reports
 * dynamic-linker failures as SharedLibError carrying the linker's text. The test library and its
 * name come from QEL_TEST_LIBRARY and QEL_TEST_LIBRARY_NAME. getModulePath finds only modules
 * already loaded in the process, so it is checked before and after the load. Misuse, such as
 * resolving with no library loaded or loading twice, raises UsageError.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "pal/SharedLib.h"
#include "pal/SharedLibError.h"
#include "pal/SystemInfo.h"

namespace qel {
namespace {

// Paths are compared in canonical form because the loader may report a path that differs from the
// given one by links or relative parts; if resolution fails the input is returned unchanged.
std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

TEST(SharedLib, LoadsResolvesAndCloses) {
  SharedLib library;
  try {
    library.resolve("qelTestAnswer");
    ADD_FAILURE() << "resolved without a library";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "Usage error: Tried to resolve symbol but no library is loaded.");
  }
  EXPECT_THROW(getModulePath(QEL_TEST_LIBRARY_NAME), SharedLibError) << "not loaded yet";

  library.load(QEL_TEST_LIBRARY);
  EXPECT_TRUE(library.isLoaded());
  int (*answer)() = nullptr;
  // This overload stores the symbol's address straight into a typed function pointer.
  library.resolve("qelTestAnswer", answer);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(realPath(library.path()), realPath(QEL_TEST_LIBRARY));
  EXPECT_EQ(realPath(getModulePath(QEL_TEST_LIBRARY_NAME)), realPath(QEL_TEST_LIBRARY));

  try {
    library.resolve("qelNoSuchSymbol");
    ADD_FAILURE() << "resolved a missing symbol";
  } catch (const SharedLibError& e) {
    EXPECT_EQ(e.subject(), "qelNoSuchSymbol");
    const std::string what = e.what();
    // rfind at position 0 tests that the message starts with the prefix and the symbol name; the
    // linker's own text follows.
    EXPECT_EQ(what.rfind("Dynamic linker error encountered. qelNoSuchSymbol: ", 0), 0u) << what;
    EXPECT_NE(what.find("undefined symbol"), std::string::npos) << what;
  }
  try {
    library.load(QEL_TEST_LIBRARY);
    ADD_FAILURE() << "loaded twice";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "Usage error: There is already a shared-library loaded.");
  }

  library.close();
  EXPECT_FALSE(library.isLoaded());
  // Closing an already closed library is allowed and raises nothing.
  library.close();
}

TEST(SharedLib, MissingLibraryCarriesTheLinkerText) {
  try {
    SharedLib library("libqel-no-such-library.so");
    ADD_FAILURE() << "loaded a missing library";
  } catch (const SharedLibError& e) {
    // A failed load carries no subject, but the library name appears in the linker text.
    EXPECT_TRUE(e.subject().empty());
    EXPECT_NE(std::string(e.what()).find("libqel-no-such-library.so"), std::string::npos) << e.what();
  }
}

TEST(SharedLib, ModulePathOfLoadedSystemLibrary) {
  // libc is already mapped into the test process, so it is found without loading it.
  const std::string libc = getModulePath("libc.so.6");
  EXPECT_EQ(libc.substr(libc.rfind('/') + 1), "libc.so.6");
  EXPECT_EQ(libc.front(), '/');
}

}  // namespace
}  // namespace qel
