/*
 * Drives a PKCS#15 card with ISO 7816 commands. OpenCard selects the application and reads the
 * ODF, then the AODF, PrKDF and CDF it points to, parses each one and numbers each certificate
 * that has a matching private key. File and select commands go out with chA_ as CLA and PIN
 * commands with chB_; on channelVariant cards both logical channels are opened on the first
 * application select and closed again by CloseChannels. Public operations connect, work and close
 * the channels each time. A verified PIN is kept together with its certificate's auth id, so a
 * later key operation presents it again only to that same PIN object.
 */
#include "pki/chipcard/ChipCardOsPkcs15.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pal/Text.h"
#include "pki/Iso7816Commands.h"
#include "pki/Iso7816StatusTable.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiInterface.h"
#include "x509/CertUtils.h"

namespace {

using namespace qel::pki;

// When this status comes back with no data after at least one piece was read, ReadBinary takes it
// as the end of the file.
constexpr int statusWrongOffset = 0x6A86;
// Ends ReadRecordFile once some record data is in hand; before that, it is a failure.
constexpr int statusRecordNotFound = 0x6A83;
constexpr int pinApduCapacity = 64;  // the most bytes a PIN command may take
constexpr int pinBufferSize = 65;
// The first read of a certificate: enough for its DER header, from which the full length is taken.
constexpr int certificateHeadSize = 128;
constexpr int maxBinaryOffset = 0x7FFF;  // P1 bit 8 would name a short EF identifier

constexpr std::uint8_t odfId[] = {0x50, 0x31};
constexpr std::uint8_t masterFile[] = {0x3F, 0x00};
// A path that starts with this id is rooted at the application, so SelectPath skips these two
// bytes once the application is selected.
constexpr std::uint8_t applicationPath[] = {0x3F, 0xFF};

// Precondition: id points to at least two bytes.
std::span<const std::uint8_t> fileId(const std::uint8_t* id) { return {id, 2}; }

// False for a null a. Otherwise true only when the lengths match and every byte is equal.
bool sameBytes(const std::uint8_t* a, int aLength, const std::vector<std::uint8_t>& b) {
  return a != nullptr && aLength == static_cast<int>(b.size()) &&
         std::equal(b.begin(), b.end(), a);
}

}  // namespace

// Log texts for one directory file, so that ReadDirectory can share a single code path for all
// three.
struct ChipCardOsPkcs15::DirectoryTexts {
  const char* noPath;
  const char* name;  // with %02x%02x
  const char* notFound;
  const char* readFailed;
  const char* decodeFailed;
};

ChipCardOsPkcs15::ChipCardOsPkcs15() {
  Log(LogLevel::step, "PKCS15: create os");
  SetName("PKCS15 Card");
}

ChipCardOsPkcs15::~ChipCardOsPkcs15() {
  Log(LogLevel::step, "PKCS15: free");
  // Wipes the auth id of the kept PIN before the vector frees its memory.
  OPENSSL_cleanse(pinAuthId_.data(), pinAuthId_.size());
}

// variant_ decides whether logical channels and FCI file sizes are used; info102 is what InfoValue
// answers for type 102.
void ChipCardOsPkcs15::SetCardType(unsigned variant, int t0, int info102) {
  variant_ = variant;
  t0_ = t0;
  info102_ = info102;
}

bool ChipCardOsPkcs15::Connect(int* err) {
  // A missing interface and a failed PC/SC connect both report no card connection.
  if (interface_ == nullptr || interface_->PcScConnect() == 0) {
    NoCardConnection(err);
    return false;
  }
  return true;
}

// ---- Channels and files

int ChipCardOsPkcs15::OpenChannel() {
  // Only the channel variant opens logical channels; other variants keep whatever chA_ and chB_
  // hold.
  if (variant_ != channelVariant) {
    return 1;
  }
  // chB_ is opened before chA_. A channel that is already nonzero is kept, and the first data byte
  // of the answer is the new channel's number. If the second open fails, the first stays open.
  for (std::uint8_t* channel : {&chB_, &chA_}) {
    if (*channel != 0) {
      continue;
    }
    const Iso7816Response response = Exchange(iso7816::openChannel());
    if (!response.ok() || response.size() < 1) {
      return 0;
    }
    *channel = response.data()[0];
  }
  return 1;
}

int ChipCardOsPkcs15::CloseChannels() {
  // Each channel goes back to 0, so the next OpenChannel opens fresh ones; the result is that of
  // the PC/SC disconnect.
  for (std::uint8_t* channel : {&chA_, &chB_}) {
    if (*channel != 0) {
      Exchange(iso7816::closeChannel(*channel));
      *channel = 0;
    }
  }
  return interface_ != nullptr ? interface_->PcScDisconnect() : 0;
}

