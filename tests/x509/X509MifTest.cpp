/*
 * Checks the records that X509MifCert and X509MifCrl write for a certificate or CRL against
 * `openssl x509|crl` output, which acts as the oracle. The helpers at the top parse the
 * container's block on their own: getData gives the bytes, recordsOf splits them into OID/value
 * records, and extensionsOf groups each 92 record under the 91 before it. The oracle side parses
 * the `-text` output into extension bodies and turns both time formats into one comparable text.
 * Tests build certificates and CRLs with TestPki, call describe to get records, and compare them
 * field by field. Other tests cover the hex dump layout, getData's buffer rules and how the
 * setters refuse input or append on a second call.
 */
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/OpenSslCli.h"
#include "support/OpenSslTest.h"
#include "support/TestPki.h"
#include "x509/X509MifCert.h"
#include "x509/X509MifCrl.h"

namespace {

using namespace std::chrono_literals;
using qel::test::Cert;
using qel::test::CertBuilder;
using qel::test::Crl;
using qel::test::CrlBuilder;
using qel::test::Key;
using qel::test::runOpenSsl;

// ---- reading a block, independently of the container class

struct Record {
  // Record number as stored in the block; the tests use it to find values (for example 1 is the
  // version text and 31 the subject).
  std::uint16_t oid;
  // Raw record bytes, which may be text or a 4-byte integer.
  std::string value;

  // Reads the four value bytes as a little-endian signed integer: the loop runs from the last byte
  // to the first and shifts each one in, so bytes 03 00 00 00 give 3.
  std::int32_t asInt() const {
    EXPECT_EQ(value.size(), 4u) << "record " << oid;
    std::uint32_t v = 0;
    for (std::size_t i = value.size(); i-- > 0;) {
      v = v << 8 | static_cast<unsigned char>(value[i]);
    }
    return static_cast<std::int32_t>(v);
  }
};

// Asks getData twice: first with no buffer to learn the size, then with a buffer of that size.
// Each record is a little-endian u16 OID, a little-endian u16 length and that many value bytes. A
// 0xFFFF OID or a header that no longer fits stops the walk.
std::vector<Record> recordsOf(const X509Mif& mif) {
  std::uint32_t size = 0;
  EXPECT_EQ(mif.getData(nullptr, &size), 1);
  std::string block(size, '\0');
  EXPECT_EQ(mif.getData(block.data(), &size), 1);
  std::vector<Record> records;
  std::size_t pos = 0;
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(block[at]) |
                                      static_cast<unsigned char>(block[at + 1]) << 8);
  };
  // At least four bytes must remain for a header, so a short tail ends the loop and then fails the
  // check below.
  while (pos + 4 <= block.size() && u16(pos) != 0xFFFF) {
    const std::uint16_t oid = u16(pos);
    const std::size_t len = u16(pos + 2);
    EXPECT_LE(pos + 4 + len, block.size());
    records.push_back({oid, block.substr(pos + 4, len)});
    pos += 4 + len;
  }
  // The walk has to end exactly at the block's end, so a 0xFFFF terminator, trailing bytes or an
  // overlong length all fail the test.
  EXPECT_EQ(pos, block.size()) << "the block is a plain chain of records";
  return records;
}

// Just the OIDs, in block order, for order and count checks.
std::vector<std::uint16_t> oidsOf(const std::vector<Record>& records) {
  std::vector<std::uint16_t> oids;
  for (const Record& r : records) {
    oids.push_back(r.oid);
  }
  return oids;
}

// The first record with the OID; fails the test when there is none.
const Record& recordOf(const std::vector<Record>& records, std::uint16_t oid) {
  for (const Record& r : records) {
    if (r.oid == oid) {
      return r;
    }
  }
  // Returns a shared empty record so callers can still read `.value` after the failure has been
  // recorded.
  ADD_FAILURE() << "no record " << oid;
  static const Record none{0, {}};
  return none;
}

// Extension name (91) -> its value texts (92) in order.
std::vector<std::pair<std::string, std::vector<std::string>>> extensionsOf(const std::vector<Record>& records) {
  // Keeps block order. A 92 record with no 91 before it is reported and dropped.
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const Record& r : records) {
    if (r.oid == 91) {
      out.push_back({r.value, {}});
    } else if (r.oid == 92) {
      EXPECT_FALSE(out.empty()) << "a 92 record follows its 91";
      if (!out.empty()) {
        out.back().second.push_back(r.value);
      }
    }
  }
  return out;
}

// ---- the oracle's text

