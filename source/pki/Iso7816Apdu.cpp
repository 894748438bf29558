/*
 * Builds command APDUs and encodes them: fits checks Nc and Ne against the short or the extended
 * limits, encodedSize counts the bytes, and encode writes header, Lc, data and Le in that order.
 * The command data may be a PIN, so every buffer that held them is wiped: when the value is
 * destroyed or assigned to, and when appending outgrows the vector.
 */
#include "pki/Iso7816Apdu.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace qel::pki {

namespace {

// OPENSSL_cleanse is used because it is not dropped by the optimizer as a plain zeroing of memory
// about to be freed may be.
void wipe(std::vector<std::uint8_t>& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// The encoding of Ne: short, 1 byte (256 as 00); extended, 2 bytes (65536 as 00 00).
void putNe(std::uint8_t*& at, int ne, bool extended) {
  // Ne 65536 extended gives 00 00 and 256 short gives 00, as the casts keep only the low bytes.
  if (extended) {
    *at++ = static_cast<std::uint8_t>(ne >> 8);
  }
  *at++ = static_cast<std::uint8_t>(ne);
}

}  // namespace

void appendSecret(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return;
  }
  const std::size_t needed = to.size() + bytes.size();
  // The growth is done by hand: letting insert reallocate would free the old buffer with its bytes
  // still in it. Taking at least twice the capacity keeps repeated appends from copying each time.
  if (needed > to.capacity()) {
    std::vector<std::uint8_t> larger;
    larger.reserve(std::max(needed, 2 * to.capacity()));
    larger.assign(to.begin(), to.end());
    wipe(to);
    to.swap(larger);  // the old buffer goes wiped
  }
  to.insert(to.end(), bytes.begin(), bytes.end());
}

Iso7816Apdu::Iso7816Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2)
    : cla_(cla), ins_(ins), p1_(p1), p2_(p2) {}

Iso7816Apdu& Iso7816Apdu::operator=(const Iso7816Apdu& other) {
  // Assigning a copy goes through the move assignment, so the old data are wiped there too.
  if (this != &other) {
    *this = Iso7816Apdu(other);
  }
  return *this;
}

Iso7816Apdu& Iso7816Apdu::operator=(Iso7816Apdu&& other) noexcept {
  if (this != &other) {
    // The data held until now are wiped before the other value's buffer takes their place.
    wipe(data_);
    cla_ = other.cla_;
    ins_ = other.ins_;
    p1_ = other.p1_;
    p2_ = other.p2_;
    data_ = std::move(other.data_);
    ne_ = other.ne_;
    extended_ = other.extended_;
  }
  return *this;
}

Iso7816Apdu::~Iso7816Apdu() { wipe(data_); }

Iso7816Apdu& Iso7816Apdu::append(std::span<const std::uint8_t> bytes) {
  appendSecret(data_, bytes);
  return *this;
}

Iso7816Apdu& Iso7816Apdu::append(std::initializer_list<std::uint8_t> bytes) {
  return append(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

Iso7816Apdu& Iso7816Apdu::appendText(std::string_view text) {
  return append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Iso7816Apdu& Iso7816Apdu::expect(int ne) {
  // A negative Ne becomes 0, no response data; a value above the limits is kept and then refused
  // by fits.
  ne_ = std::max(ne, 0);
  return *this;
}

Iso7816Apdu& Iso7816Apdu::extended() {
  extended_ = true;
  return *this;
}

Iso7816Apdu& Iso7816Apdu::setCla(std::uint8_t cla) {
  cla_ = cla;
  return *this;
}

int Iso7816Apdu::apduCase() const {
  if (data_.empty()) {
    return ne_ == 0 ? 1 : 2;
  }
  return ne_ == 0 ? 3 : 4;
}

bool Iso7816Apdu::fits() const {
  // The size is held to maxExtendedData + 1 so that the cast to int cannot overflow; such a size
  // still fails both checks.
  const auto nc = static_cast<int>(std::min<std::size_t>(data_.size(), maxExtendedData + 1));
  return extended_ ? nc <= maxExtendedData && ne_ <= maxExtendedNe : nc <= maxShortData && ne_ <= maxShortNe;
}

int Iso7816Apdu::encodedSize() const {
  if (!fits()) {
    return 0;
  }
  const int nc = static_cast<int>(data_.size());
  const int lcSize = nc == 0 ? 0 : (extended_ ? 3 : 1);
  // An extended Le takes a leading 00 of its own only where no extended Lc went before.
  const int leSize = ne_ == 0 ? 0 : (!extended_ ? 1 : (nc == 0 ? 3 : 2));
  // For 257 data bytes and Ne 65536, extended: 4 + 3 + 257 + 2 = 266 bytes.
  return 4 + lcSize + nc + leSize;
}

int Iso7816Apdu::encode(std::span<std::uint8_t> out) const {
  const int size = encodedSize();
  // On a failure nothing is written to out.
  if (size == 0 || static_cast<std::size_t>(size) > out.size()) {
    return 0;
  }
  std::uint8_t* at = out.data();
  *at++ = cla_;
  *at++ = ins_;
  *at++ = p1_;
  *at++ = p2_;
  if (!data_.empty()) {
    const int nc = static_cast<int>(data_.size());
    if (extended_) {
      *at++ = 0x00;
      *at++ = static_cast<std::uint8_t>(nc >> 8);
    }
    *at++ = static_cast<std::uint8_t>(nc);
    at = std::copy(data_.begin(), data_.end(), at);
  } else if (extended_ && ne_ != 0) {
    *at++ = 0x00;
  }
  if (ne_ != 0) {
    putNe(at, ne_, extended_);
  }
  return size;
}

std::vector<std::uint8_t> Iso7816Apdu::encoded() const {
  // A command that does not fit gives an empty vector, and encode then writes nothing.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(encodedSize()));
  encode(out);
  return out;
}

}  // namespace qel::pki
