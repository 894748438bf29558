/*
 * Implements the intrusive list. append links at the tail in constant time, remove walks from the
 * head to find the element, and an owning list deletes its elements on destruction.
 */
#include "util/LinkedList.h"

void LinkedListElement::print(int /*maxDepth*/, int /*depth*/) {}

// Each element's successor is read before that element is deleted.
LinkedList::~LinkedList() {
  if (owning_) {
    while (head_ != nullptr) {
      LinkedListElement* element = head_;
      head_ = head_->next_;
      delete element;
    }
  }
  tail_ = nullptr;
}

LinkedListElement* LinkedList::append(LinkedListElement* element) {
  element->next_ = nullptr;
  if (tail_ == nullptr) {
    head_ = element;
  } else {
    tail_->next_ = element;
  }
  tail_ = element;
  return element;
}

LinkedListElement* LinkedList::remove(LinkedListElement* element) {
  LinkedListElement* previous = nullptr;
  for (LinkedListElement* current = head_; current != nullptr; previous = current, current = current->next_) {
    if (current != element) {
      continue;
    }
    (previous == nullptr ? head_ : previous->next_) = current->next_;
    if (tail_ == current) {
      tail_ = previous;
    }
    // current->next_ still holds the old successor, since only the predecessor's link changed.
    return current->next_;
  }
  return nullptr;
}

void LinkedList::print(int maxDepth, int depth) {
  for (LinkedListElement* element = head_; element != nullptr; element = element->next_) {
    element->print(maxDepth, depth + 1);
  }
}
