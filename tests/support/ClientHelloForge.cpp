/*
 * Builds, takes apart and distorts TLS ClientHello messages for tests. firstFlight runs a
 * configured OpenSSL client over memory BIOs and captures what it sends first. ClientHello::parse
 * turns those records into fields, and message() and records() serialise them back. flooded,
 * maxFloodCount and paddedTo grow a hello to chosen sizes, and hostileCertificate builds a
 * Certificate message of chained certificates up to a byte budget. Malformed input raises
 * std::invalid_argument, a length that cannot be encoded raises std::length_error, and an OpenSSL
 * failure raises std::runtime_error.
 */
#include "support/ClientHelloForge.h"

#include <openssl/bio.h>
#include <openssl/ct.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace qel::test {
namespace {

constexpr std::uint8_t handshakeRecord = 22;
constexpr std::uint8_t clientHelloType = 1;
constexpr std::uint8_t certificateType = 11;
constexpr std::uint16_t tls12RecordVersion = 0x0303;
// The largest plaintext fragment that a TLS record may carry, 2^14 bytes.
constexpr std::size_t maxRecordFragment = 16384;
constexpr std::size_t recordHeaderLength = 5;
constexpr std::size_t handshakeHeaderLength = 4;
constexpr std::size_t randomLength = 32;
// The largest values of one-, two- and three-byte length fields.
constexpr std::size_t max8 = 0xFF;
constexpr std::size_t max16 = 0xFFFF;
constexpr std::size_t max24 = 0xFFFFFF;
// Cipher suites that say something about the client rather than offer a cipher: the
// renegotiation SCSV and the fallback SCSV.
constexpr std::uint16_t renegotiationScsv = 0x00FF;
constexpr std::uint16_t fallbackScsv = 0x5600;
constexpr std::uint8_t statusTypeOcsp = 1;
// The signature algorithms a hello without its own list gets (OpenSSL's first ones).
constexpr std::uint16_t defaultSignatureAlgorithms[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501};

// Big-endian reads over TLS bytes; std::invalid_argument past their end.
class Reader {
 public:
  // Views the bytes without copying them, so the caller's string must outlive the reader and every
  // view it hands out.
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t number(std::size_t width) {
    const std::string_view raw = take(width);
    std::size_t value = 0;
    // Accumulates big-endian: bytes 01 02 give 0x0102 = 258.
    for (const char c : raw) value = value << 8 | static_cast<std::uint8_t>(c);
    return value;
  }
  std::string_view take(std::size_t length) {
    // Compared against the bytes left rather than as pos_ + length, so a huge length cannot wrap;
    // pos_ never passes the end.
    if (length > bytes_.size() - pos_) throw std::invalid_argument("TLS bytes: a length runs past their end");
    const std::string_view part = bytes_.substr(pos_, length);
    pos_ += length;
    return part;
  }
  // The bytes behind a length field of the width.
  std::string_view vector(std::size_t width) { return take(number(width)); }
  bool done() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The handshake messages that TLS records carry, joined, and the first record's version;
// std::invalid_argument for a record of another type or an empty one.
std::string joinedHandshakeRecords(std::string_view records, std::uint16_t* recordVersion = nullptr) {
  // Each record is a type byte, a two-byte version and a fragment behind a two-byte length;
  // fragments are joined without regard to where messages begin.
  Reader wire(records);
  std::string messages;
  while (!wire.done()) {
    const std::size_t type = wire.number(1);
    const auto version = static_cast<std::uint16_t>(wire.number(2));
    const std::string_view fragment = wire.vector(2);
    if (type != handshakeRecord || fragment.empty()) throw std::invalid_argument("TLS records: not a handshake record");
    // Fragments are never empty, so messages is empty only while the first record is read, and
    // only that record's version is kept.
    if (recordVersion != nullptr && messages.empty()) *recordVersion = version;
    messages += fragment;
  }
  return messages;
}

// Writes the low width bytes big-endian, so put(out, 0x0303, 2) appends 03 03. Higher bits are
// dropped silently, and putVector checks the length before calling it.
void put(std::string& out, std::size_t value, std::size_t width) {
  for (std::size_t i = width; i > 0; --i) out += static_cast<char>((value >> (8 * (i - 1))) & 0xFF);
}

// The bytes behind a length field of the width; std::length_error when the field cannot say it.
void putVector(std::string& out, std::string_view bytes, std::size_t width, const char* what) {
  // Any width other than 1 or 2 is treated as a three-byte field.
  const std::size_t limit = width == 1 ? max8 : width == 2 ? max16 : max24;
  if (bytes.size() > limit) throw std::length_error(std::string("ClientHello: too long for its length field: ") + what);
  put(out, bytes.size(), width);
  out += bytes;
}

std::string list16(const std::vector<std::uint16_t>& values) {
  std::string out;
  for (const std::uint16_t v : values) put(out, v, 2);
  return out;
}

// count values taken from the pattern over and over.
std::vector<std::uint16_t> repeated(const std::vector<std::uint16_t>& pattern, std::size_t count) {
  // pattern must not be empty, because of the modulo; with pattern {A, B} and count 5 the result
  // is A B A B A.
  std::vector<std::uint16_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(pattern[i % pattern.size()]);
  return out;
}

// A handshake message in records of at most maxFragment bytes each.
std::string handshakeRecords(std::string_view message, std::uint16_t recordVersion, std::size_t maxFragment) {
  // A maximum of 0 becomes 1 and anything above 2^14 becomes 2^14. A 10000-byte message with
  // maximum 4096 yields records of 4096, 4096 and 1808 bytes, and an empty message yields no
  // record.
  maxFragment = std::clamp<std::size_t>(maxFragment, 1, maxRecordFragment);
  std::string out;
  for (std::size_t pos = 0; pos < message.size(); pos += maxFragment) {
    out += static_cast<char>(handshakeRecord);
    put(out, recordVersion, 2);
    putVector(out, message.substr(pos, maxFragment), 2, "record");
  }
  return out;
}

// A version 1 certificate "CN=<number>" issued by "CN=<number + 1>", of the key, signed
// with it (DER).
std::string chainedCertificate(EVP_PKEY* key, std::size_t number) {
  // Returns a null name when OpenSSL cannot make or fill it, which the single condition below
  // turns into the throw.
  const std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  const auto name = [](std::size_t n) {
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> out(X509_NAME_new(), X509_NAME_free);
    const std::string text = std::to_string(n);
    if (out && X509_NAME_add_entry_by_txt(out.get(), "CN", MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(text.c_str()), -1, -1, 0) != 1) {
      out.reset();
    }
    return out;
  };
  const auto subject = name(number);
  const auto issuer = name(number + 1);
  unsigned char* der = nullptr;
  int length = 0;
  // No version is set, so the certificate keeps OpenSSL's default version 1. It gets serial 1 and
  // is valid from now for 86400 seconds. The null digest is what X509_sign needs for an Ed25519
  // key.
  if (cert && subject && issuer && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
      X509_set_subject_name(cert.get(), subject.get()) == 1 && X509_set_issuer_name(cert.get(), issuer.get()) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr && X509_set_pubkey(cert.get(), key) == 1 &&
      X509_sign(cert.get(), key, nullptr) > 0) {
    length = i2d_X509(cert.get(), &der);
  }
  if (length <= 0) throw std::runtime_error("hostileCertificate: OpenSSL cannot make a certificate");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// An OCSP status_request (RFC 6066) naming the responders, without request extensions.
std::string statusRequest(std::size_t count, bool byKey) {
  std::string id;
  if (byKey) {
    // ResponderID byKey: [2] EXPLICIT KeyHash, an OCTET STRING of a SHA-1 hash.
    id = std::string("\xA2\x16\x04\x14", 4) + std::string(20, '\x5A');
  } else {
    // ResponderID byName: [1] EXPLICIT Name, here the empty Name.
    id = std::string("\xA1\x02\x30\x00", 4);
  }
  // The structure is a status type byte, the responder ID list behind a two-byte length, then an
  // empty two-byte extensions field. A count too large for that length throws std::length_error.
  std::string ids;
  for (std::size_t i = 0; i < count; ++i) putVector(ids, id, 2, "responder ID");
  std::string data(1, static_cast<char>(statusTypeOcsp));
  putVector(data, ids, 2, "responder ID list");
  putVector(data, "", 2, "request extensions");
  return data;
}

std::vector<std::uint16_t> signatureAlgorithmsOf(const ClientHello& hello) {
  std::vector<std::uint16_t> out;
  // Malformed extension data throws std::invalid_argument; bytes after the list are ignored.
  if (const TlsExtension* ext = hello.find(extSignatureAlgorithms)) {
    Reader reader(ext->data);
    Reader list(reader.vector(2));
    while (!list.done()) out.push_back(static_cast<std::uint16_t>(list.number(2)));
  }
  // A missing or empty list falls back to the defaults, so repeated never gets an empty pattern.
  if (out.empty()) out.assign(std::begin(defaultSignatureAlgorithms), std::end(defaultSignatureAlgorithms));
  return out;
}

// Extensions that OpenSSL does not write, added to the browser's hello as a browser adds them.
struct CustomExtension {
  std::uint16_t type;
  std::string_view data;
};
// The views point at string literals in a static array, so the pointer handed to OpenSSL as the
// callback argument stays valid for any context.
constexpr CustomExtension browserExtensions[] = {
    {0x0A0A, {"", 0}},                    // GREASE (RFC 8701), empty, first
    {27, {"\x02\x00\x02", 3}},            // compress_certificate (RFC 8879): brotli
    {17513, {"\x00\x03\x02h2", 6}},       // application_settings: h2
    {0xFAFA, {"\x00", 1}},                // GREASE, one byte
};

// OpenSSL calls this while writing the hello; the argument selects the entry, and returning 1 asks
// OpenSSL to include the extension.
int addCustomExtension(SSL*, unsigned int, unsigned int, const unsigned char** out, std::size_t* outlen, X509*,
                       std::size_t, int*, void* arg) {
  const auto* extension = static_cast<const CustomExtension*>(arg);
  *out = reinterpret_cast<const unsigned char*>(extension->data.data());
  *outlen = extension->data.size();
  return 1;
}

// Each protocol is preceded by its length; sizeof - 1 leaves out the terminating NUL.
constexpr unsigned char browserAlpn[] = "\x02h2\x08http/1.1";

}  // namespace

ClientHello ClientHello::parse(const std::string& records) {
  std::uint16_t recordVersion = 0;
  const std::string message = joinedHandshakeRecords(records, &recordVersion);
  Reader handshake(message);
  // The records must carry exactly one handshake message, and it must be a ClientHello.
  if (handshake.number(1) != clientHelloType) throw std::invalid_argument("ClientHello: another handshake message");
  Reader body(handshake.vector(3));
  if (!handshake.done()) throw std::invalid_argument("ClientHello: more than one message");

  ClientHello hello;
  hello.recordVersion = recordVersion;
  hello.version = static_cast<std::uint16_t>(body.number(2));
  hello.random = body.take(randomLength);
  hello.sessionId = body.vector(1);
  Reader suites(body.vector(2));
  while (!suites.done()) hello.cipherSuites.push_back(static_cast<std::uint16_t>(suites.number(2)));
  hello.compressionMethods = body.vector(1);
  // An absent extensions block is told apart from an empty one, so message() of a parsed hello
  // reproduces its handshake message byte for byte.
  hello.hasExtensions = !body.done();
  if (hello.hasExtensions) {
    Reader extensions(body.vector(2));
    while (!extensions.done()) {
      TlsExtension extension;
      extension.type = static_cast<std::uint16_t>(extensions.number(2));
      extension.data = extensions.vector(2);
      hello.extensions.push_back(std::move(extension));
    }
  }
  if (!body.done()) throw std::invalid_argument("ClientHello: bytes after the extensions");
  return hello;
}

std::string ClientHello::message() const {
  // The random is the only field with a fixed size; every other field is checked against its
  // length field by putVector.
  if (random.size() != randomLength) throw std::length_error("ClientHello: the random is not 32 bytes");
  std::string body;
  put(body, version, 2);
  body += random;
  putVector(body, sessionId, 1, "session ID");
  putVector(body, list16(cipherSuites), 2, "cipher suites");
  putVector(body, compressionMethods, 1, "compression methods");
  if (hasExtensions) {
    std::string all;
    for (const TlsExtension& extension : extensions) {
      put(all, extension.type, 2);
      putVector(all, extension.data, 2, "extension");
    }
    putVector(body, all, 2, "extensions");
  }
  std::string out(1, static_cast<char>(clientHelloType));
  putVector(out, body, 3, "ClientHello");
  return out;
}

std::string ClientHello::records(std::size_t maxFragment) const {
  return handshakeRecords(message(), recordVersion, maxFragment);
}

const TlsExtension* ClientHello::find(std::uint16_t type) const {
  const auto it = std::find_if(extensions.begin(), extensions.end(), [type](const auto& e) { return e.type == type; });
  return it != extensions.end() ? &*it : nullptr;
}

// An existing extension of the same type is replaced in place, keeping its position. A new one
// goes before the first padding or pre_shared_key extension, because pre_shared_key has to be last
// under RFC 8446 and padding is kept behind the others; without either, it goes at the end.
void ClientHello::set(TlsExtension extension) {
  hasExtensions = true;
  const auto same = std::find_if(extensions.begin(), extensions.end(),
                                 [&](const TlsExtension& e) { return e.type == extension.type; });
  if (same != extensions.end()) {
    *same = std::move(extension);
    return;
  }
  const auto last = std::find_if(extensions.begin(), extensions.end(), [](const TlsExtension& e) {
    return e.type == extPadding || e.type == extPreSharedKey;
  });
  extensions.insert(last, std::move(extension));
}

bool configureClientContext(SSL_CTX* context, HelloClient client) {
  switch (client) {
    case HelloClient::openSsl:
      // OpenSSL's own client hello, capped at TLS 1.2, plus an OCSP status request.
      return SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) == 1 &&
             SSL_CTX_set_tlsext_status_type(context, TLSEXT_STATUSTYPE_ocsp) == 1;
    case HelloClient::browser: {
      bool ok = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
                SSL_CTX_set_cipher_list(context,
                                        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                        "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:"
                                        "AES256-GCM-SHA384:AES128-SHA:AES256-SHA") == 1 &&
                SSL_CTX_set1_groups_list(context, "X25519:P-256:P-384") == 1 &&
                SSL_CTX_set1_sigalgs_list(context,
                                          "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:"
                                          "rsa_pss_rsae_sha384:RSA+SHA384:rsa_pss_rsae_sha512:RSA+SHA512") == 1 &&
                SSL_CTX_set_alpn_protos(context, browserAlpn, sizeof browserAlpn - 1) == 0 &&
                SSL_CTX_set_tlsext_status_type(context, TLSEXT_STATUSTYPE_ocsp) == 1 &&
                SSL_CTX_enable_ct(context, SSL_CT_VALIDATION_PERMISSIVE) == 1;
      // Outside the ok chain, because SSL_CTX_set_options returns the new option mask rather than
      // a success flag.
      SSL_CTX_set_options(context, SSL_OP_TLSEXT_PADDING);
      for (const CustomExtension& extension : browserExtensions) {
        // ok && stops at the first failing registration; each entry's address is the callback
        // argument.
        ok = ok && SSL_CTX_add_custom_ext(context, extension.type, SSL_EXT_CLIENT_HELLO, addCustomExtension, nullptr,
                                          const_cast<CustomExtension*>(&extension), nullptr, nullptr) == 1;
      }
      return ok;
    }
    case HelloClient::tls10:
      // Security level 0 lets OpenSSL offer the old suites that a TLS 1.0 hello lists.
      return SSL_CTX_set_max_proto_version(context, TLS1_VERSION) == 1 &&
             SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0") == 1;
    case HelloClient::tls10Bare:
      // Without elliptic-curve suites there is nothing for supported_groups to say, and the
      // options leave out the rest.
      SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_NO_EXTENDED_MASTER_SECRET | SSL_OP_NO_ENCRYPT_THEN_MAC);
      return SSL_CTX_set_max_proto_version(context, TLS1_VERSION) == 1 &&
             SSL_CTX_set_cipher_list(context, "kDHE:!aNULL:@SECLEVEL=0") == 1;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

bool configureClientConnection(SSL* connection, HelloClient client) {
  if (client != HelloClient::browser) return true;
  // Only the browser mode sends a server name.
  return SSL_set_tlsext_host_name(connection, "eap.example.org") == 1;
}

std::string firstFlight(HelloClient client) {
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context || !configureClientContext(context.get(), client)) {
    throw std::runtime_error("ClientHelloForge: no client context");
  }
  const std::unique_ptr<SSL, decltype(&SSL_free)> connection(SSL_new(context.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!connection || in == nullptr || out == nullptr || !configureClientConnection(connection.get(), client)) {
    BIO_free(in);
    BIO_free(out);
    throw std::runtime_error("ClientHelloForge: no client connection");
  }
  // SSL_set_bio hands both BIOs to the connection, which frees them; that is why they are freed by
  // hand only on the failure path above.
  SSL_set_bio(connection.get(), in, out);
  SSL_set_connect_state(connection.get());
  // No server answers, so the handshake stops after writing the first flight; the error it leaves
  // is cleared so it does not reach later OpenSSL error checks.
  SSL_do_handshake(connection.get());
  ERR_clear_error();
  std::string flight;
  char buf[4096];
  // Drains everything the client wrote, which can span several records.
  for (int n = 0; (n = BIO_read(out, buf, sizeof buf)) > 0;) flight.append(buf, static_cast<std::size_t>(n));
  if (flight.empty()) throw std::runtime_error("ClientHelloForge: the client sent nothing");
  return flight;
}

const char* floodName(HelloFlood flood) {
  switch (flood) {
    case HelloFlood::responderIdsByName:
      return "responder-ids";
    case HelloFlood::responderIdsByKey:
      return "responder-keys";
    case HelloFlood::cipherSuites:
      return "cipher-suites";
    case HelloFlood::signatureAlgorithms:
      return "signature-algorithms";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// Works on a copy; the caller's hello is unchanged.
ClientHello flooded(ClientHello hello, HelloFlood flood, std::size_t count) {
  switch (flood) {
    case HelloFlood::responderIdsByName:
    case HelloFlood::responderIdsByKey:
      hello.set({extStatusRequest, statusRequest(count, flood == HelloFlood::responderIdsByKey)});
      break;
    case HelloFlood::cipherSuites: {
      // The signalling suites are dropped so that only real suites are repeated, and they are
      // absent from the flooded list.
      std::vector<std::uint16_t> own;
      std::copy_if(hello.cipherSuites.begin(), hello.cipherSuites.end(), std::back_inserter(own),
                   [](std::uint16_t suite) { return suite != renegotiationScsv && suite != fallbackScsv; });
      if (own.empty()) throw std::length_error("ClientHello: no cipher suite to repeat");
      hello.cipherSuites = repeated(own, count);
      break;
    }
    case HelloFlood::signatureAlgorithms: {
      std::string data;
      putVector(data, list16(repeated(signatureAlgorithmsOf(hello), count)), 2, "signature algorithms");
      hello.set({extSignatureAlgorithms, std::move(data)});
      break;
    }
  }
  // Building the message here makes a count that overflows a length field throw std::length_error
  // now instead of later.
  hello.message();  // throws when it no longer fits
  return hello;
}

// Searches for the largest count whose message is at most maxMessageLength bytes. It assumes that
// a larger count never gives a shorter message. The search keeps low fitting, or at 0, and high
// not fitting; about 16 halvings from 65536 end it. The result is 0 when not even one entry fits,
// and std::invalid_argument from a malformed hello still propagates.
std::size_t maxFloodCount(const ClientHello& hello, HelloFlood flood, std::size_t maxMessageLength) {
  const auto fits = [&](std::size_t count) {
    try {
      return flooded(hello, flood, count).message().size() <= maxMessageLength;
    } catch (const std::length_error&) {
      return false;
    }
  };
  // Every list here has a 16-bit length: fewer than 2^16 entries fit.
  std::size_t low = 0;
  std::size_t high = max16 + 1;
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    (fits(middle) ? low : high) = middle;
  }
  return low;
}

ClientHello paddedTo(ClientHello hello, std::size_t messageLength) {
  hello.extensions.erase(std::remove_if(hello.extensions.begin(), hello.extensions.end(),
                                        [](const TlsExtension& e) { return e.type == extPadding; }),
                         hello.extensions.end());
  // Adds 2 for the extensions length field that set() will bring in when the hello had none. With
  // extensions present, an unpadded length of 200 and a target of 512 give 308 zero bytes plus the
  // 4-byte extension header.
  const std::size_t unpadded = hello.message().size() + (hello.hasExtensions ? 0 : 2);
  constexpr std::size_t extensionHeader = 4;
  if (messageLength < unpadded + extensionHeader) throw std::length_error("ClientHello: already longer");
  hello.set({extPadding, std::string(messageLength - unpadded - extensionHeader, '\0')});
  // The result is checked again, so no hello of another length is returned.
  if (hello.message().size() != messageLength) throw std::length_error("ClientHello: cannot be padded to that length");
  return hello;
}

// Returns the message types in order; each message's body is skipped by its three-byte length, and
// a truncated message throws std::invalid_argument.
std::vector<int> handshakeTypes(const std::string& records) {
  const std::string messages = joinedHandshakeRecords(records);
  Reader handshake(messages);
  std::vector<int> types;
  while (!handshake.done()) {
    types.push_back(static_cast<int>(handshake.number(1)));
    handshake.vector(3);
  }
  return types;
}

HostileCertificate hostileCertificate(std::size_t listBytes) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                                 EVP_PKEY_free);
  if (!key) throw std::runtime_error("hostileCertificate: no Ed25519 key");
  std::string list;
  HostileCertificate out;
  // Certificate n names n + 1 as its issuer, and all are signed by one key. The loop stops before
  // the certificate that would push the body past listBytes. With 300-byte certificates and a
  // budget of 1000, the sizes are 306, 609 and 912, and a fourth would reach 1215, so three are
  // kept. A budget below the first certificate gives an empty list.
  for (;; ++out.certificates) {
    const std::string cert = chainedCertificate(key.get(), out.certificates);
    // The message's body: the list behind its length, and the certificate behind its own.
    if (3 + list.size() + 3 + cert.size() > listBytes) break;
    putVector(list, cert, 3, "certificate");
  }
  std::string body;
  putVector(body, list, 3, "certificate list");
  std::string message(1, static_cast<char>(certificateType));
  putVector(message, body, 3, "Certificate");
  // Split into maximum-size records with the TLS 1.2 record version.
  out.records = handshakeRecords(message, tls12RecordVersion, maxRecordFragment);
  return out;
}

}  // namespace qel::test
