/*
 * Builds and opens byte images in the key store's record format. Each record is a two-byte oid and
 * a two-byte length, both little-endian, followed by the value. PIN-derived material comes from
 * the PKCS#12 key generator with SHA-256, and it keys AES-128-CBC and HMAC-SHA-256. keyBlock and
 * fileRecords encrypt and add a MAC; openKeyBlock and openPayload check the MAC before decrypting.
 * Each failure throws runtime_error through fail.
 */
#include "support/KeyStoreImage.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "mivera/OpenSslPtr.h"

namespace qel::test::keystoreimage {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("key-store image: " + what); }

std::string bytes(const unsigned char* data, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

const auto* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Only the low 16 bits of a length are written, so a value must stay under 65536 bytes to parse
// back. Example: oid 301 with 5 bytes gives the header 2D 01 05 00.
std::string chain(const Records& records) {
  std::string out;
  for (const Record& r : records) {
    const std::size_t length = r.value.size();
    out += static_cast<char>(r.oid & 0xFF);
    out += static_cast<char>(r.oid >> 8);
    out += static_cast<char>(length & 0xFF);
    out += static_cast<char>((length >> 8) & 0xFF);
    out += r.value;
  }
  return out;
}

// An empty string gives no records; a truncated header or a value running past the end throws.
Records parse(const std::string& chain) {
  Records records;
  std::size_t pos = 0;
  while (pos < chain.size()) {
    if (chain.size() - pos < 4) {
      fail("a record header is cut off");
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(chain[pos + i])); };
    const auto oid = static_cast<std::uint16_t>(byte(0) | byte(1) << 8);
    const std::size_t length = byte(2) | byte(3) << 8;
    if (chain.size() - pos - 4 < length) {
      fail("a record runs past the end");
    }
    records.push_back({oid, chain.substr(pos + 4, length)});
    pos += 4 + length;
  }
  return records;
}

// Returns the first match as a reference into records, valid while they live; it throws when there
// is none.
const std::string& valueOf(const Records& records, std::uint16_t oid) {
  for (const Record& r : records) {
    if (r.oid == oid) {
      return r.value;
    }
  }
  fail("no record " + std::to_string(oid));
}

// Little-endian two's complement: 2048 gives 00 08 00 00, and -1 gives FF FF FF FF.
std::string int32(std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}

// Accepts exactly four bytes and reverses int32.
std::int32_t toInt32(const std::string& value) {
  if (value.size() != 4) {
    fail("an int of " + std::to_string(value.size()) + " bytes");
  }
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(value[static_cast<std::size_t>(i)]);
  }
  return static_cast<std::int32_t>(v);
}

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    fail("RAND_bytes");
  }
  return out;
}

// id selects the material the callers want: 1 the key, 2 the IV, 3 the MAC key. Each character is
// written high byte first, so "12" becomes 00 31 00 32.
std::string derive(const std::string& pin, const std::string& salt, int id, int iterations, int length) {
  // The password as a BMPString: each character, the PIN's NUL, then the terminator.
  std::string password;
  for (char c : pin) {
    password += '\0';
    password += c;
  }
  password += std::string(4, '\0');
  std::string out(static_cast<std::size_t>(length), '\0');
  if (PKCS12_key_gen_uni(reinterpret_cast<unsigned char*>(password.data()), static_cast<int>(password.size()),
                         const_cast<unsigned char*>(u8(salt)), static_cast<int>(salt.size()), id, iterations, length,
                         reinterpret_cast<unsigned char*>(out.data()), EVP_sha256()) != 1) {
    fail("PKCS12_key_gen_uni");
  }
  return out;
}

std::string crypt(bool encrypt, const std::string& pin, const std::string& salt, const std::string& data,
                  int iterations) {
  const std::string key = derive(pin, salt, 1, iterations, 16);
  const std::string iv = derive(pin, salt, 2, iterations, 16);
  const qel::mivera::OpenSslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // Leaves room for the padding block that encryption adds; the string is then cut to the bytes
  // actually produced. A wrong key usually fails the padding check on decryption and throws.
  std::string out(data.size() + 16, '\0');
  int n = 0;
  int last = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, u8(key), u8(iv), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), o, &n, u8(data), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &last) != 1) {
    fail("AES-128-CBC");
  }
  out.resize(static_cast<std::size_t>(n + last));
  return out;
}

