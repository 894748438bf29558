/*
 * Reads files and runs the private-key operations for this card family on top of the PKCS#15
 * driver. SelectFileById reads the FCI to note whether the file is record-structured, and ReadFile
 * then reads records or binary to match. Key operations branch by variant and key type: variant 3
 * deciphers a PKCS#1 type-1 block, EC keys get a converted signature, and other keys sign with an
 * algorithm byte taken from the PSS hash. Each operation selects the key path, sets the key with
 * MSE, then sends PSO and takes the answer.
 */
#include "pki/chipcard/ChipCardOsPkcs15Atos.h"

#include <cstring>

#include "pki/EcDsaSignConverter.h"
#include "pki/Iso7816Commands.h"
#include "pki/PaddingParams.h"
#include "pki/PkiErrors.h"
#include "pki/QelPkiInterface.h"

namespace {

using namespace qel::pki;

// The card-table variant whose operations both go through SignBlock.
constexpr unsigned variant44 = 3;
// The first value byte of the file descriptor (tag 82) that marks a record-structured file.
constexpr std::uint8_t recordStructure = 0x05;
// The Ne of the extended-length signature command.
constexpr int extendedSignatureNe = 512;

}  // namespace

int ChipCardOsPkcs15Atos::SelectFileById(const std::uint8_t* id) {
  // With its FCI, which tells a record-structured file.
  const Iso7816Response response =
      Exchange(iso7816::select(iso7816::byFileId, iso7816::returnFci, {id, 2}, 0xFF).setCla(chA_));
  // Reset before the status is checked, so a failed select, or an FCI without a usable descriptor,
  // leaves the file read as binary.
  recordFile_ = 0;
  if (!response.ok()) {
    return 0;
  }
  const int length = response.size();
  const std::span<const std::uint8_t> fci = response.data();
  // An answer of four bytes or less, or one not opening with 6F, still counts as a selected file,
  // read as binary.
  if (length <= 4 || fci[0] != 0x6F) {
    return 1;
  }
  // The FCI's TLVs, one-byte lengths or 81 and the length.
  for (int offset = fci[1] == 0x81 ? 3 : 2; offset + 4 < length;) {
    // Example: the FCI 6F 0F 82 06 05 ... starts at offset 2 and finds tag 82 with length 6, so
    // value is 4 and fci[4] = 05 makes a record file. A TLV in the last four bytes is never looked
    // at.
    const int tag = fci[offset];
    int valueLength = fci[offset + 1];
    int value = offset + 2;
    if (valueLength == 0x81) {
      valueLength = fci[offset + 2];
      value = offset + 3;
    }
    if (tag == 0x82) {
      // Only a six-byte descriptor is read; any other length ends the search with the file read as
      // binary.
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
  // For a record file the offset goes into ReadRecords' unused parameter, so records are always
  // read from the first one.
  return recordFile_ != 0 ? ReadRecords(buffer, offset, len, got) : ReadBinary(buffer, offset, len, got);
}

int ChipCardOsPkcs15Atos::EncryptWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in, int inLength,
                                             const PaddingParams* params, std::uint8_t* out, int* outLength, int* err) {
  // Variant 3 takes the block path whatever the key type or params.
  if (variant_ == variant44) {
    return SignBlock(cert, in, inLength, out, outLength, err);
  }
  return SignRsa(cert, in, inLength, params, out, outLength, err);
}

int ChipCardOsPkcs15Atos::SignWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* hash,
                                          int hashLength, const PaddingParams* params, std::uint8_t* signature,
                                          int* signatureLength, int* err) {
  if (variant_ == variant44) {
    return SignBlock(cert, hash, hashLength, signature, signatureLength, err);
  }
  // A certificate without a key object goes to the RSA path.
  if (cert.keyObject() != nullptr && cert.keyObject()->keyType() == PKCS15_PKCS15OBJECT_PRIVKEY::keyTypeEc) {
    return SignEc(cert, hash, hashLength, params, signature, signatureLength, err);
  }
  return SignRsa(cert, hash, hashLength, params, signature, signatureLength, err);
}

Iso7816Response ChipCardOsPkcs15Atos::SendExtendedSignature(const std::uint8_t* in, int inLength) {
  return Exchange(
      iso7816::computeDigitalSignature({in, static_cast<std::size_t>(inLength)}, extendedSignatureNe).extended());
}

