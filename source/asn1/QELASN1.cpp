/*
 * Turns BER/DER bytes into a tree of QELASN1 nodes and renders nodes as text. parse,
 * parseWritable, parseOwned and parseContentOf reset the node and pass the bytes to parseInput,
 * which records the input bounds and calls parseAt. parseAt walks a sibling chain in a loop,
 * calling parseTlv for each header and parseChildren for the content; parseChildren enters parseAt
 * one level deeper. Every node copies the root's origin and writable pointers, so dump offsets and
 * wipeContent bounds work from any node. Trees are deleted through release, which flattens them
 * instead of recursing.
 */
#include "asn1/QELASN1.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <utility>

#include "asn1/QELASN1_MATCH.h"
#include "pal/Text.h"

namespace {

constexpr int tagEndOfContents = 0;
constexpr int tagInteger = 2;
constexpr int tagObjectId = 6;
constexpr int tagUtcTime = 23;
constexpr int tagGeneralizedTime = 24;
// Caps the dotted text that oidText builds. An arc that would push the text past this length is
// dropped, and the text ends there.
constexpr std::size_t maxOidText = 511;

// UTF8String (12), PrintableString (19), T61String (20), IA5String (22) and VisibleString (26) are
// the tags that valueText shows as plain text.
bool isTextTag(int tag) { return tag == 12 || tag == 19 || tag == 20 || tag == 22 || tag == 26; }

// The content up to its first NUL.
std::string textUpToNul(const std::uint8_t* content, int length) {
  if (content == nullptr || length <= 0) {
    return {};
  }
  // Content without any NUL is taken whole.
  const auto* end = std::find(content, content + length, std::uint8_t{0});
  return std::string(content, end);
}

// Dotted arcs; the first subidentifier carries two arcs. Arcs are read in 64 bits.
std::string oidText(const std::uint8_t* content, int length) {
  std::string text;
  std::uint64_t value = 0;
  bool first = true;
  for (int i = 0; i < length; ++i) {
    // Stops before a shift would push bits out of 64, and returns the text built so far.
    if (value > (UINT64_MAX >> 7)) {
      break;
    }
    // Each octet adds 7 bits, and a set high bit means the subidentifier goes on. Example: 2A
    // gives 42, written "1.2"; then 86 48 gives (6 << 7) | 0x48 = 840, written ".840".
    value = value << 7 | (content[i] & 0x7F);
    // If the input ends on an octet with its high bit set, the last arc is never written.
    if ((content[i] & 0x80) != 0) {
      continue;
    }
    char arc[48];
    if (!first) {
      std::snprintf(arc, sizeof arc, ".%llu", static_cast<unsigned long long>(value));
    } else if (value < 80) {
      std::snprintf(arc, sizeof arc, "%llu.%llu", static_cast<unsigned long long>(value / 40),
                    static_cast<unsigned long long>(value % 40));
    } else {
      std::snprintf(arc, sizeof arc, "2.%llu", static_cast<unsigned long long>(value - 80));
    }
    const std::string_view piece(arc);
    if (text.size() + piece.size() > maxOidText) {
      break;
    }
    text += piece;
    value = 0;
    first = false;
  }
  return text;
}

// Tests whether [p, p + length) lies inside [base, base + baseLength). std::less_equal gives a
// total order even for pointers into unrelated objects. A negative length, such as an indefinite
// -1, never counts as contained.
bool contains(const std::uint8_t* base, int baseLength, const std::uint8_t* p, int length) {
  const std::less_equal<const std::uint8_t*> le;
  return base != nullptr && p != nullptr && length >= 0 && le(base, p) && le(p + length, base + baseLength);
}

}  // namespace

// Only the children and siblings are deleted here; the node itself belongs to whoever destroys it,
// and ownedData_ goes with its own destructor.
QELASN1::~QELASN1() {
  release(firstChild_);
  release(nextSibling_);
}

