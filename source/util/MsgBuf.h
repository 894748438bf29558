// Growable byte buffer for network packets: big-endian integer puts and gets, byte
// strings, and TLV records of a 16-bit type, a 16-bit value length and the value.
//
// Growth: when an append of n bytes does not fit, the block grows by max(n, 5000) bytes;
// it never shrinks. When the block cannot grow (memory, or a size beyond 32 bits), a put
// appends nothing. Every read is bounds-checked against length() and leaves readPos()
// unchanged when it fails; TLV searches start at a given position and also leave
// readPos() unchanged when they fail. Records that carry a Mif container are written by
// the Mif side through putTlvBytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pal/UniqueCHandle.h"

class MsgBuf {
 public:
  static constexpr std::uint32_t growthStep = 5000;
  static constexpr std::uint32_t maxTlvValue = 0xffff;

  MsgBuf() = default;
  // Copies the written bytes into a block of the source's capacity; reading starts at 0.
  // When that block cannot be allocated, the copy is empty.
  MsgBuf(const MsgBuf& other);
  // As the copy constructor, but the own read position stays (limited to the new length).
  MsgBuf& operator=(const MsgBuf& other);
  virtual ~MsgBuf();

  // Empties the buffer and rewinds reading; the block stays allocated.
  virtual void reset();
  // Moves reading to pos; false when pos lies beyond length().
  virtual bool seek(std::uint32_t pos);
  // Appends n zero bytes, only when length() + n stays below capacity().
  virtual void skip(std::uint32_t n);

  virtual void put8(std::uint8_t v);
  virtual void put16(std::uint16_t v);
  virtual void put32(std::uint32_t v);
  virtual void put64(std::uint64_t v);
  // The number of bytes appended.
  virtual std::uint32_t putBytes(const std::vector<std::uint8_t>& bytes);
  virtual void putBytes(const void* p, std::uint32_t n);
  virtual void putString(const std::string& s);
  virtual void putCString(const char* s);

  // TLV records; a value longer than maxTlvValue appends nothing.
  virtual void putTlvString(std::uint16_t type, const std::string& s);
  virtual void putTlvCString(std::uint16_t type, const char* s);
  virtual void putTlv32(std::uint16_t type, std::uint32_t v);
  virtual void putTlv64(std::uint16_t type, std::uint64_t v);
  virtual void putTlvBytes(std::uint16_t type, const std::vector<std::uint8_t>& bytes);
  virtual void putTlvBytes(std::uint16_t type, const void* p, std::uint32_t n);
  virtual void putTlvInt(std::uint16_t type, std::uint32_t v);

  // Overwrite written bytes; nothing when they do not lie wholly within length().
  virtual void patch16(std::uint32_t pos, std::uint16_t v);
  virtual void patch32(std::uint32_t pos, std::uint32_t v);

  virtual bool get8(std::uint8_t& out);
  virtual bool get16(std::uint16_t& out);
  virtual bool get32(std::uint32_t& out);
  virtual bool get64(std::uint64_t& out);

  // TLV searches from start: the first record of the type decides; when its length does
  // not fit the form, the search fails without looking further. Integer forms leave
  // reading behind the value, the other forms at its start.
  virtual bool findTlv32(std::uint32_t start, std::uint16_t type, std::uint32_t& out);
  virtual bool findTlv64(std::uint32_t start, std::uint16_t type, std::uint64_t& out);
  virtual std::string findTlvString(std::uint32_t start, std::uint16_t type, const char* defaultText);
  virtual bool findTlvString(std::uint32_t start, std::uint16_t type, std::string& out);
  // Copies the value and a NUL; fails when the value is not shorter than size.
  virtual bool findTlvString(std::uint32_t start, std::uint16_t type, char* buf, std::uint32_t size);
  virtual bool findTlvBytes(std::uint32_t start, std::uint16_t type, std::vector<std::uint8_t>& out);
  // Where the value lies: its offset from data() and its length.
  virtual bool findTlvValue(std::uint32_t start, std::uint16_t type, std::uint32_t& offset,
                            std::uint32_t& valueLength);

  // Replaces the contents with n bytes from p, or n zero bytes when p is null.
  bool setData(const void* p, std::uint32_t n);
  // Makes room for n more bytes; false when the block could not grow.
  bool reserve(std::uint32_t n);
  // Overwrites n written bytes at pos; false when they do not lie within length().
  bool writeAt(const void* p, std::uint32_t pos, std::uint32_t n);
  void fill(std::uint8_t v);
  // Appends "%02x " for each of up to count bytes from pos, stopping at length().
  void hexDump(std::uint32_t count, std::uint32_t pos, std::string& out) const;

  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* data() { return data_.get(); }
  std::uint32_t length() const { return length_; }
  std::uint32_t capacity() const { return capacity_; }
  std::uint32_t readPos() const { return readPos_; }

 private:

  bool grow(std::uint32_t n);
  void append(const void* p, std::uint32_t n);
  void putTlvHeader(std::uint16_t type, std::uint16_t n);
  bool fits(std::uint32_t pos, std::uint32_t n) const { return pos <= length_ && n <= length_ - pos; }
  void copyFrom(const MsgBuf& other);
  // Finds the first record of the type; on success reading stands at its value.
  bool findRecord(std::uint32_t start, std::uint16_t type, std::uint32_t& valueLength);

  std::uint32_t length_ = 0;
  std::uint32_t capacity_ = 0;
  qel::UniqueMalloc<std::uint8_t> data_;
  std::uint32_t readPos_ = 0;
};
