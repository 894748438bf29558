// The PC/SC library the token interfaces load: pcsc-lite's libpcsclite.so.1, or the library
// that qelpki.conf [PCSC] DLLName names ("winscard.dll" and an empty name stand for
// pcsc-lite's; at most 255 characters are read).
#pragma once

#include <string>

namespace qel::pki {

inline constexpr const char* defaultPcScLibrary = "libpcsclite.so.1";

std::string ConfiguredPcScLibrary();

}  // namespace qel::pki
