// The test client as the fuzz target and the seed generator run it: against a LoopbackPeer
// that plays the server, in one of a few variants (EAP-MD5, EAP-TLS over TLS 1.2 or 1.0,
// other cipher suites and key exchanges, a client certificate, a ClientHello of more than
// one fragment).
//
// Input: [variant][record]... with record = [flags][length, 2 bytes big-endian][datagram]:
// the server's datagrams in order. Each datagram of the client is answered with the next
// records up to the first whose flags lack bit 0 (bit 0: sent from a stranger's port, which
// the client must ignore); once the records are used up, with a 4-byte EAP Failure, which
// ends every run.
//
// Replays are exact only when the client draws the same random bytes as when the input was
// recorded: run it after resetRandom(clientSeed) on the calling thread.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "LoopbackPeer.h"

namespace fuzz {

inline constexpr std::uint64_t clientSeed = 0xC11E27;
inline constexpr std::uint8_t recordFromStranger = 0x01;

struct ClientVariant {
  enum class Mode { md5, tls, tls10 };
  const char* name;
  Mode mode;
  const char* user;
  const char* password;  // EAP-MD5
  std::function<void(SSL_CTX*)> prepare;
};
const std::vector<ClientVariant>& clientVariants();
const ClientVariant& clientVariant(std::uint8_t selector);

// The answers of the records of input (without its variant byte), for LoopbackPeer::serve.
LoopbackPeer::Answer replay(std::span<const std::uint8_t> records);
void appendAnswerRecord(std::vector<std::uint8_t>& input, std::span<const std::uint8_t> datagram,
                        std::uint8_t flags = 0);

// One run of the variant's client against the peer's port; it prints to out.
void runClient(const ClientVariant& variant, int port, std::FILE* out);

}  // namespace fuzz
