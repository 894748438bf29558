/*
 * Keeps an address as a 16-byte array and a length of 0 (invalid), 4 or 16, with IPv4 bytes in the
 * first four places. The helpers in the unnamed namespace do the text parsing and formatting; the
 * class methods and the free C-style functions call them. Most setters clear the address first, so
 * a failed call leaves it invalid. Comparisons all go through operator<=>, which compares IPv4 and
 * mapped addresses by their IPv4 value. The range functions build prefix masks one byte at a time
 * from the prefix length.
 */
#include "util/QelIpAddr.h"

#include "util/HexCodec.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <istream>
#include <new>
#include <optional>
#include <ostream>
#include <string_view>

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address: ten zero bytes and two 0xff bytes.
constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Writes out only on success, so a failed parse leaves the caller's bytes untouched.
bool parseV4Text(std::string_view text, std::uint8_t* out) {
  std::uint8_t parts[4] = {};
  int part = 0;
  unsigned value = 0;
  bool digitSeen = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after every digit keeps value from overflowing and rejects "256", while leading
      // zeros such as "010" pass.
      if (value > 255) return false;
      digitSeen = true;
    } else if (c == '.') {
      // Rejects empty parts ("1..2", ".1.2.3") and a fourth dot.
      if (!digitSeen || part == 3) return false;
      parts[part++] = static_cast<std::uint8_t>(value);
      value = 0;
      digitSeen = false;
    } else {
      return false;
    }
  }
  // Needs exactly three dots and a digit after the last one, so "1.2.3." and "1.2.3" fail.
  if (part != 3 || !digitSeen) return false;
  parts[3] = static_cast<std::uint8_t>(value);
  std::memcpy(out, parts, 4);
  return true;
}

// Groups go into bytes in order and gapAt keeps the byte offset of the "::"; at the end, the
// groups written after the gap are moved to the end of the 16 bytes.
bool parseV6Text(std::string_view text, std::uint8_t* out) {
  std::uint8_t bytes[16] = {};
  int filled = 0;
  int gapAt = -1;
  std::size_t i = 0;
  // A leading "::" is taken before the loop because the loop expects a group first; one leading
  // ':' is an error.
  if (text.starts_with("::")) {
    gapAt = 0;
    i = 2;
  } else if (text.starts_with(':') || text.empty()) {
    return false;
  }
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && HexNibble(text[end], nullptr)) ++end;
    // A '.' after the scanned characters means the rest of the text is a dotted IPv4 tail, which
    // must fit in the last four bytes (filled at most 12) and ends the text.
    if (end < text.size() && text[end] == '.') {
      if (filled > 12 || !parseV4Text(text.substr(i), bytes + filled)) return false;
      filled += 4;
      break;
    }
    // Rejects an empty group and a group that would go past 16 bytes.
    if (end == i || filled == 16) return false;
    unsigned value = 0;
    for (std::size_t k = i; k < end; ++k) {
      std::uint8_t digit = 0;
      HexNibble(text[k], &digit);
      value = value * 16 + digit;
      // The limit is on the value, not the digit count, so "00001" passes.
      if (value > 0xffff) return false;
    }
    bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
    bytes[filled++] = static_cast<std::uint8_t>(value);
    i = end;
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    // Only one "::" is allowed.
    if (i + 1 < text.size() && text[i + 1] == ':') {
      if (gapAt >= 0) return false;
      gapAt = filled;
      i += 2;
    } else if (++i == text.size()) {
      return false;
    }
  }
  if (gapAt < 0) {
    if (filled != 16) return false;
  } else {
    // "::" stands for at least one zero group.
    if (filled > 14) return false;
    // For "1::2": gapAt 2, filled 4, tail 2; bytes 2..3 move to 14..15 and bytes 2..13 become
    // zero.
    const int tail = filled - gapAt;
    std::memmove(bytes + 16 - tail, bytes + gapAt, static_cast<std::size_t>(tail));
    std::memset(bytes + gapAt, 0, static_cast<std::size_t>(16 - tail - gapAt));
  }
  std::memcpy(out, bytes, 16);
  return true;
}

