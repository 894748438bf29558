// The server's receive path without sockets: a sequence of datagrams from a few clients into
// a WyrSrv with an EAP-MD5 and an EAP-TLS user, small session limits and a clock the input
// moves, so that sessions are made, replaced, evicted and expired.
//
// Input: records of [op][length, 2 bytes big-endian][datagram]. op bits 0-1 choose the
// client's address, bits 2-3 its port; bit 4 writes the datagram's size into its EAP length
// field; bit 5 runs the expiry first; bits 6-7 move the clock by 0, 1, 60 or 200 seconds.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "qelwyr/WyrSrv.h"
#include "qelwyr/WyrUsers.h"
#include "util/IniFile.h"
#include "util/QelIpAddr.h"
#include "x509/TlsHelper.h"

namespace {

constexpr const char* users =
    "[WYR-USER md5]\nUsername=abc\nPassword=pw\nEAP-Type=MD5\n"
    "[WYR-USER tls]\nUsername=tls\nEAP-Type=TLS\n"
    "[WYR-USER lan]\nUsername=lan\nPassword=x\nEAP-Type=MD5\nIPRange1=10.0.0.0-10.0.0.255\n";

// The server's certificate and key: a self-signed P-256 certificate, made once.
struct Credentials {
  qel::mivera::EvpPkeyPtr key;
  std::vector<std::uint8_t> certDer;

  Credentials() : key(EVP_EC_gen("P-256")) {
    const qel::mivera::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    if (length > 0) certDer.assign(der, der + length);
    OPENSSL_free(der);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TlsHelperInit();
  // OpenSSL's errors of failed handshakes go to standard output: not worth the time here.
  std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Credentials credentials;
  std::int64_t now = 1000;
  WyrSrv server;
  server.SetClock([&now] { return now; });
  server.SetLogLevel(10);
  WyrSrv::Limits limits;
  limits.maxSessions = 4;
  limits.maxBufferedBytes = 300 * 1024;
  server.SetLimits(limits);
  IniFile file;
  file.SetDecryptFunction([](const std::uint8_t*, int, char* out, int outSize, int) {
    if (outSize > 0) out[0] = '\0';
    return 1;
  });
  file.SetText(users);
  std::string error;
  server.Users().Load(file, error);
  server.CreateTlsContext(credentials.certDer, credentials.key.get());

  const QelIpAddr addresses[] = {QelIpAddr("10.0.0.1"), QelIpAddr("10.0.0.2"), QelIpAddr("192.168.1.1"),
                                 QelIpAddr("127.0.0.1")};
  constexpr std::int64_t clockSteps[] = {0, 1, 60, 200};
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    const std::uint8_t op = data[pos];
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(data[pos + 1] << 8 | data[pos + 2]),
                                                     size - pos - 3);
    std::vector<std::uint8_t> datagram(data + pos + 3, data + pos + 3 + length);
    pos += 3 + length;
    if ((op & 0x10) != 0 && datagram.size() >= 4) {
      datagram[2] = static_cast<std::uint8_t>(datagram.size() >> 8);
      datagram[3] = static_cast<std::uint8_t>(datagram.size());
    }
    now += clockSteps[op >> 6];
    if ((op & 0x20) != 0) server.ExpireSessions();
    if (datagram.empty() || datagram.size() > WyrSrv::maxDatagram) continue;
    server.HandleDatagram(datagram.data(), static_cast<unsigned>(datagram.size()), addresses[op & 3],
                          1000 + ((op >> 2) & 3));
  }
  return 0;
}
