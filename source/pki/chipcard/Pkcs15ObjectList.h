// What the three PKCS#15 object lists share: an owning LinkedList of one object class,
// and the parse tree over the directory file's bytes that the objects point into.
//
// Lifetime: the objects point into the tree, and the tree into the caller's bytes (a card
// driver's file buffer). The bytes must stay alive and unchanged while the list and its
// objects exist: declare a driver's buffers before its lists, so that the lists die first,
// and parse a list again right after refilling its buffer. A parse first drops the
// objects of the previous one (deleting them when the list owns them; disowned objects
// die with the tree they point into).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "asn1/QELASN1.h"
#include "util/LinkedList.h"

template <class Object>
class Pkcs15ObjectList : public LinkedList {
 public:
  Pkcs15ObjectList() = default;
  ~Pkcs15ObjectList() override { dropObjects(); }

  // The list holds only Objects.
  Object* firstObject() const { return static_cast<Object*>(first()); }
  static Object* nextObject(const Object* object) { return static_cast<Object*>(object->next()); }

  const QELASN1& tree() const { return tree_; }

 protected:
  // Drops the earlier objects and parses the bytes into the tree; null when they do not
  // parse.
  QELASN1* parseTree(const std::uint8_t* data, std::size_t len) {
    dropObjects();
    return tree_.parse(data, len) ? &tree_ : nullptr;
  }

  // Matches the object against the node and appends it; false (the object deleted) when
  // it does not match.
  bool appendMatched(std::unique_ptr<Object> object, QELASN1* node) {
    if (!object->match(node)) {
      return false;
    }
    append(object.release());
    return true;
  }

  // The walk of EF(CDF) and EF(AODF): every universal SEQUENCE is an object, other
  // universal nodes and non-universal ones are skipped, a universal tag 0 (padding) ends
  // the walk. True when every object was decoded.
  bool parseSequences(const std::uint8_t* data, std::size_t len) {
    QELASN1* root = parseTree(data, len);
    for (QELASN1* node = root; node != nullptr; node = node->nextSibling()) {
      if (node->tagClass() != QELASN1::classUniversal) {
        continue;
      }
      if (node->tag() == 0) {
        return true;
      }
      if (node->tag() == 16 && !appendMatched(std::make_unique<Object>(), node)) {
        return false;
      }
    }
    return root != nullptr;
  }

 private:
  void dropObjects() {
    while (LinkedListElement* element = first()) {
      remove(element);
      if (owning()) {
        delete element;
      }
    }
  }

  QELASN1 tree_;
};