std::string v4Text(const std::uint8_t* b) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string v6Text(const std::uint8_t* b) {
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = static_cast<unsigned>(b[2 * g] << 8 | b[2 * g + 1]);
  int runStart = -1;
  int runLength = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    // Only runs of two or more zero groups are compressed, and the strict > keeps the first of
    // equally long runs.
    if (end - g >= 2 && end - g > runLength) {
      runStart = g;
      runLength = end - g;
    }
    g = end;
  }
  // Groups 0..5 zero (group 6 is then nonzero) print as "::a.b.c.d"; groups 0..4 zero with group 5
  // 0xffff print as "::ffff:a.b.c.d".
  if (runStart == 0 && (runLength == 6 || (runLength == 5 && groups[5] == 0xffff))) {
    return (runLength == 6 ? "::" : "::ffff:") + v4Text(b + 12);
  }
  std::string text;
  char buf[8];
  for (int g = 0; g < 8; ++g) {
    if (g == runStart) {
      text += "::";
      // Together with the loop's ++g this skips the whole zero run.
      g += runLength - 1;
      continue;
    }
    // No ':' after "::", so 2001,db8,0,0,0,0,0,1 gives "2001:db8::1".
    if (!text.empty() && text.back() != ':') text += ':';
    const int n = std::snprintf(buf, sizeof buf, "%x", groups[g]);
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

char* copyText(const std::string& text, char* out, std::size_t size) {
  // size must count the NUL too.
  if (out == nullptr || text.size() + 1 > size) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// n 0 is handled apart because shifting a 32-bit value by 32 is undefined; n 24 gives 0xffffff00.
std::uint32_t v4Mask(int n) { return n == 0 ? 0 : ~std::uint32_t{0} << (32 - n); }

// The optional IPv4 value of an address that takes part in IPv4 comparisons.
std::optional<std::uint32_t> v4Value(const QelIpAddr& a) {
  if (a.length() == QelIpAddr::v4Length || a.isMapped()) return a.toUint32();
  return std::nullopt;
}

}  // namespace

// text_ stays null, so the copy allocates its own buffer on its first toString.
QelIpAddr::QelIpAddr(const QelIpAddr& other) : bytes_(other.bytes_), length_(other.length_) {}

QelIpAddr::QelIpAddr(const std::string& text) { parse(text); }

QelIpAddr::QelIpAddr(const char* text) { parse(text); }

QelIpAddr::QelIpAddr(std::uint32_t hostOrder) { setUint32(hostOrder); }

QelIpAddr::QelIpAddr(const void* bytes, int length) { assign(bytes, length); }

QelIpAddr& QelIpAddr::operator=(const QelIpAddr& other) {
  bytes_ = other.bytes_;
  length_ = other.length_;
  return *this;
}

QelIpAddr::~QelIpAddr() = default;

// Each attempt clears the address first, so text that neither form accepts leaves it invalid.
bool QelIpAddr::parse(const char* text) { return parseV4(text) || parseV6(text); }

bool QelIpAddr::parse(const std::string& text) { return parse(text.c_str()); }

bool QelIpAddr::parseV4(const char* text) {
  clear();
  if (text == nullptr || !parseV4Text(text, bytes_.data())) return false;
  length_ = v4Length;
  return true;
}

bool QelIpAddr::parseV4(const std::string& text) { return parseV4(text.c_str()); }

bool QelIpAddr::parseV6(const char* text) {
  clear();
  if (text == nullptr || !parseV6Text(text, bytes_.data())) return false;
  length_ = v6Length;
  return true;
}

bool QelIpAddr::parseV6(const std::string& text) { return parseV6(text.c_str()); }

bool QelIpAddr::assign(const void* bytes, int length) {
  clear();
  if (bytes == nullptr || (length != v4Length && length != v6Length)) return false;
  std::memcpy(bytes_.data(), bytes, static_cast<std::size_t>(length));
  length_ = length;
  return true;
}

// Lengths other than 4 and 16 return false and leave the address as it was.
bool QelIpAddr::setHostOrder(const void* value, int length) {
  if (value != nullptr && length == v4Length) {
    std::uint32_t host;
    std::memcpy(&host, value, sizeof host);
    setUint32(host);
    return true;
  }
  if (length == v6Length) return assign(value, length);
  return false;
}

bool QelIpAddr::setHostOrderV4(const void* value, int length) {
  return length == v4Length && setHostOrder(value, length);
}

bool QelIpAddr::setHostOrderV6(const void* value, int length) {
  return length == v6Length && setHostOrder(value, length);
}

void QelIpAddr::setUint32(std::uint32_t hostOrder) {
  clear();
  // htonl puts the bytes in network order: 0x7f000001 becomes 127,0,0,1.
  const std::uint32_t net = htonl(hostOrder);
  std::memcpy(bytes_.data(), &net, sizeof net);
  length_ = v4Length;
}

std::uint32_t QelIpAddr::toUint32() const {
  std::uint32_t net;
  if (length_ == v4Length) {
    std::memcpy(&net, bytes_.data(), sizeof net);
  } else if (isMapped()) {
    // A mapped address keeps its IPv4 part in bytes 12..15.
    std::memcpy(&net, bytes_.data() + 12, sizeof net);
  } else {
    return 0;
  }
  return ntohl(net);
}

bool QelIpAddr::fromSockaddr(const sockaddr* address) {
  // Cleared first, so an unknown family leaves the address invalid.
  clear();
  if (address == nullptr) return false;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return assign(&in->sin_addr, v4Length);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return assign(&in6->sin6_addr, v6Length);
  }
  return false;
}

