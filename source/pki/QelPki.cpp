// Start-up and shut-down, sessions, the session wrappers, library settings and the
// certificate-request functions of the PKI library.
#include "pki/QelPki.h"

#include <openssl/evp.h>

#include <atomic>
#include <mutex>

#include "pki/CertRequest.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiInterface.h"
#include "pki/QelPkiSession.h"
#include "pki/QelPkiStart.h"

namespace {

// Used when startLibrary is given a null section.
constexpr const char* defaultSection = "General";

// Starts and stops are counted atomically; the first start and the last stop also run
// under a lock, so that a manager is never made and deleted at the same time.
std::atomic<int> startCount{0};
// Also guards the increments and decrements of startCount, since every function that changes the
// count holds it.
std::mutex lifecycleMutex;
// Set only when this file created the manager; a manager that exists otherwise is never deleted
// here.
QelPkiManager* ownedManager = nullptr;  // guarded by lifecycleMutex
QelPkiManagerOptions managerOptions;    // guarded by lifecycleMutex
// Atomic because QelPkiSetProgressCallback stores it without the lock.
std::atomic<QelPkiProgressCallback> progressCallback{nullptr};

// The manager while the library is started.
QelPkiManager* manager() { return QelPkiManager::Instance(); }

// Creates the manager unless one exists; under lifecycleMutex.
QelPkiManager* createManager() {
  // Nothing is created when a manager already exists, owned or not; the existing one is returned.
  if (ownedManager == nullptr && QelPkiManager::Instance() == nullptr) {
    ownedManager = new QelPkiManager(managerOptions);
  }
  return QelPkiManager::Instance();
}

// Calls call on the session, or returns fallback when the session is null.
template <class Result, class Call>
Result onSession(QelPkiSession* session, Result fallback, Call call) {
  return session != nullptr ? call(*session) : fallback;
}

// For the wrappers that report a missing session through err.
int noSession(int* err) {
  qel::pki::setErr(err, qel::pki::errNoSession);
  return 0;
}

// Returns 0 for a null request, otherwise the result of call.
template <class Call>
int onRequest(CertRequest* req, Call call) {
  return req != nullptr ? call(*req) : 0;
}

}  // namespace

// ---- Life cycle

void qel::pki::startLibrary(unsigned flags, int start, const char* section, StartRegistrations registrations) {
  // The count is shared with QelPkiInitManager, so a start after it only counts: no config is read
  // and nothing is registered.
  std::lock_guard lock(lifecycleMutex);
  if (++startCount != 1) {
    return;
  }
  QelPkiManager* m = createManager();
  SetCertCheckFlagsGetter(QelPkiGetFlags);
  SetCertProgressCallback(progressCallback.load());
  // The config is read before registrations run.
  m->ReadConfig(section != nullptr ? section : defaultSection);
  // The caller's registration function, such as one that calls registerInterfaces and
  // registerCardOsTypes.
  registrations(*m, flags);
  if (start != 0) {
    // Readers are scanned at once only when start is non-zero; otherwise that waits for
    // QelPkiRefreshReaders.
    m->RefreshReaders();
  }
}

void QelPkiInitManager() {
  std::lock_guard lock(lifecycleMutex);
  // Makes only the manager: no config, registrations or callbacks, unlike startLibrary.
  if (++startCount == 1) {
    createManager();
  }
}

void QelPkiExit() {
  std::lock_guard lock(lifecycleMutex);
  // Only the last stop deletes, and it deletes only a manager created here.
  if (--startCount == 0) {
    delete ownedManager;
    ownedManager = nullptr;
  }
}

void QelPkiSetManagerOptions(const QelPkiManagerOptions& options) {
  std::lock_guard lock(lifecycleMutex);
  // Read only when a manager is created, so it affects the next start and not a running manager.
  managerOptions = options;
}

void QelPkiRegisterInterface(int id, QelPkiInterfaceFactory factory, const char* name, int mediaType, int mode) {
  // Does nothing while no manager exists; the functions below that use manager() follow the same
  // rule.
  if (QelPkiManager* m = manager()) {
    m->RegisterInterface(id, factory, name, mediaType, mode);
  }
}