int ChipCardOsPkcs15::SelectApplication(int which) {
  // OpenChannel's result is ignored; a failed open shows up as a failed select.
  OpenChannel();
  // which 0 selects the application on chA_ and any other value on chB_, the channel the PIN
  // commands use.
  return Succeeds(iso7816::select(iso7816::byName, iso7816::returnFci, applicationId, Iso7816Apdu::maxShortNe)
                      .setCla(which == 0 ? chA_ : chB_));
}

int ChipCardOsPkcs15::SelectFileById(const std::uint8_t* id) {
  // Any select replaces the current file, so recordFile_ is reset here.
  recordFile_ = 0;
  return Exchange(iso7816::select(iso7816::byFileId, iso7816::noResponseData, fileId(id)).setCla(chA_)).ok();
}

int ChipCardOsPkcs15::GetFileSize(const std::uint8_t* id, int* size) {
  // A T=0 card answers with 61 xx: its FCI waits for GET RESPONSE.
  const Iso7816Response response =
      Exchange(iso7816::select(iso7816::childEf, iso7816::returnFci, fileId(id)).setCla(chA_), logLimit,
               Iso7816FollowUp::getResponse);
  // Needs a successful select whose FCI came back.
  if (!response.ok()) {
    return 0;
  }
  const std::span<const std::uint8_t> fci = response.data();
  const int length = response.size();
  // Parsing starts at offset 2 to skip the outer FCI tag and its one-byte length, then walks
  // one-byte-length TLVs. For example, 62 08 80 02 01 2C gives size 0x012C = 300.
  for (int offset = 2; offset + 2 <= length;) {
    const int tag = fci[offset];
    const int valueLength = fci[offset + 1];
    const int value = offset + 2;
    // A TLV that runs past the answer, or an answer without tag 80, yields 0.
    if (value + valueLength > length) {
      return 0;
    }
    if (tag == 0x80) {
      if (valueLength == 1) {
        *size = fci[value];
        return 1;
      }
      if (valueLength == 2) {
        *size = fci[value] * 256 + fci[value + 1];
        return 1;
      }
      // Only one- and two-byte size values are understood.
      return 0;
    }
    offset = value + valueLength;
  }
  return 0;
}

// Reads len bytes in pieces of at most readPieceSize. It returns 1 with *got possibly below len
// when the file ends sooner, and 0 on any refusal or on an offset past maxBinaryOffset.
int ChipCardOsPkcs15::ReadBinary(std::uint8_t* buffer, int offset, int len, int* got) {
  int done = 0;
  *got = 0;
  while (done < len) {
    const int position = offset + done;
    if (position < 0 || position > maxBinaryOffset) {
      return 0;
    }
    const int piece = std::min(len - done, readPieceSize);
    const Iso7816Response response = Exchange(iso7816::readBinary(position, piece).setCla(chA_));
    const int status = response.sw();
    const int length = response.size();
    // An offset past the end is treated as the end of the file, but only after some data was read;
    // on the first piece it is an error.
    if (status == statusWrongOffset && length == 0 && done > 0) {
      break;
    }
    // An answer longer than the piece asked for is refused, since it would overrun the buffer.
    if ((status != statusOk && status != statusEndOfFile) || length > piece) {
      return 0;
    }
    std::copy_n(response.data().begin(), length, buffer + done);
    done += length;
    // A short piece or an end-of-file warning means no more data is left.
    if (length < piece || status == statusEndOfFile) {
      break;
    }
  }
  *got = done;
  return 1;
}

// The offset is ignored: records are read first and then next, from the start of the file.
int ChipCardOsPkcs15::ReadRecords(std::uint8_t* buffer, int /*unused*/, int capacity, int* got) {
  return ReadRecordFile(buffer, capacity, got, false);
}

