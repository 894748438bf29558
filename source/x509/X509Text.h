// Texts of ASN.1 times, strings and names, Base64 decoding and byte comparison, as the
// certificate wrappers and the certificate description records show them.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <ctime>
#include <string>

// Display form "Jan. 5.2024 12:00:05  GMT" or compact form "20240105120005"; empty for
// a null time or a type other than UTCTime and GeneralizedTime.
std::string asn1TimeToString(const ASN1_TIME* time, bool compact);
// A UTCTime (YYMMDDHHMM[SS]...); empty when it does not parse.
std::string utcTimeToString(const ASN1_TIME* time, bool compact);
// A GeneralizedTime (YYYYMMDDHHMM[SS]...); empty when it does not parse.
std::string generalizedTimeToString(const ASN1_TIME* time, bool compact);
// Seconds since 1970-01-01 UTC; 0 when the time does not convert.
std::time_t asn1TimeToTimeT(const ASN1_TIME* time);

// The string's characters as 8-bit text: UTF8String and BMPString code points keep their
// low 8 bits; other types are copied byte by byte, with bytes outside 0x20..0x7E written
// as "\xHH" when escape is set. A malformed UTF-8 sequence ends the text.
std::string asn1StringToString(const ASN1_STRING* str, bool escape);
// The raw content bytes of an ASN.1 string (INTEGER, OCTET STRING, ...); empty for null.
std::string asn1StringBytes(const ASN1_STRING* str);
// Upper-case hex pairs of the content bytes, separator (unless NUL) between two bytes.
std::string asn1StringToHex(const ASN1_STRING* str, char separator);
// "/C=DE/CN=Test": short name (or the OID text) and escaped value of every entry.
std::string x509NameToString(const X509_NAME* name);

// Decoded bytes of Base64 text; empty when the text is not Base64.
std::string base64Decode(const std::string& text);
std::string bytesToUpperHex(const std::uint8_t* data, int len, char separator);
// -1, 0 or 1 by the first differing byte, compared unsigned.
int compareBytes(const std::uint8_t* a, const std::uint8_t* b, unsigned len);
