/*
 * Builds test fixtures straight on the OpenSSL API: keys, X.509 certificates, CRLs, PKCS#10
 * requests, PKCS#12 bundles, and helpers that sign, verify and hash raw data. Key holds one
 * reference-counted EVP_PKEY. Cert pairs a certificate with the Key it certifies. CertBuilder and
 * CrlBuilder only record settings in their fields and do all OpenSSL work in build(), which signs
 * as its last step. The check and fail helpers turn every OpenSSL failure into a
 * std::runtime_error that carries the drained error queue. Shared keys are cached per process in a
 * mutex-guarded map and across processes as PEM files under QEL_TEST_KEY_DIR.
 */
#include "support/TestPki.h"

#include "mivera/OpenSslPtr.h"
#include "pal/Exception.h"
#include "pal/FileSystem.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace qel::test {
namespace {

using qel::mivera::BioPtr;
using NamePtr = OpenSslPtr<X509_NAME>;
using Asn1TimePtr = OpenSslPtr<ASN1_TIME>;
using Asn1IntegerPtr = OpenSslPtr<ASN1_INTEGER>;
using ExtensionPtr = OpenSslPtr<X509_EXTENSION>;
using PkeyCtxPtr = qel::mivera::EvpPkeyCtxPtr;

// Appends takeOpenSslErrors(), so building the message also empties the error queue and leaves no
// stale entries for a later failure.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test PKI: " + what + ": " + takeOpenSslErrors());
}

// Passes a non-null pointer through unchanged, so a call can be wrapped inline around an
// allocating OpenSSL function.
template <class T>
T* check(T* p, const char* what) {
  if (p == nullptr) {
    fail(what);
  }
  return p;
}

// Treats zero and negative results alike as failure, matching OpenSSL functions that return -1 as
// well as 0 on error.
void check(int rc, const char* what) {
  if (rc <= 0) {
    fail(what);
  }
}

BioPtr memBio() { return BioPtr(check(BIO_new(BIO_s_mem()), "BIO_new")); }

// The memory BIO keeps ownership of its buffer; the data is copied into the string before the BIO
// is freed by its owner.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Two-pass encoding: the first i2d call with a null output only measures the length, and the
// second writes into the string's own buffer.
template <class T>
std::string toDer(const T* object, int (*i2d)(const T*, unsigned char**)) {
  const int len = i2d(object, nullptr);
  check(len, "i2d");
  std::string der(static_cast<std::size_t>(len), '\0');
  // i2d advances the pointer it is given past the bytes it wrote, so a local copy is passed and
  // der itself stays at the start.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  check(i2d(object, &p), "i2d");
  return der;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A stream that failed to open also fails to flush, so this one test reports both an unopenable
  // path and a short write.
  if (!out.flush()) {
    throw std::runtime_error("test PKI: cannot write " + path);
  }
}

NamePtr makeName(const std::vector<NameEntry>& entries) {
  NamePtr name(check(X509_NAME_new(), "X509_NAME_new"));
  for (const auto& e : entries) {
    // Location -1 appends the entry and set 0 starts a new RDN, so each entry becomes its own RDN
    // in the given order.
    check(X509_NAME_add_entry_by_txt(name.get(), e.field.c_str(), e.type,
                                     reinterpret_cast<const unsigned char*>(e.value.data()),
                                     static_cast<int>(e.value.size()), -1, 0),
          "X509_NAME_add_entry_by_txt");
  }
  return name;
}

// Offsets count from the current clock; for example the default -3600 gives a time one hour before
// now, adjusted with zero days and -3600 seconds.
Asn1TimePtr makeTime(std::chrono::seconds offset, TimeFormat format) {
  const std::time_t now = std::time(nullptr);
  const long seconds = static_cast<long>(offset.count());
  ASN1_TIME* t = nullptr;
  switch (format) {
    case TimeFormat::automatic:
      t = ASN1_TIME_adj(nullptr, now, 0, seconds);
      break;
    case TimeFormat::utc:
      // Forcing UTCTime fails for instants it cannot encode, such as years after 2049; that null
      // result reaches the check below.
      t = ASN1_UTCTIME_adj(nullptr, now, 0, seconds);
      break;
    case TimeFormat::generalized:
      t = ASN1_GENERALIZEDTIME_adj(nullptr, now, 0, seconds);
      break;
  }
  return Asn1TimePtr(check(t, "time out of range for its format"));
}

// An absolute time from ASN.1 text; the library picks UTCTime or GeneralizedTime from the length
// of the string.
Asn1TimePtr makeTime(const std::string& text) {
  Asn1TimePtr t(check(ASN1_TIME_new(), "ASN1_TIME_new"));
  check(ASN1_TIME_set_string(t.get(), text.c_str()), "ASN1_TIME_set_string");
  return t;
}

