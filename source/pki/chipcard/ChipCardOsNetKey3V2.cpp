/*
 * Implements a driver for a NetKey card that works with EC keys only. It signs with MANAGE
 * SECURITY ENVIRONMENT followed by COMPUTE DIGITAL SIGNATURE, fetches random bytes in GET
 * CHALLENGE pieces, and reads or writes public keys as a public-key template in each certificate's
 * public-key file. Key generation runs KeyGenerate, which checks the parameter block and curve,
 * then GenerateEcKey, which builds the curve template through CurveTemplate, BuildEcParamsTemplate
 * and PutBignumTlv, ends the old key, sends GENERATE and turns the answer into DER. UpdatePubKey
 * then writes the template plus the point and hands the key to the interface. ReadEcPublicKey
 * reverses this with ReadBinaryAll and PublicKeyFromTemplate. Most card operations first record
 * currentCertNr_ and select the application.
 */
#include "pki/chipcard/ChipCardOsNetKey3V2.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "asn1/Mif.h"
#include "mivera/OpenSslPtr.h"
#include "pal/Text.h"
#include "pki/EcDsaSignConverter.h"
#include "pki/Iso7816Commands.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/PkiMessages.h"
#include "pki/QelPkiInterface.h"
#include "x509/OpenSslSupport.h"

namespace {

using namespace qel::pki;
using qel::mivera::OpenSslPtr;

// Largest data field of a short APDU; it bounds hashes, template items and written points.
constexpr int maxShortData = Iso7816Apdu::maxShortData;
// Bytes requested per READ BINARY; a shorter answer marks the end of the file.
constexpr int readPiece = 254;
// Bytes sent per UPDATE BINARY; a 289-byte file goes out as 255 then 34.
constexpr int writePiece = 255;
// Largest prime, in bytes, a template may carry; it caps the generator buffer at 65 bytes.
constexpr int maxFieldBytes = 32;
// Curve names from the parameter block are cut to this many characters before lookup.
constexpr std::size_t maxCurveText = 32;
// Item numbers read from the Mif parameter block in KeyGenerate: key type, then curve name.
constexpr std::uint16_t recordKeyType = 1;
constexpr std::uint16_t recordEcCurve = 3;

// The answer-to-reset that the single card-type entry below matches, paired with its factory.
constexpr std::uint8_t atrNetKey3V2[] = {0x3B, 0x9F, 0x96, 0x81, 0x31, 0xFE, 0x9D, 0x00, 0x64, 0x05, 0xA0, 0x03,
                                         0x04, 0x31, 0xC0, 0x73, 0xF7, 0x01, 0xD0, 0x00, 0x90, 0x00, 0x28};
constexpr TcosCardType netKey3V2Cards[] = {
    {"NetKey3 V2 Signature Card", CreateNetKey3V2Os, atrNetKey3V2},
};

// The curve OID of the public-key template: 04 00 7F 00 07 01 01 04 01.
constexpr std::uint8_t templateOid[] = {0x06, 0x09, 0x04, 0x00, 0x7F, 0x00, 0x07, 0x01, 0x01, 0x04, 0x01};

// One certificate slot: certificate file, public-key file and the key id put into the MSE
// template. A zero key id means SignHash refuses the slot, and a zero file id means
// ReadEcPublicKey finds no key.
struct MapEntry {
  std::uint8_t certFile[2];
  std::uint8_t pubKeyFile[2];
  std::uint8_t keyId;
};
// Eight slots; GenerateEcKey takes a slot's key id by its position here, and only the first two
// carry a key id and a public-key file.
constexpr MapEntry certMap[] = {
    {{0xC0, 0x00}, {0x45, 0x31}, 0x80}, {{0xC5, 0x00}, {0x45, 0x71}, 0x82}, {{0xC2, 0x00}, {0x00, 0x00}, 0x00},
    {{0xC2, 0x01}, {0x00, 0x00}, 0x00}, {{0x43, 0xB1}, {0x00, 0x00}, 0x00}, {{0x43, 0x71}, {0x00, 0x00}, 0x00},
    {{0xC2, 0x0E}, {0x00, 0x00}, 0x00}, {{0xC2, 0x08}, {0x00, 0x00}, 0x00},
};
// Only slot 1 is marked generatable, so KeyGenerate refuses every other certNr.
constexpr int generatable = 2;
constexpr int generationFlags[8] = {0, generatable, 0, 0, 0, 0, 0, 0};

// A known curve, recognised by its field length and the first four bytes of the base point's x
// coordinate.
struct Curve {
  int nid;
  int fieldLength;
  std::uint8_t baseX[4];  // the first bytes of the base point's x coordinate
};
// Ends with a zero-nid entry, which stops FindCurveByBasePoint's scan.
constexpr Curve curves[] = {
    {NID_X9_62_prime256v1, 32, {0x6B, 0x17, 0xD1, 0xF2}},
    {0, 0, {}},
};

// The point of an EC key, uncompressed.
std::vector<std::uint8_t> encodedPoint(const EVP_PKEY* key) {
  // Room for an uncompressed point (04, x, y) with fields of up to 66 bytes; a larger point or a
  // failed query gives an empty vector, which UpdatePubKey rejects.
  std::uint8_t point[2 * 66 + 1];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length) != 1) {
    ERR_clear_error();
    return {};
  }
  return {point, point + length};
}

