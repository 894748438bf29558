// wyrtlsstate: what qelwyr's EAP-TLS sessions hold for a ClientHello, and what the server
// charges them, for a plain ClientHello beside the hostile ones that make OpenSSL keep one
// object per entry of a long list, and for a hostile client Certificate after a plain
// ClientHello (see tests/support/ClientHelloForge.h).
//
// For each kind it makes many sessions (WyrSessionEapTls) of a server with the server's own
// TLS context (WyrSrv::CreateTlsContext, RSA-2048), gives each the kind's TLS input in
// EAP-TLS Responses, and measures the heap (mallinfo2, blocks of their own mapping included)
// before and after their steps: what the sessions hold, per session, beside what the server
// charges them (WyrSession::BufferedBytes, the sum its byte limit counts). OpenSSL runs on
// the allocator the server starts it with. It does so twice: with the server's context as
// it is, and with its ClientHello callback taken off, so that the charge alone is shown to
// catch what the callback refuses (the session itself still refuses a ClientHello longer
// than WyrSessionEapTls::maxClientHello, so each hostile kind comes at the longest its length
// fields allow and at the longest within that bound). A session whose conversation ended is
// deleted, as the server deletes it. The exit status is 1 when a charge falls below what is
// held (by more than the measurement's noise). See bench/README.md.
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "qelwyr/Eap.h"
#include "qelwyr/WyrSessionEapTls.h"
#include "qelwyr/WyrSrv.h"
#include "support/ClientHelloForge.h"
#include "util/QelIpAddr.h"
#include "x509/TlsHelper.h"

