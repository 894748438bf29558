/*
 * Mif is a growable chain of records. Each record is a two-byte oid and a two-byte length, both
 * little-endian, followed by the value; the chain may end with a lone end marker. The block is
 * either owned, allocated with slack and wiped before it is freed, or attached from the caller,
 * with a fixed capacity that is never grown or freed. Add* append records, Set* overwrite the n-th
 * record with an oid in place or rebuild the chain through relay, and lookups go through locate.
 * Try* getters return false on a miss, while Get* throw MifError. Source bytes that lie inside the
 * block are staged aside before any reallocation.
 */
#include "asn1/Mif.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "util/MsgBuf.h"
#include "util/OsText.h"
#include "util/QelIpAddr.h"
#include "util/QelMacAddr.h"

namespace {

// Owned blocks get this much room beyond what an append needs, so that a run of small
// adds reallocates rarely; a re-laid record's block gets a little.
constexpr std::uint64_t growthSlack = 1000;
constexpr std::uint64_t relaySlack = 10;
// The end marker is a bare oid with no length field.
constexpr std::uint32_t markerLength = 2;

// Lowest byte first; bytes above size are dropped. For example, 0x1234 with size 2 gives 34 12.
void storeLittleEndian(std::uint8_t* out, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Reads from the highest index down, so 34 12 gives 0x1234.
std::uint64_t loadLittleEndian(const std::uint8_t* in, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = (value << 8) | in[i];
  }
  return value;
}

std::uint16_t load16(const std::uint8_t* in) { return static_cast<std::uint16_t>(loadLittleEndian(in, 2)); }

// calloc zeroes the block. A zero-size request gets one byte, so a null return always means the
// allocation failed.
std::uint8_t* newBlock(std::uint64_t size) {
  return static_cast<std::uint8_t*>(std::calloc(size != 0 ? size : 1, 1));
}

// The 4- or 8-byte form of an int64 value.
std::uint32_t int64Form(std::int64_t value, std::uint8_t (&bytes)[8]) {
  const auto bits = static_cast<std::uint64_t>(value);
  // Example: 5 takes 4 bytes. Both -1 (upper bits set) and 2^32 take 8.
  const std::uint32_t size = (bits >> 32) == 0 ? 4 : 8;
  storeLittleEndian(bytes, bits, static_cast<int>(size));
  return size;
}

// Bytes that lie in a container's own block, copied aside before the block may move and
// wiped afterwards; other bytes are used where they are.
class StagedBytes {
 public:
  // The caller decides by passing owns(data); only bytes inside the Mif's own block are copied.
  StagedBytes(const void* data, std::uint32_t len, bool copy) : data_(data) {
    if (copy) {
      const auto* p = static_cast<const std::uint8_t*>(data);
      copy_.assign(p, p + len);
      data_ = copy_.data();
    }
  }
  StagedBytes(const StagedBytes&) = delete;
  StagedBytes& operator=(const StagedBytes&) = delete;
  ~StagedBytes() {
    if (!copy_.empty()) {
      explicit_bzero(copy_.data(), copy_.size());
    }
  }

  const void* data() const { return data_; }

 private:
  std::vector<std::uint8_t> copy_;
  const void* data_;
};

// What a Try getter delivers, or MifError with the getter's text.
template <class T, class TryGet>
T orThrow(const char* text, std::uint16_t oid, TryGet tryGet) {
  T value{};
  if (!tryGet(value)) {
    throw MifError(text, oid);
  }
  return value;
}

}  // namespace

Mif::Mif(const void* data, std::uint32_t len) { Assign(data, len); }

// The source is left empty and not external, so its destructor frees nothing.
Mif::Mif(Mif&& other) noexcept
    : data_(other.data_),
      length_(other.length_),
      capacity_(other.capacity_),
      allocationFailed_(other.allocationFailed_),
      external_(other.external_) {
  other.data_ = nullptr;
  other.length_ = other.capacity_ = 0;
  other.allocationFailed_ = other.external_ = false;
}

Mif& Mif::operator=(Mif&& other) noexcept {
  if (this != &other) {
    // This Mif's block is wiped and freed first, so after the swap the source holds the emptied
    // state.
    releaseBlock();
    std::swap(data_, other.data_);
    std::swap(length_, other.length_);
    std::swap(capacity_, other.capacity_);
    std::swap(allocationFailed_, other.allocationFailed_);
    std::swap(external_, other.external_);
  }
  return *this;
}

Mif::~Mif() { releaseBlock(); }

