// Hostile card files: the sample card's EF(ODF), EF(AODF), EF(PrKDF) and EF(CDF), mutated
// and read in exactly-sized heap blocks through everything a card driver asks of them:
// the directory paths, the lists and their look-ups, certificate numbering and the PIN
// command builders. Whatever a parse accepts must be safe to use to its last byte.
#include <gtest/gtest.h>

#include <vector>

#include "pki/chipcard/PKCS15_PKCS15OBJECT_AUTHOBJS.h"
#include "pki/chipcard/PKCS15_PKCS15OBJECT_CERTS.h"
#include "pki/chipcard/PKCS15_PKCS15OBJECT_PRIVKEYS.h"
#include "pki/chipcard/Pkcs15Odf.h"
#include "support/ByteMutator.h"
#include "support/Pkcs15TestCard.h"

namespace {

using qel::test::ByteMutator;
using qel::test::ExactCopy;
namespace p15 = qel::test::pkcs15;

void expectInside(const std::uint8_t* bytes, int length, const ExactCopy& file) {
  if (bytes != nullptr) {
    ASSERT_GE(length, 0);
    ASSERT_GE(bytes, file.data());
    ASSERT_LE(bytes + length, file.data() + file.size());
  }
}

void readOdf(const ExactCopy& file) {
  Pkcs15Odf odf;
  odf.parse(file.data(), file.size());
  int length = 0;
  expectInside(odf.privateKeysPath(&length), length, file);
  expectInside(odf.certificatesPath(&length), length, file);
  expectInside(odf.authObjectsPath(&length), length, file);
}

// Reads the directories as a driver does: keys, certificates numbered by their keys, PIN
// commands for each certificate's PIN.
void readDirectories(const ExactCopy& aodf, const ExactCopy& prkdf, const ExactCopy& cdf) {
  PKCS15_PKCS15OBJECT_AUTHOBJS pins;
  PKCS15_PKCS15OBJECT_PRIVKEYS keys;
  PKCS15_PKCS15OBJECT_CERTS certs;
  pins.parse(aodf.data(), aodf.size());
  keys.parse(prkdf.data(), prkdf.size());
  certs.parse(cdf.data(), cdf.size());

  int length = 0;
  for (auto* key = keys.firstObject(); key != nullptr; key = keys.nextObject(key)) {
    int reference = 0;
    key->keyReference(&reference);
    expectInside(key->iD(&length), length, prkdf);
    expectInside(key->authId(&length), length, prkdf);
    expectInside(key->pathBytes(&length), length, prkdf);
  }
  int number = 0;
  for (auto* cert = certs.firstObject(); cert != nullptr; cert = certs.nextObject(cert)) {
    expectInside(cert->pathBytes(&length), length, cdf);
    const std::uint8_t* id = cert->iD(&length);
    expectInside(id, length, cdf);
    if (const auto* key = keys.privateKeyById(id, length)) {
      cert->bind(number++, *key);
    }
  }
  for (int n = 0; n < number; ++n) {
    const auto* cert = certs.certificateByNumber(n);
    ASSERT_NE(cert, nullptr);
    const std::uint8_t* authId = cert->authId(&length);
    const auto* pin = pins.authObjectById(authId, length);
    if (pin == nullptr) {
      continue;
    }
    constexpr int room = 64;
    if (const auto verify = pin->buildVerify("12345678", room)) {
      ASSERT_LE(verify->encodedSize(), room);
      ASSERT_GT(verify->encodedSize(), 0);
    }
    if (const auto change = pin->buildChangeReferenceData("1234", "87654321", room)) {
      ASSERT_LE(change->encodedSize(), room);
      ASSERT_GT(change->encodedSize(), 0);
    }
  }
}

TEST(Pkcs15Fuzz, MutatedCardFiles) {
  const p15::CardFiles card = p15::sampleCard();
  ByteMutator mutator(0x15C4D);
  for (int round = 0; round < 2500; ++round) {
    readOdf(ExactCopy(mutator.mutate(card.odf)));
    // One file mutated at a time, so the others still lead into it.
    const int which = round % 3;
    const ExactCopy aodf(which == 0 ? mutator.mutate(card.aodf) : card.aodf);
    const ExactCopy prkdf(which == 1 ? mutator.mutate(card.prkdf) : card.prkdf);
    const ExactCopy cdf(which == 2 ? mutator.mutate(card.cdf) : card.cdf);
    readDirectories(aodf, prkdf, cdf);
  }
}

}  // namespace
