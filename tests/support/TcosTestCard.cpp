#include "support/TcosTestCard.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <optional>

#include "mivera/OpenSslPtr.h"
#include "pal/Text.h"
#include "pki/QelPki.h"
#include "pki/startup/QelPkiInit.h"

namespace qel::test {

using der::cat;
using der::hex;

namespace {

void noState(QelPkiSession* /*session*/, int /*state*/) {}

}  // namespace

Bytes cardTypeAtr(std::span<const TcosCardType> table, std::string_view name) {
  for (const TcosCardType& type : table) {
    if (name == type.name) {
      return Bytes(type.atr.begin(), type.atr.end());
    }
  }
  return {};
}

void addTcosCommands(SimCard& card, std::uint8_t pinReference) {
  auto signKey = std::make_shared<std::uint8_t>(0x80);
  const auto dfOf = [](SimCard& sim) {
    std::string path = sim.currentPath();
    if (sim.fileData(path) || sim.fileRecords(path)) {
      path.resize(path.rfind('/'));
    }
    return path;
  };
  card.onCommand(0xE0, [dfOf](SimCard& sim, const SimCommand& c) -> std::optional<Bytes> {
    std::string fid;
    std::size_t size = 0;
    bool records = false;
    const Bytes& d = c.data;
    for (std::size_t i = d.size() > 2 && d[0] == 0x62 ? 2 : 0; i + 2 <= d.size();) {
      const std::uint8_t tag = d[i];
      const std::size_t length = d[i + 1];
      if (i + 2 + length > d.size()) {
        return hex("6A 80");
      }
      if (tag == 0x83 && length == 2) {
        fid = qel::bytesToHex(&d[i + 2], 2);
      }
      if ((tag == 0x80 || tag == 0x81) && length == 2) {
        size = static_cast<std::size_t>(d[i + 2] << 8 | d[i + 3]);
      }
      if (tag == 0x82 && length >= 1) {
        records = d[i + 2] != 0x01;
      }
      i += 2 + length;
    }
    if (fid.empty()) {
      return hex("6A 80");
    }
    const std::string path = dfOf(sim) + "/" + fid;
    if (sim.fileData(path) || sim.fileRecords(path)) {
      return hex("6A 89");
    }
    SimFileSpec spec{.path = path, .capacity = size};
    if (records) {
      spec.kind = SimFileKind::linearVariable;
    }
    sim.addFile(spec);
    return hex("90 00");
  });
  card.onCommand(0xE4, [dfOf](SimCard& sim, const SimCommand& c) -> std::optional<Bytes> {
    if (c.data.size() != 2) {
      return hex("67 00");
    }
    return sim.removeFile(dfOf(sim) + "/" + qel::bytesToHex(c.data.data(), 2)) ? hex("90 00") : hex("6A 82");
  });
  card.onCommand(0xEE, [](SimCard&, const SimCommand&) -> std::optional<Bytes> { return hex("90 00"); });
  card.onCommand(0x22, [signKey](SimCard&, const SimCommand& c) -> std::optional<Bytes> {
    if (c.data.size() >= 3 && c.data[c.data.size() - 3] == 0x84) {
      *signKey = c.data.back();
    }
    return std::nullopt;
  });
  card.onCommand(0x2A, [signKey, pinReference](SimCard& sim, const SimCommand& c) -> std::optional<Bytes> {
    const bool encipher = c.p1 == 0x86 && c.p2 == 0x80;
    const bool defaultKeySignature = c.p1 == 0x9E && c.p2 == 0x9A;  // without MSE: key 80
    if (!encipher && !defaultKeySignature) {
      return std::nullopt;
    }
    if (!sim.pinVerified(pinReference)) {
      return hex("69 82");
    }
    EVP_PKEY* key = sim.key(encipher ? *signKey : 0x80);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
      return std::nullopt;  // EC keys sign as the simulator does, by their environment
    }
    qel::mivera::OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    Bytes out(512);
    std::size_t length = out.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), out.data(), &length, c.data.data(), c.data.size()) != 1) {
      return hex("6A 80");
    }
    out.resize(length);
    return cat({encipher ? Bytes{0x00} : Bytes{}, out, hex("90 00")});
  });
}

bool isCommand(const Bytes& apdu, std::uint8_t cla, std::uint8_t ins) {
  return apdu.size() >= 2 && apdu[0] == cla && apdu[1] == ins;
}

int countCommands(const SimCard& card, std::uint8_t ins) {
  const auto commands = card.commands();
  return static_cast<int>(std::count_if(commands.begin(), commands.end(),
                                        [ins](const Bytes& a) { return a.size() >= 2 && a[1] == ins; }));
}

TcosSession::TcosSession(std::shared_ptr<SimCard> card) : card_(std::move(card)) {
  QelPkiInit(0, 0, nullptr);
  SimCardInterface::registerInterface();
  SimCardInterface::insert("tcos", card_);
  int err = 0;
  session_ = QelPkiOpenSession(SimCardInterface::mediaType, "tcos", 0, 0, noState, &err);
}

TcosSession::~TcosSession() {
  QelPkiCloseSession(session_);
  SimCardInterface::insert("tcos", nullptr);
  QelPkiExit();
}

std::string TcosSession::errorText() const { return QelPkiGetErrorText(session_, 0); }

Bytes TcosSession::cert(int nr, int capacity, int* result) const {
  Bytes out(static_cast<std::size_t>(capacity));
  int length = capacity;
  const int r = QelPkiGetCert(session_, nr, out.data(), &length);
  if (result != nullptr) {
    *result = r;
  }
  out.resize(r != 0 ? static_cast<std::size_t>(length) : 0);
  return out;
}

int TcosSession::checkPin(const std::string& pin, int* err) const {
  return QelPkiCheckPin(session_, 0, pin.c_str(), err);
}

}  // namespace qel::test
