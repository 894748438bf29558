// The library's first start, for QelPkiInit (pki/startup/QelPkiInit.h): the token
// interfaces and the card drivers that it registers build on this library, so the start
// takes them from the caller.
#pragma once

class QelPkiManager;

namespace qel::pki {

// Registers with the manager what the flags of a first start ask for.
using StartRegistrations = void (*)(QelPkiManager& manager, unsigned flags);

// Counts a start; the first start creates the manager, reads the section (null: "General")
// of qelpki.conf, calls registrations with the flags and, when start is not 0, fills the
// reader table. Later starts only count.
void startLibrary(unsigned flags, int start, const char* section, StartRegistrations registrations);

}  // namespace qel::pki
