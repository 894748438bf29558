// The dispatcher's side of the IPC bridge: it serves the service's calls on its instance of
// the pipe QELPKI_IPC_TOUSER in the directory of its user with a session of the PKI library,
// and sends the library's log lines (function 100) and the session's token states (101) to
// the service over its instance of QELPKI_IPC_TOSERVICE. Only the service process may
// connect, and only a pipe of that process is called. It serves one connection: when the
// service's connection ends, so does run.
//
// A failed call is answered with its error code (when there is one) and the session's error
// text of that call.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "pki/PkiLogLevels.h"
#include "pki/interfaces/IpcBaseBidirectional.h"

class QelPkiSession;

class IpcDispatcher : public IpcBaseBidirectional {
 public:
  // Log lines of the PKI library up to this level go to the service.
  static constexpr unsigned forwardedLogLevel = qel::pki::LogLevel::detail;

  IpcDispatcher(uid_t serviceUid, pid_t servicePid);
  ~IpcDispatcher() override;

  // Serves calls until the end of use (function 2), the end of the service's connection or
  // stop; false (logged) when the pipe cannot be created.
  bool run();
  // Ends run from another thread.
  void stop();

  void dataRcvd(const std::vector<std::uint8_t>& data) override;

 protected:
  bool handleCall(int function, const Mif& request, Mif& answer, int* result) override;
  void writeBridgeLog(unsigned level, const std::string& text) override;

 private:
  int init(const Mif& request, int* err);
  void closeSession();
  // The answer of an operation of the session: on success the output (length bytes of out,
  // when there is an output item); on failure the error code, when there is one, and the
  // session's error text. The call's RESULT.
  int answerWith(Mif& answer, int result, int err, std::uint16_t oid = 0,
                 const std::vector<std::uint8_t>* out = nullptr, int length = 0) const;
  // The library's log callback and the session's state callback send to the service.
  static int forwardLog(unsigned level, const char* text);
  static void forwardState(QelPkiSession* session, int state);
  void send(int function, std::uint16_t oid, int value, const char* text);

  QelPkiSession* session_ = nullptr;
  std::vector<std::uint8_t> initData_;  // the init block of a media-5 session, while it lives
  bool libraryStarted_ = false;
  std::atomic<bool> ending_{false};
  static std::atomic<IpcDispatcher*> current_;
};