// Reads up to maxRecordCommands records and places their contents one after another in buffer,
// dropping each record's first two bytes. byNumber asks for record 1, 2 and so on; otherwise it
// asks for first and then next.
int ChipCardOsPkcs15::ReadRecordFile(std::uint8_t* buffer, int capacity, int* got, bool byNumber) {
  int done = 0;
  *got = 0;
  for (int n = 0; n < maxRecordCommands; ++n) {
    Iso7816Apdu command =
        byNumber
            ? iso7816::readRecord(static_cast<std::uint8_t>(n + 1), iso7816::recordNumber, Iso7816Apdu::maxShortNe)
            : iso7816::readRecord(0x00, n == 0 ? iso7816::firstRecord : iso7816::nextRecord, Iso7816Apdu::maxShortNe);
    const Iso7816Response response = Exchange(command.setCla(chA_));
    const int status = response.sw();
    // Running out of records ends the file only once data was gathered; an empty or missing first
    // record fails at the status check below.
    if (status == statusRecordNotFound && done > 0) {
      break;
    }
    const int length = response.size();
    const std::uint8_t* record = response.data().data();
    if ((status != statusOk && status != statusEndOfFile) || length < 2) {
      return 0;
    }
    // Everything after the two-byte head is copied, but only when the second byte says the record
    // holds at least two bytes; smaller records add nothing.
    if (record[1] >= 2) {
      // The whole record must fit in what is left of capacity, or the read fails.
      if (length - 2 > capacity - done) {
        return 0;
      }
      std::memcpy(buffer + done, record + 2, static_cast<std::size_t>(length - 2));
      done += length - 2;
    }
    if (status == statusEndOfFile) {
      break;
    }
  }
  *got = done;
  return 1;
}

int ChipCardOsPkcs15::ReadFile(std::uint8_t* buffer, int offset, int len, int* got) {
  return ReadBinary(buffer, offset, len, got);
}

// path is a run of two-byte file ids; a trailing odd byte is ignored by the loop below. For
// example, 3F FF 50 31 selects the application and then 5031, while 50 31 44 00 selects both ids
// under the application.
int ChipCardOsPkcs15::SelectPath(const std::uint8_t* path, int length) {
  Log(LogLevel::step, "PKCS15: select PKCS#15 file len=%d", length);
  if (path == nullptr || length < 2) {
    Log(LogLevel::error, "PKCS15: length of Path < 2 not supported");
    return 0;
  }
  // A single id is selected in whatever DF is current, without selecting the application first.
  if (length == 2) {
    return SelectFileById(path);
  }
  int start = 2;
  if (path[0] == masterFile[0] && path[1] == masterFile[1]) {
    // skipMfSelect_ lets a card skip selecting the MF while still selecting the rest of the path.
    if (skipMfSelect_ == 0 && SelectFileById(masterFile) == 0) {
      Log(LogLevel::error, "PKCS15: select PKCS#15 file %02x%02x failed", path[0], path[1]);
      return 0;
    }
  } else {
    if (SelectApplication(0) == 0) {
      return 0;
    }
    if (path[0] != applicationPath[0] || path[1] != applicationPath[1]) {
      start = 0;  // a path relative to the application
    }
  }
  for (int i = start; i + 1 < length; i += 2) {
    if (SelectFileById(path + i) == 0) {
      Log(LogLevel::error, "PKCS15: select PKCS#15 file %02x%02x failed", path[i], path[i + 1]);
      return 0;
    }
  }
  return 1;
}

int ChipCardOsPkcs15::ReadCertificate(const std::uint8_t* path, int pathLength, std::uint8_t* buffer, int* length) {
  // The buffer must hold at least the 128-byte head, even for a shorter certificate.
  if (SelectPath(path, pathLength) == 0 || buffer == nullptr || *length < certificateHeadSize) {
    return 0;
  }
  int got = 0;
  // Only the 30 82 form is accepted: a SEQUENCE with a two-byte length.
  if (ReadBinary(buffer, 0, certificateHeadSize, &got) == 0 || got != certificateHeadSize || buffer[0] != 0x30 ||
      buffer[1] != 0x82) {
    return 0;
  }
  // The total adds the four header bytes, so 30 82 04 A0 gives 0x04A0 + 4 = 1188 bytes, and 1060
  // of them are read from offset 128.
  const int total = buffer[2] * 256 + buffer[3] + 4;
  if (total > *length) {
    return 0;
  }
  if (total > certificateHeadSize) {
    const int rest = total - certificateHeadSize;
    if (ReadBinary(buffer + certificateHeadSize, certificateHeadSize, rest, &got) == 0 || got != rest) {
      return 0;
    }
  }
  *length = total;
  return 1;
}

// ---- Directory files

int ChipCardOsPkcs15::ReadOdf() {
  if (SelectFileById(odfId) == 0) {
    Log(LogLevel::error, "PKCS15: EF(ODF) not found");
    return 0;
  }
  // Without FCI sizes, the ODF is read up to 255 bytes and ReadBinary stops at its real end.
  int size = 255;
  int got = 0;
  // On the channel variant, the size comes from the FCI. A size above fileBufferSize fails before
  // any read.
  if ((variant_ == channelVariant && GetFileSize(odfId, &size) == 0) || size > fileBufferSize ||
      ReadBinary(odfBuffer_.data(), 0, size, &got) == 0) {
    Log(LogLevel::error, "PKCS15: read EF(ODF) failed");
    return 0;
  }
  if (!odf_.parse(odfBuffer_.data(), static_cast<std::size_t>(got))) {
    Log(LogLevel::error, "PKCS15: ASN.1 decoding from ODF failed");
    return 0;
  }
  return 1;
}

