/*
 * Keeps the written bytes in one malloc'd block of capacity_ bytes, of which length_ are used,
 * together with a read position that the get and find methods advance. Every put funnels into
 * append, which asks grow for room and silently appends nothing when growth fails; the TLV puts
 * build on put16 and append. Reads check fits(pos, n) before touching memory. findRecord walks the
 * records from a start position for every TLV search, and the searches restore the read position
 * whenever they fail.
 */
#include "util/MsgBuf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Big-endian encoding of the low `size` bytes of v.
void storeBigEndian(std::uint8_t* out, std::uint64_t v, int size) {
  for (int i = size - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t loadBigEndian(const std::uint8_t* in, int size) {
  std::uint64_t v = 0;
  // Shifts each byte in from the right: 01 02 gives 0x0102.
  for (int i = 0; i < size; ++i) v = v << 8 | in[i];
  return v;
}

}  // namespace

MsgBuf::MsgBuf(const MsgBuf& other) { copyFrom(other); }

MsgBuf& MsgBuf::operator=(const MsgBuf& other) {
  if (this != &other) {
    const std::uint32_t pos = readPos_;
    copyFrom(other);
    // Keeps the own read position, limited so that it never points past the copied bytes.
    readPos_ = std::min(pos, length_);
  }
  return *this;
}

MsgBuf::~MsgBuf() = default;

void MsgBuf::copyFrom(const MsgBuf& other) {
  data_.reset();
  length_ = 0;
  capacity_ = 0;
  readPos_ = 0;
  if (!other.data_ || other.capacity_ == 0) return;
  // The new block has the source's full capacity, though only the source's written bytes are
  // copied.
  data_.reset(static_cast<std::uint8_t*>(std::malloc(other.capacity_)));
  if (!data_) return;
  std::memcpy(data_.get(), other.data_.get(), other.length_);
  length_ = other.length_;
  capacity_ = other.capacity_;
}

bool MsgBuf::grow(std::uint32_t n) {
  // Computed in 64 bits so that length_ + n cannot wrap.
  if (std::uint64_t{length_} + n <= capacity_) return true;
  // Example: capacity 5000, length 4990 and n = 20 give a block of 10000; n = 8000 gives 13000.
  const std::uint64_t wanted = std::uint64_t{capacity_} + std::max(n, growthStep);
  if (wanted > std::numeric_limits<std::uint32_t>::max()) return false;
  auto* block = static_cast<std::uint8_t*>(std::realloc(data_.get(), wanted));
  if (block == nullptr) return false;
  // realloc has already freed or kept the old block, so the owner must let go of it without
  // freeing before it takes the new one.
  static_cast<void>(data_.release());
  data_.reset(block);
  capacity_ = static_cast<std::uint32_t>(wanted);
  return true;
}

void MsgBuf::append(const void* p, std::uint32_t n) {
  // An empty append or a failed growth leaves the buffer as it was.
  if (n == 0 || !grow(n)) return;
  if (p != nullptr) {
    std::memcpy(data_.get() + length_, p, n);
  } else {
    std::memset(data_.get() + length_, 0, n);
  }
  length_ += n;
}

void MsgBuf::reset() {
  length_ = 0;
  readPos_ = 0;
}

bool MsgBuf::seek(std::uint32_t pos) {
  if (pos > length_) return false;
  readPos_ = pos;
  return true;
}

void MsgBuf::skip(std::uint32_t n) {
  if (std::uint64_t{length_} + n < capacity_) append(nullptr, n);
}

void MsgBuf::put8(std::uint8_t v) { append(&v, 1); }

void MsgBuf::put16(std::uint16_t v) {
  std::uint8_t bytes[2];
  storeBigEndian(bytes, v, 2);
  append(bytes, 2);
}

void MsgBuf::put32(std::uint32_t v) {
  std::uint8_t bytes[4];
  storeBigEndian(bytes, v, 4);
  append(bytes, 4);
}

void MsgBuf::put64(std::uint64_t v) {
  std::uint8_t bytes[8];
  storeBigEndian(bytes, v, 8);
  append(bytes, 8);
}

std::uint32_t MsgBuf::putBytes(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return 0;
  const std::uint32_t before = length_;
  append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  // 0 when the growth failed, since append then adds nothing.
  return length_ - before;
}

void MsgBuf::putBytes(const void* p, std::uint32_t n) {
  if (p != nullptr) append(p, n);
}

void MsgBuf::putString(const std::string& s) {
  if (s.size() <= std::numeric_limits<std::uint32_t>::max()) {
    append(s.data(), static_cast<std::uint32_t>(s.size()));
  }
}

void MsgBuf::putCString(const char* s) {
  if (s != nullptr) putString(s);
}

void MsgBuf::putTlvHeader(std::uint16_t type, std::uint16_t n) {
  put16(type);
  put16(n);
}

void MsgBuf::putTlvBytes(std::uint16_t type, const void* p, std::uint32_t n) {
  // A null pointer is allowed only with an empty value.
  if (n > maxTlvValue || (p == nullptr && n != 0)) return;
  // Header and value grow the block one after the other, as two appends do; a value that
  // cannot be stored takes its header back.
  const std::uint32_t before = length_;
  putTlvHeader(type, static_cast<std::uint16_t>(n));
  // A header that did not fit shows as a length short of four bytes. Reserving the value's room
  // before the append means a record is stored whole or not at all. Example: type 7 with the value
  // "ab" gives 00 07 00 02 61 62.
  if (length_ != before + 4 || !grow(n)) {
    length_ = before;
    return;
  }
  append(p, n);
}

void MsgBuf::putTlvBytes(std::uint16_t type, const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() <= maxTlvValue) {
    putTlvBytes(type, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
}

void MsgBuf::putTlvString(std::uint16_t type, const std::string& s) {
  if (s.size() <= maxTlvValue) putTlvBytes(type, s.data(), static_cast<std::uint32_t>(s.size()));
}

void MsgBuf::putTlvCString(std::uint16_t type, const char* s) {
  if (s != nullptr) putTlvString(type, s);
}

void MsgBuf::putTlv32(std::uint16_t type, std::uint32_t v) {
  std::uint8_t bytes[4];
  storeBigEndian(bytes, v, 4);
  putTlvBytes(type, bytes, 4);
}

void MsgBuf::putTlv64(std::uint16_t type, std::uint64_t v) {
  std::uint8_t bytes[8];
  storeBigEndian(bytes, v, 8);
  putTlvBytes(type, bytes, 8);
}

void MsgBuf::putTlvInt(std::uint16_t type, std::uint32_t v) { putTlv32(type, v); }

void MsgBuf::patch16(std::uint32_t pos, std::uint16_t v) {
  if (fits(pos, 2)) storeBigEndian(data_.get() + pos, v, 2);
}

void MsgBuf::patch32(std::uint32_t pos, std::uint32_t v) {
  if (fits(pos, 4)) storeBigEndian(data_.get() + pos, v, 4);
}

bool MsgBuf::get8(std::uint8_t& out) {
  // fits also rejects a read position that lies beyond length().
  if (!fits(readPos_, 1)) return false;
  out = data_.get()[readPos_++];
  return true;
}

bool MsgBuf::get16(std::uint16_t& out) {
  if (!fits(readPos_, 2)) return false;
  out = static_cast<std::uint16_t>(loadBigEndian(data_.get() + readPos_, 2));
  readPos_ += 2;
  return true;
}

bool MsgBuf::get32(std::uint32_t& out) {
  if (!fits(readPos_, 4)) return false;
  out = static_cast<std::uint32_t>(loadBigEndian(data_.get() + readPos_, 4));
  readPos_ += 4;
  return true;
}

bool MsgBuf::get64(std::uint64_t& out) {
  if (!fits(readPos_, 8)) return false;
  out = loadBigEndian(data_.get() + readPos_, 8);
  readPos_ += 8;
  return true;
}

bool MsgBuf::findRecord(std::uint32_t start, std::uint16_t type, std::uint32_t& valueLength) {
  const std::uint32_t saved = readPos_;
  // A start beyond the data fails before the read position is touched.
  if (start > length_) return false;
  readPos_ = start;
  std::uint16_t recordType;
  std::uint16_t recordLength;
  // A header cut short ends the walk; any position it moved is restored below.
  while (get16(recordType) && get16(recordLength)) {
    // A record whose value runs past length() ends the search unsuccessfully rather than being
    // skipped.
    if (!fits(readPos_, recordLength)) break;
    if (recordType == type) {
      valueLength = recordLength;
      return true;
    }
    // Example: with records (type 1, length 3) and then (type 2, ...) from 0, the second header is
    // read at 4 + 3 = 7.
    readPos_ += recordLength;
  }
  readPos_ = saved;
  return false;
}

bool MsgBuf::findTlv32(std::uint32_t start, std::uint16_t type, std::uint32_t& out) {
  const std::uint32_t saved = readPos_;
  std::uint32_t n;
  // findRecord left reading at the value, so get32 reads exactly the value; a length other than 4
  // falls through to the restore.
  if (findRecord(start, type, n) && n == 4 && get32(out)) return true;
  readPos_ = saved;
  return false;
}

bool MsgBuf::findTlv64(std::uint32_t start, std::uint16_t type, std::uint64_t& out) {
  const std::uint32_t saved = readPos_;
  std::uint32_t n;
  if (findRecord(start, type, n) && n == 8 && get64(out)) return true;
  readPos_ = saved;
  return false;
}

std::string MsgBuf::findTlvString(std::uint32_t start, std::uint16_t type, const char* defaultText) {
  std::string value;
  if (findTlvString(start, type, value)) return value;
  // A null default gives an empty string.
  return defaultText != nullptr ? defaultText : "";
}

bool MsgBuf::findTlvString(std::uint32_t start, std::uint16_t type, std::string& out) {
  out.clear();
  std::uint32_t offset;
  std::uint32_t n;
  if (!findTlvValue(start, type, offset, n)) return false;
  out.assign(reinterpret_cast<const char*>(data_.get()) + offset, n);
  return true;
}

bool MsgBuf::findTlvString(std::uint32_t start, std::uint16_t type, char* buf, std::uint32_t size) {
  const std::uint32_t saved = readPos_;
  std::uint32_t offset;
  std::uint32_t n;
  if (buf == nullptr || !findTlvValue(start, type, offset, n)) return false;
  // There must be room for the NUL: with size 8 the value may hold at most 7 bytes.
  if (n >= size) {
    readPos_ = saved;
    return false;
  }
  std::memcpy(buf, data_.get() + offset, n);
  buf[n] = '\0';
  return true;
}

bool MsgBuf::findTlvBytes(std::uint32_t start, std::uint16_t type, std::vector<std::uint8_t>& out) {
  out.clear();
  std::uint32_t offset;
  std::uint32_t n;
  if (!findTlvValue(start, type, offset, n)) return false;
  out.assign(data_.get() + offset, data_.get() + offset + n);
  return true;
}

bool MsgBuf::findTlvValue(std::uint32_t start, std::uint16_t type, std::uint32_t& offset,
                          std::uint32_t& valueLength) {
  if (!findRecord(start, type, valueLength)) return false;
  // findRecord left reading at the value's first byte.
  offset = readPos_;
  return true;
}

bool MsgBuf::setData(const void* p, std::uint32_t n) {
  reset();
  // reset keeps the block, so the block only grows when n exceeds the capacity.
  if (!grow(n)) return false;
  append(p, n);
  return true;
}

bool MsgBuf::reserve(std::uint32_t n) { return grow(n); }

bool MsgBuf::writeAt(const void* p, std::uint32_t pos, std::uint32_t n) {
  // Only overwrites; it never extends the written length.
  if (p == nullptr || !data_ || !fits(pos, n)) return false;
  std::memcpy(data_.get() + pos, p, n);
  return true;
}

void MsgBuf::fill(std::uint8_t v) {
  // Only the written bytes are set, not the rest of the block.
  if (data_) std::memset(data_.get(), v, length_);
}

void MsgBuf::hexDump(std::uint32_t count, std::uint32_t pos, std::string& out) const {
  char hex[4];
  for (std::uint32_t i = 0; i < count && fits(pos, 1); ++i, ++pos) {
    // Each byte takes three characters plus the NUL, which fills hex exactly.
    std::snprintf(hex, sizeof hex, "%02x ", data_.get()[pos]);
    out += hex;
  }
}