// Rotates each first child up in front of its parent until the node at the top has none,
// then deletes it: constant stack depth, however long or deep the tree is.
void QELASN1::release(QELASN1* node) {
  // Example: A has children B and C, and B has child D. B moves in front of A (A's first child
  // becomes C), then D in front of B. D is deleted, then B, and A is reached again. C is then
  // rotated up and deleted, and finally A is deleted.
  while (node != nullptr) {
    if (QELASN1* child = node->firstChild_; child != nullptr) {
      node->firstChild_ = child->nextSibling_;
      child->nextSibling_ = node;
      node = child;
      continue;
    }
    QELASN1* next = node->nextSibling_;
    // Cleared before delete: the deleted node's destructor releases its nextSibling_ and
    // firstChild_, which are null by now. The rest of the chain is therefore freed only by this
    // loop.
    node->nextSibling_ = nullptr;
    delete node;
    node = next;
  }
}

void QELASN1::reset() {
  release(firstChild_);
  release(nextSibling_);
  firstChild_ = nullptr;
  nextSibling_ = nullptr;
  parent_ = nullptr;
  start_ = nullptr;
  content_ = nullptr;
  headerLength_ = 0;
  available_ = 0;
  indefinite_ = false;
  tagClass_ = 0;
  constructed_ = false;
  tag_ = -1;
  length_ = 0;
  depth_ = 0;
  origin_ = nullptr;
  originLength_ = 0;
  writableOrigin_ = nullptr;
  // Nodes that pointed into these bytes were released above, before the bytes are dropped.
  ownedData_.clear();
  ownedData_.shrink_to_fit();
}

// The writable pointer stays null, so wipeContent on this tree always returns false.
bool QELASN1::parse(const std::uint8_t* data, std::size_t len) {
  reset();
  return parseInput(data, len, nullptr);
}

bool QELASN1::parseWritable(std::uint8_t* data, std::size_t len) {
  reset();
  return parseInput(data, len, data);
}

bool QELASN1::parseOwned(std::vector<std::uint8_t> data) {
  reset();
  // The bytes are moved in before parsing, so every node points into storage that this root keeps
  // until its next reset or destruction.
  ownedData_ = std::move(data);
  return parseInput(ownedData_.data(), ownedData_.size(), ownedData_.data());
}

bool QELASN1::parseContentOf(const QELASN1_MATCH* element) {
  // The element's content and length are read before reset, because reset may delete the node the
  // element refers to. An indefinite length counts as 0, which then fails in parseInput.
  const std::uint8_t* content = element != nullptr && element->node() != nullptr ? element->content() : nullptr;
  const int length = content != nullptr ? std::max(element->length(), 0) : 0;
  // Bytes this node keeps die with its old tree.
  const bool inOwnBytes = contains(ownedData_.data(), static_cast<int>(ownedData_.size()), content, length);
  reset();
  // Content inside this node's owned bytes would be freed by reset, so that case returns false
  // without parsing.
  return !inOwnBytes && parseInput(content, static_cast<std::size_t>(length), nullptr);
}

// Runs on a reset node.
bool QELASN1::parseInput(const std::uint8_t* data, std::size_t len, std::uint8_t* writable) {
  // Lengths above INT_MAX fail because every offset and length below is an int.
  if (data == nullptr || len == 0 || len > INT_MAX) {
    reset();
    return false;
  }
  origin_ = data;
  originLength_ = static_cast<int>(len);
  writableOrigin_ = writable;
  // On failure, reset frees the partly built children and siblings, leaving an empty node with tag
  // -1.
  if (!parseAt(data, originLength_, 0, nullptr)) {
    reset();
    return false;
  }
  return true;
}

