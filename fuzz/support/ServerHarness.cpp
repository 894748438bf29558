/*
 * Builds the WyrSrv that the fuzz targets drive, and feeds it input records. makeCredentials makes
 * a self-signed certificate and key inside a deterministic random scope. serverCredentials keeps
 * one such pair per process, and makeServer hands it to the server's TLS context together with the
 * three users and small limits. runRecords splits the input into records, moves the caller's
 * clock, optionally runs expiry and passes each datagram to the server. appendRecord writes
 * records in that same format.
 */
#include "ServerHarness.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "FuzzRandom.h"
#include "Report.h"
#include "qelwyr/WyrSrv.h"
#include "qelwyr/WyrUsers.h"
#include "util/IniFile.h"

namespace fuzz {
namespace {

// INI text read by the server's user loader; the header describes what each section means.
constexpr const char* users =
    "[WYR-USER md5]\nUsername=abc\nPassword=pw\nEAP-Type=MD5\n"
    "[WYR-USER tls]\nUsername=tls\nEAP-Type=TLS\n"
    "[WYR-USER lan]\nUsername=lan\nPassword=x\nEAP-Type=MD5\nIPRange1=10.0.0.0-10.0.0.255\n";

// Indexed by the op byte's top two bits: 0x40 adds 1 second, 0x80 adds 60, 0xC0 adds 200.
constexpr std::int64_t clockSteps[] = {0, 1, 60, 200};

}  // namespace

Credentials makeCredentials(const std::string& commonName, std::uint64_t seed, std::size_t commentLength,
                            unsigned rsaBits) {
  const RandomScope random(seed);
  Credentials made;
  // An rsaBits of 0 selects a P-256 EC key instead of RSA.
  made.key.reset(rsaBits != 0 ? EVP_RSA_gen(rsaBits) : EVP_EC_gen("P-256"));
  const qel::mivera::X509Ptr cert(X509_new());
  // Version value 2 is X.509 v3, which lets the certificate carry the comment extension.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20240101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20991231235959Z");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // The issuer is the subject's own name, so the certificate is self-issued and is signed below
  // with its own key.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), made.key.get());
  if (commentLength > 0) {
    const qel::mivera::OpenSslPtr<ASN1_IA5STRING> comment(ASN1_IA5STRING_new());
    const std::string text(commentLength, 'x');
    ASN1_STRING_set(comment.get(), text.data(), static_cast<int>(text.size()));
    // The comment is only padding: each byte of commentLength makes the DER one byte longer.
    X509_add1_ext_i2d(cert.get(), NID_netscape_comment, comment.get(), 0, X509V3_ADD_DEFAULT);
  }
  X509_sign(cert.get(), made.key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  // If encoding fails, certDer stays empty.
  if (length > 0) made.certDer.assign(der, der + length);
  OPENSSL_free(der);
  return made;
}

const Credentials& serverCredentials() {
  // Built once per process with seed 1, so every process gets the same server certificate.
  static const Credentials credentials = makeCredentials("fuzz server", 1, 1000);
  return credentials;
}

std::unique_ptr<WyrSrv> makeServer(std::int64_t* now) {
  auto server = std::make_unique<WyrSrv>();
  // The clock is read through the pointer on every call, so *now must outlive the server, and
  // moving it moves the server's time.
  server->SetClock([now] { return *now; });
  server->SetLogLevel(10);
  server->SetLogToConsole(traceWanted());
  WyrSrv::Limits limits;
  limits.maxSessions = 4;
  limits.maxBufferedBytes = 300 * 1024;
  server->SetLimits(limits);
  IniFile file;
  // Any value the file asks to decrypt comes out as an empty string.
  file.SetDecryptFunction([](const std::uint8_t*, int, char* out, int outSize, int) {
    if (outSize > 0) out[0] = '\0';
    return 1;
  });
  file.SetText(users);
  std::string error;
  server->Users().Load(file, error);
  const Credentials& credentials = serverCredentials();
  server->CreateTlsContext(credentials.certDer, credentials.key.get());
  return server;
}

void runRecords(WyrSrv& server, std::int64_t& now, std::span<const std::uint8_t> input,
                const std::optional<Peer>& peer) {
  const QelIpAddr addresses[] = {QelIpAddr("10.0.0.1"), QelIpAddr("10.0.0.2"), QelIpAddr("192.168.1.1"),
                                 QelIpAddr("127.0.0.1")};
  std::size_t pos = 0;
  // Each record needs its 3-byte header; trailing bytes that are too short for one are ignored.
  while (pos + 3 <= input.size()) {
    const std::uint8_t op = input[pos];
    // A declared length is clipped to the bytes that remain. For example, a record declaring 500
    // bytes with 20 left carries 20.
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::size_t>(input[pos + 1] << 8 | input[pos + 2]), input.size() - pos - 3);
    std::vector<std::uint8_t> datagram(input.begin() + static_cast<std::ptrdiff_t>(pos + 3),
                                       input.begin() + static_cast<std::ptrdiff_t>(pos + 3 + length));
    pos += 3 + length;
    // Writes the datagram's size into the big-endian EAP length field at bytes 2-3. For example, a
    // 300-byte datagram gets 0x01 0x2C.
    if ((op & recordFixLength) != 0 && datagram.size() >= 4) {
      datagram[2] = static_cast<std::uint8_t>(datagram.size() >> 8);
      datagram[3] = static_cast<std::uint8_t>(datagram.size());
    }
    // The clock step and the expiry happen even for records whose datagram is skipped below.
    now += clockSteps[op >> 6];
    if ((op & 0x20) != 0) server.ExpireSessions();
    // Empty datagrams and datagrams over WyrSrv::maxDatagram are not passed to the server.
    if (datagram.empty() || datagram.size() > WyrSrv::maxDatagram) continue;
    const QelIpAddr& address = peer ? peer->address : addresses[op & 3];
    const int port = peer ? peer->port : 1000 + ((op >> 2) & 3);
    server.HandleDatagram(datagram.data(), static_cast<unsigned>(datagram.size()), address, port);
  }
}

void appendRecord(std::vector<std::uint8_t>& input, std::span<const std::uint8_t> datagram, std::uint8_t op) {
  input.push_back(op);
  input.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
  input.push_back(static_cast<std::uint8_t>(datagram.size()));
  input.insert(input.end(), datagram.begin(), datagram.end());
}

}  // namespace fuzz
