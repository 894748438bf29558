/*
 * Tests the pointer-list templates: List, a growing array of item pointers with index access,
 * iteration and pop; SortList, which keeps the items in the order of a comparison function; and
 * ProtectedList and ProtectedSortList, whose Locked methods take the list's own lock. The lists
 * hold pointers they do not delete, except when clearAndDelete or clearAndFree is called. Number's
 * key drives the comparisons, and its tag tells apart items with equal keys.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/List.h"
#include "util/ProtectedList.h"
#include "util/ProtectedSortList.h"
#include "util/SortList.h"

namespace {

using namespace std::chrono_literals;

struct Number {
  int key;
  int tag = 0;
};

// Comparators get pointers to the stored pointers and return negative, zero or positive; the
// difference of the small keys used here cannot overflow.
int byKey(Number* const* a, Number* const* b) { return (*a)->key - (*b)->key; }
int byKeyDescending(Number* const* a, Number* const* b) { return (*b)->key - (*a)->key; }

std::vector<Number*> contents(const List<Number>& list) {
  std::vector<Number*> items;
  for (unsigned i = 0; i < list.count(); ++i) {
    items.push_back(list.get(i));
  }
  return items;
}

TEST(List, GrowthAndPositions) {
  std::vector<Number> numbers(45);
  List<Number> list;
  EXPECT_EQ(list.capacity(), 0u);
  struct Step {
    unsigned countBefore;
    unsigned capacityAfter;
  };
  // The array grows when one more item would fill it: 20 slots, then doubling.
  const Step steps[] = {{0, 20}, {18, 20}, {19, 40}, {38, 40}, {39, 80}};
  unsigned added = 0;
  for (const Step& step : steps) {
    while (added < step.countBefore) {
      ASSERT_EQ(list.add(&numbers[added]), static_cast<int>(added));
      ++added;
    }
    EXPECT_EQ(list.add(&numbers[added]), static_cast<int>(added));
    ++added;
    EXPECT_EQ(list.capacity(), step.capacityAfter) << "after add number " << added;
  }
  EXPECT_EQ(list.count(), 40u);
  EXPECT_EQ(list.get(40), nullptr);
  EXPECT_EQ(list.get(39), &numbers[39]);
  // clear releases the array too, so capacity drops back to 0.
  list.clear();
  EXPECT_EQ(list.count(), 0u);
  EXPECT_EQ(list.capacity(), 0u);
}

TEST(List, InsertRemoveAndIterate) {
  Number a{1}, b{2}, c{3}, d{4}, e{5};
  List<Number> list;
  list.add(&a);
  list.add(&b);
  list.add(&c);
  // insertAt past the end appends but returns the index asked for, 100, although d sits at index
  // 3.
  EXPECT_EQ(list.insertAt(100, &d), 100);  // beyond the end: appended
  EXPECT_EQ(list.insertAt(1, &e), 1);
  EXPECT_EQ(contents(list), (std::vector<Number*>{&a, &e, &b, &c, &d}));

  // An index equal to count is ignored.
  list.removeAt(5);  // = count: nothing
  list.removeAt(0);
  EXPECT_EQ(contents(list), (std::vector<Number*>{&e, &b, &c, &d}));
  // addUnique finds c at index 2 and returns that index without adding.
  EXPECT_EQ(list.addUnique(&c), 2);
  EXPECT_EQ(list.count(), 4u);
  unsigned index = 99;
  EXPECT_TRUE(list.indexOf(&d, &index));
  EXPECT_EQ(index, 3u);
  EXPECT_FALSE(list.indexOf(&a, &index));

  Number* item = nullptr;
  std::vector<Number*> seen;
  // first and next return 1 while they give an item and 0 past the end.
  for (int ok = list.first(&item); ok == 1; ok = list.next(&item)) {
    seen.push_back(item);
  }
  EXPECT_EQ(seen, contents(list));
  EXPECT_EQ(list.next(&item), 0);
  EXPECT_EQ(list.last(&item), 1);
  EXPECT_EQ(item, &d);

  // pop gives the items back in reverse order.
  seen.clear();
  while (list.pop(&item) == 1) {
    seen.push_back(item);
  }
  // pop takes from the end, so the items come back last first.
  EXPECT_EQ(seen, (std::vector<Number*>{&d, &c, &b, &e}));
  EXPECT_EQ(list.first(&item), 0);
  EXPECT_EQ(list.last(&item), 0);
  list.removeAt(0);  // empty: nothing
}

TEST(List, CloneSharesItemsButNotTheArray) {
  Number a{1}, b{2};
  List<Number> list;
  list.add(&a);
  list.add(&b);
  // The clone gets its own array of the same pointers with the same capacity, so removing from it
  // leaves the original as it was.
  const auto copy = list.clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(contents(*copy), contents(list));
  EXPECT_EQ(copy->capacity(), list.capacity());
  copy->removeAt(0);
  EXPECT_EQ(list.count(), 2u);

  // sort reorders the list in place with the given comparator.
  list.sort(byKeyDescending);
  EXPECT_EQ(contents(list), (std::vector<Number*>{&b, &a}));
}

TEST(List, ClearAndDeleteRunsDestructorsAndClearAndFreeFrees) {
  struct Tracked {
    explicit Tracked(int* deaths) : deaths(deaths) {}
    ~Tracked() { ++*deaths; }
    int* deaths;
  };
  int deaths = 0;
  List<Tracked> owned;
  for (int i = 0; i < 3; ++i) {
    owned.add(new Tracked(&deaths));
  }
  // clearAndDelete deletes each item as a Tracked, running three destructors.
  owned.clearAndDelete();
  EXPECT_EQ(deaths, 3);
  EXPECT_EQ(owned.count(), 0u);

  List<> raw;
  raw.add(std::malloc(16));
  raw.add(std::malloc(32));
  // clearAndFree releases each item with free, matching the malloc allocations.
  raw.clearAndFree();  // the leak checker of the sanitizer build sees what is left
  EXPECT_EQ(raw.count(), 0u);
  raw.add(::operator new(8));
  raw.clearAndDelete();
}

TEST(SortList, KeepsOrderAndPutsEqualItemsFirst) {
  Number five{5, 1}, three{3}, secondFive{5, 2}, anotherFive{5, 3}, one{1};
  SortList<Number> list(byKey);
  EXPECT_EQ(list.add(&five), 0);
  EXPECT_EQ(list.add(&three), 0);
  // An item equal to ones already stored goes before them, so the newest equal item comes first.
  EXPECT_EQ(list.add(&secondFive), 1);  // before the first five
  EXPECT_EQ(contents(list), (std::vector<Number*>{&three, &secondFive, &five}));

  // addUnique does not add an equal item and returns the position of the one already stored.
  EXPECT_EQ(list.addUnique(&anotherFive), 1);
  EXPECT_EQ(list.count(), 3u);
  EXPECT_EQ(list.find(&anotherFive), &secondFive);
  EXPECT_EQ(list.find(&one), nullptr);
  unsigned position = 99;
  // Even when nothing is found, findPosition writes the position where the item would go: 0 for
  // the smallest key.
  EXPECT_FALSE(list.findPosition(&one, &position));
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(list.addUnique(&one), 0);

  const auto descending = list.clone(byKeyDescending);
  ASSERT_TRUE(descending);
  // The clone is sorted by its own comparator: the fives come first, secondFive before five, and
  // one comes last.
  EXPECT_EQ(descending->get(0), &secondFive);
  EXPECT_EQ(descending->get(3), &one);
  EXPECT_EQ(list.get(0), &one);  // the original keeps its order
}

TEST(ProtectedList, LockBlocksOtherThreadsOnly) {
  Number a{1}, b{2};
  ProtectedList<Number> list;
  std::atomic<bool> added{false};
  std::thread other;
  {
    // ProtectedList works with std::lock_guard, so it can be locked like a mutex.
    std::lock_guard held(list);
    EXPECT_EQ(list.addLocked(&a), 0);  // recursive for the holder
    other = std::thread([&] {
      list.addLocked(&b);
      added = true;
    });
    // The sleep gives the other thread time to reach addLocked, where it must stay blocked while
    // the guard holds the lock.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(added) << "the other thread got past a held lock";
  }
  other.join();
  EXPECT_TRUE(added);
  EXPECT_EQ(list.count(), 2u);

  // removeLocked returns 1 when it removes the item and 0 when it is absent.
  EXPECT_EQ(list.removeLocked(&a), 1);
  EXPECT_EQ(list.removeLocked(&a), 0);
  Number* item = nullptr;
  EXPECT_EQ(list.popLocked(&item), 1);
  EXPECT_EQ(item, &b);
  EXPECT_EQ(list.popLocked(&item), 0);
}

TEST(ProtectedList, ConcurrentLockedAddsLoseNothing) {
  constexpr int perThread = 500;
  std::vector<Number> numbers(4 * perThread);
  ProtectedSortList<Number> list(byKey);
  std::vector<std::thread> threads;
  // Four threads add keys 0 to 499 each, so each key appears four times; the list must hold all
  // 2000 items in ascending order.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        Number& n = numbers[t * perThread + i];
        n.key = i;
        list.addLocked(&n);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_EQ(list.count(), numbers.size());
  for (unsigned i = 1; i < list.count(); ++i) {
    EXPECT_LE(list.get(i - 1)->key, list.get(i)->key);
  }
}

}  // namespace