std::string trim(const std::string& s) {
  // Trims spaces only, not tabs or newlines. An all-space or empty string gives an empty string.
  const auto b = s.find_first_not_of(' ');
  const auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The extensions of `openssl x509|crl -text`: name -> body lines (trimmed).
std::map<std::string, std::vector<std::string>> oracleExtensions(const std::string& text) {
  // A line containing "extensions:" opens the section. Lines indented exactly 12 spaces are
  // extension headers, deeper lines are the body of the current header, and a shallower line
  // closes the section. Blank lines are skipped without closing it.
  std::map<std::string, std::vector<std::string>> out;
  std::vector<std::string>* current = nullptr;
  bool inside = false;
  for (const std::string& line : linesOf(text)) {
    const auto indent = line.find_first_not_of(' ');
    if (line.find("extensions:") != std::string::npos) {
      inside = true;
      continue;
    }
    if (!inside || indent == std::string::npos) {
      continue;
    }
    if (indent < 12) {
      inside = false;
    } else if (indent == 12) {
      std::string header = trim(line);
      // A header such as "X509v3 Key Usage: critical" loses " critical" here and its colon below,
      // leaving "X509v3 Key Usage" as the key.
      if (header.size() > 9 && header.compare(header.size() - 9, 9, " critical") == 0) {
        header.resize(header.size() - 9);
      }
      // rfind finds the last colon, so any earlier colons stay in the name. A header with no colon
      // is kept whole. A repeated header appends to the same entry.
      current = &out[header.substr(0, header.rfind(':'))];
    } else if (current != nullptr) {
      current->push_back(trim(line));
    }
  }
  return out;
}

// A value-pair record ("name - value", "name" or "value") in the oracle's "name:value" form.
std::string pairAsOracle(const std::string& record) {
  // Only the first " - " is replaced, so "DNS - mif.example" becomes "DNS:mif.example" and a
  // record without a dash is returned unchanged.
  const auto dash = record.find(" - ");
  return dash == std::string::npos ? record : record.substr(0, dash) + ":" + record.substr(dash + 3);
}

// The separator goes only between parts, so an empty list gives "".
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) {
      out += separator;
    }
    out += p;
  }
  return out;
}

// "Jan. 5.2024 12:00:05  GMT" (ours) or "Jan  5 12:00:05 2024 GMT" (the oracle's) as
// "2024-Jan-05 12:00:05".
std::string ourTime(const std::string& text) {
  char month[4] = "";
  int day = 0, year = 0, h = 0, m = 0, s = 0;
  // The first pattern takes "Jan  1.2050 00:00:05  GMT", where the day follows spaces. With "Jan.
  // 5.2024", %3s stops at "Jan" and %d fails on the dot, so the second pattern reads the letters
  // up to the dot. Both end up as, for example, "2024-Jan-05 12:00:05".
  if (std::sscanf(text.c_str(), "%3s %d.%d %d:%d:%d", month, &day, &year, &h, &m, &s) != 6 &&
      std::sscanf(text.c_str(), "%3[A-Za-z].%d.%d %d:%d:%d", month, &day, &year, &h, &m, &s) != 6) {
    return "unparsed: " + text;
  }
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%s-%02d %02d:%02d:%02d", year, month, day, h, m, s);
  return out;
}

// Reads the oracle's "Jan  5 12:00:05 2024 GMT" order, where the year comes after the clock. An
// unparsable text keeps its input behind a marker so a mismatch still shows it.
std::string oracleTime(const std::string& text) {
  char month[4] = "";
  int day = 0, year = 0, h = 0, m = 0, s = 0;
  if (std::sscanf(text.c_str(), "%3s %d %d:%d:%d %d", month, &day, &h, &m, &s, &year) != 6) {
    return "unparsed: " + text;
  }
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%s-%02d %02d:%02d:%02d", year, month, day, h, m, s);
  return out;
}

// Splits the text into two-character groups, so "01A2" becomes "01:A2". An odd final character
// becomes a group of its own.
std::string hexColons(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) {
      out += ':';
    }
    out += hex.substr(i, 2);
  }
  return out;
}

// A trailing odd nibble is skipped because the loop needs two characters. A non-hex pair makes
// std::stoi throw.
std::string bytesFromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The dump layout written out independently: 16 bytes a line, a double blank in the middle.
std::string expectedDump(const std::string& bytes) {
  // Only the first 128 bytes are dumped. Each byte is "%02x ", an extra space follows the eighth
  // byte of a line, and a newline follows the sixteenth. Longer input gets "....\n" after the
  // eight full lines.
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 128; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x ", static_cast<unsigned char>(bytes[i]));
    out += pair;
    out += i % 16 == 7 ? " " : i % 16 == 15 ? "\n" : "";
  }
  return bytes.size() > 128 ? out + "....\n" : out;
}

