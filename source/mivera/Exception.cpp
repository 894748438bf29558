#include "mivera/Exception.h"

#include <openssl/err.h>

namespace qel::mivera {
namespace {

// OpenSSL's reason for a PEM file without a "-----BEGIN" line; callers see it most often
// when they hand a file of the wrong kind, so the text says so.
constexpr int noPemStartLine = 108;

int appendLine(const char* line, std::size_t len, void* out) {
  static_cast<std::string*>(out)->append(line, len);
  return 1;
}

}  // namespace

CryptoError::CryptoError() { appendOpenSslErrors({}); }

CryptoError::CryptoError(const std::string& operation) { appendOpenSslErrors(operation + ": "); }

void CryptoError::appendOpenSslErrors(std::string message) {
  errorCode_ = static_cast<std::uint32_t>(ERR_peek_last_error());
  const int reason = ERR_GET_REASON(errorCode_);
  if (reason == noPemStartLine) {
    message += " invalid PEM file:";
  }
  if (reason == 0) {
    message += "OpenSSL returned no error.\n";
  } else {
    message += "OpenSSL error:\n";
    ERR_print_errors_cb(appendLine, &message);
  }
  ERR_clear_error();
  setMessage(std::move(message));
}

}  // namespace qel::mivera
