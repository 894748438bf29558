/*
 * Tests the file-system layer on real temporary directories. It covers existence checks, including
 * a permission error raised in a child process that has dropped root, and directory creation and
 * listing with the system file-search patterns. It also covers the Dir iterator, removal that
 * never follows links, moves within and across devices, new-file and replace-file writes, Copier,
 * temporary directories, file info and environment variables. Failures are checked by exception
 * type and by the Windows-style code they carry. Several write tests list the directory afterwards
 * to show that no stray file was left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "pal/Copier.h"
#include "pal/Dir.h"
#include "pal/Environment.h"
#include "pal/FileSystem.h"
#include "pal/FsError.h"
#include "pal/Path.h"
#include "support/RunInChild.h"
#include "support/TempDir.h"

namespace qel::fs {
namespace {

using Names = std::vector<std::string>;

// A path that stat cannot read gives 0; in onOtherDevice the access check runs first, so such
// bases are skipped.
dev_t deviceOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// A temporary directory on another file system than first, or null when there is none.
std::unique_ptr<test::TempDir> onOtherDevice(const test::TempDir& first) {
  // Bases are tried in order, and the first writable one on a different device from the first
  // directory is used.
  for (const char* base : {"/dev/shm", "/run", "/var/tmp"}) {
    if (::access(base, W_OK) == 0 && deviceOf(base) != deviceOf(first.path())) {
      return std::make_unique<test::TempDir>(base);
    }
  }
  return nullptr;
}

TEST(FileSystem, Exists) {
  const test::TempDir dir;
  const std::string file = dir.write("f", "");
  ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
  EXPECT_TRUE(exists(file));
  EXPECT_TRUE(exists(dir.path()));
  // A dangling link counts as existing, so exists looks at the link itself rather than its target.
  EXPECT_TRUE(exists(dir.file("dangling")));
  EXPECT_FALSE(exists(dir.file("missing")));
  EXPECT_FALSE(exists(dir.file("missing/child")));
  // A path that runs through a regular file is reported as missing rather than raising.
  EXPECT_FALSE(exists(file + "/child"));

  ::chmod(dir.path().c_str(), 0755);
  // The parent is opened to others so the child without root can reach closed, and closed gets
  // mode 0 so that looking inside it is refused; under root the chmod is skipped.
  ASSERT_EQ(::mkdir(dir.file("closed").c_str(), 0700), 0);
  if (::geteuid() != 0) {
    ::chmod(dir.file("closed").c_str(), 0);
  }
  // The child returns 0 for accessDenied, 2 when it cannot drop root, 3 for any other code and 1
  // when exists did not throw, so the one check below tells the cases apart.
  const int result = test::runInChild([&] {
    if (!test::dropRoot()) {
      return 2;
    }
    try {
      exists(dir.file("closed/x"));
    } catch (const FsError& e) {
      return e.code() == winerr::accessDenied ? 0 : 3;
    }
    return 1;
  });
  EXPECT_EQ(result, 0);
}

TEST(FileSystem, MakeDirectories) {
  const test::TempDir dir;
  // An existing directory raises FileExistsError with alreadyExists, while a missing parent raises
  // NoSuchFileError with pathNotFound.
  try {
    makeDirectory(dir.path());
    ADD_FAILURE() << "existing directory made";
  } catch (const FileExistsError& e) {
    EXPECT_EQ(e.code(), winerr::alreadyExists);
  }
  try {
    makeDirectory(dir.file("a/b"));
    ADD_FAILURE() << "made without parent";
  } catch (const NoSuchFileError& e) {
    EXPECT_EQ(e.code(), winerr::pathNotFound);
  }
  ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0755), 0);
  // The trailing slash is accepted, and each missing level below a is made.
  makeDirectories(dir.file("a/b/c/"));
  EXPECT_TRUE(isDirectory(getFileInfo(dir.file("a/b/c"))));
  // makeDirectories refuses a path whose every level already exists, whereas
  // createDirectoryIfMissing returns false in that case.
  EXPECT_THROW(makeDirectories(dir.file("a/b")), FileExistsError);

  EXPECT_TRUE(createDirectoryIfMissing(dir.file("x/y")));
  EXPECT_FALSE(createDirectoryIfMissing(dir.file("x/y")));
  dir.write("plain", "");
  // createDirectoryIfMissing forgives only an existing directory; a plain file under that name
  // still raises.
  EXPECT_THROW(createDirectoryIfMissing(dir.file("plain")), FileExistsError);
  EXPECT_TRUE(isDirectoryEmpty(dir.file("x/y")));
  EXPECT_FALSE(isDirectoryEmpty(dir.file("x")));
}

TEST(FileSystem, ListDirectory) {
  const test::TempDir dir;
  for (const char* name : {"b.txt", "a.txt", "c.log"}) {
    dir.write(name, "");
  }
  const std::string d = dir.path();
  // The true argument adds the . and .. entries. Results come back sorted by name, with the
  // directory prefix kept as it was given.
  EXPECT_EQ(listDirectory(d + "/*", true), (Names{d + "/.", d + "/..", d + "/a.txt", d + "/b.txt", d + "/c.log"}));
  EXPECT_EQ(listDirectory(d + "/*.txt", true), (Names{d + "/a.txt", d + "/b.txt"}));
  EXPECT_EQ(listDirectory(d + "/?.log"), (Names{d + "/c.log"}));
  // No match gives an empty list, but a missing directory in the pattern raises.
  EXPECT_EQ(listDirectory(d + "/*.none"), Names{});
  EXPECT_THROW(listDirectory(d + "/missing/*"), NoSuchFileError);

  const std::string cwd = currentDirectory();
  setCurrentDirectory(d);
  // A relative pattern yields relative names.
  EXPECT_EQ(listDirectory("*.txt", true), (Names{"a.txt", "b.txt"}));
  setCurrentDirectory(cwd);
  EXPECT_THROW(setCurrentDirectory(dir.file("missing")), NoSuchFileError);
}

// The patterns are those of the system's file search, as for OsFindFirstFile: '*' and '?'
// are the only wildcards, case does not count and "*.*" matches every name.
TEST(FileSystem, ListDirectoryMatchesAsTheFileSearch) {
  const test::TempDir dir;
  for (const char* name : {"d[1].TXT", "d1.txt", "noext"}) {
    dir.write(name, "");
  }
  const std::string d = dir.path();
  // Brackets are literal and case is ignored, so d[1].txt matches d[1].TXT and not d1.txt.
  EXPECT_EQ(listDirectory(d + "/d[1].txt"), (Names{d + "/d[1].TXT"}));
  // The first ? takes d, the brackets match themselves, and the ? between them takes 1; d1.txt
  // fails because its second character is not [.
  EXPECT_EQ(listDirectory(d + "/?[?]*"), (Names{d + "/d[1].TXT"}));
  // *.* also matches noext, and d1.txt sorts before d[1].TXT because 1 comes before [.
  EXPECT_EQ(listDirectory(d + "/*.*", true),
            (Names{d + "/.", d + "/..", d + "/d1.txt", d + "/d[1].TXT", d + "/noext"}));
}

TEST(FileSystem, DirIteration) {
  const test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  dir.write("sub/inner", "12345");
  dir.write("file", "");

  Dir iterator;
  // Calling next before open, or entryInfo before the first next, raises UsageError.
  EXPECT_THROW(iterator.next(), UsageError);
  iterator.open(dir.path());
  EXPECT_THROW(iterator.entryInfo(), UsageError);
  Names names;
  Dir sub;
  while (iterator.next()) {
    names.push_back(iterator.name());
    if (iterator.name() == "sub") {
      EXPECT_EQ(fileKind(iterator.entryInfo()), 3);
      // fileKind gives 3 for a directory. openSubdirectory opens the current entry into sub, and
      // sub stays usable after the parent iterator closes.
      iterator.openSubdirectory(sub);
    }
  }
  // Entry order is not fixed, so the names are sorted; . and .. do not appear in the iteration.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names{"file", "sub"}));
  ASSERT_TRUE(sub.next());
  EXPECT_EQ(sub.name(), "inner");
  EXPECT_EQ(sub.entryInfo().size(), 5u);
  EXPECT_FALSE(sub.next());
  iterator.close();
  EXPECT_FALSE(iterator.isOpen());
  // A closed iterator has no current entry to open.
  EXPECT_THROW(iterator.openSubdirectory(sub), UsageError);
  EXPECT_THROW(iterator.open(dir.file("missing")), NoSuchFileError);
}

TEST(FileSystem, RemoveLeavesWhatLinksPointTo) {
  const test::TempDir outside;
  const std::string precious = outside.write("precious", "keep");
  const test::TempDir dir;
  const std::string tree = dir.file("tree");
  makeDirectories(tree + "/a/b");
  dir.write("tree/a/b/file", "x");
  // outward and fileLink lead out of the tree to a directory and a file; removeTree must delete
  // the links themselves and leave outside untouched.
  ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/a/outward").c_str()), 0);
  ASSERT_EQ(::symlink(precious.c_str(), (tree + "/fileLink").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("topLink").c_str()), 0);

  // removeTree refuses a link as its root, but links inside the tree are removed as links.
  EXPECT_THROW(removeTree(dir.file("topLink")), IsASymlinkError);
  removeTree(tree + "/");
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(test::TempDir::read(precious), "keep");

  // remove on a link to a directory deletes only the link.
  fs::remove(dir.file("topLink"));
  EXPECT_TRUE(exists(precious)) << "remove must take the link, not its target";
  // removeIfExists returns false for a missing path, and true after it removes a file or an empty
  // directory.
  EXPECT_FALSE(removeIfExists(dir.file("topLink")));
  EXPECT_TRUE(removeIfExists(dir.write("f", "")));
  ASSERT_EQ(::mkdir(dir.file("empty").c_str(), 0755), 0);
  EXPECT_TRUE(removeIfExists(dir.file("empty")));
  EXPECT_THROW(removeTree(dir.file("missing")), NoSuchFileError);
}

TEST(FileSystem, MoveWithinADevice) {
  const test::TempDir dir;
  const std::string from = dir.write("from", "new");
  const std::string to = dir.write("to", "old");
  try {
    // Without replaceExisting the move fails. The RuntimeError names both paths and carries as its
    // cause an FsError with alreadyExists, and the target keeps its content.
    fs::move(from, to);
    ADD_FAILURE() << "replaced without the flag";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "Error while moving " + from + " -> " + to);
    ASSERT_NE(dynamic_cast<const FsError*>(e.cause()), nullptr);
    EXPECT_EQ(static_cast<const FsError*>(e.cause())->code(), winerr::alreadyExists);
  }
  EXPECT_EQ(test::TempDir::read(to), "old");
  fs::move(from, to, replaceExisting);
  EXPECT_EQ(test::TempDir::read(to), "new");
  EXPECT_FALSE(exists(from));
  moveFile(to, dir.file("moved"));
  EXPECT_EQ(test::TempDir::read(dir.file("moved")), "new");
  EXPECT_THROW(moveFile(dir.file("missing"), dir.file("x")), NoSuchFileError);
}

TEST(FileSystem, WriteNewFileNeverReplaces) {
  const test::TempDir dir;
  const std::string path = dir.file("new");
  writeNewFile(path, "first", 5);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  try {
    // A second write to the same path is refused with 183 in the cause, the same code the errno
    // table gives EEXIST for a directory. The first content stays, and the listing shows that no
    // other file was left.
    writeNewFile(path, "second", 6);
    ADD_FAILURE() << "an existing file was replaced";
  } catch (const Exception& e) {
    const auto* cause = dynamic_cast<const FsError*>(e.cause());
    ASSERT_NE(cause, nullptr) << e.what();
    EXPECT_EQ(cause->code(), 183u);
  }
  EXPECT_EQ(test::TempDir::read(path), "first");
  EXPECT_EQ(listDirectory(dir.file("*"), true), (Names{dir.file("."), dir.file(".."), path}));
}

TEST(FileSystem, ReplaceFileKeepsTheModeAndLeavesNothingBehind) {
  const test::TempDir dir;
  const std::string fresh = dir.file("fresh");
  // A file that did not exist is made with mode 0600, while replacing an existing file keeps its
  // mode, here 0644.
  replaceFile(fresh, "abc", 3);
  const std::string shared = dir.write("shared", "old");
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  replaceFile(shared, "new", 3);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(test::TempDir::read(shared), "new");

  // A directory in the way: the rename fails and the new file goes again.
  dir.makeDir("blocked");
  dir.write("blocked/inside", "");
  // Exception is the common base, so any failure type passes; the listing after it is what shows
  // the cleanup.
  EXPECT_THROW(replaceFile(dir.file("blocked"), "x", 1), Exception);
  EXPECT_EQ(listDirectory(dir.file("*"), true),
            (Names{dir.file("."), dir.file(".."), dir.file("blocked"), fresh, shared}));
}

TEST(FileSystem, ReplaceFileThroughSymbolicLinksReplacesTheirTarget) {
  const test::TempDir dir;
  dir.makeDir("real");
  const std::string target = dir.write("real/conf", "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  struct Case {
    const char* name;
    std::string link;
    std::string pointsTo;
  };
  const Case cases[] = {
      {"relative link", dir.file("relative"), "real/conf"},
      {"absolute link", dir.file("absolute"), target},
      {"link to a link", dir.file("chained"), "relative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each link is made before the write through it. The link text stays as written, and the final
    // target gets the content and keeps 0640, so the write lands on the resolved path even through
    // a relative or chained link.
    makeSymlink(c.pointsTo, c.link);
    const std::string content = std::string("new through ") + c.name;
    replaceFile(c.link, content.data(), content.size());
    EXPECT_EQ(readLink(c.link), c.pointsTo);
    EXPECT_EQ(test::TempDir::read(target), content);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  // A dangling link gets its target made; a loop of links is refused.
  makeSymlink("real/made", dir.file("dangling"));
  replaceFile(dir.file("dangling"), "made", 4);
  EXPECT_EQ(test::TempDir::read(dir.file("real/made")), "made");
  makeSymlink("loop", dir.file("loop"));
  EXPECT_THROW(replaceFile(dir.file("loop"), "x", 1), Exception);
}

TEST(FileSystem, MoveAcrossDevices) {
  const test::TempDir dir;
  const auto other = onOtherDevice(dir);
  if (!other) {
    GTEST_SKIP() << "no second file system to move to";
  }
  const std::string secret = dir.write("secret", std::string(3000, 's'));
  ::chmod(secret.c_str(), 0600);
  // fs::move refuses to cross devices with NotSameDeviceError, whereas moveFile copies the data
  // across.
  EXPECT_THROW(fs::move(secret, other->file("secret")), NotSameDeviceError);

  other->write("taken", "old");
  // An existing target stops moveFile before anything is copied: the target keeps its content and
  // the source is kept.
  EXPECT_THROW(moveFile(secret, other->file("taken")), FileExistsError);
  EXPECT_EQ(test::TempDir::read(other->file("taken")), "old");
  EXPECT_TRUE(exists(secret));

  char buffer[7];
  // The caller's 7-byte buffer is used for the copy, so 3000 bytes take many passes through it;
  // the mode check below shows the permissions are carried over too.
  moveFile(secret, other->file("secret"), 0, buffer, sizeof buffer);
  EXPECT_FALSE(exists(secret));
  EXPECT_EQ(test::TempDir::read(other->file("secret")), std::string(3000, 's'));
  struct stat st {};
  ::stat(other->file("secret").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a moved file keeps its permissions";

  // A source that opens but cannot be read: the partial copy must go.
  EXPECT_THROW(moveFile("/proc/self/mem", other->file("mem")), OsError);
  EXPECT_FALSE(exists(other->file("mem")));
}

TEST(Copier, BuffersAndBorrowedFiles) {
  const test::TempDir dir;
  Copier copier;
  try {
    // A buffer of size 0 is refused even though the pointer is valid.
    copier.setBuffer(&copier, 0);
    ADD_FAILURE() << "accepted a buffer without size";
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "Usage error: bad buffer passed to Copier instance");
  }
  const std::string content(1000, 'c');
  const std::string source = dir.write("source", content);
  char small[3];
  // The 3-byte buffer copies the 1000 bytes in chunks, and the copy is refused while the target
  // exists until replaceExisting is set on the copier.
  copier.setBuffer(small, sizeof small);
  copier.copyFile(source, dir.file("copy"));
  EXPECT_EQ(test::TempDir::read(dir.file("copy")), content);
  EXPECT_THROW(copier.copyFile(source, dir.file("copy")), FileExistsError);
  copier.setFlag(replaceExisting, true);
  // A shorter source leaves the copy at its own length, so none of the old 1000 bytes remain.
  copier.copyFile(dir.write("short", "ab"), dir.file("copy"));
  EXPECT_EQ(test::TempDir::read(dir.file("copy")), "ab");

  StreamFile in(source, OpenMode::read);
  in.seek(500, seekBegin);
  StreamFile out(dir.write("target", std::string(2000, 't')), OpenMode::readWrite);
  Copier borrowing;
  // copy works on files the caller opened, and it leaves both of them open.
  borrowing.copy(in, out);
  EXPECT_TRUE(in.isOpen());
  EXPECT_TRUE(out.isOpen());
  EXPECT_EQ(test::TempDir::read(dir.file("target")), content) << "copied from the start, cut to its length";
}

TEST(FileSystem, TempDirectoriesAndInfo) {
  const test::TempDir dir;
  std::string first = dir.file("work-");
  std::string second = first;
  // makeTempDirectory fills in the name passed by reference; two calls with the same prefix give
  // different directories, and both names start with that prefix.
  makeTempDirectory(first);
  makeTempDirectory(second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.rfind(dir.file("work-"), 0), 0u);
  const FileInfo info = getFileInfo(first);
  EXPECT_EQ(fileKind(info), 3);
  EXPECT_EQ(::access(first.c_str(), W_OK), 0);

  // fileKind gives 2 for a character device such as /dev/null and 0 for a regular file, besides 3
  // for a directory.
  EXPECT_EQ(fileKind(getFileInfo("/dev/null")), 2);
  const FileInfo plain = getFileInfo(dir.write("f", "12345"));
  EXPECT_EQ(fileKind(plain), 0);
  EXPECT_EQ(plain.size(), 5u);
  EXPECT_EQ(plain.numberOfLinks, 1u);
  File open(dir.file("f"), OpenMode::read);
  // Info from an open file carries the same index and volume serial as info from its path, so
  // these fields identify the file either way.
  const FileInfo same = getFileInfo(open);
  EXPECT_EQ(same.fileIndexLow, plain.fileIndexLow);
  EXPECT_EQ(same.volumeSerialNumber, plain.volumeSerialNumber);
  EXPECT_GT(plain.lastWriteTime, 116444736000000000u) << "times count from 1601";

  ASSERT_EQ(::symlink("f", dir.file("link").c_str()), 0);
  EXPECT_EQ(readLink(dir.file("link")), "f");
  // makeSymlink takes the target first, as symlink does, and readLink returns the stored text even
  // when that target does not exist.
  makeSymlink("target", dir.file("link2"));
  EXPECT_EQ(readLink(dir.file("link2")), "target");
}

TEST(Environment, Variables) {
  std::string value = "stale";
  // A failed getEnv empties the out value and sets the last error to envVarNotFound.
  EXPECT_FALSE(getEnv("QEL_TEST_UNSET_VARIABLE", value));
  EXPECT_EQ(value, "");
  EXPECT_EQ(lastError(), winerr::envVarNotFound);
  setEnv("QEL_TEST_VARIABLE", "v=1");
  EXPECT_TRUE(getEnv("QEL_TEST_VARIABLE", value));
  EXPECT_EQ(value, "v=1");
  const EnvironmentBlock block;
  // EnvironmentBlock holds name=value entries, and a value may itself contain '='.
  EXPECT_NE(std::find(block.entries().begin(), block.entries().end(), "QEL_TEST_VARIABLE=v=1"), block.entries().end());
  unsetEnv("QEL_TEST_VARIABLE");
  EXPECT_FALSE(getEnv("QEL_TEST_VARIABLE", value));
  try {
    // Only names are refused for containing '='; the value set earlier held one without error.
    setEnv("A=B", "x");
    ADD_FAILURE() << "accepted a name with '='";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), winerr::invalidParameter);
  }
}

}  // namespace
}  // namespace qel::fs
