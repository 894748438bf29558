/*
 * Exercises the file layer on POSIX: opening with Windows-style creation flags, and the error
 * codes and exception classes that failures map to, followed by temp files, seeking and resizing,
 * pipe ends, line streams, byte-range locks, path text helpers, template formatting and the null
 * files. Each test builds its files in a fresh test::TempDir, so no case sees another's files.
 * Open failures are checked in two places: the thrown FsError and lastError(), which must both
 * carry the same code.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pal/CStream.h"
#include "pal/File.h"
#include "pal/FileLock.h"
#include "pal/FileSystem.h"
#include "pal/FsError.h"
#include "pal/Path.h"
#include "pal/SecurityAttributes.h"
#include "pal/StreamFile.h"
#include "support/RunInChild.h"
#include "support/TempDir.h"

namespace qel::fs {
namespace {

// Keeps the permission bits, suid, sgid and sticky included, so file-type bits never take part in
// a comparison such as 0600; if stat fails, the zeroed st yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Each case names a path, mode and flags that must fail, with the Windows error code expected;
// that code also chooses which FsError subclass must have been thrown.
TEST(File, OpenFailures) {
  const test::TempDir dir;
  const std::string existing = dir.write("existing", "data");
  struct Case {
    const char* name;
    std::string path;
    OpenMode mode;
    unsigned flags;
    WinErrorCode code;
  };
  // The missing-parent case gives pathNotFound, not fileNotFound, and opening the TempDir itself
  // for reading gives accessDenied.
  const Case cases[] = {
      {"missing", dir.file("missing"), OpenMode::read, openExisting, winerr::fileNotFound},
      {"missing parent", dir.file("no/such"), OpenMode::write, createIfMissing, winerr::pathNotFound},
      {"exists with create-new", existing, OpenMode::write, createNew | createAlways, winerr::fileExists},
      {"directory", dir.path(), OpenMode::read, openExisting, winerr::accessDenied},
  };
  for (const auto& c : cases) {
    File file;
    try {
      // Reaching the next line means the open succeeded, which no case allows.
      file.open(c.path, c.mode, c.flags);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const FsError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_EQ(lastError(), c.code) << c.name;
      // rfind at position 0 checks that the message starts with the quoted path, e.g. File system
      // error at location: "<dir>/missing": followed by the OS text.
      EXPECT_EQ(std::string(e.what()).rfind("File system error at location: \"" + c.path + "\": ", 0), 0u) << e.what();
      // accessDenied maps to FileAccessError and fileExists to FileExistsError; both not-found
      // codes map to NoSuchFileError.
      const bool rightClass = c.code == winerr::accessDenied ? dynamic_cast<const FileAccessError*>(&e) != nullptr
                              : c.code == winerr::fileExists ? dynamic_cast<const FileExistsError*>(&e) != nullptr
                                                              : dynamic_cast<const NoSuchFileError*>(&e) != nullptr;
      EXPECT_TRUE(rightClass) << c.name;
    }
    // A failed open must leave the object closed.
    EXPECT_FALSE(file.isOpen());
  }
  // The failed create-new attempt on the existing file must not have truncated it.
  EXPECT_EQ(test::TempDir::read(existing), "data");
}

// The open runs in a forked child that drops root, because root would read the file whatever its
// mode bits.
TEST(File, NoPermissionIsAnAccessError) {
  const test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string secret = dir.write("secret", "x");
  ::chmod(secret.c_str(), 0600);
  // As root, the file stays at 0600 and root-owned, so the denial comes from the child losing
  // root; a normal user removes even its own read bit.
  if (::geteuid() != 0) {
    ::chmod(secret.c_str(), 0);
  }
  // Child exit codes: 0 means the expected error, 1 means the open succeeded, 2 means root could
  // not be dropped, and 3 means a FileAccessError with another code.
  const int result = test::runInChild([&] {
    if (!test::dropRoot()) {
      return 2;
    }
    try {
      File file(secret, OpenMode::read);
    } catch (const FileAccessError& e) {
      return e.code() == winerr::accessDenied ? 0 : 3;
    }
    return 1;
  });
  EXPECT_EQ(result, 0);
}

TEST(File, CreationFlagsAndModes) {
  const test::TempDir dir;
  const std::string path = dir.file("f");
  {
    StreamFile file(path, OpenMode::readWrite, createIfMissing);
    EXPECT_EQ(file.write("hello", 5), 5u);
  }
  // An unnamed temporary opens and closes the file at once; only the effect of opening is checked.
  File(path, OpenMode::write, createIfMissing);
  EXPECT_EQ(test::TempDir::read(path), "hello") << "create-if-missing must keep the content";
  File(path, OpenMode::write, createAlways);
  EXPECT_EQ(test::TempDir::read(path), "") << "create-always must truncate";

  // An owner-only descriptor given in SDDL must give the new file mode 0600.
  SecurityAttributes ownerOnly;
  ownerOnly.setFromSddl("D:(A;;GA;;;OW)");
  File(dir.file("private"), OpenMode::write, createNew, &ownerOnly);
  EXPECT_EQ(modeOf(dir.file("private")), 0600u);
}

TEST(File, TempFilesSeekResizeAndRelease) {
  const test::TempDir dir;
  std::string first = dir.file("pre");
  std::string second = first;
  StreamFile a;
  StreamFile b;
  // openTemp treats the string as a prefix and overwrites it with the created file's name, so the
  // same prefix in two strings must give two different names that both start with it.
  a.openTemp(first);
  b.openTemp(second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind(dir.file("pre"), 0), 0u);
  // Temp files are readable by their owner only and are not inherited across exec.
  EXPECT_EQ(modeOf(first), 0600u);
  EXPECT_EQ(fcntl(a.handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  EXPECT_EQ(a.write("0123456789", 10), 10u);
  // Resizing to 4 drops bytes 4 to 9, leaving 0123.
  a.resize(4);
  // seek returns the new absolute offset: the end is 4, then 4 - 2 = 2, so the next read yields
  // "23" and the one after that yields 0 at end of file.
  EXPECT_EQ(a.seek(0, seekEnd), 4u);
  EXPECT_EQ(a.seek(-2, seekCurrent), 2u);
  char buffer[8] = {};
  EXPECT_EQ(a.read(buffer, sizeof buffer), 2u);
  EXPECT_EQ(std::string(buffer, 2), "23");
  EXPECT_EQ(a.read(buffer, sizeof buffer), 0u);
  EXPECT_TRUE(a.flush());

  // release hands the descriptor to the caller and leaves the object closed, so the later close()
  // does not touch it and the caller's ::close succeeds.
  const int fd = a.release();
  EXPECT_FALSE(a.isOpen());
  a.close();
  EXPECT_EQ(::close(fd), 0) << "release must leave the descriptor open";
}

TEST(File, PipeEndsAndStreams) {
  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  StreamFile reader;
  StreamFile writer;
  // Each attach takes one end out of the array and sets its slot to -1; attaching from the emptied
  // array raises UsageError and leaves reader closed.
  reader.attachPipeEnd(ends, true);
  writer.attachPipeEnd(ends, false);
  EXPECT_EQ(ends, (std::array<int, 2>{-1, -1}));
  EXPECT_THROW(reader.attachPipeEnd(ends, true), UsageError);
  EXPECT_FALSE(reader.isOpen());

  // reader was closed by the failed attach; writer still holds the first pipe's write end when it
  // is attached anew.
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  reader.attachPipeEnd(ends, true);
  writer.attachPipeEnd(ends, false);
  EXPECT_EQ(writer.write("ab", 2), 2u);
  EXPECT_FALSE(writer.flush()) << "a pipe cannot be synchronised";
  // Closing the only write end lets the reader get the two bytes and then end of file.
  writer.close();
  char buffer[4];
  EXPECT_EQ(reader.read(buffer, 4), 2u);
  EXPECT_EQ(reader.read(buffer, 4), 0u) << "the end of a pipe reads as no data";

  const test::TempDir dir;
  File file(dir.write("lines", "one\r\ntwo"), OpenMode::read);
  CStream stream(file, 1);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(file.isOpen()) << "the stream owns the descriptor now";
  std::string line;
  // readLine splits on \n only, so the \r of a CRLF line stays in the text; a last line without \n
  // is still returned, and the third call returns false without setting failed().
  ASSERT_TRUE(stream.readLine(line));
  EXPECT_EQ(line, "one\r");
  ASSERT_TRUE(stream.readLine(line));
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(stream.readLine(line));
  EXPECT_FALSE(stream.failed());
}

TEST(FileLock, ConflictsBetweenTwoOpens) {
  const test::TempDir dir;
  const std::string path = dir.write("locked", "x");
  // Two File objects on one path hold separate descriptors, so locks taken through them conflict.
  File first(path, OpenMode::readWrite);
  File second(path, OpenMode::read);
  Lock a;
  Lock b;
  a.assign(first.handle());
  b.assign(second.handle());

  a.lockExclusive();
  // While a holds the exclusive lock, neither kind can be taken through the other descriptor, and
  // the failure sets lastError to lockViolation.
  EXPECT_FALSE(b.tryLockExclusive());
  EXPECT_FALSE(b.tryLockShared());
  EXPECT_EQ(lastError(), winerr::lockViolation);
  a.unlock();
  EXPECT_TRUE(b.tryLockShared());
  EXPECT_TRUE(a.tryLockShared()) << "shared locks go together";
  // a cannot move up to exclusive while b holds a shared lock; once b unlocks, it can.
  EXPECT_FALSE(a.tryLockExclusive());
  b.unlock();
  EXPECT_TRUE(a.tryLockExclusive());
  EXPECT_FALSE(lockFile(second.handle(), false, true));
  {
    // A Lock bound to the first descriptor unlocks it on destruction, which also drops the
    // exclusive lock taken through a, so the second descriptor can then be locked.
    Lock scoped;
    scoped.assign(first.handle());
  }
  EXPECT_TRUE(lockFile(second.handle(), true, true)) << "the destructor must unlock";

  Lock invalid;
  // Binding to an invalid descriptor is a usage error.
  EXPECT_THROW(invalid.assign(-1), UsageError);
}

TEST(Path, Texts) {
  struct Case {
    std::string path;
    std::string fileName;
    std::string directory;
    std::string root;
    std::string stripped;
    std::string extension;
    std::string baseName;
  };
  // Each row lists what each helper returns for one path. With several dots, extension is the last
  // part and baseName the first; fileName is empty once the path ends in a separator.
  const Case cases[] = {
      {"/a/b.tar.gz", "b.tar.gz", "/a", "/", "/a/b.tar.gz", "gz", "b"},
      {"b", "b", "b", "", "b", "", "b"},
      {"bc", "bc", ".", "", "bc", "", "bc"},
      {"/b", "b", "/", "/", "/b", "", "b"},
      {"/", "", "/", "/", "/", "", ""},
      {"///", "", "//", "/", "/", "", ""},
      {"a/b//", "", "a/b/", "", "a/b", "", ""},
      {"dir/.hidden", ".hidden", "dir", "", "dir/.hidden", "hidden", "hidden"},
  };
  for (const auto& c : cases) {
    // Each case works on a copy, so its path stays unchanged for the other checks.
    std::string stripped = c.path;
    EXPECT_EQ(fileName(c.path), c.fileName) << c.path;
    EXPECT_EQ(directoryOf(c.path), c.directory) << c.path;
    EXPECT_EQ(rootOf(c.path), c.root) << c.path;
    EXPECT_EQ(stripTrailingSeparators(stripped), c.stripped) << c.path;
    EXPECT_EQ(extension(c.path), c.extension) << c.path;
    EXPECT_EQ(baseName(c.path), c.baseName) << c.path;
  }
  EXPECT_EQ(extension("x/a.tar.gz", true), "tar.gz");
  // nameParts splits on dots and drops empty parts, so a..b. gives a and b.
  EXPECT_EQ(nameParts("a..b."), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  // The name after the last separator starts at offset 3 in ab/cd.
  EXPECT_EQ(fileNameStart("ab/cd"), 3u);

  struct Common {
    std::string a;
    std::string b;
    std::string expected;
  };
  // Matching is by whole components: /x and /y share only the root, an absolute and a relative
  // path share nothing, and a doubled separator still matches a single one.
  const Common commons[] = {
      {"/a/b/c", "/a/b/d", "/a/b"}, {"/x", "/y", "/"},  {"a/b", "a/c", "a"},
      {"/a", "a", ""},              {"a//b", "a/b", "a/b"},
  };
  for (const auto& c : commons) {
    EXPECT_EQ(commonPath(c.a, c.b), c.expected) << c.a << " " << c.b;
  }
  std::string deep = "/a/b/c";
  // Components come off the end, but the root stays: /a/b/c less 5 is /, while a relative path
  // runs out to empty.
  EXPECT_EQ(stripComponents(deep, 2), "/a");
  EXPECT_EQ(stripComponents(deep, 5), "/");
  std::string relative = "a/b";
  EXPECT_EQ(stripComponents(relative, 2), "");
}

TEST(Path, AgainstTheCurrentDirectory) {
  const std::string cwd = currentDirectory();
  // Normalisation drops . and empty components, and .. removes the previous component but stops at
  // the root.
  EXPECT_EQ(absolutePath("/a/./b/../c//d/"), "/a/c/d");
  EXPECT_EQ(absolutePath("/.."), "/");
  EXPECT_EQ(absolutePath("x"), cwd + "/x");
  EXPECT_TRUE(samePath("x", "./x"));
  // Comparison is case-sensitive.
  EXPECT_FALSE(samePath("/A", "/a"));
  EXPECT_EQ(expandPath("a/b"), cwd + "/a/b");
  EXPECT_EQ(expandPath("//a//b"), "/a/b");
  // An empty path expands to empty, not to the current directory.
  EXPECT_EQ(expandPath(""), "");
}

TEST(FormatFile, ReplacesPlaceholders) {
  const test::TempDir dir;
  const std::string source = dir.write("in", "Hello {name}!\r\n{a}{a} {b} {missing}\n\nlast {name}");
  const std::string destination = dir.file("out");
  // An inserted value is scanned again, so {a} becomes {b} and then B; counting each replacement,
  // the 7 is 1 for {name}, 2 + 2 + 1 for the second line and 1 for the last. Unknown {missing}
  // stays, and line ends are kept as they are.
  EXPECT_EQ(formatFile(source, destination, {{"name", "World"}, {"a", "{b}"}, {"b", "B"}}), 7u);
  EXPECT_EQ(test::TempDir::read(destination), "Hello World!\r\nBB B {missing}\n\nlast World\n");

  EXPECT_EQ(formatFile(dir.write("in2", "Hello {name}!"), destination, {{"name", "World"}}), 1u);
  // The second call overwrites the destination; a last line without a newline gets one, so the
  // count is 1 and the text ends in \n.
  EXPECT_EQ(test::TempDir::read(destination), "Hello World!\n");
}

TEST(FormatFile, RefusesToOverwriteItsSource) {
  const test::TempDir dir;
  const std::string source = dir.write("in", "keep {me}\n");
  ASSERT_EQ(::symlink(source.c_str(), dir.file("alias").c_str()), 0);
  // The same file reached as itself, through a ./ spelling with a trailing slash, or through a
  // symlink is refused each time, and the source must keep its content.
  for (const std::string& destination : {source, dir.path() + "/./in/", dir.file("alias")}) {
    try {
      formatFile(source, destination, {{"me", "x"}});
      ADD_FAILURE() << destination;
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), "Usage error: formatFile: Both source and dest point to the same file.");
    }
  }
  EXPECT_EQ(test::TempDir::read(source), "keep {me}\n");

  try {
    formatFile(dir.file("missing"), dir.file("out"), {});
    ADD_FAILURE() << "missing source";
  } catch (const FsError& e) {
    // For a missing source, path() holds the whole message text, not the bare path.
    EXPECT_EQ(e.path(), "Unable to open '" + dir.file("missing") + "' for reading.");
    EXPECT_EQ(e.code(), winerr::fileNotFound);
  }
}

TEST(File, NullFiles) {
  // The null files exist only between openNullFiles and closeNullFiles; writes to the output are
  // accepted, and a read from the input returns end of file at once.
  EXPECT_EQ(nullInput(), nullptr);
  openNullFiles();
  ASSERT_NE(nullOutput(), nullptr);
  EXPECT_EQ(::write(nullOutput()->handle(), "x", 1), 1);
  char c;
  EXPECT_EQ(::read(nullInput()->handle(), &c, 1), 0);
  closeNullFiles();
  EXPECT_EQ(nullInput(), nullptr);
}

}  // namespace
}  // namespace qel::fs
