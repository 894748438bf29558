/*
 * Checks Digest and HMAC against fixed expected answers. They take an algorithm number that the
 * names table below maps from 0 MD4 to 7 SHA512, with 2 left without a digest. The tests cover
 * input fed in pieces, the template forms, hex output, restarting with init, assignment, and the
 * refusal of bad algorithm numbers before OpenSSL is reached.
 */
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "mivera/Digest.h"
#include "mivera/DigestAlgorithm.h"
#include "mivera/Exception.h"
#include "mivera/HMAC.h"
#include "mivera/HexText.h"
#include "support/OpenSslTest.h"

namespace qel::mivera {
namespace {

using DigestTest = test::OpenSslTest;

// The 56 bytes plus at least 9 bytes of padding and length exceed 64, so the input fills two
// 64-byte blocks and the digest crosses a block boundary.
const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST_F(DigestTest, KnownAnswers) {
  struct Case {
    // This is the index into the names table of NamesAndSizes: 0 MD4, 1 MD5, 3 SHA1 and up to 7
    // SHA512.
    int algorithm;
    std::string message;
    const char* hex;
  } cases[] = {
      // RFC 1320
      {0, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {0, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {0, "message digest", "d9130a8164549fe818874806e1c7014b"},
      // RFC 1321
      {1, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {1, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {1, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      // FIPS 180-4 examples
      {3, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {3, twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {4, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {5, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {5, twoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {6, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {7, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
       "2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    // The two-argument constructor both starts the digest and feeds it the message, so finalHex
    // alone gives the result.
    Digest digest(c.algorithm, c.message);
    EXPECT_EQ(digest.finalHex(), c.hex) << digest.name() << "(\"" << c.message << "\")";
  }
}

TEST_F(DigestTest, MillionAsFedInPieces) {
  // Algorithm 3 (SHA1) is fed one million 'a' bytes in 1000 updates. Because 1000 is no multiple
  // of 64, the block state must carry across updates that end mid-block.
  Digest digest(3);
  const std::string piece(1000, 'a');
  for (int i = 0; i < 1000; ++i) {
    digest.update(piece);
  }
  EXPECT_EQ(digest.finalHex(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST_F(DigestTest, TemplateFormsAndHexCase) {
  DigestT<3, 0> fromText("abc");
  // final returns the 20 raw bytes, which the hex helpers then format in lower or upper case.
  const std::string raw = DigestT<3, 0>(std::string("abc")).final();
  EXPECT_EQ(raw.size(), 20u);
  EXPECT_EQ(bytesToHexLower(raw), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(fromText.finalHexUpper(), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  // The separator goes only between bytes, so three bytes give A9:99:3E with none at the end.
  EXPECT_EQ(bytesToHexUpper(raw.substr(0, 3), ':'), "A9:99:3E");
  DigestT<1, 1> md5("abc", 3);
  EXPECT_EQ(md5.finalHex(), "900150983cd24fb0d6963f7d28e17f72");
  // With no update at all, the result is the hash of the empty input.
  DigestT<5, 0> empty;
  EXPECT_EQ(empty.finalHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(DigestTest, NamesAndSizes) {
  const char* names[] = {"MD4", "MD5", "SHA", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
  const int sizes[] = {16, 16, 20, 20, 28, 32, 48, 64};
  for (int a = 0; a < 8; ++a) {
    EXPECT_EQ(digestAlgorithmName(a), names[a]);
    // Index 2 still has a name, but neither Digest nor HMAC accepts it, as the next test expects.
    if (a == 2) {
      continue;  // SHA-0 is gone from OpenSSL
    }
    Digest digest(a);
    EXPECT_EQ(digest.name(), names[a]);
    EXPECT_EQ(digest.size(), sizes[a]) << names[a];
    // An HMAC reports its name as HMAC- plus the digest's name, and its size is the same as the
    // digest's.
    HMAC hmac(a, "k", 1);
    EXPECT_EQ(hmac.name(), std::string("HMAC-") + names[a]);
    EXPECT_EQ(hmac.size(), sizes[a]) << names[a];
  }
  // Numbers on both sides of the range 0 to 7 fall back to the same name.
  EXPECT_EQ(digestAlgorithmName(8), "<unknown>");
  EXPECT_EQ(digestAlgorithmName(-1), "<unknown>");
}

TEST_F(DigestTest, InvalidAlgorithmsAreRefusedBeforeOpenSslIsAsked) {
  struct Case {
    int algorithm;
    bool hmac;
    const char* text;
  } cases[] = {
      {8, false, "Digest: invalid hash algorithm"}, {-1, false, "Digest: invalid hash algorithm"},
      {2, false, "Digest: invalid hash algorithm"}, {8, true, "HMAC: invalid hash algorithm"},
      {2, true, "HMAC: invalid hash algorithm"},
  };
  // typeid compares exact dynamic types, so a subclass such as CryptoError, though caught here,
  // fails the check. These must be argument errors.
  for (const auto& c : cases) {
    try {
      if (c.hmac) {
        // Only the construction matters here; a throw skips the ADD_FAILURE below.
        HMAC(c.algorithm, "k", 1);
      } else {
        Digest{c.algorithm};
      }
      ADD_FAILURE() << c.text << " not raised for " << c.algorithm;
    } catch (const Exception& e) {
      EXPECT_EQ(typeid(e), typeid(Exception)) << "an argument error, not an OpenSSL failure";
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST_F(DigestTest, InitAfterFinalRestarts) {
  Digest digest(5, "first");
  const std::string first = digest.finalHex();
  // After final, init starts from an empty state, so the same input gives the same digest again.
  // For HMAC, init keeps the key given to the constructor.
  digest.init();
  digest.update("first");
  EXPECT_EQ(digest.finalHex(), first);

  HMAC_T<5, 0> hmac("key", 3, "first");
  const std::string mac = hmac.finalHex();
  hmac.init();
  hmac.update("first");
  EXPECT_EQ(hmac.finalHex(), mac) << "same key after init";
}

TEST_F(DigestTest, AssignmentTakesOverAlgorithmAndState) {
  Digest sha(5, "ab");
  Digest md5(1);
  // Assignment copies both the algorithm and the running state of "ab". So "c" on the copy yields
  // SHA256 of "abc", while the source goes on with its own state.
  md5 = sha;
  md5.update("c");
  EXPECT_EQ(md5.name(), "SHA256");
  EXPECT_EQ(md5.finalHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  sha.update("x");
  EXPECT_EQ(sha.finalHex(), Digest(5, "abx").finalHex()) << "the source keeps its own state";
}

// Builds n copies of one byte value, for the repeated-byte keys of the HMAC cases.
std::string repeat(unsigned char byte, std::size_t n) { return std::string(n, static_cast<char>(byte)); }

TEST_F(DigestTest, HmacKnownAnswers) {
  const std::string jefe = "what do ya want for nothing?";
  const std::string large = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    int algorithm;
    std::string key, message;
    const char* hex;
  } cases[] = {
      // RFC 2202, test 2
      {1, "Jefe", jefe, "750c783e6ab0b503eaa86e310a5db738"},
      {3, "Jefe", jefe, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      // RFC 4231, tests 1, 2 and 6
      {4, repeat(0x0b, 20), "Hi There", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {5, repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {6, repeat(0x0b, 20), "Hi There",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {7, repeat(0x0b, 20), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f170"
       "2e696c203a126854"},
      {4, "Jefe", jefe, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
      {5, "Jefe", jefe, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {6, "Jefe", jefe,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {7, "Jefe", jefe,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b"
       "636e070a38bce737"},
      {5, repeat(0xaa, 131), large, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, repeat(0xaa, 131), large,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec"
       "8b915a985d786598"},
  };
  for (const auto& c : cases) {
    // The key is passed as a pointer and a length, so keys of any byte values go in unchanged.
    // This includes the 131-byte key, which is longer than the 64- and 128-byte blocks and so is
    // hashed first.
    HMAC hmac(c.algorithm, c.key.data(), c.key.size());
    hmac.update(c.message);
    EXPECT_EQ(hmac.finalHex(), c.hex) << hmac.name() << " key of " << c.key.size() << " bytes";
  }
}

TEST_F(DigestTest, NullKeyIsTheEmptyKey) {
  const char* fox = "The quick brown fox jumps over the lazy dog";
  // A null key pointer with length 0 must act as the empty key and give the same MAC as an empty
  // string.
  HMAC_T<5, 0> nullKey(nullptr, 0, fox);
  HMAC_T<5, 0> emptyKey("", 0, fox);
  const std::string expected = "fb011e6154a19b9a4c767373c305275a5a69e8b68b0b4c9200c383dced19a416";
  EXPECT_EQ(nullKey.finalHex(), expected);
  EXPECT_EQ(emptyKey.finalHex(), expected);
}

}  // namespace
}  // namespace qel::mivera
