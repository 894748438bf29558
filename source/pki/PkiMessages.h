// The session error texts that more than one part of the library sets: the message numbers
// of the catalogue with their English defaults, whose leading "%s" takes the component's
// prefix ("PKCS#11: ", empty for the card drivers). A text set in one place only keeps its
// number and default there.
//
// (The err codes that go with the texts are in PkiErrors.h.)
#pragma once

#include "pki/PkiErrors.h"

namespace qel::pki {

struct PkiMessage {
  int number;
  const char* text;  // the default, a printf format
};

namespace message {

inline constexpr PkiMessage notSupported{1, "%sNot supported!"};
inline constexpr PkiMessage wrongPinLength{3, "%sWrong PIN to lenght!"};
inline constexpr PkiMessage wrongPin{4, "%sWrong PIN"};
inline constexpr PkiMessage pinLocked{5, "%sPIN locked!"};
inline constexpr PkiMessage accessDenied{11, "%sAccess not allowed!"};
inline constexpr PkiMessage certificateNotFound{16, "%sCertificate could not be found!"};
inline constexpr PkiMessage functionsMissing{21, "%sFunctions in library not found!"};
inline constexpr PkiMessage initFailure{22, "%sInit failure"};
inline constexpr PkiMessage privateKeyNotFound{25, "%sPrivate Key not found!"};
inline constexpr PkiMessage fileTypeNotSupported{28, "%sFile type not supported!"};
inline constexpr PkiMessage fileNotFound{29, "%sFile not found!"};
inline constexpr PkiMessage cantOpenPkcs12{30, "%sCan't open PKCS#12!"};
inline constexpr PkiMessage chipcardNotSupported{31, "%sChipcard not supported!"};
inline constexpr PkiMessage readerNotFound{32, "%sChipcard reader not found!"};
// Takes the prefix and the card's status word (a long).
inline constexpr PkiMessage chipcardError{36, "%sChipcard Error %04lx !"};
inline constexpr PkiMessage cardNotReadable{39, "Chipcard inserted incorrectly or not readable!"};
inline constexpr PkiMessage notFipsConform{43, "PKCS#12 file is not FIPS conform!"};
// Takes the prefix and the name of what failed ("SignHash", "C_Sign"): the text of a
// failure that no other message describes. (44 to 48 are the CSP interface's, CspInterface.h.)
inline constexpr PkiMessage operationFailed{49, "%s%s failed!"};

}  // namespace message

// The message that says what an err code means (its text takes the prefix alone), or null
// for a code that has none.
constexpr const PkiMessage* messageForError(int err) {
  switch (err) {
    case errNotSupported:
      return &message::notSupported;
    case errWrongPin:
      return &message::wrongPin;
    case errPinLocked:
      return &message::pinLocked;
    case errPinLength:
      return &message::wrongPinLength;
    case errNoKeyEntry:
    case errNoKey:
      return &message::privateKeyNotFound;
    case errAccessDenied:
      return &message::accessDenied;
    case errReaderNotFound:
    case errTerminalInit:
      return &message::readerNotFound;
    case errFunctionMissing:
      return &message::functionsMissing;
    case errLibraryInit:
      return &message::initFailure;
    case errFileType:
      return &message::fileTypeNotSupported;
    case errNoCardConnection:
      return &message::cardNotReadable;
    case errNotFipsConform:
      return &message::notFipsConform;
    case errFileNotFound:
      return &message::fileNotFound;
    case errPkcs12Unreadable:
      return &message::cantOpenPkcs12;
    default:
      return nullptr;
  }
}

}  // namespace qel::pki