// Hex digits are read as a big-endian magnitude; BN_hex2bn returns 0 when it reads no digit, and
// check turns that into a failure.
Asn1IntegerPtr makeSerial(const std::string& hex) {
  BIGNUM* bn = nullptr;
  check(BN_hex2bn(&bn, hex.c_str()), "BN_hex2bn");
  // The BIGNUM is only needed for the conversion; the owner frees it when the function returns,
  // including when the next check throws.
  const qel::mivera::BignumPtr owned(bn);
  return Asn1IntegerPtr(check(BN_to_ASN1_INTEGER(bn, nullptr), "BN_to_ASN1_INTEGER"));
}

// The key identifier RFC 5280 method 1 gives: SHA-1 of the subjectPublicKey bits.
std::string keyIdOf(X509* cert) {
  // EVP_MAX_MD_SIZE fits any digest; for SHA-1, len comes back as 20.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(X509_pubkey_digest(cert, EVP_sha1(), md, &len), "X509_pubkey_digest");
  return std::string(reinterpret_cast<char*>(md), len);
}

// The issuer's own subject key identifier when it has one, else the hash of its key.
std::string authorityKeyIdOf(X509* issuer) {
  if (const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(issuer)) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(skid)),
                       static_cast<std::size_t>(ASN1_STRING_length(skid)));
  }
  return keyIdOf(issuer);
}

// For a certificate pass cert and a null crl; the CRL path is only used for an authority key
// identifier.
void addKeyIdExtension(const std::string& keyId, bool authority, X509* cert, X509_CRL* crl) {
  OpenSslPtr<ASN1_OCTET_STRING> os(check(ASN1_OCTET_STRING_new(), "ASN1_OCTET_STRING_new"));
  check(ASN1_OCTET_STRING_set(os.get(), reinterpret_cast<const unsigned char*>(keyId.data()),
                              static_cast<int>(keyId.size())),
        "ASN1_OCTET_STRING_set");
  int rc = 0;
  if (authority) {
    const OpenSslPtr<AUTHORITY_KEYID> akid(check(AUTHORITY_KEYID_new(), "AUTHORITY_KEYID_new"));
    // The AUTHORITY_KEYID takes over the octet string and frees it with itself; only keyid is set,
    // so no issuer name or serial is added.
    akid->keyid = os.release();
    // The extension is encoded from the structure, which stays owned by this function and is freed
    // when it leaves scope.
    rc = cert != nullptr
             ? X509_add1_ext_i2d(cert, NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT)
             : X509_CRL_add1_ext_i2d(crl, NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT);
  } else {
    rc = X509_add1_ext_i2d(cert, NID_subject_key_identifier, os.get(), 0, X509V3_ADD_DEFAULT);
  }
  check(rc, "adding a key identifier");
}

// Upper-case hex without a prefix, the form makeSerial reads back; for example 255 becomes "FF".
std::string hexOf(long value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lX", value);
  return buf;
}

}  // namespace

// Drains the whole queue, oldest entry first, joining entries with "; "; an empty queue yields a
// fixed text so messages never end with nothing after the colon.
std::string takeOpenSslErrors() {
  std::string text;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) {
      text += "; ";
    }
    text += buf;
  }
  return text.empty() ? "no OpenSSL error" : text;
}

// The request is signed with the key it carries, and its subject comes from the slash form parsed
// by parseSlashName.
std::string requestDer(const Key& key, const std::string& slashSubject) {
  const qel::mivera::OpenSslPtr<X509_REQ> request(check(X509_REQ_new(), "X509_REQ_new"));
  const NamePtr subject = makeName(parseSlashName(slashSubject));
  check(X509_REQ_set_version(request.get(), X509_REQ_VERSION_1), "X509_REQ_set_version");
  check(X509_REQ_set_subject_name(request.get(), subject.get()), "X509_REQ_set_subject_name");
  check(X509_REQ_set_pubkey(request.get(), key.get()), "X509_REQ_set_pubkey");
  check(X509_REQ_sign(request.get(), key.get(), EVP_sha256()), "X509_REQ_sign");
  return toDer<X509_REQ>(request.get(), i2d_X509_REQ);
}

// A null key gives an empty result with no OpenSSL call at all.
std::string signSha256(EVP_PKEY* key, const std::string& data, int rsaPadding) {
  if (key == nullptr) {
    return {};
  }
  const qel::mivera::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // A fixed 1024-byte buffer; EVP_DigestSign stores the real length in size, so the string is cut
  // to fit afterwards.
  std::string sig(1024, '\0');
  std::size_t size = sig.size();
  // Padding is only set on RSA keys; other key types would reject that control.
  const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  // The chain stops at the first failing step, and ok records whether every step succeeded.
  const bool ok = ctx && EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
                  (!rsa || EVP_PKEY_CTX_set_rsa_padding(pctx, rsaPadding) > 0) &&
                  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                                 reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // Failure is signalled only by an empty result, so queued errors are cleared here and do not
  // surface in a later takeOpenSslErrors.
  ERR_clear_error();
  sig.resize(ok ? size : 0);
  return sig;
}

