// Mif: a buffer that holds a flat chain of tagged records. It carries the PKI library's
// configuration blocks, IPC messages, the key-store file and certificate descriptions.
//
// Record: OID (16 bits), value length L (16 bits), L value bytes; all numbers
// little-endian, records back to back. The two bytes FF FF in the OID place are the end
// marker (no length, no value); a chain that ends with it is terminated, and a group (a
// record whose value is a chain) always ends with its own marker. Values are at most
// 65533 bytes long.
//
// Readers walk from the start and stop at the first end marker, when fewer than 4 bytes
// remain, or at a record whose value runs past the used length; nothing behind such a stop
// is found. Records are addressed by (OID, n): the n-th record with that OID, counting
// from 1.
//
// Value forms: int 4 bytes; int64 8 bytes, or 4 when the high word is zero; bool the int 1
// or 0; string its characters without NUL; IP address the int of its host-order IPv4
// number or its 16 IPv6 bytes (empty for an invalid address); MAC address 6 bytes; range
// two numbers of 1, 2 or 4 bytes each ("from", "to").
//
// The block is owned (grown and freed here; wiped whenever it is given up) or the
// caller's (Attach: never grown or freed; writes that do not fit fail). Adders, appenders
// and setters return false when refused or out of room and leave the container as it was.
// The typed getters raise MifError; their Try forms return false instead.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "asn1/MifError.h"

class MsgBuf;
class QelIpAddr;
class QelMacAddr;

class Mif {
 public:
  static constexpr std::uint16_t endMarker = 0xFFFF;
  static constexpr std::uint32_t maxValueLength = 65533;
  static constexpr std::uint32_t headerLength = 4;

  Mif() = default;
  // An owned copy of len bytes.
  Mif(const void* data, std::uint32_t len);
  Mif(Mif&& other) noexcept;
  Mif& operator=(Mif&& other) noexcept;
  Mif(const Mif&) = delete;
  Mif& operator=(const Mif&) = delete;
  ~Mif();

  // Storage.
  // A new owned block of exactly capacity bytes, length 0; false for an attached block or
  // when no memory is left.
  bool Allocate(std::uint32_t capacity);
  // Room for extra bytes behind the used length; an owned block grows with 1000 bytes of
  // slack.
  bool Reserve(std::uint32_t extra);
  // Length 0; an owned block is wiped and kept, an attached one let go.
  void Reset();
  // Replaces the contents with an owned copy of len bytes (nothing when data is the
  // current block; empty for null data or len 0). False when no memory is left.
  bool Assign(const void* data, std::uint32_t len);
  // Uses the caller's buffer; false for null, capacity 0 or length beyond capacity.
  bool Attach(void* buf, std::uint32_t capacity, std::uint32_t length);
  // The used length after the caller filled the block; false beyond the capacity.
  bool SetLength(std::uint32_t length);
  const std::uint8_t* Data() const { return data_; }
  std::uint8_t* Data() { return data_; }
  std::uint32_t Length() const { return length_; }
  std::uint32_t Capacity() const { return capacity_; }
  // Attached blocks only: true and capacity minus length in *out (when given).
  bool FreeSpace(int* out) const;
  // An allocation for the owned block failed; cleared by Attach, by assigning empty
  // contents and by letting an attached block go.
  bool AllocationFailed() const { return allocationFailed_; }

  // Adders: append one record. OID FFFF is the end marker and no record's.
  bool AddRecord(std::uint16_t oid, const void* data, std::uint32_t len);
  bool AddBin(std::uint16_t oid, const void* data, std::uint16_t len);
  bool AddBin(std::uint16_t oid, const std::vector<std::uint8_t>& bytes);
  bool AddStr(std::uint16_t oid, const char* text);
  bool AddStr(std::uint16_t oid, const std::string& text);
  bool AddInt(std::uint16_t oid, std::int32_t value);
  bool AddInt(std::uint16_t oid, std::uint32_t value);
  bool AddBool(std::uint16_t oid, bool value);
  bool AddInt64(std::uint16_t oid, std::int64_t value);
  bool AddIpAddr(std::uint16_t oid, const QelIpAddr& address);
  // Always the int form: the IPv4 or IPv4-mapped address's number, else 0.
  bool AddIpAddrV4(std::uint16_t oid, const QelIpAddr& address);
  bool AddMacAddr(std::uint16_t oid, const QelMacAddr& address);
  // The group's records and its end marker as the value (the marker is added when the
  // group has none; an empty group holds just the marker).
  bool AddGroup(std::uint16_t oid, const Mif& group);
  // The end marker, unless the chain is terminated already.
  bool AddEnd();

  // Raw appenders write bytes without a record header, for chains built by hand.
  bool AppendRaw(const void* data, std::uint32_t len);
  bool AppendRaw(const char* text);
  bool AppendRaw(const Mif* other);
  bool AppendU8(std::uint8_t value);
  bool AppendU16(std::uint16_t value);
  bool AppendU32(std::uint32_t value);
  bool AppendU64(std::uint64_t value);

  // Lookups.
  bool Find(std::uint16_t oid, std::uint32_t* valueOffset, std::uint32_t* valueLength, int n = 1) const;
  bool Contains(std::uint16_t oid, int n = 1) const;
  bool GetLength(std::uint16_t oid, std::uint32_t* len, int n = 1) const;
  bool IsTerminated() const;
  // Calls visit(oid, value, length) for each record in chain order, with the readers' stops.
  void ForEachRecord(const std::function<void(std::uint16_t, const std::uint8_t*, std::uint32_t)>& visit) const;

