#include "qelgacc/IpcDispatcher.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "asn1/Mif.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/QelPki.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/IpcMessage.h"

std::atomic<IpcDispatcher*> IpcDispatcher::current_{nullptr};

namespace {

constexpr int readerNameRoom = 64;

// The room the caller asked for, within what one record can carry.
std::vector<std::uint8_t> outputBuffer(const Mif& request, std::uint16_t roomOid) {
  const int room = std::clamp(request.GetInt(roomOid), 0, static_cast<int>(Mif::maxValueLength));
  return std::vector<std::uint8_t>(static_cast<std::size_t>(room));
}

// The output (length bytes of buffer) on success, the error code on failure.
int answerWith(Mif& answer, int result, int err, std::uint16_t oid = 0, const std::vector<std::uint8_t>* buffer = nullptr,
               int length = 0) {
  if (result != 0 && buffer != nullptr) {
    const int size = std::clamp(length, 0, static_cast<int>(buffer->size()));
    answer.AddBin(oid, buffer->data(), static_cast<std::uint16_t>(size));
  }
  if (result == 0 && err != 0) {
    answer.AddInt(PKIIPC_DATA::ERROR_CODE, err);
  }
  return result != 0 ? 1 : 0;
}

}  // namespace

IpcDispatcher::IpcDispatcher(uid_t serviceUid) : IpcBaseBidirectional("IPC") {
  setPeerUid(serviceUid);
  clientPipe_.Init(ipcPipeToService);
  current_ = this;
}

IpcDispatcher::~IpcDispatcher() {
  closeSession();
  current_ = nullptr;
  serverPipe_.Close();
  clientPipe_.Close();
}

bool IpcDispatcher::run() {
  const std::string name = std::to_string(::getuid()) + '/' + ipcPipeToUser;
  if (!serverPipe_.Init(name)) {
    return false;
  }
  serverPipe_.MasterLoop();
  closeSession();
  return true;
}

void IpcDispatcher::stop() { serverPipe_.Cancel(); }

void IpcDispatcher::dataRcvd(const std::vector<std::uint8_t>& data) {
  IpcBaseBidirectional::dataRcvd(data);
  if (ending_) {
    stop();
  }
}

void IpcDispatcher::writeLog(unsigned level, const std::string& text) {
  // The transport's own lines: only failures are worth the system log.
  if (level == 1) {
    ::syslog(LOG_ERR, "qelgacc: %s", text.c_str());
  }
}

int IpcDispatcher::forwardLog(unsigned level, const char* text) {
  if (IpcDispatcher* dispatcher = current_.load()) {
    dispatcher->send(ipcLog, PKIIPC_DATA::LOG_LEVEL, static_cast<int>(level), text);
  }
  return 1;
}

void IpcDispatcher::forwardState(QelPkiSession* /*session*/, int state) {
  if (IpcDispatcher* dispatcher = current_.load()) {
    dispatcher->send(ipcState, PKIIPC_DATA::CARD_STATE, state, nullptr);
  }
}

void IpcDispatcher::send(int function, std::uint16_t oid, int value, const char* text) {
  Mif call;
  call.AddInt(PKIIPC_DATA::FUNCTION_NR, function);
  call.AddInt(oid, value);
  if (text != nullptr) {
    call.AddStr(PKIIPC_DATA::LOG_TEXT, text);
  }
  call.AddEnd();
  callFunction(call, nullptr, nullptr);
}

void IpcDispatcher::closeSession() {
  if (session_ != nullptr) {
    QelPkiCloseSession(session_);
    session_ = nullptr;
  }
  if (libraryStarted_) {
    QelPkiExit();
    libraryStarted_ = false;
  }
}