namespace {

using qel::mivera::OpenSslPtr;
using qel::test::ClientHello;
using qel::test::HelloClient;
using qel::test::HelloFlood;

constexpr double noiseBytes = 64;

std::size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The server's certificate (DER) and key: RSA-2048, self-signed.
std::vector<std::uint8_t> makeCredentials(OpenSslPtr<EVP_PKEY>& key) {
  key.reset(EVP_RSA_gen(2048));
  const OpenSslPtr<X509> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("wyrtlsstate"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  std::vector<std::uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// One EAP-TLS Response with all of the TLS bytes (flags L): the session takes a packet of any
// length, so the kind's input needs no fragments and no acknowledgements.
std::vector<std::uint8_t> response(std::uint8_t id, const std::string& tls) {
  std::vector<std::uint8_t> packet = {eap::response, id, 0, 0, eap::typeTls, eap::tlsFlagLength};
  for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<std::uint8_t>(tls.size() >> shift));
  packet.insert(packet.end(), tls.begin(), tls.end());
  return packet;
}

struct Kind {
  std::string name;
  std::vector<std::string> steps;  // the client's TLS input, one Response each
};

struct Figures {
  std::size_t input = 0;     // the client's TLS bytes
  std::size_t answered = 0;  // sessions that went on after their last step (the others are gone)
  double held = 0;           // heap per session
  double charged = 0;        // charge per session
  double cpuMs = 0;          // the steps' CPU per session
};

// The sessions of one kind: one first, which pays what OpenSSL sets up once, then the
// measured ones.
Figures measure(WyrSrv& server, const Kind& kind, int count) {
  const QelIpAddr peer(0x7F000001u);
  std::vector<std::vector<std::uint8_t>> packets;
  Figures figures;
  for (std::size_t i = 0; i < kind.steps.size(); ++i) {
    packets.push_back(response(static_cast<std::uint8_t>(2 + i), kind.steps[i]));
    figures.input += kind.steps[i].size();
  }
  const auto drive = [&packets](WyrSessionEapTls& session) {
    int alive = 1;
    for (const auto& packet : packets) {
      if (alive != 0) alive = session.Process(packet.data(), static_cast<unsigned>(packet.size()));
    }
    return alive != 0;
  };
  {
    WyrSessionEapTls first(&server, peer, 1, "bench");
    drive(first);
  }
  std::vector<std::unique_ptr<WyrSessionEapTls>> sessions;
  sessions.reserve(static_cast<std::size_t>(count));
  const std::size_t empty = heapInUse();
  for (int i = 0; i < count; ++i) sessions.push_back(std::make_unique<WyrSessionEapTls>(&server, peer, 2 + i, "bench"));
  // What a session takes of its own before any step, which is not charged: a session that
  // the server deletes gives it back, which must not count against what the others hold.
  const std::size_t ownBytes = (heapInUse() - empty) / static_cast<std::size_t>(count);
  const std::size_t before = heapInUse();
  const double cpuBefore = threadCpuMs();
  std::size_t charged = 0;
  for (auto& session : sessions) {
    if (drive(*session)) {
      ++figures.answered;
      charged += session->BufferedBytes();
    } else {
      session.reset();  // as the server deletes a session whose conversation ended
    }
  }
  figures.cpuMs = (threadCpuMs() - cpuBefore) / count;
  const std::size_t gone = static_cast<std::size_t>(count) - figures.answered;
  figures.held = (static_cast<double>(heapInUse() + gone * ownBytes) - static_cast<double>(before)) / count;
  figures.charged = static_cast<double>(charged) / count;
  return figures;
}

// The most entries of the flood whose ClientHello announces at most the bytes.
std::size_t countWithin(const ClientHello& hello, HelloFlood flood, std::size_t bytes) {
  constexpr std::size_t handshakeHeader = 4;
  std::size_t low = 0;
  std::size_t high = qel::test::maxFloodCount(hello, flood);
  while (low < high) {
    const std::size_t middle = (low + high + 1) / 2;
    if (qel::test::flooded(hello, flood, middle).message().size() - handshakeHeader <= bytes) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

std::vector<Kind> kinds() {
  const std::string plain = qel::test::firstFlight(HelloClient::openSsl);
  std::vector<Kind> out = {
      {"plain (OpenSSL's TLS 1.2 client)", {plain}},
      {"a browser's (TLS 1.3 offered, 14 extensions)", {qel::test::firstFlight(HelloClient::browser)}},
      {"TLS 1.0 client", {qel::test::firstFlight(HelloClient::tls10)}},
  };
  // Each list as long as its length fields allow (about 64 KiB), and as long as a
  // ClientHello within the session's own bound may carry it.
  const ClientHello hello = ClientHello::parse(plain);
  for (const HelloFlood flood : {HelloFlood::responderIdsByName, HelloFlood::responderIdsByKey, HelloFlood::cipherSuites,
                                 HelloFlood::signatureAlgorithms}) {
    for (const std::size_t count :
         {qel::test::maxFloodCount(hello, flood), countWithin(hello, flood, WyrSessionEapTls::maxClientHello)}) {
      out.push_back({std::string(qel::test::floodName(flood)) + " x " + std::to_string(count),
                     {qel::test::flooded(hello, flood, count).records()}});
    }
  }
  // After the plain ClientHello, a Certificate that no genuine client sends: tiny
  // certificates chained by name, 100 KiB of them, which a server that asked for the
  // client's certificate would parse and verify in one step.
  const qel::test::HostileCertificate certificate = qel::test::hostileCertificate();
  out.push_back({"plain, then a Certificate of " + std::to_string(certificate.certificates) + " chained ones",
                 {plain, certificate.records}});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100;
  if (count <= 0) {
    std::fprintf(stderr, "usage: wyrtlsstate [SESSIONS per kind, 100]\n");
    return 2;
  }
  TlsHelperInit();
  OpenSslPtr<EVP_PKEY> key;
  const std::vector<std::uint8_t> cert = makeCredentials(key);
  WyrSrv server;
  server.CreateTlsContext(cert, key.get());
  if (server.TlsContext() == nullptr) {
    std::fprintf(stderr, "wyrtlsstate: no TLS context\n");
    return 1;
  }
  const std::vector<Kind> all = kinds();
  bool chargeBelowHeld = false;
  for (const bool filter : {true, false}) {
    // Without the callback, OpenSSL parses whatever the ClientHello holds.
    if (!filter) SSL_CTX_set_client_hello_cb(server.TlsContext(), nullptr, nullptr);
    std::printf("%s, %d sessions per kind:\n", filter ? "the server's context" : "without its ClientHello callback",
                count);
    std::printf("  %-56s %8s %9s %12s %12s %8s\n", "client input", "bytes", "answered", "held/session",
                "charged", "CPU ms");
    for (const Kind& kind : all) {
      const Figures f = measure(server, kind, count);
      // Beyond the heap's noise: what OpenSSL makes once for the thread or the process in a
      // step comes to a few bytes per session.
      const bool below = f.charged + noiseBytes < f.held;
      chargeBelowHeld = chargeBelowHeld || below;
      std::printf("  %-56s %8zu %5zu/%-3d %12.0f %12.0f %8.2f%s\n", kind.name.c_str(), f.input, f.answered, count,
                  f.held, f.charged, f.cpuMs, below ? "  CHARGE BELOW WHAT IS HELD" : "");
    }
  }
  TlsHelperCleanup();
  return chargeBelowHeld ? 1 : 0;
}
