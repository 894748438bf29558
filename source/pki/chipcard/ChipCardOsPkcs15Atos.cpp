#include "pki/chipcard/ChipCardOsPkcs15Atos.h"

#include <cstring>

#include "pki/EcDsaSignConverter.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiInterface.h"

namespace {

using namespace qel::pki;

constexpr unsigned variant44 = 3;
constexpr int blockSize = 256;
constexpr std::uint8_t recordStructure = 0x05;

}  // namespace

int ChipCardOsPkcs15Atos::SelectFileById(const std::uint8_t* id) {
  StartCommand(chA_, {0xA4, 0x00, 0x00, 0x02, id[0], id[1], 0xFF});
  const int status = SendIsoCmd(logLimit);
  recordFile_ = 0;
  if (status != statusOk) {
    return 0;
  }
  int length = 0;
  const std::uint8_t* fci = ResponseData(&length);
  if (length <= 4 || fci[0] != 0x6F) {
    return 1;
  }
  // The FCI's TLVs, one-byte lengths or 81 and the length.
  for (int offset = fci[1] == 0x81 ? 3 : 2; offset + 4 < length;) {
    const int tag = fci[offset];
    int valueLength = fci[offset + 1];
    int value = offset + 2;
    if (valueLength == 0x81) {
      valueLength = fci[offset + 2];
      value = offset + 3;
    }
    if (tag == 0x82) {
      if (valueLength == 6 && value < length) {
        recordFile_ = fci[value] == recordStructure ? 1 : 0;
      }
      break;
    }
    offset = value + valueLength;
  }
  return 1;
}

int ChipCardOsPkcs15Atos::ReadFile(std::uint8_t* buffer, int offset, int len, int* got) {
  return recordFile_ != 0 ? ReadRecords(buffer, offset, len, got) : ReadBinary(buffer, offset, len, got);
}

int ChipCardOsPkcs15Atos::rsaPrivateEncrypt(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in,
                                            int inLength, const PaddingParams* params, std::uint8_t* out,
                                            int* outLength, int* err) {
  if (variant_ == variant44) {
    return SignBlock(cert, in, inLength, out, outLength, err);
  }
  return SignRsa(cert, in, inLength, params, out, outLength, err);
}

int ChipCardOsPkcs15Atos::signHash(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* hash, int hashLength,
                                   const PaddingParams* params, std::uint8_t* signature, int* signatureLength,
                                   int* err) {
  if (variant_ == variant44) {
    return SignBlock(cert, hash, hashLength, signature, signatureLength, err);
  }
  if (cert.keyObject() != nullptr && cert.keyObject()->keyType() == PKCS15_PKCS15OBJECT_PRIVKEY::keyTypeEc) {
    return SignEc(cert, hash, hashLength, params, signature, signatureLength, err);
  }
  return SignRsa(cert, hash, hashLength, params, signature, signatureLength, err);
}

int ChipCardOsPkcs15Atos::SendExtendedSignature(const std::uint8_t* in, int inLength) {
  StartCommand(0x00, {0x2A, 0x9E, 0x9A, 0x00, static_cast<std::uint8_t>(inLength >> 8),
                      static_cast<std::uint8_t>(inLength)});
  PutBytes(in, inLength);
  Append({0x02, 0x00});
  return SendIsoCmd(logLimit);
}

// The 4.4 card deciphers a PKCS#1 type-1 block with the key: 00 01 FF..FF 00 in.
int ChipCardOsPkcs15Atos::SignBlock(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in, int inLength,
                                    std::uint8_t* out, int* outLength, int* err) {
  setErr(err, 0);
  const int capacity = *outLength;
  *outLength = 0;
  if (inLength > maxBlockInput) {
    Log(1, "PKCS15: RsaPrivateEncrypt input too long (%d)", inLength);
    setErr(err, errBadParameter);
    return 0;
  }
  if (SelectKeyPath(cert, "PKCS15: RsaPrivateEncrypt", err) == 0) {
    return 0;
  }
  StartCommand(0x00, {0x22, 0x41, 0xB8, 0x03, 0x84, 0x01});
  PutByte(cert.keyRef());
  int status = SendIsoCmd(logLimit);
  if (status != statusOk) {
    Log(1, "PKCS15: RsaPrivateEncrypt MSE failed (%04x)", static_cast<unsigned>(status));
    return Refused(status, err);
  }
  std::uint8_t block[blockSize];
  block[0] = 0x00;
  block[1] = 0x01;
  const int padding = blockSize - 3 - inLength;
  std::memset(block + 2, 0xFF, static_cast<std::size_t>(padding));
  block[2 + padding] = 0x00;
  std::memcpy(block + 3 + padding, in, static_cast<std::size_t>(inLength));
  StartCommand(0x00, {0x2A, 0x80, 0x86, 0x00, 0x01, 0x01, 0x00});
  PutBytes(block, blockSize);
  Append({0x01, 0x00});
  status = SendIsoCmd(logLimit);
  if (!Computed(status)) {
    Log(1, "PKCS15: RsaPrivateEncrypt PSO failed (%04x)", static_cast<unsigned>(status));
    return Refused(status, err);
  }
  if (!CopyResponse(out, capacity, outLength)) {
    Log(1, "PKCS15: RsaPrivateEncrypt answer does not fit");
    setErr(err, errBufferTooSmall);
    return 0;
  }
  Log(6, "PKCS15: RsaPrivateEncrypt ret=1");
  return 1;
}

