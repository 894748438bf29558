/*
 * Small OpenSSL helpers for the x509 code: a file BIO, a one-shot cipher run over a whole buffer,
 * the PEM password callback, the text of a memory BIO, and a sorted listing of a directory by file
 * extension. They do not depend on each other; each reports failure through its result (null,
 * empty, nothing or -1).
 */
#include "x509/OpenSslSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <strings.h>

#include <algorithm>

#include "pal/Dir.h"
#include "pal/Text.h"
#include "pal/UniqueCHandle.h"

namespace qel::x509 {

BioPtr openFileBio(const std::string& path, bool forWriting) {
  // The "e" mode flag opens the file close-on-exec.
  qel::UniqueStream file(std::fopen(path.c_str(), forWriting ? "wbe" : "rbe"));
  if (file == nullptr) {
    return nullptr;
  }
  BioPtr bio(BIO_new_fp(file.get(), BIO_CLOSE));
  if (bio) {
    file.release();  // the BIO closes it
  } else {
    // The stream is closed here; errno is then cleared, as the failure lies in the BIO and not in
    // the file.
    file.reset();
    errno = 0;
  }
  return bio;
}

std::optional<std::vector<std::uint8_t>> runCipher(const EVP_CIPHER* cipher, bool encrypt, const std::uint8_t* key,
                                                   const std::uint8_t* iv, const std::uint8_t* in,
                                                   std::size_t length) {
  const qel::mivera::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  const int blockSize = EVP_CIPHER_get_block_size(cipher);
  // The output of length plus one block must fit in an int for the OpenSSL calls; with 16-byte AES
  // blocks the limit is INT32_MAX - 32 bytes.
  if (!ctx || key == nullptr || length > static_cast<std::size_t>(INT32_MAX - 2 * blockSize) ||
      EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1) {
    return std::nullopt;
  }
  // Update and final together write at most length plus one block: 20 bytes under padded AES give
  // 32.
  std::vector<std::uint8_t> out(length + static_cast<std::size_t>(blockSize));
  int written = 0;
  int last = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in, static_cast<int>(length)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    // A wrong key shows as bad padding: an expected outcome, no error for a later reader.
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

int pemPassword(char* buffer, int size, int /*rwflag*/, void* password) {
  // The PEM reader's buffer holds this many characters and a NUL.
  constexpr std::size_t maxPemPassword = 1023;
  const auto* text = static_cast<const char*>(password);
  const std::size_t length = text != nullptr ? std::strlen(text) : 0;
  // buffer must hold the password and a NUL, so size 1024 takes at most 1023 characters; -1 tells
  // the PEM reader there is no usable password.
  if (text == nullptr || size <= 0 || length > maxPemPassword || length >= static_cast<std::size_t>(size)) {
    return -1;
  }
  std::memcpy(buffer, text, length);
  return static_cast<int>(length);
}

std::string bioContent(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

std::string fileExtension(const std::string& path) {
  // Text after the last dot, lower-cased: "KEY.PEM" gives "pem"; no dot gives an empty string.
  const auto dot = path.rfind('.');
  return dot == std::string::npos ? std::string() : qel::toLowerCopy(std::string_view(path).substr(dot + 1));
}

// The entries of dir whose extension satisfies accept, sorted case-insensitively so
// that "the first that matches" does not depend on the order the file system keeps.
std::vector<std::string> sortedDirectoryNames(const std::string& dir, bool (*accept)(const std::string&)) {
  std::vector<std::string> names;
  try {
    qel::fs::Dir d;
    d.open(dir);
    while (d.next()) {
      if (accept(fileExtension(d.name()))) {
        names.push_back(d.name());
      }
    }
  } catch (const std::exception&) {
    // Any exception while opening or reading gives an empty list, dropping names found so far.
    return {};
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Names equal but for case are ordered bytewise, so "A.pem" precedes "a.pem" and the order is
    // total.
    const int c = strcasecmp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
  });
  return names;
}

}  // namespace qel::x509
