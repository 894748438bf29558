// The catalogue of session error texts: every message number that the library, its
// interfaces and its drivers set, with its English default, in number order. A new text
// gets a number and a name here, never a constant of its own.
//
// A session's error text is set by message (QelPkiInterface::SetError, ChipCardOs::SetError,
// QelPkiSession::SetError): the number selects the text of the language file the manager
// has loaded (section 961, key 1), the default is used when there is none or when the
// language's text does not take the same arguments as the default. A leading "%s" of a
// default takes the component's prefix ("PKCS#11: ", "CSP: ", ...; empty for the card
// drivers and the interface base); the arguments after it are named by the entry.
//
// (The err codes that go with the texts are in PkiErrors.h.)
#pragma once

#include "pki/PkiErrors.h"

namespace qel::pki {

struct PkiMessage {
  int number;
  const char* text;  // the default, a printf format
};

// target.SetError(number, default text, args...) for a message of the catalogue: what the
// SetError<message::...>(args...) of the interface base and the driver base do.
template <const PkiMessage& entry, class Target, class... Args>
void setMessage(Target& target, Args... args) {
  // The format is the catalogue's constant, never data; clang only sees that it is no
  // literal (gcc checks it against args through SetError's format attribute).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  target.SetError(entry.number, entry.text, args...);
#pragma GCC diagnostic pop
}

namespace message {

inline constexpr PkiMessage notSupported{1, "%sNot supported!"};
inline constexpr PkiMessage pinTooShort{2, "%sPIN to short! "};
inline constexpr PkiMessage wrongPinLength{3, "%sWrong PIN to lenght!"};
inline constexpr PkiMessage wrongPin{4, "%sWrong PIN"};
inline constexpr PkiMessage pinLocked{5, "%sPIN locked!"};
inline constexpr PkiMessage invalidCertificateFormat{7, "%sInvalid Certificate format!"};
// Also: a certificate does not fit the caller's buffer.
inline constexpr PkiMessage certificateTooLong{8, "%sCertificate to long!"};
// Also: the CSP interface cannot act for the session's user.
inline constexpr PkiMessage accessDenied{11, "%sAccess not allowed!"};
inline constexpr PkiMessage certificateStoreNotOpened{15, "%sThe CSP Certificate store could not be opened!"};
inline constexpr PkiMessage certificateNotFound{16, "%sCertificate could not be found!"};
inline constexpr PkiMessage keyProviderNotDetermined{17, "%sThe CSP provider could not be determined!"};
inline constexpr PkiMessage cryptoProviderNotFound{18, "%sCryptographic Provider not found!"};
inline constexpr PkiMessage functionsMissing{21, "%sFunctions in library not found!"};
inline constexpr PkiMessage initFailure{22, "%sInit failure"};
inline constexpr PkiMessage pkcs11SessionNotOpened{23, "%sCant open PKCS#11 Session!"};
inline constexpr PkiMessage privateKeyNotFound{25, "%sPrivate Key not found!"};
inline constexpr PkiMessage decryptNotSupported{26, "%sDecrypt not supported!"};
inline constexpr PkiMessage pkcs11InitializeFailure{27, "%sC_Initialize failure!"};
inline constexpr PkiMessage fileTypeNotSupported{28, "%sFile type not supported!"};
inline constexpr PkiMessage fileNotFound{29, "%sFile not found!"};
inline constexpr PkiMessage cantOpenPkcs12{30, "%sCan't open PKCS#12!"};
inline constexpr PkiMessage chipcardNotSupported{31, "%sChipcard not supported!"};
// Also: no reader holds a card (CSP smart-card mode).
inline constexpr PkiMessage readerNotFound{32, "%sChipcard reader not found!"};
// Takes the prefix and the library's name.
inline constexpr PkiMessage libraryNotFound{33, "%sLibrary not found! (%s)"};
inline constexpr PkiMessage wrongPukLength{34, "%sWrong PUK to lenght!"};
// Takes the prefix and the retries left (a long).
inline constexpr PkiMessage wrongPinRetriesLeft{35, "%sWrong PIN! You have another %ld retries."};
// Takes the prefix and the card's status word (a long).
inline constexpr PkiMessage chipcardError{36, "%sChipcard Error %04lx !"};
inline constexpr PkiMessage transportPinActive{37, "Transport PIN is activ!"};
inline constexpr PkiMessage missingPkcs15Data{38, "Missing PKCS#15 data!"};
inline constexpr PkiMessage cardNotReadable{39, "Chipcard inserted incorrectly or not readable!"};
inline constexpr PkiMessage wrongFileFormat{40, "%sWrong file format!"};
inline constexpr PkiMessage invalidSlotIndex{41, "%sInvalid slot index configured!"};
inline constexpr PkiMessage notFipsConform{43, "PKCS#12 file is not FIPS conform!"};
inline constexpr PkiMessage invalidParameter{44, "%sInvalid parameter!"};
inline constexpr PkiMessage bufferTooSmall{45, "%sBuffer too small!"};
// 46 to 48 take the prefix and the system's error code (an unsigned).
inline constexpr PkiMessage keyOperationFailed{46, "%sThe key operation failed! (0x%08x)"};
inline constexpr PkiMessage certificateNotStored{47, "%sThe certificate could not be stored! (0x%08x)"};
inline constexpr PkiMessage keyNotStored{48, "%sThe private key could not be stored! (0x%08x)"};
// Takes the prefix and the name of what failed ("SignHash", "C_Sign"): the text of a
// failure that no other message describes.
inline constexpr PkiMessage operationFailed{49, "%s%s failed!"};
// The IPC bridge's own texts.
inline constexpr PkiMessage ipcCallFailed{4500, "%sThe call failed in the user's session!"};
inline constexpr PkiMessage ipcUnknownFunction{4501, "%sUnknown function!"};
inline constexpr PkiMessage ipcMediaNotSupported{4502, "%sMedia type not supported!"};
inline constexpr PkiMessage ipcInitParameterMissing{4503, "%sInit parameter missing!"};
inline constexpr PkiMessage ipcDispatcherNotCalled{4504, "%sThe dispatcher could not be called!"};
inline constexpr PkiMessage ipcNoAnswer{4505, "%sNo answer from the dispatcher!"};
inline constexpr PkiMessage ipcParameterMismatch{4506, "%sA parameter does not fit a call!"};
inline constexpr PkiMessage ipcNoSession{4507, "%sNo session!"};
inline constexpr PkiMessage ipcCallParameterMissing{4510, "%sParameter of the call missing!"};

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
