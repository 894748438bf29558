// wyrtlsstate: what OpenSSL holds for one server connection of qelwyr's TLS context between
// two handshake steps, by how far the handshake has come. It drives many connections of the
// server's own context (WyrSrv::CreateTlsContext, RSA-2048) to a stage with in-memory
// clients, treats their memory BIOs as the server's EAP-TLS sessions do (input dropped after
// each step with its BIO, output left in place), frees the clients and measures the heap
// (mallinfo2, blocks of their own mapping included) with the connections and after freeing
// them. OpenSSL runs on the allocator the server starts it with. The figures, less the output
// that a session counts by itself, are the charges of WyrSessionEapTls; what a stage holds
// beyond its charge, by the client bytes the connection took, is its takenInputFactor. See
// bench/README.md.
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "qelwyr/WyrSrv.h"
#include "x509/TlsHelper.h"

namespace {

using qel::mivera::OpenSslPtr;
using qel::mivera::SslCtxPtr;
using qel::mivera::SslPtr;

constexpr int connections = 400;

std::size_t heapInUse() {
  malloc_trim(0);
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::string drain(BIO* bio) {
  std::string out;
  char buf[4096];
  for (int n; (n = BIO_read(bio, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

void feed(BIO* bio, const std::string& bytes) { BIO_write(bio, bytes.data(), static_cast<int>(bytes.size())); }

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

// One server connection as a session holds it, and its client.
struct Pair {
  SslPtr server;
  SslPtr client;
  std::size_t output = 0;  // the server's output of its last step, left in its BIO
  std::size_t taken = 0;   // the client bytes the server's steps took
};

// One server step on the bytes, as the session runs it.
void serverStep(Pair& pair, const std::string& input) {
  BIO* in = SSL_get_rbio(pair.server.get());
  BIO* out = SSL_get_wbio(pair.server.get());
  feed(in, input);
  (void)BIO_reset(out);
  SSL_accept(pair.server.get());
  pair.taken += input.size() - BIO_ctrl_pending(in);
  SSL_set0_rbio(pair.server.get(), BIO_new(BIO_s_mem()));
  pair.output = static_cast<std::size_t>(BIO_ctrl_pending(out));
}

std::string serverOutput(Pair& pair) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(SSL_get_wbio(pair.server.get()), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string clientStep(Pair& pair, const std::string& input) {
  feed(SSL_get_rbio(pair.client.get()), input);
  SSL_do_handshake(pair.client.get());
  return drain(SSL_get_wbio(pair.client.get()));
}

struct Stage {
  const char* name;
  std::function<void(Pair&)> drive;
};

}  // namespace

int main() {
  TlsHelperInit();
  OpenSslPtr<EVP_PKEY> key;
  const std::vector<std::uint8_t> cert = makeCredentials(key);
  WyrSrv server;
  server.CreateTlsContext(cert, key.get());
  const SslCtxPtr clientContext(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_max_proto_version(clientContext.get(), TLS1_2_VERSION);
  if (server.TlsContext() == nullptr || !clientContext) {
    std::fprintf(stderr, "wyrtlsstate: no TLS context\n");
    return 1;
  }
  const Stage stages[] = {
      {"made, nothing read", [](Pair&) {}},
      {"started: half a ClientHello record read", [](Pair& p) { serverStep(p, clientStep(p, "").substr(0, 40)); }},
      {"started: one whole record of a ClientHello read",
       [](Pair& p) { serverStep(p, std::string("\x16\x03\x01\x00\x01\x01", 6)); }},
      {"started: the header of an SSLv2 ClientHello read",
       [](Pair& p) { serverStep(p, std::string("\x80\x40\x01\x03\x03", 5)); }},
      {"answered: first flight sent", [](Pair& p) { serverStep(p, clientStep(p, "")); }},
      // A forged Certificate of 100000 bytes, of which 98300 come in six records.
      {"answered: most of a long client message read",
       [](Pair& p) {
         serverStep(p, clientStep(p, ""));
         const std::string record("\x16\x03\x03\x40\x00", 5);
         std::string partial = record + std::string("\x0b\x01\x86\xa0", 4) + std::string(16384 - 4, '\0');
         for (int i = 0; i < 5; ++i) partial += record + std::string(16384, '\0');
         serverStep(p, partial);
       }},
      {"finished: handshake done",
       [](Pair& p) {
         serverStep(p, clientStep(p, ""));
         serverStep(p, clientStep(p, serverOutput(p)));
       }},
  };
  for (const Stage& stage : stages) {
    std::vector<Pair> pairs(connections + 1);
    for (Pair& pair : pairs) {
      pair.server.reset(SSL_new(server.TlsContext()));
      SSL_set_bio(pair.server.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
      SSL_set_accept_state(pair.server.get());
      pair.client.reset(SSL_new(clientContext.get()));
      SSL_set_bio(pair.client.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
      SSL_set_connect_state(pair.client.get());
      stage.drive(pair);
      pair.client.reset();
    }
    // The first pair pays for what OpenSSL sets up once; it is not counted.
    pairs.front().server.reset();
    std::size_t output = 0;
    std::size_t taken = 0;
    for (const Pair& pair : pairs) {
      output += pair.output;
      taken += pair.taken;
    }
    const std::size_t with = heapInUse();
    pairs.clear();
    const std::size_t without = heapInUse();
    std::printf("%-50s %8.0f bytes per connection (and %4zu of output, %6zu of input taken)\n", stage.name,
                (static_cast<double>(with - without) - static_cast<double>(output)) / connections,
                output / connections, taken / connections);
  }
  TlsHelperCleanup();
  return 0;
}
