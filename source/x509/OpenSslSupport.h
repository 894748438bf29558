// File access and encodings shared by the X.509 layer. Its OpenSSL objects are owned through
// qel::mivera::OpenSslPtr; the aliases below are the mivera ones, named here too.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"

namespace qel::x509 {

using qel::mivera::BioPtr;
using qel::mivera::EvpPkeyPtr;
using qel::mivera::X509CrlPtr;
using qel::mivera::X509Ptr;
using qel::mivera::X509StoreCtxPtr;
using qel::mivera::X509StorePtr;

// A file BIO over a descriptor opened with O_CLOEXEC; null with errno set when the file
// cannot be opened, null with errno 0 when no BIO can be had.
BioPtr openFileBio(const std::string& path, bool forWriting);

// The cipher over length bytes with PKCS#7 padding; nothing when a step fails (a wrong key
// or padding when deciphering, which leaves no error on the queue). The output is wiped
// before it is given up on failure.
std::optional<std::vector<std::uint8_t>> runCipher(const EVP_CIPHER* cipher, bool encrypt, const std::uint8_t* key,
                                                   const std::uint8_t* iv, const std::uint8_t* in,
                                                   std::size_t length);

// The PEM password callback for a NUL-terminated password passed as its userdata: its
// characters, or -1 for a null password and one that does not fit OpenSSL's buffer (at most
// 1023 characters).
int pemPassword(char* buffer, int size, int rwflag, void* password);

// What has been written to a memory BIO.
std::string bioContent(BIO* bio);

// The lower-cased text after the last '.' of path; empty when there is none.
std::string fileExtension(const std::string& path);

// The DER encoding of an OpenSSL object; empty when it has none.
template <class T>
std::string toDer(const T* object, int (*i2d)(const T*, unsigned char**)) {
  unsigned char* buf = nullptr;
  const int len = object != nullptr ? i2d(object, &buf) : 0;
  if (len <= 0) {
    return {};
  }
  std::string der(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  OPENSSL_free(buf);
  return der;
}

// Reads a DER object, or after rewinding a PEM one. The failed first attempt is taken off
// the error queue, so that later error texts carry only real errors.
template <class T>
T* readDerOrPem(BIO* bio, T* (*readDer)(BIO*, T**), T* (*readPem)(BIO*, T**, pem_password_cb*, void*)) {
  ERR_set_mark();
  if (T* object = readDer(bio, nullptr)) {
    ERR_clear_last_mark();
    return object;
  }
  ERR_pop_to_mark();
  BIO_reset(bio);
  return readPem(bio, nullptr, nullptr, nullptr);
}

// Writes object to path as PEM when its extension is "pem" (any case), else as DER; true
// when written and flushed.
template <class T>
bool writeDerOrPem(const std::string& path, const T* object, int (*writePem)(BIO*, const T*),
                   int (*writeDer)(BIO*, const T*)) {
  BioPtr bio = openFileBio(path, true);
  const bool pem = fileExtension(path) == "pem";
  return bio && (pem ? writePem(bio.get(), object) : writeDer(bio.get(), object)) == 1 && BIO_flush(bio.get()) == 1;
}

// The names in dir whose fileExtension() accept takes, sorted case-insensitively, so that
// "the first file that matches" does not depend on the order the file system keeps.
// Empty when the directory cannot be read.
std::vector<std::string> sortedDirectoryNames(const std::string& dir, bool (*accept)(const std::string& extension));

}  // namespace qel::x509