// Our 91/92 records against the extensions of the oracle's text: value pairs as the oracle
// joins them, printed texts line by line, and the given dumps of extensions without a printer.
void expectExtensionsAsOracle(const std::vector<Record>& records, const std::string& text,
                              const std::map<std::string, std::string>& dumps) {
  // The extension counts must match before any name is looked up, so a missing or extra extension
  // fails at once.
  const auto oracle = oracleExtensions(text);
  const auto ours = extensionsOf(records);
  ASSERT_EQ(ours.size(), oracle.size());
  for (const auto& [name, values] : ours) {
    SCOPED_TRACE(name);
    ASSERT_EQ(oracle.count(name), 1u);
    const std::vector<std::string>& expected = oracle.at(name);
    // Extensions with no printer appear in the oracle as one raw line, so the expected dump comes
    // from the caller.
    if (dumps.count(name) != 0) {
      EXPECT_EQ(values, std::vector<std::string>{dumps.at(name)});
    } else if (name == "X509v3 CRL Distribution Points" || name == "X509v3 Certificate Policies") {
      std::vector<std::string> trimmed;
      for (const std::string& v : values) {
        trimmed.push_back(trim(v));
      }
      EXPECT_EQ(trimmed, expected);
    } else {
      // Other extensions are value pairs: ours become "name:value" and both sides are joined with
      // ", ", so line wrapping in the oracle does not matter.
      std::vector<std::string> pairs;
      for (const std::string& v : values) {
        pairs.push_back(pairAsOracle(v));
      }
      EXPECT_EQ(join(pairs, ", "), join(expected, ", "));
    }
  }
}

// ---- DER for hand-made extension values

std::string tlv(unsigned char tag, const std::string& content) {
  // DER tag-length-value. The short length form is used below 0x80, 0x81 plus one byte up to 0xFF,
  // and 0x82 plus two big-endian bytes beyond that.
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += "\x81";
    out += static_cast<char>(n);
  } else {
    out += "\x82";
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  }
  return out + content;
}

// certificatePolicies with policy 1.2.3.4 and a user notice of the given explicit text.
std::string policyWithNotice(const std::string& explicitText) {
  // Nests the value as certificatePolicies needs: a sequence of one policy, holding the policy OID
  // and a one-element qualifier sequence whose user notice carries the explicit text as a
  // UTF8String (tag 0x0C).
  const std::string policyOid = tlv(0x06, "\x2A\x03\x04");
  const std::string noticeOid = tlv(0x06, "\x2B\x06\x01\x05\x05\x07\x02\x02");
  const std::string notice = tlv(0x30, tlv(0x0C, explicitText));
  const std::string qualifier = tlv(0x30, noticeOid + notice);
  return tlv(0x30, tlv(0x30, policyOid + tlv(0x30, qualifier)));
}

// Returns the oracle's full text dump. A failed run is reported, and its output, possibly empty,
// is returned anyway.
std::string derToText(const std::string& der, const char* kind) {
  const auto result = runOpenSsl({kind, "-inform", "DER", "-noout", "-text"}, der);
  EXPECT_TRUE(result.ok()) << result.err;
  return result.out;
}

class X509MifTest : public qel::test::OpenSslTest {
 protected:
  // Built once per process and shared by all tests as the issuer of leaves and CRLs.
  static const Cert& root() {
    static const Cert cert = CertBuilder().subject("/C=DE/O=Qel/CN=Mif Root").ca().key(Key::sharedRsa(1)).build();
    return cert;
  }
  // Feeds the DER through setCertificate, as production input would arrive, and then reads the
  // block back.
  static std::vector<Record> describe(const Cert& cert) {
    X509MifCert mif;
    const std::string der = cert.der();
    EXPECT_EQ(mif.setCertificate(reinterpret_cast<const std::uint8_t*>(der.data()), static_cast<int>(der.size())), 1);
    return recordsOf(mif);
  }
  static std::vector<Record> describe(const Crl& crl) {
    X509MifCrl mif;
    const std::string der = crl.der();
    EXPECT_EQ(mif.setCrl(reinterpret_cast<const std::uint8_t*>(der.data()), static_cast<int>(der.size())), 1);
    return recordsOf(mif);
  }
};

// ---- certificates

