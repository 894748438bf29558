/*
 * Matches a UTCTime or GeneralizedTime node and compares its value with the current time. Both
 * sides are built as fixed-width digit strings ending in 'Z' and compared as text. The current
 * time is formatted in the node's own form and shifted by the caller's offset and by the value's
 * zone, so the stored digits never need converting.
 */
#include "asn1/QELASN1_TIME.h"

#include <cctype>
#include <ctime>
#include <string_view>

#include "pal/Text.h"
#include "util/OsTime.h"

namespace {

constexpr int tagUtcTime = 23;
constexpr int tagGeneralizedTime = 24;

// The current Unix time plus the offset, broken down into calendar fields by UnixTimeToSystemTime.
OsSystemTime nowPlus(long long offsetSeconds) {
  OsSystemTime st{};
  UnixTimeToSystemTime(static_cast<unsigned>(static_cast<long long>(std::time(nullptr)) + offsetSeconds), &st);
  return st;
}

bool digits(std::string_view text) {
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  return true;
}

int twoDigits(std::string_view text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

// Two-digit years split at 50: "49" gives 2049 and "50" gives 1950.
int windowedYear(std::string_view text) {
  const int yy = twoDigits(text);
  return yy < 50 ? 2000 + yy : 1900 + yy;
}

}  // namespace

std::string Asn1TimeNowText(long long offsetSeconds) {
  const OsSystemTime st = nowPlus(offsetSeconds);
  return qel::format("%02d%02d%02d%02d%02d%02dZ", st.year % 100, st.month, st.day, st.hour, st.minute, st.second);
}

std::string Asn1GeneralizedTimeNowText(long long offsetSeconds) {
  const OsSystemTime st = nowPlus(offsetSeconds);
  return qel::format("%04d%02d%02d%02d%02d%02dZ", st.year, st.month, st.day, st.hour, st.minute, st.second);
}

QELASN1_TIME::QELASN1_TIME() : QELASN1_MATCH(-1, QELASN1::classUniversal) {}

bool QELASN1_TIME::identifierFits(const QELASN1& node) {
  if (node.tagClass() != expectedClass() || (node.tag() != tagUtcTime && node.tag() != tagGeneralizedTime)) {
    return false;
  }
  setExpectedTag(node.tag());
  return true;
}

int QELASN1_TIME::compareWithNow(int offsetSeconds) const {
  if (node() == nullptr || content() == nullptr) {
    return 0;
  }
  const std::string_view value(reinterpret_cast<const char*>(content()), static_cast<std::size_t>(length()));
  const bool utc = node()->tag() == tagUtcTime;
  std::size_t pos = 0;
  // A UTCTime needs at least YYMMDDhhmm plus a zone character (11 bytes), and a GeneralizedTime
  // needs YYYYMMDDhhmm plus one (13 bytes); pos is where the seconds would start.
  if (utc && value.size() >= 11 && value.size() <= 17) {
    pos = 10;
  } else if (node()->tag() == tagGeneralizedTime && value.size() >= 13) {
    pos = 12;
  } else {
    return 0;
  }
  const std::size_t yearDigits = utc ? 2 : 4;
  if (!digits(value.substr(0, yearDigits))) {
    return 0;
  }

  std::string stored(value.substr(0, pos));
  // Missing seconds become "00" and a fraction is skipped, so stored always has the form of the
  // now text; for example "2401011200+0100" gives "240101120000Z".
  if (value[pos] == 'Z' || value[pos] == '+' || value[pos] == '-') {
    stored += "00";
  } else {
    if (pos + 2 > value.size()) {
      return 0;
    }
    stored += value.substr(pos, 2);
    pos += 2;
    if (pos < value.size() && value[pos] == '.') {
      for (++pos; pos < value.size() && std::isdigit(static_cast<unsigned char>(value[pos])) != 0; ++pos) {
      }
    }
  }
  stored += 'Z';

  if (pos >= value.size()) {
    return 0;
  }
  long long zoneMinutes = 0;
  if (value[pos] == '+' || value[pos] == '-') {
    const std::string_view zone = value.substr(pos + 1, 4);
    if (zone.size() != 4 || !digits(zone)) {
      return 0;
    }
    zoneMinutes = twoDigits(zone) * 60 + twoDigits(zone.substr(2));
    if (value[pos] == '-') {
      zoneMinutes = -zoneMinutes;
    }
  } else if (value[pos] != 'Z') {
    return 0;
  }

  // Instead of moving the value to UTC, now is moved into the value's zone: for +0100 it is
  // formatted one hour (3600 s) later.
  const long long offset = static_cast<long long>(offsetSeconds) + zoneMinutes * 60;
  const std::string now = utc ? Asn1TimeNowText(offset) : Asn1GeneralizedTimeNowText(offset);
  if (utc) {
    // Two-digit text compares wrongly across the century, so the windowed years decide first: "99"
    // is 1999, which is below "24" at 2024, though "99" sorts above "24" as text.
    const int storedYear = windowedYear(stored);
    const int nowYear = windowedYear(now);
    if (storedYear != nowYear) {
      return storedYear < nowYear ? -1 : 1;
    }
  }
  return stored > now ? 1 : -1;
}
