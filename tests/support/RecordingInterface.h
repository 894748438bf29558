// A token interface for tests that records every operation a session can reach, as
// "Name(arg, ...)" with numbers in decimal and pointers in hex, and answers each with
// `result` (GetSigningKey with `signingKey`).
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pki/QelPkiInterface.h"

namespace qel::test {

// Every integral argument (int, unsigned flags) widens to long long and is written in decimal; an
// unsigned flag value of 0xFFFFFFFF is written as 4294967295.
inline std::string describeArg(long long value) { return std::to_string(value); }
// Every pointer argument lands here, strings included, and is printed with %p; how a null pointer
// looks depends on the C library.
inline std::string describeArg(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}

// "Name(a, b)": how RecordingInterface writes down a call.
template <class... Args>
std::string describeCall(const char* name, const Args&... args) {
  std::string text = name;
  text += '(';
  // The separator starts empty and becomes ", " after the first argument, so the fold below puts
  // commas only between arguments: ("Logout", 1, err) gives "Logout(1, " followed by err's address
  // and ")".
  const char* separator = "";
  ((text += separator, text += describeArg(args), separator = ", "), ...);
  (void)separator;  // unused for calls without arguments
  text += ')';
  return text;
}

// Each override appends to calls_ under mutex_, so calls from several threads land whole, in the
// order they take the lock.
class RecordingInterface : public QelPkiInterface {
 public:
  RecordingInterface();
  ~RecordingInterface() override;

  // Read at each int-returning call, so a test may change it between calls; it is 7 until then.
  int result = 7;
  // Never freed by this class; GetSigningKey hands back the same pointer each time.
  EVP_PKEY* signingKey = nullptr;
  // Run inside Init and GetReader when set (after the call is recorded).
  std::function<void(RecordingInterface&, int* err)> onInit;
  // Called with GetReader's own arguments after the call has been recorded.
  std::function<void(QelPkiManager* manager, int registrationId)> onGetReader;
  // Run by the destructor, before the base's.
  std::function<void(RecordingInterface&)> onDestroy;

  // Returns a copy, so later calls do not change a list the test already holds.
  std::vector<std::string> calls() const;
  std::string lastCall() const;

  int Init(const char* name, int p2, int p3, int* err) override;
  void GetReader(QelPkiManager* manager, int registrationId) override;
  int IsPinPadReader(int* out) override;
  int IsStatePollingSupported(int* out) override;
  int GetInfo(int type, int index, void* buffer, int* length) override;
  int GetSerialNumber(char* out) override;
  int IsCardInserted(int* inserted, char* name) override;
  int InitToken(int certNr, const char* userPin, const char* soPin, int* err) override;
  int Logout(int certNr, int* err) override;
  int CheckPin(int certNr, const char* pin, int* err) override;
  int ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) override;
  int UnblockPin(int certNr, const char* unblockCode, const char* newPin, int* err) override;
  int SetOption(int value) override;
  int IsNullPin(int certNr, int* isNull, int* second) override;
  int IsEnterPin(int certNr, int* out) override;
  int GetPinFlag(int certNr, int* out) override;
  int GetCert(int certNr, std::uint8_t* buffer, int* length) override;
  int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) override;
  int Reserved22(void* a1, void* a2, void* a3) override;
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength,
                        int* err) override;
  int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  int SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
               std::uint8_t* signature, int* signatureLength, int* err) override;
  int KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int reserved, int* err) override;
  int Reserved27(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6, void* a7, void* a8) override;
  int GetAvailableEntries(int type, const void* config, int configLength, void* out, int* outLength) override;
  int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) override;
  int UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) override;
  int GetRandom(std::uint8_t* buffer, int length, int* err) override;
  int CopyEntryFrom(unsigned flags, QelPkiSession* source, int sourceIndex, int targetIndex) override;
  int CopyAllFrom(unsigned flags, QelPkiSession* source) override;
  int SaveToFile(const char* path, const char* pin) override;
  int CreateCertRequest(const char* challenge, int keyIndex, int certIndex, std::uint8_t* buffer,
                        int* length) override;
  EVP_PKEY* GetSigningKey(int certNr) override;
  int Reserved37(void* a1, void* a2, void* a3, void* a4, void* a5) override;
  int Reserved44() override;
  int IsSameModule(const char* module) override;

 private:
  // Defined only in the .cpp file; its instantiations come from the overrides there.
  template <class... Args>
  int record(const char* name, const Args&... args);

  // Mutable so that the const readers calls and lastCall can lock it.
  mutable std::mutex mutex_;
  // One "Name(args)" string per call, in the order the lock was taken.
  std::vector<std::string> calls_;
};

}  // namespace qel::test