// Loops along the sibling chain instead of recursing per sibling. Recursion deepens only with
// nesting, which maxDepth bounds.
bool QELASN1::parseAt(const std::uint8_t* data, int available, int depth, QELASN1* parent) {
  QELASN1* node = this;
  for (;;) {
    node->start_ = data;
    node->content_ = data;
    node->available_ = available;
    node->depth_ = depth;
    node->parent_ = parent;
    node->origin_ = origin_;
    node->originLength_ = originLength_;
    node->writableOrigin_ = writableOrigin_;
    if (!node->parseTlv() || !node->parseChildren()) {
      return false;
    }
    // After parseTlv, available_ counts the bytes behind the header; when the content takes them
    // all, the chain ends. Example: 30 03 02 01 05 in 5 bytes has length 3 with 3 available, so
    // there is no sibling. An end-of-contents node has 0 available and always ends its chain.
    if (node->length_ >= node->available_) {
      return true;
    }
    // Running out of memory fails the parse instead of throwing. The sibling is linked before it
    // is parsed, so reset can free it.
    node->nextSibling_ = new (std::nothrow) QELASN1;
    if (node->nextSibling_ == nullptr) {
      return false;
    }
    // The next element starts right behind this one's content and gets the bytes left over.
    data = node->content_ + node->length_;
    available = node->available_ - node->length_;
    node = node->nextSibling_;
  }
}

bool QELASN1::parseTlv() {
  const std::uint8_t* p = start_;
  int left = available_;
  if (left <= 0) {
    return false;
  }
  // In the identifier octet, bits 8-7 are the class, bit 6 is the constructed flag and bits 5-1
  // are the tag. A tag of 0x1F selects the high-tag-number form.
  const std::uint8_t identifier = *p++;
  --left;
  tagClass_ = identifier >> 6;
  constructed_ = ((identifier >> 5) & 1) != 0;
  std::uint32_t tag = identifier & 0x1F;
  // High tag numbers follow in base-128 octets. The check before each shift keeps the tag within
  // INT32_MAX. Example: 1F 81 00 gives tag 128.
  if (tag == 0x1F) {
    tag = 0;
    std::uint8_t octet = 0;
    do {
      if (left == 0 || tag > (INT32_MAX >> 7)) {
        return false;
      }
      octet = *p++;
      --left;
      tag = tag << 7 | (octet & 0x7F);
    } while ((octet & 0x80) != 0);
  }
  tag_ = static_cast<int>(tag);

  if (left == 0) {
    return false;
  }
  const std::uint8_t first = *p++;
  --left;
  if (first < 0x80) {
    length_ = first;
  } else if (first == 0x80) {
    length_ = -1;
    indefinite_ = true;
  } else {
    // In the long form, the low 7 bits count the big-endian length octets that follow. Example: 82
    // 01 00 gives 256. A count beyond the remaining bytes fails, and so does a value that would
    // pass INT32_MAX.
    const int count = first & 0x7F;
    if (count > left) {
      return false;
    }
    std::uint32_t length = 0;
    for (int i = 0; i < count; ++i) {
      if (length > (INT32_MAX >> 8)) {
        return false;
      }
      length = length << 8 | *p++;
    }
    left -= count;
    length_ = static_cast<int>(length);
  }
  // From here on, available_ means the bytes behind the header, not behind the start.
  content_ = p;
  headerLength_ = static_cast<int>(p - start_);
  available_ = left;
  // An indefinite length of -1 always passes this check.
  if (length_ > available_) {
    return false;
  }

  // An end-of-contents element may not be indefinite itself, and it ends its chain by having no
  // bytes left. It also fixes an indefinite parent's length, from the parent's content to its own
  // end. Example: parent content at offset 2, EOC content at offset 7 with length 0: the parent's
  // length is 5.
  if (tagClass_ == classUniversal && tag_ == tagEndOfContents) {
    if (indefinite_) {
      return false;
    }
    available_ = 0;
    if (parent_ != nullptr && parent_->length_ == -1) {
      parent_->length_ = static_cast<int>(content_ + length_ - parent_->content_);
    }
  }
  return true;
}

