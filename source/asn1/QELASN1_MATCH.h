// QELASN1_MATCH: the base of template matchers. A matcher stands for one expected element
// of an ASN.1 structure; it is matched against a node of a QELASN1 tree and then decodes
// the node (decode, in the subclasses).
//
// Identifier rule: a node fits when its class and tag equal the expected ones, or, with a
// contextTag other than -1, when it is context-specific and its tag equals contextTag
// (any context-specific tag when contextTag is below -1): implicit tagging.
//
// A matcher points into the tree it was matched against (or into the tree it parsed and
// owns): that tree, and the bytes under it, must outlive the matcher's use. Each match
// first forgets what the previous one decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "asn1/QELASN1.h"

class QELASN1_MATCH {
 public:
  static constexpr int noContextTag = -1;
  static constexpr int anyContextTag = -2;

  QELASN1_MATCH(int tag, int tagClass);
  QELASN1_MATCH(const QELASN1_MATCH&) = delete;
  QELASN1_MATCH& operator=(const QELASN1_MATCH&) = delete;
  virtual ~QELASN1_MATCH();

  // Parses the content of another matched element (not owned) and matches the root; false
  // without one.
  virtual bool parseMatchContent(const QELASN1_MATCH* other);
  // The same over a node's content.
  virtual bool parseNodeContent(QELASN1* node);
  // Parses the bytes into a tree this matcher owns, replacing the earlier one, and matches
  // its root; false when they do not parse. The bytes stay the caller's, read-only.
  virtual bool parse(const std::uint8_t* data, std::size_t len);
  // The same over bytes that wipe may overwrite.
  bool parseWritable(std::uint8_t* data, std::size_t len);

  // Remembers the node (also when it does not fit); true when it fits and decodes.
  virtual bool match(QELASN1* node);
  // Takes any node: remembers it, adopts its tag as the expected one and decodes it.
  bool matchAny(QELASN1* node);
  // Whether the last match succeeded.
  bool matched() const { return matched_; }
  // The content, and its length in *length when given, after a successful match; null
  // (length 0) otherwise.
  const std::uint8_t* matchedContent(int* length) const;
  // Forgets the node and what the last match decoded (subclasses forget their members
  // too); every match and parse starts with it.
  virtual void forget();

  // The remembered node's value text, content length, content, n-th child (from 1) and
  // tag: empty, 0, null, null and -1 without one.
  std::string valueText() const;
  int length() const;
  const std::uint8_t* content() const;
  QELASN1* child(int n) const;
  int nodeTag() const;
  QELASN1* node() const { return node_; }
  const QELASN1* tree() const { return tree_.get(); }

  // Zeroes the node's content where the bytes were handed over as writable; false (nothing
  // written) without a node or for read-only bytes.
  bool wipe();
  // Redirects the node's content; false without a node.
  bool setContent(const std::uint8_t* content, int length);
  // Whether the node fits through the contextTag rule.
  bool contextTagFits() const;
  // Upper-case hex digits of the content without separators ("00" for empty content) and
  // a NUL; false without a node, for a size below 3 or when the buffer is too small.
  bool hexText(char* buf, int size) const;

  int expectedTag() const { return expectedTag_; }
  int expectedClass() const { return expectedClass_; }
  int contextTag() const { return contextTag_; }
  void setContextTag(int contextTag) { contextTag_ = contextTag; }

 protected:
  // Whether the remembered (non-null) node has the expected identifier; the string and
  // time matchers widen it.
  virtual bool identifierFits(const QELASN1& node);
  // Decodes the remembered node after it fitted.
  virtual bool decode() = 0;

  void setExpectedTag(int tag) { expectedTag_ = tag; }
  // Forgets the last match and parses the bytes into a new tree of this matcher (the
  // earlier one is released); null when they do not parse.
  QELASN1* parseTree(const std::uint8_t* data, std::size_t len, std::uint8_t* writable);

 private:
  QELASN1* node_ = nullptr;
  int expectedClass_;
  int expectedTag_;
  std::unique_ptr<QELASN1> tree_;
  int contextTag_ = noContextTag;
  bool matched_ = false;
};
