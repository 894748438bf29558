#include "load/EapOverRadius.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "mivera/DigestAlgorithm.h"

namespace wyrload {

namespace {

// RADIUS codes and attribute types.
constexpr std::uint8_t accessRequest = 1;
constexpr std::uint8_t accessAccept = 2;
constexpr std::uint8_t accessReject = 3;
constexpr std::uint8_t accessChallenge = 11;
constexpr std::uint8_t userName = 1;
constexpr std::uint8_t state = 24;
constexpr std::uint8_t nasIdentifier = 32;
constexpr std::uint8_t eapMessage = 79;
constexpr std::uint8_t messageAuthenticator = 80;

constexpr std::size_t headerLength = 20;
constexpr std::size_t authenticatorOffset = 4;
constexpr std::size_t authenticatorLength = 16;
constexpr std::size_t maxAttributeValue = 253;
constexpr const char* nasName = "wyrload";

}  // namespace

EapOverRadius::EapOverRadius(std::string secret, std::string user)
    : secret_(std::move(secret)),
      user_(std::move(user)),
      hmac_(qel::mivera::digest::md5, secret_.data(), secret_.size()),
      md5_(qel::mivera::digest::md5) {}

void EapOverRadius::Reset() { state_.clear(); }

void EapOverRadius::PutAttribute(std::uint8_t type, const void* value, std::size_t length) {
  request_.put8(type);
  request_.put8(static_cast<std::uint8_t>(length + 2));
  request_.putBytes(value, static_cast<std::uint32_t>(length));
}

EapOverRadius::Authenticator EapOverRadius::MessageAuthenticator(std::span<const std::uint8_t> packet) {
  Authenticator value{};
  hmac_.init();
  hmac_.update(packet.data(), packet.size());
  hmac_.final(value.data());
  return value;
}

std::span<const std::uint8_t> EapOverRadius::Wrap(std::span<const std::uint8_t> eap) {
  ++id_;
  RAND_bytes(requestAuthenticator_.data(), static_cast<int>(requestAuthenticator_.size()));
  request_.reset();
  request_.put8(accessRequest);
  request_.put8(id_);
  request_.put16(0);
  request_.putBytes(requestAuthenticator_.data(), authenticatorLength);
  PutAttribute(userName, user_.data(), user_.size());
  PutAttribute(nasIdentifier, nasName, std::char_traits<char>::length(nasName));
  for (std::size_t at = 0; at < eap.size(); at += maxAttributeValue) {
    PutAttribute(eapMessage, eap.data() + at, std::min(maxAttributeValue, eap.size() - at));
  }
  if (!state_.empty()) PutAttribute(state, state_.data(), state_.size());
  const Authenticator zero{};
  const std::uint32_t authenticatorAt = request_.length() + 2;
  PutAttribute(messageAuthenticator, zero.data(), zero.size());
  request_.patch16(2, static_cast<std::uint16_t>(request_.length()));
  const Authenticator mac = MessageAuthenticator({request_.data(), request_.length()});
  request_.writeAt(mac.data(), authenticatorAt, authenticatorLength);
  return {request_.data(), request_.length()};
}

bool EapOverRadius::ResponseAuthenticatorValid(std::span<const std::uint8_t> reply) {
  Authenticator expected{};
  md5_.init();
  md5_.update(reply.data(), authenticatorOffset);
  md5_.update(requestAuthenticator_.data(), authenticatorLength);
  md5_.update(reply.data() + headerLength, reply.size() - headerLength);
  md5_.update(secret_.data(), secret_.size());
  md5_.final(expected.data());
  return CRYPTO_memcmp(expected.data(), reply.data() + authenticatorOffset, authenticatorLength) == 0;
}

Unwrapped EapOverRadius::Unwrap(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < headerLength) return {Unwrapped::broken, {}, "short RADIUS packet"};
  const std::size_t length = static_cast<std::size_t>(datagram[2]) << 8 | datagram[3];
  if (length < headerLength || length > datagram.size()) return {Unwrapped::broken, {}, "bad RADIUS length"};
  if (datagram[1] != id_) return {Unwrapped::stale, {}, ""};
  const std::uint8_t code = datagram[0];
  if (code != accessAccept && code != accessReject && code != accessChallenge) {
    return {Unwrapped::broken, {}, "unexpected RADIUS code"};
  }
  const auto reply = datagram.first(length);
  if (!ResponseAuthenticatorValid(reply)) return {Unwrapped::broken, {}, "wrong Response Authenticator"};

  // The Message-Authenticator is computed over the reply with the request's authenticator
  // in place of its own and its own value zeroed.
  reply_.assign(reply.begin(), reply.end());
  std::copy(requestAuthenticator_.begin(), requestAuthenticator_.end(), reply_.begin() + authenticatorOffset);
  eap_.clear();
  state_.clear();
  std::size_t macAt = 0;
  for (std::size_t at = headerLength; at < length;) {
    if (length - at < 2 || reply[at + 1] < 2 || reply[at + 1] > length - at) {
      return {Unwrapped::broken, {}, "bad RADIUS attribute"};
    }
    const std::uint8_t type = reply[at];
    const std::size_t valueLength = reply[at + 1] - 2u;
    const auto value = reply.subspan(at + 2, valueLength);
    if (type == eapMessage) eap_.insert(eap_.end(), value.begin(), value.end());
    if (type == state) state_.assign(value.begin(), value.end());
    if (type == messageAuthenticator && valueLength == authenticatorLength) {
      macAt = at + 2;
      std::fill_n(reply_.begin() + static_cast<std::ptrdiff_t>(macAt), authenticatorLength, 0);
    }
    at += 2 + valueLength;
  }
  if (eap_.empty()) {
    return {Unwrapped::broken, {}, code == accessReject ? "Access-Reject" : "answer without EAP-Message"};
  }
  if (macAt == 0) return {Unwrapped::broken, {}, "answer without Message-Authenticator"};
  const Authenticator mac = MessageAuthenticator(reply_);
  if (CRYPTO_memcmp(mac.data(), reply.data() + macAt, authenticatorLength) != 0) {
    return {Unwrapped::broken, {}, "wrong Message-Authenticator"};
  }
  // The EAP verdict must match the RADIUS one.
  const std::uint8_t eapCode = eap_[0];
  if ((code == accessAccept && eapCode != 3) || (code == accessReject && eapCode != 4)) {
    return {Unwrapped::broken, {}, "EAP verdict differs from the RADIUS code"};
  }
  return {Unwrapped::packet, eap_, ""};
}

}  // namespace wyrload
