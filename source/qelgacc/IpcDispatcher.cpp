/*
 * Serves one user's end of the PKI IPC bridge. Requests arrive on serverPipe_, and handleCall
 * turns each function number into a QelPki call on the single session_ and writes the answer into
 * a Mif record. Log lines and card-state changes go back to the service over clientPipe_. init
 * must come first: it starts the library with the media's interfaces and opens session_, and any
 * session operation before it is refused with errNoSession. EndOfUse closes the session and the
 * library, and the next dataRcvd cancels the server loop so that run returns.
 */
#include "qelgacc/IpcDispatcher.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "asn1/Mif.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/QelPki.h"
#include "pki/QelPkiSession.h"
#include "pki/SecretBuffer.h"
#include "pki/interfaces/IpcMessage.h"
#include "pki/startup/QelPkiInit.h"

// Static because the library calls forwardLog and forwardState as plain functions. The constructor
// sets it and the destructor clears it, so callbacks that come after destruction are dropped.
std::atomic<IpcDispatcher*> IpcDispatcher::current_{nullptr};

namespace {

using qel::pki::LogLevel;

// The buffer QelPkiIsCardInserted writes the reader name into; its last byte is forced to zero
// before the name is sent.
constexpr int readerNameRoom = 64;

// The room the caller asked for, within what one record can carry.
std::vector<std::uint8_t> outputBuffer(const Mif& request, std::uint16_t roomOid) {
  // e.g. a room of -5 gives an empty buffer, and a room beyond Mif::maxValueLength gives exactly
  // that many bytes.
  const int room = std::clamp(request.GetInt(roomOid), 0, static_cast<int>(Mif::maxValueLength));
  return std::vector<std::uint8_t>(static_cast<std::size_t>(room));
}

// These functions need an open session; for any other function besides init and EndOfUse,
// handleCall returns false.
bool isSessionOperation(int function) {
  switch (function) {
    case ipcGetInfo:
    case ipcIsCardInserted:
    case ipcLogout:
    case ipcCheckPin:
    case ipcIsEnterPin:
    case ipcGetCert:
    case ipcGetIssuerCert:
    case ipcRsaPrivateEncrypt:
    case ipcRsaPrivateDecrypt:
    case ipcSignHash:
    case ipcGetAvailableEntries:
    case ipcGetData:
    case ipcUpdateData:
      return true;
    default:
      return false;
  }
}

// The PKI library's interfaces for a media type, and whether it needs the reader table.
struct MediaSetup {
  unsigned flags;
  int start;
};

// start is 1 only for chip cards, whose session needs the reader table; any other media number is
// unsupported.
std::optional<MediaSetup> setupOf(int media) {
  switch (media) {
    case 1:  // PKCS#12 and PEM files
      return MediaSetup{qelPkiPkcs12, 0};
    case 2:  // chip cards in readers
      return MediaSetup{qelPkiPcSc | qelPkiCtApi, 1};
    case 5:  // certificate stores and their keys
      return MediaSetup{qelPkiCsp, 0};
    default:
      return std::nullopt;
  }
}

}  // namespace

// Both pipes accept only the service's process, and the client pipe to the service is named by
// this process's uid and pid.
IpcDispatcher::IpcDispatcher(uid_t serviceUid, pid_t servicePid) : IpcBaseBidirectional("IPC") {
  setPeerUid(serviceUid);
  serverPipe_.setPeerPid(servicePid);
  clientPipe_.setPeerPid(servicePid);
  serverPipe_.setOneConnection(true);
  clientPipe_.Init(ipcPipeInstance(ipcPipeToService, ::getuid(), ::getpid()));
  current_ = this;
}

IpcDispatcher::~IpcDispatcher() {
  closeSession();
  current_ = nullptr;
  serverPipe_.Close();
  clientPipe_.Close();
}

