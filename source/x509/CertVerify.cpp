// Issuer and CRL checks of the certificate utilities.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "mivera/Mivera.h"
#include "x509/CertUtils.h"
#include "x509/OpenSslSupport.h"

using qel::x509::EvpPkeyPtr;
using qel::x509::X509CrlPtr;
using qel::x509::X509Ptr;
using qel::x509::X509StoreCtxPtr;
using qel::x509::X509StorePtr;

namespace {

// Atomic so that an install and the reads on other threads each see a whole pointer; pkiFlags
// treats null as "all checks on" (flags 0).
std::atomic<CertCheckFlagsGetter> flagsGetter{nullptr};
// Null means CRL events go unreported; CheckCertAgainstCrlDir loads it once per unreadable file.
std::atomic<CertProgressCallback> progressCallback{nullptr};

// Check switches of the PKI library.
constexpr unsigned pkiNoKeyUsageCheck = 0x01;
constexpr unsigned pkiNoExtKeyUsageCheck = 0x02;
// With this bit set, OpenSSL is told to skip all time checks, and the issuer is then only tested
// for being not yet valid, never for expiry.
constexpr unsigned pkiNoIssuerExpiryCheck = 0x04;

// Progress events for a CRL file that cannot be read.
constexpr int eventCrlUnreadable = 7;
// Sent instead of eventCrlUnreadable when the caller of CheckCertAgainstCrlDir passes a non-zero
// notify.
constexpr int eventCrlUnreadableNotify = 14;

// The keyCertSign bit as X509_get_key_usage reports it; an issuer must carry it whenever the
// key-usage check runs.
constexpr unsigned keyCertSign = 0x04;

unsigned pkiFlags() {
  const CertCheckFlagsGetter getter = flagsGetter.load();
  return getter != nullptr ? getter() : 0;
}

// A refusal of the FIPS provider: in FIPS mode an algorithm outside it cannot be fetched.
bool isFipsRefusal(unsigned long code) {
  // All three tests must hold, so outside FIPS mode no error counts as a refusal.
  return qel::mivera::isFipsMode() && ERR_GET_LIB(code) == ERR_LIB_EVP &&
         (ERR_GET_REASON(code) == ERR_R_FETCH_FAILED || ERR_GET_REASON(code) == EVP_R_UNSUPPORTED_ALGORITHM);
}

// Takes every queued OpenSSL error; true when one of them was a FIPS refusal.
bool drainErrors(bool print) {
  bool fips = false;
  unsigned long code = 0;
  // The loop always empties the whole queue; once fips is true the short-circuit only skips
  // further classification, not the popping.
  while ((code = ERR_get_error()) != 0) {
    fips = fips || isFipsRefusal(code);
    if (print) {
      char text[128];
      ERR_error_string_n(code, text, sizeof text);
      std::printf("%s\n", text);
    }
  }
  return fips;
}

// 0, or the verification code (9 not yet valid, 10 expired) of a certificate's validity.
int validityError(X509* cert, bool checkExpiry) {
  // X509_cmp_current_time gives 1 for a later time, -1 for an earlier one and 0 when it cannot
  // compare, so an unreadable notBefore also yields 9 and an unreadable notAfter yields 10.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) {
    return X509_V_ERR_CERT_NOT_YET_VALID;
  }
  if (checkExpiry && X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
    return X509_V_ERR_CERT_HAS_EXPIRED;
  }
  return 0;
}

