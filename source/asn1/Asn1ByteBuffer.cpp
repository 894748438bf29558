/*
 * Joins a constructed string's primitive children into the buffer and points the node at them when
 * any bytes resulted.
 */
#include "asn1/Asn1ByteBuffer.h"

#include "asn1/QELASN1.h"

bool Asn1ByteBuffer::assemble(QELASN1* node) {
  if (node == nullptr || !node->joinPrimitiveChildren(bytes_)) {
    return false;
  }
  if (!bytes_.empty()) {
    node->setContent(bytes_.data(), static_cast<int>(bytes_.size()));
  }
  return true;
}