// An EC public key on the named curve; null when the point is not on it.
OpenSslPtr<EVP_PKEY> ecPublicKey(int nid, const std::uint8_t* point, std::size_t length) {
  // OBJ_nid2sn gives the short name, such as prime256v1, which the provider accepts as the group
  // name.
  const char* name = OBJ_nid2sn(nid);
  // The copy gives OSSL_PARAM a pointer to data this function owns for the length of the call.
  std::vector<std::uint8_t> pointCopy(point, point + length);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(name), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pointCopy.data(), pointCopy.size()),
      OSSL_PARAM_construct_end(),
  };
  const OpenSslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // A null name, a missing context or a failed import all give null; the error queue is cleared so
  // that later OpenSSL checks see no stale entries.
  if (name == nullptr || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return OpenSslPtr<EVP_PKEY>(key);
}

// The curve of an EC key as a group object.
OpenSslPtr<EC_GROUP> groupOf(const EVP_PKEY* key) {
  // The group name is read back as text, turned into a NID and then into a fresh EC_GROUP; an
  // unknown name gives null.
  char name[80] = {};
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  OpenSslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(OBJ_txt2nid(name)));
  ERR_clear_error();
  return group;
}

}  // namespace

// The ATR is not consulted, because the card-type table has already matched it.
ChipCardOs* CreateNetKey3V2Os(const std::uint8_t* /*atr*/, int /*atrLength*/) { return new ChipCardOsNetKey3V2(); }

// The card types are a span over the single-entry table above.
const std::span<const TcosCardType> ChipCardOsNetKey3V2::cardTypes{netKey3V2Cards};

ChipCardOsNetKey3V2::ChipCardOsNetKey3V2() {
  Log(LogLevel::step, "NETKEY3V2: create os");
  SetName("NetKey3V2 Card");
  currentCertNr_ = 0;
  maxCertSize_ = 2048;
  minPinLen_ = 6;
  variant_ = cardVariant;
}

ChipCardOsNetKey3V2::~ChipCardOsNetKey3V2() { Log(LogLevel::step, "NETKEY3V2: free"); }

// Opening the card consists only of selecting the application.
int ChipCardOsNetKey3V2::OpenCard() { return SelectApplication(); }

// Only the key-type query is answered here; every other type goes to the NetKey driver.
bool ChipCardOsNetKey3V2::InfoValue(int type, int* value) {
  if (type == QelPkiInterface::infoKeyType) {
    *value = QelPkiInterface::keyTypeEc;
    return true;
  }
  return ChipCardOsNetKey::InfoValue(type, value);
}

// Registers each slot in table order under this card's application id; it never fails.
int ChipCardOsNetKey3V2::InitCertMap() {
  for (const MapEntry& e : certMap) {
    AddCertMapEntry(e.certFile, e.pubKeyFile, e.keyId, applicationId, sizeof applicationId);
  }
  return 1;
}

