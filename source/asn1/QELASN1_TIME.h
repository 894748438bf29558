// An expected UTCTime (universal 23) or GeneralizedTime (universal 24), compared with the
// current time.
#pragma once

#include <string>

#include "asn1/QELASN1_MATCH.h"

class QELASN1_TIME : public QELASN1_MATCH {
 public:
  QELASN1_TIME();

  // 1 when the time is later than now + offsetSeconds, -1 when it is earlier or equal, 0
  // when it is malformed (or there is no node). Minutes are required, seconds and a
  // fraction optional; the zone is 'Z', "+hhmm" or "-hhmm". A UTCTime year below 50 is
  // 20YY, else 19YY; a GeneralizedTime is compared with its century.
  int compareWithNow(int offsetSeconds) const;

 protected:
  bool identifierFits(const QELASN1& node) override;
  bool decode() override { return true; }
};

// The current UTC time plus offsetSeconds as "YYMMDDhhmmssZ" (two-digit year), and as
// "YYYYMMDDhhmmssZ".
std::string Asn1TimeNowText(long long offsetSeconds);
std::string Asn1GeneralizedTimeNowText(long long offsetSeconds);