bool QELASN1::parseChildren() {
  // A primitive element may not use the indefinite form.
  if (!constructed_) {
    return length_ != -1;
  }
  if (length_ == 0) {
    return true;
  }
  // This bounds both the nesting and the recursion through parseChildren and parseAt.
  if (depth_ >= maxDepth) {
    return false;
  }
  // The child is linked before it is parsed, so a failure below is freed by the reset in
  // parseInput.
  firstChild_ = new (std::nothrow) QELASN1;
  if (firstChild_ == nullptr) {
    return false;
  }
  firstChild_->origin_ = origin_;
  firstChild_->originLength_ = originLength_;
  firstChild_->writableOrigin_ = writableOrigin_;
  // Indefinite content has no known end, so its children may use every byte behind the header and
  // stop at their end-of-contents element.
  const int childBytes = indefinite_ ? available_ : length_;
  if (!firstChild_->parseAt(content_, childBytes, depth_ + 1, this)) {
    return false;
  }
  // An indefinite length is fixed by its end-of-contents child; without one it is open.
  return length_ != -1;
}

void QELASN1::dump(std::string& out, int maxDepth, int depth) const {
  for (const QELASN1* node = this; node != nullptr; node = node->nextSibling_) {
    // Every node in a chain has the same depth, so once the limit is reached the whole chain is
    // skipped.
    if (maxDepth >= 0 && depth >= maxDepth) {
      return;
    }
    // This is the offset of the element's first identifier byte from the start of the parsed
    // input.
    const long offset = node->origin_ != nullptr ? static_cast<long>(node->start_ - node->origin_) : 0L;
    const long length = node->indefinite_ ? -1L : static_cast<long>(node->length_);
    const std::string blanks(static_cast<std::size_t>(2 * depth), ' ');
    out += qel::format("%5ld:d=%ld hl=%ld l=%4ld %s: %s", offset, static_cast<long>(depth),
                       static_cast<long>(node->headerLength_), length, node->constructed_ ? "cons" : "prim",
                       blanks.c_str());
    switch (node->tagClass_) {
      case classPrivate:
        out += qel::format("priv [ %d ]\n", node->tag_);
        break;
      case classContextSpecific:
        out += qel::format("cont [ %d ]\n", node->tag_);
        break;
      case classApplication:
        out += qel::format("appl [ %d ]\n", node->tag_);
        break;
      // Only universal tags reach here; this is where the tag name and the value are shown.
      default:
        out += Asn1TagName(node->tag_);
        out += " \t";
        out += node->displayValue();
        out += '\n';
        break;
    }
    if (node->firstChild_ != nullptr) {
      node->firstChild_->dump(out, maxDepth, depth + 1);
    }
  }
}

void QELASN1::print(int maxDepth) const {
  std::string listing;
  dump(listing, maxDepth, 0);
  std::fputs(listing.c_str(), stdout);
}

std::string QELASN1::displayValue() const {
  // The time tags are not text tags. They pass through valueText's last branch and show their
  // text, " | " and the hex bytes.
  if (tag_ == tagInteger || tag_ == tagObjectId || tag_ == tagUtcTime || tag_ == tagGeneralizedTime ||
      isTextTag(tag_)) {
    return valueText();
  }
  return {};
}

std::string QELASN1::valueText() const {
  // A negative (indefinite) length or missing content reads as no bytes.
  const int length = content_ != nullptr ? std::max(length_, 0) : 0;
  if (tag_ == tagInteger) {
    return std::to_string(intValue());
  }
  if (tag_ == tagObjectId) {
    return oidText(content_, length);
  }
  if (isTextTag(tag_)) {
    return textUpToNul(content_, length);
  }
  // For every other tag, this is the text up to a NUL followed by the hex of the whole content.
  return textUpToNul(content_, length) + " | " + hexText();
}

std::string QELASN1::hexText() const {
  if (content_ == nullptr || length_ <= 0) {
    return {};
  }
  return qel::bytesToHex(content_, static_cast<std::size_t>(length_), ':', true);
}