socklen_t QelIpAddr::toSockaddr(sockaddr* out, socklen_t size, int port) const {
  if (out == nullptr) return 0;
  // The whole size is zeroed even when 0 is returned, and the port is cut to 16 bits.
  std::memset(out, 0, size);
  if (length_ == v4Length && size >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, bytes_.data(), v4Length);
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    return sizeof(sockaddr_in);
  }
  if (length_ == v6Length && size >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, bytes_.data(), v6Length);
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    return sizeof(sockaddr_in6);
  }
  return 0;
}

const char* QelIpAddr::toString() const {
  if (!text_) {
    // The buffer is allocated on the first call and reused, so each call overwrites the text a
    // previous call returned.
    text_.reset(new (std::nothrow) char[textSize]);
    // On allocation failure a string literal is returned and nothing is cached.
    if (!text_) return "";
  }
  if (!toText(text_.get(), textSize)) text_[0] = '\0';
  return text_.get();
}

bool QelIpAddr::toText(char* out, std::size_t size) const {
  if (length_ == v4Length) return IpV4ToText(bytes_.data(), out, size) != nullptr;
  if (length_ == v6Length) return IpV6ToText(bytes_.data(), out, size) != nullptr;
  return false;
}

std::string QelIpAddr::toStdString() const {
  if (length_ == v4Length) return v4Text(bytes_.data());
  if (length_ == v6Length) return v6Text(bytes_.data());
  return {};
}

std::uint8_t QelIpAddr::byteAt(std::size_t pos) const {
  // Positions at or past the length read as 0.
  return pos < static_cast<std::size_t>(length_) ? bytes_[pos] : 0;
}

int QelIpAddr::family() const {
  if (length_ == v4Length) return AF_INET;
  if (length_ == v6Length) return AF_INET6;
  return 0;
}

bool QelIpAddr::isSet() const {
  // Looks at all 16 bytes whatever the length, so an invalid or zero address gives false.
  return std::any_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b != 0; });
}

bool QelIpAddr::isLoopback() const {
  if (length_ == v4Length) return toUint32() == INADDR_LOOPBACK;
  if (length_ == v6Length) {
    return std::all_of(bytes_.begin(), bytes_.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
           bytes_[15] == 1;
  }
  return false;
}

bool QelIpAddr::isMapped() const {
  return length_ == v6Length && std::memcmp(bytes_.data(), mappedPrefix, sizeof mappedPrefix) == 0;
}

bool QelIpAddr::toMapped() {
  if (length_ == v4Length) {
    // The IPv4 bytes must move to 12..15 before the prefix overwrites bytes 0..3.
    std::memmove(bytes_.data() + 12, bytes_.data(), v4Length);
    std::memcpy(bytes_.data(), mappedPrefix, sizeof mappedPrefix);
    length_ = v6Length;
  }
  return true;
}

bool QelIpAddr::fromMapped() {
  if (!isMapped()) return false;
  // toUint32 reads the value before setUint32 clears the bytes.
  setUint32(toUint32());
  return true;
}

void QelIpAddr::clear() {
  bytes_.fill(0);
  length_ = 0;
}

void QelIpAddr::setAnyV4() { setUint32(INADDR_ANY); }

void QelIpAddr::setAnyV6() {
  clear();
  length_ = v6Length;
}

void QelIpAddr::setLoopbackV4() { setUint32(INADDR_LOOPBACK); }

void QelIpAddr::setLoopbackV6() {
  setAnyV6();
  bytes_[15] = 1;
}

bool QelIpAddr::setPrefixMaskV4(int n) {
  if (n < 0 || n > 32) return false;
  setUint32(v4Mask(n));
  return true;
}

bool QelIpAddr::setPrefixMaskV6(int n) {
  if (n < 0 || n > 128) return false;
  const auto full = static_cast<std::size_t>(n / 8);
  std::fill_n(bytes_.begin(), full, std::uint8_t{0xff});
  // For n 20, bytes 0 and 1 become 0xff and byte 2 gains 0xff00 >> 4, which as a byte is 0xf0.
  if (n % 8 != 0) bytes_[full] |= static_cast<std::uint8_t>(0xff00 >> (n % 8));
  length_ = v6Length;
  return true;
}

QelIpAddr QelIpAddr::operator&(const QelIpAddr& other) {
  // Only this address's length is combined.
  for (std::size_t i = 0; i < static_cast<std::size_t>(length_); ++i) bytes_[i] &= other.bytes_[i];
  return *this;
}

QelIpAddr QelIpAddr::operator|(const QelIpAddr& other) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(length_); ++i) bytes_[i] |= other.bytes_[i];
  return *this;
}