void QelPkiRefreshReaders() {
  if (QelPkiManager* m = manager()) {
    m->RefreshReaders();
  }
}

// ---- Sessions

QelPkiSession* QelPkiOpenSession(int mediaType, const char* name, int p2, int p3, QelPkiStateCallback stateCallback,
                                 int* err) {
  QelPkiManager* m = manager();
  return m != nullptr ? m->OpenSession(mediaType, name, p2, p3, stateCallback, err) : nullptr;
}

// A null session is allowed, since deleting a null pointer does nothing.
void QelPkiCloseSession(QelPkiSession* session) { delete session; }

int QelPkiLockSession(QelPkiSession* session) {
  return onSession(session, 0, [](QelPkiSession& s) { return s.Lock(); });
}

int QelPkiUnlockSession(QelPkiSession* session) {
  // Unlock returns nothing, so a non-null session always reports 1.
  return onSession(session, 0, [](QelPkiSession& s) {
    s.Unlock();
    return 1;
  });
}

int QelPkiIsPinPadReader(QelPkiSession* session, int* out) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.IsPinPadReader(out); });
}

int QelPkiIsStatePollingSupported(QelPkiSession* session, int* out) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.IsStatePollingSupported(out); });
}

int QelPkiGetInfo(QelPkiSession* session, int type, int index, void* buffer, int* length) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.GetInfo(type, index, buffer, length); });
}

int QelPkiGetSerialNumber(QelPkiSession* session, char* out) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.GetSerialNumber(out); });
}

int QelPkiIsCardInserted(QelPkiSession* session, int* inserted, char* name) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.IsCardInserted(inserted, name); });
}

int QelPkiInitToken(QelPkiSession* session, int certNr, const char* userPin, const char* soPin, int* err) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.InitToken(certNr, userPin, soPin, err); });
}

int QelPkiLogout(QelPkiSession* session, int certNr, int* err) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.Logout(certNr, err); });
}

int QelPkiCheckPin(QelPkiSession* session, int certNr, const char* pin, int* err) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.CheckPin(certNr, pin, err); });
}

int QelPkiChangePin(QelPkiSession* session, int certNr, const char* oldPin, const char* newPin, int* err) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.ChangePin(certNr, oldPin, newPin, err); });
}

int QelPkiUnblockPin(QelPkiSession* session, int certNr, const char* unblockCode, const char* newPin, int* err) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.UnblockPin(certNr, unblockCode, newPin, err); });
}

int QelPkiSetOption(QelPkiSession* session, int value) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.SetOption(value); });
}

int QelPkiIsNullPin(QelPkiSession* session, int certNr, int* isNull, int* second) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.IsNullPin(certNr, isNull, second); });
}

int QelPkiIsEnterPin(QelPkiSession* session, int certNr, int* out) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.IsEnterPin(certNr, out); });
}

int QelPkiGetPinFlag(QelPkiSession* session, int certNr, int* out) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.GetPinFlag(certNr, out); });
}

int QelPkiGetCert(QelPkiSession* session, int certNr, std::uint8_t* buffer, int* length) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.GetCert(certNr, buffer, length); });
}

int QelPkiGetIssuerCert(QelPkiSession* session, const std::uint8_t* cert, int certLength, std::uint8_t* buffer,
                        int* length) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.GetIssuerCert(cert, certLength, buffer, length); });
}

int QelPkiReserved22(QelPkiSession* session, void* a1, void* a2, void* a3) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.Reserved22(a1, a2, a3); });
}

int QelPkiRsaPrivateEncrypt(QelPkiSession* session, int certNr, const std::uint8_t* in, int inLen, std::uint8_t* out,
                            int* outLen, int* err) {
  return onSession(session, 0,
                   [&](QelPkiSession& s) { return s.RsaPrivateEncrypt(certNr, in, inLen, out, outLen, err); });
}

int QelPkiRsaPrivateDecrypt(QelPkiSession* session, int certNr, const std::uint8_t* in, int inLen,
                            const PaddingParams* params, std::uint8_t* out, int* outLen, int* err) {
  return onSession(session, 0,
                   [&](QelPkiSession& s) { return s.RsaPrivateDecrypt(certNr, in, inLen, params, out, outLen, err); });
}

