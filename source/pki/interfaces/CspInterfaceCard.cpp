// What smart-card mode does with the card: the key handles of a card entry, the PIN check,
// the certificate read and the reader watch. The mode's set-up (the PC/SC library and the
// choice between CNG and CryptoAPI) is done by Init; the card side itself is not part of
// this build yet, so each of these fails (and the watch finds no card).
#include "pki/interfaces/CspInterface.h"

bool CspInterface::getTokenHndls(int /*entry*/) {
  Log(6, "CSP: smart-card keys are not available in this build");
  return false;
}

int CspInterface::checkPinOnCard(int certNr, const char* /*pin*/, int* /*err*/) {
  return getTokenHndls(certNr) ? 1 : 0;
}

int CspInterface::getCertFromCard(int certNr, std::uint8_t* /*buffer*/, int* /*length*/) {
  return getTokenHndls(certNr) ? 1 : 0;
}

void CspInterface::watchReaders() {}