// The directory readers need odf_ parsed first, which is why OpenCard calls ReadOdf before them.
int ChipCardOsPkcs15::ReadAodf() { return ReadDirectory(Directory::authObjects); }

int ChipCardOsPkcs15::ReadPrkdf() { return ReadDirectory(Directory::privateKeys); }

// Numbering looks up keys in privateKeys_, so ReadPrkdf must run before this.
int ChipCardOsPkcs15::ReadCdf() {
  if (ReadDirectory(Directory::certificates) == 0) {
    return 0;
  }
  NumberCertificates();
  return 1;
}

int ChipCardOsPkcs15::ReadDirectory(Directory which) {
  static constexpr DirectoryTexts authTexts{
      "PKCS15: get auth object file id failed", "PKCS15: EF(AODF) %02x%02x", "PKCS15: EF(AODF) not found",
      "PKCS15: read EF(AODF) failed", "PKCS15: ASN.1 decoding from auth. objects failed"};
  static constexpr DirectoryTexts keyTexts{
      "PKCS15: get key object file id failed", "PKCS15: EF(PrKDF) %02x%02x", "PKCS15: EF(PrKDF) not found",
      "PKCS15: read EF(PrKDF) failed", "PKCS15: ASN.1 decoding from key objects failed"};
  static constexpr DirectoryTexts certTexts{
      "PKCS15: get auth object file id failed", "PKCS15: EF(CDF) %02x%02x", "PKCS15: EF(CDF) not found",
      "PKCS15: read EF(CDF) failed", "PKCS15: ASN.1 decoding from CDF failed"};

  // Defaults are those of the auth objects; the switch replaces them for the other two
  // directories.
  const DirectoryTexts* texts = &authTexts;
  std::uint8_t* buffer = aodfBuffer_.data();
  const std::uint8_t* path = nullptr;
  int pathLength = 0;
  switch (which) {
    case Directory::authObjects:
      path = odf_.authObjectsPath(&pathLength);
      break;
    case Directory::privateKeys:
      texts = &keyTexts;
      buffer = prkdfBuffer_.data();
      path = odf_.privateKeysPath(&pathLength);
      break;
    case Directory::certificates:
      texts = &certTexts;
      buffer = cdfBuffer_.data();
      path = odf_.certificatesPath(&pathLength);
      break;
  }
  if (path == nullptr || pathLength <= 0) {
    Log(LogLevel::error, "%s", texts->noPath);
    return 0;
  }
  // The log shows only the first two bytes of the path.
  Log(LogLevel::operation, texts->name, path[0], pathLength > 1 ? path[1] : 0);
  if (SelectPath(path, pathLength) == 0) {
    Log(LogLevel::error, "%s", texts->notFound);
    return 0;
  }
  // Without FCI sizes, the whole buffer is offered and the read stops at the end of the file.
  int size = fileBufferSize;
  int got = 0;
  if ((variant_ == channelVariant && GetFileSize(path, &size) == 0) || size > fileBufferSize ||
      ReadFile(buffer, 0, size, &got) == 0) {
    Log(LogLevel::error, "%s", texts->readFailed);
    return 0;
  }
  const auto length = static_cast<std::size_t>(got);
  bool decoded = false;
  switch (which) {
    case Directory::authObjects:
      decoded = authObjects_.parse(buffer, length);
      break;
    case Directory::privateKeys:
      decoded = privateKeys_.parse(buffer, length);
      break;
    case Directory::certificates:
      decoded = certificates_.parse(buffer, length);
      break;
  }
  if (!decoded) {
    Log(LogLevel::error, "%s", texts->decodeFailed);
    return 0;
  }
  return 1;
}

// Gives numbers 0, 1, 2 and so on, in CDF order, only to certificates that have an id and a
// private key with the same id. For example, certificates A (no key), B and C get none, 0 and 1. A
// certificate without a key keeps whatever number and key it had.
void ChipCardOsPkcs15::NumberCertificates() {
  int counter = 0;
  for (PKCS15_PKCS15OBJECT_CERT* cert = certificates_.firstObject(); cert != nullptr;
       cert = PKCS15_PKCS15OBJECT_CERTS::nextObject(cert)) {
    int idLength = 0;
    const std::uint8_t* id = cert->iD(&idLength);
    if (id == nullptr) {
      continue;
    }
    if (const PKCS15_PKCS15OBJECT_PRIVKEY* key = privateKeys_.privateKeyById(id, idLength)) {
      cert->bind(counter++, *key);
      Log(LogLevel::detail, "PKCS15: certNr=%d, keyRef=%d", cert->certNr(), cert->keyRef());
    }
  }
}