int QelPkiSignHash(QelPkiSession* session, int certNr, const std::uint8_t* hash, int hashLen,
                   const PaddingParams* params, std::uint8_t* signature, int* sigLen, int* err) {
  return onSession(session, 0,
                   [&](QelPkiSession& s) { return s.SignHash(certNr, hash, hashLen, params, signature, sigLen, err); });
}

int QelPkiKeyGenerate(QelPkiSession* session, int certNr, const std::uint8_t* block, int blockLen, int reserved,
                      int* err) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.KeyGenerate(certNr, block, blockLen, reserved, err); });
}

int QelPkiReserved27(QelPkiSession* session, void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7,
                     void* a8) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.Reserved27(a1, a2, a3, a4, a5, a6, a7, a8); });
}

int QelPkiGetAvailableEntries(QelPkiSession* session, int type, const void* config, int configLength, void* out,
                              int* outLength) {
  return onSession(session, 0,
                   [&](QelPkiSession& s) { return s.GetAvailableEntries(type, config, configLength, out, outLength); });
}

int QelPkiGetData(QelPkiSession* session, int type, int index, std::uint8_t* buffer, int* length, int* err) {
  // Unlike the wrappers above, these three also set err to errNoSession when the session is null.
  return session != nullptr ? session->GetData(type, index, buffer, length, err) : noSession(err);
}

int QelPkiUpdateData(QelPkiSession* session, int type, int index, const std::uint8_t* data, int length, int* err) {
  return session != nullptr ? session->UpdateData(type, index, data, length, err) : noSession(err);
}

int QelPkiGetRandom(QelPkiSession* session, std::uint8_t* buffer, int length, int* err) {
  return session != nullptr ? session->GetRandom(buffer, length, err) : noSession(err);
}

int QelPkiCopyEntryFrom(QelPkiSession* session, unsigned flags, QelPkiSession* source, int sourceIndex,
                        int targetIndex) {
  return onSession(session, 0,
                   [&](QelPkiSession& s) { return s.CopyEntryFrom(flags, source, sourceIndex, targetIndex); });
}

int QelPkiCopyAllFrom(QelPkiSession* session, unsigned flags, QelPkiSession* source) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.CopyAllFrom(flags, source); });
}

int QelPkiSaveToFile(QelPkiSession* session, const char* path, const char* pin) {
  return onSession(session, 0, [&](QelPkiSession& s) { return s.SaveToFile(path, pin); });
}

int QelPkiCreateCertRequest(QelPkiSession* session, const char* challenge, int keyIndex, int certIndex,
                            std::uint8_t* buffer, int* length) {
  return onSession(session, 0, [&](QelPkiSession& s) {
    return s.CreateCertRequest(challenge, keyIndex, certIndex, buffer, length);
  });
}

EVP_PKEY* QelPkiGetSigningKey(QelPkiSession* session, int certNr) {
  // The fallback is a typed null pointer, so onSession's result type is deduced as EVP_PKEY*.
  return onSession(session, static_cast<EVP_PKEY*>(nullptr), [&](QelPkiSession& s) { return s.GetSigningKey(certNr); });
}

int QelPkiReserved44(QelPkiSession* session) {
  return onSession(session, 0, [](QelPkiSession& s) { return s.Reserved44(); });
}

// ---- Session values and texts

const char* QelPkiGetErrorText(QelPkiSession* session, int lang) {
  // With a session the language argument is not used; the session's own text is returned.
  if (session != nullptr) {
    return session->GetErrorText();
  }
  const QelPkiManager* m = manager();
  // Without a session or a manager the result is an empty string, never null.
  return m != nullptr ? m->GetStaticErrorText(lang) : "";
}

int QelPkiGetSessionValue(QelPkiSession* session) {
  return onSession(session, 0, [](QelPkiSession& s) { return s.GetValue(); });
}

void QelPkiSetSessionValue(QelPkiSession* session, int value) {
  if (session != nullptr) {
    session->SetValue(value);
  }
}