// An empty signature is rejected before any verification setup, and any failure in the chain
// simply yields false.
bool verifiesSha256(const Cert& cert, const std::string& data, const std::string& sig, int rsaPadding) {
  const qel::mivera::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  EVP_PKEY_CTX* pctx = nullptr;
  // The padding is only applied when the certificate's key is RSA.
  const bool rsa = key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  const bool ok = ctx && !sig.empty() && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) == 1 &&
                  (!rsa || EVP_PKEY_CTX_set_rsa_padding(pctx, rsaPadding) > 0) &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // Clears the queue so a failed verification leaves no errors for later checks to report.
  ERR_clear_error();
  return ok;
}

std::string sha256(const std::string& data) {
  // A SHA-256 digest is always 32 bytes, so a fixed array holds it and the size output of
  // EVP_Digest is not needed.
  unsigned char md[32];
  check(EVP_Digest(data.data(), data.size(), md, nullptr, EVP_sha256(), nullptr), "EVP_Digest");
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// Concatenates the fixed header bytes below with hash as given; the hash length is not checked
// here.
std::string sha256DigestInfo(const std::string& hash) {
  static const unsigned char prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  return std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) + hash;
}

// For a 64-byte input, half is 32: r is read from bytes 0 to 31 and s from bytes 32 to 63, each as
// an unsigned big-endian number.
std::string ecdsaRawToDer(const std::string& raw) {
  if (raw.empty() || raw.size() % 2 != 0) {
    return {};
  }
  const int half = static_cast<int>(raw.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const qel::mivera::OpenSslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  qel::mivera::BignumPtr r(BN_bin2bn(p, half, nullptr));
  qel::mivera::BignumPtr s(BN_bin2bn(p + half, half, nullptr));
  // If anything fails here, r and s are still owned by their holders and are freed on return.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return {};
  }
  // The signature owns them now.
  static_cast<void>(r.release());
  static_cast<void>(s.release());
  // With a null output pointer, i2d_ECDSA_SIG allocates the buffer itself; it is released with
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  // A negative length from a failed encoding is clamped to zero and yields an empty string.
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(length, 0)));
  OPENSSL_free(der);
  return out;
}

// The function-local static is initialised once, and thread-safely; if a load throws,
// initialisation is not completed and the next call tries again.
void loadLegacyProvider() {
  // Held until the process ends and unloaded then, so that the leak checker stays quiet.
  struct Providers {
    // Loading any provider explicitly stops OpenSSL from loading the default provider on its own,
    // so default is loaded first, next to legacy.
    OpenSslPtr<OSSL_PROVIDER> defaults{check(OSSL_PROVIDER_load(nullptr, "default"), "loading the default provider")};
    OpenSslPtr<OSSL_PROVIDER> legacy{check(OSSL_PROVIDER_load(nullptr, "legacy"), "loading the legacy provider")};
  };
  static const Providers providers;
}

// ---- Key

Key::Key(EVP_PKEY* adopted) : key_(adopted, qel::mivera::OpenSslFreeOf<EVP_PKEY>()) {}

// EVP_PKEY_Q_keygen takes the RSA size as a size_t, hence the cast.
Key Key::rsa(int bits) {
  return Key(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), "RSA key generation"));
}

Key Key::ec(const std::string& curve) {
  return Key(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()), "EC key generation"));
}

// DSA needs two stages: domain parameters of the given size first, then a key made from those
// parameters.
Key Key::dsa(int bits) {
  PkeyCtxPtr paramCtx(check(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), "DSA context"));
  check(EVP_PKEY_paramgen_init(paramCtx.get()), "EVP_PKEY_paramgen_init");
  check(EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx.get(), bits), "DSA parameter bits");
  EVP_PKEY* params = nullptr;
  check(EVP_PKEY_paramgen(paramCtx.get(), &params), "DSA parameter generation");
  // Frees the parameter object when the function returns; the key context is created from it
  // before that.
  PKeyPtr paramsOwner(params);
  PkeyCtxPtr keyCtx(check(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr), "DSA key context"));
  check(EVP_PKEY_keygen_init(keyCtx.get()), "EVP_PKEY_keygen_init");
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_keygen(keyCtx.get(), &key), "DSA key generation");
  return Key(key);
}

Key Key::ed25519() { return Key(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), "Ed25519 key generation")); }

