/*
 * Starts the library through startLibrary with a callback that registers the flagged interfaces
 * and then every card driver; QelPkiInitAll sets every flag bit.
 */
#include "pki/startup/QelPkiInit.h"

#include "pki/QelPkiStart.h"
#include "pki/startup/PkiRegistrations.h"

namespace {

void registerAll(QelPkiManager& manager, unsigned flags) {
  qel::pki::registerInterfaces(manager, flags);
  qel::pki::registerCardOsTypes(manager);
}

}  // namespace

void QelPkiInit(unsigned flags, int start, const char* section) {
  qel::pki::startLibrary(flags, start, section, registerAll);
}

void QelPkiInitAll() { QelPkiInit(0xFFFFFFFFu, 1, nullptr); }
