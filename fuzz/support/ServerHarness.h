// A WyrSrv as the fuzz targets and the seed generator make it: users of each kind, a TLS
// context with a fixed certificate and key, small session limits and a clock the input
// moves; and the record format that carries a conversation of several datagrams.
//
// Record: [op][length, 2 bytes big-endian][datagram]. op bits 0-1 choose the client's
// address (10.0.0.1, 10.0.0.2, 192.168.1.1, 127.0.0.1), bits 2-3 its port (1000 + n); bit 4
// writes the datagram's size into its EAP length field; bit 5 runs the expiry first; bits
// 6-7 move the clock by 0, 1, 60 or 200 seconds.
//
// Replays are exact only when the server draws the same random bytes as when the input was
// recorded: make the server after resetRandom(serverSeed) on the thread that runs it.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mivera/OpenSslPtr.h"
#include "util/QelIpAddr.h"

class WyrSrv;

namespace fuzz {

inline constexpr std::uint64_t serverSeed = 0x5E77E2;
inline constexpr std::uint8_t recordFixLength = 0x10;

// A self-signed certificate and its key (P-256, or RSA of rsaBits), with a comment of
// commentLength bytes: the server's carries one long enough that its first flight takes two
// EAP-TLS fragments.
struct Credentials {
  qel::mivera::EvpPkeyPtr key;
  std::vector<std::uint8_t> certDer;
};
// The same bytes in every process: made from the deterministic random sequence of seed; the
// calling thread's own sequence is left as it was.
Credentials makeCredentials(const std::string& commonName, std::uint64_t seed, std::size_t commentLength,
                            unsigned rsaBits = 0);
const Credentials& serverCredentials();

// The users: "abc" (EAP-MD5, password "pw"), "tls" (EAP-TLS), "lan" (EAP-MD5, only from
// 10.0.0.0/24).
inline constexpr const char* md5User = "abc";
inline constexpr const char* md5Password = "pw";
inline constexpr const char* tlsUser = "tls";

// A server on the clock *now. Its traces go to standard output under FUZZ_TRACE.
std::unique_ptr<WyrSrv> makeServer(std::int64_t* now);

struct Peer {
  QelIpAddr address;
  int port;
};
// Hands the records of input to the server. With a peer, every datagram comes from it.
void runRecords(WyrSrv& server, std::int64_t& now, std::span<const std::uint8_t> input,
                const std::optional<Peer>& peer = std::nullopt);
// One record of a client datagram from 10.0.0.1:1000, its length field kept right.
void appendRecord(std::vector<std::uint8_t>& input, std::span<const std::uint8_t> datagram,
                  std::uint8_t op = recordFixLength);

}  // namespace fuzz