void QelPkiSetSessionLogCallback(QelPkiSession* session, QelPkiLogCallback callback, unsigned level) {
  if (session != nullptr) {
    session->SetLogCallback(callback, level);
  }
}

// ---- Library settings

void QelPkiSetLogCallback(QelPkiLogCallback callback, unsigned level) {
  if (QelPkiManager* m = manager()) {
    m->SetLogCallback(callback, level);
  }
}

void QelPkiSetProgressCallback(QelPkiProgressCallback callback) {
  // Stored for the next startLibrary and passed on at once too.
  progressCallback = callback;
  SetCertProgressCallback(callback);
}

QelPkiProgressCallback QelPkiGetProgressCallback() { return progressCallback.load(); }

void QelPkiSetLanguage(int lang) {
  if (QelPkiManager* m = manager()) {
    m->SetLanguage(lang);
  }
}

void QelPkiSetTextFilePrefix(const char* prefix) {
  if (QelPkiManager* m = manager()) {
    m->SetTextFilePrefix(prefix);
  }
}

void QelPkiSetTextDirectory(const char* dir) {
  if (QelPkiManager* m = manager()) {
    m->SetTextDirectory(dir);
  }
}

unsigned QelPkiGetFlags() {
  const QelPkiManager* m = manager();
  // 0 when no manager exists.
  return m != nullptr ? m->GetFlags() : 0;
}

int QelPkiGetReaderName(int interfaceId, int index, char* out) {
  const QelPkiManager* m = manager();
  // A null out buffer returns 0 without asking the manager.
  return m != nullptr && out != nullptr ? m->GetReaderName(interfaceId, index, out) : 0;
}

int QelPkiGetPcScReaderName(int index, char* out) {
  const QelPkiManager* m = manager();
  return m != nullptr && out != nullptr ? m->GetPcScReaderName(index, out) : 0;
}

// ---- Certificate requests

CertRequest* QelPkiCertRequestNew() { return new CertRequest(); }

void QelPkiCertRequestFree(CertRequest* req) { delete req; }

int QelPkiCertRequestAddExtension(CertRequest* req, int nid, const char* value) {
  return onRequest(req, [&](CertRequest& r) { return r.AddExtension(nid, value); });
}

int QelPkiCertRequestAddSubjectEntry(CertRequest* req, const char* field, const char* value) {
  return onRequest(req, [&](CertRequest& r) { return r.AddSubjectEntry(field, value); });
}

int QelPkiCertRequestSetVersion(CertRequest* req, int version) {
  return onRequest(req, [&](CertRequest& r) { return r.SetVersion(version); });
}

int QelPkiCertRequestBuild(CertRequest* req, int keyNr, QelPkiSession* session) {
  // Build and IssueCertificate always sign with SHA-1.
  return onRequest(req, [&](CertRequest& r) { return r.Build(keyNr, session, EVP_sha1()); });
}

int QelPkiCertRequestIssueCertificate(CertRequest* req, int keyNr, QelPkiSession* session, int serial, int days) {
  return onRequest(req, [&](CertRequest& r) { return r.IssueCertificate(keyNr, session, serial, days, EVP_sha1()); });
}

int QelPkiCertRequestOutput(CertRequest* req, int format, std::uint8_t* buffer, int* length) {
  return onRequest(req, [&](CertRequest& r) { return r.Output(format, buffer, length); });
}

int QelPkiCertRequestGetResult(CertRequest* req, std::uint8_t* buffer, int* length) {
  return onRequest(req, [&](CertRequest& r) {
    // A null or negative length is refused before the size is converted to unsigned.
    if (length == nullptr || *length < 0) {
      return 0;
    }
    unsigned size = static_cast<unsigned>(*length);
    const int result = r.GetResult(buffer, &size);
    // The caller's length is updated only on success; on failure it keeps the value passed in.
    if (result != 0) {
      *length = static_cast<int>(size);
    }
    return result;
  });
}

int QelPkiCertRequestWritePemFile(CertRequest* req, const char* path) {
  return onRequest(req, [&](CertRequest& r) { return r.WritePemFile(path); });
}
