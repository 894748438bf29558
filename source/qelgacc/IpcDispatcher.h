// The dispatcher's side of the IPC bridge: it serves the service's calls on the pipe
// QELPKI_IPC_TOUSER in the directory of its user with a session of the PKI library, and
// sends the library's log lines (function 100) and the session's token states (101) to the
// service over QELPKI_IPC_TOSERVICE. Only the service's user may connect, and only a pipe
// of that user is called.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "pki/interfaces/IpcBaseBidirectional.h"

class QelPkiSession;

class IpcDispatcher : public IpcBaseBidirectional {
 public:
  // Log lines of the PKI library up to this level go to the service.
  static constexpr unsigned forwardedLogLevel = 9;

  explicit IpcDispatcher(uid_t serviceUid);
  ~IpcDispatcher() override;

  // Serves calls until the end of use (function 2) or stop; false when the pipe cannot be
  // created.
  bool run();
  // Ends run from another thread.
  void stop();

  void dataRcvd(const std::vector<std::uint8_t>& data) override;

 protected:
  bool handleCall(int function, const Mif& request, Mif& answer, int* result) override;
  void writeLog(unsigned level, const std::string& text) override;

 private:
  int init(const Mif& request, int* err);
  void closeSession();
  // The library's log callback and the session's state callback send to the service.
  static int forwardLog(unsigned level, const char* text);
  static void forwardState(QelPkiSession* session, int state);
  void send(int function, std::uint16_t oid, int value, const char* text);

  QelPkiSession* session_ = nullptr;
  bool libraryStarted_ = false;
  std::atomic<bool> ending_{false};
  static std::atomic<IpcDispatcher*> current_;
};
