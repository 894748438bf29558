// The crypto wrapper's exceptions.
//
// Exception is raised for a wrong argument; CryptoError for a failed OpenSSL call. A
// CryptoError's message is the failing operation's name followed by OpenSSL's error queue,
// which it takes over (the queue is empty afterwards).
#pragma once

#include <cstdint>
#include <string>

#include "pal/Exception.h"

namespace qel::mivera {

class Exception : public ExceptionImpl<Exception, qel::Exception> {
 public:
  Exception() = default;
  explicit Exception(std::string message) : ExceptionImpl(std::move(message)) {}
};

class CryptoError : public ExceptionImpl<CryptoError, Exception> {
 public:
  // The message without ": "; only OpenSSL's status text and queue.
  CryptoError();
  // operation + ": " + OpenSSL's status text and queue.
  explicit CryptoError(const std::string& operation);

  // The OpenSSL error code that was last queued when the error was built, 0 for none.
  std::uint32_t errorCode() const { return errorCode_; }

 private:
  void appendOpenSslErrors(std::string message);

  std::uint32_t errorCode_ = 0;
};

}  // namespace qel::mivera