int ChipCardOsPkcs15Atos::SignRsa(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in, int inLength,
                                  const PaddingParams* params, std::uint8_t* out, int* outLength, int* err) {
  setErr(err, errKeyOperation);
  const int capacity = *outLength;
  *outLength = 0;
  if (inLength > maxExtendedInput) {
    Log(1, "PKCS15: rsaPrivateEncrypt input too long (%d)", inLength);
    setErr(err, errBadParameter);
    return 0;
  }
  // The parameters are checked before the card is addressed.
  std::uint8_t algorithm = 0x10;
  if (params != nullptr && params->IsPss()) {
    if (interface_ == nullptr ||
        interface_->CheckHashLength(static_cast<unsigned>(inLength), params->GetDigest()) == 0) {
      setErr(err, errBadParameter);
      return 0;
    }
    switch (params->GetHashId()) {
      case PaddingParams::sha1:
        algorithm = 0x31;
        break;
      case PaddingParams::sha256:
        algorithm = 0x33;
        break;
      case PaddingParams::sha384:
        algorithm = 0x34;
        break;
      case PaddingParams::sha512:
        algorithm = 0x35;
        break;
      default:
        Log(1, "PKCS15: rsaPrivateEncrypt invalid hash algo (%d)", params->GetHashId());
        setErr(err, errBadParameter);
        return 0;
    }
  }
  if (SelectKeyPath(cert, "PKCS15: rsaPrivateEncrypt", err) == 0) {
    return 0;
  }
  StartCommand(0x00, {0x22, 0x41, 0xB6, 0x06, 0x84, 0x01});
  PutByte(cert.keyRef());
  Append({0x80, 0x01, algorithm});
  int status = SendIsoCmd(logLimit);
  if (status != statusOk) {
    Log(1, "PKCS15: rsaPrivateEncrypt MSE failed (%04x)", static_cast<unsigned>(status));
    return Refused(status, err);
  }
  status = SendExtendedSignature(in, inLength);
  if (!Computed(status)) {
    Log(1, "PKCS15: rsaPrivateEncrypt PSO failed (%04x)", static_cast<unsigned>(status));
    return Refused(status, err);
  }
  if (!CopyResponse(out, capacity, outLength)) {
    Log(1, "PKCS15: rsaPrivateEncrypt answer does not fit");
    setErr(err, errBufferTooSmall);
    return 0;
  }
  setErr(err, 0);
  Log(6, "PKCS15: rsaPrivateEncrypt ret=1");
  return 1;
}

int ChipCardOsPkcs15Atos::SignEc(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* hash, int hashLength,
                                 const PaddingParams* params, std::uint8_t* signature, int* signatureLength,
                                 int* err) {
  setErr(err, errKeyOperation);
  const int capacity = *signatureLength;
  *signatureLength = 0;
  if (hashLength > maxExtendedInput) {
    Log(1, "PKCS15: signHashATOS input too long (%d)", hashLength);
    setErr(err, errBadParameter);
    return 0;
  }
  if (SelectKeyPath(cert, "PKCS15: signHashATOS", err) == 0) {
    return 0;
  }
  StartCommand(0x00, {0x22, 0x41, 0xB6, 0x03, 0x84, 0x01});
  PutByte(cert.keyRef());
  int status = SendIsoCmd(logLimit);
  if (status != statusOk) {
    Log(1, "PKCS15: signHashATOS MSE failed (%04x)", static_cast<unsigned>(status));
    return Refused(status, err);
  }
  status = SendExtendedSignature(hash, hashLength);
  if (!Computed(status)) {
    Log(1, "PKCS15: signHashATOS PSO failed (%04x)", static_cast<unsigned>(status));
    return Refused(status, err);
  }
  int rawLength = 0;
  const std::uint8_t* raw = ResponseData(&rawLength);
  EcDsaSignConverter converter(raw, static_cast<unsigned>(rawLength), false);
  unsigned length = 0;
  const bool der = params != nullptr && params->IsDerSignature();
  if (signature == nullptr ||
      converter.getSignature(der, signature, &length, static_cast<unsigned>(capacity), rawLength / 2) == 0) {
    Log(1, "PKCS15: signHashATOS signature does not convert");
    return 0;
  }
  *signatureLength = static_cast<int>(length);
  setErr(err, 0);
  Log(6, "PKCS15: signHashATOS ret=1");
  return 1;
}