// Reads P-256's field prime, a and b, and uses 2G as the generator. In a group of prime order any
// point other than infinity has the same order, so the stated order and cofactor still hold while
// the parameters match no named curve.
Key Key::unnamedEc() {
  using qel::mivera::OpenSslPtr;
  const OpenSslPtr<EC_GROUP> p256(check(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), "P-256"));
  const OpenSslPtr<BIGNUM> p(BN_new()), a(BN_new()), b(BN_new());
  // Avoids calling EC_GROUP_get_curve with a null BIGNUM; an allocation failure becomes a 0 result
  // for check.
  check(p && a && b ? EC_GROUP_get_curve(p256.get(), p.get(), a.get(), b.get(), nullptr) : 0, "EC_GROUP_get_curve");
  const OpenSslPtr<EC_POINT> twoG(check(EC_POINT_new(p256.get()), "EC_POINT_new"));
  check(EC_POINT_dbl(p256.get(), twoG.get(), EC_GROUP_get0_generator(p256.get()), nullptr), "EC_POINT_dbl");
  // Uncompressed form is one type byte plus two 32-byte coordinates, which gives 65 bytes for
  // P-256.
  unsigned char generator[65];
  const std::size_t generatorLength = EC_POINT_point2oct(p256.get(), twoG.get(), POINT_CONVERSION_UNCOMPRESSED,
                                                         generator, sizeof generator, nullptr);

  const OpenSslPtr<OSSL_PARAM_BLD> builder(check(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
  // The field type, p, a, b, generator, order and cofactor together give the full explicit domain;
  // && stops at the first failed push.
  check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_EC_FIELD_TYPE, SN_X9_62_prime_field, 0) &&
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_EC_P, p.get()) &&
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_EC_A, a.get()) &&
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_EC_B, b.get()) &&
            OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_EC_GENERATOR, generator,
                                             generatorLength) &&
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_EC_ORDER, EC_GROUP_get0_order(p256.get())) &&
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_EC_COFACTOR, EC_GROUP_get0_cofactor(p256.get())),
        "EC parameters");
  const OpenSslPtr<OSSL_PARAM> params(check(OSSL_PARAM_BLD_to_param(builder.get()), "OSSL_PARAM_BLD_to_param"));

  PkeyCtxPtr paramCtx(check(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EC context"));
  EVP_PKEY* domain = nullptr;
  check(EVP_PKEY_fromdata_init(paramCtx.get()), "EVP_PKEY_fromdata_init");
  // EVP_PKEY_KEY_PARAMETERS imports only the domain parameters; the key pair is then generated
  // from them below.
  check(EVP_PKEY_fromdata(paramCtx.get(), &domain, EVP_PKEY_KEY_PARAMETERS, params.get()), "EVP_PKEY_fromdata");
  const PKeyPtr domainOwner(domain);
  PkeyCtxPtr keyCtx(check(EVP_PKEY_CTX_new_from_pkey(nullptr, domain, nullptr), "EC key context"));
  check(EVP_PKEY_keygen_init(keyCtx.get()), "EVP_PKEY_keygen_init");
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_keygen(keyCtx.get(), &key), "EC key generation");
  return Key(key);
}

Key Key::sharedRsa(int index) { return shared(false, index); }
Key Key::sharedEc(int index) { return shared(true, index); }

// One lock guards the map across threads of a process; a default Key in a new map slot tests
// false, so each (type, index) pair is loaded or made only once.
Key Key::shared(bool ec, int index) {
  static std::mutex lock;
  static std::map<std::pair<bool, int>, Key> keys;
  std::lock_guard<std::mutex> guard(lock);
  Key& key = keys[{ec, index}];
  if (!key) {
    key = stored(ec, index);
  }
  // Returns a copy that shares the cached EVP_PKEY, since Key copies share one key.
  return key;
}

// Every test runs in a process of its own, and making the shared keys again in each was most
// of the tests' time: a build's test processes keep them in files of the build tree.
Key Key::stored(bool ec, int index) {
  // For example, sharedEc(2) uses the file "shared-ec-2.pem" under QEL_TEST_KEY_DIR.
  const std::string path =
      std::string(QEL_TEST_KEY_DIR) + "/shared-" + (ec ? "ec-" : "rsa-") + std::to_string(index) + ".pem";
  try {
    const std::string pem = qel::fs::readFile(path);
    const BioPtr bio(check(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), "BIO_new_mem_buf"));
    if (EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)) {
      return Key(key);
    }
    ERR_clear_error();  // not a key (a file cut short): made anew
  } catch (const qel::Exception&) {  // not made yet
  }
  // Generated with the default sizes of Key::ec() and Key::rsa(); the stored file is unencrypted
  // PKCS#8 PEM.
  Key key = ec ? Key::ec() : Key::rsa();
  const std::string pem = key.privatePem();
  try {
    qel::fs::createDirectoryIfMissing(QEL_TEST_KEY_DIR);
    qel::fs::replaceFile(path, pem.data(), pem.size());
  } catch (const qel::Exception&) {  // kept by no one (a process of another user): still a good key
  }
  return key;
}