// This card offers no unblocking and no RSA, so each of these reports NotSupported.
int ChipCardOsNetKey3V2::UnblockPin(int /*certNr*/, const char* /*unblockCode*/, const char* /*newPin*/, int* err) {
  return NotSupported(err);
}

int ChipCardOsNetKey3V2::RsaPrivateEncrypt(int /*certNr*/, const std::uint8_t* /*in*/, int /*inLength*/,
                                           const PaddingParams* /*params*/, std::uint8_t* /*out*/, int* /*outLength*/,
                                           int* err) {
  return NotSupported(err);
}

int ChipCardOsNetKey3V2::RsaPrivateDecrypt(int /*certNr*/, const std::uint8_t* /*in*/, int /*inLength*/,
                                           const PaddingParams* /*params*/, std::uint8_t* /*out*/, int* /*outLength*/,
                                           int* err) {
  return NotSupported(err);
}

// ---- PIN

int ChipCardOsNetKey3V2::VerifyPin(int certNr, const char* pin, int* err) {
  // A failed application select is reported as errPinFailed, and no VERIFY is sent.
  Log(LogLevel::step, "NETKEY3V2: checkPin");
  if (SelectApplication() == 0) {
    setErr(err, errPinFailed);
    return 0;
  }
  return SendVerify("NETKEY3V2: checkPin", pinReference, certNr, pin, err, true);
}

// isNull is always 0 on this card; the base query runs only after the application is selected,
// otherwise the result is 0.
int ChipCardOsNetKey3V2::QueryPinState(int certNr, int* isNull, int* locked) {
  if (isNull != nullptr) {
    *isNull = 0;
  }
  currentCertNr_ = certNr;
  return SelectApplication() != 0 ? ChipCardOsNetKey::QueryPinState(certNr, isNull, locked) : 0;
}

// ---- Signing, random bytes

int ChipCardOsNetKey3V2::SignHash(int certNr, const std::uint8_t* hash, int hashLength, const PaddingParams* params,
                                  std::uint8_t* signature, int* signatureLength, int* err) {
  // err starts at 0, and every failure return below overwrites it or relies on the errKeyOperation
  // set at 213.
  setErr(err, 0);
  if (signatureLength == nullptr) {
    setErr(err, errBadParameter);
    return 0;
  }
  // Captured before anything else because *signatureLength is later overwritten with the result
  // size.
  const int capacity = *signatureLength;
  Log(LogLevel::step, "NETKEY3V2: SignHash CertNr=%d", certNr);
  const NetKeyCertMapEntry* entry = GetCertMapEntry(certNr);
  if (entry == nullptr) {
    return UnknownCertificate(err);
  }
  // Slots whose key id is zero have no private key.
  if (entry->keyId == 0) {
    Log(LogLevel::error, "NETKEY3V2: Error: wrong certNr");
    setErr(err, errNoKey);
    SetError<message::privateKeyNotFound>("");
    return 0;
  }
  // The hash must fit the data field of one short APDU.
  if (hash == nullptr || hashLength <= 0 || hashLength > maxShortData) {
    setErr(err, errPinLength);
    return 0;
  }
  currentCertNr_ = certNr;
  // The connection is held for the PIN check, MSE and signing, so they run as one sequence.
  const Connection connection(interface_);
  if (!ConnectedWithPin(connection, certNr, err)) {
    return 0;
  }
  // Preset, so every card failure from here on reports errKeyOperation unless it is replaced.
  setErr(err, errKeyOperation);
  // The control reference template 84 01 keyId selects the slot's key for the signature.
  const std::uint8_t crt[] = {0x84, 0x01, entry->keyId};
  if (!Succeeds(iso7816::manageSecurityEnvironment(iso7816::setForComputing, iso7816::signatureTemplate, crt))) {
    Log(LogLevel::error, "NETKEY3V2: SignHash MSE failed (%04x)", static_cast<unsigned>(GetLastStatusWord()));
    return 0;
  }
  // Le 0xFF asks for up to 255 bytes of raw r|s.
  const Iso7816Response response =
      Exchange(iso7816::computeDigitalSignature({hash, static_cast<std::size_t>(hashLength)}, 0xFF));
  // The answer with its status word must be shorter than the caller's buffer.
  if (!Accepted(response) || response.size() + 2 >= capacity || signature == nullptr) {
    *signatureLength = 0;
    // errBufferTooSmall is reported only for a successful answer; a refused command keeps
    // errKeyOperation.
    if (response.ok()) {
      setErr(err, errBufferTooSmall);
    }
    Log(LogLevel::error, "NETKEY3V2: SignHash ret=0 (%04x)", static_cast<unsigned>(response.sw()));
    return 0;
  }
  // The answer is r and s of equal length; a 64-byte answer gives 32-byte components, passed as
  // raw.size()/2.
  const std::span<const std::uint8_t> raw = response.data();
  EcDsaSignConverter converter(raw.data(), static_cast<unsigned>(raw.size()), false);
  unsigned written = 0;
  // Without params, or when they do not ask for DER, the converter writes raw r|s.
  const bool wantDer = params != nullptr && params->IsDerSignature();
  if (converter.getSignature(wantDer, signature, &written, static_cast<unsigned>(capacity),
                             static_cast<int>(raw.size() / 2)) != 1) {
    *signatureLength = 0;
    Log(LogLevel::error, "NETKEY3V2: EcDsaSignConverter getSignature failed");
    return 0;
  }
  *signatureLength = static_cast<int>(written);
  setErr(err, 0);
  Log(LogLevel::step, "NETKEY3V2: SignHash ret=1");
  return 1;
}

