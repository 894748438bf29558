/*
 * Turns ASN.1 values into text. Times are parsed by hand from their digits into TimeFields and
 * printed in compact or display form. Strings are folded to single bytes: UTF8String and BMPString
 * per character, other types copied or hex-escaped. x509NameToString builds slash-separated name
 * lines on top of that string conversion, and the remaining helpers handle base64, hex and byte
 * comparison.
 */
#include "x509/X509Text.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "mivera/OpenSslPtr.h"
#include "pal/Text.h"

namespace {

constexpr const char* monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct TimeFields {
  int year, month, day, hour, minute, second;
  bool zulu;
};

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Callers check that both characters are digits first.
int digitPair(const unsigned char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// Reads YYMMDDHHMM[SS] (or YYYYMMDDHHMM[SS]); the rest of the text only tells whether the
// time ends in 'Z'.
std::optional<TimeFields> parseTime(const ASN1_TIME* time, bool generalized) {
  if (time == nullptr) {
    return std::nullopt;
  }
  const unsigned char* text = ASN1_STRING_get0_data(time);
  const int len = ASN1_STRING_length(time);
  const int yearDigits = generalized ? 4 : 2;
  // fixed counts the year plus MMDDHHMM: 10 for UTCTime, 12 for GeneralizedTime.
  const int fixed = yearDigits + 8;
  if (text == nullptr || len < fixed) {
    return std::nullopt;
  }
  for (int i = 0; i < fixed; ++i) {
    if (!isDigit(text[i])) {
      return std::nullopt;
    }
  }
  TimeFields f{};
  if (generalized) {
    f.year = digitPair(text) * 100 + digitPair(text + 2);
  } else {
    const int yy = digitPair(text);
    // Years 00 to 49 map to 2000 to 2049, and 50 to 99 map to 1950 to 1999.
    f.year = yy < 50 ? 2000 + yy : 1900 + yy;
  }
  const unsigned char* p = text + yearDigits;
  f.month = digitPair(p);
  // month indexes monthNames, so it is range-checked; day, hour and minute are not.
  if (f.month < 1 || f.month > 12) {
    return std::nullopt;
  }
  f.day = digitPair(p + 2);
  f.hour = digitPair(p + 4);
  f.minute = digitPair(p + 6);
  // Seconds are optional: "2403011230Z" has len 11 < 12, so second is 0. Fractions and offsets are
  // not read, and zulu looks only at the last character.
  f.second = len >= fixed + 2 && isDigit(text[fixed]) && isDigit(text[fixed + 1]) ? digitPair(text + fixed) : 0;
  f.zulu = text[len - 1] == 'Z';
  return f;
}

std::string timeText(const ASN1_TIME* time, bool compact, bool generalized) {
  const auto f = parseTime(time, generalized);
  if (!f) {
    return {};
  }
  char buf[64];
  if (compact) {
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", f->year, f->month, f->day, f->hour, f->minute,
                  f->second);
  } else {
    // Worked: UTCTime "240301123045Z" prints as "Mar. 1.2024 12:30:45  GMT", as GeneralizedTime
    // "Mar  1.2024 ..." and compact as "20240301123045".
    std::snprintf(buf, sizeof buf, generalized ? "%s %2d.%4d %02d:%02d:%02d %s" : "%s.%2d.%4d %02d:%02d:%02d %s",
                  monthNames[f->month - 1], f->day, f->year, f->hour, f->minute, f->second, f->zulu ? " GMT" : "");
  }
  return buf;
}

std::string utf8ToLatin(const unsigned char* data, int len) {
  std::string out;
  while (len > 0) {
    unsigned long codePoint = 0;
    const int used = UTF8_getc(data, len, &codePoint);
    if (used <= 0) {
      break;
    }
    // Only the low byte of each code point is kept, so U+20AC becomes 0xAC; an invalid sequence
    // ends the text at what was converted.
    out.push_back(static_cast<char>(codePoint & 0xFF));
    data += used;
    len -= used;
  }
  return out;
}

std::string bmpToLatin(const unsigned char* data, int len) {
  // A first byte other than 0 returns the content raw. Otherwise each pair with a zero high byte
  // gives its low byte and any other pair gives '.': 00 41 04 10 gives "A.". A trailing odd byte
  // is dropped.
  if (data[0] != 0) {
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  }
  std::string out;
  for (int i = 0; i + 1 < len; i += 2) {
    out.push_back(data[i] == 0 ? static_cast<char>(data[i + 1]) : '.');
  }
  return out;
}

}  // namespace