// Takes an extra reference first, so the returned holder and this Key each release their own
// reference.
PKeyPtr Key::reference() const {
  check(EVP_PKEY_up_ref(get()), "EVP_PKEY_up_ref");
  return PKeyPtr(get());
}

std::string Key::publicDer() const { return toDer<EVP_PKEY>(get(), i2d_PUBKEY); }

std::string Key::privateDer() const { return toDer<EVP_PKEY>(get(), i2d_PrivateKey); }

// An empty password means no cipher and no passphrase, which writes the key unencrypted.
std::string Key::privatePem(const std::string& password) const {
  BioPtr bio = memBio();
  const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
  check(PEM_write_bio_PKCS8PrivateKey(bio.get(), get(), cipher, password.empty() ? nullptr : password.c_str(),
                                      static_cast<int>(password.size()), nullptr, nullptr),
        "PEM_write_bio_PKCS8PrivateKey");
  return bioText(bio.get());
}

// ---- Cert

Cert::Cert(X509Ptr cert, Key key) : cert_(std::move(cert)), key_(std::move(key)) {}

// X509_dup makes an independent structure, so the caller may free or change it without touching
// this Cert.
X509Ptr Cert::copy() const { return X509Ptr(check(X509_dup(get()), "X509_dup")); }

std::string Cert::der() const { return toDer<X509>(get(), i2d_X509); }

std::string Cert::pem() const {
  BioPtr bio = memBio();
  check(PEM_write_bio_X509(bio.get(), get()), "PEM_write_bio_X509");
  return bioText(bio.get());
}

// ASN1_INTEGER_get converts the serial to a long.
long Cert::serial() const { return ASN1_INTEGER_get(X509_get0_serialNumber(get())); }

std::string Cert::subjectOneLine() const {
  // X509_NAME_oneline writes at most the buffer size, so names longer than 511 characters come
  // back cut short.
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(get()), buf, sizeof buf);
  return buf;
}

// ---- Crl

Crl::Crl(X509CrlPtr crl) : crl_(std::move(crl)) {}

X509CrlPtr Crl::copy() const { return X509CrlPtr(check(X509_CRL_dup(get()), "X509_CRL_dup")); }

std::string Crl::der() const { return toDer<X509_CRL>(get(), i2d_X509_CRL); }

std::string Crl::pem() const {
  BioPtr bio = memBio();
  check(PEM_write_bio_X509_CRL(bio.get(), get()), "PEM_write_bio_X509_CRL");
  return bioText(bio.get());
}

// ---- CertBuilder

CertBuilder::CertBuilder() : subject_(parseSlashName("/CN=Test")), md_(EVP_sha256()) {}

// Parses once here, so a malformed name throws at this call rather than in build().
CertBuilder& CertBuilder::subject(const std::string& slashName) { return subject(parseSlashName(slashName)); }

CertBuilder& CertBuilder::subject(const std::vector<NameEntry>& entries) {
  subject_ = entries;
  return *this;
}

CertBuilder& CertBuilder::issuedBy(const Cert& issuer) {
  issuer_ = issuer;
  return *this;
}

// Sets a flag as well, so build() uses this name instead of the issuer's subject or, when
// self-signed, the certificate's own subject.
CertBuilder& CertBuilder::issuerName(const std::string& slashName) {
  issuerName_ = parseSlashName(slashName);
  issuerNameSet_ = true;
  return *this;
}

CertBuilder& CertBuilder::key(const Key& key) {
  key_ = key;
  return *this;
}

CertBuilder& CertBuilder::signingKey(const Key& key) {
  signingKey_ = key;
  return *this;
}

// For example, serial(255) stores "FF", which build() reads back as the integer 255.
CertBuilder& CertBuilder::serial(long serial) { return serialHex(hexOf(serial)); }

CertBuilder& CertBuilder::serialHex(const std::string& hex) {
  serialHex_ = hex;
  return *this;
}

// Clears any text bound, because build() prefers a non-empty text over the offset.
CertBuilder& CertBuilder::notBefore(std::chrono::seconds offset) {
  notBefore_ = offset;
  notBeforeText_.clear();
  return *this;
}

CertBuilder& CertBuilder::notAfter(std::chrono::seconds offset) {
  notAfter_ = offset;
  notAfterText_.clear();
  return *this;
}

// Leaves the stored offset as it is; the text wins in build() while it is non-empty.
CertBuilder& CertBuilder::notBeforeText(const std::string& text) {
  notBeforeText_ = text;
  return *this;
}

CertBuilder& CertBuilder::notAfterText(const std::string& text) {
  notAfterText_ = text;
  return *this;
}

CertBuilder& CertBuilder::timeFormat(TimeFormat format) {
  format_ = format;
  return *this;
}

// build() treats 1 as version 1 and every other value as version 3.
CertBuilder& CertBuilder::version(int version) {
  version_ = version;
  return *this;
}

