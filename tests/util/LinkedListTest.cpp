/*
 * Tests the singly linked LinkedList, the DoubleLinkedList and StringArray. Tracked adds logging
 * to an element base class: it records its destruction and each print call in a shared Log, so the
 * tests can see which elements a list deletes and at what depth it prints them. walk follows next
 * links from first and walkBack follows prev links from last, so each link direction is checked by
 * itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/DoubleLinkedList.h"
#include "util/LinkedList.h"
#include "util/StringArray.h"

namespace {

// Elements that note their destruction and their prints.
struct Log {
  std::vector<std::string> deaths;
  std::vector<std::string> prints;
};

// override needs print and the destructor to be virtual in Base, and the list deletes elements
// through that virtual destructor.
template <class Base>
struct Tracked : Base {
  Tracked(Log& log, std::string name) : log(log), name(std::move(name)) {}
  ~Tracked() override { log.deaths.push_back(name); }
  void print(int, int depth) override { log.prints.push_back(name + "@" + std::to_string(depth)); }
  Log& log;
  std::string name;
};
using Element = Tracked<LinkedListElement>;
using DoubleElement = Tracked<DoubleLinkedListElement>;

std::vector<const LinkedListElement*> walk(const LinkedList& list) {
  std::vector<const LinkedListElement*> order;
  for (const LinkedListElement* e = list.first(); e != nullptr; e = e->next()) {
    order.push_back(e);
  }
  return order;
}

std::vector<const DoubleLinkedListElement*> walkBack(const DoubleLinkedList& list) {
  std::vector<const DoubleLinkedListElement*> order;
  for (const DoubleLinkedListElement* e = list.last(); e != nullptr; e = e->prev()) {
    // Inserting at the front turns the backward walk into forward order, so it compares directly
    // with the expected vectors.
    order.insert(order.begin(), e);
  }
  return order;
}

TEST(LinkedList, AppendRemoveAndOwnership) {
  Log log;
  {
    LinkedList list;
    auto* a = new Element(log, "a");
    auto* b = new Element(log, "b");
    auto* c = new Element(log, "c");
    EXPECT_EQ(list.append(a), a);
    list.append(b);
    list.append(c);
    // Printed at depth 1, the list prints its elements at depth 2.
    list.print(0, 1);
    EXPECT_EQ(log.prints, (std::vector<std::string>{"a@2", "b@2", "c@2"}));

    Element stranger(log, "stranger");
    // A non-member is not found: remove returns nullptr and the list stays as it was.
    EXPECT_EQ(list.remove(&stranger), nullptr);
    EXPECT_EQ(walk(list), (std::vector<const LinkedListElement*>{a, b, c}));

    // remove returns the element that followed the removed one and does not delete it, so the test
    // deletes a and c itself.
    EXPECT_EQ(list.remove(c), nullptr);  // the last: nothing follows
    EXPECT_EQ(list.last(), b);
    EXPECT_EQ(list.remove(a), b);
    EXPECT_EQ(list.first(), b);
    delete a;
    delete c;
    EXPECT_EQ(list.remove(b), nullptr);
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_EQ(list.last(), nullptr);
    // b is appended again so that the list's destructor deletes it; stranger, declared after the
    // list, dies first.
    list.append(b);
    log.deaths.clear();
  }
  EXPECT_EQ(log.deaths, (std::vector<std::string>{"stranger", "b"}));

  log.deaths.clear();
  Element kept(log, "kept");
  {
    LinkedList list;
    list.append(&kept);
    // After disown the list's destructor deletes nothing, which matters for an element on the
    // stack.
    list.disown();
  }
  EXPECT_TRUE(log.deaths.empty());
}

TEST(DoubleLinkedList, LinksBothWaysAndRemovesOnlyMembers) {
  Log log;
  DoubleLinkedList list;
  auto* a = new DoubleElement(log, "a");
  auto* b = new DoubleElement(log, "b");
  auto* c = new DoubleElement(log, "c");
  // append returns the previous last element, or the element itself when the list was empty.
  EXPECT_EQ(list.append(a), a);  // empty list: the element itself
  EXPECT_EQ(list.append(b), a);
  EXPECT_EQ(list.append(c), b);
  EXPECT_EQ(walkBack(list), (std::vector<const DoubleLinkedListElement*>{a, b, c}));

  DoubleLinkedList other;
  auto* foreign = new DoubleElement(log, "foreign");
  other.append(foreign);
  list.remove(foreign);  // not a member: both lists stay as they are
  EXPECT_EQ(other.first(), foreign);
  EXPECT_EQ(list.last(), c);

  // Unlike LinkedList::remove, this remove deletes an owned element.
  list.remove(b);  // owned: deleted
  EXPECT_EQ(log.deaths, (std::vector<std::string>{"b"}));
  EXPECT_EQ(walkBack(list), (std::vector<const DoubleLinkedListElement*>{a, c}));
  EXPECT_EQ(a->next(), c);
  list.remove(a);
  EXPECT_EQ(list.first(), c);
  EXPECT_EQ(c->prev(), nullptr);

  list.disown();
  // clear(true) deletes a and then c, in list order.
  list.clear(true);  // deletes even when disowned
  EXPECT_EQ(log.deaths, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(list.first(), nullptr);

  // clear(false) only forgets the elements; foreign is deleted by the test.
  other.clear(false);  // forgets only
  EXPECT_EQ(other.first(), nullptr);
  EXPECT_EQ(log.deaths.size(), 3u);
  delete foreign;
}

TEST(StringArray, GrowsKeepsOrderAndSkipsDuplicates) {
  StringArray array;
  for (int i = 0; i < 25; ++i) {
    // add returns 1 for each string; 25 strings also check that order holds beyond any initial
    // capacity.
    ASSERT_EQ(array.add(("text" + std::to_string(i)).c_str()), 1);
  }
  for (unsigned i = 0; i < 25; ++i) {
    EXPECT_STREQ(array.get(i), ("text" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(array.get(25), nullptr);
  // addUnique returns 1 for a duplicate but does not add it; the comparison is case-sensitive, so
  // "TEXT3" is added.
  EXPECT_EQ(array.addUnique("text3"), 1);
  EXPECT_EQ(array.count(), 25u);
  EXPECT_EQ(array.addUnique("TEXT3"), 1);
  EXPECT_EQ(array.count(), 26u);
  // A null string is refused with 0.
  EXPECT_EQ(array.add(nullptr), 0);

  StringArray two;
  two.add("x");
  two.add("y");
  testing::internal::CaptureStdout();
  // print writes the prefix, the string and a newline for each entry to stdout.
  two.print("- ");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "- x\n- y\n");
}

}  // namespace
