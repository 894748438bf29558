/*
 * Tests the exception family. Each type builds what() from the system text of a Windows-style code
 * plus its own context, and causes chain into what() and fullDescription. raise and clone keep the
 * most derived type. errno values map to those codes according to a context, and the last error is
 * kept per thread.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "pal/Exception.h"
#include "pal/FsError.h"
#include "pal/OsError.h"
#include "pal/RegistryError.h"
#include "pal/SharedLibError.h"

namespace qel {
namespace {

TEST(Exception, OsErrorTextCarriesSystemTextAndCode) {
  const OsError e(winerr::fileNotFound);
  EXPECT_STREQ(e.what(), "No such file or directory (2)");
  EXPECT_EQ(e.codeText(), "2");
}

TEST(Exception, UnknownCodeDegradesAndPrintsUnsigned) {
  testing::internal::CaptureStderr();
  const OsError e(0xC0001234u);
  // 0xC0001234 has no system text, so it is shown as the unsigned decimal 3221230132, and the
  // lookup reports itself on stderr.
  EXPECT_STREQ(e.what(), "<unknown-error> (3221230132)");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("qel::osErrorText"), std::string::npos);
}

TEST(Exception, LinkTextsOfTheFamily) {
  struct Case {
    const char* name;
    std::unique_ptr<Exception> exception;
    std::string what;
  };
  // Expected texts are built from osErrorText so that these cases follow the platform's wording;
  // only the prefixes and suffixes are fixed here.
  const std::string denied = osErrorText(winerr::accessDenied) + " (5)";
  const std::string missing = osErrorText(winerr::fileNotFound) + " (2)";
  // RegistryOsError puts the system text first and its own text after it, and drops both the colon
  // and the text when that text is empty.
  Case cases[] = {
      {"fs", std::make_unique<FsError>("/x/y", winerr::accessDenied),
       "File system error at location: \"/x/y\": " + denied},
      {"registry os", std::make_unique<RegistryOsError>("opening key", winerr::fileNotFound),
       missing + ": opening key"},
      {"registry os, no text", std::make_unique<RegistryOsError>("", winerr::fileNotFound), missing},
      {"usage", std::make_unique<UsageError>("bad"), "Usage error: bad"},
      {"runtime", std::make_unique<RuntimeError>("plain"), "plain"},
      {"shared lib, nothing set", std::make_unique<SharedLibError>("", ""),
       "Dynamic linker error encountered. <no error set>"},
      {"shared lib, subject", std::make_unique<SharedLibError>("sym", "not found"),
       "Dynamic linker error encountered. sym: not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.exception->what(), c.what) << c.name;
  }
}

TEST(Exception, ChainTextsAndFullDescription) {
  const RuntimeError inner("inner");
  const RuntimeError middle("middle");
  struct Outer : ExceptionImpl<Outer, Exception> {
    using ExceptionImpl::ExceptionImpl;
  };
  // Outer's cause is a temporary Outer that holds inner. what() joins the three messages with ":
  // ", and fullDescription puts each one on its own line.
  const Outer outer("outer", Outer("middle", inner));
  EXPECT_STREQ(outer.what(), "outer: middle: inner");
  EXPECT_EQ(outer.fullDescription(), "outer\nmiddle\ninner\n");
  ASSERT_NE(outer.cause(), nullptr);
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
}

TEST(Exception, RaiseThrowsTheMostDerivedTypeAndKeepsTheText) {
  const NoSuchFileError original("/missing", winerr::fileNotFound);
  const std::string text = original.what();
  const Exception& base = original;
  try {
    // raise is called through an Exception reference, yet the NoSuchFileError handler catches it,
    // so raise throws the dynamic type.
    base.raise();
    FAIL() << "raise returned";
  } catch (const NoSuchFileError& e) {
    EXPECT_EQ(e.what(), text);
    EXPECT_EQ(e.path(), "/missing");
  }
  const auto copy = base.clone();
  EXPECT_NE(dynamic_cast<NoSuchFileError*>(copy.get()), nullptr);
  EXPECT_EQ(copy->what(), text);
}

TEST(Exception, NetErrorIsAnOsError) {
  try {
    // 10048 is the code the socket context gives EADDRINUSE in the table below, and the NetError
    // is caught through its OsError base.
    NetError(10048).raise();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), 10048u);
    EXPECT_EQ(e.errorText(), "Address already in use");
  }
}

TEST(WinError, ErrnoTable) {
  struct Case {
    int err;
    ErrnoContext context;
    WinErrorCode code;
  };
  // The same errno can give different codes depending on context: EEXIST is 80 for a file and 183
  // for a directory. An errno with no entry comes back ORed with errnoFlag, and osErrorText reads
  // that code back as the errno's own text.
  const Case cases[] = {
      {ENOENT, ErrnoContext::file, 2},       {EACCES, ErrnoContext::file, 5},
      {EPERM, ErrnoContext::file, 5},        {EEXIST, ErrnoContext::file, 80},
      {EEXIST, ErrnoContext::directory, 183}, {EINVAL, ErrnoContext::file, 87},
      {EXDEV, ErrnoContext::file, 17},       {EPIPE, ErrnoContext::file, 109},
      {ENAMETOOLONG, ErrnoContext::file, 111}, {EDEADLK, ErrnoContext::file, 1131},
      {EADDRINUSE, ErrnoContext::socket, 10048}, {ECONNREFUSED, ErrnoContext::socket, 10061},
      {EILSEQ, ErrnoContext::file, winerr::errnoFlag | EILSEQ},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(winErrorFromErrno(c.err, c.context), c.code) << c.err;
  }
  EXPECT_EQ(osErrorText(winerr::errnoFlag | EILSEQ), "Invalid or incomplete multibyte or wide character");
  EXPECT_EQ(osErrorText(winerr::possibleDeadlock), "A potential deadlock condition has been detected.");
  EXPECT_EQ(osErrorText(winerr::alreadyExists), "Cannot create a file when that file already exists.");
}

TEST(WinError, LastErrorIsPerThread) {
  setLastError(winerr::moreData);
  // A fresh thread sees success, not the value just set on this thread.
  std::thread([] { EXPECT_EQ(lastError(), winerr::success); }).join();
  EXPECT_EQ(lastError(), winerr::moreData);
  EXPECT_EQ(setLastErrorFromErrno(ENOENT, ErrnoContext::file), winerr::fileNotFound);
  EXPECT_EQ(lastError(), winerr::fileNotFound);
}

}  // namespace
}  // namespace qel
