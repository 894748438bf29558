/*
 * Keeps the list as head_ and tail_ pointers plus each element's next_ and prev_ links. append,
 * remove and clear rewire those links. The owning_ flag, set at construction or cleared by disown,
 * decides whether remove and the destructor delete elements.
 */
#include "util/DoubleLinkedList.h"

void DoubleLinkedListElement::print(int /*maxDepth*/, int /*depth*/) {}

DoubleLinkedList::~DoubleLinkedList() { clear(owning_); }

void DoubleLinkedList::clear(bool deleteElements) {
  // Deletion walks from head_ and reads next_ before freeing each element; without deletion only
  // the list's ends are forgotten.
  if (deleteElements) {
    while (head_ != nullptr) {
      DoubleLinkedListElement* element = head_;
      head_ = head_->next_;
      delete element;
    }
  }
  head_ = nullptr;
  tail_ = nullptr;
}

DoubleLinkedListElement* DoubleLinkedList::append(DoubleLinkedListElement* element) {
  DoubleLinkedListElement* previousTail = tail_;
  element->next_ = nullptr;
  element->prev_ = previousTail;
  if (previousTail == nullptr) {
    head_ = element;
  } else {
    previousTail->next_ = element;
  }
  tail_ = element;
  // Appending A to an empty list returns A; appending B next also returns A.
  return previousTail != nullptr ? previousTail : element;
}

bool DoubleLinkedList::contains(const DoubleLinkedListElement* element) const {
  for (const DoubleLinkedListElement* current = head_; current != nullptr; current = current->next_) {
    if (current == element) {
      return true;
    }
  }
  return false;
}

// remove first walks the whole list, so its cost grows with the list's length.
void DoubleLinkedList::remove(DoubleLinkedListElement* element) {
  // Unlinking a stranger would rewire another list's neighbours (or freed memory).
  if (element == nullptr || !contains(element)) {
    return;
  }
  (element->prev_ == nullptr ? head_ : element->prev_->next_) = element->next_;
  (element->next_ == nullptr ? tail_ : element->next_->prev_) = element->prev_;
  element->next_ = nullptr;
  element->prev_ = nullptr;
  if (owning_) {
    delete element;
  }
}

void DoubleLinkedList::print(int maxDepth, int depth) {
  for (DoubleLinkedListElement* element = head_; element != nullptr; element = element->next_) {
    element->print(maxDepth, depth + 1);
  }
}