std::string mac(const std::string& pin, const std::string& salt, const std::string& data, int iterations) {
  const std::string material = derive(pin, salt, 3, iterations, 64);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Keys HMAC-SHA-256 with the first 20 of the 64 derived bytes.
  if (HMAC(EVP_sha256(), material.data(), 20, u8(data), data.size(), md, &length) == nullptr) {
    fail("HMAC");
  }
  return bytes(md, length);
}

// The 20-byte SHA-1 of the subjectPublicKey bit-string contents, without the algorithm identifier.
std::string keyId(const Key& key) {
  X509_PUBKEY* made = nullptr;
  const int set = X509_PUBKEY_set(&made, key.get());
  const qel::mivera::OpenSslPtr<X509_PUBKEY> info(made);
  const unsigned char* bits = nullptr;
  int length = 0;
  if (set != 1 || X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, info.get()) != 1) {
    fail("subjectPublicKey");
  }
  unsigned char md[20];
  EVP_Digest(bits, static_cast<std::size_t>(length), md, nullptr, EVP_sha1(), nullptr);
  return bytes(md, sizeof md);
}

std::string privateKeyDer(const Key& key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key.get(), &der);
  if (length <= 0) {
    fail("i2d_PrivateKey");
  }
  std::string out = bytes(der, static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// A fresh salt per call makes two blocks of the same key differ. Record 23 holds 1 for RSA and 2
// for any other key, and record 5 is what openKeyBlock reads back as the iteration count.
std::string keyBlock(const Key& key, const std::string& pin) {
  const std::string salt = randomBytes(32);
  const std::string enciphered = crypt(true, pin, salt, privateKeyDer(key));
  const bool rsa = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA;
  return chain({{2, int32(1)},
                {5, int32(2048)},
                {4, salt},
                {3, mac(pin, salt, enciphered)},
                {22, enciphered},
                {23, int32(rsa ? 1 : 2)},
                {24, int32(EVP_PKEY_get_bits(key.get()))},
                {21, keyId(key)}});
}

std::string requestBlock(const std::string& requestDer, std::optional<std::int32_t> callerValue) {
  Records records{{1, requestDer}};
  if (callerValue) {
    // Record 2 is present only when a caller value is given.
    records.push_back({2, int32(*callerValue)});
  }
  return chain(records);
}

Records fileRecords(const std::string& payload, const std::string& pin) {
  const std::string salt = randomBytes(32);
  const std::string enciphered = crypt(true, pin, salt, payload);
  // The MAC covers the enciphered payload, not the plain records.
  return {{1, int32(1)}, {2, int32(1)}, {5, int32(2048)}, {4, salt}, {11, enciphered}, {3, mac(pin, salt, enciphered)}};
}

// Checks the MAC with the file's own salt and iteration count before decrypting, so a wrong PIN
// throws "the file MAC differs" rather than a cipher error. It returns the records of the
// decrypted payload.
Records openPayload(const std::string& file, const std::string& pin) {
  const Records records = parse(file);
  const std::string& salt = valueOf(records, 4);
  const std::string& enciphered = valueOf(records, 11);
  const int iterations = toInt32(valueOf(records, 5));
  if (mac(pin, salt, enciphered, iterations) != valueOf(records, 3)) {
    fail("the file MAC differs");
  }
  return parse(crypt(false, pin, salt, enciphered, iterations));
}

// Does the same for a key block's record 22 and returns the private key's DER bytes.
std::string openKeyBlock(const std::string& block, const std::string& pin) {
  const Records records = parse(block);
  const std::string& salt = valueOf(records, 4);
  const std::string& enciphered = valueOf(records, 22);
  const int iterations = toInt32(valueOf(records, 5));
  if (mac(pin, salt, enciphered, iterations) != valueOf(records, 3)) {
    fail("the key MAC differs");
  }
  return crypt(false, pin, salt, enciphered, iterations);
}

}  // namespace qel::test::keystoreimage
