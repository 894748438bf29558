// Genuine and hostile TLS ClientHellos, a hostile client Certificate, and the handshake
// messages of a flight, for the server's tests and benchmarks.
//
// A genuine ClientHello is the first flight of a real client on memory BIOs: OpenSSL's client
// configured as one of the kinds of client below. ClientHello takes such a flight apart into
// its fields and extensions and puts it together again as TLS records, every length
// recomputed (the handshake message's, the lists', the extensions' and the records'), so a
// test or a benchmark can change any part and still send a well-formed message. The hostile
// variants are valid ClientHellos that no real client sends: long lists that OpenSSL turns
// into one object per entry and keeps until the connection is freed.
//
//   ClientHello hello = ClientHello::parse(firstFlight(HelloClient::openSsl));
//   hello = flooded(hello, HelloFlood::responderIdsByName, maxFloodCount(hello, HelloFlood::responderIdsByName));
//   std::string wire = hello.records();  // about 64 KiB in five records
//
// Only the C++ library and OpenSSL are used, so the benchmarks compile this file too.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

// A TLS extension as it travels: its type and its data.
struct TlsExtension {
  std::uint16_t type = 0;
  std::string data;
};

// Extension types the forge writes.
inline constexpr std::uint16_t extServerName = 0;
inline constexpr std::uint16_t extStatusRequest = 5;
inline constexpr std::uint16_t extSupportedGroups = 10;
inline constexpr std::uint16_t extSignatureAlgorithms = 13;
inline constexpr std::uint16_t extPadding = 21;
inline constexpr std::uint16_t extPreSharedKey = 41;

struct ClientHello {
  std::uint16_t recordVersion = 0x0301;  // in the headers of the records that carry it
  std::uint16_t version = 0x0303;        // the client's (legacy) version
  std::string random;                    // 32 bytes
  std::string sessionId;
  std::vector<std::uint16_t> cipherSuites;
  std::string compressionMethods;
  // A ClientHello without extensions ends after its compression methods (the oldest clients
  // send it so); with them, an empty list still has its length.
  bool hasExtensions = true;
  std::vector<TlsExtension> extensions;

  // Takes apart the TLS records of a client's first flight (handshake records only, holding
  // one ClientHello whole); std::invalid_argument when they are not that.
  static ClientHello parse(const std::string& records);

  // The handshake message: type 1, its 24-bit length, the body. std::length_error when a
  // list or the extensions pass what their length fields can say.
  std::string message() const;
  // The message in handshake records of at most maxFragment bytes each, as a client splits a
  // message longer than a record may be.
  std::string records(std::size_t maxFragment = 16384) const;

  // The extension of the type, or null.
  const TlsExtension* find(std::uint16_t type) const;
  // Replaces the extension of its type, or adds it before the padding and the pre-shared key
  // (which a client puts last).
  void set(TlsExtension extension);
};

// The clients whose first flight the forge starts from.
enum class HelloClient {
  // OpenSSL's client of TLS 1.2, as EAP peers built on it (wpa_supplicant) run it: OpenSSL's
  // defaults, and OCSP stapling asked for (an empty status_request).
  openSsl,
  // A browser's: TLS 1.3 offered (supported_versions, key_share, psk_key_exchange_modes),
  // SNI, ALPN, supported_groups, its signature algorithms, status_request, a request for
  // certificate timestamps, the extended master secret, session tickets, padding to 512
  // bytes, certificate compression, application settings and two GREASE extensions.
  browser,
  // OpenSSL's client of TLS 1.0, with its extensions.
  tls10,
  // A TLS 1.0 client that sends no extensions at all, as the oldest clients do.
  tls10Bare,
};

// Configures a client context (TLS_client_method) and a connection made from it afterwards
// to send the kind's ClientHello. False when OpenSSL refuses a setting.
bool configureClientContext(SSL_CTX* context, HelloClient client);
bool configureClientConnection(SSL* connection, HelloClient client);
// The TLS records of the kind's ClientHello, from a fresh client; std::runtime_error when
// OpenSSL cannot make one.
std::string firstFlight(HelloClient client);

// The lists that a hostile ClientHello fills.
enum class HelloFlood {
  responderIdsByName,   // status_request (OCSP) naming count responders by an empty Name
  responderIdsByKey,    // ... by the SHA-1 hash of their key
  cipherSuites,         // count cipher suites: the hello's own, over and over
  signatureAlgorithms,  // count signature algorithms: the hello's own, over and over
};
// Short names of the kinds, for command lines and test names: "responder-ids",
// "responder-keys", "cipher-suites", "signature-algorithms".
const char* floodName(HelloFlood flood);

// The hello with count entries in the flood's list (the list replaced, the rest kept);
// std::length_error when they do not fit its length fields.
ClientHello flooded(ClientHello hello, HelloFlood flood, std::size_t count);
// The most entries of the flood that the hello can carry, in a handshake message of at most
// maxMessageLength bytes (header included) when given.
std::size_t maxFloodCount(const ClientHello& hello, HelloFlood flood, std::size_t maxMessageLength = SIZE_MAX);
// The hello with a padding extension that makes its handshake message messageLength bytes
// long (header included); std::length_error when it cannot.
ClientHello paddedTo(ClientHello hello, std::size_t messageLength);

// The types of the handshake messages in TLS records that carry handshake messages only (a
// flight of either side), in their order; std::invalid_argument when they are not that.
std::vector<int> handshakeTypes(const std::string& records);

// A client's Certificate message that no genuine client sends: as many tiny certificates as
// a message body of at most listBytes bytes holds (OpenSSL reads up to 100 KiB of them),
// each issued by the next one by name and all signed with one Ed25519 key, so that a server
// that verifies it parses every certificate and builds a chain through them.
struct HostileCertificate {
  std::string records;  // the message in TLS 1.2 handshake records of at most 16 KiB
  std::size_t certificates = 0;
};
// std::runtime_error when OpenSSL cannot make the certificates.
HostileCertificate hostileCertificate(std::size_t listBytes = 100 * 1024);

}  // namespace qel::test