// ---- Card operations

int ChipCardOsPkcs15::OpenCard() {
  // The order is required: each directory's path comes from the ODF, and numbering needs the keys.
  return SelectApplication(0) != 0 && ReadOdf() != 0 && ReadAodf() != 0 && ReadPrkdf() != 0 && ReadCdf() != 0 ? 1
                                                                                                             : 0;
}

// Answers minimum and maximum PIN length and type 102 here; every other type goes to the base
// class.
bool ChipCardOsPkcs15::InfoValue(int type, int* value) {
  switch (type) {
    case 2:
      *value = static_cast<int>(minPinLen_);
      return true;
    case 3:
      *value = static_cast<int>(maxPinLen_);
      return true;
    case 102:
      *value = info102_;
      return true;
    default:
      return ChipCardOs::InfoValue(type, value);
  }
}

// index is ignored. Channels are closed whether or not the answer succeeded.
int ChipCardOsPkcs15::GetInfo(int type, int /*index*/, void* buffer, int* length) {
  if (!Connect(nullptr)) {
    return 0;
  }
  const int result = AnswerInfo(type, buffer, length);
  CloseChannels();
  return result;
}

const PKCS15_PKCS15OBJECT_CERT* ChipCardOsPkcs15::CertificateOrLog(int certNr) {
  const PKCS15_PKCS15OBJECT_CERT* cert = certificates_.certificateByNumber(certNr);
  if (cert == nullptr) {
    Log(LogLevel::error, "PKCS15: Cert with nr %d not found", certNr);
    SetError<message::certificateNotFound>("");
  }
  return cert;
}

const PKCS15_PKCS15OBJECT_AUTHOBJ* ChipCardOsPkcs15::AuthObjectOrLog(const PKCS15_PKCS15OBJECT_CERT& cert,
                                                                     int* err) {
  int authIdLength = 0;
  const std::uint8_t* authId = cert.authId(&authIdLength);
  // The auth object is found through the certificate's auth id; a certificate without one counts
  // as not found.
  const PKCS15_PKCS15OBJECT_AUTHOBJ* authObject =
      authId != nullptr ? authObjects_.authObjectById(authId, authIdLength) : nullptr;
  if (authObject == nullptr) {
    Log(LogLevel::error, "PKCS15: Auth object not found");
    SetError<message::missingPkcs15Data>();
    setErr(err, errCardData);
  }
  return authObject;
}

// Wipes and drops the old auth id first. The new one is kept only when a certificate and a
// non-empty PIN are given, so passing "" leaves the PIN tied to no PIN object.
void ChipCardOsPkcs15::KeepPin(int certNr, const char* pin, const PKCS15_PKCS15OBJECT_CERT* cert) {
  OPENSSL_cleanse(pinAuthId_.data(), pinAuthId_.size());
  pinAuthId_.clear();
  StorePin(certNr, pin);
  int length = 0;
  const std::uint8_t* authId = cert != nullptr && pin != nullptr && *pin != '\0' ? cert->authId(&length) : nullptr;
  if (authId != nullptr) {
    pinAuthId_.assign(authId, authId + length);
  }
}

int ChipCardOsPkcs15::CheckPin(int certNr, const char* pin, int* err) {
  Log(LogLevel::step, "PKCS15: CheckPin");
  setErr(err, 0);
  // A null PIN counts as length 0 and fails the minimum check.
  const std::size_t length = pin != nullptr ? std::strlen(pin) : 0;
  // Length checks come before any card access, so a PIN of the wrong length costs no try.
  if (length < minPinLen_) {
    Log(LogLevel::error, "PKCS15: CheckPin PIN wrong len");
    SetError<message::pinTooShort>("");
    setErr(err, errPinLength);
    return 0;
  }
  if (length > maxPinLen_) {
    Log(LogLevel::error, "PKCS15: CheckPin PIN too long");
    SetError<message::wrongPinLength>("");
    setErr(err, errPinLength);
    return 0;
  }
  const PKCS15_PKCS15OBJECT_CERT* cert = CertificateOrLog(certNr);
  if (cert == nullptr) {
    setErr(err, errNoKey);
    return 0;
  }
  if (!Connect(err)) {
    return 0;
  }
  const int result = VerifyPin(*cert, pin, err);
  // A failed check replaces any earlier kept PIN with an empty one.
  KeepPin(certNr, result != 0 ? pin : "", cert);
  CloseChannels();
  return result;
}

