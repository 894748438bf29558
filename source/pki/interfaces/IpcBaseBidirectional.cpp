/*
 * Carries numbered Mif calls in both directions between two processes over a pair of pipes.
 * Outgoing calls go through call, which holds callLock_ for one send and receive on clientPipe_
 * and decodes the reply with readAnswer into a CallOutcome. Incoming calls reach dataRcvd from
 * serverPipe_, go to the subclass's handleCall and are answered on that pipe with RESULT appended.
 * Failures of the bridge itself are answered through refuse, with a code and a text from the
 * codeMessages table. Log lines of the class and of its transport pass through pkiLevel to
 * writeBridgeLog.
 */
#include "pki/interfaces/IpcBaseBidirectional.h"

#include <cstdarg>

#include "asn1/Mif.h"
#include "pal/Text.h"
#include "pki/PkiErrors.h"
#include "pki/PkiLogLevels.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/IpcMessage.h"

namespace {

using qel::pki::LogLevel;
using Transport = qel::IpcInterface;
namespace message = qel::pki::message;

// Longest transport log text passed on; a 300-character line keeps its first 255.
constexpr std::size_t maxLogText = 255;

// Only the three listed transport levels have their own PKI level; every other value, unknown ones
// included, is logged as error.
unsigned pkiLevel(int ipcLevel) {
  switch (ipcLevel) {
    case Transport::logStep:
      return LogLevel::step;
    case Transport::logCall:
      return LogLevel::detail;
    case Transport::logMessage:
      return LogLevel::traffic;
    default:
      return LogLevel::error;
  }
}

const char* truth(bool value) { return value ? "true" : "false"; }

}  // namespace

// Both pipes get this object as their callback; serverPipe_ is built with true, clientPipe_ with
// false.
IpcBaseBidirectional::IpcBaseBidirectional(std::string name)
    : serverPipe_(true, this), clientPipe_(false, this), name_(std::move(name)) {}

IpcBaseBidirectional::~IpcBaseBidirectional() = default;

// The same user is expected at the far end of both directions.
void IpcBaseBidirectional::setPeerUid(uid_t uid) {
  serverPipe_.setPeerUid(uid);
  clientPipe_.setPeerUid(uid);
}

void IpcBaseBidirectional::writeTransportLog(int level, const std::string& text) {
  writeBridgeLog(pkiLevel(level), text.size() > maxLogText ? text.substr(0, maxLogText) : text);
}

// Goes through writeTransportLog, so this class's own lines get the same level mapping and
// 255-character cut.
void IpcBaseBidirectional::logf(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = qel::vformat(format, args);
  va_end(args);
  writeTransportLog(level, text);
}

namespace {

// Pairs a bridge error code with a reference to its session message.
struct CodeMessage {
  int code;
  const qel::pki::PkiMessage& message;
};

// Searched front to back by errorMessage; the first entry with a matching code wins.
constexpr CodeMessage codeMessages[] = {
    {qel::pki::errIpcUnknownFunction, message::ipcUnknownFunction},
    {qel::pki::errIpcMediaUnsupported, message::ipcMediaNotSupported},
    {qel::pki::errIpcInitParameter, message::ipcInitParameterMissing},
    {qel::pki::errIpcSend, message::ipcDispatcherNotCalled},
    {qel::pki::errIpcReceive, message::ipcNoAnswer},
    {qel::pki::errBadParameter, message::ipcParameterMismatch},
    {qel::pki::errNoSession, message::ipcNoSession},
    {qel::pki::errIpcCallParameter, message::ipcCallParameterMissing},
};

}  // namespace

// A code not in the table (0, or one from the peer's session) gets ipcCallFailed.
const qel::pki::PkiMessage& IpcBaseBidirectional::errorMessage(int code) {
  for (const CodeMessage& known : codeMessages) {
    if (known.code == code) {
      return known.message;
    }
  }
  return message::ipcCallFailed;
}

// Reset drops any items handleCall already added, so a refused answer holds only code and text;
// the 0 is the RESULT dataRcvd then appends.
int IpcBaseBidirectional::refuse(Mif& answer, int code) {
  answer.Reset();
  answer.AddInt(PKIIPC_DATA::ERROR_CODE, code);
  answer.AddStr(PKIIPC_DATA::ERROR_TEXT, errorText(code, "IPC: "));
  return 0;
}

// The +2 skips the text's leading placeholder, so prefix stands where a "%s" format would have put
// it.
std::string IpcBaseBidirectional::errorText(int code, const char* prefix) {
  // Every format is "%s" and a plain text.
  return std::string(prefix) + (errorMessage(code).text + 2);
}

