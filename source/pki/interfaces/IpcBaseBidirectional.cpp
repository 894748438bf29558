#include "pki/interfaces/IpcBaseBidirectional.h"

#include <cstdarg>

#include "asn1/Mif.h"
#include "pal/Text.h"
#include "pki/PkiErrors.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/IpcMessage.h"

namespace {

constexpr std::size_t maxLogText = 255;

unsigned pkiLevel(int ipcLevel) {
  switch (ipcLevel) {
    case 3:
      return 6;
    case 4:
      return 9;
    case 5:
      return 99;
    default:
      return 1;
  }
}

const char* truth(bool value) { return value ? "true" : "false"; }

}  // namespace

IpcBaseBidirectional::IpcBaseBidirectional(std::string name)
    : serverPipe_(true, this), clientPipe_(false, this), name_(std::move(name)) {}

IpcBaseBidirectional::~IpcBaseBidirectional() = default;

void IpcBaseBidirectional::setPeerUid(uid_t uid) {
  serverPipe_.setPeerUid(uid);
  clientPipe_.setPeerUid(uid);
}

void IpcBaseBidirectional::log(int level, const std::string& text) {
  writeLog(pkiLevel(level), text.size() > maxLogText ? text.substr(0, maxLogText) : text);
}

void IpcBaseBidirectional::logf(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = qel::vformat(format, args);
  va_end(args);
  log(level, text);
}

int IpcBaseBidirectional::callFunction(const Mif& request, Mif* answer, int* err) {
  std::lock_guard turn(callLock_);
  std::int32_t function = -1;
  request.TryGetInt(PKIIPC_DATA::FUNCTION_NR, &function);
  logf(4, "%s: callFunction: calling function %d via IPC ...", name_.c_str(), function);
  if (clientPipe_.Send(request.Data(), request.Length(), callTimeout_) < 0) {
    logf(1, "%s: callFunction: calling function %d via IPC failed!", name_.c_str(), function);
    if (err != nullptr) {
      *err = qel::pki::errIpcSend;
    }
    return 0;
  }
  logf(4, "%s: callFunction: waiting for result of IPC function %d ...", name_.c_str(), function);
  std::vector<std::uint8_t> bytes;
  if (clientPipe_.Recv(bytes, callTimeout_) < 0) {
    logf(1, "%s: callFunction: receiving result of IPC function %d failed!", name_.c_str(), function);
    if (err != nullptr) {
      *err = qel::pki::errIpcReceive;
    }
    return 0;
  }
  Mif received(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  qel::pki::wipe(bytes);
  std::int32_t result = 0;
  const bool success = received.TryGetInt(PKIIPC_DATA::RESULT, &result) && result == 1;
  std::int32_t code = 0;
  if (received.TryGetInt(PKIIPC_DATA::ERROR_CODE, &code) && err != nullptr) {
    *err = code;
  }
  logf(4, "%s: callFunction: result of IPC function %d is \"%s\" (aErr=%d)", name_.c_str(), function, truth(success),
       err != nullptr ? *err : code);
  if (answer != nullptr) {
    *answer = std::move(received);
  }
  return success ? 1 : 0;
}

void IpcBaseBidirectional::dataRcvd(const std::vector<std::uint8_t>& data) {
  const Mif request(data.data(), static_cast<std::uint32_t>(data.size()));
  Mif answer;
  int result = 0;
  try {
    const int function = request.GetInt(PKIIPC_DATA::FUNCTION_NR);
    logf(4, "%s: dataRcvd: received IPC call for function %d ...", name_.c_str(), function);
    if (handleCall(function, request, answer, &result)) {
      logf(4, "%s: dataRcvd: IPC function %d returns \"%s\"", name_.c_str(), function, truth(result == 1));
    } else {
      logf(1, "%s: unknown function %d called!", name_.c_str(), function);
      answer.Reset();
      answer.AddInt(PKIIPC_DATA::ERROR_CODE, qel::pki::errIpcUnknownFunction);
      result = 0;
    }
  } catch (const MifError& e) {
    logf(1, "%s: internal error, missing parameter: %s", name_.c_str(), e.what());
    answer.Reset();
    answer.AddInt(PKIIPC_DATA::ERROR_CODE, qel::pki::errIpcCallParameter);
    result = 0;
  }
  answer.AddInt(PKIIPC_DATA::RESULT, static_cast<std::int32_t>(result));
  answer.AddEnd();
  if (serverPipe_.Send(answer.Data(), answer.Length(), defaultCallTimeout) < 0) {
    logf(1, "%s: failed to send function result!", name_.c_str());
  }
}