// The connection is checked before the arguments, so a missing card takes precedence over bad
// parameters.
int ChipCardOsNetKey3V2::GetRandom(std::uint8_t* buffer, int length, int* err) {
  const Connection connection(interface_);
  if (!connection) {
    return NoCardConnection(err);
  }
  if (buffer == nullptr || length <= 0) {
    setErr(err, errBadParameter);
    return 0;
  }
  // Pieces of at most randomPiece bytes: 300 bytes are fetched as 128, 128 and 44.
  for (int position = 0; position < length;) {
    const int piece = std::min(randomPiece, length - position);
    const Iso7816Response response = Exchange(iso7816::getChallenge(piece));
    const int status = response.sw();
    // A successful status with a short answer also counts as failure, so every piece is exactly as
    // long as requested.
    if (response.ok() && response.size() == piece) {
      std::copy_n(response.data().begin(), piece, buffer + position);
      position += piece;
      continue;
    }
    if (response.ok()) {
      Log(LogLevel::error, "NETKEY3V2: wrong receive len. expected=%u", static_cast<unsigned>(piece + 2));
    } else {
      Log(LogLevel::error, "NETKEY3V2: GetRandom failed with %02x %02x", static_cast<unsigned>(status >> 8),
          static_cast<unsigned>(status & 0xFF));
    }
    // Part of the bytes is no random number the caller could tell from the rest.
    OPENSSL_cleanse(buffer, static_cast<std::size_t>(length));
    setErr(err, errRandomIncomplete);
    return 0;
  }
  return 1;
}

// ---- Typed data

int ChipCardOsNetKey3V2::GetData(int type, int index, std::uint8_t* buffer, int* length, int* err) {
  // WithCard gets false only for certificates and true for all other types; the lambda dispatches
  // by type, and unknown types report NotSupported.
  return WithCard(index, type != QelPkiInterface::dataCertificate, err, [&] {
    switch (type) {
      case QelPkiInterface::dataCertificate:
        return GetCert(index, buffer, length);
      case QelPkiInterface::dataPublicKey:
        return ReadEcPublicKey(index, buffer, length);
      case dataUserData:
        return GetUserData(index, buffer, length);
      case dataChallenge:
        return GetChallenge(buffer, length);
      default:
        return NotSupported(err);
    }
  });
}

// Writes pass true to WithCard for both certificates and user data.
int ChipCardOsNetKey3V2::UpdateData(int type, int index, const std::uint8_t* data, int length, int* err) {
  return WithCard(index, true, err, [&] {
    switch (type) {
      case QelPkiInterface::dataCertificate:
        return UpdateCertificate(index, data, length, err);
      case dataUserData:
        return UpdateUserData(index, data, length, err);
      default:
        return NotSupported(err);
    }
  });
}

