/*
 * Tests PathInfo, which loads key = value paths from an ini file and expands references to other
 * keys. Keys are matched without regard to case, and a value may refer to an earlier key as %key%,
 * ${key} or {key}. The built-ins WinDir and SystemRoot give the system directory, and HOSTNAME and
 * ComputerName give the DNS host name. Also covered are relativeTo, the error texts, and the
 * process-wide instance read from pathinfo.ini in the executable's directory.
 */
#include <gtest/gtest.h>

#include "pal/FileSystem.h"
#include "pal/FsError.h"
#include "pal/OsError.h"
#include "pal/PathInfo.h"
#include "pal/SystemInfo.h"
#include "support/TempDir.h"

namespace qel {
namespace {

// The macro gives the directory that WinDir and SystemRoot expand to.
const std::string systemDir = QEL_SYSTEM_DIR;

TEST(PathInfo, VariablesAndMarkers) {
  const test::TempDir dir;
  const std::string ini = dir.write("pathinfo.ini",
                                    "LibDir = %SystemRoot%/lib/\r\n"
                                    "A = ${windir}/a\n"
                                    "B={WinDir}/b # comment\n"
                                    "Early = {Late}/x\n"
                                    "Late = /late\n"
                                    "Both = %late%:${LATE}:{Late}:%Unknown%\n"
                                    "Root = /\n"
                                    "Data = /one\n"
                                    "data = /two\n"
                                    "qelpki.conf = %data%/qelpki.conf\n");
  const PathInfo paths(ini);
  // A second argument is joined to the value, and LibDir's trailing slash does not double: /lib/
  // plus a.so gives /lib/a.so.
  EXPECT_EQ(paths.get("libdir", "a.so"), systemDir + "/lib/a.so");
  EXPECT_EQ(paths.get("A"), systemDir + "/a");
  EXPECT_EQ(paths.get("b"), systemDir + "/b");
  EXPECT_EQ(paths.get("Early"), "{Late}/x") << "a marker naming a later key stays";
  // An unknown name in %...% stays as written.
  EXPECT_EQ(paths.get("Both"), "/late:/late:/late:%Unknown%");
  EXPECT_EQ(paths.get("Root"), "/");
  // Data and data are one key, so the later /two wins; %data% in the last line also gives /two.
  EXPECT_EQ(paths.get("DATA"), "/two");
  EXPECT_EQ(paths.get("Data"), "/two");
  EXPECT_EQ(paths.get("QELPKI.CONF"), "/two/qelpki.conf");
  EXPECT_EQ(paths.get("HOSTNAME"), getHostName(hostNameDns));
  EXPECT_EQ(paths.get("computername"), getHostName(hostNameDns));
  EXPECT_EQ(PathInfo::pathSeparator(), '/');

  try {
    paths.get("nope");
    ADD_FAILURE() << "unknown key found";
  } catch (const PathInfo::Error& e) {
    EXPECT_STREQ(e.what(), "PathInfo Error: key \"nope\" not found (1)");
  }
}

TEST(PathInfo, RedefinitionInAnotherSpellingReplacesTheOldValue) {
  PathInfo paths;
  // WinDir is a built-in, and redefining it in any spelling replaces its value, while SystemRoot
  // keeps the system directory.
  paths.define("WinDir", "/new");
  EXPECT_EQ(paths.get("WINDIR"), "/new");
  EXPECT_EQ(paths.expand("%WINDIR%/x:{windir}"), "/new/x:/new") << "the stale spelling must not expand";
  EXPECT_EQ(paths.expand("%SystemRoot%"), systemDir);
}

TEST(PathInfo, RelativeTo) {
  PathInfo paths;
  paths.define("Base", "/srv/data/");
  // The key's value is stripped only as a whole-component prefix: /srv/database is not below
  // /srv/data/, and paths outside come back unchanged.
  EXPECT_EQ(paths.relativeTo("/srv/data/sub/x.so", "base"), "sub/x.so");
  EXPECT_EQ(paths.relativeTo("/srv/database/x", "Base"), "/srv/database/x");
  EXPECT_EQ(paths.relativeTo("/elsewhere", "Base"), "/elsewhere");
  paths.define("Top", "/");
  EXPECT_EQ(paths.relativeTo("/etc/x", "Top"), "etc/x");
}

TEST(PathInfo, Errors) {
  const test::TempDir dir;
  try {
    PathInfo paths(dir.file("missing.ini"));
    ADD_FAILURE() << "loaded a missing file";
  } catch (const PathInfo::Error& e) {
    // cause() keeps the underlying file error, and what() appends its text.
    ASSERT_NE(dynamic_cast<const NoSuchFileError*>(e.cause()), nullptr);
    EXPECT_EQ(std::string(e.what()), "PathInfo Error: failed to load config file: " + std::string(e.cause()->what()));
  }

  const PathInfo::Error withCause("text", OsError(winerr::fileNotFound));
  const std::string osText = OsError(winerr::fileNotFound).describe();
  EXPECT_EQ(std::string(withCause.what()), "PathInfo Error: text: " + osText);
  // fullDescription puts the message and the cause on separate lines, each ending in a newline.
  EXPECT_EQ(withCause.fullDescription(), "PathInfo Error: text\n" + osText + "\n");
}

TEST(PathInfo, InstanceWithoutConfigFile) {
  // A real pathinfo.ini there would let the instance load.
  if (fs::exists(getExecutableDir() + "/pathinfo.ini")) {
    GTEST_SKIP() << "a pathinfo.ini lies next to the test";
  }
  try {
    PathInfo::instance();
    ADD_FAILURE() << "no error for the missing pathinfo.ini";
  } catch (const PathInfo::Error& e) {
    EXPECT_EQ(e.message(), "PathInfo Error: failed to load config file");
    EXPECT_NE(e.fullDescription().find("File system error at location: \"" + getExecutableDir() + "/pathinfo.ini\""),
              std::string::npos);
  }
  // The built-in WINDIR resolves even though the first instance() call failed.
  EXPECT_EQ(PathInfo::lookup("WINDIR", "qelpki.conf"), systemDir + "/qelpki.conf") << "the second call must not raise";

  const test::TempDir dir;
  // After destroyInstance, instance() tries pathinfo.ini again and raises; the last call clears
  // whatever that attempt left.
  PathInfo::setInstance(new PathInfo(dir.write("p.ini", "LibDir=/opt/qel/lib\n")));
  EXPECT_EQ(PathInfo::lookup("libdir", "qelgacc"), "/opt/qel/lib/qelgacc");
  PathInfo::destroyInstance();
  EXPECT_THROW(PathInfo::instance(), PathInfo::Error);
  PathInfo::destroyInstance();
}

}  // namespace
}  // namespace qel
