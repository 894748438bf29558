// One IPv4 or IPv6 address in network byte order, with text conversion and ordering, and
// free functions for address texts and for ranges given by a prefix length.
//
// An IPv4 address and its IPv4-mapped IPv6 form (::ffff:a.b.c.d) are equal and ordered by
// their IPv4 value. Addresses of different families that are not related this way, and
// invalid addresses, are unordered: every ordering operator gives false for them.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

class QelIpAddr {
 public:
  static constexpr int v4Length = 4;
  static constexpr int v6Length = 16;
  // Room of the cached text form: the longest IPv6 text and its NUL fit with room to spare.
  static constexpr std::size_t textSize = 64;

  QelIpAddr() = default;
  // Copies the address, not the cached text.
  QelIpAddr(const QelIpAddr& other);
  explicit QelIpAddr(const std::string& text);
  explicit QelIpAddr(const char* text);
  explicit QelIpAddr(std::uint32_t hostOrder);
  // Raw network-order bytes; a length other than 4 or 16 leaves the address invalid.
  QelIpAddr(const void* bytes, int length);
  // Copies the address; the own cached text buffer stays.
  QelIpAddr& operator=(const QelIpAddr& other);
  virtual ~QelIpAddr();

  // IPv4 text first, else IPv6 text; true when one of them parsed.
  bool parse(const char* text);
  bool parse(const std::string& text);
  bool parseV4(const char* text);
  bool parseV4(const std::string& text);
  bool parseV6(const char* text);
  bool parseV6(const std::string& text);

  // Raw network-order bytes of length 4 or 16; any other length clears the address.
  bool assign(const void* bytes, int length);
  // Length 4: a host-order 32-bit integer; length 16: raw bytes.
  bool setHostOrder(const void* value, int length);
  bool setHostOrderV4(const void* value, int length);
  bool setHostOrderV6(const void* value, int length);
  void setUint32(std::uint32_t hostOrder);
  // Host-order value of an IPv4 address or of the IPv4 part of a mapped address, else 0.
  std::uint32_t toUint32() const;

  // AF_INET and AF_INET6 addresses; any other family (or null) leaves it invalid.
  bool fromSockaddr(const sockaddr* address);
  // Zeroes size bytes of out and writes the address with the port; the length of the
  // socket address written, or 0 for an invalid address or an output that is too small.
  socklen_t toSockaddr(sockaddr* out, socklen_t size, int port) const;

  // The text form, kept in this object until the next call; "" for an invalid address.
  const char* toString() const;
  bool toText(char* out, std::size_t size) const;
  std::string toStdString() const;

  const std::uint8_t* bytes() const { return bytes_.data(); }
  int length() const { return length_; }
  std::uint8_t byteAt(std::size_t pos) const;
  // AF_INET, AF_INET6, or 0 for an invalid address.
  int family() const;
  bool isValid() const { return length_ != 0; }
  bool isSet() const;
  bool isLoopback() const;
  bool isMapped() const;
  // IPv4 becomes its mapped IPv6 form; other addresses stay as they are.
  bool toMapped();
  // A mapped address becomes IPv4; false for any other address.
  bool fromMapped();

  void clear();
  void setAnyV4();
  void setAnyV6();
  void setLoopbackV4();
  void setLoopbackV6();
  // The address made of n leading one bits (false for n beyond 32).
  bool setPrefixMaskV4(int n);
  // Sets the n leading bits into the existing bytes (false for n beyond 128).
  bool setPrefixMaskV6(int n);

  // Combine other into this address byte by byte over this address's length and return a
  // copy of the result; this object changes too.
  QelIpAddr operator&(const QelIpAddr& other);
  QelIpAddr operator|(const QelIpAddr& other);
  // The bytewise complement over this address's length.
  QelIpAddr operator~() const;

  bool operator==(const QelIpAddr& other) const;
  std::partial_ordering operator<=>(const QelIpAddr& other) const;

 private:
  std::array<std::uint8_t, v6Length> bytes_{};
  int length_ = 0;
  mutable std::unique_ptr<char[]> text_;
};

std::ostream& operator<<(std::ostream& out, const QelIpAddr& address);
// Reads one word; a word that does not parse sets the stream's failbit.
std::istream& operator>>(std::istream& in, QelIpAddr& address);

// Text forms of network-order bytes; null when the text and its NUL do not fit.
char* IpV4ToText(const std::uint8_t* bytes, char* out, std::size_t size);
char* IpV6ToText(const std::uint8_t* bytes, char* out, std::size_t size);
// Dotted decimal (exactly four parts, leading zeros allowed) into 4 bytes; 1 or 0.
int IpV4FromText(const char* text, std::uint8_t* out);
// IPv6 text (one "::", an IPv4 tail) into 16 bytes; 1 or 0.
int IpV6FromText(const char* text, std::uint8_t* out);

// Range of an IPv4 prefix; addresses in network order. 0 for null outputs or n beyond 32.
int IpV4RangeFromPrefix(std::uint32_t address, int n, std::uint32_t* low, std::uint32_t* high);
// The prefix that low and high share; 1 when the range is exactly that prefix.
int IpV4PrefixFromRange(std::uint32_t low, std::uint32_t high, std::uint32_t* network, int* n);
// Range of a prefix of either family; prints one "i=%d mask=%02x" line per address byte
// to standard output. 0 for an invalid address or n beyond the address width.
int IpRangeFromPrefix(const QelIpAddr& address, int n, QelIpAddr* low, QelIpAddr* high);
int IpRangeTextFromPrefix(const char* text, int n, char* lowOut, std::size_t lowSize, char* highOut,
                          std::size_t highSize);
// The QelIpAddr form of IpV4PrefixFromRange; 0 when the lengths differ.
int IpPrefixFromRange(const QelIpAddr& low, const QelIpAddr& high, int* n);
int IpPrefixTextFromRange(const char* lowText, const char* highText, char* networkOut,
                          std::size_t size, int* n);
// Low and high address of the prefix as raw network-order bytes (2 x address length); when
// *size is too small it reports the size needed and returns 0.
int IpRangeBytesFromPrefix(const char* text, int n, std::uint8_t* out, unsigned* size);
// Reads what IpRangeBytesFromPrefix writes; the text of the network and the prefix length.
int IpPrefixFromRangeBytes(const std::uint8_t* bytes, unsigned length, char* networkOut,
                           std::size_t size, int* n);
// op 1 ==, 2 <, 3 >, 4 <=, 5 >=; 0 for any other op or a text that does not parse.
int IpCompareText(int op, const char* a, const char* b);
