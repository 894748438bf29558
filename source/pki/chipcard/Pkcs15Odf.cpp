/*
 * Decodes EF(ODF) into at most three owned path-or-object entries, one per directory kind. parse
 * clears all three first, so entries from an earlier parse never survive a later one.
 */
#include "pki/chipcard/Pkcs15Odf.h"

#include <algorithm>

Pkcs15Odf::Pkcs15Odf() = default;

Pkcs15Odf::~Pkcs15Odf() = default;

std::unique_ptr<PKCS15_PATHOROBJECT>* Pkcs15Odf::slotFor(const QELASN1& node) {
  // Chooses the slot by context tag: [0] private keys, [4] certificates, [8] authentication
  // objects; any other node has no slot.
  switch (Asn1ContextTag(&node)) {
    case 0:
      return &privateKeys_;
    case 4:
      return &certificates_;
    case 8:
      return &authObjects_;
    default:
      return nullptr;
  }
}

bool Pkcs15Odf::parse(const std::uint8_t* data, std::size_t len) {
  privateKeys_.reset();
  certificates_.reset();
  authObjects_.reset();
  if (!tree_.parse(data, len)) {
    return false;
  }
  bool result = false;
  bool decodedEntry = false;
  // decodedEntry tells whether an unknown entry comes before or after the first known directory;
  // result keeps only the outcome of the latest entry.
  for (const QELASN1* node = &tree_; node != nullptr; node = node->nextSibling()) {
    if (Asn1IsUniversalTag(0, node)) {
      break;
    }
    std::unique_ptr<PKCS15_PATHOROBJECT>* slot = slotFor(*node);
    if (slot == nullptr) {
      if (!decodedEntry) {
        return false;
      }
      continue;
    }
    *slot = std::make_unique<PKCS15_PATHOROBJECT>();
    decodedEntry = true;
    // A negative node length is clamped to 0, so the entry parses empty content instead of a huge
    // size_t.
    result = (*slot)->parse(node->content(), static_cast<std::size_t>(std::max(node->length(), 0)));
    if (!result) {
      break;
    }
  }
  return result;
}

const std::uint8_t* Pkcs15Odf::pathOf(const PKCS15_PATHOROBJECT* entry, int* length) {
  return PKCS15_PATH::bytesOf(entry != nullptr ? &entry->path() : nullptr, length);
}
