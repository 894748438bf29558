// The service's side of the IPC bridge: everything the dispatcher, which runs as the user,
// can send to the service, which runs as root, parsed as the service parses it. An
// IpcInterface is set up once as the service sets it up (with no dispatcher process: the
// target plays it over the real pipes, as the pipe instances of a dispatcher that is this
// process).
//
// Input: records [kind][length, 2 bytes big-endian][message]. Kind bit 0 clear: the message
// is the dispatcher's answer to the service operation that the record then runs (bits 1-6,
// modulo the operations below; bit 7 gives the caller's buffer 16 bytes instead of 4096).
// Set: the message is a call of the dispatcher to the service (a log line, a card state,
// whatever it holds), sent on the service's pipe and answered by the service.
//
// FUZZ_TRACE=1 prints the PKI log lines when an input is replayed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "asn1/Mif.h"
#include "pki/PaddingParams.h"
#include "pki/QelPki.h"
#include "pki/QelPkiInterfacePtr.h"
#include "pki/interfaces/IpcInterface.h"
#include "pki/interfaces/IpcMessage.h"
#include "pki/startup/QelPkiInit.h"
#include "support/PkiHarness.h"
#include "support/Report.h"
#include "support/TempDir.h"
#include "util/IpcPipe.h"
#include "x509/TlsHelper.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The dispatcher's pipe: each call of the service is answered with the message the input
// gave for it (the last one again when the service calls more than once).
class Dispatcher : public qel::IpcInterface::IpcCallback {
 public:
  Dispatcher() {
    ::mkdir((qel::IpcPipe::defaultDirectory() + "/" + std::to_string(::geteuid())).c_str(), 0700);
    if (!pipe_.Init(ipcPipeInstance(ipcPipeToUser, ::geteuid(), ::getpid()))) {
      fuzz::setupFailed("the dispatcher's pipe cannot be made");
    }
    loop_ = std::thread([this] { pipe_.MasterLoop(); });
  }

  void answerWith(std::span<const std::uint8_t> answer) {
    const std::lock_guard lock(mutex_);
    answer_.assign(answer.begin(), answer.end());
  }

  void writeTransportLog(int, const std::string&) override {}
  void dataRcvd(const Bytes&) override {
    Bytes answer;
    {
      const std::lock_guard lock(mutex_);
      answer = answer_;
    }
    pipe_.Send(answer.data(), answer.size(), 5);
  }

 private:
  qel::IpcPipe pipe_{true, this};
  std::thread loop_;
  std::mutex mutex_;
  Bytes answer_;
};

// The dispatcher's end of the service's pipe.
class Caller : public qel::IpcInterface::IpcCallback {
 public:
  Caller() {
    if (!pipe_.Init(ipcPipeInstance(ipcPipeToService, ::geteuid(), ::getpid()))) {
      fuzz::setupFailed("no client end of the service's pipe");
    }
  }
  void call(std::span<const std::uint8_t> message) {
    Bytes answer;
    if (pipe_.Send(message.data(), message.size(), 5) >= 0) pipe_.Recv(answer, 5);
  }
  void writeTransportLog(int, const std::string&) override {}
  void dataRcvd(const Bytes&) override {}

 private:
  qel::IpcPipe pipe_{false, this};
};

struct Bridge {
  Dispatcher* dispatcher = nullptr;
  QelPkiInterface* service = nullptr;
  Caller* caller = nullptr;
};

