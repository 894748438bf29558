// What the first QelPkiInit registers with the manager: the token interfaces of the flags
// and every chip-card driver, each in its fixed order. The tables in PkiRegistrations.cpp
// name each interface's and driver's factory; an interface or driver that this build does
// not carry has a stand-in factory there until it is added.
#pragma once

class QelPkiManager;

namespace qel::pki {

void registerInterfaces(QelPkiManager& manager, unsigned flags);
void registerCardOsTypes(QelPkiManager& manager);

}  // namespace qel::pki
