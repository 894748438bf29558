/*
 * Checks the named shared-memory helpers. A block is created or opened by name, optionally backed
 * by a file, and mapped into the view of an OsSharedMemory. The tests show that it is unlinked
 * from /dev/shm by its last closer. Children started with runInChild show that the mapping is seen
 * by other processes. They also show that memory left by a process that ended without closing is
 * not attachable and is recreated zeroed. Further tests cover the mode chosen by flags, flushing
 * to a backing file, and argument checks reported through the struct's lastError field.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pal/WinError.h"
#include "support/RunInChild.h"
#include "support/TempDir.h"
#include "util/OsSharedMemory.h"
#include "util/OsSync.h"

namespace {

constexpr unsigned memorySize = 5408;

// The process id keeps names apart between parallel test processes, and the counter keeps them
// apart between tests.
std::string uniqueName() {
  static int counter = 0;
  return "qel-test-shm-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// Named memory is expected to appear as an entry under /dev/shm.
bool named(const std::string& name) { return ::access(("/dev/shm/" + name).c_str(), F_OK) == 0; }

// Freshly created memory must read as zero over its whole size.
bool allZero(const OsSharedMemory& shm) {
  const auto* bytes = static_cast<const unsigned char*>(shm.view);
  for (unsigned i = 0; i < shm.size; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

TEST(OsSharedMemory, ChildSeesTheSameMemoryAndTheLastCloserRemovesIt) {
  const std::string name = uniqueName();
  OsSharedMemory shm;
  // On failure the struct's lastError is printed with the assertion.
  ASSERT_EQ(OsOpenSharedMemory(&shm, memorySize, "", name.c_str(), 0), 1) << shm.lastError;
  EXPECT_EQ(shm.created, 1);
  EXPECT_FALSE(shm.file.valid());
  EXPECT_EQ(shm.size, memorySize);
  ASSERT_NE(shm.view, nullptr);
  EXPECT_TRUE(allZero(shm));
  std::strcpy(static_cast<char*>(shm.view), "from parent");

  // Each failing step returns its own code, so a nonzero child result tells which step went wrong.
  const int child = qel::test::runInChild([&] {
    OsSharedMemory mine;
    // The child must open the parent's block, not make a new one, so created must be 0.
    if (OsOpenSharedMemory(&mine, memorySize, nullptr, name.c_str(), 0) != 1 || mine.created != 0) {
      return 1;
    }
    char* bytes = static_cast<char*>(mine.view);
    if (std::strcmp(bytes, "from parent") != 0) {
      return 2;
    }
    std::strcpy(bytes + 100, "from child");
    return OsCloseSharedMemory(&mine) == 1 ? 0 : 3;
  });
  EXPECT_EQ(child, 0);
  EXPECT_STREQ(static_cast<char*>(shm.view) + 100, "from child");
  // The child's close must not unlink the name while the parent still has the block open.
  EXPECT_TRUE(named(name)) << "the child removed memory the parent still holds";

  OsSharedMemory attached;
  // Attaching joins an existing block only. Once the block is removed, the attach below fails with
  // fileNotFound.
  ASSERT_EQ(OsAttachSharedMemory(&attached, memorySize, name.c_str()), 1);
  EXPECT_STREQ(static_cast<char*>(attached.view) + 100, "from child");
  EXPECT_EQ(OsCloseSharedMemory(&attached), 1);
  EXPECT_TRUE(named(name));

  EXPECT_EQ(OsCloseSharedMemory(&shm), 1);
  // The parent is the last closer, so the name disappears and the view is reset to null.
  EXPECT_FALSE(named(name));
  EXPECT_EQ(shm.view, nullptr);
  EXPECT_EQ(OsAttachSharedMemory(&attached, memorySize, name.c_str()), 0);
  EXPECT_EQ(attached.lastError, qel::winerr::fileNotFound);
}

TEST(OsSharedMemory, MemoryLeftByAnEndedProcessIsMadeAfresh) {
  const std::string name = uniqueName();
  const int child = qel::test::runInChild([&] {
    OsSharedMemory mine;
    if (OsOpenSharedMemory(&mine, memorySize, nullptr, name.c_str(), 0) != 1) {
      return 1;
    }
    std::memset(mine.view, 0x5A, memorySize);
    // The /dev/shm entry stays behind, filled with 0x5A, without any process holding it.
    return 0;  // ends without closing
  });
  ASSERT_EQ(child, 0);
  ASSERT_TRUE(named(name));

  OsSharedMemory attached;
  // An attach refuses a block that no living process holds.
  EXPECT_EQ(OsAttachSharedMemory(&attached, memorySize, name.c_str()), 0);  // nobody holds it
  OsSharedMemory shm;
  ASSERT_EQ(OsOpenSharedMemory(&shm, memorySize, nullptr, name.c_str(), 0), 1);
  EXPECT_EQ(shm.created, 1);
  // The open recreates the block, so the child's 0x5A bytes are gone.
  EXPECT_TRUE(allZero(shm));
  OsCloseSharedMemory(&shm);
  EXPECT_FALSE(named(name));
}

TEST(OsSharedMemory, ModeFollowsTheFlags) {
  const std::string name = uniqueName();
  OsSharedMemory shm;
  ASSERT_EQ(OsOpenSharedMemory(&shm, 64, nullptr, name.c_str(), 0), 1);
  struct stat st {};
  // The mapping member holds a descriptor whose mode bits reveal the permissions: 0600 without
  // flags and 0666 with OS_FLAG_DEFAULT_SECURITY.
  ASSERT_EQ(::fstat(shm.mapping.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  OsCloseSharedMemory(&shm);

  ASSERT_EQ(OsOpenSharedMemory(&shm, 64, nullptr, name.c_str(), OS_FLAG_DEFAULT_SECURITY), 1);
  ASSERT_EQ(::fstat(shm.mapping.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);  // every authenticated user
  OsCloseSharedMemory(&shm);
}

TEST(OsSharedMemory, BackingFileKeepsTheContent) {
  const qel::test::TempDir dir;
  const std::string file = dir.file("readers.bin");
  const std::string name = uniqueName();
  OsSharedMemory shm;
  ASSERT_EQ(OsOpenSharedMemory(&shm, 4096, file.c_str(), name.c_str(), 0), 1);
  EXPECT_EQ(shm.created, 1);
  EXPECT_TRUE(shm.file.valid());
  std::strcpy(static_cast<char*>(shm.view), "kept");
  // The flushed range starts one byte into the view and covers 3 bytes, so an address that is not
  // aligned is accepted.
  EXPECT_EQ(OsFlushSharedMemory(&shm, static_cast<char*>(shm.view) + 1, 3), 1);
  EXPECT_EQ(OsCloseSharedMemory(&shm), 1);

  ASSERT_EQ(OsOpenSharedMemory(&shm, 4096, file.c_str(), name.c_str(), 0), 1);
  // Reopening with the backing file does not count as a creation, and the view starts with the
  // file's content.
  EXPECT_EQ(shm.created, 0);
  EXPECT_STREQ(static_cast<char*>(shm.view), "kept");
  EXPECT_EQ(OsCloseSharedMemory(&shm), 1);
  EXPECT_EQ(qel::test::TempDir::read(file).substr(0, 4), "kept");
}

TEST(OsSharedMemory, BadArgumentsFail) {
  OsSharedMemory shm;
  EXPECT_EQ(OsOpenSharedMemory(nullptr, 64, nullptr, "x", 0), 0);
  // A size of 0 is refused as invalidParameter. A name with a slash is refused as invalidName.
  EXPECT_EQ(OsOpenSharedMemory(&shm, 0, nullptr, uniqueName().c_str(), 0), 0);
  EXPECT_EQ(shm.lastError, qel::winerr::invalidParameter);
  EXPECT_EQ(OsOpenSharedMemory(&shm, 64, nullptr, "a/b", 0), 0);
  EXPECT_EQ(shm.lastError, qel::winerr::invalidName);
  EXPECT_EQ(OsOpenSharedMemory(&shm, 64, nullptr, "", 0), 0);
  EXPECT_EQ(OsCloseSharedMemory(nullptr), 0);

  // Memory that another user made smaller than asked for is refused, and stays.
  const std::string name = uniqueName();
  OsSharedMemory small;
  ASSERT_EQ(OsOpenSharedMemory(&small, 64, nullptr, name.c_str(), 0), 1);
  // The existing block has 64 bytes, so both an open and an attach asking for 128 fail. Neither
  // removes the name.
  EXPECT_EQ(OsOpenSharedMemory(&shm, 128, nullptr, name.c_str(), 0), 0);
  EXPECT_EQ(shm.lastError, qel::winerr::invalidParameter);
  EXPECT_EQ(OsAttachSharedMemory(&shm, 128, name.c_str()), 0);
  EXPECT_TRUE(named(name));
  EXPECT_EQ(OsCloseSharedMemory(&small), 1);
  EXPECT_FALSE(named(name));
}

}  // namespace