TEST_F(X509MifTest, CertificateRecordsInOrderAgreeWithTheOracle) {
  // Printable, so that the oracle prints it on one line.
  const std::string unknownValue = [] {
    // 200 letters from A to Z, repeating, which is longer than the 128-byte dump limit, so the
    // dump is cut short.
    std::string v;
    for (int i = 0; i < 200; ++i) {
      v += static_cast<char>('A' + i % 26);
    }
    return v;
  }();
  const Cert cert = CertBuilder()
                        .subject("/C=DE/O=Qel/CN=Mif Leaf")
                        .issuedBy(root())
                        .serialHex("01A2")
                        .notBeforeText("240105120005Z")
                        .notAfterText("20500101000000Z")
                        .keyUsage("digitalSignature,keyEncipherment")
                        .extKeyUsage("serverAuth,clientAuth")
                        .basicConstraints(false)
                        .subjectAltName("DNS:mif.example,email:mif@example.org")
                        .extension("crlDistributionPoints", "URI:http://mif.example/ca.crl")
                        .extensionDer("2.5.29.32", policyWithNotice("Short notice"))
                        .extensionDer("1.3.6.1.4.1.99999.7", unknownValue)
                        .build();
  // The cert has nine explicit extensions, and TestPki may add key identifiers; all of them are
  // compared by count against the oracle below.
  const std::vector<Record> records = describe(cert);

  // The fixed records, then one 91 per extension with its 92 records, then 56.
  std::vector<std::uint16_t> head = {1, 11, 31, 51, 52, 53, 54, 61, 62, 63, 71, 72, 73, 81, 82};
  const std::vector<std::uint16_t> oids = oidsOf(records);
  // Needs at least one extension record between the head and the final 56, so the loop below has
  // something to check.
  ASSERT_GT(oids.size(), head.size() + 1);
  EXPECT_EQ(std::vector<std::uint16_t>(oids.begin(), oids.begin() + static_cast<long>(head.size())), head);
  EXPECT_EQ(oids.back(), 56);
  // Everything between the fixed head and the last record must belong to an extension.
  for (std::size_t i = head.size(); i + 1 < oids.size(); ++i) {
    EXPECT_TRUE(oids[i] == 91 || oids[i] == 92) << "position " << i << ": " << oids[i];
  }

  const std::string der = cert.der();
  // "-nameopt compat" makes OpenSSL print names in the slash form our records use.
  const auto names = runOpenSsl({"x509", "-inform", "DER", "-noout", "-issuer", "-subject", "-serial", "-dates",
                                 "-nameopt", "compat"},
                                der);
  ASSERT_TRUE(names.ok()) << names.err;
  EXPECT_EQ(recordOf(records, 1).value, "V3 (02)");
  EXPECT_EQ(recordOf(records, 11).value, qel::test::cliField(names.out, "issuer"));
  EXPECT_EQ(recordOf(records, 31).value, qel::test::cliField(names.out, "subject"));
  // A UTCTime notBefore gives this display text directly. notAfter is a GeneralizedTime and is
  // compared in the normal form below.
  EXPECT_EQ(recordOf(records, 51).value, "Jan. 5.2024 12:00:05  GMT");
  EXPECT_EQ(ourTime(recordOf(records, 52).value), oracleTime(qel::test::cliField(names.out, "notAfter")));
  EXPECT_EQ(recordOf(records, 53).value, "01:A2");
  // The oracle prints the serial as plain hex, "01A2", so hexColons adds the colons.
  EXPECT_EQ(recordOf(records, 53).value, hexColons(qel::test::cliField(names.out, "serial")));
  // 0 for a certificate that is valid now. The VersionAndValidity test gives 1 for not yet valid
  // and 2 for expired.
  EXPECT_EQ(recordOf(records, 54).asInt(), 0);
  // Each fingerprint is produced by a separate oracle run with that digest and compared as the
  // text after "<digest> Fingerprint".
  for (const auto& [oid, digest] : {std::pair{61, "md5"}, std::pair{62, "sha1"}, std::pair{63, "sha256"}}) {
    const auto print = runOpenSsl({"x509", "-inform", "DER", "-noout", "-fingerprint", std::string("-") + digest}, der);
    EXPECT_EQ(recordOf(records, static_cast<std::uint16_t>(oid)).value,
              qel::test::cliField(print.out, std::string(digest) + " Fingerprint"));
  }
  EXPECT_EQ(recordOf(records, 56).asInt(), 1);

  const std::string text = derToText(der, "x509");
  EXPECT_NE(text.find("Signature Algorithm: " + recordOf(records, 81).value), std::string::npos);
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, &algorithm, cert.get());
  // The signature bits go through the same 128-byte dump layout, so a 2048-bit signature ends in
  // "....\n".
  EXPECT_EQ(recordOf(records, 82).value,
            expectedDump(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(signature)),
                                     static_cast<std::size_t>(ASN1_STRING_length(signature)))));

  // Every extension's texts against the oracle's, through the same OpenSSL printers.
  expectExtensionsAsOracle(records, text, {{"1.3.6.1.4.1.99999.7", expectedDump(unknownValue)}});
}

