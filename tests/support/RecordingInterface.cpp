/*
 * Implements the recording token interface. Every override writes its name and arguments through
 * record, under the instance mutex, and then answers with the public result field. Init and
 * GetReader also call their optional hooks after the call is recorded. The destructor runs
 * onDestroy while the object is still a RecordingInterface. calls and lastCall copy the list under
 * the same mutex, so a test may read it while other threads call in.
 */
#include "support/RecordingInterface.h"

namespace qel::test {

RecordingInterface::RecordingInterface() { typeName_ = "Recording"; }

RecordingInterface::~RecordingInterface() {
  // The hook runs before the base destructor, so it can still read this object's recorded calls
  // and fields.
  if (onDestroy) {
    onDestroy(*this);
  }
}

template <class... Args>
int RecordingInterface::record(const char* name, const Args&... args) {
  // Formatting and appending happen under the lock, so calls from several threads are appended one
  // whole line at a time, in the order they take the lock.
  std::lock_guard lock(mutex_);
  calls_.push_back(describeCall(name, args...));
  // Returns result as it stands at this call, so a test may change it between calls.
  return result;
}

std::vector<std::string> RecordingInterface::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::string RecordingInterface::lastCall() const {
  std::lock_guard lock(mutex_);
  // Gives an empty string, not a failure, when nothing has been recorded yet.
  return calls_.empty() ? std::string() : calls_.back();
}

int RecordingInterface::Init(const char* name, int p2, int p3, int* err) {
  // The hook runs after recording, so it already sees Init in calls(). It may write through err
  // and may change result, which is read again afterwards for the return value.
  record("Init", name, p2, p3, err);
  if (onInit) {
    onInit(*this, err);
  }
  return result;
}

void RecordingInterface::GetReader(QelPkiManager* manager, int registrationId) {
  // GetReader returns nothing, so result plays no part here; the hook gets the manager and
  // registration id exactly as they were passed in.
  record("GetReader", manager, registrationId);
  if (onGetReader) {
    onGetReader(manager, registrationId);
  }
}

// Out parameters are only recorded, never written, so callers see whatever they held before the
// call.
int RecordingInterface::IsPinPadReader(int* out) { return record("IsPinPadReader", out); }
int RecordingInterface::IsStatePollingSupported(int* out) { return record("IsStatePollingSupported", out); }
int RecordingInterface::GetInfo(int type, int index, void* buffer, int* length) {
  return record("GetInfo", type, index, buffer, length);
}
int RecordingInterface::GetSerialNumber(char* out) { return record("GetSerialNumber", out); }
int RecordingInterface::IsCardInserted(int* inserted, char* name) { return record("IsCardInserted", inserted, name); }
int RecordingInterface::InitToken(int certNr, const char* userPin, const char* soPin, int* err) {
  return record("InitToken", certNr, userPin, soPin, err);
}
int RecordingInterface::Logout(int certNr, int* err) { return record("Logout", certNr, err); }
// A const char* argument such as the PIN converts to const void*, so it is recorded as its address
// in hex, not as its text.
int RecordingInterface::CheckPin(int certNr, const char* pin, int* err) { return record("CheckPin", certNr, pin, err); }
int RecordingInterface::ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) {
  return record("ChangePin", certNr, oldPin, newPin, err);
}
int RecordingInterface::UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err) {
  return record("UnblockPin", certNr, unblockCode, newPin, err);
}
int RecordingInterface::SetOption(int value) { return record("SetOption", value); }
int RecordingInterface::IsNullPin(int certNr, int* isNull, int* second) {
  return record("IsNullPin", certNr, isNull, second);
}
int RecordingInterface::IsEnterPin(int certNr, int* out) { return record("IsEnterPin", certNr, out); }
int RecordingInterface::GetPinFlag(int certNr, int* out) { return record("GetPinFlag", certNr, out); }
int RecordingInterface::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  return record("GetCert", certNr, buffer, length);
}
int RecordingInterface::GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) {
  return record("GetIssuerCert", cert, certLength, buffer, length);
}
// Reserved slots record their pointer arguments like the rest, so a test can see whether a session
// reaches them.
int RecordingInterface::Reserved22(void* a1, void* a2, void* a3) { return record("Reserved22", a1, a2, a3); }
int RecordingInterface::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out,
                                          int* outLength, int* err) {
  return record("RsaPrivateEncrypt", certNr, in, inLength, out, outLength, err);
}
int RecordingInterface::RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength,
                                          const PaddingParams* params, std::uint8_t* out, int* outLength,
                                          int* err) {
  return record("RsaPrivateDecrypt", certNr, in, inLength, params, out, outLength, err);
}
int RecordingInterface::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                                 std::uint8_t* signature, int* signatureLength, int* err) {
  return record("SignHash", certNr, hash, hashLength, params, signature, signatureLength, err);
}
int RecordingInterface::KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int reserved, int* err) {
  return record("KeyGenerate", certNr, block, blockLength, reserved, err);
}
int RecordingInterface::Reserved27(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8) {
  return record("Reserved27", a1, a2, a3, a4, a5, a6, a7, a8);
}
int RecordingInterface::GetAvailableEntries(int type, const void* config, int configLength, void* out,
                                            int* outLength) {
  return record("GetAvailableEntries", type, config, configLength, out, outLength);
}
int RecordingInterface::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  return record("GetData", type, index, buffer, length, err);
}
int RecordingInterface::UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) {
  return record("UpdateData", type, index, data, length, err);
}
int RecordingInterface::GetRandom(std::uint8_t* buffer, int length, int* err) {
  return record("GetRandom", buffer, length, err);
}
int RecordingInterface::CopyEntryFrom(unsigned flags, QelPkiSession* source, int sourceIndex, int targetIndex) {
  return record("CopyEntryFrom", flags, source, sourceIndex, targetIndex);
}
int RecordingInterface::CopyAllFrom(unsigned flags, QelPkiSession* source) {
  return record("CopyAllFrom", flags, source);
}
int RecordingInterface::SaveToFile(const char* path, const char* pin) { return record("SaveToFile", path, pin); }
int RecordingInterface::CreateCertRequest(const char* challenge, int keyIndex, int certIndex, std::uint8_t* buffer,
                                          int* length) {
  return record("CreateCertRequest", challenge, keyIndex, certIndex, buffer, length);
}
// Records the call like the others but answers with signingKey instead of result, handing back the
// same pointer each time.
EVP_PKEY* RecordingInterface::GetSigningKey(int certNr) {
  record("GetSigningKey", certNr);
  return signingKey;
}
int RecordingInterface::Reserved37(void* a1, void* a2, void* a3, void* a4, void* a5) {
  return record("Reserved37", a1, a2, a3, a4, a5);
}
// Recorded as "Reserved44()", with nothing between the brackets.
int RecordingInterface::Reserved44() { return record("Reserved44"); }
int RecordingInterface::IsSameModule(const char* module) { return record("IsSameModule", module); }

}  // namespace qel::test