  // Typed getters; a record of the wrong size counts as missing.
  std::vector<std::uint8_t> GetBin(std::uint16_t oid, int n = 1) const;
  // Points into the block (valid until the container changes).
  const std::uint8_t* GetBinPtr(std::uint16_t oid, int* len, int n = 1) const;
  bool GetBool(std::uint16_t oid, int n = 1) const;
  std::int32_t GetInt(std::uint16_t oid, int n = 1) const;
  // 8 bytes, or 4 zero-extended.
  std::int64_t GetInt64(std::uint16_t oid, int n = 1) const;
  std::string GetStr(std::uint16_t oid, int n = 1) const;
  // 4 bytes (host-order IPv4 number) or 16 (IPv6).
  QelIpAddr GetIpAddr(std::uint16_t oid, int n = 1) const;
  QelIpAddr GetIpAddrV4(std::uint16_t oid, int n = 1) const;
  QelIpAddr GetIpAddrV6(std::uint16_t oid, int n = 1) const;
  QelMacAddr GetMacAddr(std::uint16_t oid, int n = 1) const;
  // An owned copy of the group's value.
  Mif GetGroup(std::uint16_t oid, int n = 1) const;

  bool TryGetBin(std::uint16_t oid, std::vector<std::uint8_t>& out, int n = 1) const;
  // buf null: *len := the value's length. Otherwise false when *len is smaller than the
  // value, else the value is copied and *len := its length.
  bool TryGetBin(std::uint16_t oid, void* buf, int* len, int n = 1) const;
  // len required, ptr optional.
  bool TryGetBinPtr(std::uint16_t oid, const std::uint8_t** ptr, int* len, int n = 1) const;
  bool TryGetBool(std::uint16_t oid, bool* out, int n = 1) const;
  bool TryGetInt(std::uint16_t oid, std::int32_t* out, int n = 1) const;
  bool TryGetInt64(std::uint16_t oid, std::int64_t* out, int n = 1) const;
  bool TryGetStr(std::uint16_t oid, std::string& out, int n = 1) const;
  // The value must be shorter than size (room for the NUL).
  bool TryGetStr(std::uint16_t oid, char* buf, std::uint16_t size, int n = 1) const;
  bool TryGetIpAddr(std::uint16_t oid, QelIpAddr* out, int n = 1) const;
  bool TryGetIpAddrV4(std::uint16_t oid, QelIpAddr* out, int n = 1) const;
  bool TryGetIpAddrV6(std::uint16_t oid, QelIpAddr* out, int n = 1) const;
  bool TryGetMacAddr(std::uint16_t oid, QelMacAddr* out, int n = 1) const;

  // Setters replace the n-th record's value: true when an existing record was replaced.
  // A missing record is appended (in front of the end marker of a terminated chain), and
  // the result is false all the same.
  bool SetBin(std::uint16_t oid, const void* data, std::uint16_t len, int n = 1);
  bool SetInt(std::uint16_t oid, std::int32_t value, int n = 1);
  bool SetInt64(std::uint16_t oid, std::int64_t value, int n = 1);
  bool SetIpAddr(std::uint16_t oid, const QelIpAddr& address, int n = 1);
  bool SetMacAddr(std::uint16_t oid, const QelMacAddr& address, int n = 1);
  bool SetStr(std::uint16_t oid, const char* text, int n = 1);

  // Deletes the first record with the OID.
  bool Remove(std::uint16_t oid);
  // Drops a final end marker.
  bool RemoveEnd();

  // Lists the records: "pos=%d \t oid=%d \t len=%d\n" each.
  void Dump(std::FILE* out) const;
  // "Len  : %d\nData : " and every byte as "%02x " to standard output.
  void Print() const;
  // Every range record of the OID through MifRangeToText, joined by ", "; false when none
  // could be written.
  bool GetRangeListText(std::uint16_t oid, char* buf, int bufLen, bool asIp) const;

 private:
  // Where record n with the OID lies; false when it is not found.
  struct Location {
    std::uint32_t record;
    std::uint32_t value;
    std::uint32_t length;
  };
  bool locate(std::uint16_t oid, int n, Location& at) const;
  const std::uint8_t* valueOf(std::uint16_t oid, int n, std::uint32_t& len) const;
  bool grow(std::uint64_t needed);
  bool append(const void* data, std::uint32_t len);
  bool appendLittleEndian(std::uint64_t value, int size);
  bool addInt64Form(std::uint16_t oid, std::int64_t value);
  bool relay(const Location& at, const void* data, std::uint16_t len);
  bool appendMissing(std::uint16_t oid, const void* data, std::uint32_t len);
  // The n-th record's value becomes the number's bytes, in place when its size is the same;
  // a missing record is appended, with the result false.
  bool setNumber(std::uint16_t oid, const std::uint8_t* bytes, std::uint32_t size, int n);
  bool owns(const void* p) const;
  void releaseBlock();

  std::uint8_t* data_ = nullptr;
  std::uint32_t length_ = 0;
  std::uint32_t capacity_ = 0;
  bool allocationFailed_ = false;
  bool external_ = false;
};

// A range value of 2, 4 or 8 bytes as "%u" (from equals to) or "%u-%u"; with asIp an
// 8-byte range as dotted IPv4 addresses. The text goes to buf (cut to bufLen), *written
// (optional) receives its length. False for another size.
bool MifRangeToText(const std::uint8_t* value, int size, char* buf, int bufLen, int* written, bool asIp);

// A TLV record of the message buffer whose value is the container's bytes.
void putTlvMif(MsgBuf& buf, std::uint16_t type, const Mif& mif);
