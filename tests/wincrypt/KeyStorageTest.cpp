// The key storage of the stand-in through its two faces: the CNG library, loaded by name as
// programs load it, and the CryptoAPI functions. Blobs are built here from the documented
// layouts; results are checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "pal/WinError.h"
#include "support/OpenSslTest.h"
#include "support/TestCertStore.h"
#include "support/TestPki.h"
#include "support/WinCryptControl.h"
#include "wincrypt/WinCrypt.h"

namespace qel::test {
namespace {

namespace w = qel::wincrypt;
using Bytes = std::vector<std::uint8_t>;

// Reads one numeric parameter of the OpenSSL key as big-endian bytes of minimal length, so a value
// whose top byte is zero comes out shorter than its field. The blob builders below pad it back
// with putPadded. BignumPtr owns the BIGNUM and frees it on return.
Bytes number(const Key& key, const char* param) {
  BIGNUM* raw = nullptr;
  EVP_PKEY_get_bn_param(key.get(), param, &raw);
  const qel::mivera::BignumPtr bn(raw);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

// Appends v low byte first. For example, 0xA400 becomes 00 A4 00 00, which is what the export
// check in CryptoApiContainers expects after the first four header bytes.
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Left-pads n with zeros to width bytes and appends the result. With littleEndian the whole padded
// field is reversed. Example: n = 01 02 with width 4 gives 00 00 01 02, or 02 01 00 00
// little-endian. n must not be longer than width, since the pad count is width minus n.size().
void putPadded(Bytes& out, const Bytes& n, std::size_t width, bool littleEndian = false) {
  Bytes field(width - n.size(), 0);
  field.insert(field.end(), n.begin(), n.end());
  if (littleEndian) std::reverse(field.begin(), field.end());
  out.insert(out.end(), field.begin(), field.end());
}

// BCRYPT_RSAFULLPRIVATE_BLOB with the numbers at their own sizes.
Bytes rsaFullPrivateBlob(const Key& key) {
  const Bytes e = number(key, OSSL_PKEY_PARAM_RSA_E), n = number(key, OSSL_PKEY_PARAM_RSA_N),
              p = number(key, OSSL_PKEY_PARAM_RSA_FACTOR1), q = number(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  Bytes blob;
  // The header is six little-endian 32-bit fields: the magic, the bit length (8 × modulus bytes,
  // 2048 for a 256-byte modulus), and the byte sizes of e, n, p and q. That makes 24 bytes, which
  // the offsets in CngKeysFromBlobs count on.
  for (const std::uint32_t v : {0x33415352U, static_cast<std::uint32_t>(8 * n.size()),
                                static_cast<std::uint32_t>(e.size()), static_cast<std::uint32_t>(n.size()),
                                static_cast<std::uint32_t>(p.size()), static_cast<std::uint32_t>(q.size())}) {
    put32(blob, v);
  }
  // The eight numbers follow in this order, each padded to its field size: prime size for the
  // three CRT values and modulus size for d. The header sizes come from the numbers themselves, so
  // e, n, p and q get no padding. Only the CRT values and d can be shorter and gain leading zeros.
  for (const auto& [param, width] : std::vector<std::pair<const char*, std::size_t>>{
           {OSSL_PKEY_PARAM_RSA_E, e.size()},
           {OSSL_PKEY_PARAM_RSA_N, n.size()},
           {OSSL_PKEY_PARAM_RSA_FACTOR1, p.size()},
           {OSSL_PKEY_PARAM_RSA_FACTOR2, q.size()},
           {OSSL_PKEY_PARAM_RSA_EXPONENT1, p.size()},
           {OSSL_PKEY_PARAM_RSA_EXPONENT2, q.size()},
           {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, p.size()},
           {OSSL_PKEY_PARAM_RSA_D, n.size()}}) {
    putPadded(blob, number(key, param), width);
  }
  return blob;
}

// PRIVATEKEYBLOB (CALG_RSA_KEYX), numbers little-endian.
Bytes privateKeyBlob(const Key& key) {
  // The modulus length sets every field size of this layout. n and d take n.size() bytes; the two
  // primes and the three CRT values take half of that, 128 bytes each for a 2048-bit key.
  const Bytes n = number(key, OSSL_PKEY_PARAM_RSA_N);
  // Four header bytes, then put32 writes the algorithm id, the magic, the bit length and the
  // public exponent. That is 20 bytes before the modulus, the same offset CryptoApiContainers
  // reads the exported public blob from.
  Bytes blob{0x07, 0x02, 0, 0};
  put32(blob, 0xA400);
  put32(blob, 0x32415352);
  put32(blob, static_cast<std::uint32_t>(8 * n.size()));
  // The exponent is written as the fixed value 65537, not read from the key, so the blob matches
  // only keys with that exponent.
  put32(blob, 65537);
  // A width of n.size() adds no zeros here; the call only reverses the modulus into little-endian
  // order.
  putPadded(blob, n, n.size(), true);
  for (const char* param : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    putPadded(blob, number(key, param), n.size() / 2, true);
  }
  putPadded(blob, number(key, OSSL_PKEY_PARAM_RSA_D), n.size(), true);
  return blob;
}

// Returns only the permission bits of path (for example 0600), or -1 when stat fails. A missing
// file therefore fails the comparison with 0600 instead of matching by chance.
int mode(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

// Fixture for the CNG tests: it loads the library by file name, as programs load it, and resolves
// each CNG function from it by name. The CryptoAPI functions are called directly instead.
class KeyStorage : public OpenSslTest {
 protected:
  void SetUp() override {
    OpenSslTest::SetUp();
    // OpenSslTest is set up first, then the library is loaded. ASSERT_NE ends the test before any
    // cng call if loading fails.
    module_ = w::LoadLibraryA("ncrypt.dll");
    ASSERT_NE(module_, nullptr);
  }
  // Frees the library before the base teardown, reversing the order of SetUp.
  void TearDown() override {
    w::FreeLibrary(module_);
    OpenSslTest::TearDown();
  }

  // Looks the name up in the loaded module on every call and casts the address to the given
  // function type. The cast checks nothing, so each Fn type must match the exported function.
  template <class Function>
  Function* cng(const char* name) {
    return reinterpret_cast<Function*>(w::GetProcAddress(module_, name));
  }

  // Opens the software key storage provider. A failure is recorded by EXPECT_EQ and leaves the
  // handle at 0. Callers free the handle with NCryptFreeObject.
  w::NCRYPT_PROV_HANDLE provider() {
    w::NCRYPT_PROV_HANDLE p = 0;
    EXPECT_EQ(cng<w::NCryptOpenStorageProviderFn>("NCryptOpenStorageProvider")(&p, w::MS_KEY_STORAGE_PROVIDER, 0), 0);
    return p;
  }

  // Makes a machine key from a blob; the status of the first step that fails.
  w::SECURITY_STATUS create(w::NCRYPT_PROV_HANDLE p, const char16_t* name, const char16_t* algorithm,
                            const char16_t* blobType, const Bytes& blob, w::DWORD flags = w::NCRYPT_MACHINE_KEY_FLAG) {
    // Three steps, each run only while the previous one returned 0: create the named key, import
    // the blob as a property named by its blob type, then finalize it to storage. The handle is
    // freed whenever creation produced one, also after a failed import or finalize, so no failing
    // case leaves a handle open.
    w::NCRYPT_KEY_HANDLE key = 0;
    w::SECURITY_STATUS s =
        cng<w::NCryptCreatePersistedKeyFn>("NCryptCreatePersistedKey")(p, &key, algorithm, name, 0, flags);
    if (s == 0) s = cng<w::NCryptSetPropertyFn>("NCryptSetProperty")(key, blobType, blob.data(),
                                                                       static_cast<w::DWORD>(blob.size()), 0);
    if (s == 0) s = cng<w::NCryptFinalizeKeyFn>("NCryptFinalizeKey")(key, 0);
    if (key != 0) cng<w::NCryptFreeObjectFn>("NCryptFreeObject")(key);
    return s;
  }

  TestCertStore store_;
  w::HMODULE module_ = nullptr;
};

TEST_F(KeyStorage, CngKeysFromBlobs) {
  // Shared RSA key 0 has a 3-byte public exponent and a 256-byte modulus. The offsets below and
  // the size 24 + 3 + 256 in CngKeyHandles rely on this.
  const Key rsa = Key::sharedRsa(0);
  const w::NCRYPT_PROV_HANDLE p = provider();
  ASSERT_EQ(create(p, u"first", u"RSA", w::BCRYPT_RSAFULLPRIVATE_BLOB, rsaFullPrivateBlob(rsa)), 0);
  // Files 0600 in directories 0700 that the storage made.
  EXPECT_EQ(mode(store_.keyFile("first")), 0600);
  // Every level from the key root down is checked, so each directory the storage creates on the
  // way must be 0700, not only the innermost one.
  EXPECT_EQ(mode(store_.keyRoot() + "/machine/cng"), 0700);
  EXPECT_EQ(mode(store_.keyRoot() + "/machine"), 0700);
  EXPECT_EQ(mode(store_.keyRoot()), 0700);

  struct Case {
    const char* what;
    const char16_t* name;
    const char16_t* algorithm;
    const char16_t* blobType;
    Bytes blob;
    w::DWORD status;
  };
  // Three broken variants of an otherwise good blob: the magic changed, one prime bit flipped so
  // the numbers no longer form a key, and the last byte dropped.
  Bytes wrongMagic = rsaFullPrivateBlob(rsa);
  // put32 wrote the magic low byte first, so index 3 is its top byte.
  wrongMagic[3] = 0x32;  // RSAPRIVATE, not FULLPRIVATE
  Bytes otherPrime = rsaFullPrivateBlob(rsa);
  // 24 + 3 + 256 skips the header, e (3 bytes) and n (256 bytes), which lands on the first byte of
  // p; adding 5 picks its sixth byte.
  otherPrime[24 + 3 + 256 + 5] ^= 0x01;  // a bit of the first prime
  Bytes cut = rsaFullPrivateBlob(rsa);
  cut.resize(cut.size() - 1);
  // Apart from the taken-name and escape cases, every case uses the name "second". The check after
  // the loop then shows that no failed step left a key file behind. The first case reuses "first"
  // to hit the existing key.
  const Case cases[] = {
      {"a name that is taken", u"first", u"RSA", w::BCRYPT_RSAFULLPRIVATE_BLOB, rsaFullPrivateBlob(rsa),
       w::NTE_EXISTS},
      {"a wrong magic", u"second", u"RSA", w::BCRYPT_RSAFULLPRIVATE_BLOB, wrongMagic, w::NTE_BAD_DATA},
      {"numbers that make no key", u"second", u"RSA", w::BCRYPT_RSAFULLPRIVATE_BLOB, otherPrime, w::NTE_BAD_DATA},
      {"a blob cut short", u"second", u"RSA", w::BCRYPT_RSAFULLPRIVATE_BLOB, cut, w::NTE_BAD_DATA},
      {"an EC blob for an RSA key", u"second", u"RSA", w::BCRYPT_ECCPRIVATE_BLOB, rsaFullPrivateBlob(rsa),
       w::NTE_BAD_DATA},
      {"an unknown algorithm", u"second", u"DSA", w::BCRYPT_RSAFULLPRIVATE_BLOB, {}, w::NTE_NOT_SUPPORTED},
      {"a name that leaves the directory", u"../escape", u"RSA", w::BCRYPT_RSAFULLPRIVATE_BLOB,
       rsaFullPrivateBlob(rsa), w::NTE_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(static_cast<w::DWORD>(create(p, c.name, c.algorithm, c.blobType, c.blob)), c.status);
  }
  EXPECT_FALSE(std::filesystem::exists(store_.keyFile("second")));
  // Resolved from machine/cng, "../escape" would land at machine/escape.key, so that file must not
  // exist either.
  EXPECT_FALSE(std::filesystem::exists(store_.keyRoot() + "/machine/escape.key"));

  // Enumeration names the machine's keys, in order, each with its algorithm.
  ASSERT_EQ(create(p, u"another", u"ECDSA_P256", w::BCRYPT_ECCPRIVATE_BLOB, [] {
              // EC private blob: the magic, key length 32, then X, Y and the private scalar, each
              // padded to 32 bytes, 104 bytes in all.
              const Key ec = Key::sharedEc(0);
              Bytes blob;
              put32(blob, 0x32534345);
              put32(blob, 32);
              putPadded(blob, number(ec, OSSL_PKEY_PARAM_EC_PUB_X), 32);
              putPadded(blob, number(ec, OSSL_PKEY_PARAM_EC_PUB_Y), 32);
              putPadded(blob, number(ec, OSSL_PKEY_PARAM_PRIV_KEY), 32);
              return blob;
            }()),
            0);
  std::vector<std::pair<std::u16string, std::u16string>> names;
  void* state = nullptr;
  w::NCryptKeyName* name = nullptr;
  // Each call returns one name and keeps its position in state, which starts as nullptr. The loop
  // ends at the first nonzero status. Each name is freed at once; the state is freed once after
  // the loop.
  while (cng<w::NCryptEnumKeysFn>("NCryptEnumKeys")(p, nullptr, &name, &state, w::NCRYPT_MACHINE_KEY_FLAG) == 0) {
    names.emplace_back(name->pszName, name->pszAlgid);
    cng<w::NCryptFreeBufferFn>("NCryptFreeBuffer")(name);
  }
  cng<w::NCryptFreeBufferFn>("NCryptFreeBuffer")(state);
  // "another" comes before "first" although it was made later: the listing is in alphabetical
  // order, not creation order.
  EXPECT_EQ(names, (std::vector<std::pair<std::u16string, std::u16string>>{{u"another", u"ECDSA_P256"},
                                                                           {u"first", u"RSA"}}));
  // The user's keys are apart from the machine's.
  state = nullptr;
  // A new enumeration needs state reset to nullptr. With flags 0 (user scope) the very first call
  // reports no more items, because both keys were made as machine keys.
  EXPECT_EQ(static_cast<w::DWORD>(cng<w::NCryptEnumKeysFn>("NCryptEnumKeys")(p, nullptr, &name, &state, 0)),
            w::NTE_NO_MORE_ITEMS);
  cng<w::NCryptFreeBufferFn>("NCryptFreeBuffer")(state);
  cng<w::NCryptFreeObjectFn>("NCryptFreeObject")(p);
}

TEST_F(KeyStorage, CngKeyHandles) {
  const Key rsa = Key::sharedRsa(0);
  // "server" is found only with the machine flag, as the next two calls show.
  store_.addKey("server", rsa);
  const w::NCRYPT_PROV_HANDLE p = provider();
  w::NCRYPT_KEY_HANDLE key = 0;
  ASSERT_EQ(cng<w::NCryptOpenKeyFn>("NCryptOpenKey")(p, &key, u"server", 0, w::NCRYPT_MACHINE_KEY_FLAG), 0);
  EXPECT_EQ(static_cast<w::DWORD>(cng<w::NCryptOpenKeyFn>("NCryptOpenKey")(p, &key, u"server", 0, 0)),
            w::NTE_BAD_KEYSET);  // no such user key
  ASSERT_EQ(cng<w::NCryptOpenKeyFn>("NCryptOpenKey")(p, &key, u"server", 0, w::NCRYPT_MACHINE_KEY_FLAG), 0);

  // Sizes first; a buffer too small is refused.
  w::DWORD size = 0;
  auto exportKey = cng<w::NCryptExportKeyFn>("NCryptExportKey");
  // With a null output buffer the call only reports the needed size: 24 header bytes, the 3-byte
  // exponent and the 256-byte modulus, 283 bytes in all.
  ASSERT_EQ(exportKey(key, 0, w::BCRYPT_RSAPUBLIC_BLOB, nullptr, nullptr, 0, &size, 0), 0);
  EXPECT_EQ(size, 24U + 3 + 256);
  // A buffer one byte short of that size is refused rather than filled.
  Bytes blob(size - 1);
  EXPECT_EQ(static_cast<w::DWORD>(exportKey(key, 0, w::BCRYPT_RSAPUBLIC_BLOB, nullptr, blob.data(),
                                            static_cast<w::DWORD>(blob.size()), &size, 0)),
            w::NTE_BUFFER_TOO_SMALL);
  // Asking an RSA key for an EC public blob fails with NTE_BAD_TYPE.
  EXPECT_EQ(static_cast<w::DWORD>(exportKey(key, 0, w::BCRYPT_ECCPUBLIC_BLOB, nullptr, nullptr, 0, &size, 0)),
            w::NTE_BAD_TYPE);

  // Signing: PKCS#1 over the bytes as they are, with no algorithm.
  const Bytes input(51, 0x5A);
  // pszAlgId is null, so no DigestInfo is added; the 51 bytes are padded with PKCS#1 and signed as
  // they are.
  w::BCRYPT_PKCS1_PADDING_INFO pkcs1{nullptr};
  Bytes signature(256);
  w::DWORD produced = 0;
  auto signHash = cng<w::NCryptSignHashFn>("NCryptSignHash");
  ASSERT_EQ(signHash(key, &pkcs1, input.data(), 51, signature.data(), 256, &produced, w::BCRYPT_PAD_PKCS1), 0);
  Bytes recovered(256);
  std::size_t length = recovered.size();
  // OpenSSL's verify-recover with PKCS#1 padding undoes the signature and strips the padding. The
  // recovered bytes equal the input only if nothing was put in front of it.
  const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa.get(), nullptr));
  EVP_PKEY_verify_recover_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &length, signature.data(), produced), 1);
  recovered.resize(length);
  EXPECT_EQ(recovered, input);
  // RSA signing needs a padding.
  EXPECT_EQ(static_cast<w::DWORD>(signHash(key, nullptr, input.data(), 51, signature.data(), 256, &produced, 0)),
            w::NTE_INVALID_PARAMETER);

  auto freeObject = cng<w::NCryptFreeObjectFn>("NCryptFreeObject");
  // The first free succeeds. A second free, and any later use of the handle such as the signing
  // below, fail with NTE_INVALID_HANDLE.
  EXPECT_EQ(freeObject(key), 0);
  EXPECT_EQ(static_cast<w::DWORD>(freeObject(key)), w::NTE_INVALID_HANDLE);
  EXPECT_EQ(static_cast<w::DWORD>(signHash(key, &pkcs1, input.data(), 51, signature.data(), 256, &produced,
                                           w::BCRYPT_PAD_PKCS1)),
            w::NTE_INVALID_HANDLE);
  // A pointer the library never handed out, here a stack variable, is refused by NCryptFreeBuffer
  // instead of being freed.
  EXPECT_EQ(static_cast<w::DWORD>(cng<w::NCryptFreeBufferFn>("NCryptFreeBuffer")(&produced)),
            w::NTE_INVALID_PARAMETER);
  freeObject(p);
}

TEST_F(KeyStorage, FaultsAndCallCounts) {
  const WinCryptControl control;
  // With a count of 2, the next two calls fail with NTE_FAIL and the third runs normally. calls
  // counts every call, failed ones included, hence 3.
  control.injectFault("NCryptOpenStorageProvider", w::NTE_FAIL, 2);
  w::NCRYPT_PROV_HANDLE p = 0;
  auto open = cng<w::NCryptOpenStorageProviderFn>("NCryptOpenStorageProvider");
  EXPECT_EQ(static_cast<w::DWORD>(open(&p, nullptr, 0)), w::NTE_FAIL);
  EXPECT_EQ(static_cast<w::DWORD>(open(&p, nullptr, 0)), w::NTE_FAIL);
  EXPECT_EQ(open(&p, nullptr, 0), 0);
  EXPECT_EQ(control.calls("NCryptOpenStorageProvider"), 3U);
  cng<w::NCryptFreeObjectFn>("NCryptFreeObject")(p);

  // Without a count the fault still hits the next call. CryptAcquireContextA returns 0 with the
  // status in the last error, and no container file for "c" is created.
  control.injectFault("CryptAcquireContextA", w::NTE_PERM);
  w::HCRYPTPROV prov = 0;
  EXPECT_EQ(w::CryptAcquireContextA(&prov, "c", nullptr, w::PROV_RSA_FULL, w::CRYPT_NEWKEYSET), 0);
  EXPECT_EQ(qel::lastError(), w::NTE_PERM);
  EXPECT_FALSE(std::filesystem::exists(store_.keyFile("c", TestCertStore::Provider::capi)));
}

TEST_F(KeyStorage, CryptoApiContainers) {
  const Key rsa = Key::sharedRsa(1);
  w::HCRYPTPROV prov = 0;
  // A new machine container can be created once. A second create of the same name fails with
  // NTE_EXISTS.
  ASSERT_EQ(w::CryptAcquireContextA(&prov, "QELHWKEY1", nullptr, w::PROV_RSA_FULL,
                                    w::CRYPT_NEWKEYSET | w::CRYPT_MACHINE_KEYSET),
            1);
  w::HCRYPTPROV again = 0;
  EXPECT_EQ(w::CryptAcquireContextA(&again, "QELHWKEY1", nullptr, w::PROV_RSA_FULL,
                                    w::CRYPT_NEWKEYSET | w::CRYPT_MACHINE_KEYSET),
            0);
  EXPECT_EQ(qel::lastError(), w::NTE_EXISTS);
  w::HCRYPTKEY key = 0;
  EXPECT_EQ(w::CryptGetUserKey(prov, w::AT_KEYEXCHANGE, &key), 0);  // a container without a key
  EXPECT_EQ(qel::lastError(), w::NTE_NO_KEY);

  const Bytes blob = privateKeyBlob(rsa);
  // Importing the private blob into the empty container stores the key, and the container file
  // gets mode 0600.
  ASSERT_EQ(w::CryptImportKey(prov, blob.data(), static_cast<w::DWORD>(blob.size()), 0, 0, &key), 1);
  EXPECT_EQ(mode(store_.keyFile("QELHWKEY1", TestCertStore::Provider::capi)), 0600);
  // The key and context are released before reopening, so the next part finds the key through a
  // fresh context.
  w::CryptDestroyKey(key);
  w::CryptReleaseContext(prov, 0);

  // Opened again: the key is there; the public blob holds the modulus little-endian.
  ASSERT_EQ(w::CryptAcquireContextA(&prov, "QELHWKEY1", w::MS_ENHANCED_PROV_A, w::PROV_RSA_FULL,
                                    w::CRYPT_MACHINE_KEYSET),
            1);
  ASSERT_EQ(w::CryptGetUserKey(prov, w::AT_KEYEXCHANGE, &key), 1);
  Bytes exported(2048);
  w::DWORD size = static_cast<w::DWORD>(exported.size());
  ASSERT_EQ(w::CryptExportKey(key, 0, w::PUBLICKEYBLOB, 0, exported.data(), &size), 1);
  // The public blob has the same 20-byte lead that privateKeyBlob builds, so the modulus runs from
  // offset 20 to the reported size. Reversing it gives OpenSSL's big-endian form.
  Bytes modulus(exported.begin() + 20, exported.begin() + size);
  std::reverse(modulus.begin(), modulus.end());
  EXPECT_EQ(modulus, number(rsa, OSSL_PKEY_PARAM_RSA_N));
  // These bytes differ from the imported blob's first eight only in the first byte, 0x06 instead
  // of 0x07. The algorithm id is the 0xA400 that put32 wrote.
  EXPECT_EQ(Bytes(exported.begin(), exported.begin() + 8), (Bytes{0x06, 0x02, 0, 0, 0x00, 0xA4, 0, 0}));

  // Decryption of a little-endian ciphertext, in place.
  const Bytes secret{1, 2, 3, 4, 5};
  Bytes ciphertext(256);
  std::size_t length = ciphertext.size();
  {
    // OpenSSL writes the ciphertext big-endian; the reversal after this block puts it in the
    // little-endian order CryptDecrypt takes.
    const qel::mivera::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, rsa.get(), nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_encrypt(ctx.get(), ciphertext.data(), &length, secret.data(), secret.size());
  }
  std::reverse(ciphertext.begin(), ciphertext.end());
  w::DWORD dataLength = 256;
  // Final is 1. On return dataLength shrinks from 256 to the 5 plaintext bytes at the start of the
  // buffer.
  ASSERT_EQ(w::CryptDecrypt(key, 0, 1, 0, ciphertext.data(), &dataLength), 1);
  EXPECT_EQ(Bytes(ciphertext.begin(), ciphertext.begin() + dataLength), secret);
  // A length other than the 256-byte modulus size fails with NTE_BAD_LEN.
  dataLength = 255;
  EXPECT_EQ(w::CryptDecrypt(key, 0, 1, 0, ciphertext.data(), &dataLength), 0);
  EXPECT_EQ(qel::lastError(), w::NTE_BAD_LEN);

  // A hash of the algorithm's size, signed and answered little-endian.
  w::HCRYPTHASH hash = 0;
  // HP_HASHVAL sets the 32-byte value directly, the size of a SHA-256 output, so no data is
  // hashed.
  ASSERT_EQ(w::CryptCreateHash(prov, w::CALG_SHA_256, 0, 0, &hash), 1);
  const Bytes value(32, 0x11);
  ASSERT_EQ(w::CryptSetHashParam(hash, w::HP_HASHVAL, value.data(), 0), 1);
  w::DWORD sigLength = 0;
  // A null signature buffer makes the call report the needed length, 256 for this key.
  ASSERT_EQ(w::CryptSignHashA(hash, w::AT_KEYEXCHANGE, nullptr, w::CRYPT_NOHASHOID, nullptr, &sigLength), 1);
  EXPECT_EQ(sigLength, 256U);
  Bytes signature(sigLength - 1);
  w::DWORD small = sigLength - 1;
  // A buffer one byte short makes the call return 0 with ERROR_MORE_DATA.
  EXPECT_EQ(w::CryptSignHashA(hash, w::AT_KEYEXCHANGE, nullptr, w::CRYPT_NOHASHOID, signature.data(), &small), 0);
  EXPECT_EQ(qel::lastError(), w::ERROR_MORE_DATA);
  // A flag bit the function does not accept fails with NTE_BAD_FLAGS.
  EXPECT_EQ(w::CryptSignHashA(hash, w::AT_KEYEXCHANGE, nullptr, 0x8, signature.data(), &sigLength), 0);
  EXPECT_EQ(qel::lastError(), w::NTE_BAD_FLAGS);
  w::CryptDestroyHash(hash);
  w::CryptDestroyKey(key);
  // The key was destroyed just above, so destroying it again fails.
  EXPECT_EQ(w::CryptDestroyKey(key), 0);
  w::CryptReleaseContext(prov, 0);

  // Only the RSA providers are here; unknown containers are not made up.
  EXPECT_EQ(w::CryptAcquireContextA(&prov, "x", "Some Other Provider", w::PROV_RSA_FULL, 0), 0);
  EXPECT_EQ(qel::lastError(), w::NTE_KEYSET_NOT_DEF);
  EXPECT_EQ(w::CryptAcquireContextA(&prov, "missing", nullptr, w::PROV_RSA_FULL, w::CRYPT_MACHINE_KEYSET), 0);
  EXPECT_EQ(qel::lastError(), w::NTE_BAD_KEYSET);
}

TEST(KeyStorageLibrary, ExportsEveryCngFunction) {
  // The name is upper case here and lower case in the fixture; both load, so the name match
  // ignores case.
  const w::HMODULE module = w::LoadLibraryA("NCRYPT.DLL");
  ASSERT_NE(module, nullptr);
  for (const char* name :
       {"NCryptFreeObject", "NCryptFreeBuffer", "NCryptSignHash", "NCryptDecrypt", "NCryptGetProperty",
        "NCryptSetProperty", "NCryptOpenStorageProvider", "NCryptEnumKeys", "NCryptImportKey",
        "NCryptCreatePersistedKey", "NCryptFinalizeKey", "NCryptEnumStorageProviders", "NCryptOpenKey",
        "NCryptExportKey"}) {
    // Each name is streamed on failure so the report shows which export is absent.
    EXPECT_NE(w::GetProcAddress(module, name), nullptr) << name;
  }
  // The stand-in's own code stays inside the library.
  EXPECT_EQ(w::GetProcAddress(module, "_ZN3qel8wincrypt10FaultTable8instanceEv"), nullptr);
  w::FreeLibrary(module);
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

// Key and container names of the smart-card providers come from callers: none may reach a
// file outside the card of the reader it names.
TEST_F(KeyStorage, CardNamesStayOnTheirCard) {
  // Key 0 goes on the card in "Reader B" as k1, and a real key file is planted in the machine CNG
  // directory. A name that escaped the card would therefore find something to open.
  const Key key = Key::sharedRsa(0);
  store_.addCardKey("Reader B", "k1", key);
  TestCertStore::writeFile(store_.keyRoot() + "/machine/cng/outside.key", key.privatePem());
  w::NCRYPT_PROV_HANDLE p = 0;
  ASSERT_EQ(cng<w::NCryptOpenStorageProviderFn>("NCryptOpenStorageProvider")(&p, w::MS_SMART_CARD_KEY_STORAGE_PROVIDER,
                                                                             0),
            0);
  struct Case {
    const char16_t* name;
    bool opens;
  };
  // Only the full form \\.\<reader>\<key> opens. The failing cases are: a bare key name, an empty
  // key part, ".." or "." as reader, path steps inside the key part, and a key name starting with
  // a dot.
  const Case cases[] = {
      {u"\\\\.\\Reader B\\k1", true},
      {u"k1", false},
      {u"\\\\.\\Reader B\\", false},
      {u"\\\\.\\..\\machine\\cng\\outside", false},
      {u"\\\\.\\Reader B\\../../machine/cng/outside", false},
      {u"\\\\.\\..\\..", false},
      {u"\\\\.\\.\\k1", false},
      {u"\\\\.\\Reader B\\.card", false},
  };
  for (const Case& c : cases) {
    // Narrows each UTF-16 unit to char for the trace; all names here are ASCII.
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    w::NCRYPT_KEY_HANDLE k = 0;
    const w::SECURITY_STATUS s = cng<w::NCryptOpenKeyFn>("NCryptOpenKey")(p, &k, c.name, 0, 0);
    // Compares success with the expected outcome. Any handle returned is freed even when the
    // status was not zero.
    EXPECT_EQ(s == 0, c.opens);
    if (k != 0) cng<w::NCryptFreeObjectFn>("NCryptFreeObject")(k);
  }
  cng<w::NCryptFreeObjectFn>("NCryptFreeObject")(p);

  // The same rule through CryptoAPI: each container with ".." as reader or key, or a slash inside
  // the key part, fails to acquire.
  for (const char* container : {"\\\\.\\..\\", "\\\\.\\Reader B\\..", "\\\\.\\Reader B\\a/b", "\\\\.\\..\\..\\machine"}) {
    SCOPED_TRACE(container);
    w::HCRYPTPROV context = 0;
    EXPECT_EQ(w::CryptAcquireContextA(&context, container, w::MS_SCARD_PROV_A, w::PROV_RSA_FULL, w::CRYPT_SILENT), 0);
  }
}

}  // namespace
}  // namespace qel::test