void Mif::releaseBlock() {
  // Only owned blocks are wiped and freed; an attached buffer is left as the caller gave it.
  if (data_ != nullptr && !external_) {
    explicit_bzero(data_, capacity_);
    std::free(data_);
  }
  data_ = nullptr;
  length_ = capacity_ = 0;
  external_ = false;
}

bool Mif::owns(const void* p) const {
  // std::less gives a total order even for pointers into different blocks. Everything from data_
  // up to capacity_ counts, including the unused room past length_.
  const std::less<const void*> before;
  return data_ != nullptr && p != nullptr && !before(p, data_) && before(p, data_ + capacity_);
}

// --- Storage ----------------------------------------------------------------------------

bool Mif::Allocate(std::uint32_t capacity) {
  // Attached buffers cannot be replaced this way. If allocation fails, the old block stays.
  if (external_) {
    return false;
  }
  std::uint8_t* block = newBlock(capacity);
  if (block == nullptr) {
    allocationFailed_ = true;
    return false;
  }
  // The old contents go: releaseBlock sets the length to 0.
  releaseBlock();
  data_ = block;
  capacity_ = capacity;
  return true;
}

// The sum is taken in 64 bits so that length_ + extra cannot wrap.
bool Mif::Reserve(std::uint32_t extra) { return grow(std::uint64_t{length_} + extra); }

