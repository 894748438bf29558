// The token interface of media type 10 ("IPC Interface"): a service reaches the tokens of a
// user logged on to a login session through a dispatcher process (the program qelgacc) that
// it starts in that user's name. Each PKI operation goes to the dispatcher as a numbered call
// (IpcMessage.h) over the pipe QELPKI_IPC_TOUSER; the dispatcher runs the real token
// interface and answers. The dispatcher sends log lines (function 100) and token states
// (101) back over QELPKI_IPC_TOSERVICE, which a receive thread serves.
//
// Init takes a Mif configuration block (pointer and length): QELPKI_CFG_IPC_MEDIA, the login
// session in QELPKI_CFG_IPC_SESSIONID (-1 or 0: the service's own user; -2: no dispatcher is
// started, a test's stands in within this process), and the init items of the media
// (IpcMessage.h).
//
// Each interface has a dispatcher of its own, and the two have an instance of each pipe of
// their own, named by the dispatcher's process id in the directory of the session's user
// (mode 0700) inside the IPC directory; both ends of each connection must be the user and
// process expected (for session -2 this process), so nothing, a PIN least of all, goes to
// another process. The dispatcher ends with the end of use, when its connection to the
// service ends, or when the service ends; Init first ends the dispatchers of the user that
// ended services left behind.
//
// Every failed operation sets the session's error text (the dispatcher's, when it sent one)
// and, where the operation reports one, the error code; an output then has length 0. An
// answer without its output item, or with one larger than the caller's buffer, raises
// MifError. Interfaces live in one thread each, apart from the receive thread, which only
// sets the card state and calls the state callback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "pki/QelPkiInterface.h"
#include "pki/interfaces/IpcBaseBidirectional.h"

class Mif;

namespace qel {
class SessionUserResolver;
namespace proc {
class Child;
}
}  // namespace qel

class IpcInterface : public QelPkiInterface, public IpcBaseBidirectional {
 public:
  // Who may use the service's pipe: everybody but guests and anonymous users; the peer
  // checks narrow it down to the session's user.
  static constexpr char serviceSddl[] = "D:(D;OICI;GA;;;BG)(D;OICI;GA;;;AN)(A;OICI;GRGWGX;;;AU)(A;OICI;GA;;;BA)";
  // The session that starts no dispatcher.
  static constexpr int noDispatcherSession = -2;
  // Milliseconds the dispatcher has to answer the end of use, and then to end, before it is
  // killed.
  static constexpr int defaultStopTimeoutMs = 10000;
  // How long a dispatcher left behind by an ended service has to end after SIGTERM, and then
  // after SIGKILL.
  static constexpr std::chrono::milliseconds staleStopBound{1000};

  IpcInterface();

  // block: the configuration Mif, length its size. Once per interface: another Init fails
  // (4504).
  int Init(const char* block, int length, int p3, int* err) override;
  int GetInfo(int type, int index, void* buffer, int* length) override;
  int IsCardInserted(int* inserted, char* name) override;
  int Logout(int certNr, int* err) override;
  int CheckPin(int certNr, const char* pin, int* err) override;
  int IsEnterPin(int certNr, int* out) override;
  int GetCert(int certNr, std::uint8_t* buffer, int* length) override;
  int GetIssuerCert(const std::uint8_t* cert, int certLength, std::uint8_t* buffer, int* length) override;
  int RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, std::uint8_t* out, int* outLength,
                        int* err) override;
  int RsaPrivateDecrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                        std::uint8_t* out, int* outLength, int* err) override;
  int SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
               std::uint8_t* signature, int* signatureLength, int* err) override;
  int GetAvailableEntries(int type, const void* config, int configLength, void* out, int* outLength) override;
  int GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) override;
  int UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) override;
  void CheckState() override;
  // Ends the dispatcher (the end of use, then the bounded wait), then stops the receive
  // thread and the base's threads.
  void StopThreads() override;

  int StartDispatcher(int sessionId);
  int StopDispatcher();

  // For tests: the login sessions' users (null: the login manager's), and the bound of
  // the wait for the dispatcher's end.
  void setSessionUserResolver(const qel::SessionUserResolver* resolver) { resolver_ = resolver; }
  void setStopTimeout(int milliseconds) { stopTimeoutMs_ = milliseconds; }
  // The dispatcher's process id; 0 while none runs.
  std::uint32_t dispatcherPid() const;

 protected:
  // Through QelPkiInterfacePtr only, after its Shutdown stopped the threads.
  ~IpcInterface() override;
  bool handleCall(int function, const Mif& request, Mif& answer, int* result) override;
  void writeBridgeLog(unsigned level, const std::string& text) override;

 private:
  int StartStopDispatcher(int sessionId, bool start);
  int LaunchInUserSession(int sessionId);
  // Sends the end of use and waits up to the bound for its answer.
  void sendEndOfUse();
  // Waits up to the bound for this interface's dispatcher to end, then kills it.
  void endDispatcher(int boundMs);
  // The dispatcher's program (LibDir/qelgacc); empty (logged) when there is none.
  std::string dispatcherProgram();
  // Ends the dispatchers of the user that ended services left behind.
  void stopStaleDispatchers();
  // Finds the user the dispatcher of the session runs as; false (logged) when there is none.
  bool findSessionUser(int sessionId);
  // The directory of the user's pipes, made (with the IPC directory) when missing; false
  // (logged) when it is not the user's alone.
  bool prepareUserDirectory();
  // The two pipe instances of the dispatcher, with the receive thread; false (logged) when
  // the service's pipe cannot be made.
  bool openPipes();
  // Sends the call (null: one that could not be built); 1 with the answer when its RESULT is
  // 1, else the operation fails with the answer's code and text.
  int forward(const Mif* request, Mif& answer, int* err);
  // forward, then the output item into the caller's buffer (length 0 when the call failed).
  int forwardOutput(const Mif* request, std::uint16_t oid, const char* itemName, void* buffer, int* length,
                    int* err);
  // The session's error text of the code.
  void setErrorText(int code);
  // A failed operation: code into *err (when given) and its text into the session's error.
  int fail(int* err, int code);
  void OnLogCall(const Mif& request);
  void OnStateCall(const Mif& request);
  void ipcReceiveThread();

  bool userKnown_ = false;
  uid_t userUid_ = 0;
  gid_t userGid_ = 0;
  std::string userName_;
  std::string userHome_;
  pid_t dispatcherPid_ = 0;  // the instance of the pipes; this process for session -2
  bool dispatcherCalled_ = false;  // Init got as far as the dispatcher: the end of use is sent
  std::thread receiveThread_;
  std::unique_ptr<qel::proc::Child> dispatcher_;
  const qel::SessionUserResolver* resolver_ = nullptr;
  int stopTimeoutMs_ = defaultStopTimeoutMs;
};

QelPkiInterface* CreateIpcInterface();
