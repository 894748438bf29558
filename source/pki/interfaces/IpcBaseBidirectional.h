// Numbered calls as Mif messages in both directions between two processes: calls go out on
// the client pipe (and their answers come back on it), calls of the peer come in on the
// server pipe, whose loop the owner runs on a thread of its own, and are answered there.
//
// The owner says what a received call does (handleCall) and where log lines go
// (writeBridgeLog).
// Both the service's IPC token interface and the dispatcher in the user's session build on
// this class.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pki/PkiMessages.h"
#include "util/IpcPipe.h"

class Mif;

class IpcBaseBidirectional : public qel::IpcInterface::IpcCallback {
 public:
  // Seconds a call waits to connect to its peer.
  static constexpr int defaultCallTimeout = 10;

  explicit IpcBaseBidirectional(std::string name);
  ~IpcBaseBidirectional() override;

  // A transport log line: its level mapped to a PKI log level (logStep -> step, logCall ->
  // detail, logMessage -> traffic, any other -> error), the text cut to 255 characters,
  // then writeBridgeLog.
  void writeTransportLog(int level, const std::string& text) override;
  // Answers one received call on the server pipe.
  void dataRcvd(const std::vector<std::uint8_t>& data) override;

  // What one call came to.
  struct CallOutcome {
    bool success = false;  // the answer's RESULT is 1
    bool hasCode = false;  // code holds the transport's failure, else the answer's ERROR_CODE
    int code = 0;
    std::string text;  // the answer's ERROR_TEXT: the message of the peer's failed session
  };

  // Sends the terminated request on the client pipe and waits for the answer there; answer
  // (when given) receives it. The code of a call that could not be sent is errIpcSend, of
  // one whose answer did not come errIpcReceive. Calls from several threads take turns.
  CallOutcome call(const Mif& request, Mif* answer);
  // call, with 1 only when the answer's RESULT is 1, and the outcome's code in *err (when
  // given and there is a code).
  int callFunction(const Mif& request, Mif* answer, int* err);
  // What an answer's bytes say; answer (when given) receives the message. Bytes that are no
  // answer make a failure without a code.
  static CallOutcome readAnswer(const std::vector<std::uint8_t>& bytes, Mif* answer);

  // The session message of an error code (its text takes a prefix such as "IPC: "): the
  // bridge's own codes have texts of their own, any other code the text of a call that
  // failed in the peer's session.
  static const qel::pki::PkiMessage& errorMessage(int code);
  static std::string errorText(int code, const char* prefix);

  void setCallTimeout(int seconds) { callTimeout_ = seconds; }
  // The user both pipes expect at their other end.
  void setPeerUid(uid_t uid);

 protected:
  // Runs a received call: false when the function is unknown. answer receives the output
  // items and *result the call's RESULT. A missing item raises MifError.
  virtual bool handleCall(int function, const Mif& request, Mif& answer, int* result) = 0;
  // Writes a log line of the bridge (and of its transport) at a PKI log level.
  virtual void writeBridgeLog(unsigned level, const std::string& text) = 0;
  // The answer of a failure of the bridge itself: its code and text, no output; 0 (RESULT).
  static int refuse(Mif& answer, int code);
  // A log line of this class, at a transport level (mapped as in writeTransportLog).
  void logf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  qel::IpcPipe serverPipe_;
  qel::IpcPipe clientPipe_;
  const std::string name_;  // in front of the log lines

 private:
  std::mutex callLock_;
  int callTimeout_ = defaultCallTimeout;
};