// ---- Public keys

int ChipCardOsNetKey3V2::ReadBinaryAll(std::uint8_t* buffer, int* length) {
  // *length holds the capacity on entry and is reset to 0, so a failure before any piece reports
  // nothing read.
  const int wanted = *length;
  *length = 0;
  for (int position = 0; position < wanted;) {
    // A 300-byte file with a capacity of 546 is read as 254, then 46 of the 254 asked, which stops
    // the loop at 300.
    int got = std::min(readPiece, wanted - position);
    const int asked = got;
    // If a later piece fails, *length keeps the bytes read so far, but the result is 0.
    if (ReadBinary(position, buffer + position, &got) == 0) {
      return 0;
    }
    position += got;
    *length = position;
    if (got < asked) {
      break;  // the end of the file
    }
  }
  return 1;
}

// The length must be 2×field+1 (65 for a 32-byte field), and the comparison skips the leading 04
// format byte.
int ChipCardOsNetKey3V2::FindCurveByBasePoint(const std::uint8_t* point, int length) {
  for (const Curve* c = curves; c->nid != 0; ++c) {
    if (length == 2 * c->fieldLength + 1 && point != nullptr && std::memcmp(point + 1, c->baseX, 4) == 0) {
      return c->nid;
    }
  }
  return 0;
}

std::vector<std::uint8_t> ChipCardOsNetKey3V2::PublicKeyFromTemplate(const std::uint8_t* data, int length) {
  // Anything not starting with 7F 49 is not a template.
  if (data == nullptr || length < 2 || data[0] != 0x7F || data[1] != 0x49) {
    return {};
  }
  const std::uint8_t* basePoint = nullptr;
  int basePointLength = 0;
  const std::uint8_t* point = nullptr;
  int pointLength = 0;
  // Items of one-byte tag and one-byte length; the template's own length 82 HH LL reads
  // as an item 82 01 LL.
  for (int at = 2; at + 2 <= length;) {
    const std::uint8_t tag = data[at];
    const int size = data[at + 1];
    // An item that would run past the data ends the scan; the items already found still count.
    if (at + 2 + size > length) {
      break;
    }
    const std::uint8_t* value = data + at + 2;
    // Only the base point (84) and the public point (86) are kept; the other tags named are
    // stepped over, and any other tag stops the scan.
    if (tag == 0x84) {
      basePoint = value;
      basePointLength = size;
    } else if (tag == 0x86) {
      point = value;
      pointLength = size;
    } else if (tag != 0x06 && tag != 0x81 && tag != 0x82 && tag != 0x83 && tag != 0x85 && tag != 0x87) {
      break;
    }
    at += 2 + size;
  }
  if (basePoint == nullptr || point == nullptr) {
    return {};
  }
  // The curve is chosen by its base point, not by the OID item.
  const int nid = FindCurveByBasePoint(basePoint, basePointLength);
  if (nid == 0) {
    return {};
  }
  // A point that OpenSSL will not import on that curve gives an empty result.
  const OpenSslPtr<EVP_PKEY> key = ecPublicKey(nid, point, static_cast<std::size_t>(pointLength));
  if (!key) {
    return {};
  }
  const std::string der = qel::x509::toDer<EVP_PKEY>(key.get(), i2d_PUBKEY);
  ERR_clear_error();
  return {der.begin(), der.end()};
}