TEST_F(X509MifTest, UnknownExtensionOf200BytesIsDumpedAs128) {
  // 200 identical bytes; only the first 128 appear in the dump.
  const std::string value(200, '\x5A');
  const auto records =
      describe(CertBuilder().subject("/CN=Dump").extensionDer("1.2.3.4.5.6", value).subjectKeyId(false).build());
  const auto extensions = extensionsOf(records);
  // Turning off the subject key identifier leaves just the authority key identifier that the
  // builder adds, and the authority key identifier comes after ours.
  ASSERT_EQ(extensions.size(), 2u);  // the authority key identifier and ours
  EXPECT_EQ(extensions[0].first, "1.2.3.4.5.6");
  ASSERT_EQ(extensions[0].second.size(), 1u);
  // One full dump line of sixteen 0x5A bytes, including the extra space in the middle.
  const std::string line = "5a 5a 5a 5a 5a 5a 5a 5a  5a 5a 5a 5a 5a 5a 5a 5a \n";
  std::string eightLines;
  for (int i = 0; i < 8; ++i) {
    eightLines += line;
  }
  EXPECT_EQ(extensions[0].second[0], eightLines + "....\n");
}

// A 280-character notice makes the printed policy text longer than the 299 bytes read.
TEST_F(X509MifTest, LongPrintedExtensionGivesWholeLinesOfItsFirst299Bytes) {
  const std::string notice(280, 'n');
  const Cert cert =
      CertBuilder().subject("/CN=Policy").extensionDer("2.5.29.32", policyWithNotice(notice)).build();
  const auto extensions = extensionsOf(describe(cert));
  const auto policy = std::find_if(extensions.begin(), extensions.end(),
                                   [](const auto& e) { return e.first == "X509v3 Certificate Policies"; });
  ASSERT_NE(policy, extensions.end());
  // The oracle prints the whole policy, including the explicit text line that our read cannot
  // hold.
  const std::vector<std::string> oracle = oracleExtensions(derToText(cert.der(), "x509")).at(policy->first);
  // The explicit text does not fit the read: the lines before it are kept, it is dropped.
  ASSERT_FALSE(policy->second.empty());
  // Fewer lines than the oracle shows that the cut happened at a line boundary, not in the middle
  // of a line.
  ASSERT_LT(policy->second.size(), oracle.size());
  std::size_t printed = 0;
  for (std::size_t i = 0; i < policy->second.size(); ++i) {
    EXPECT_EQ(trim(policy->second[i]), oracle[i]);
    // The +1 counts the newline that each kept line had in the printed text.
    printed += policy->second[i].size() + 1;
  }
  EXPECT_LE(printed, 299u);
  // The first line not kept is the explicit text, so exactly the line that would pass 299 bytes
  // was dropped.
  EXPECT_EQ(oracle[policy->second.size()].find("Explicit Text:"), 0u);
}