// Returns false without serving when the pipe directory check or the server pipe fails; otherwise
// it serves until the loop is cancelled, then closes the session.
bool IpcDispatcher::run() {
  // The service makes the directory of this user's pipes; nobody else may use it.
  const std::string directory = qel::IpcPipe::defaultDirectory() + '/' + std::to_string(::getuid());
  struct stat status {};
  // lstat does not follow a symbolic link, so a link in place of the directory fails S_ISDIR; the
  // 077 mask rejects any group or other access.
  if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid() ||
      (status.st_mode & 077) != 0) {
    writeBridgeLog(LogLevel::error, "the directory " + directory + " of its pipes is missing or not its user's alone");
    return false;
  }
  if (!serverPipe_.Init(ipcPipeInstance(ipcPipeToUser, ::getuid(), ::getpid()))) {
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

void IpcDispatcher::writeBridgeLog(unsigned level, const std::string& text) {
  // The transport's own lines: only failures are worth the system log and standard error.
  if (level == LogLevel::error) {
    ::syslog(LOG_ERR, "qelgacc: %s", text.c_str());
    std::fprintf(stderr, "qelgacc: %s\n", text.c_str());
  }
}

// Always returns 1, also when there is no dispatcher and the line is dropped.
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

// A one-way call made of the function number, one integer, optional text and the end mark, sent
// through callFunction with both answer arguments null.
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

// The session is closed before QelPkiExit, and libraryStarted_ matches each QelPkiInit in init
// with exactly one exit, whichever path calls this first.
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

// Reads the media and its start data, closes any earlier session, starts the library with that
// media's interfaces, routes the library's log to the service and opens session_. Returns 1 only
// when a session opened and *err is 0.
int IpcDispatcher::init(const Mif& request, int* err) {
  const int media = request.GetInt(PKIIPC_DATA::PKI_MEDIA);
  const std::optional<MediaSetup> setup = setupOf(media);
  if (!setup) {
    *err = qel::pki::errIpcMediaUnsupported;
    return 0;
  }
  std::string name;
  int number1 = 0;
  int number2 = 0;
  std::vector<std::uint8_t> initData;
  if (media == 5) {
    initData = request.GetBin(PKIIPC_DATA::INIT_DATA);
    number1 = static_cast<int>(initData.size());
  } else {
    name = request.GetStr(PKIIPC_DATA::INIT_TEXT);
    number1 = request.GetInt(PKIIPC_DATA::INIT_NUMBER1);
    number2 = request.GetInt(PKIIPC_DATA::INIT_NUMBER2);
  }
  // This runs before the new start, so the library's start count stays balanced when init is
  // repeated.
  closeSession();
  QelPkiInit(setup->flags, setup->start, nullptr);
  libraryStarted_ = true;
  QelPkiSetLogCallback(forwardLog, forwardedLogLevel);
  // A media-5 session takes its init block (and its length) in place of a name.
  initData_ = std::move(initData);
  // initData_ is a member, so the block that target points into outlives this call.
  const char* target = media == 5 ? reinterpret_cast<const char*>(initData_.data()) : name.c_str();
  session_ = QelPkiOpenSession(media, target, number1, number2, forwardState, err);
  // The session stays even when its token refused the start, as a session of the service's
  // own would.
  return session_ != nullptr && *err == 0 ? 1 : 0;
}

// On success, adds the first length bytes of out under oid, with length clamped to out's size: 300
// against a 256-byte buffer sends 256, and -1 sends nothing. On failure, adds err when it is
// nonzero and any error text. The result is returned as 0 or 1.
int IpcDispatcher::answerWith(Mif& answer, int result, int err, std::uint16_t oid,
                              const std::vector<std::uint8_t>* out, int length) const {
  if (result != 0) {
    if (out != nullptr) {
      const int size = std::clamp(length, 0, static_cast<int>(out->size()));
      answer.AddBin(oid, out->data(), static_cast<std::uint16_t>(size));
    }
    return 1;
  }
  if (err != 0) {
    answer.AddInt(PKIIPC_DATA::ERROR_CODE, err);
  }
  // The session's text, or the library's start-up text when there is no session.
  const char* text = QelPkiGetErrorText(session_, 0);
  if (text != nullptr && text[0] != '\0') {
    answer.AddStr(PKIIPC_DATA::ERROR_TEXT, text);
  }
  return 0;
}

// Returns false for function numbers it does not handle; otherwise it returns true with *result
// and answer filled.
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
      *result = err == qel::pki::errIpcMediaUnsupported ? refuse(answer, err) : answerWith(answer, done, err);
      return true;
    }
    case ipcEndOfUse:
      closeSession();
      // ending_ makes dataRcvd cancel the server loop.
      ending_ = true;
      *result = 1;
      return true;
    default:
      break;
  }
  if (!isSessionOperation(function)) {
    return false;
  }
  if (session_ == nullptr) {
    *result = refuse(answer, qel::pki::errNoSession);
    return true;
  }
  // The text of this call's failure, not of an earlier one.
  session_->SetErrorText(0, "", nullptr);
  switch (function) {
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
      *result = answerWith(answer, QelPkiIsCardInserted(session_, &present, reader), 0);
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
      // The PIN copy is wiped right after the call, before the answer is built.
      qel::pki::wipe(pin);
      *result = answerWith(answer, checked, err);
      return true;
    }
    case ipcIsEnterPin: {
      int value = 0;
      *result = answerWith(answer, QelPkiIsEnterPin(session_, request.GetInt(PKIIPC_DATA::CERT_NR), &value), 0);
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
      // Both functions read their input from SIGNATURE_DATA and answer under HASH_DATA, with
      // HASH_ROOM as the room.
      const std::vector<std::uint8_t> in = request.GetBin(PKIIPC_DATA::SIGNATURE_DATA);
      PaddingParams params;
      const std::uint8_t* block = nullptr;
      int blockLength = 0;
      // The padding block is a nested Mif; without it, the call gets null params.
      const bool withParams = request.TryGetBinPtr(PKIIPC_DATA::PADDING, &block, &blockLength);
      if (withParams) {
        params.ReadFrom(Mif(block, static_cast<std::uint32_t>(blockLength)));
      }
      std::uint8_t* buffer = into(PKIIPC_DATA::HASH_ROOM);
      // Both functions take the same arguments, so one call serves either.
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
      // An empty config is passed as null with a length of 0.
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
      // The received copy is wiped once the call returns.
      qel::pki::wipe(data);
      *result = answerWith(answer, done, err);
      return true;
    }
    default:
      return false;
  }
}
