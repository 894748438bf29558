// A doubly linked intrusive list: elements derive from DoubleLinkedListElement.
//
// An owning list deletes its elements when it is destroyed and when one is removed.
#pragma once

class DoubleLinkedListElement {
 public:
  DoubleLinkedListElement() = default;
  DoubleLinkedListElement(const DoubleLinkedListElement&) = delete;
  DoubleLinkedListElement& operator=(const DoubleLinkedListElement&) = delete;
  virtual ~DoubleLinkedListElement() = default;

  // Prints the element for diagnosis; nothing in the base.
  virtual void print(int maxDepth, int depth);

  DoubleLinkedListElement* next() const { return next_; }
  DoubleLinkedListElement* prev() const { return prev_; }

 private:
  friend class DoubleLinkedList;
  DoubleLinkedListElement* next_ = nullptr;
  DoubleLinkedListElement* prev_ = nullptr;
};

class DoubleLinkedList {
 public:
  explicit DoubleLinkedList(bool owning = true) : owning_(owning) {}
  DoubleLinkedList(const DoubleLinkedList&) = delete;
  DoubleLinkedList& operator=(const DoubleLinkedList&) = delete;
  virtual ~DoubleLinkedList();

  // Empties the list; deleteElements (whether it owns them or not) deletes the elements.
  virtual void clear(bool deleteElements);
  // Links the element behind the last one; result the former last element, or the element
  // itself when the list was empty.
  virtual DoubleLinkedListElement* append(DoubleLinkedListElement* element);
  // Unlinks the element and, when the list owns it, deletes it. An element that is not in
  // the list is left alone.
  virtual void remove(DoubleLinkedListElement* element);
  // Prints every element one level deeper.
  virtual void print(int maxDepth, int depth);
  // The list no longer deletes its elements.
  virtual void disown() { owning_ = false; }

  DoubleLinkedListElement* first() const { return head_; }
  DoubleLinkedListElement* last() const { return tail_; }
  bool owning() const { return owning_; }

 private:
  bool contains(const DoubleLinkedListElement* element) const;

  DoubleLinkedListElement* head_ = nullptr;
  DoubleLinkedListElement* tail_ = nullptr;
  bool owning_;
};
