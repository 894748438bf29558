/*
 * Tests NamedEvent, an event shared between processes under a name and backed by a file under
 * /dev/shm. The creator's kind (manual or auto reset) and initial state win over an opener's
 * arguments. The file goes when the last holder closes, and a file left by a process that ended
 * without closing counts as absent and is removed by the next existing-only open. Children run
 * through ForkedChild or runInChild, so the event really crosses processes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "pal/NamedEvent.h"
#include "pal/OsError.h"
#include "pal/UniqueFd.h"
#include "support/Eventually.h"
#include "support/ForkedChild.h"
#include "support/RunInChild.h"

namespace qel {
namespace {

using Open = NamedEvent::Open;

// A name no other test process uses.
std::string uniqueName() {
  // The pid keeps names apart across test processes, and the counter keeps them apart within one.
  static int counter = 0;
  return "qel-test-named-event-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

std::string fileOf(const std::string& name) { return "/dev/shm/event." + name; }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The OsError code the constructor raises, 0 when it makes or opens the event.
WinErrorCode openError(const std::string& name, Open open) {
  // The object is destroyed at once, so an event it creates is closed again straight away.
  try {
    NamedEvent event(name, open, false, false);
    return 0;
  } catch (const OsError& e) {
    return e.code();
  }
}

TEST(NamedEvent, SetInOneProcessWakesTheWaiterInAnother) {
  const std::string goName = uniqueName();
  const std::string readyName = uniqueName();
  NamedEvent go(goName, Open::orCreate, false, false);
  NamedEvent ready(readyName, Open::orCreate, true, false);
  ASSERT_TRUE(go.created());

  test::ForkedChild child([&] {
    NamedEvent mine(goName, Open::existingOnly, true, true);  // kind and state are the creator's
    if (mine.created() || mine.manualReset() || mine.isSet()) {
      return 1;
    }
    NamedEvent(readyName, Open::existingOnly, false, false).set();
    // Exit 1 means the child saw itself as creator or got its own arguments instead of the
    // creator's; 2 means the wait timed out.
    return mine.wait(10000) ? 0 : 2;
  });
  ASSERT_TRUE(ready.wait(10000));
  // go is set only once the child sleeps in wait, so the set wakes a waiter instead of leaving the
  // event set.
  EXPECT_TRUE(test::eventually([&] { return test::ForkedChild::sleeps(child.pid()); })) << "the child does not wait";
  go.set();
  EXPECT_EQ(child.finish(), 0);
  // An auto-reset event is cleared by the wait it releases.
  EXPECT_FALSE(go.isSet()) << "the child's wait took the auto-reset event";
}

TEST(NamedEvent, LivesWhileAProcessHoldsIt) {
  const std::string name = uniqueName();
  {
    auto first = std::make_unique<NamedEvent>(name, Open::orCreate, true, false, 0640);
    struct stat st {};
    ASSERT_EQ(::stat(fileOf(name).c_str(), &st), 0);
    // The fifth argument sets the backing file's mode.
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // whatever the umask
    NamedEvent second(name, Open::existingOnly, false, false);
    EXPECT_FALSE(second.created());
    EXPECT_TRUE(second.manualReset());
    // Dropping the creator while second still holds the event must keep the file.
    first.reset();
    EXPECT_TRUE(exists(fileOf(name))) << "removed while another object holds it";
  }
  EXPECT_FALSE(exists(fileOf(name)));
  EXPECT_EQ(openError(name, Open::existingOnly), winerr::fileNotFound);

  // A process that ends without closing leaves the file, but nobody holds it any more.
  ASSERT_EQ(test::runInChild([&] {
              // new without delete keeps the object until the child exits, so no destructor
              // removes the file.
              new NamedEvent(name, Open::orCreate, true, true);  // never closed
              return 0;
            }),
            0);
  ASSERT_TRUE(exists(fileOf(name)));
  EXPECT_EQ(openError(name, Open::existingOnly), winerr::fileNotFound);
  EXPECT_FALSE(exists(fileOf(name)));
  ASSERT_EQ(test::runInChild([&] {
              new NamedEvent(name, Open::orCreate, true, true);
              return 0;
            }),
            0);
  // Nothing of the dead child's manual-reset, set event carries over to the new one.
  NamedEvent fresh(name, Open::orCreate, false, false);
  EXPECT_TRUE(fresh.created());
  EXPECT_FALSE(fresh.manualReset());
  EXPECT_FALSE(fresh.isSet());
}

TEST(NamedEvent, NamesThatCannotBeUsedRaiseTheirCode) {
  // Another process holds something under the name that is no event.
  const std::string foreign = uniqueName();
  // O_EXCL makes this process the creator; five bytes of content and a shared flock leave the name
  // taken and held.
  UniqueFd held(::shm_open(("/event." + foreign).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::write(held.get(), "12345", 5), 5);
  ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);

  struct Case {
    std::string name;
    Open open;
    WinErrorCode code;
  };
  // Empty names, names with a slash and 300-character names are invalid; orCreate on the held
  // foreign object gives invalidHandle and must not unlink it.
  const Case cases[] = {
      {"", Open::orCreate, winerr::invalidName},
      {"a/b", Open::orCreate, winerr::invalidName},
      {std::string(300, 'n'), Open::orCreate, winerr::invalidName},
      {uniqueName(), Open::existingOnly, winerr::fileNotFound},
      {foreign, Open::orCreate, winerr::invalidHandle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openError(c.name, c.open), c.code);
  }
  EXPECT_TRUE(exists(fileOf(foreign))) << "removed what another process holds";
  ::shm_unlink(("/event." + foreign).c_str());
}

}  // namespace
}  // namespace qel