bool hasAcceptedPurpose(X509* cert, unsigned flags) {
  // The decoded extension is owned here and freed on return; no extension at all means every
  // purpose is allowed.
  const qel::mivera::OpenSslPtr<EXTENDED_KEY_USAGE> owned(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
  const EXTENDED_KEY_USAGE* eku = owned.get();
  if (eku == nullptr) {
    return true;
  }
  // With both auth bits set, the client-auth purpose is the one looked for.
  const int wanted = (flags & verifyClientAuth) != 0 ? NID_client_auth : NID_server_auth;
  // Extra purposes compared by dotted OID text, accepted only when verifyFurtherPurposes is set.
  static const char* const furtherPurposes[] = {"1.3.6.1.5.5.7.3.17", "2.5.29.37.0", "1.3.6.1.5.5.8.2.2"};
  bool accepted = false;
  for (int i = 0; !accepted && i < sk_ASN1_OBJECT_num(eku); ++i) {
    const ASN1_OBJECT* purpose = sk_ASN1_OBJECT_value(eku, i);
    accepted = OBJ_obj2nid(purpose) == wanted;
    if (!accepted && (flags & verifyFurtherPurposes) != 0) {
      char oid[80];
      // The last argument 1 forces numeric dotted form, so the strcmp against the list works even
      // for OIDs OpenSSL can name.
      OBJ_obj2txt(oid, sizeof oid, purpose, 1);
      for (const char* further : furtherPurposes) {
        accepted = accepted || std::strcmp(oid, further) == 0;
      }
    }
  }
  return accepted;
}

// The extensions tolerated when marked critical; any other critical extension fails the check
// under verifyCriticalExtensions.
bool isAcceptedCritical(int nid) {
  switch (nid) {
    case NID_subject_key_identifier:
    case NID_key_usage:
    case NID_private_key_usage_period:
    case NID_subject_alt_name:
    case NID_issuer_alt_name:
    case NID_basic_constraints:
    case NID_certificate_policies:
    case NID_authority_key_identifier:
    case NID_crl_distribution_points:
    case NID_ext_key_usage:
      return true;
    default:
      return false;
  }
}

bool hasUnknownCriticalExtension(X509* cert) {
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (X509_EXTENSION_get_critical(ext) && !isAcceptedCritical(OBJ_obj2nid(X509_EXTENSION_get_object(ext)))) {
      return true;
    }
  }
  return false;
}

// The OpenSSL part: a one-level chain from cert to issuer, missing trust anchors accepted.
// Returns the verification code left in the context (0 when verified).
int runStoreVerification(X509* cert, X509* issuer, bool checkTimes, bool& setupFailed) {
  X509StorePtr store(X509_STORE_new());
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  const qel::mivera::OpenSslPtr<STACK_OF(X509)> untrusted(sk_X509_new_null());  // holds a reference of its own
  if (!store || !ctx || !untrusted) {
    setupFailed = true;
    return 0;
  }
  X509_STORE_set_verify_cb(store.get(), IssuerVerifyCallback);
  // A self-issued issuer becomes the trust anchor; any other issuer only goes to the untrusted
  // list, so the chain stops one level up with "unable to get local issuer", which
  // IssuerVerifyCallback clears.
  const bool selfIssued = X509_NAME_cmp(X509_get_subject_name(issuer), X509_get_issuer_name(issuer)) == 0;
  if (selfIssued ? X509_STORE_add_cert(store.get(), issuer) != 1 : X509_add_cert(untrusted.get(), issuer, X509_ADD_FLAG_UP_REF) != 1) {
    setupFailed = true;
    return 0;
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted.get()) != 1) {
    setupFailed = true;
    return 0;
  }
  // Depth 1 limits the chain to cert and its direct issuer.
  X509_STORE_CTX_set_depth(ctx.get(), 1);
  if (!checkTimes) {
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
  }
  // The boolean result is ignored: the callback may turn failures into success, so only the code
  // left in the context counts.
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

// Whether issuer's subject key identifier is compatible with the given one.
bool keyIdMatches(X509* candidate, const std::uint8_t* keyId, int keyIdLen) {
  const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(candidate);
  // No key id asked for, or a candidate without a subject key identifier, counts as compatible; a
  // non-zero keyIdLen with a null keyId never matches.
  if (keyIdLen == 0 || skid == nullptr) {
    return true;
  }
  return ASN1_STRING_length(skid) == keyIdLen && keyId != nullptr &&
         std::memcmp(ASN1_STRING_get0_data(skid), keyId, static_cast<std::size_t>(keyIdLen)) == 0;
}

bool isRevoked(X509_CRL* crl, X509* cert) {
  const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  // Only serial numbers are compared; revocation dates and reasons are not looked at.
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)), serial) == 0) {
      return true;
    }
  }
  return false;
}

