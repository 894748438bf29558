// QELASN1: one node of a BER/DER parse tree (identifier, length, content), the offset
// listing of a tree, and the value texts of nodes.
//
// The parser reads in place: nodes point into the caller's bytes and never copy them, so
// the bytes must stay unchanged while the tree exists. It is written for hostile input
// (files read from chip cards): every tag, length and nesting level is checked before use.
//
// Tree shape: the node on which parse runs is the root; the elements that follow the first
// one in the input become its sibling chain (nextSibling), the elements inside a
// constructed element its children (firstChild and that child's siblings). The children
// of an indefinite-length element end with its end-of-contents element, which stays in
// the tree. A root owns its children and siblings (and the bytes, when handed over with
// parseOwned); releasing a tree never recurses per sibling.
//
// A parse that fails leaves an empty node (tag -1, no children, no siblings) behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class QELASN1_MATCH;

class QELASN1 {
 public:
  static constexpr int classUniversal = 0;
  static constexpr int classApplication = 1;
  static constexpr int classContextSpecific = 2;
  static constexpr int classPrivate = 3;
  // The deepest depth a node may have; anything nested deeper fails the parse.
  static constexpr int maxDepth = 64;

  QELASN1() = default;
  QELASN1(const QELASN1&) = delete;
  QELASN1& operator=(const QELASN1&) = delete;
  virtual ~QELASN1();

  // Parses len bytes into this node, its children and its siblings; the earlier tree of
  // the node is released first. The bytes stay the caller's, read-only: wipe leaves them.
  bool parse(const std::uint8_t* data, std::size_t len);
  // The same over bytes the caller allows wipe to overwrite.
  bool parseWritable(std::uint8_t* data, std::size_t len);
  // The same over bytes the tree keeps and releases (writable).
  bool parseOwned(std::vector<std::uint8_t> data);
  // Parses the content of a matched element as a new root (read-only); false without an
  // element or a matched node.
  bool parseContentOf(const QELASN1_MATCH* element);
  // Releases children, siblings and owned bytes; back to the state after construction.
  void reset();

  // The listing: for the node, its children one level deeper, then its following siblings,
  // one line each:
  //   "%5ld:d=%ld hl=%ld l=%4ld %s: %s" (offset from the first parsed byte, depth,
  //   header length, length or -1 for the indefinite form, "cons" or "prim", 2 x depth
  //   blanks), then "priv [ %d ]\n", "cont [ %d ]\n", "appl [ %d ]\n", or for universal
  //   tags the tag name and " \t%s\n" with displayValue.
  // With maxDepth 0 or more, nodes at depth maxDepth and below are left out.
  void dump(std::string& out, int maxDepth, int depth) const;
  // dump from depth 0 to standard output.
  void print(int maxDepth) const;

  // The value for the listing: valueText for INTEGER, the string types and the times, the
  // dotted text for OBJECT IDENTIFIER, empty for every other tag.
  std::string displayValue() const;
  // By tag number: INTEGER the decimal intValue; OBJECT IDENTIFIER the dotted arcs (64-bit
  // arcs, at most 511 characters; an arc that does not fit, or a cut-off last arc, ends
  // the text); UTF8String, PrintableString, T61String, IA5String and VisibleString the
  // content up to its first NUL; any other tag that text, " | " and hexText().
  std::string valueText() const;
  // The content as upper-case hex pairs joined by ':'.
  std::string hexText() const;
  // As many content bytes as fit (3 characters each, the NUL included), always terminated
  // at buf[size - 1]; false for a null buffer or a size below 4.
  bool hexText(char* buf, std::size_t size) const;
  // The content bytes accumulated big-endian into 32 bits (the low 32 bits of longer
  // contents; no sign extension of short ones; 0 for empty content).
  std::int32_t intValue() const;

  // The n-th child counting from 1 (0 also gives the first); null when there are fewer.
  QELASN1* child(unsigned n) const;
  QELASN1* firstChild() const { return firstChild_; }
  QELASN1* nextSibling() const { return nextSibling_; }
  QELASN1* parent() const { return parent_; }

  const std::uint8_t* start() const { return start_; }
  const std::uint8_t* content() const { return content_; }
  int headerLength() const { return headerLength_; }
  int length() const { return length_; }
  int available() const { return available_; }
  int tagClass() const { return tagClass_; }
  int tag() const { return tag_; }
  bool constructed() const { return constructed_; }
  bool indefinite() const { return indefinite_; }
  int depth() const { return depth_; }
  bool ownsData() const { return !ownedData_.empty(); }

  // Redirect the content (the element's bytes in the input stay as they are). The caller
  // keeps the new bytes alive while the node uses them.
  void setLength(int length) { length_ = length; }
  void setContentPointer(const std::uint8_t* content) { content_ = content; }
  void setContent(const std::uint8_t* content, int length) {
    content_ = content;
    length_ = length;
  }

  // Zeroes the content when it lies inside bytes that were handed over as writable;
  // false (and nothing written) otherwise.
  bool wipeContent();

  // The contents of the primitive children joined (constructed children skipped) into
  // out; false when no memory is left.
  bool joinPrimitiveChildren(std::vector<std::uint8_t>& out) const;

 private:
  bool parseInput(const std::uint8_t* data, std::size_t len, std::uint8_t* writable);
  // Parses this node and the siblings behind it over available bytes.
  bool parseAt(const std::uint8_t* data, int available, int depth, QELASN1* parent);
  // The identifier and length octets, and what an end-of-contents element closes.
  bool parseTlv();
  bool parseChildren();
  // Deletes a node with its children and siblings, without recursion.
  static void release(QELASN1* node);

  const std::uint8_t* start_ = nullptr;
  int headerLength_ = 0;
  int available_ = 0;
  const std::uint8_t* content_ = nullptr;
  bool indefinite_ = false;
  QELASN1* firstChild_ = nullptr;   // owned
  QELASN1* nextSibling_ = nullptr;  // owned
  QELASN1* parent_ = nullptr;
  int tagClass_ = 0;
  bool constructed_ = false;
  int tag_ = -1;
  int length_ = 0;
  int depth_ = 0;

  // The parsed input: offsets of the listing, the bounds of wipeContent.
  const std::uint8_t* origin_ = nullptr;
  int originLength_ = 0;
  std::uint8_t* writableOrigin_ = nullptr;
  std::vector<std::uint8_t> ownedData_;
};

// The name of a universal tag ("EOC" ... "BMPSTRING"); "undefined" for a negative
// number, "type=<n>" above 30.
std::string Asn1TagName(int tag);
// The node's tag when it is context-specific, else -1 (also for null).
int Asn1ContextTag(const QELASN1* node);
bool Asn1IsContextSpecific(const QELASN1* node);
bool Asn1IsUniversalTag(int tag, const QELASN1* node);