TEST_F(X509MifTest, KeyRecords) {
  struct Case {
    const char* what;
    Key key;
    // Expected text of record 71.
    const char* description;  // nullptr: no key records at all
    bool rsa;
  };
  // RSA keys give records 71 to 73, EC and DSA keys only 71, and Ed25519 none at all.
  const Case cases[] = {
      {"RSA 2048", Key::sharedRsa(), "RSA (2048 Bits)", true},
      {"RSA 1024", Key::rsa(1024), "RSA (1024 Bits)", true},
      {"P-256", Key::sharedEc(), "EC prime256v1", false},
      {"P-384", Key::ec("P-384"), "EC secp384r1", false},
      {"curve without a name", Key::unnamedEc(), "EC unknown curve", false},
      {"DSA", Key::dsa(1024), "DSA", false},
      {"Ed25519", Key::ed25519(), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool ed = EVP_PKEY_is_a(c.key.get(), "ED25519") == 1;
    // Ed25519 signs without a separate digest, so passing nullptr is required for it. Every other
    // key signs with SHA-256.
    const Cert cert = CertBuilder().subject("/CN=Key").key(c.key).digest(ed ? nullptr : EVP_sha256()).build();
    const auto records = describe(cert);
    const auto oids = oidsOf(records);
    // Counts any record in the range 71 to 73, so a stray key record shows up as a wrong count.
    const auto keyRecords = std::count_if(oids.begin(), oids.end(), [](auto oid) { return oid >= 71 && oid <= 73; });
    if (c.description == nullptr) {
      EXPECT_EQ(keyRecords, 0);
      continue;
    }
    EXPECT_EQ(recordOf(records, 71).value, c.description);
    EXPECT_EQ(keyRecords, c.rsa ? 3 : 1);
    if (c.rsa) {
      const auto modulus = runOpenSsl({"x509", "-inform", "DER", "-noout", "-modulus"}, cert.der());
      // The oracle prints "Modulus=" and uppercase hex. The bytes are dumped again here so they
      // can be compared with record 72 in our layout.
      const std::string bytes = bytesFromHex(qel::test::cliField(modulus.out, "Modulus"));
      EXPECT_EQ(recordOf(records, 72).value, expectedDump(bytes));
      // A fixed three-byte dump for record 73, checked the same way for both RSA key sizes.
      EXPECT_EQ(recordOf(records, 73).value, "01 00 01 ");
    }
  }
}

TEST_F(X509MifTest, VersionAndValidityRecords) {
  struct Case {
    const char* what;
    Cert cert;
    const char* version;
    std::int32_t validity;
    bool extensions;
  };
  // Version-1 certificates carry no extensions. Times 24 to 48 hours in the past or future give
  // validity 2 (expired) and 1 (not yet valid).
  const Case cases[] = {
      {"version 1", CertBuilder().subject("/CN=V1").version(1).build(), "V1 (00)", 0, false},
      {"expired", CertBuilder().subject("/CN=Old").notBefore(-48h).notAfter(-24h).build(), "V3 (02)", 2, true},
      {"not yet valid", CertBuilder().subject("/CN=New").notBefore(24h).notAfter(48h).build(), "V3 (02)", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto records = describe(c.cert);
    EXPECT_EQ(recordOf(records, 1).value, c.version);
    EXPECT_EQ(recordOf(records, 54).asInt(), c.validity);
    EXPECT_EQ(extensionsOf(records).empty(), !c.extensions);
    // Record 56 ends the block whatever the version or validity.
    EXPECT_EQ(records.back().oid, 56);
  }
}

// ---- the block and its copy

class ExposedMif : public X509Mif {
 public:
  using X509Mif::addHexDump;
};

// Bytes 0 to 199 give each position a different value, so a shifted or missing byte shows in the
// text.
TEST_F(X509MifTest, HexDumpLayout) {
  std::string bytes;
  for (int i = 0; i < 200; ++i) {
    bytes += static_cast<char>(i);
  }
  struct Case {
    std::size_t length;
    std::string expected;
  };
  const std::string line0 = "00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f \n";
  const std::string line1 = "10 11 12 13 14 15 16 17  18 19 1a 1b 1c 1d 1e 1f \n";
  // The cases cover each layout edge: empty, one byte, the middle gap after 8, a line end at 16,
  // the next line, exactly 128 bytes with no marker, and the "...." marker for anything longer.
  const Case cases[] = {
      {0, ""},
      {1, "00 "},
      {8, "00 01 02 03 04 05 06 07  "},
      {9, "00 01 02 03 04 05 06 07  08 "},
      {16, line0},
      {17, line0 + "10 "},
      {32, line0 + line1},
      {128, expectedDump(bytes.substr(0, 128))},
      {129, expectedDump(bytes.substr(0, 128)) + "....\n"},
      {200, expectedDump(bytes.substr(0, 128)) + "....\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ExposedMif mif;
    // ExposedMif makes the protected addHexDump callable, so one dump record can be written into
    // an empty block and read back alone.
    mif.addHexDump(82, reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(c.length));
    const auto records = recordsOf(mif);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].oid, 82);
    EXPECT_EQ(records[0].value, c.expected);
  }
  // 128 bytes make eight full lines.
  EXPECT_EQ(expectedDump(bytes.substr(0, 128)).size(), 8u * line0.size());
}

// Uses root() so the block is not empty, and compares getData against info()'s own bytes.
TEST_F(X509MifTest, GetDataCopiesOnlyIntoRoomEnough) {
  X509MifCert mif;
  const std::string der = root().der();
  ASSERT_EQ(mif.setCertificate(reinterpret_cast<const std::uint8_t*>(der.data()), static_cast<int>(der.size())), 1);
  const std::uint32_t size = mif.info().Length();
  ASSERT_GT(size, 0u);

  struct Case {
    const char* what;
    bool buffer;
    bool length;
    std::uint32_t room;
    int result;
    std::uint32_t lengthAfter;
    bool copied;
  };
  // Expected getData results: with no buffer, 1 and the size are returned. A buffer needs a length
  // of at least the size, or 0 comes back with the length unchanged. A buffer with no length
  // pointer is refused. With neither pointer, 1 is returned and nothing is copied.
  const Case cases[] = {
      {"size only", false, true, 0, 1, size, false},
      {"exact room", true, true, size, 1, size, true},
      {"more room", true, true, size + 10, 1, size, true},
      {"one byte short", true, true, size - 1, 0, size - 1, false},
      {"buffer without length", true, false, 0, 0, 0, false},
      {"nothing asked", false, false, 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The buffer is 10 bytes larger than the block and filled with 0x77, so both a partial copy
    // and a write past the block can be seen.
    std::string buffer(size + 10, '\x77');
    std::uint32_t length = c.room;
    EXPECT_EQ(mif.getData(c.buffer ? buffer.data() : nullptr, c.length ? &length : nullptr), c.result);
    if (c.length) {
      EXPECT_EQ(length, c.lengthAfter);
    }
    EXPECT_EQ(buffer.substr(0, size) == std::string(reinterpret_cast<const char*>(mif.info().Data()), size), c.copied);
    // The byte right after the block must stay 0x77, even in the "more room" case.
    EXPECT_EQ(buffer[size], '\x77');
  }
}

TEST_F(X509MifTest, SettersRefuseNothingAndAppendOnRebuild) {
  X509MifCert mif;
  // A DER sequence header that claims more bytes than follow, so parsing must fail.
  const std::string garbage = "\x30\x03\x02\x01";
  EXPECT_EQ(mif.setCertificate(reinterpret_cast<const std::uint8_t*>(garbage.data()), 4), 0);
  EXPECT_EQ(mif.setCertificate(nullptr, 0), 0);
  EXPECT_EQ(mif.setX509(nullptr), 0);
  // Failed setters leave the block empty instead of writing partial records.
  EXPECT_EQ(mif.info().Length(), 0u);

  // A borrowed certificate, then a second one: the second set of records follows the first.
  const Cert leaf = CertBuilder().subject("/CN=Second").issuedBy(root()).build();
  // setX509 takes a certificate that root() still owns, and the object stays usable afterwards.
  ASSERT_EQ(mif.setX509(root().get()), 1);
  const std::uint32_t first = mif.info().Length();
  const std::string der = leaf.der();
  ASSERT_EQ(mif.setCertificate(reinterpret_cast<const std::uint8_t*>(der.data()), static_cast<int>(der.size())), 1);
  const auto records = recordsOf(mif);
  // The second setter call adds to the block instead of clearing it.
  EXPECT_GT(mif.info().Length(), first);
  std::vector<std::string> subjects;
  for (const Record& r : records) {
    if (r.oid == 31) {
      subjects.push_back(r.value);
    }
  }
  // Both subjects appear, in the order they were set, which shows the records of both certificates
  // are there.
  EXPECT_EQ(subjects, (std::vector<std::string>{"/C=DE/O=Qel/CN=Mif Root", "/CN=Second"}));
  EXPECT_EQ(records.back().oid, 56);
}

// ---- CRLs

TEST_F(X509MifTest, CrlWithoutEntries) {
  const Crl crl = CrlBuilder(root()).build();
  const auto records = describe(crl);
  // CRL records: 2001 version, 2002 issuer, 2003 last update, 2004 next update, 2005 state, 2006
  // signature algorithm, then 2007 and 2008, with 2008 holding the entry count.
  const std::vector<std::uint16_t> head = {2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008};
  const auto oids = oidsOf(records);
  ASSERT_GE(oids.size(), head.size());
  EXPECT_EQ(std::vector<std::uint16_t>(oids.begin(), oids.begin() + static_cast<long>(head.size())), head);
  EXPECT_EQ(recordOf(records, 2008).asInt(), 0);
  // A CRL with no revoked entries has no 2021/2022 pairs.
  EXPECT_EQ(std::count(oids.begin(), oids.end(), 2021) + std::count(oids.begin(), oids.end(), 2022), 0);

  const std::string text = derToText(crl.der(), "crl");
  EXPECT_EQ(recordOf(records, 2001).value, "V2 (01)");
  EXPECT_EQ(recordOf(records, 2002).value, "/C=DE/O=Qel/CN=Mif Root");
  EXPECT_NE(text.find("Signature Algorithm: " + recordOf(records, 2006).value), std::string::npos);
  // The oracle prints these dates after "Last Update: " and "Next Update: " on one line each.
  for (const auto& [oid, label] : {std::pair{2003, "Last Update: "}, std::pair{2004, "Next Update: "}}) {
    const auto at = text.find(label);
    ASSERT_NE(at, std::string::npos);
    // Takes the rest of the line after the label, up to the newline.
    const std::string oracle = text.substr(at + std::strlen(label), text.find('\n', at) - at - std::strlen(label));
    EXPECT_EQ(ourTime(recordOf(records, static_cast<std::uint16_t>(oid)).value), oracleTime(oracle));
  }
  // No fixed dumps: every CRL extension the builder adds has a printer.
  expectExtensionsAsOracle(records, text, {});
}

TEST_F(X509MifTest, CrlWithThreeEntriesGivesPairsInOrder) {
  // Revoked 3, 2 and 1 hours ago, added in an order that differs from serial order.
  const Crl crl = CrlBuilder(root()).revoke(0x01A2, -3h).revoke(0x05, -2h).revoke(0x123456, -1h).build();
  const auto records = describe(crl);
  EXPECT_EQ(recordOf(records, 2008).asInt(), 3);

  // The oracle lists each entry's serial and revocation date, in the CRL's order.
  std::vector<std::pair<std::string, std::string>> oracle;
  // The oracle prints "Serial Number: X" and puts "Revocation Date: ..." on the next line.
  const auto lines = linesOf(derToText(crl.der(), "crl"));
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string line = trim(lines[i]);
    if (line.rfind("Serial Number: ", 0) == 0) {
      const std::string date = trim(lines[i + 1]);
      // substr(15) skips "Serial Number: ", and hexColons matches our colon format, for example
      // "01A2" becomes "01:A2".
      oracle.push_back({hexColons(line.substr(15)), oracleTime(date.substr(date.find(": ") + 2))});
    }
  }
  ASSERT_EQ(oracle.size(), 3u);
  std::vector<std::pair<std::string, std::string>> ours;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].oid == 2021) {
      ASSERT_LT(i + 1, records.size());
      // Each serial record 2021 must be followed directly by its date record 2022.
      EXPECT_EQ(records[i + 1].oid, 2022);
      ours.push_back({records[i].value, ourTime(records[i + 1].value)});
    }
  }
  EXPECT_EQ(ours, oracle);
  EXPECT_EQ(ours[1].first, "01:A2");  // the CRL keeps its entries sorted by serial
}

