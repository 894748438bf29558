/*
 * Implements the matcher base. parse and parseWritable build a tree owned through tree_ with
 * parseTree, then match its root. match checks the identifier through contextTagFits or
 * identifierFits, then calls the subclass's decode, whose result becomes matched_. The accessors
 * read through node_, so they give empty values before any match. forget runs first in every parse
 * and match, so subclasses reset their decoded members by overriding it and calling the base.
 */
#include "asn1/QELASN1_MATCH.h"

#include <algorithm>
#include <new>
#include <utility>

QELASN1_MATCH::QELASN1_MATCH(int tag, int tagClass) : expectedClass_(tagClass), expectedTag_(tag) {}

QELASN1_MATCH::~QELASN1_MATCH() = default;

void QELASN1_MATCH::forget() {
  node_ = nullptr;
  matched_ = false;
}

QELASN1* QELASN1_MATCH::parseTree(const std::uint8_t* data, std::size_t len, std::uint8_t* writable) {
  // forget comes first because node_ may point into the tree that is about to be replaced.
  forget();
  std::unique_ptr<QELASN1> tree(new (std::nothrow) QELASN1);
  // Writable bytes, when given, are parsed in place of data, so wipe can zero their content later.
  const bool parsed =
      tree != nullptr && (writable != nullptr ? tree->parseWritable(writable, len) : tree->parse(data, len));
  // tree_ takes the new tree even when parsing fails, so the earlier tree is released either way.
  tree_ = std::move(tree);
  return parsed ? tree_.get() : nullptr;
}

bool QELASN1_MATCH::parse(const std::uint8_t* data, std::size_t len) {
  QELASN1* root = parseTree(data, len, nullptr);
  return root != nullptr && match(root);
}

bool QELASN1_MATCH::parseWritable(std::uint8_t* data, std::size_t len) {
  QELASN1* root = parseTree(data, len, data);
  return root != nullptr && match(root);
}

bool QELASN1_MATCH::parseMatchContent(const QELASN1_MATCH* other) {
  if (other == nullptr || other->node() == nullptr) {
    return false;
  }
  // An indefinite length counts as 0 and makes the parse fail.
  return parse(other->content(), static_cast<std::size_t>(std::max(other->length(), 0)));
}

bool QELASN1_MATCH::parseNodeContent(QELASN1* node) {
  if (node == nullptr) {
    return false;
  }
  return parse(node->content(), static_cast<std::size_t>(std::max(node->length(), 0)));
}

bool QELASN1_MATCH::identifierFits(const QELASN1& node) {
  return node.tagClass() == expectedClass_ && node.tag() == expectedTag_;
}

bool QELASN1_MATCH::contextTagFits() const {
  return node_ != nullptr && contextTag_ != noContextTag && node_->tagClass() == QELASN1::classContextSpecific &&
         (contextTag_ < 0 || contextTag_ == node_->tag());
}

bool QELASN1_MATCH::match(QELASN1* node) {
  forget();
  // node_ is set before the check so that contextTagFits can read it, and so that a mismatched
  // node stays remembered.
  node_ = node;
  if (node == nullptr || !(contextTagFits() || identifierFits(*node))) {
    return false;
  }
  matched_ = decode();
  return matched_;
}

bool QELASN1_MATCH::matchAny(QELASN1* node) {
  forget();
  node_ = node;
  if (node == nullptr) {
    return false;
  }
  // The expected tag stays changed after this call: a later match expects this node's tag, with
  // the expected class unchanged.
  expectedTag_ = node->tag();
  matched_ = decode();
  return matched_;
}

std::string QELASN1_MATCH::valueText() const { return node_ != nullptr ? node_->valueText() : std::string(); }

int QELASN1_MATCH::length() const { return node_ != nullptr ? node_->length() : 0; }

const std::uint8_t* QELASN1_MATCH::content() const { return node_ != nullptr ? node_->content() : nullptr; }

QELASN1* QELASN1_MATCH::child(int n) const {
  return node_ != nullptr && n >= 0 ? node_->child(static_cast<unsigned>(n)) : nullptr;
}

const std::uint8_t* QELASN1_MATCH::matchedContent(int* length) const {
  const bool have = matched_ && node_ != nullptr;
  if (length != nullptr) {
    *length = have ? std::max(node_->length(), 0) : 0;
  }
  return have ? node_->content() : nullptr;
}

int QELASN1_MATCH::nodeTag() const { return node_ != nullptr ? node_->tag() : -1; }

bool QELASN1_MATCH::wipe() { return node_ != nullptr && node_->wipeContent(); }

bool QELASN1_MATCH::setContent(const std::uint8_t* content, int length) {
  if (node_ == nullptr) {
    return false;
  }
  node_->setContent(content, length);
  return true;
}

bool QELASN1_MATCH::hexText(char* buf, int size) const {
  if (buf == nullptr || node_ == nullptr || size < 3) {
    return false;
  }
  const std::uint8_t* bytes = node_->content();
  const int count = bytes != nullptr ? std::max(node_->length(), 0) : 0;
  if (count == 0) {
    buf[0] = '0';
    buf[1] = '0';
    buf[2] = '\0';
    return true;
  }
  // Each byte takes two digits, plus one place for the NUL. Example: size 5 holds at most 2 bytes,
  // "ABCD".
  if (count > (size - 1) / 2) {
    return false;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  for (int i = 0; i < count; ++i) {
    buf[2 * i] = digits[bytes[i] >> 4];
    buf[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  buf[2 * count] = '\0';
  return true;
}
