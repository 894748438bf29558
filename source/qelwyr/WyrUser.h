// A user of the server: the name that the client's Identity carries, the shared password
// (EAP-MD5), the EAP method, the enabled switch and the allowed source address ranges.
#pragma once

#include <string>
#include <vector>

#include "qelwyr/WyrUserIpRange.h"

class WyrUser {
 public:
  WyrUser(const std::string& name, const std::string& password, int eapType, int enabled);
  WyrUser(const WyrUser&) = delete;
  WyrUser& operator=(const WyrUser&) = delete;
  // Wipes the password.
  virtual ~WyrUser();

  // Parses one range value, an address or two addresses joined by '-' (low-high); 1 on
  // success, else 0 with "Invalid IP Address (<part>) in configuration group <group>" in
  // error, naming the part that did not parse.
  int AddIpRange(const std::string& text, const std::string& group, std::string& error);
  // True without ranges, or when some range holds the address.
  bool IsSourceAllowed(const QelIpAddr& address) const;

  const std::string& Name() const { return name_; }
  const std::string& Password() const { return password_; }
  int EapType() const { return eapType_; }
  bool Enabled() const { return enabled_ != 0; }
  const std::vector<WyrUserIpRange>& Ranges() const { return ranges_; }

 private:
  std::string name_;
  std::string password_;
  int eapType_;
  int enabled_;
  std::vector<WyrUserIpRange> ranges_;
};