// Every failure returns 0 with *length left at 0.
int ChipCardOsNetKey3V2::ReadEcPublicKey(int certNr, std::uint8_t* buffer, int* length) {
  if (length == nullptr) {
    return 0;
  }
  const int capacity = *length;
  *length = 0;
  currentCertNr_ = certNr;
  const NetKeyCertMapEntry* entry = GetCertMapEntry(certNr);
  // Slots without a public-key file have nothing to read.
  if (entry == nullptr || (entry->pubKeyFile[0] == 0 && entry->pubKeyFile[1] == 0)) {
    return 0;
  }
  if (SelectApplication() == 0 || SelectFileById(entry->pubKeyFile.data(), 2) == 0) {
    return 0;
  }
  // At most publicKeyFileSize bytes are read; `read` becomes the number actually read, which
  // bounds the parse.
  std::vector<std::uint8_t> file(publicKeyFileSize);
  int read = publicKeyFileSize;
  if (ReadBinaryAll(file.data(), &read) == 0) {
    return 0;
  }
  const std::vector<std::uint8_t> der = PublicKeyFromTemplate(file.data(), read);
  // The DER copy must fit the caller's capacity captured at entry.
  if (der.empty() || static_cast<int>(der.size()) > capacity || buffer == nullptr) {
    return 0;
  }
  std::memcpy(buffer, der.data(), der.size());
  *length = static_cast<int>(der.size());
  return 1;
}

int ChipCardOsNetKey3V2::PutBignumTlv(std::uint8_t tag, const BIGNUM* number, std::vector<std::uint8_t>& out) {
  const int size = BN_num_bytes(number);
  // Numbers longer than maxShortData-2 bytes are refused, so the item with its tag and length
  // stays within a short data field.
  if (size > maxShortData - 2) {
    return 0;
  }
  out.push_back(tag);
  out.push_back(static_cast<std::uint8_t>(size));
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(size));
  // BN_bn2bin writes the minimal big-endian form into the space just reserved; a zero number gives
  // tag 00.
  BN_bn2bin(number, out.data() + at);
  return size + 2;
}

int ChipCardOsNetKey3V2::BuildEcParamsTemplate(const EC_GROUP* group, std::vector<std::uint8_t>& out) {
  const OpenSslPtr<BN_CTX> ctx(BN_CTX_new());
  const OpenSslPtr<BIGNUM> p(BN_new());
  const OpenSslPtr<BIGNUM> a(BN_new());
  const OpenSslPtr<BIGNUM> b(BN_new());
  // A prime over 32 bytes is refused, so the generator buffer at 434 always suffices.
  if (group == nullptr || !ctx || !p || !a || !b || EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx.get()) != 1 ||
      BN_num_bytes(p.get()) > maxFieldBytes) {
    ERR_clear_error();
    return 0;
  }
  std::uint8_t generator[2 * maxFieldBytes + 1];
  const std::size_t generatorLength = EC_POINT_point2oct(group, EC_GROUP_get0_generator(group),
                                                         POINT_CONVERSION_UNCOMPRESSED, generator, sizeof generator,
                                                         ctx.get());
  if (generatorLength == 0) {
    ERR_clear_error();
    return 0;
  }
  // The length is written as 82 00 LL with LL filled in at 452; for P-256 the body is 11+4×34+67+3
  // = 217 bytes.
  out = {0x7F, 0x49, 0x82, 0x00, 0x00};
  out.insert(out.end(), std::begin(templateOid), std::end(templateOid));
  PutBignumTlv(0x81, p.get(), out);
  PutBignumTlv(0x82, a.get(), out);
  PutBignumTlv(0x83, b.get(), out);
  out.push_back(0x84);
  out.push_back(static_cast<std::uint8_t>(generatorLength));
  out.insert(out.end(), generator, generator + generatorLength);
  PutBignumTlv(0x85, EC_GROUP_get0_order(group), out);
  PutBignumTlv(0x87, EC_GROUP_get0_cofactor(group), out);
  // Only the low byte is set; UpdatePubKey rewrites both length bytes after appending the point.
  out[4] = static_cast<std::uint8_t>(out.size() - 5);
  return static_cast<int>(out.size());
}

std::vector<std::uint8_t> ChipCardOsNetKey3V2::CurveTemplate(int nid) {
  // A fresh group built from the NID; an unknown NID or an oversized prime leaves the vector
  // empty.
  const OpenSslPtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(nid));
  ERR_clear_error();
  std::vector<std::uint8_t> out;
  if (!group || BuildEcParamsTemplate(group.get(), out) == 0) {
    out.clear();
  }
  return out;
}

