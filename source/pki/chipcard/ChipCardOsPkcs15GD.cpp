/*
 * Signs on G&D cards along one route that both entry points share. The input must fit one short
 * APDU, and MANAGE SECURITY ENVIRONMENT selects the key for algorithm 02 with class chB_. COMPUTE
 * DIGITAL SIGNATURE is then sent with the same class, its answer is fetched by GET RESPONSE and
 * passed to TakeAnswer, and the padding parameters are ignored.
 */
#include "pki/chipcard/ChipCardOsPkcs15GD.h"

#include "pki/Iso7816Commands.h"
#include "pki/PkiErrors.h"

namespace {

using namespace qel::pki;

}  // namespace

int ChipCardOsPkcs15GD::EncryptWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* in, int inLength,
                                           const PaddingParams* /*params*/, std::uint8_t* out, int* outLength,
                                           int* err) {
  setErr(err, 0);
  // *outLength brings in the capacity and stays 0 until TakeAnswer sets it.
  const int capacity = *outLength;
  *outLength = 0;
  if (!InputFits("PKCS15: RsaPrivateEncrypt", inLength, Iso7816Apdu::maxShortData, err)) {
    return 0;
  }
  // The digital-signature template, algorithm 02: the card pads the DigestInfo (PKCS#1).
  if (!SetKey("PKCS15: RsaPrivateEncrypt", chB_, iso7816::signatureTemplate, cert, 0x02, err)) {
    return 0;
  }
  // The T=0 card answers 61 xx; its signature waits for GET RESPONSE.
  const Iso7816Response response = Exchange(
      iso7816::computeDigitalSignature({in, static_cast<std::size_t>(inLength)}, Iso7816Apdu::maxShortNe).setCla(chB_),
      logLimit, Iso7816FollowUp::getResponse);
  return TakeAnswer("PKCS15: RsaPrivateEncrypt", response, false, out, capacity, outLength, err);
}

int ChipCardOsPkcs15GD::SignWithCardKey(const PKCS15_PKCS15OBJECT_CERT& cert, const std::uint8_t* hash, int hashLength,
                                        const PaddingParams* params, std::uint8_t* signature, int* signatureLength,
                                        int* err) {
  return EncryptWithCardKey(cert, hash, hashLength, params, signature, signatureLength, err);
}