// Callers must connect first. The verify APDU is built by the auth object and may take at most
// pinApduCapacity bytes.
int ChipCardOsPkcs15::VerifyPin(const PKCS15_PKCS15OBJECT_CERT& cert, const char* pin, int* err) {
  Log(LogLevel::step, "PKCS15: CheckPin");
  setErr(err, 0);
  const PKCS15_PKCS15OBJECT_AUTHOBJ* authObject = AuthObjectOrLog(cert, err);
  if (authObject == nullptr) {
    return 0;
  }
  // PIN commands run on channel B, matching SendPinCommand.
  if (SelectApplication(1) == 0) {
    setErr(err, errCardData);
    return 0;
  }
  std::optional<Iso7816Apdu> command;
  if (pin != nullptr) {
    command = authObject->buildVerify(pin, pinApduCapacity);
  }
  if (!command) {
    Log(LogLevel::error, "PKCS15: build iso cmd failed");
    SetError<message::certificateNotFound>("");
    setErr(err, errCardData);
    return 0;
  }
  const int status = SendPinCommand(*command);
  if (status == statusOk) {
    Log(LogLevel::step, "PKCS15: CheckPin ret=1");
    interface_->SetPinVerified();
    return 1;
  }
  Log(LogLevel::error, "PKCS15: CheckPin ret=0 %04x", static_cast<unsigned>(status));
  EvaluatePinStatus(status, err);
  // The failed PIN is dropped so that no key operation presents it again.
  KeepPin(cert.certNr(), "", nullptr);
  return 0;
}

void ChipCardOsPkcs15::EvaluatePinStatus(int statusWord, int* err) {
  // Any refusal but a blocked PIN or one with tries left is a wrong PIN.
  static const Iso7816StatusTable table = Iso7816StatusTable::pinStatus().extendedBy(
      {{0x6985, 0xFFFF, errWrongPin, message::wrongPin, Iso7816StatusTable::Detail::none}},
      {0x0000, 0x0000, errWrongPin, message::wrongPin, Iso7816StatusTable::Detail::none});
  ReportRefusal(table, statusWord, err);
}

// Overwrites the command's CLA with chB_ and returns only the status word.
int ChipCardOsPkcs15::SendPinCommand(Iso7816Apdu& command) { return Exchange(command.setCla(chB_)).sw(); }

int ChipCardOsPkcs15::ChangePin(int certNr, const char* oldPin, const char* newPin, int* err) {
  Log(LogLevel::step, "PKCS15: ChangePin");
  setErr(err, 0);
  // A null PIN counts as length 0.
  const auto lengthFits = [this](const char* pin) {
    const std::size_t length = pin != nullptr ? std::strlen(pin) : 0;
    return length >= minPinLen_ && length <= maxPinLen_;
  };
  if (!lengthFits(newPin) || !lengthFits(oldPin)) {
    Log(LogLevel::error, "PKCS15: CheckPin PIN wrong len");
    SetError<message::wrongPinLength>("");
    setErr(err, errPinLength);
    return 0;
  }
  // Both lookups happen before connecting, so a bad certificate number never touches the card.
  const PKCS15_PKCS15OBJECT_CERT* cert = CertificateOrLog(certNr);
  if (cert == nullptr) {
    setErr(err, errNoKey);
    return 0;
  }
  const PKCS15_PKCS15OBJECT_AUTHOBJ* authObject = AuthObjectOrLog(*cert, err);
  if (authObject == nullptr) {
    return 0;
  }
  if (!Connect(err)) {
    return 0;
  }
  int status = 0;
  if (SelectApplication(1) == 0) {
    setErr(err, errCardData);
  } else {
    std::optional<Iso7816Apdu> command = authObject->buildChangeReferenceData(oldPin, newPin, pinApduCapacity);
    if (!command) {
      Log(LogLevel::error, "PKCS15: build iso cmd failed");
      SetError<message::certificateNotFound>("");
      setErr(err, errCardData);
    } else {
      status = SendPinCommand(*command);
      if (status == statusOk) {
        Log(LogLevel::step, "PKCS15: ChangePin ret=1");
        // The new PIN becomes the kept PIN, tied to this certificate's auth id.
        KeepPin(certNr, newPin, cert);
        CloseChannels();
        return 1;
      }
      EvaluatePinStatus(status, err);
    }
  }
  // A status of 0 here means the command was never sent.
  Log(LogLevel::error, "PKCS15: ChangePin ret=0 %04x", static_cast<unsigned>(status));
  CloseChannels();
  return 0;
}