IpcBaseBidirectional::CallOutcome IpcBaseBidirectional::readAnswer(const std::vector<std::uint8_t>& bytes,
                                                                    Mif* answer) {
  Mif received(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  CallOutcome outcome;
  std::int32_t result = 0;
  // RESULT must be present and exactly 1; a missing RESULT or any other value is a failure.
  outcome.success = received.TryGetInt(PKIIPC_DATA::RESULT, &result) && result == 1;
  std::int32_t code = 0;
  // code stays 0 when ERROR_CODE is absent, and hasCode tells the two cases apart.
  outcome.hasCode = received.TryGetInt(PKIIPC_DATA::ERROR_CODE, &code);
  outcome.code = code;
  // Without ERROR_TEXT the outcome's text stays empty.
  received.TryGetStr(PKIIPC_DATA::ERROR_TEXT, outcome.text);
  // The caller gets the whole received message, output items included.
  if (answer != nullptr) {
    *answer = std::move(received);
  }
  return outcome;
}

// The lock spans send and receive, so two threads cannot take each other's answers off the client
// pipe.
IpcBaseBidirectional::CallOutcome IpcBaseBidirectional::call(const Mif& request, Mif* answer) {
  std::lock_guard turn(callLock_);
  std::int32_t function = -1;
  // A request without FUNCTION_NR is still sent; -1 then shows only in the log lines.
  request.TryGetInt(PKIIPC_DATA::FUNCTION_NR, &function);
  logf(Transport::logCall, "%s: callFunction: calling function %d via IPC ...", name_.c_str(), function);
  if (clientPipe_.Send(request.Data(), request.Length(), callTimeout_) < 0) {
    logf(Transport::logFailure, "%s: callFunction: calling function %d via IPC failed!", name_.c_str(), function);
    // Transport failures have a code of the bridge and an empty text.
    return {false, true, qel::pki::errIpcSend, {}};
  }
  logf(Transport::logCall, "%s: callFunction: waiting for result of IPC function %d ...", name_.c_str(), function);
  std::vector<std::uint8_t> bytes;
  if (clientPipe_.Recv(bytes, callTimeout_) < 0) {
    logf(Transport::logFailure, "%s: callFunction: receiving result of IPC function %d failed!", name_.c_str(),
         function);
    return {false, true, qel::pki::errIpcReceive, {}};
  }
  CallOutcome outcome = readAnswer(bytes, answer);
  // The raw bytes are wiped once readAnswer has built its message from them.
  qel::pki::wipe(bytes);
  logf(Transport::logCall, "%s: callFunction: result of IPC function %d is \"%s\" (aErr=%d)", name_.c_str(), function,
       truth(outcome.success), outcome.code);
  return outcome;
}

int IpcBaseBidirectional::callFunction(const Mif& request, Mif* answer, int* err) {
  const CallOutcome outcome = call(request, answer);
  // Without a code, *err keeps whatever value the caller put there.
  if (outcome.hasCode) {
    qel::pki::setErr(err, outcome.code);
  }
  return outcome.success ? 1 : 0;
}

void IpcBaseBidirectional::dataRcvd(const std::vector<std::uint8_t>& data) {
  const Mif request(data.data(), static_cast<std::uint32_t>(data.size()));
  Mif answer;
  int result = 0;
  try {
    // A missing FUNCTION_NR throws MifError here, as does a missing item inside handleCall; both
    // end in the catch below.
    const int function = request.GetInt(PKIIPC_DATA::FUNCTION_NR);
    logf(Transport::logCall, "%s: dataRcvd: received IPC call for function %d ...", name_.c_str(), function);
    if (handleCall(function, request, answer, &result)) {
      logf(Transport::logCall, "%s: dataRcvd: IPC function %d returns \"%s\"", name_.c_str(), function,
           truth(result == 1));
    } else {
      logf(Transport::logFailure, "%s: unknown function %d called!", name_.c_str(), function);
      // handleCall returned false: the function number is not handled.
      refuse(answer, qel::pki::errIpcUnknownFunction);
      result = 0;
    }
  } catch (const MifError& e) {
    logf(Transport::logFailure, "%s: internal error, missing parameter: %s", name_.c_str(), e.what());
    refuse(answer, qel::pki::errIpcCallParameter);
    result = 0;
  }
  // RESULT comes after the handler's or refusal's items in every case, then the end marker.
  answer.AddInt(PKIIPC_DATA::RESULT, static_cast<std::int32_t>(result));
  answer.AddEnd();
  // Answers use defaultCallTimeout, not callTimeout_; a failed send is only logged.
  if (serverPipe_.Send(answer.Data(), answer.Length(), defaultCallTimeout) < 0) {
    logf(Transport::logFailure, "%s: failed to send function result!", name_.c_str());
  }
}