CertBuilder& CertBuilder::digest(const EVP_MD* md) {
  md_ = md;
  return *this;
}

// Extensions are kept in call order and added to the certificate in that order; the last field
// marks the value as configuration text, not raw DER.
CertBuilder& CertBuilder::extension(const std::string& name, const std::string& value, bool critical) {
  extensions_.push_back({name, value, critical, false});
  return *this;
}

CertBuilder& CertBuilder::extensionDer(const std::string& oid, const std::string& der, bool critical) {
  extensions_.push_back({oid, der, critical, true});
  return *this;
}

CertBuilder& CertBuilder::keyUsage(const std::string& usages, bool critical) {
  return extension("keyUsage", usages, critical);
}

CertBuilder& CertBuilder::extKeyUsage(const std::string& purposes, bool critical) {
  return extension("extendedKeyUsage", purposes, critical);
}

CertBuilder& CertBuilder::basicConstraints(bool ca, bool critical) {
  return extension("basicConstraints", ca ? "CA:TRUE" : "CA:FALSE", critical);
}

// Each call adds two separate extension entries through the chained builder calls.
CertBuilder& CertBuilder::ca() { return basicConstraints(true).keyUsage("keyCertSign, cRLSign"); }

CertBuilder& CertBuilder::subjectAltName(const std::string& names, bool critical) {
  return extension("subjectAltName", names, critical);
}

CertBuilder& CertBuilder::userPrincipalName(const std::string& upn) {
  return subjectAltName("otherName:msUPN;UTF8:" + upn);
}

CertBuilder& CertBuilder::subjectKeyId(bool on) {
  subjectKeyId_ = on;
  return *this;
}

CertBuilder& CertBuilder::authorityKeyId(bool on) {
  authorityKeyId_ = on;
  return *this;
}

// Key choice: the certified key is key_ or shared RSA key 0. The signer is signingKey_, else the
// certified key when self-signed, else the issuer's key; for example issuedBy(root) alone signs
// with root.key().
Cert CertBuilder::build() const {
  const Key certKey = key_ ? key_ : Key::sharedRsa();
  const bool selfSigned = issuer_.get() == nullptr;
  Key signer = signingKey_ ? signingKey_ : (selfSigned ? certKey : issuer_.key());

  X509Ptr cert(check(X509_new(), "X509_new"));
  check(X509_set_version(cert.get(), version_ == 1 ? X509_VERSION_1 : X509_VERSION_3), "X509_set_version");
  Asn1IntegerPtr serial = makeSerial(serialHex_);
  check(X509_set_serialNumber(cert.get(), serial.get()), "X509_set_serialNumber");

  NamePtr subject = makeName(subject_);
  // The name is copied into the certificate, so the local holder may free its own copy afterwards.
  check(X509_set_subject_name(cert.get(), subject.get()), "X509_set_subject_name");
  if (issuerNameSet_) {
    NamePtr issuer = makeName(issuerName_);
    check(X509_set_issuer_name(cert.get(), issuer.get()), "X509_set_issuer_name");
  } else {
    check(X509_set_issuer_name(cert.get(), selfSigned ? subject.get() : X509_get_subject_name(issuer_.get())),
          "X509_set_issuer_name");
  }

  // Text bounds take precedence over relative offsets; both use format_ only on the offset path.
  Asn1TimePtr from = notBeforeText_.empty() ? makeTime(notBefore_, format_) : makeTime(notBeforeText_);
  Asn1TimePtr until = notAfterText_.empty() ? makeTime(notAfter_, format_) : makeTime(notAfterText_);
  check(X509_set1_notBefore(cert.get(), from.get()), "X509_set1_notBefore");
  check(X509_set1_notAfter(cert.get(), until.get()), "X509_set1_notAfter");
  // The public key must be in place before the key identifiers below, which hash the certificate's
  // own key.
  check(X509_set_pubkey(cert.get(), certKey.get()), "X509_set_pubkey");

  if (version_ != 1) {
    X509V3_CTX ctx;
    // A self-signed certificate acts as its own issuer here, so extension values that refer to the
    // issuer resolve against itself.
    X509V3_set_ctx(&ctx, selfSigned ? cert.get() : issuer_.get(), cert.get(), nullptr, nullptr, 0);
    // Some extensions (certificatePolicies) insist on a configuration database.
    const OpenSslPtr<CONF> conf(check(NCONF_new(nullptr), "NCONF_new"));
    X509V3_set_nconf(&ctx, conf.get());
    for (const auto& e : extensions_) {
      ExtensionPtr ext;
      // Raw DER extensions skip configuration parsing: the OID text becomes an object and the
      // bytes become the extnValue content as they are.
      if (e.rawDer) {
        const OpenSslPtr<ASN1_OBJECT> obj(check(OBJ_txt2obj(e.name.c_str(), 0), "OBJ_txt2obj"));
        const OpenSslPtr<ASN1_OCTET_STRING> os(check(ASN1_OCTET_STRING_new(), "ASN1_OCTET_STRING_new"));
        ASN1_OCTET_STRING_set(os.get(), reinterpret_cast<const unsigned char*>(e.value.data()),
                              static_cast<int>(e.value.size()));
        ext.reset(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), e.critical ? 1 : 0, os.get()));
      } else {
        // OpenSSL's configuration syntax marks a critical extension with a "critical," prefix on
        // the value.
        const std::string value = (e.critical ? "critical," : "") + e.value;
        ext.reset(X509V3_EXT_nconf(conf.get(), &ctx, e.name.c_str(), value.c_str()));
      }
      check(ext.get(), ("extension " + e.name).c_str());
      check(X509_add_ext(cert.get(), ext.get(), -1), "X509_add_ext");
    }
    if (subjectKeyId_) {
      addKeyIdExtension(keyIdOf(cert.get()), false, cert.get(), nullptr);
    }
    if (authorityKeyId_) {
      // A self-signed certificate names its own key hash; otherwise the issuer's subject key
      // identifier is used, or the hash of its key when it has none.
      addKeyIdExtension(selfSigned ? keyIdOf(cert.get()) : authorityKeyIdOf(issuer_.get()), true, cert.get(),
                        nullptr);
    }
  }

  // Signing comes last because any change to the certificate after this would not be covered by
  // the signature.
  check(X509_sign(cert.get(), signer.get(), md_), "X509_sign");
  return Cert(std::move(cert), certKey);
}