int ChipCardOsPkcs15::UnblockPin(int /*certNr*/, const char* /*unblockCode*/, const char* /*newPin*/, int* err) {
  Log(LogLevel::error, "PKCS15: UnblockPin not supported");
  return NotSupported(err);
}

// Always fails with *length set to 0.
int ChipCardOsPkcs15::GetIssuerCert(const std::uint8_t* /*cert*/, int /*certLength*/, std::uint8_t* /*buffer*/,
                                    int* length) {
  if (length != nullptr) {
    *length = 0;
  }
  Log(LogLevel::error, "PKCS15: Get Issuer Cert ret=0");
  return 0;
}

// Connects, reads the certificate at the CDF path of certNr, checks that it decodes, and closes
// channels on every path.
int ChipCardOsPkcs15::GetCert(int certNr, std::uint8_t* buffer, int* length) {
  Log(LogLevel::step, "PKCS15: Get Cert %d", certNr);
  if (!Connect(nullptr)) {
    return 0;
  }
  int result = 0;
  const PKCS15_PKCS15OBJECT_CERT* cert = CertificateOrLog(certNr);
  int pathLength = 0;
  const std::uint8_t* path = cert != nullptr ? cert->pathBytes(&pathLength) : nullptr;
  if (cert != nullptr && path == nullptr) {
    Log(LogLevel::error, "PKCS15: Cert typeAttributes->ObjectValue->path not found");
    SetError<message::certificateNotFound>("");
  }
  if (path != nullptr && length != nullptr) {
    result = ReadCertificate(path, pathLength, buffer, length);
    if (result == 0) {
      Log(LogLevel::error, "PKCS15: Get Cert ret=%d", result);
    } else {
      char subject[256] = {};
      if (GetCertSubjectText(buffer, *length, subject) != 0) {
        // Control characters in the subject are escaped before the text reaches the log.
        Log(LogLevel::step, "PKCS15: Cert Issuer=%s", qel::escapeControlCharacters(subject).c_str());
        Log(LogLevel::error, "PKCS15: Get Cert ret=%d", result);
      } else {
        *length = 0;
        Log(LogLevel::step, "PKCS15: Get Cert invalid Certificate");
        SetError<message::invalidCertificateFormat>("");
      }
    }
  }
  CloseChannels();
  return result;
}

// Shares KeyOperation with SignHash; only the final card step differs.
int ChipCardOsPkcs15::RsaPrivateEncrypt(int certNr, const std::uint8_t* in, int inLength, const PaddingParams* params,
                                        std::uint8_t* out, int* outLength, int* err) {
  Log(LogLevel::step, "PKCS15: RsaPrivateEncrypt CertNr=%d", certNr);
  return KeyOperation(false, certNr, in, inLength, params, out, outLength, err);
}

int ChipCardOsPkcs15::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                               std::uint8_t* signature, int* signatureLength, int* err) {
  Log(LogLevel::step, "PKCS15: SignHash CertNr=%d", certNr);
  return KeyOperation(true, certNr, hash, hashLength, params, signature, signatureLength, err);
}

int ChipCardOsPkcs15::KeyOperation(bool sign, int certNr, const std::uint8_t* in, int inLength,
                                   const PaddingParams* params, std::uint8_t* out, int* outLength, int* err) {
  setErr(err, 0);
  // Capacity is taken before *outLength is zeroed, so every failure reports 0 bytes.
  const int capacity = outLength != nullptr ? std::max(*outLength, 0) : 0;
  if (outLength != nullptr) {
    *outLength = 0;
  }
  const PKCS15_PKCS15OBJECT_CERT* cert = CertificateOrLog(certNr);
  if (cert == nullptr) {
    setErr(err, errNoKey);
    return 0;
  }
  // The certificate is looked up first, so an unknown number reports errNoKey even when the
  // buffers are also bad.
  if (in == nullptr || inLength < 0 || outLength == nullptr) {
    setErr(err, errBadParameter);
    return 0;
  }
  if (!Connect(err)) {
    return 0;
  }
  int result = 0;
  std::array<char, pinBufferSize> pin{};
  int authIdLength = 0;
  const std::uint8_t* authId = cert->authId(&authIdLength);
  // The PIN kept by CheckPin or ChangePin is verified again here, because each operation opens its
  // own session.
  if (GetPin(certNr, pin.data(), static_cast<int>(pin.size())) == 0) {
    Log(LogLevel::error, "PKCS15: no PIN kept");
    setErr(err, errWrongPin);
  } else if (!sameBytes(authId, authIdLength, pinAuthId_)) {
    // The kept PIN belongs to another PIN object: presenting it would cost that one a try.
    Log(LogLevel::error, "PKCS15: PIN kept for another auth object");
    SetError<message::missingPkcs15Data>();
    setErr(err, errCardData);
  } else if (VerifyPin(*cert, pin.data(), err) != 0) {
    // The PIN is wiped as soon as it is verified; it is wiped again below for the paths that never
    // reach this.
    OPENSSL_cleanse(pin.data(), pin.size());
    *outLength = capacity;
    result = sign ? SignWithCardKey(*cert, in, inLength, params, out, outLength, err)
                  : EncryptWithCardKey(*cert, in, inLength, params, out, outLength, err);
    if (result == 0) {
      *outLength = 0;
    }
  }
  OPENSSL_cleanse(pin.data(), pin.size());
  CloseChannels();
  return result;
}

