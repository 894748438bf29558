/*
 * Sets up the test client's side of the wyrtest fuzz target. It holds a fixed list of client
 * variants, each made of a mode, a user and an optional SSL_CTX hook. It also builds the replay
 * callback that answers the client from the input records. The callback keeps its position between
 * calls, serves records in order, and answers with an EAP Failure once they run out. runClient
 * maps the variant's mode onto the client's MD5 or TLS test against 127.0.0.1.
 */
#include "WyrtestHarness.h"

#include <openssl/ssl.h>

#include <memory>

#include "ServerHarness.h"
#include "qelwyr/wyrtest/WyrTestClient.h"

namespace fuzz {
namespace {

using Mode = ClientVariant::Mode;

void cipher(SSL_CTX* ctx, const char* list) { SSL_CTX_set_cipher_list(ctx, list); }

// A client with a certificate of its own, which the server does not ask for: the
// conversation runs as without it.
void clientCertificate(SSL_CTX* ctx) {
  // Seed 2 makes the client's pair differ from the server's (seed 1) and stay the same in every
  // process.
  static const Credentials credentials = makeCredentials("fuzz client", 2, 1500);
  SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(credentials.certDer.size()), credentials.certDer.data());
  SSL_CTX_use_PrivateKey(ctx, credentials.key.get());
}

// A ClientHello longer than one fragment: protocol names the server does not look at.
void longHello(SSL_CTX* ctx) {
  std::vector<unsigned char> protocols;
  // Builds twelve ALPN names, each preceded by its length byte: 115 bytes for i below 10 and 116
  // for 10 and 11. That makes 1394 bytes of extension.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "fuzz-protocol-" + std::to_string(i) + std::string(100, 'p');
    protocols.push_back(static_cast<unsigned char>(name.size()));
    protocols.insert(protocols.end(), name.begin(), name.end());
  }
  SSL_CTX_set_alpn_protos(ctx, protocols.data(), static_cast<unsigned>(protocols.size()));
}

// An EAP Failure: code 4, the request's identifier, then length 4 big-endian.
std::vector<std::uint8_t> failure(std::uint8_t id) { return {4, id, 0, 4}; }

}  // namespace

// The order matters: clientVariant picks an entry by position, so inserting an entry changes what
// existing inputs select.
const std::vector<ClientVariant>& clientVariants() {
  static const std::vector<ClientVariant> variants = {
      {"md5", Mode::md5, md5User, md5Password, nullptr},
      {"md5-wrong-password", Mode::md5, md5User, "wrong", nullptr},
      {"tls12", Mode::tls, tlsUser, nullptr, nullptr},
      {"tls10", Mode::tls10, tlsUser, nullptr, nullptr},
      {"tls12-cbc-sha1", Mode::tls, tlsUser, nullptr, [](SSL_CTX* ctx) { cipher(ctx, "ECDHE-ECDSA-AES128-SHA"); }},
      {"tls12-cbc-sha384", Mode::tls, tlsUser, nullptr, [](SSL_CTX* ctx) { cipher(ctx, "ECDHE-ECDSA-AES256-SHA384"); }},
      {"tls12-chacha", Mode::tls, tlsUser, nullptr, [](SSL_CTX* ctx) { cipher(ctx, "ECDHE-ECDSA-CHACHA20-POLY1305"); }},
      {"tls12-p256", Mode::tls, tlsUser, nullptr, [](SSL_CTX* ctx) { SSL_CTX_set1_groups_list(ctx, "P-256"); }},
      {"tls12-client-certificate", Mode::tls, tlsUser, nullptr, clientCertificate},
      {"tls12-long-hello", Mode::tls, tlsUser, nullptr, longHello},
      {"tls-for-md5-user", Mode::tls, md5User, nullptr, nullptr},
  };
  return variants;
}

const ClientVariant& clientVariant(std::uint8_t selector) {
  const auto& variants = clientVariants();
  // The selector wraps around the 11 entries; for example, byte 13 picks index 2, "tls12".
  return variants[selector % variants.size()];
}

LoopbackPeer::Answer replay(std::span<const std::uint8_t> records) {
  // The records and the position are shared, so every copy of the callback continues where the
  // last call stopped.
  auto input = std::make_shared<std::vector<std::uint8_t>>(records.begin(), records.end());
  auto pos = std::make_shared<std::size_t>(0);
  return [input, pos](std::span<const std::uint8_t> request) {
    std::vector<Datagram> answers;
    // Records flagged as from a stranger are queued and reading goes on; the first unflagged
    // record ends this answer.
    while (*pos + 3 <= input->size()) {
      const std::uint8_t flags = (*input)[*pos];
      const std::size_t length = std::min<std::size_t>(
          static_cast<std::size_t>((*input)[*pos + 1] << 8 | (*input)[*pos + 2]), input->size() - *pos - 3);
      const auto begin = input->begin() + static_cast<std::ptrdiff_t>(*pos + 3);
      *pos += 3 + length;
      answers.push_back({std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(length)),
                         (flags & recordFromStranger) != 0});
      if (!answers.back().fromStranger) return answers;
    }
    // When the records are used up, the Failure echoes the request's identifier byte, or 0 for a
    // request shorter than 2 bytes. For example, a request 2 7 ... is answered with 4 7 0 4.
    answers.push_back({failure(request.size() > 1 ? request[1] : 0), false});
    return answers;
  };
}

// Default flags 0 mean the answer comes from the server's own port.
void appendAnswerRecord(std::vector<std::uint8_t>& input, std::span<const std::uint8_t> datagram, std::uint8_t flags) {
  appendRecord(input, datagram, flags);
}

void runClient(const ClientVariant& variant, int port, std::FILE* out) {
  WyrTestClient::Settings settings;
  settings.port = port;
  settings.out = out;
  settings.prepareContext = variant.prepare;
  WyrTestClient client("127.0.0.1", settings);
  switch (variant.mode) {
    case Mode::md5:
      client.RunMd5Test(variant.user, variant.password);
      break;
    case Mode::tls:
      client.RunTlsTest(variant.user, WyrTestClient::TlsVersion::tls12);
      break;
    case Mode::tls10:
      client.RunTlsTest(variant.user, WyrTestClient::TlsVersion::tls10);
      break;
  }
}

}  // namespace fuzz
