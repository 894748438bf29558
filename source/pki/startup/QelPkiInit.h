// The PKI library's start with its token interfaces and card drivers registered. The
// other plain functions of the library, QelPkiExit among them, are in pki/QelPki.h.
#pragma once

// Interface flags of QelPkiInit.
enum QelPkiInterfaceFlag : unsigned {
  qelPkiPkcs12 = 0x2,
  qelPkiCtApi = 0x4,
  qelPkiPcSc = 0x8,
  qelPkiPkcs11Reader = 0x20,
  qelPkiPkcs11 = 0x40,
  qelPkiCsp = 0x200,
  qelPkiDatev = 0x400,
  qelPkiProvider = 0x800,
  qelPkiKeyStore = 0x2000,
  qelPkiIpc = 0x4000,
};

// Counts a start; the first start creates the manager, reads the section (null: "General")
// of qelpki.conf, registers the interfaces of the flags and every card-OS driver, and, when
// start is not 0, fills the reader table. Later starts only count.
void QelPkiInit(unsigned flags, int start, const char* section);
// QelPkiInit (0xFFFFFFFF, 1, null).
void QelPkiInitAll();