bool Mif::grow(std::uint64_t needed) {
  if (needed <= capacity_) {
    return true;
  }
  // Example: with length 10 and capacity 0, appending 5 needs 15 bytes and gets a block of 1015.
  const std::uint64_t capacity = needed + growthSlack;
  // An attached buffer never grows, so an append past its capacity fails and leaves the contents
  // as they were.
  if (external_ || capacity > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  std::uint8_t* block = newBlock(capacity);
  if (block == nullptr) {
    // The contents stay; only the append that needed the room fails.
    allocationFailed_ = true;
    return false;
  }
  // The length is saved because releaseBlock zeroes length_.
  const std::uint32_t length = length_;
  if (length != 0) {
    std::memcpy(block, data_, length);
  }
  releaseBlock();
  data_ = block;
  length_ = length;
  capacity_ = static_cast<std::uint32_t>(capacity);
  return true;
}

void Mif::Reset() {
  // On an attached buffer, Reset detaches it instead of wiping the caller's bytes.
  if (external_) {
    releaseBlock();
    allocationFailed_ = false;
    return;
  }
  // An owned block is wiped and kept for reuse; allocationFailed_ is left as it was.
  if (data_ != nullptr) {
    explicit_bzero(data_, capacity_);
  }
  length_ = 0;
}

bool Mif::Assign(const void* data, std::uint32_t len) {
  // Assigning the Mif's own pointer does nothing, even if len differs from the current length.
  if (data != nullptr && data == data_) {
    return true;
  }
  // Null or empty input leaves an empty Mif and clears the failure flag.
  if (data == nullptr || len == 0) {
    releaseBlock();
    allocationFailed_ = false;
    return true;
  }
  // Copied before the old block goes: data may lie inside it.
  std::uint8_t* block = newBlock(len);
  if (block != nullptr) {
    std::memcpy(block, data, len);
  }
  // On failure the old block is already gone, so the Mif ends up empty with allocationFailed_ set.
  releaseBlock();
  if (block == nullptr) {
    allocationFailed_ = true;
    return false;
  }
  data_ = block;
  // The capacity is exactly len, so the next append reallocates.
  length_ = capacity_ = len;
  return true;
}

bool Mif::Attach(void* buf, std::uint32_t capacity, std::uint32_t length) {
  // Rejects a null buffer, a zero capacity and a length past the capacity.
  if (buf == nullptr || capacity == 0 || length > capacity) {
    return false;
  }
  releaseBlock();
  data_ = static_cast<std::uint8_t*>(buf);
  capacity_ = capacity;
  length_ = length;
  // The caller keeps ownership: releaseBlock will neither free nor wipe buf, so buf must outlive
  // the Mif's use of it.
  external_ = true;
  allocationFailed_ = false;
  return true;
}

bool Mif::SetLength(std::uint32_t length) {
  // The record structure is not checked; whatever bytes lie below the new length are taken as the
  // chain.
  if (length > capacity_) {
    return false;
  }
  length_ = length;
  return true;
}

bool Mif::FreeSpace(int* out) const {
  // Owned blocks report false because they grow on demand.
  if (!external_) {
    return false;
  }
  if (out != nullptr) {
    *out = static_cast<int>(capacity_ - length_);
  }
  return true;
}

// --- Appending --------------------------------------------------------------------------

bool Mif::append(const void* data, std::uint32_t len) {
  // A zero-length append succeeds without touching the block, even when data_ is null.
  if (len == 0) {
    return true;
  }
  // Bytes inside the block are copied first, because grow may free that block before the memcpy.
  const StagedBytes staged(data, len, owns(data));
  data = staged.data();
  if (!grow(std::uint64_t{length_} + len)) {
    return false;
  }
  std::memcpy(data_ + length_, data, len);
  length_ += len;
  return true;
}

bool Mif::appendLittleEndian(std::uint64_t value, int size) {
  std::uint8_t bytes[8];
  storeLittleEndian(bytes, value, size);
  return append(bytes, static_cast<std::uint32_t>(size));
}

bool Mif::AddRecord(std::uint16_t oid, const void* data, std::uint32_t len) {
  // An oid equal to endMarker is refused because lookups would read it as the end of the chain.
  // Null data is allowed only with length 0.
  if (oid == endMarker || len > maxValueLength || (data == nullptr && len != 0)) {
    return false;
  }
  const StagedBytes staged(data, len, owns(data));
  data = staged.data();
  // The whole record or nothing.
  if (!grow(std::uint64_t{length_} + headerLength + len)) {
    return false;
  }
  // The record header is the oid, then the length, each two bytes little-endian.
  storeLittleEndian(data_ + length_, oid, 2);
  storeLittleEndian(data_ + length_ + 2, len, 2);
  if (len != 0) {
    std::memcpy(data_ + length_ + headerLength, data, len);
  }
  length_ += headerLength + len;
  return true;
}

bool Mif::AddBin(std::uint16_t oid, const void* data, std::uint16_t len) {
  // Unlike AddRecord, this overload refuses null data even when len is 0.
  return data != nullptr && AddRecord(oid, data, len);
}

bool Mif::AddBin(std::uint16_t oid, const std::vector<std::uint8_t>& bytes) {
  return bytes.size() <= maxValueLength && AddRecord(oid, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// The text is copied into a string, so its length is checked against maxValueLength.
bool Mif::AddStr(std::uint16_t oid, const char* text) { return text != nullptr && AddStr(oid, std::string(text)); }

bool Mif::AddStr(std::uint16_t oid, const std::string& text) {
  return text.size() <= maxValueLength && AddRecord(oid, text.data(), static_cast<std::uint32_t>(text.size()));
}

// Signed values are stored as their bits; for example, -1 becomes FF FF FF FF.
bool Mif::AddInt(std::uint16_t oid, std::int32_t value) { return AddInt(oid, static_cast<std::uint32_t>(value)); }

bool Mif::AddInt(std::uint16_t oid, std::uint32_t value) {
  std::uint8_t bytes[4];
  storeLittleEndian(bytes, value, 4);
  return AddRecord(oid, bytes, 4);
}

// Stored as a 4-byte int of 1 or 0; TryGetBool reads any nonzero value as true.
bool Mif::AddBool(std::uint16_t oid, bool value) { return AddInt(oid, value ? 1 : 0); }

bool Mif::AddInt64(std::uint16_t oid, std::int64_t value) {
  std::uint8_t bytes[8];
  return AddRecord(oid, bytes, int64Form(value, bytes));
}

bool Mif::AddIpAddr(std::uint16_t oid, const QelIpAddr& address) {
  // IPv4 goes in as a little-endian uint32 through AddInt and IPv6 as raw bytes. Any other length
  // gives an empty record.
  switch (address.length()) {
    case QelIpAddr::v4Length:
      return AddInt(oid, address.toUint32());
    case QelIpAddr::v6Length:
      return AddRecord(oid, address.bytes(), QelIpAddr::v6Length);
    default:
      return AddRecord(oid, nullptr, 0);
  }
}

bool Mif::AddIpAddrV4(std::uint16_t oid, const QelIpAddr& address) { return AddInt(oid, address.toUint32()); }

bool Mif::AddMacAddr(std::uint16_t oid, const QelMacAddr& address) {
  return AddRecord(oid, address.bytes(), QelMacAddr::size);
}

bool Mif::AddGroup(std::uint16_t oid, const Mif& group) {
  if (&group == this) {
    // A Mif added to itself is copied first, because grow may move the block that holds the
    // group's bytes. A failed copy shows as a null data_ with a nonzero length.
    Mif copy(data_, length_);
    return (length_ == 0 || copy.data_ != nullptr) && AddGroup(oid, copy);
  }
  const bool terminated = group.IsTerminated();
  // An end marker is added to the value unless the group already ends with one. For example, an
  // unterminated 10-byte group becomes a 12-byte value.
  const std::uint64_t valueLength = std::uint64_t{group.length_} + (terminated ? 0 : markerLength);
  if (oid == endMarker || valueLength > maxValueLength) {
    return false;
  }
  // Room for the whole record is made before anything is written, so a failure adds nothing.
  if (!grow(std::uint64_t{length_} + headerLength + valueLength)) {
    return false;
  }
  std::uint8_t* out = data_ + length_;
  storeLittleEndian(out, oid, 2);
  storeLittleEndian(out + 2, valueLength, 2);
  if (group.length_ != 0) {
    std::memcpy(out + headerLength, group.data_, group.length_);
  }
  if (!terminated) {
    storeLittleEndian(out + headerLength + group.length_, endMarker, 2);
  }
  length_ += static_cast<std::uint32_t>(headerLength + valueLength);
  return true;
}

// Calling this on a chain that is already terminated adds no second marker.
bool Mif::AddEnd() { return IsTerminated() || appendLittleEndian(endMarker, 2); }

// Raw appends add bytes with no record header; the caller keeps the chain's structure right.
bool Mif::AppendRaw(const void* data, std::uint32_t len) { return data != nullptr && append(data, len); }

bool Mif::AppendRaw(const char* text) {
  return text != nullptr && append(text, static_cast<std::uint32_t>(std::strlen(text)));
}

bool Mif::AppendRaw(const Mif* other) {
  return other != nullptr && other->data_ != nullptr && append(other->data_, other->length_);
}

bool Mif::AppendU8(std::uint8_t value) { return appendLittleEndian(value, 1); }
bool Mif::AppendU16(std::uint16_t value) { return appendLittleEndian(value, 2); }
bool Mif::AppendU32(std::uint32_t value) { return appendLittleEndian(value, 4); }
bool Mif::AppendU64(std::uint64_t value) { return appendLittleEndian(value, 8); }

// --- Lookups ----------------------------------------------------------------------------

bool Mif::locate(std::uint16_t oid, int n, Location& at) const {
  // n is 1-based; anything below 1 finds nothing.
  if (data_ == nullptr || n < 1) {
    return false;
  }
  int seen = 0;
  // Positions are 64-bit so that pos + headerLength cannot wrap.
  for (std::uint64_t pos = 0; pos + headerLength <= length_;) {
    const std::uint16_t id = load16(data_ + pos);
    if (id == endMarker) {
      return false;
    }
    const std::uint32_t len = load16(data_ + pos + 2);
    const std::uint64_t next = pos + headerLength + len;
    // A record whose length runs past length_ ends the search, and records behind it are never
    // reached.
    if (next > length_) {
      return false;
    }
    // Only records with the wanted oid are counted, so n = 2 finds that oid's second record.
    if (id == oid && ++seen == n) {
      // A Location holds the record's start, its value's start and the value length.
      at = {static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(pos + headerLength), len};
      return true;
    }
    pos = next;
  }
  return false;
}

void Mif::ForEachRecord(
    const std::function<void(std::uint16_t, const std::uint8_t*, std::uint32_t)>& visit) const {
  // Walks the chain the way locate does, visiting every record until the marker or a record that
  // overruns.
  for (std::uint64_t pos = 0; data_ != nullptr && pos + headerLength <= length_;) {
    const std::uint16_t id = load16(data_ + pos);
    const std::uint32_t len = load16(data_ + pos + 2);
    const std::uint64_t next = pos + headerLength + len;
    if (id == endMarker || next > length_) {
      return;
    }
    visit(id, data_ + pos + headerLength, len);
    pos = next;
  }
}

// The pointer aims into the block and is valid only until a change moves or rebuilds the chain.
const std::uint8_t* Mif::valueOf(std::uint16_t oid, int n, std::uint32_t& len) const {
  Location at{};
  if (!locate(oid, n, at)) {
    return nullptr;
  }
  len = at.length;
  return data_ + at.value;
}

bool Mif::Find(std::uint16_t oid, std::uint32_t* valueOffset, std::uint32_t* valueLength, int n) const {
  Location at{};
  if (!locate(oid, n, at)) {
    return false;
  }
  if (valueOffset != nullptr) {
    *valueOffset = at.value;
  }
  if (valueLength != nullptr) {
    *valueLength = at.length;
  }
  return true;
}

bool Mif::Contains(std::uint16_t oid, int n) const { return Find(oid, nullptr, nullptr, n); }

bool Mif::GetLength(std::uint16_t oid, std::uint32_t* len, int n) const {
  return len != nullptr && Find(oid, nullptr, len, n);
}

bool Mif::IsTerminated() const {
  // A chain shorter than markerLength cannot hold a marker.
  if (data_ == nullptr || length_ < markerLength) {
    return false;
  }
  std::uint64_t pos = 0;
  // Steps over whole records; a marker found while a full header still fits means bytes follow it.
  for (; pos + headerLength <= length_; pos += headerLength + load16(data_ + pos + 2)) {
    if (load16(data_ + pos) == endMarker) {
      return false;  // a marker with more behind it
    }
  }
  // For one record followed by a marker, the loop stops at the marker's offset because fewer than
  // headerLength bytes remain there. The marker read at that offset makes the result true.
  return pos + markerLength <= length_ && load16(data_ + pos) == endMarker;
}

// --- Getters ----------------------------------------------------------------------------

bool Mif::TryGetBin(std::uint16_t oid, std::vector<std::uint8_t>& out, int n) const {
  // out is cleared first, so a miss leaves it empty.
  out.clear();
  std::uint32_t len = 0;
  const std::uint8_t* value = valueOf(oid, n, len);
  if (value == nullptr) {
    return false;
  }
  out.assign(value, value + len);
  return true;
}

bool Mif::TryGetBin(std::uint16_t oid, void* buf, int* len, int n) const {
  std::uint32_t valueLength = 0;
  // With buf null, only the value's length is stored in *len. With buf given, *len must hold at
  // least that many bytes on entry.
  const std::uint8_t* value = len != nullptr ? valueOf(oid, n, valueLength) : nullptr;
  if (value == nullptr || (buf != nullptr && (*len < 0 || static_cast<std::uint32_t>(*len) < valueLength))) {
    return false;
  }
  if (buf != nullptr && valueLength != 0) {
    std::memcpy(buf, value, valueLength);
  }
  *len = static_cast<int>(valueLength);
  return true;
}

// Hands out a pointer into the block, with no copy.
bool Mif::TryGetBinPtr(std::uint16_t oid, const std::uint8_t** ptr, int* len, int n) const {
  std::uint32_t valueLength = 0;
  const std::uint8_t* value = len != nullptr ? valueOf(oid, n, valueLength) : nullptr;
  if (value == nullptr) {
    return false;
  }
  if (ptr != nullptr) {
    *ptr = value;
  }
  *len = static_cast<int>(valueLength);
  return true;
}

bool Mif::TryGetBool(std::uint16_t oid, bool* out, int n) const {
  std::int32_t value = 0;
  if (out == nullptr || !TryGetInt(oid, &value, n)) {
    return false;
  }
  *out = value != 0;
  return true;
}

bool Mif::TryGetInt(std::uint16_t oid, std::int32_t* out, int n) const {
  std::uint32_t len = 0;
  const std::uint8_t* value = out != nullptr ? valueOf(oid, n, len) : nullptr;
  // Only 4-byte values are read, so an 8-byte int64 record fails here.
  if (value == nullptr || len != 4) {
    return false;
  }
  *out = static_cast<std::int32_t>(loadLittleEndian(value, 4));
  return true;
}

bool Mif::TryGetInt64(std::uint16_t oid, std::int64_t* out, int n) const {
  if (out == nullptr) {
    return false;
  }
  *out = 0;
  std::uint32_t len = 0;
  const std::uint8_t* value = valueOf(oid, n, len);
  if (value == nullptr || (len != 4 && len != 8)) {
    return false;
  }
  *out = static_cast<std::int64_t>(loadLittleEndian(value, static_cast<int>(len)));
  return true;
}

bool Mif::TryGetStr(std::uint16_t oid, std::string& out, int n) const {
  std::uint32_t len = 0;
  const std::uint8_t* value = valueOf(oid, n, len);
  if (value == nullptr) {
    return false;
  }
  out.assign(reinterpret_cast<const char*>(value), len);
  return true;
}

bool Mif::TryGetStr(std::uint16_t oid, char* buf, std::uint16_t size, int n) const {
  std::uint32_t len = 0;
  const std::uint8_t* value = buf != nullptr ? valueOf(oid, n, len) : nullptr;
  // The value must be shorter than size to leave room for the terminator; a size of 8 takes at
  // most 7 bytes.
  if (value == nullptr || len >= size) {
    return false;
  }
  std::memcpy(buf, value, len);
  buf[len] = '\0';
  return true;
}

bool Mif::TryGetIpAddr(std::uint16_t oid, QelIpAddr* out, int n) const {
  std::uint32_t len = 0;
  const std::uint8_t* value = out != nullptr ? valueOf(oid, n, len) : nullptr;
  if (value == nullptr) {
    return false;
  }
  // A 4-byte value is read as the little-endian uint32 that AddIpAddr wrote.
  if (len == QelIpAddr::v4Length) {
    out->setUint32(static_cast<std::uint32_t>(loadLittleEndian(value, 4)));
    return true;
  }
  return len == QelIpAddr::v6Length && out->assign(value, QelIpAddr::v6Length);
}

bool Mif::TryGetIpAddrV4(std::uint16_t oid, QelIpAddr* out, int n) const {
  std::uint32_t len = 0;
  // The length is checked first, so a 16-byte record fails here instead of being read as IPv6.
  return GetLength(oid, &len, n) && len == QelIpAddr::v4Length && TryGetIpAddr(oid, out, n);
}

// Accepts either address form, as TryGetIpAddr does.
bool Mif::TryGetIpAddrV6(std::uint16_t oid, QelIpAddr* out, int n) const { return TryGetIpAddr(oid, out, n); }

bool Mif::TryGetMacAddr(std::uint16_t oid, QelMacAddr* out, int n) const {
  std::uint32_t len = 0;
  const std::uint8_t* value = out != nullptr ? valueOf(oid, n, len) : nullptr;
  // Only a record of exactly QelMacAddr::size bytes is taken.
  return value != nullptr && len == QelMacAddr::size && out->setBytes(value, QelMacAddr::size);
}

std::vector<std::uint8_t> Mif::GetBin(std::uint16_t oid, int n) const {
  // Each Get* wraps its Try* and throws MifError with its own text and the oid when the Try*
  // returns false.
  return orThrow<std::vector<std::uint8_t>>("GetBin: Missing OID", oid, [&](auto& v) { return TryGetBin(oid, v, n); });
}

// A null len makes TryGetBinPtr fail, so this throws.
const std::uint8_t* Mif::GetBinPtr(std::uint16_t oid, int* len, int n) const {
  return orThrow<const std::uint8_t*>("GetBinPtr: Missing OID", oid,
                                      [&](auto& v) { return TryGetBinPtr(oid, &v, len, n); });
}

bool Mif::GetBool(std::uint16_t oid, int n) const {
  return orThrow<bool>("GetBool: Missing OID", oid, [&](auto& v) { return TryGetBool(oid, &v, n); });
}

std::int32_t Mif::GetInt(std::uint16_t oid, int n) const {
  return orThrow<std::int32_t>("GetInt: Missing OID", oid, [&](auto& v) { return TryGetInt(oid, &v, n); });
}

std::int64_t Mif::GetInt64(std::uint16_t oid, int n) const {
  return orThrow<std::int64_t>("GetInt64: Missing OID", oid, [&](auto& v) { return TryGetInt64(oid, &v, n); });
}

std::string Mif::GetStr(std::uint16_t oid, int n) const {
  return orThrow<std::string>("GetStr: Missing OID", oid, [&](auto& v) { return TryGetStr(oid, v, n); });
}

QelIpAddr Mif::GetIpAddr(std::uint16_t oid, int n) const {
  return orThrow<QelIpAddr>("GetIpAddr: Invalid OID", oid, [&](auto& v) { return TryGetIpAddr(oid, &v, n); });
}

QelIpAddr Mif::GetIpAddrV4(std::uint16_t oid, int n) const {
  return orThrow<QelIpAddr>("GetIpAddrV4: Missing OID", oid, [&](auto& v) { return TryGetIpAddrV4(oid, &v, n); });
}

QelIpAddr Mif::GetIpAddrV6(std::uint16_t oid, int n) const {
  return orThrow<QelIpAddr>("GetIpAddrV6: Invalid OID", oid, [&](auto& v) { return TryGetIpAddrV6(oid, &v, n); });
}

QelMacAddr Mif::GetMacAddr(std::uint16_t oid, int n) const {
  return orThrow<QelMacAddr>("GetMacAddr: Invalid OID", oid, [&](auto& v) { return TryGetMacAddr(oid, &v, n); });
}

Mif Mif::GetGroup(std::uint16_t oid, int n) const {
  std::uint32_t len = 0;
  const std::uint8_t* value = valueOf(oid, n, len);
  Mif group;
  // The value is copied into an owned Mif. An empty value gives an empty group rather than an
  // exception.
  if (value == nullptr || !group.Assign(value, len)) {
    throw MifError("Unable to get group", oid);
  }
  return group;
}

// --- Setters ----------------------------------------------------------------------------

bool Mif::relay(const Location& at, const void* data, std::uint16_t len) {
  if (len > maxValueLength) {
    return false;
  }
  // Example: replacing a 4-byte value with an 8-byte one in a 30-byte chain gives a total of 34.
  const std::uint64_t total = std::uint64_t{length_} - at.length + len;
  const std::uint32_t tail = at.value + at.length;
  // The new layout is built aside: data may lie inside the current block.
  auto build = [&](std::uint8_t* out) {
    // Copies everything up to the value, including this record's header, then rewrites the length
    // field at record + 2.
    std::memcpy(out, data_, at.value);
    storeLittleEndian(out + at.record + 2, len, 2);
    if (len != 0) {
      std::memcpy(out + at.value, data, len);
    }
    std::memcpy(out + at.value + len, data_ + tail, length_ - tail);
  };
  if (external_) {
    // An attached buffer must hold the new total. The new layout is built in a staging vector,
    // copied back and the vector wiped, since data may lie in the bytes being overwritten.
    if (total > capacity_) {
      return false;
    }
    std::vector<std::uint8_t> staged(total);
    build(staged.data());
    std::memcpy(data_, staged.data(), total);
    explicit_bzero(staged.data(), staged.size());
    length_ = static_cast<std::uint32_t>(total);
    return true;
  }
  // An owned chain moves to a fresh block of total + relaySlack; the old block is wiped and freed
  // by releaseBlock.
  const std::uint64_t capacity = total + relaySlack;
  std::uint8_t* block = capacity <= std::numeric_limits<std::uint32_t>::max() ? newBlock(capacity) : nullptr;
  if (block == nullptr) {
    allocationFailed_ = true;
    return false;
  }
  build(block);
  releaseBlock();
  data_ = block;
  length_ = static_cast<std::uint32_t>(total);
  capacity_ = static_cast<std::uint32_t>(capacity);
  return true;
}

bool Mif::appendMissing(std::uint16_t oid, const void* data, std::uint32_t len) {
  if (oid == endMarker || len > maxValueLength) {
    return false;
  }
  const StagedBytes staged(data, len, owns(data));
  data = staged.data();
  // Room for the record first: a terminated chain's marker moves behind it and must fit.
  if (!grow(std::uint64_t{length_} + headerLength + len)) {
    return false;
  }
  // An unterminated chain just gets the record at its end.
  if (!IsTerminated()) {
    return AddRecord(oid, data, len);
  }
  // The marker is dropped, the record is added in the room grow made, and the marker is written
  // again. For example, [A][marker] becomes [A][new][marker].
  length_ -= markerLength;
  AddRecord(oid, data, len);
  return AddEnd();
}

bool Mif::SetBin(std::uint16_t oid, const void* data, std::uint16_t len, int n) {
  // Returns true only when an existing n-th record was replaced. Otherwise one record with the oid
  // is appended, even when n is far past the count, and the result is false.
  if (data == nullptr || n < 1) {
    return false;
  }
  Location at{};
  if (locate(oid, n, at)) {
    return relay(at, data, len);
  }
  appendMissing(oid, data, len);
  return false;
}

bool Mif::setNumber(std::uint16_t oid, const std::uint8_t* bytes, std::uint32_t size, int n) {
  Location at{};
  if (!locate(oid, n, at)) {
    appendMissing(oid, bytes, size);
    return false;
  }
  // A value of the same size is overwritten in place. A different size is rebuilt; for example,
  // SetInt64 changing 5 (4 bytes) into -1 (8 bytes).
  if (at.length != size) {
    return relay(at, bytes, static_cast<std::uint16_t>(size));
  }
  std::memcpy(data_ + at.value, bytes, size);
  return true;
}

bool Mif::SetInt(std::uint16_t oid, std::int32_t value, int n) {
  if (n < 1) {
    return false;
  }
  std::uint8_t bytes[4];
  storeLittleEndian(bytes, static_cast<std::uint32_t>(value), 4);
  return setNumber(oid, bytes, sizeof bytes, n);
}

bool Mif::SetInt64(std::uint16_t oid, std::int64_t value, int n) {
  if (n < 1) {
    return false;
  }
  std::uint8_t bytes[8];
  return setNumber(oid, bytes, int64Form(value, bytes), n);
}

bool Mif::SetIpAddr(std::uint16_t oid, const QelIpAddr& address, int n) {
  switch (address.length()) {
    case QelIpAddr::v4Length:
      return SetInt(oid, static_cast<std::int32_t>(address.toUint32()), n);
    case QelIpAddr::v6Length:
      return SetBin(oid, address.bytes(), QelIpAddr::v6Length, n);
    default:
      return SetBin(oid, address.bytes(), 0, n);  // empty, as AddIpAddr stores it
  }
}

bool Mif::SetMacAddr(std::uint16_t oid, const QelMacAddr& address, int n) {
  return SetBin(oid, address.bytes(), QelMacAddr::size, n);
}

bool Mif::SetStr(std::uint16_t oid, const char* text, int n) {
  if (text == nullptr) {
    return false;
  }
  const std::size_t len = std::strlen(text);
  // The length is checked before it is narrowed to 16 bits, so a long text is refused rather than
  // cut.
  return len <= maxValueLength && SetBin(oid, text, static_cast<std::uint16_t>(len), n);
}

bool Mif::Remove(std::uint16_t oid) {
  // Only the first record with the oid is removed; the capacity is unchanged.
  Location at{};
  if (!locate(oid, 1, at)) {
    return false;
  }
  const std::uint32_t end = at.value + at.length;
  // memmove, because the tail moves down over bytes it overlaps.
  std::memmove(data_ + at.record, data_ + end, length_ - end);
  length_ -= end - at.record;
  return true;
}

bool Mif::RemoveEnd() {
  if (!IsTerminated()) {
    return false;
  }
  // Only the length shrinks; the marker bytes stay in the block past length_.
  length_ -= markerLength;
  return true;
}

// --- Text -------------------------------------------------------------------------------

void Mif::Dump(std::FILE* out) const {
  if (data_ == nullptr) {
    return;
  }
  for (std::uint64_t pos = 0; pos + headerLength <= length_;) {
    const std::uint16_t oid = load16(data_ + pos);
    // The dump stops at the end marker.
    if (oid == endMarker) {
      return;
    }
    const std::uint32_t len = load16(data_ + pos + 2);
    std::fprintf(out, "pos=%d \t oid=%d \t len=%d\n", static_cast<int>(pos), oid, static_cast<int>(len));
    pos += headerLength + len;
    // A record that runs past the chain's end is reported, and the dump stops there.
    if (pos > length_) {
      std::fputs("inconsistent length!!\n", out);
      return;
    }
  }
}

void Mif::Print() const {
  // Prints all length_ bytes in hex, the marker included.
  std::printf("Len  : %d\nData : ", static_cast<int>(length_));
  for (std::uint32_t i = 0; i < length_; ++i) {
    std::printf("%02x ", data_[i]);
  }
  std::printf("\n");
}

bool Mif::GetRangeListText(std::uint16_t oid, char* buf, int bufLen, bool asIp) const {
  std::string text;
  bool any = false;
  std::uint32_t len = 0;
  // Takes the oid's records from n = 1 until one is missing. Records of an unusable size are
  // skipped but the scan goes on.
  for (int n = 1; const std::uint8_t* value = valueOf(oid, n, len); ++n) {
    char part[64];
    if (MifRangeToText(value, static_cast<int>(len), part, sizeof part, nullptr, asIp)) {
      text += any ? ", " : "";
      text += part;
      any = true;
    }
  }
  // buf is written only when at least one range converted; a negative bufLen is treated as no
  // room.
  if (any) {
    SafeSnprintf(buf, bufLen > 0 ? static_cast<unsigned>(bufLen) : 0, "%s", text.c_str());
  }
  return any;
}

bool MifRangeToText(const std::uint8_t* value, int size, char* buf, int bufLen, int* written, bool asIp) {
  // The value holds two numbers of equal width: 2, 4 or 8 bytes give halves of 1, 2 or 4 bytes.
  // For example, 05 00 07 00 prints "5-7".
  if (value == nullptr || (size != 2 && size != 4 && size != 8)) {
    return false;
  }
  const int width = size / 2;
  const auto from = static_cast<std::uint32_t>(loadLittleEndian(value, width));
  const auto to = static_cast<std::uint32_t>(loadLittleEndian(value + width, width));
  const unsigned room = bufLen > 0 ? static_cast<unsigned>(bufLen) : 0;
  int n = 0;
  if (asIp && size == 8) {
    auto octet = [](std::uint32_t v, int i) { return (v >> (24 - 8 * i)) & 0xFF; };
    if (from == to) {
      n = SafeSnprintf(buf, room, "%u.%u.%u.%u", octet(from, 0), octet(from, 1), octet(from, 2), octet(from, 3));
    } else {
      n = SafeSnprintf(buf, room, "%u.%u.%u.%u-%u.%u.%u.%u", octet(from, 0), octet(from, 1), octet(from, 2),
                       octet(from, 3), octet(to, 0), octet(to, 1), octet(to, 2), octet(to, 3));
    }
  } else if (from == to) {
    n = SafeSnprintf(buf, room, "%u", from);
  } else {
    n = SafeSnprintf(buf, room, "%u-%u", from, to);
  }
  if (written != nullptr) {
    *written = n;
  }
  return true;
}

// The whole chain, any end marker included, becomes the value of a single TLV of this type.
void putTlvMif(MsgBuf& buf, std::uint16_t type, const Mif& mif) { buf.putTlvBytes(type, mif.Data(), mif.Length()); }
