/*
 * Exercises the OsFile calls, which take C strings and return 1 for success and 0 for failure,
 * leaving a Windows-style error code in qel::lastError(). Most tests build files under a TempDir
 * and then check the results directly. The calls covered include file facts, copy, move and delete
 * rules, recursive directory creation and tree removal, wildcard search through a handle, and
 * temporary and executable paths. Tree removal does not follow links and keeps dot-directories,
 * and a search handle must be closed after its last entry.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "pal/WinError.h"
#include "support/TempDir.h"
#include "util/OsFile.h"

namespace {

using qel::test::TempDir;

// lstat reports a link itself, so a dangling link counts as existing and its target is never
// consulted.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(OsFile, FactsAboutFiles) {
  const TempDir dir;
  const std::string file = dir.write("data.bin", std::string(1234, 'x'));
  EXPECT_EQ(OsFileExists(file.c_str()), 1);
  EXPECT_EQ(OsFileExists(dir.file("missing").c_str()), 0);
  EXPECT_EQ(OsIsDirectory(dir.path().c_str()), 1);
  EXPECT_EQ(OsIsDirectory(file.c_str()), 0);

  // size starts at -1 so the test can see that it is written. A missing file sets it to 0.
  int size = -1;
  EXPECT_EQ(OsGetFileSize(file.c_str(), &size), 1);
  EXPECT_EQ(size, 1234);
  EXPECT_EQ(OsGetFileSize(dir.file("missing").c_str(), &size), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(qel::lastError(), qel::winerr::fileNotFound);

  // Setting one time sets both the access and modification times to the same value.
  EXPECT_EQ(OsSetFileTime(file.c_str(), 951782400), 1);
  int accessTime = 0;
  int modifyTime = 0;
  EXPECT_EQ(OsGetFileTimes(file.c_str(), &accessTime, &modifyTime), 1);
  EXPECT_EQ(accessTime, 951782400);
  EXPECT_EQ(modifyTime, 951782400);
  // Null out-pointers are accepted.
  EXPECT_EQ(OsGetFileTimes(file.c_str(), nullptr, nullptr), 1);

  // One file system, one serial number.
  unsigned serial = 0;
  // sameVolume starts different from serial, so equal values show that both calls wrote.
  unsigned sameVolume = 1;
  EXPECT_EQ(OsGetVolumeSerial(dir.path().c_str(), &serial), 1);
  EXPECT_EQ(OsGetVolumeSerial(file.c_str(), &sameVolume), 1);
  EXPECT_EQ(serial, sameVolume);
  EXPECT_EQ(OsGetVolumeSerial(dir.file("missing").c_str(), &serial), 0);
}

TEST(OsFile, CopyMoveAndDelete) {
  const TempDir dir;
  const std::string a = dir.write("a", "first");
  const std::string b = dir.write("b", "second");
  // With 1 as the third argument, copying onto an existing file fails with fileExists and leaves
  // the target as it was. With 0, the target is overwritten.
  EXPECT_EQ(OsCopyFile(a.c_str(), b.c_str(), 1), 0);
  EXPECT_EQ(qel::lastError(), qel::winerr::fileExists);
  EXPECT_EQ(TempDir::read(b), "second");
  EXPECT_EQ(OsCopyFile(a.c_str(), b.c_str(), 0), 1);
  EXPECT_EQ(TempDir::read(b), "first");

  EXPECT_EQ(OsMoveFile(a.c_str(), b.c_str()), 0);  // never replaces
  EXPECT_TRUE(exists(a));
  const std::string c = dir.file("c");
  EXPECT_EQ(OsMoveFile(a.c_str(), c.c_str()), 1);
  EXPECT_FALSE(exists(a));
  EXPECT_EQ(TempDir::read(c), "first");

  EXPECT_EQ(OsDeleteFile(c.c_str()), 1);
  // A second delete of the same file fails with fileNotFound.
  EXPECT_EQ(OsDeleteFile(c.c_str()), 0);
  EXPECT_EQ(qel::lastError(), qel::winerr::fileNotFound);
}

TEST(OsFile, MakeDirectoriesCreatesEveryMissingLevel) {
  const TempDir dir;
  const std::string deep = dir.file("a/b/c");
  // All three missing levels are made in one call.
  EXPECT_EQ(OsMakeDirectories(deep.c_str()), 1);
  EXPECT_EQ(OsIsDirectory(deep.c_str()), 1);
  EXPECT_EQ(OsMakeDirectories(deep.c_str()), 1);  // exists already
  // A trailing slash is accepted.
  EXPECT_EQ(OsMakeDirectories((deep + "/d/").c_str()), 1);
  EXPECT_EQ(OsIsDirectory((deep + "/d").c_str()), 1);

  dir.write("file", "");
  // A plain file on the path blocks creation, and an empty path fails.
  EXPECT_EQ(OsMakeDirectories(dir.file("file/sub").c_str()), 0);  // a file in the way
  EXPECT_EQ(OsMakeDirectories(""), 0);

  // OsRemoveDirectory removes only an empty directory.
  EXPECT_EQ(OsRemoveDirectory(dir.file("a").c_str()), 0);
  EXPECT_EQ(qel::lastError(), qel::winerr::dirNotEmpty);
}

TEST(OsFile, RemoveTreeNeverFollowsALink) {
  const TempDir outside;
  const std::string kept = outside.write("kept", "precious");
  const TempDir dir;
  const std::string root = dir.file("tree");
  ASSERT_EQ(OsMakeDirectories((root + "/sub/deeper").c_str()), 1);
  dir.write("tree/file", "x");
  dir.write("tree/.hidden-file", "x");
  dir.write("tree/sub/deeper/file", "x");
  // One link inside the tree points at a directory and one at a file, both outside the tree.
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(kept.c_str(), (root + "/sub/link-to-file").c_str()), 0);

  // The links are removed as entries, so the outside file survives.
  EXPECT_EQ(OsRemoveDirectoryTree(root.c_str()), 1);
  EXPECT_FALSE(exists(root));
  EXPECT_EQ(TempDir::read(kept), "precious");

  // A path that is itself a link is not removed through.
  ASSERT_EQ(::symlink(outside.path().c_str(), root.c_str()), 0);
  EXPECT_EQ(OsRemoveDirectoryTree(root.c_str()), 0);
  // The failed call left the outside file in place.
  EXPECT_TRUE(exists(kept));
}

TEST(OsFile, RemoveTreeLeavesDotDirectoriesAndReportsIt) {
  const TempDir dir;
  const std::string root = dir.file("tree");
  ASSERT_EQ(OsMakeDirectories((root + "/.git/objects").c_str()), 1);
  ASSERT_EQ(OsMakeDirectories((root + "/sub").c_str()), 1);
  dir.write("tree/file", "x");
  dir.write("tree/.git/objects/x", "x");

  // The call returns 0 because a directory whose name starts with a dot stays with its contents,
  // while everything else goes. The earlier test shows that a file starting with a dot is removed.
  EXPECT_EQ(OsRemoveDirectoryTree(root.c_str()), 0);
  EXPECT_TRUE(exists(root + "/.git/objects/x"));
  EXPECT_FALSE(exists(root + "/file"));
  EXPECT_FALSE(exists(root + "/sub"));
}

TEST(OsFile, DirectorySearch) {
  const TempDir dir;
  dir.write("one.TXT", "1");
  dir.write("two.txt", "22");
  dir.write("three.dat", "333");
  dir.write("bracket[1].txt", "");
  // A directory whose name matches the pattern is listed along with the files.
  ASSERT_EQ(OsMakeDirectories(dir.file("sub.txt").c_str()), 1);

  struct Entry {
    int kind;
    int size;
  };
  // Calls FindFirst, then FindNext, until one returns something other than 1. When a handle was
  // opened, the end of the listing leaves noMoreFiles, and the handle is then closed.
  const auto search = [&](const std::string& pattern) {
    std::map<std::string, Entry> found;
    OsHandle h = nullptr;
    char name[OS_MAX_PATH];
    int kind = 0;
    int modifyTime = 0;
    int size = 0;
    for (int ok = OsFindFirstFile(&h, pattern.c_str(), name, &kind, &modifyTime, &size); ok == 1;
         ok = OsFindNextFile(&h, name, &kind, &modifyTime, &size)) {
      found[name] = {kind, size};
      EXPECT_GT(modifyTime, 0);
    }
    if (h != nullptr) {
      EXPECT_EQ(qel::lastError(), qel::winerr::noMoreFiles);
      EXPECT_EQ(OsFindClose(&h), 1);
    }
    return found;
  };

  auto found = search(dir.file("*.txt"));
  // Four entries: one.TXT is matched without regard to case, and sub.txt and bracket[1].txt are
  // included.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found["one.TXT"].size, 1);
  EXPECT_EQ(found["two.txt"].kind, OS_ENTRY_FILE);
  EXPECT_EQ(found["sub.txt"].kind, OS_ENTRY_DIRECTORY);
  EXPECT_TRUE(found.count("bracket[1].txt"));

  found = search(dir.file("*.*"));
  // The five entries plus "." and ".." make 7.
  EXPECT_EQ(found.size(), 7u);  // with "." and ".."
  EXPECT_EQ(found["."].kind, OS_ENTRY_DIRECTORY);
  // Each "?" matches one character, so only two.txt fits.
  EXPECT_EQ(search(dir.file("t??.txt")).size(), 1u);
  // Brackets in the pattern match themselves.
  EXPECT_EQ(search(dir.file("bracket[1].txt")).size(), 1u);
  EXPECT_EQ(search(dir.file("three.dat"))["three.dat"].size, 3);

  // h starts nonzero to show that a failed search sets it to null.
  OsHandle h = reinterpret_cast<OsHandle>(1);
  char name[OS_MAX_PATH];
  EXPECT_EQ(OsFindFirstFile(&h, dir.file("*.none").c_str(), name, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(qel::lastError(), qel::winerr::fileNotFound);
  EXPECT_EQ(OsFindFirstFile(&h, dir.file("missing/*").c_str(), name, nullptr, nullptr, nullptr), 0);
  // A missing directory gives pathNotFound, while a directory with no match gives fileNotFound.
  EXPECT_EQ(qel::lastError(), qel::winerr::pathNotFound);
  // Closing a null handle fails.
  EXPECT_EQ(OsFindClose(&h), 0);
}

TEST(OsFile, TemporaryDirectory) {
  char path[OS_MAX_PATH];
  ASSERT_EQ(OsMakeTempDirectory(path, sizeof path), 1);
  const std::string made = path;
  EXPECT_EQ(OsIsDirectory(path), 1);
  EXPECT_NE(made.find("/qel-"), std::string::npos);
  char second[OS_MAX_PATH];
  ASSERT_EQ(OsMakeTempDirectory(second, sizeof second), 1);
  EXPECT_NE(made, second);
  EXPECT_EQ(OsRemoveDirectory(path), 1);
  EXPECT_EQ(OsRemoveDirectory(second), 1);

  char tiny[4];
  // A 4-byte buffer cannot hold the path, so the call fails with bufferOverflow.
  EXPECT_EQ(OsMakeTempDirectory(tiny, sizeof tiny), 0);
  EXPECT_EQ(qel::lastError(), qel::winerr::bufferOverflow);
}

TEST(OsFile, ExecutableDirectoryAndName) {
  char self[4096] = {};
  // readlink writes no terminator, so the buffer starts zeroed and one byte is kept free.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string path = self;
  const std::string directory = path.substr(0, path.rfind('/'));
  const std::string fileName = path.substr(path.rfind('/') + 1);

  char buf[4096];
  char name[256];
  unsigned error = 99;
  // On success, error is set to 0, the directory comes without a trailing slash, and the file name
  // comes separately.
  EXPECT_EQ(OsGetExecutablePath(buf, sizeof buf, name, sizeof name, &error), 1);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(buf, directory);
  EXPECT_EQ(name, fileName);
  EXPECT_EQ(OsGetExecutableDir(buf, sizeof buf, nullptr), 1);
  EXPECT_EQ(buf, directory);

  // A buffer as long as the full path, although longer than the directory, is refused with
  // bufferOverflow.
  EXPECT_EQ(OsGetExecutableDir(buf, static_cast<unsigned>(path.size()), &error), 0);
  EXPECT_EQ(error, qel::winerr::bufferOverflow);
  EXPECT_EQ(OsGetExecutableDir(nullptr, sizeof buf, &error), 0);
  EXPECT_EQ(error, qel::winerr::invalidParameter);
}

}  // namespace
