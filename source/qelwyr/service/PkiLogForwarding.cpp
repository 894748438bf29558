#include "qelwyr/service/PkiLogForwarding.h"

#include <mutex>
#include <string_view>

#include "pki/QelPki.h"
#include "qelwyr/WyrSrv.h"

namespace {

// The library calls from any of its threads (the store watch, a conversation's signing).
std::mutex forwardingLock;
WyrSrv* target = nullptr;

constexpr unsigned errorLevel = 1;

// The certificate store's lines (its tags "CSP" and "CNG"); the library's own, such as the
// opening of an interface, are no error of the server's.
bool fromCertificateStore(std::string_view text) { return text.starts_with("CSP") || text.starts_with("CNG"); }

int forwardLine(unsigned /*level*/, const char* text) {
  const std::lock_guard lock(forwardingLock);
  if (target != nullptr && text != nullptr && fromCertificateStore(text)) {
    // Log escapes the line as it cuts it; an escape made here could be cut in half.
    target->Log("%s", text);
  }
  return 1;
}

}  // namespace

void ForwardPkiLog(WyrSrv* server) {
  const std::lock_guard lock(forwardingLock);
  target = server;
  // The library keeps a callback once given; level 0 passes no line.
  QelPkiSetLogCallback(forwardLine, server != nullptr ? errorLevel : 0);
}
