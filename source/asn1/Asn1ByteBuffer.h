// The joined content of a constructed string: the contents of its primitive children in
// one block, which the string's node can then point at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class QELASN1;

class Asn1ByteBuffer {
 public:
  // Joins the node's primitive children into this buffer; when that gave bytes, the
  // node's content becomes the buffer (which must then outlive the node's use). False
  // only when joining failed.
  bool assemble(QELASN1* node);

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t length() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};