TEST_F(X509MifTest, CrlVersionAndStateTable) {
  struct Case {
    const char* what;
    Crl crl;
    const char* version;
    std::int32_t state;
    bool nextUpdate;
  };
  // State 0 is current, 1 not yet valid and 2 expired. Without nextUpdate, 2004 is empty and the
  // state is still 0.
  const Case cases[] = {
      {"current", CrlBuilder(root()).build(), "V2 (01)", 0, true},
      {"version 1", CrlBuilder(root()).version(1).build(), "V1 (00)", 0, true},
      {"not yet valid", CrlBuilder(root()).lastUpdate(1h).nextUpdate(2h).build(), "V2 (01)", 1, true},
      {"expired", CrlBuilder(root()).lastUpdate(-48h).nextUpdate(-24h).build(), "V2 (01)", 2, true},
      {"without nextUpdate", CrlBuilder(root()).noNextUpdate().build(), "V2 (01)", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto records = describe(c.crl);
    EXPECT_EQ(recordOf(records, 2001).value, c.version);
    EXPECT_EQ(recordOf(records, 2005).asInt(), c.state);
    EXPECT_EQ(recordOf(records, 2004).value.empty(), !c.nextUpdate);
    // Only the version-1 CRL has no extensions.
    EXPECT_EQ(extensionsOf(records).empty(), std::string(c.version) == "V1 (00)");
  }
}

TEST_F(X509MifTest, CrlSettersRefuseWhatIsNoCrl) {
  X509MifCrl mif;
  // A sequence header that claims more bytes than the five given.
  const std::string garbage = "\x30\x03\x02\x01\x00";
  EXPECT_EQ(mif.setCrl(reinterpret_cast<const std::uint8_t*>(garbage.data()), 5), 0);
  EXPECT_EQ(mif.setX509Crl(nullptr), 0);
  EXPECT_EQ(mif.info().Length(), 0u);
  // Ownership passes; a second CRL replaces the first and appends its records.
  ASSERT_EQ(mif.setX509Crl(CrlBuilder(root()).build().copy().release()), 1);
  ASSERT_EQ(mif.setX509Crl(CrlBuilder(root()).revoke(7).build().copy().release()), 1);
  const auto oids = oidsOf(recordsOf(mif));
  // Two setter calls give two version records, and the single revoked entry of the second CRL
  // gives one 2021.
  EXPECT_EQ(std::count(oids.begin(), oids.end(), 2001), 2);
  EXPECT_EQ(std::count(oids.begin(), oids.end(), 2021), 1);
}

}  // namespace