std::string asn1TimeToString(const ASN1_TIME* time, bool compact) {
  if (time == nullptr) {
    return {};
  }
  switch (ASN1_STRING_type(time)) {
    case V_ASN1_UTCTIME:
      return utcTimeToString(time, compact);
    case V_ASN1_GENERALIZEDTIME:
      return generalizedTimeToString(time, compact);
    default:
      return {};
  }
}

std::string utcTimeToString(const ASN1_TIME* time, bool compact) { return timeText(time, compact, false); }

std::string generalizedTimeToString(const ASN1_TIME* time, bool compact) { return timeText(time, compact, true); }

std::time_t asn1TimeToTimeT(const ASN1_TIME* time) {
  std::tm tm{};
  // A null time, or one that can't be converted, gives 0, the same as the epoch; timegm reads tm
  // as UTC.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    return 0;
  }
  const std::time_t t = timegm(&tm);
  return t == static_cast<std::time_t>(-1) ? 0 : t;
}

std::string asn1StringToString(const ASN1_STRING* str, bool escape) {
  const unsigned char* data = str != nullptr ? ASN1_STRING_get0_data(str) : nullptr;
  const int len = str != nullptr ? ASN1_STRING_length(str) : 0;
  if (data == nullptr || len <= 0) {
    return {};
  }
  switch (ASN1_STRING_type(str)) {
    case V_ASN1_UTF8STRING:
      return utf8ToLatin(data, len);
    case V_ASN1_BMPSTRING:
      return bmpToLatin(data, len);
    default:
      break;
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(len));
  for (int i = 0; i < len; ++i) {
    const unsigned char c = data[i];
    // Control and non-ASCII bytes become "\xNN"; buf holds those four characters and the NUL.
    if (escape && (c < 0x20 || c > 0x7E)) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string asn1StringBytes(const ASN1_STRING* str) {
  if (str == nullptr || ASN1_STRING_length(str) <= 0) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(str)),
                     static_cast<std::size_t>(ASN1_STRING_length(str)));
}

std::string asn1StringToHex(const ASN1_STRING* str, char separator) {
  if (str == nullptr) {
    return {};
  }
  return bytesToUpperHex(ASN1_STRING_get0_data(str), ASN1_STRING_length(str), separator);
}

std::string x509NameToString(const X509_NAME* name) {
  std::string out;
  const int count = name != nullptr ? X509_NAME_entry_count(name) : 0;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(object);
    const char* shortName = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    // Worked: entries C=DE and CN=Test give "/C=DE/CN=Test"; unregistered types show their dotted
    // OID, and values are escaped.
    out += '/';
    if (shortName != nullptr) {
      out += shortName;
    } else {
      char oid[80];
      i2t_ASN1_OBJECT(oid, sizeof oid, object);
      out += oid;
    }
    out += '=';
    out += asn1StringToString(X509_NAME_ENTRY_get_data(entry), true);
  }
  return out;
}

std::string base64Decode(const std::string& text) {
  const qel::mivera::OpenSslPtr<EVP_ENCODE_CTX> ctx(EVP_ENCODE_CTX_new());
  // The size cap keeps the int casts below, and the output size, in range.
  if (!ctx || text.size() > static_cast<std::size_t>(INT32_MAX / 2)) {
    return {};
  }
  // Every 4 characters give at most 3 bytes; a partial group adds at most one block.
  std::string out(text.size() / 4 * 3 + 80, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int produced = 0;
  int finalLen = 0;
  EVP_DecodeInit(ctx.get());
  // Either step failing with a negative result gives the empty string rather than partial output.
  if (EVP_DecodeUpdate(ctx.get(), dst, &produced, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), dst + produced, &finalLen) < 0) {
    return {};
  }
  out.resize(static_cast<std::size_t>(produced + finalLen));
  return out;
}

std::string bytesToUpperHex(const std::uint8_t* data, int len, char separator) {
  // A zero or negative len gives the empty string.
  return len > 0 ? qel::bytesToHex(data, static_cast<std::size_t>(len), separator, true) : std::string();
}

// Bytes compare as unsigned, and the first difference decides; len 0 gives 0.
int compareBytes(const std::uint8_t* a, const std::uint8_t* b, unsigned len) {
  for (unsigned i = 0; i < len; ++i) {
    if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return 0;
}