int ChipCardOsNetKey3V2::UpdatePubKey(int certNr, const std::uint8_t* der, int length, int keep) {
  Log(LogLevel::subStep, "NETKEY3V2: Update PubKey %d", certNr);
  const NetKeyCertMapEntry* entry = GetCertMapEntry(certNr);
  if (entry == nullptr) {
    return 0;
  }
  currentCertNr_ = certNr;
  // The public-key file is selected before the DER is parsed, so the later UPDATE BINARY commands
  // go to it.
  if (SelectApplication() == 0 || SelectFileById(entry->pubKeyFile.data(), 2) == 0 || der == nullptr || length <= 0) {
    return 0;
  }
  const unsigned char* p = der;
  const OpenSslPtr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, length));
  ERR_clear_error();
  // Only EC keys can be written; the DER is parsed from the start of the buffer.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return 0;
  }
  const OpenSslPtr<EC_GROUP> group = groupOf(key.get());
  const std::vector<std::uint8_t> point = encodedPoint(key.get());
  std::vector<std::uint8_t> file;
  // The point must fit a one-byte length, and the group must be one BuildEcParamsTemplate accepts.
  if (!group || point.empty() || point.size() > maxShortData || BuildEcParamsTemplate(group.get(), file) == 0) {
    return 0;
  }
  file.push_back(0x86);
  file.push_back(static_cast<std::uint8_t>(point.size()));
  file.insert(file.end(), point.begin(), point.end());
  // For P-256 the file is 289 bytes, so rest is 284, written into bytes 3 and 4 as 01 1C;
  // PublicKeyFromTemplate then reads this as an item 82 01 and skips one byte.
  const int rest = static_cast<int>(file.size()) - 5;
  file[3] = static_cast<std::uint8_t>(rest >> 8);
  file[4] = static_cast<std::uint8_t>(rest);
  // Pieces of writePiece bytes at increasing offsets; a failed piece stops the write and leaves
  // the earlier pieces on the card.
  for (std::size_t at = 0; at < file.size(); at += writePiece) {
    const int piece = static_cast<int>(std::min<std::size_t>(writePiece, file.size() - at));
    if (UpdateBinary(static_cast<int>(at), file.data() + at, piece) == 0) {
      return 0;
    }
  }
  Log(LogLevel::subStep, "NETKEY3V2: Update PubKey ok");
  // With keep set, the key object is handed to the interface as the generated key.
  if (keep != 0) {
    interface_->KeepGeneratedKey(key.get());
  }
  return 1;
}

// ---- Key generation

void ChipCardOsNetKey3V2::LogBytes(const char* what, const std::uint8_t* bytes, int length) {
  // Each line shows the offset in hex and up to 16 bytes.
  constexpr int perLine = 16;
  for (int at = 0; at < length; at += perLine) {
    const auto count = static_cast<std::size_t>(std::min(perLine, length - at));
    Log(LogLevel::traffic, "%s %03x: %s", what, static_cast<unsigned>(at), qel::bytesToHex(bytes + at, count, ' ').c_str());
  }
}

int ChipCardOsNetKey3V2::terminateKey(std::uint8_t keyId) {
  // The template B6 03 84 01 keyId names the key the command applies to.
  const std::uint8_t crt[] = {0xB6, 0x03, 0x84, 0x01, keyId};
  const int status = Exchange(Iso7816Apdu(0x00, 0xE6, 0x21, 0x00).append(crt)).sw();
  Log(LogLevel::step, "NETKEY3V2: terminateKey ret=%04x", static_cast<unsigned>(status));
  // Returns 1 only on the OK status word.
  return status == Iso7816Response::statusOk;
}