int IpcDispatcher::init(const Mif& request, int* err) {
  const int media = request.GetInt(PKIIPC_DATA::PKI_MEDIA);
  if (media != 1 && media != 2) {
    // Media 5 (the system's certificate stores) is reached without a dispatcher here.
    *err = qel::pki::errIpcMediaUnsupported;
    return 0;
  }
  const std::string name = request.GetStr(PKIIPC_DATA::INIT_TEXT);
  const int number1 = request.GetInt(PKIIPC_DATA::INIT_NUMBER1);
  const int number2 = request.GetInt(PKIIPC_DATA::INIT_NUMBER2);
  closeSession();
  // Reader interfaces need the reader table; the soft tokens do not.
  QelPkiInit(qelPkiPkcs12 | qelPkiPcSc | qelPkiCtApi, media == 2 ? 1 : 0, nullptr);
  libraryStarted_ = true;
  QelPkiSetLogCallback(forwardLog, forwardedLogLevel);
  session_ = QelPkiOpenSession(media, name.c_str(), number1, number2, forwardState, err);
  return session_ != nullptr ? 1 : 0;
}

bool IpcDispatcher::handleCall(int function, const Mif& request, Mif& answer, int* result) {
  int err = 0;
  int length = 0;
  std::vector<std::uint8_t> out;
  // The output buffer's room goes in, the length of the output comes back.
  const auto into = [&](std::uint16_t roomOid) {
    out = outputBuffer(request, roomOid);
    length = static_cast<int>(out.size());
    return out.data();
  };
  switch (function) {
    case ipcInit: {
      const int done = init(request, &err);
      *result = answerWith(answer, done, err);
      return true;
    }
    case ipcEndOfUse:
      closeSession();
      ending_ = true;
      *result = 1;
      return true;
    case ipcGetInfo: {
      const int type = request.GetInt(PKIIPC_DATA::TYPE);
      const int index = request.GetInt(PKIIPC_DATA::CERT_NR);
      std::uint8_t* buffer = into(PKIIPC_DATA::RESULT_ROOM);
      const int done = QelPkiGetInfo(session_, type, index, buffer, &length);
      *result = answerWith(answer, done, 0, PKIIPC_DATA::RESULT_DATA, &out, length);
      return true;
    }
    case ipcIsCardInserted: {
      int present = 0;
      char reader[readerNameRoom] = {};
      *result = QelPkiIsCardInserted(session_, &present, reader) != 0 ? 1 : 0;
      if (*result != 0) {
        answer.AddInt(PKIIPC_DATA::CARD_PRESENT, present);
        reader[readerNameRoom - 1] = '\0';
        answer.AddStr(PKIIPC_DATA::READER_NAME, reader);
      }
      return true;
    }
    case ipcLogout: {
      const int done = QelPkiLogout(session_, request.GetInt(PKIIPC_DATA::CERT_NR), &err);
      *result = answerWith(answer, done, err);
      return true;
    }
    case ipcCheckPin: {
      const int certNr = request.GetInt(PKIIPC_DATA::CERT_NR);
      std::string pin = request.GetStr(PKIIPC_DATA::PIN_DATA);
      const int checked = QelPkiCheckPin(session_, certNr, pin.c_str(), &err);
      qel::pki::wipe(pin);
      *result = answerWith(answer, checked, err);
      return true;
    }
    case ipcIsEnterPin: {
      int value = 0;
      *result = QelPkiIsEnterPin(session_, request.GetInt(PKIIPC_DATA::CERT_NR), &value) != 0 ? 1 : 0;
      if (*result != 0) {
        answer.AddInt(PKIIPC_DATA::ENTER_PIN, value);
      }
      return true;
    }
    case ipcGetCert: {
      const int certNr = request.GetInt(PKIIPC_DATA::CERT_NR);
      std::uint8_t* buffer = into(PKIIPC_DATA::CERT_ROOM);
      const int done = QelPkiGetCert(session_, certNr, buffer, &length);
      *result = answerWith(answer, done, 0, PKIIPC_DATA::CERT_DATA, &out, length);
      return true;
    }
    case ipcGetIssuerCert: {
      const std::vector<std::uint8_t> cert = request.GetBin(PKIIPC_DATA::CERT_DATA);
      std::uint8_t* buffer = into(PKIIPC_DATA::ISSUER_ROOM);
      const int done = QelPkiGetIssuerCert(session_, cert.data(), static_cast<int>(cert.size()), buffer, &length);
      *result = answerWith(answer, done, 0, PKIIPC_DATA::ISSUERCERT_DATA, &out, length);
      return true;
    }
    case ipcRsaPrivateEncrypt: {
      const int certNr = request.GetInt(PKIIPC_DATA::CERT_NR);
      const std::vector<std::uint8_t> in = request.GetBin(PKIIPC_DATA::HASH_DATA);
      std::uint8_t* buffer = into(PKIIPC_DATA::SIGNATURE_ROOM);
      const int done =
          QelPkiRsaPrivateEncrypt(session_, certNr, in.data(), static_cast<int>(in.size()), buffer, &length, &err);
      *result = answerWith(answer, done, err, PKIIPC_DATA::SIGNATURE_DATA, &out, length);
      return true;
    }
    case ipcRsaPrivateDecrypt:
    case ipcSignHash: {
      const int certNr = request.GetInt(PKIIPC_DATA::CERT_NR);
      const std::vector<std::uint8_t> in = request.GetBin(PKIIPC_DATA::SIGNATURE_DATA);
      PaddingParams params;
      const std::uint8_t* block = nullptr;
      int blockLength = 0;
      const bool withParams = request.TryGetBinPtr(PKIIPC_DATA::PADDING, &block, &blockLength);
      if (withParams) {
        params.ReadFrom(Mif(block, static_cast<std::uint32_t>(blockLength)));
      }
      std::uint8_t* buffer = into(PKIIPC_DATA::HASH_ROOM);
      const auto operation = function == ipcSignHash ? QelPkiSignHash : QelPkiRsaPrivateDecrypt;
      const int done = operation(session_, certNr, in.data(), static_cast<int>(in.size()),
                                 withParams ? &params : nullptr, buffer, &length, &err);
      *result = answerWith(answer, done, err, PKIIPC_DATA::HASH_DATA, &out, length);
      qel::pki::wipe(out);  // a deciphered secret
      return true;
    }
    case ipcGetAvailableEntries: {
      const int type = request.GetInt(PKIIPC_DATA::TYPE);
      const std::vector<std::uint8_t> config = request.GetBin(PKIIPC_DATA::CONFIG);
      std::uint8_t* buffer = into(PKIIPC_DATA::RESULT_ROOM);
      const int done = QelPkiGetAvailableEntries(session_, type, config.empty() ? nullptr : config.data(),
                                                 static_cast<int>(config.size()), buffer, &length);
      *result = answerWith(answer, done, 0, PKIIPC_DATA::RESULT_DATA, &out, length);
      return true;
    }
    case ipcGetData: {
      const int type = request.GetInt(PKIIPC_DATA::TYPE);
      const int index = request.GetInt(PKIIPC_DATA::CERT_NR);
      std::uint8_t* buffer = into(PKIIPC_DATA::RESULT_ROOM);
      const int done = QelPkiGetData(session_, type, index, buffer, &length, &err);
      *result = answerWith(answer, done, err, PKIIPC_DATA::RESULT_DATA, &out, length);
      qel::pki::wipe(out);  // may be a private key
      return true;
    }
    case ipcUpdateData: {
      const int type = request.GetInt(PKIIPC_DATA::TYPE);
      const int index = request.GetInt(PKIIPC_DATA::CERT_NR);
      std::vector<std::uint8_t> data = request.GetBin(PKIIPC_DATA::UPDATE_DATA);
      const int done = QelPkiUpdateData(session_, type, index, data.data(), static_cast<int>(data.size()), &err);
      qel::pki::wipe(data);
      *result = answerWith(answer, done, err);
      return true;
    }
    default:
      return false;
  }
}
