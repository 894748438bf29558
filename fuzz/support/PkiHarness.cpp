/*
 * Starts the PKI library for a fuzz process and builds key-store file images for it. startPki must
 * run before a target uses the library. It names the manager's reader table after the process ID,
 * initializes the library and registers QelPkiExit to run at exit. Under FUZZ_TRACE it also sends
 * log lines to printLog. sealStore seals a payload under storePin and lays the key-store file's
 * records out in a Mif.
 */
#include "PkiHarness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Report.h"
#include "asn1/Mif.h"
#include "pki/QelPki.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/KeyStoreFile.h"
#include "pki/interfaces/KeyStoreProtection.h"
#include "pki/startup/QelPkiInit.h"

namespace fuzz {
namespace {

// Prints each library log line as "level: text" on standard output.
int printLog(unsigned level, const char* text) {
  std::printf("%u: %s\n", level, text);
  return 1;
}

}  // namespace

void startPki(unsigned interfaces) {
  QelPkiManagerOptions options;
  // The process ID in the name gives each fuzz process a reader table under a name of its own.
  options.readerTableName = "qel-fuzz-readers-" + std::to_string(::getpid());
  QelPkiSetManagerOptions(options);
  QelPkiInit(interfaces, 0, nullptr);
  // The manager's reader table is a named object that only the manager's end removes.
  std::atexit(QelPkiExit);
  if (traceWanted()) QelPkiSetLogCallback(printLog, ~0U);
}

std::vector<std::uint8_t> sealStore(std::span<const std::uint8_t> payload) {
  using qel::pki::KeyStoreFile;
  using qel::pki::KeyStoreProtection;
  // One key-derivation iteration, so that a sealed store opens quickly on every input.
  const KeyStoreProtection protection(KeyStoreProtection::cipherAes128Sha256, 1, {});
  const auto sealed = protection.seal(storePin, payload.data(), payload.size());
  Mif file;
  // The records go in this order: format number, the protection's own records, the enciphered
  // payload, then the MAC. If the seal or any single add fails, the caller gets an empty vector
  // rather than a partial image.
  if (!sealed || !file.AddInt(KeyStoreFile::recordFormat, KeyStoreFile::formatNumber) || !protection.writeTo(file) ||
      !file.AddRecord(KeyStoreFile::recordPayload, sealed->enciphered->data(),
                      static_cast<std::uint32_t>(sealed->enciphered->size())) ||
      !file.AddRecord(KeyStoreProtection::recordMac, sealed->mac.data(),
                      static_cast<std::uint32_t>(sealed->mac.size()))) {
    return {};
  }
  return {file.Data(), file.Data() + file.Length()};
}

}  // namespace fuzz