// The 4.4 card deciphers a PKCS#1 type-1 block with the key: 00 01 FF..FF 00 in.
int ChipCardOsPkcs15Atos::SignBlock(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in, int inLength,
                                    std::uint8_t* out, int* outLength, int* err) {
  setErr(err, 0);
  const int capacity = *outLength;
  *outLength = 0;
  // The block is built before the card is addressed; a negative length counts as 0, and an input
  // leaving no room for the padding within maxShortNe gives no command.
  const std::optional<Iso7816Apdu> sign =
      Pkcs1Type1Decipher({in, static_cast<std::size_t>(std::max(inLength, 0))}, Iso7816Apdu::maxShortNe);
  if (!sign) {
    Log(LogLevel::error, "PKCS15: RsaPrivateEncrypt input too long (%d)", inLength);
    setErr(err, errBadParameter);
    return 0;
  }
  if (SelectKeyPath(cert, "PKCS15: RsaPrivateEncrypt", err) == 0) {
    return 0;
  }
  if (!SetKey("PKCS15: RsaPrivateEncrypt", 0x00, iso7816::confidentialityTemplate, cert, std::nullopt, err)) {
    return 0;
  }
  // With moreDataToo, an answer with status 61 00 also counts as computed.
  return TakeAnswer("PKCS15: RsaPrivateEncrypt", Exchange(*sign), true, out, capacity, outLength, err);
}

int ChipCardOsPkcs15Atos::SignRsa(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in, int inLength,
                                  const PaddingParams* params, std::uint8_t* out, int* outLength, int* err) {
  // err starts as errKeyOperation, so a failure that sets no err of its own reports that;
  // TakeAnswer clears it on success.
  setErr(err, errKeyOperation);
  const int capacity = *outLength;
  *outLength = 0;
  if (!InputFits("PKCS15: rsaPrivateEncrypt", inLength, maxExtendedInput, err)) {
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
        Log(LogLevel::error, "PKCS15: rsaPrivateEncrypt invalid hash algo (%d)", params->GetHashId());
        setErr(err, errBadParameter);
        return 0;
    }
  }
  if (SelectKeyPath(cert, "PKCS15: rsaPrivateEncrypt", err) == 0) {
    return 0;
  }
  if (!SetKey("PKCS15: rsaPrivateEncrypt", 0x00, iso7816::signatureTemplate, cert, algorithm, err)) {
    return 0;
  }
  return TakeAnswer("PKCS15: rsaPrivateEncrypt", SendExtendedSignature(in, inLength), true, out, capacity, outLength,
                    err);
}

int ChipCardOsPkcs15Atos::SignEc(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* hash, int hashLength,
                                 const PaddingParams* params, std::uint8_t* signature, int* signatureLength,
                                 int* err) {
  setErr(err, errKeyOperation);
  const int capacity = *signatureLength;
  *signatureLength = 0;
  if (!InputFits("PKCS15: signHashATOS", hashLength, maxExtendedInput, err)) {
    return 0;
  }
  if (SelectKeyPath(cert, "PKCS15: signHashATOS", err) == 0) {
    return 0;
  }
  if (!SetKey("PKCS15: signHashATOS", 0x00, iso7816::signatureTemplate, cert, std::nullopt, err)) {
    return 0;
  }
  const Iso7816Response response = SendExtendedSignature(hash, hashLength);
  if (!PsoComputed("PKCS15: signHashATOS", response.sw(), true, err)) {
    return 0;
  }
  const int rawLength = response.size();
  // rawLength / 2 is given as the size of each half of the card's answer: a 64-byte answer gives
  // 32.
  EcDsaSignConverter converter(response.data().data(), static_cast<unsigned>(rawLength), false);
  unsigned length = 0;
  const bool der = params != nullptr && params->IsDerSignature();
  // A null signature or a failed conversion leaves err at errKeyOperation and *signatureLength at
  // 0.
  if (signature == nullptr ||
      converter.getSignature(der, signature, &length, static_cast<unsigned>(capacity), rawLength / 2) == 0) {
    Log(LogLevel::error, "PKCS15: signHashATOS signature does not convert");
    return 0;
  }
  *signatureLength = static_cast<int>(length);
  setErr(err, 0);
  Log(LogLevel::step, "PKCS15: signHashATOS ret=1");
  return 1;
}