// Made once and never taken down: the threads of the pipes run until the process ends.
Bridge& bridge() {
  static const fuzz::TempDir directory;
  static Bridge* made = [] {
    auto* b = new Bridge;
    qel::IpcPipe::setDefaultDirectory(directory.path());
    b->dispatcher = new Dispatcher;
    auto* ipc = new IpcInterface;
    ipc->setCallTimeout(1);
    Mif config;
    config.AddInt(QELPKI_CFG_IPC_MEDIA, 1);
    config.AddInt(QELPKI_CFG_IPC_SESSIONID, IpcInterface::noDispatcherSession);
    config.AddStr(QELPKI_CFG_IPC_INITTEXT, "token.p12");
    config.AddInt(QELPKI_CFG_IPC_INITNUMBER1, 0);
    config.AddInt(QELPKI_CFG_IPC_INITNUMBER2, 0);
    b->dispatcher->answerWith(std::vector<std::uint8_t>{1, 0, 4, 0, 1, 0, 0, 0, 0xFF, 0xFF});
    int err = 0;
    if (ipc->Init(reinterpret_cast<const char*>(config.Data()), static_cast<int>(config.Length()), 0, &err) != 1) {
      fuzz::setupFailed("the IPC interface does not start (FUZZ_TRACE=1 shows why)");
    }
    b->service = ipc;
    b->caller = new Caller;
    return b;
  }();
  return *made;
}

using Operation = std::function<void(QelPkiInterface&, std::uint8_t* buffer, int* room)>;

const std::vector<Operation>& operations() {
  static const std::uint8_t input[32] = {0x30, 0x03, 0x02, 0x01, 0x01};
  static const PaddingParams pss = [] {
    PaddingParams params;
    params.SetPadding(PaddingParams::pss);
    params.SetHashId(PaddingParams::sha256);
    return params;
  }();
  static const std::vector<Operation> all = {
      [](QelPkiInterface& s, std::uint8_t* b, int* room) { s.GetInfo(1, 0, b, room); },
      [](QelPkiInterface& s, std::uint8_t*, int*) {
        int present = 0;
        char reader[64];
        s.IsCardInserted(&present, reader);
      },
      [](QelPkiInterface& s, std::uint8_t*, int*) {
        int err = 0;
        s.Logout(1, &err);
      },
      [](QelPkiInterface& s, std::uint8_t*, int*) {
        int err = 0;
        s.CheckPin(1, "1234", &err);
      },
      [](QelPkiInterface& s, std::uint8_t*, int*) {
        int value = 0;
        s.IsEnterPin(1, &value);
      },
      [](QelPkiInterface& s, std::uint8_t* b, int* room) { s.GetCert(1, b, room); },
      [](QelPkiInterface& s, std::uint8_t* b, int* room) { s.GetIssuerCert(input, sizeof input, b, room); },
      [](QelPkiInterface& s, std::uint8_t* b, int* room) {
        int err = 0;
        s.RsaPrivateEncrypt(1, input, sizeof input, b, room, &err);
      },
      [](QelPkiInterface& s, std::uint8_t* b, int* room) {
        int err = 0;
        s.RsaPrivateDecrypt(1, input, sizeof input, nullptr, b, room, &err);
      },
      [](QelPkiInterface& s, std::uint8_t* b, int* room) {
        int err = 0;
        s.SignHash(1, input, sizeof input, &pss, b, room, &err);
      },
      [](QelPkiInterface& s, std::uint8_t* b, int* room) { s.GetAvailableEntries(1, input, sizeof input, b, room); },
      [](QelPkiInterface& s, std::uint8_t* b, int* room) {
        int err = 0;
        s.GetData(1, 1, b, room, &err);
      },
      [](QelPkiInterface& s, std::uint8_t*, int*) {
        int err = 0;
        s.UpdateData(1, 1, input, sizeof input, &err);
      },
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TlsHelperInit();
  fuzz::startPki(qelPkiIpc);
  bridge();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bridge& b = bridge();
  std::vector<std::uint8_t> buffer(4096);
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::uint8_t kind = data[pos];
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::size_t>(data[pos + 1] << 8 | data[pos + 2]), size - pos - 3);
    const std::span<const std::uint8_t> message(data + pos + 3, length);
    pos += 3 + length;
    if ((kind & 1) != 0) {
      b.caller->call(message);
      continue;
    }
    b.dispatcher->answerWith(message);
    const auto& all = operations();
    int room = (kind & 0x80) != 0 ? 16 : static_cast<int>(buffer.size());
    try {
      all[(kind >> 1 & 0x3F) % all.size()](*b.service, buffer.data(), &room);
    } catch (const std::exception&) {
      // An answer without its item raises MifError.
    }
  }
  return 0;
}