// ---- CrlBuilder

CrlBuilder::CrlBuilder(const Cert& issuer) : issuer_(issuer), signingKey_(issuer.key()), md_(EVP_sha256()) {}

// Overrides the issuer name; the signing key stays the issuer's unless signingKey is also called.
CrlBuilder& CrlBuilder::issuerName(const std::string& slashName) {
  issuerName_ = parseSlashName(slashName);
  issuerNameSet_ = true;
  return *this;
}

CrlBuilder& CrlBuilder::signingKey(const Key& key) {
  signingKey_ = key;
  return *this;
}

CrlBuilder& CrlBuilder::revoke(long serial, std::chrono::seconds revokedAt) {
  revoked_.emplace_back(serial, revokedAt);
  return *this;
}

CrlBuilder& CrlBuilder::lastUpdate(std::chrono::seconds offset) {
  lastUpdate_ = offset;
  return *this;
}

CrlBuilder& CrlBuilder::nextUpdate(std::chrono::seconds offset) {
  nextUpdate_ = offset;
  hasNextUpdate_ = true;
  return *this;
}

CrlBuilder& CrlBuilder::noNextUpdate() {
  hasNextUpdate_ = false;
  return *this;
}

CrlBuilder& CrlBuilder::timeFormat(TimeFormat format) {
  format_ = format;
  return *this;
}

CrlBuilder& CrlBuilder::version(int version) {
  version_ = version;
  return *this;
}

CrlBuilder& CrlBuilder::digest(const EVP_MD* md) {
  md_ = md;
  return *this;
}

// Assembles the CRL and signs it last: version, issuer name, times, revoked entries, then for
// version 2 the key identifier and CRL number.
Crl CrlBuilder::build() const {
  X509CrlPtr crl(check(X509_CRL_new(), "X509_CRL_new"));
  check(X509_CRL_set_version(crl.get(), version_ == 1 ? X509_CRL_VERSION_1 : X509_CRL_VERSION_2),
        "X509_CRL_set_version");
  if (issuerNameSet_) {
    NamePtr name = makeName(issuerName_);
    check(X509_CRL_set_issuer_name(crl.get(), name.get()), "X509_CRL_set_issuer_name");
  } else {
    check(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer_.get())), "X509_CRL_set_issuer_name");
  }
  // The temporary time object lives until the end of the statement, and set1 stores its own copy,
  // so nothing dangles.
  check(X509_CRL_set1_lastUpdate(crl.get(), makeTime(lastUpdate_, format_).get()), "X509_CRL_set1_lastUpdate");
  if (hasNextUpdate_) {
    check(X509_CRL_set1_nextUpdate(crl.get(), makeTime(nextUpdate_, format_).get()), "X509_CRL_set1_nextUpdate");
  }
  for (const auto& [serial, when] : revoked_) {
    // Ownership of the entry passes to the CRL once X509_CRL_add0_revoked succeeds.
    X509_REVOKED* entry = check(X509_REVOKED_new(), "X509_REVOKED_new");
    Asn1IntegerPtr number = makeSerial(hexOf(serial));
    check(X509_REVOKED_set_serialNumber(entry, number.get()), "X509_REVOKED_set_serialNumber");
    check(X509_REVOKED_set_revocationDate(entry, makeTime(when, format_).get()), "X509_REVOKED_set_revocationDate");
    check(X509_CRL_add0_revoked(crl.get(), entry), "X509_CRL_add0_revoked");
  }
  // Orders the revoked entries by serial, whatever order revoke() was called in.
  check(X509_CRL_sort(crl.get()), "X509_CRL_sort");
  if (version_ != 1) {
    // The authority key identifier comes from the issuer certificate even when signingKey_ names a
    // different key.
    addKeyIdExtension(authorityKeyIdOf(issuer_.get()), true, nullptr, crl.get());
    // Every version 2 CRL built here carries CRL number 1.
    Asn1IntegerPtr number = makeSerial("1");
    check(X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, X509V3_ADD_DEFAULT), "CRL number");
  }
  check(X509_CRL_sign(crl.get(), signingKey_.get(), md_), "X509_CRL_sign");
  return Crl(std::move(crl));
}