bool QELASN1::hexText(char* buf, std::size_t size) const {
  if (buf == nullptr || size < 4) {
    return false;
  }
  const std::size_t length = content_ != nullptr ? static_cast<std::size_t>(std::max(length_, 0)) : 0;
  // Each byte needs 3 characters: two digits and either a ':' or the NUL. Example: size 6 fits 2
  // bytes, "AB:CD" with the NUL at index 5.
  const std::size_t count = std::min(length, size / 3);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) {
      buf[at++] = ':';
    }
    buf[at++] = digits[content_[i] >> 4];
    buf[at++] = digits[content_[i] & 0x0F];
  }
  // at is at most size - 1 here, so both terminator writes stay inside buf.
  buf[at] = '\0';
  buf[size - 1] = '\0';
  return true;
}

std::int32_t QELASN1::intValue() const {
  std::uint32_t value = 0;
  // Example: 01 00 gives 256, and FF gives 255, not -1. Five bytes 01 02 03 04 05 keep 02 03 04
  // 05. An indefinite length runs no loop and gives 0.
  for (int i = 0; content_ != nullptr && i < length_; ++i) {
    value = value << 8 | content_[i];
  }
  return static_cast<std::int32_t>(value);
}

QELASN1* QELASN1::child(unsigned n) const {
  QELASN1* node = firstChild_;
  // Because counting starts at 1, n = 0 and n = 1 both return firstChild_.
  for (unsigned i = 1; node != nullptr && i < n; ++i) {
    node = node->nextSibling_;
  }
  return node;
}

bool QELASN1::wipeContent() {
  // The content must lie wholly inside the parsed input. Content redirected elsewhere with
  // setContent, or an indefinite length, fails here.
  if (writableOrigin_ == nullptr || !contains(origin_, originLength_, content_, length_)) {
    return false;
  }
  // The offset from origin_ is applied to writableOrigin_, which addresses the same bytes.
  // OPENSSL_cleanse zeroes them.
  OPENSSL_cleanse(writableOrigin_ + (content_ - origin_), static_cast<std::size_t>(length_));
  return true;
}

bool QELASN1::joinPrimitiveChildren(std::vector<std::uint8_t>& out) const {
  out.clear();
  try {
    // Only direct children are read. A constructed child's own children are skipped, and empty or
    // indefinite children add nothing.
    for (const QELASN1* node = firstChild_; node != nullptr; node = node->nextSibling_) {
      if (!node->constructed_ && node->content_ != nullptr && node->length_ > 0) {
        out.insert(out.end(), node->content_, node->content_ + node->length_);
      }
    }
  } catch (const std::bad_alloc&) {
    // On allocation failure, out is emptied, so a false result never leaves a partial join.
    out.clear();
    return false;
  }
  return true;
}

std::string Asn1TagName(int tag) {
  // clang-format off
  static constexpr std::array<const char*, 31> names = {
      "EOC", "BOOLEAN", "INTEGER", "BIT_STRING", "OCTET_STRING", "NULL", "OBJECTID", "OBJECT_DESCRIPTOR",
      "EXTERNAL", "REAL", "ENUMERATED", "_UNKNOWN_11", "UTF8STRING", "_UNKNOWN_13", "_UNKNOWN_14", "_UNKNOWN_15",
      "SEQUENCE", "SET", "NUMERICSTRING", "PRINTABLESTRING", "TELETEXSTRING", "VIDEOTEXSTRING", "IA5STRING",
      "UTCTIME", "GENERALIZEDTIME", "GRAPHICSTRING", "ISO64STRING", "GENERALSTRING", "UNIVERSALSTRING",
      "_UNKNOWN_29", "BMPSTRING"};
  // clang-format on
  if (tag < 0) {
    return "undefined";
  }
  // names covers tags 0 to 30.
  if (tag >= static_cast<int>(names.size())) {
    return "type=" + std::to_string(tag);
  }
  return names[static_cast<std::size_t>(tag)];
}

int Asn1ContextTag(const QELASN1* node) { return Asn1IsContextSpecific(node) ? node->tag() : -1; }

bool Asn1IsContextSpecific(const QELASN1* node) {
  return node != nullptr && node->tagClass() == QELASN1::classContextSpecific;
}

bool Asn1IsUniversalTag(int tag, const QELASN1* node) {
  return node != nullptr && node->tagClass() == QELASN1::classUniversal && node->tag() == tag;
}
