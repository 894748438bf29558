// The system libraries the stand-in loads by their fixed names, and what it uses of the CNG
// library itself (CryptAcquireCertificatePrivateKey opens CNG keys through it, as the
// system's certificate functions do).
#pragma once

#include <string>

#include "wincrypt/WinCrypt.h"

namespace qel::wincrypt {

// The file that a fixed library name stands for ("ncrypt.dll": libqelncrypt.so,
// "winscard.dll": pcsc-lite's libpcsclite.so.1); other names as they are.
std::string libraryFileOf(const std::string& name);
// Lets a fixed name stand for another file (tests: a CNG library that is not there); an
// empty file goes back to the built-in one.
void setLibraryFile(const std::string& name, const std::string& file);

struct CngFunctions {
  NCryptOpenStorageProviderFn* openStorageProvider;
  NCryptOpenKeyFn* openKey;
  NCryptFreeObjectFn* freeObject;
  NCryptExportKeyFn* exportKey;
  // The library's error detail of the calling thread's last call (ErrorDetail.h); null
  // when the library has none to give.
  const char* (*lastErrorDetail)();
  HMODULE module;
};
// Loaded once and kept; null when the library or one of the functions is missing.
const CngFunctions* cngLibrary();

// Names the program's current user to the CNG library: the name of the user the calling
// thread acts for, valid until the thread asks again.
const char* programCurrentUser();

}  // namespace qel::wincrypt