QelIpAddr QelIpAddr::operator~() const {
  QelIpAddr result(*this);
  for (std::size_t i = 0; i < static_cast<std::size_t>(length_); ++i) {
    result.bytes_[i] = static_cast<std::uint8_t>(~bytes_[i]);
  }
  return result;
}

bool QelIpAddr::operator==(const QelIpAddr& other) const { return (*this <=> other) == 0; }

std::partial_ordering QelIpAddr::operator<=>(const QelIpAddr& other) const {
  if (length_ == v4Length || other.length_ == v4Length) {
    const auto mine = v4Value(*this);
    const auto theirs = v4Value(other);
    if (mine && theirs) return *mine <=> *theirs;
  }
  if (length_ == 0 || length_ != other.length_) return std::partial_ordering::unordered;
  // memcmp over network-order bytes gives numeric order, most significant byte first.
  return std::memcmp(bytes_.data(), other.bytes_.data(), static_cast<std::size_t>(length_)) <=> 0;
}

std::ostream& operator<<(std::ostream& out, const QelIpAddr& address) {
  if (!address.isValid()) return out << "(invalid IP address)";
  return out << address.toStdString();
}

std::istream& operator>>(std::istream& in, QelIpAddr& address) {
  std::string word;
  // A failed extraction leaves the address unchanged; a word that does not parse clears it.
  if (in >> word && !address.parse(word)) in.setstate(std::ios::failbit);
  return in;
}

char* IpV4ToText(const std::uint8_t* bytes, char* out, std::size_t size) {
  if (bytes == nullptr) return nullptr;
  return copyText(v4Text(bytes), out, size);
}

char* IpV6ToText(const std::uint8_t* bytes, char* out, std::size_t size) {
  if (bytes == nullptr) return nullptr;
  return copyText(v6Text(bytes), out, size);
}

int IpV4FromText(const char* text, std::uint8_t* out) {
  return text != nullptr && out != nullptr && parseV4Text(text, out) ? 1 : 0;
}

int IpV6FromText(const char* text, std::uint8_t* out) {
  return text != nullptr && out != nullptr && parseV6Text(text, out) ? 1 : 0;
}

int IpV4RangeFromPrefix(std::uint32_t address, int n, std::uint32_t* low, std::uint32_t* high) {
  if (low == nullptr || high == nullptr || n < 0 || n > 32) return 0;
  const std::uint32_t mask = htonl(v4Mask(n));
  *low = address & mask;
  *high = address | ~mask;
  return 1;
}

int IpV4PrefixFromRange(std::uint32_t low, std::uint32_t high, std::uint32_t* network, int* n) {
  if (network == nullptr || n == nullptr) return 0;
  const std::uint32_t lowHost = ntohl(low);
  const std::uint32_t highHost = ntohl(high);
  // The count of leading zero bits of low XOR high is the shared prefix; equal addresses give 32
  // and a full mask.
  const int common = std::countl_zero(lowHost ^ highHost);
  const std::uint32_t mask = v4Mask(common);
  *n = common;
  *network = htonl(lowHost & mask);
  return (lowHost & ~mask) == 0 && (highHost & ~mask) == ~mask ? 1 : 0;
}