int ChipCardOsNetKey3V2::GenerateEcKey(int nid, int certNr) {
  // certNr indexes certMap directly, so it must lie inside the table.
  if (certNr < 0 || certNr >= static_cast<int>(std::size(certMap))) {
    return 0;
  }
  const std::uint8_t k = certMap[certNr].keyId;
  // The curve's template first: the old key is ended only when its successor can be asked for.
  const std::vector<std::uint8_t> parameters = CurveTemplate(nid);
  if (parameters.empty()) {
    return 0;
  }
  terminateKey(k);
  // GENERATE ASYMMETRIC KEY PAIR: the key's control reference template, then the curve.
  Iso7816Apdu generate = Iso7816Apdu(0x00, 0x47, 0x82, 0x00).append({0xB6, 0x03, 0x84, 0x01, k}).append(parameters);
  LogBytes("NETKEY3V2: GENERATE data", generate.data().data(), static_cast<int>(generate.data().size()));
  // Le 0xFF asks for up to 255 bytes of public key.
  const Iso7816Response response = Exchange(generate.expect(0xFF));
  if (!Accepted(response)) {
    Log(LogLevel::error, "NETKEY3V2: GenerateEcKey ret=0 (%04x)", static_cast<unsigned>(response.sw()));
    return 0;
  }
  // The answer plus its status word must not exceed publicKeyFileSize.
  if (response.size() + 2 > publicKeyFileSize) {
    return 0;
  }
  const std::uint8_t* answer = response.data().data();
  const int length = response.size();
  LogBytes("NETKEY3V2: GENERATE answer", answer, length);
  // The answer is the public key as a SubjectPublicKeyInfo or as a public-key template.
  std::vector<std::uint8_t> der = PublicKeyFromTemplate(answer, length);
  if (der.empty()) {
    const unsigned char* p = answer;
    const OpenSslPtr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &p, length));
    ERR_clear_error();
    // The DER form must span the whole answer exactly and hold an EC key; otherwise the answer is
    // rejected.
    if (!key || p != answer + length || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
      Log(LogLevel::error, "NETKEY3V2: GenerateEcKey answer is no public key");
      return 0;
    }
    der.assign(answer, answer + length);
  }
  // keep=1, so the new key is both stored on the card and kept in the interface.
  return UpdatePubKey(certNr, der.data(), static_cast<int>(der.size()), 1);
}

int ChipCardOsNetKey3V2::KeyGenerate(int certNr, const std::uint8_t* block, int blockLength, int /*reserved*/,
                                     int* err) {
  Log(LogLevel::step, "NETKEY3V2: KeyGenerate CertNr=%d", certNr);
  // Preset, so every early return before the curve check reports errBadParameter.
  setErr(err, errBadParameter);
  if (certNr < 0 || certNr >= 8 || generationFlags[certNr] != generatable || block == nullptr || blockLength <= 0) {
    return 0;
  }
  const Mif parameters(block, static_cast<std::uint32_t>(blockLength));
  std::int32_t type = 0;
  // A missing item leaves type at 0, which is rejected like any non-EC type.
  parameters.TryGetInt(recordKeyType, &type);
  if (type != QelPkiInterface::keyTypeEc) {
    Log(LogLevel::error, "NETKEY3V2: KeyGenerate invalid key type %d", type);
    return 0;
  }
  std::string curve;
  parameters.TryGetStr(recordEcCurve, curve);
  curve.resize(std::min(curve.size(), maxCurveText));
  // The curve name may be a short name, long name or OID text, since OBJ_txt2nid accepts all of
  // these.
  const int nid = OBJ_txt2nid(curve.c_str());
  ERR_clear_error();
  if (nid == NID_undef) {
    Log(LogLevel::error, "NETKEY3V2: KeyGenerate EC group not found %s", qel::escapeControlCharacters(curve).c_str());
    return 0;
  }
  // The template is built here once as a check, so an unusable curve fails before any card command
  // is sent.
  if (CurveTemplate(nid).empty()) {
    Log(LogLevel::error, "NETKEY3V2: KeyGenerate EC group %s does not fit the card's template",
        qel::escapeControlCharacters(curve).c_str());
    return 0;
  }
  setErr(err, 0);
  currentCertNr_ = certNr;
  if (interface_ == nullptr) {
    return 0;
  }
  // Any previously kept generated key is released before connecting, so a failure below leaves
  // none behind from an earlier run.
  interface_->FreeGeneratedKey();
  const Connection connection(interface_);
  if (!ConnectedWithPin(connection, certNr, err)) {
    return 0;
  }
  // Failures in ending the key, generating it or writing the public-key file all report
  // errKeyOperation.
  if (GenerateEcKey(nid, certNr) == 0) {
    setErr(err, errKeyOperation);
    return 0;
  }
  return 1;
}