// ---- names and files

std::vector<NameEntry> parseSlashName(const std::string& slashName) {
  std::vector<NameEntry> entries;
  std::size_t pos = 0;
  while (pos < slashName.size()) {
    // Each entry must begin with '/'; an empty input gives no entries, and a trailing '/' produces
    // an empty part that throws below.
    if (slashName[pos] != '/') {
      throw std::runtime_error("test PKI: name must start each entry with '/': " + slashName);
    }
    const std::size_t end = std::min(slashName.find('/', pos + 1), slashName.size());
    const std::string part = slashName.substr(pos + 1, end - pos - 1);
    const std::size_t eq = part.find('=');
    if (eq == std::string::npos) {
      throw std::runtime_error("test PKI: name entry without '=': " + part);
    }
    // Only the first '=' splits, so "CN=a=b" gives the value "a=b"; every parsed entry is typed
    // MBSTRING_UTF8.
    entries.push_back({part.substr(0, eq), part.substr(eq + 1), MBSTRING_UTF8});
    pos = end;
  }
  return entries;
}

// The bytes are stored without checking them against the type, which is how malformed times or
// integers can be built for tests.
Asn1StringPtr rawAsn1String(int type, const std::string& bytes) {
  Asn1StringPtr s(ASN1_STRING_type_new(type));
  if (!s || ASN1_STRING_set(s.get(), bytes.data(), static_cast<int>(bytes.size())) != 1) fail("ASN1_STRING_set");
  return s;
}

void writeDer(const std::string& path, const Cert& cert) { writeBytes(path, cert.der()); }
void writePem(const std::string& path, const Cert& cert) { writeBytes(path, cert.pem()); }
void writeDer(const std::string& path, const Crl& crl) { writeBytes(path, crl.der()); }
void writePem(const std::string& path, const Crl& crl) { writeBytes(path, crl.pem()); }

void writeKeyPem(const std::string& path, const Key& key, const std::string& password) {
  writeBytes(path, key.privatePem(password));
}

// Builds the bundle from cert, its key and copies of the chain; an empty friendlyName adds no name
// attribute.
std::string pkcs12Der(const Cert& cert, const std::string& password, const std::vector<Cert>& chain, Pkcs12Kind kind,
                      const std::string& friendlyName) {
  const bool legacy = kind == Pkcs12Kind::legacy;
  if (legacy) {
    // The legacy provider must be loaded before PKCS12_create, because the legacy algorithms used
    // below come from that provider.
    loadLegacyProvider();
  }
  const qel::mivera::OpenSslPtr<STACK_OF(X509)> ca(check(sk_X509_new_null(), "sk_X509_new_null"));
  for (const auto& c : chain) {
    // Each chain entry is pushed as an independent copy made with X509_dup.
    sk_X509_push(ca.get(), c.copy().release());
  }
  // A MAC iteration count of -1 makes PKCS12_create leave the MAC out; it is added just below so
  // its digest can be chosen.
  const qel::mivera::OpenSslPtr<PKCS12> p12(
      check(PKCS12_create(password.c_str(), friendlyName.empty() ? nullptr : friendlyName.c_str(), cert.key().get(),
                          cert.get(), ca.get(), legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc,
                          legacy ? NID_pbe_WithSHA1And40BitRC2_CBC : NID_aes_256_cbc, 2048, -1, 0),
            "PKCS12_create"));
  // A password length of -1 lets OpenSSL measure the string itself; the MAC uses 2048 iterations
  // with SHA-1 for legacy and SHA-256 for modern.
  check(PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, 2048, legacy ? EVP_sha1() : EVP_sha256()),
        "PKCS12_set_mac");
  return toDer<PKCS12>(p12.get(), i2d_PKCS12);
}

void writePkcs12(const std::string& path, const Cert& cert, const std::string& password,
                 const std::vector<Cert>& chain, Pkcs12Kind kind, const std::string& friendlyName) {
  writeBytes(path, pkcs12Der(cert, password, chain, kind, friendlyName));
}

}  // namespace qel::test