void setError(int* error, int code) {
  if (error != nullptr) {
    *error = code;
  }
}

}  // namespace

void SetCertCheckFlagsGetter(CertCheckFlagsGetter getter) { flagsGetter.store(getter); }

void SetCertProgressCallback(CertProgressCallback callback) { progressCallback.store(callback); }

int IssuerVerifyCallback(int ok, X509_STORE_CTX* ctx) {
  const int error = X509_STORE_CTX_get_error(ctx);
  // Clearing the code and returning 1 lets X509_verify_cert go on, so these two cases end with
  // X509_V_OK in the context.
  if (error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  return ok;
}

// Later checks overwrite e, so the last failing check decides the code: an expired certificate
// lacking client auth reports 2108, not 2010. Only an issuer mismatch and a bad signature return
// at once.
int VerifyCertWithIssuer(X509* cert, X509* issuer, unsigned flags, unsigned keyUsage, int* noIssuerKey,
                         int* error) {
  setError(error, 0);
  if (noIssuerKey != nullptr) {
    *noIssuerKey = 0;
  }
  if (cert == nullptr || issuer == nullptr) {
    return 0;
  }
  // X509_check_issued compares names and key identifiers and returns an OpenSSL verification code,
  // reported as 2000 plus it.
  if (const int issued = X509_check_issued(issuer, cert); issued != X509_V_OK) {
    setError(error, 2000 + issued);
    return 0;
  }
  // Without an issuer public key the signature check is skipped and only *noIssuerKey tells so;
  // the other checks still run.
  if (const EvpPkeyPtr key(X509_get_pubkey(issuer)); !key) {
    if (noIssuerKey != nullptr) {
      *noIssuerKey = 1;
    }
  } else if (X509_verify(cert, key.get()) <= 0) {
    // The queued errors are printed to stdout while being drained.
    setError(error, drainErrors(true) ? certErrFipsRefused : certErrSignature);
    return 0;
  }

  // With the issuer expiry check off, OpenSSL must not refuse the expired issuer either;
  // the validity of both certificates is then checked below.
  const unsigned manager = pkiFlags();
  const bool checkIssuerExpiry = (manager & pkiNoIssuerExpiryCheck) == 0;
  bool setupFailed = false;
  int e = runStoreVerification(cert, issuer, checkIssuerExpiry, setupFailed);
  // A failed OpenSSL setup returns 0 with *error left at 0.
  if (setupFailed) {
    return 0;
  }
  // Draining also empties the queue; a FIPS refusal behind a store failure becomes 116, reported
  // as 2116.
  if (e != X509_V_OK && drainErrors(false)) {
    e = certErrFipsRefused - 2000;
  }
  if (const int v = validityError(cert, true); v != 0) {
    e = v;
  }
  if (const int v = validityError(issuer, checkIssuerExpiry); v != 0) {
    e = v;
  }
  if ((flags & (verifyServerAuth | verifyClientAuth)) != 0 && (manager & pkiNoExtKeyUsageCheck) == 0 &&
      !hasAcceptedPurpose(cert, flags)) {
    e = (flags & verifyServerAuth) != 0 ? certErrNoServerAuth - 2000 : certErrNoClientAuth - 2000;
  }
  // Any one of the wanted keyUsage bits suffices. OpenSSL reports all bits set for a certificate
  // without a keyUsage extension, so such certificates pass both tests.
  if (keyUsage != 0 && (manager & pkiNoKeyUsageCheck) == 0) {
    if ((X509_get_key_usage(cert) & keyUsage) == 0) {
      e = certErrKeyUsage - 2000;
    }
    if ((X509_get_key_usage(issuer) & keyCertSign) == 0) {
      e = certErrIssuerKeyUsage - 2000;
    }
  }
  if ((flags & verifyCriticalExtensions) != 0 && hasUnknownCriticalExtension(cert)) {
    e = certErrCriticalExtension - 2000;
  }
  // e holds an OpenSSL-style code; for example an expired certificate leaves 10, reported as 2010
  // (certErrExpired).
  if (e != 0) {
    setError(error, 2000 + e);
    return 0;
  }
  return 1;
}

int MatchIssuerCert(X509* candidate, const X509_NAME* name, unsigned flags, const std::uint8_t* keyId, int keyIdLen,
                    const ASN1_INTEGER* serial) {
  if (candidate == nullptr || name == nullptr || X509_NAME_cmp(X509_get_subject_name(candidate), name) != 0) {
    return 0;
  }
  // Flags bit 0 (CertEntry::flags) additionally demands a self-issued candidate, with subject
  // equal to issuer.
  if ((flags & 1) != 0 && X509_NAME_cmp(X509_get_subject_name(candidate), X509_get_issuer_name(candidate)) != 0) {
    return 0;
  }
  if (!keyIdMatches(candidate, keyId, keyIdLen)) {
    return 0;
  }
  // A null serial skips the serial test; with all four tests passing the candidate is a match.
  return serial == nullptr || ASN1_INTEGER_cmp(X509_get0_serialNumber(candidate), serial) == 0 ? 1 : 0;
}

X509* FindIssuerCertInList(const CertEntry* entries, unsigned count, const X509_NAME* name,
                           const std::uint8_t* keyId, int keyIdLen, const ASN1_INTEGER* serial) {
  for (unsigned i = 0; entries != nullptr && i < count; ++i) {
    const CertEntry& entry = entries[i];
    // Entries whose length is not within 1 to 4096 are skipped without decoding.
    if (entry.length <= 0 || entry.length > static_cast<std::int32_t>(sizeof entry.der)) {
      continue;
    }
    const unsigned char* p = entry.der;
    // d2i_X509 advances p, hence the local copy; an undecodable entry is simply skipped.
    X509Ptr candidate(d2i_X509(nullptr, &p, entry.length));
    if (candidate && MatchIssuerCert(candidate.get(), name, entry.flags, keyId, keyIdLen, serial) != 0) {
      return candidate.release();
    }
  }
  // Clears decode errors left by skipped entries; reached only when nothing matched.
  ERR_clear_error();
  return nullptr;
}

X509* FindIssuerCertInDir(const char* dir, const X509_NAME* name, const std::uint8_t* keyId, int keyIdLen,
                          const ASN1_INTEGER* serial) {
  FindState state;
  for (X509* cert = FindFirstCertFile(dir, &state); cert != nullptr; cert = FindNextCertFile(dir, &state)) {
    // Each loaded certificate is freed here unless it is the match handed to the caller; flags 0
    // means no self-issued demand.
    X509Ptr candidate(cert);
    if (MatchIssuerCert(cert, name, 0, keyId, keyIdLen, serial) != 0) {
      return candidate.release();
    }
  }
  return nullptr;
}

int CheckCertAgainstCrl(X509_CRL* crl, X509* cert, X509* issuer, const CertEntry* entries, int count,
                        const char* certDir, int* error) {
  setError(error, 0);
  if (crl == nullptr || cert == nullptr) {
    setError(error, certErrNoCrl);
    return 0;
  }
  // A caller-supplied issuer must carry the CRL's issuer name as its subject.
  if (issuer != nullptr && X509_NAME_cmp(X509_get_subject_name(issuer), X509_CRL_get_issuer(crl)) != 0) {
    setError(error, certErrCrlIssuerName);
    return 0;
  }

  // An issuer looked up here is ours to free; the caller's never is.
  X509Ptr found;
  const qel::mivera::OpenSslPtr<AUTHORITY_KEYID> ownedAkid(
      static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, nullptr, nullptr)));
  const AUTHORITY_KEYID* akid = ownedAkid.get();
  // The CRL's authority key identifier, when present, narrows the issuer search by key id and
  // issuer serial.
  const std::uint8_t* keyId = akid != nullptr && akid->keyid != nullptr ? ASN1_STRING_get0_data(akid->keyid) : nullptr;
  const int keyIdLen = keyId != nullptr ? ASN1_STRING_length(akid->keyid) : 0;
  const ASN1_INTEGER* akidSerial = akid != nullptr ? akid->serial : nullptr;
  // With a list given, its result replaces the caller's issuer even when it is null, so the
  // directory search may run instead.
  if (count > 0) {
    found.reset(FindIssuerCertInList(entries, static_cast<unsigned>(count), X509_CRL_get_issuer(crl), keyId, keyIdLen,
                                     akidSerial));
    issuer = found.get();
  }
  if (issuer == nullptr && certDir != nullptr && *certDir != '\0') {
    found.reset(FindIssuerCertInDir(certDir, X509_CRL_get_issuer(crl), keyId, keyIdLen, akidSerial));
    issuer = found.get();
  }
  if (issuer == nullptr) {
    setError(error, certErrCrlIssuerMissing);
    return 0;
  }

  // get0: the key stays owned by the issuer certificate and must not be freed.
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  if (key == nullptr || X509_CRL_verify(crl, key) <= 0) {
    ERR_clear_error();
    setError(error, certErrCrlSignature);
    return 0;
  }
  // Revocation is checked before the CRL dates, so a revoked serial is reported even from a CRL
  // that is out of date.
  if (isRevoked(crl, cert)) {
    setError(error, certErrRevoked);
    return 0;
  }
  // A lastUpdate not yet reached sets 2011 but still returns 1, so callers must look at *error as
  // well as the result.
  if (X509_cmp_current_time(X509_CRL_get0_lastUpdate(crl)) >= 0) {
    setError(error, certErrCrlNotYetValid);
    return 1;
  }
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  // A CRL without nextUpdate never counts as expired.
  if (next != nullptr && X509_cmp_current_time(next) <= 0) {
    setError(error, certErrCrlExpired);
    return 0;
  }
  return 1;
}