int IpRangeFromPrefix(const QelIpAddr& address, int n, QelIpAddr* low, QelIpAddr* high) {
  const int length = address.length();
  if (low == nullptr || high == nullptr || length == 0 || n < 0 || n > 8 * length) return 0;
  std::uint8_t lowBytes[QelIpAddr::v6Length];
  std::uint8_t highBytes[QelIpAddr::v6Length];
  for (int i = 0; i < length; ++i) {
    // Bits of this byte inside the prefix: for n 20 the bytes get 8, 8, 4, 0 bits, so masks ff,
    // ff, f0, 00 (0xff00 >> 0 is 0 as a byte).
    const int bits = std::clamp(n - 8 * i, 0, 8);
    const auto mask = static_cast<std::uint8_t>(0xff00 >> bits);
    std::printf("i=%d mask=%02x\n", i, mask);
    lowBytes[i] = address.bytes()[i] & mask;
    highBytes[i] = static_cast<std::uint8_t>(address.bytes()[i] | ~mask);
  }
  low->assign(lowBytes, length);
  high->assign(highBytes, length);
  return 1;
}

int IpRangeTextFromPrefix(const char* text, int n, char* lowOut, std::size_t lowSize, char* highOut,
                          std::size_t highSize) {
  QelIpAddr low;
  QelIpAddr high;
  // Text that parses as neither family gives length 0, which IpRangeFromPrefix rejects.
  if (text == nullptr || !IpRangeFromPrefix(QelIpAddr(text), n, &low, &high)) return 0;
  return low.toText(lowOut, lowSize) && high.toText(highOut, highSize) ? 1 : 0;
}

int IpPrefixFromRange(const QelIpAddr& low, const QelIpAddr& high, int* n) {
  const int length = low.length();
  if (n == nullptr || length == 0 || length != high.length()) return 0;
  int common = 0;
  // Counts the leading bits on which low and high agree.
  while (common < 8 * length) {
    const int byte = common / 8;
    const int bit = 7 - common % 8;
    if (((low.bytes()[byte] ^ high.bytes()[byte]) >> bit & 1) != 0) break;
    ++common;
  }
  *n = common;
  // The range is a whole prefix only when every bit after it is 0 in low and 1 in high; *n is
  // already written when this fails.
  for (int i = common; i < 8 * length; ++i) {
    const int bit = 7 - i % 8;
    if ((low.bytes()[i / 8] >> bit & 1) != 0 || (high.bytes()[i / 8] >> bit & 1) != 1) return 0;
  }
  return 1;
}

int IpPrefixTextFromRange(const char* lowText, const char* highText, char* networkOut,
                          std::size_t size, int* n) {
  if (lowText == nullptr || highText == nullptr) return 0;
  const QelIpAddr low(lowText);
  const QelIpAddr high(highText);
  if (!low.isValid() || !high.isValid()) return 0;
  const int exact = IpPrefixFromRange(low, high, n);
  // The network text is low as given, not masked; the result is the exactness flag only when that
  // text fits.
  return low.toText(networkOut, size) ? exact : 0;
}

int IpRangeBytesFromPrefix(const char* text, int n, std::uint8_t* out, unsigned* size) {
  QelIpAddr low;
  QelIpAddr high;
  if (text == nullptr || size == nullptr || !IpRangeFromPrefix(QelIpAddr(text), n, &low, &high)) {
    return 0;
  }
  // 8 bytes for IPv4, 32 for IPv6, low bytes first; a call with null out reports this in *size.
  const auto needed = static_cast<unsigned>(2 * low.length());
  if (out == nullptr || *size < needed) {
    *size = needed;
    return 0;
  }
  std::memcpy(out, low.bytes(), static_cast<std::size_t>(low.length()));
  std::memcpy(out + low.length(), high.bytes(), static_cast<std::size_t>(high.length()));
  *size = needed;
  return 1;
}

int IpPrefixFromRangeBytes(const std::uint8_t* bytes, unsigned length, char* networkOut,
                           std::size_t size, int* n) {
  if (bytes == nullptr || (length != 2 * QelIpAddr::v4Length && length != 2 * QelIpAddr::v6Length)) {
    return 0;
  }
  // Each half holds one address, the low one first.
  const int half = static_cast<int>(length / 2);
  const QelIpAddr low(bytes, half);
  const QelIpAddr high(bytes + half, half);
  const int exact = IpPrefixFromRange(low, high, n);
  return low.toText(networkOut, size) ? exact : 0;
}

int IpCompareText(int op, const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  const QelIpAddr left(a);
  const QelIpAddr right(b);
  // The result is 1 or 0; an invalid text is unordered against anything, so every op gives 0 for
  // it.
  switch (op) {
    case 1: return left == right;
    case 2: return left < right;
    case 3: return left > right;
    case 4: return left <= right;
    case 5: return left >= right;
    default: return 0;
  }
}
