// A singly linked intrusive list: elements derive from LinkedListElement.
//
// An owning list (the default) deletes its elements when it is destroyed; disown() leaves
// them to the caller. An element belongs to at most one list at a time.
#pragma once

class LinkedListElement {
 public:
  LinkedListElement() = default;
  LinkedListElement(const LinkedListElement&) = delete;
  LinkedListElement& operator=(const LinkedListElement&) = delete;
  virtual ~LinkedListElement() = default;

  // Prints the element for diagnosis; nothing in the base.
  virtual void print(int maxDepth, int depth);

  LinkedListElement* next() const { return next_; }

 private:
  friend class LinkedList;
  LinkedListElement* next_ = nullptr;
};

class LinkedList {
 public:
  LinkedList() = default;
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;
  virtual ~LinkedList();

  // Links the element behind the last one; result the element.
  virtual LinkedListElement* append(LinkedListElement* element);
  // Unlinks the element (not deleted) and gives the one that followed it; null, with the
  // list unchanged, when it is not in the list.
  virtual LinkedListElement* remove(LinkedListElement* element);
  // Prints every element one level deeper.
  virtual void print(int maxDepth, int depth);
  // The list no longer deletes its elements.
  virtual void disown() { owning_ = false; }

  LinkedListElement* first() const { return head_; }
  LinkedListElement* last() const { return tail_; }
  bool owning() const { return owning_; }

 private:
  LinkedListElement* head_ = nullptr;
  LinkedListElement* tail_ = nullptr;
  bool owning_ = true;
};