// Selects the path of the private key object bound to cert; prefix only labels the log lines.
int ChipCardOsPkcs15::SelectKeyPath(const PKCS15_PKCS15OBJECT_CERT& cert, const char* prefix, int* err) {
  int length = 0;
  const std::uint8_t* path = cert.keyObject() != nullptr ? cert.keyObject()->pathBytes(&length) : nullptr;
  if (path == nullptr) {
    Log(LogLevel::error, "%s path not found", prefix);
    SetError<message::missingPkcs15Data>();
    setErr(err, errCardData);
    return 0;
  }
  if (SelectPath(path, length) == 0) {
    Log(LogLevel::error, "%s can't select path", prefix);
    setErr(err, errKeyOperation);
    return 0;
  }
  return 1;
}

bool ChipCardOsPkcs15::InputFits(const char* prefix, int length, int most, int* err) {
  // Inclusive range: an empty input is refused as well.
  if (length >= 1 && length <= most) {
    return true;
  }
  Log(LogLevel::error, "%s input length %d does not fit", prefix, length);
  setErr(err, errBadParameter);
  return false;
}

bool ChipCardOsPkcs15::SetKey(const char* prefix, std::uint8_t cla, std::uint8_t templateTag,
                              const PKCS15_PKCS15OBJECT_CERT& cert, std::optional<std::uint8_t> algorithm, int* err) {
  const int keyRef = cert.keyRef();
  int status = 0;
  // A reference that does not fit in a byte leaves status at 0, which is then handled as a
  // refusal.
  if (keyRef < 0 || keyRef > 0xFF) {
    Log(LogLevel::error, "PKCS15: key reference %d is no byte", keyRef);
  } else {
    // MANAGE SECURITY ENVIRONMENT set for computing, carrying key reference tag 84 and optionally
    // mechanism tag 80. For example, keyRef 0x81 without an algorithm sends 84 01 81.
    Iso7816Apdu command = iso7816::manageSecurityEnvironment(iso7816::setForComputing, templateTag, {});
    command.append({0x84, 0x01, static_cast<std::uint8_t>(keyRef)});
    if (algorithm) {
      command.append({0x80, 0x01, *algorithm});
    }
    status = Exchange(command.setCla(cla)).sw();
  }
  if (status != statusOk) {
    Log(LogLevel::error, "%s MSE failed (%04x)", prefix, static_cast<unsigned>(status));
    Refused(status, err);
    return false;
  }
  return true;
}

bool ChipCardOsPkcs15::PsoComputed(const char* prefix, int status, bool moreDataToo, int* err) {
  // With moreDataToo, a status saying more data waits also counts as success.
  if (status == statusOk || (moreDataToo && status == statusMoreData)) {
    return true;
  }
  Log(LogLevel::error, "%s PSO failed (%04x)", prefix, static_cast<unsigned>(status));
  Refused(status, err);
  return false;
}

int ChipCardOsPkcs15::TakeAnswer(const char* prefix, const Iso7816Response& response, bool moreDataToo,
                                 std::uint8_t* out, int capacity, int* outLength, int* err) {
  if (!PsoComputed(prefix, response.sw(), moreDataToo, err)) {
    return 0;
  }
  // The status is checked before copying, and an answer larger than capacity fails with
  // errBufferTooSmall.
  if (!response.copyTo(out, capacity, outLength)) {
    Log(LogLevel::error, "%s answer does not fit", prefix);
    setErr(err, errBufferTooSmall);
    return 0;
  }
  setErr(err, 0);
  Log(LogLevel::step, "%s ret=1", prefix);
  return 1;
}

int ChipCardOsPkcs15::Refused(int status, int* err) {
  // Keeps the card's status word for later reporting; it always returns 0, so callers can return
  // its result.
  lastStatusWord_ = status;
  setErr(err, errKeyOperation);
  return 0;
}
