// EAP inside RADIUS (RFC 2865, RFC 3579), the client playing the authenticator: each EAP
// packet goes out in an Access-Request with User-Name, NAS-Identifier, the EAP-Message
// attributes, the State of the last Access-Challenge and a Message-Authenticator. An answer
// counts only when its identifier is the request's, its Response Authenticator and its
// Message-Authenticator check out with the shared secret, and it carries an EAP-Message.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "load/Transport.h"
#include "mivera/Digest.h"
#include "mivera/HMAC.h"
#include "util/MsgBuf.h"

namespace wyrload {

class EapOverRadius : public Transport {
 public:
  EapOverRadius(std::string secret, std::string user);

  void Reset() override;
  std::span<const std::uint8_t> Wrap(std::span<const std::uint8_t> eap) override;
  Unwrapped Unwrap(std::span<const std::uint8_t> datagram) override;

 private:
  using Authenticator = std::array<std::uint8_t, 16>;

  void PutAttribute(std::uint8_t type, const void* value, std::size_t length);
  // The Message-Authenticator of a packet whose own value is zeroed and whose
  // authenticator field holds what the RFC says.
  Authenticator MessageAuthenticator(std::span<const std::uint8_t> packet);
  bool ResponseAuthenticatorValid(std::span<const std::uint8_t> reply);

  std::string secret_;
  std::string user_;
  std::uint8_t id_ = 0;
  Authenticator requestAuthenticator_{};
  std::vector<std::uint8_t> state_;
  MsgBuf request_;
  std::vector<std::uint8_t> reply_;
  std::vector<std::uint8_t> eap_;
  qel::mivera::HMAC hmac_;
  qel::mivera::Digest md5_;
};

}  // namespace wyrload
