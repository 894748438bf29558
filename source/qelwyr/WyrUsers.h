// The users of the server, loaded from the "WYR-USER " groups of its configuration file and
// found by name during the receive dispatch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pal/CriticalSection.h"
#include "qelwyr/WyrUser.h"

class IniFile;

class WyrUsers {
 public:
  // Group names that start with this (without regard to case) are user groups.
  static constexpr const char* groupPrefix = "WYR-USER ";
  // Range keys "IPRange1" ... are read up to this number, and only until the first missing.
  static constexpr unsigned maxRanges = 999;

  WyrUsers();
  WyrUsers(const WyrUsers&) = delete;
  WyrUsers& operator=(const WyrUsers&) = delete;
  virtual ~WyrUsers();

  // Replaces the list with the users of the file, in file order; 1 on success, else 0 with
  // the reason in error (the users loaded before the failure stay). Plain passwords are
  // written back enciphered through the file's callbacks.
  int Load(IniFile& file, std::string& error);
  // The first user whose name equals name exactly (case-sensitive); empty when none does.
  std::shared_ptr<const WyrUser> Find(const std::string& name);

 private:
  std::vector<std::shared_ptr<const WyrUser>> list_;
  // Not recursive: neither Load nor Find calls back into this object.
  qel::CriticalSection lock_{true};
};