int CheckCertAgainstCrlDir(X509* cert, X509* issuer, const char* crlDir, const CertEntry* entries, int count,
                           const char* certDir, int notify, int* error) {
  // No CRL directory means nothing to check: 1, with *error untouched.
  if (crlDir == nullptr || *crlDir == '\0') {
    return 1;
  }
  if (cert == nullptr) {
    setError(error, certErrNoCrlForIssuer);
    return 0;
  }
  FindState crlFiles;
  // Only .crl and .pem names are considered, in the order this helper returns them.
  crlFiles.names = qel::x509::sortedDirectoryNames(crlDir, [](const std::string& ext) {
    return ext == "crl" || ext == "pem";
  });
  for (const std::string& name : crlFiles.names) {
    const std::string path = std::string(crlDir) + "/" + name;
    X509CrlPtr crl(LoadCrlFile(path.c_str()));
    if (!crl) {
      ERR_clear_error();
      if (const CertProgressCallback callback = progressCallback.load()) {
        // An unreadable file is reported by its name, not its path, and skipped.
        callback(notify != 0 ? eventCrlUnreadableNotify : eventCrlUnreadable, name.c_str());
      }
      continue;
    }
    // Only the first readable CRL naming cert's issuer is used; its result is final even when
    // later files might match.
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) == 0) {
      return CheckCertAgainstCrl(crl.get(), cert, issuer, entries, count, certDir, error);
    }
  }
  setError(error, certErrNoCrlForIssuer);
  return 0;
}

int CheckCertAgainstCrlFile(X509* cert, X509* issuer, const char* path, const char* certDir, int* error) {
  setError(error, 0);
  qel::x509::BioPtr bio = path != nullptr ? qel::x509::openFileBio(path, false) : nullptr;
  if (!bio) {
    setError(error, certErrCrlFileOpen);
    return 0;
  }
  // A .crl extension reads DER; every other extension is read as PEM.
  X509CrlPtr crl(qel::x509::fileExtension(path) == "crl"
                     ? d2i_X509_CRL_bio(bio.get(), nullptr)
                     : PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
  if (!crl) {
    setError(error, certErrNoCrl);
    return 0;
  }
  // No list is passed, so the caller's issuer is used, or looked up in certDir when it is null.
  return CheckCertAgainstCrl(crl.get(), cert, issuer, nullptr, 0, certDir, error);
}
