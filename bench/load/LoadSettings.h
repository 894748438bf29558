// The load generator's command line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wyrload {

enum class Method { md5, tls12, tls10 };
enum class Peer { qelwyr, radius };
// How far a live session is taken before the generator leaves it idle: the server's answer
// to the Identity, or (EAP-TLS) the first fragment of the server's first flight.
enum class LiveDepth { identity, flight };

struct LoadSettings {
  std::string serverAddress = "127.0.0.1";
  int serverPort = 12521;
  Peer peer = Peer::qelwyr;
  Method method = Method::md5;
  std::string user;
  std::string password;
  std::string secret;  // RADIUS shared secret
  unsigned processes = 4;
  unsigned concurrency = 48;  // conversations in flight, over all processes
  double rate = 0;            // conversations started per second (0: as fast as answered)
  double warmupSeconds = 1;
  double seconds = 10;
  std::uint64_t count = 0;  // >0: run this many conversations, then stop (no timing)
  unsigned timeoutMs = 2000;
  pid_t serverPid = 0;
  unsigned live = 0;
  LiveDepth liveDepth = LiveDepth::identity;
  std::string sourceBase = "127.0.0.16";     // process k sends from this address + k
  std::string liveSourceBase = "127.1.0.1";  // live sessions come from here on
  unsigned maxPacket = 1200;                 // largest EAP-TLS packet the client sends
  std::string certificateFile;               // EAP-TLS client certificate (PEM), for servers that ask
  std::string keyFile;                       // its private key (PEM, not enciphered)
  // Flood mode (see FloodRun.h): forged sessions a second (0: no flood), how far each goes,
  // the EAP-TLS user they name, and the pauses of the slow conversations.
  double floodRate = 0;
  std::string floodDepth = "fragment";
  std::uint64_t floodCount = 0;       // >0: forge this many sessions, then stop forging
  std::size_t floodHelloBytes = 0;    // >0: a hostile ClientHello of at most this many bytes
  std::string floodUser;
  std::vector<double> pauses = {1};
  unsigned probeCount = 1;

  // Exits with the usage on a bad command line.
  static LoadSettings Parse(int argc, char** argv);
};

}  // namespace wyrload
