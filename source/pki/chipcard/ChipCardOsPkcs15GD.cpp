#include "pki/chipcard/ChipCardOsPkcs15GD.h"

#include "pki/PkiErrors.h"

namespace {

constexpr int maxShortLc = 255;

}  // namespace

int ChipCardOsPkcs15GD::rsaPrivateEncrypt(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in, int inLength,
                                          const PaddingParams* /*params*/, std::uint8_t* out, int* outLength,
                                          int* err) {
  qel::pki::setErr(err, 0);
  const int capacity = *outLength;
  *outLength = 0;
  if (inLength < 1 || inLength > maxShortLc) {
    Log(1, "PKCS15: RsaPrivateEncrypt input length %d does not fit", inLength);
    qel::pki::setErr(err, qel::pki::errBadParameter);
    return 0;
  }
  StartCommand(chB_, {0x22, 0x41, 0xB6, 0x06, 0x84, 0x01});
  PutByte(cert.keyRef());
  Append({0x80, 0x01, 0x02});
  int status = SendIsoCmd(logLimit);
  if (status != statusOk) {
    Log(1, "PKCS15: RsaPrivateEncrypt MSE failed (%04x)", static_cast<unsigned>(status));
    return Refused(status, err);
  }
  StartCommand(chB_, {0x2A, 0x9E, 0x9A});
  PutByte(inLength);
  PutBytes(in, inLength);
  PutByte(0x00);
  status = SendIsoCmd(logLimit);
  if (status == statusMoreData) {
    StartCommand(chB_, {0xC0, 0x00, 0x00, 0x00});
    status = SendIsoCmd(logLimit);
  }
  if (status != statusOk) {
    Log(1, "PKCS15: RsaPrivateEncrypt PSO failed (%04x)", static_cast<unsigned>(status));
    return Refused(status, err);
  }
  if (!CopyResponse(out, capacity, outLength)) {
    Log(1, "PKCS15: RsaPrivateEncrypt answer does not fit");
    qel::pki::setErr(err, qel::pki::errBufferTooSmall);
    return 0;
  }
  Log(6, "PKCS15: RsaPrivateEncrypt ret=1");
  return 1;
}

int ChipCardOsPkcs15GD::signHash(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* hash, int hashLength,
                                 const PaddingParams* params, std::uint8_t* signature, int* signatureLength,
                                 int* err) {
  return rsaPrivateEncrypt(cert, hash, hashLength, params, signature, signatureLength, err);
}
