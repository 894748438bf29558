#include "load/TlsPeer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "qelwyr/Eap.h"
#include "util/MsgBuf.h"

namespace wyrload {

TlsPeer::TlsPeer(SSL_CTX* context, std::string user, std::uint8_t identityCode, std::size_t maxPacket)
    : context_(context), user_(std::move(user)), identityCode_(identityCode), maxPacket_(maxPacket) {}

qel::mivera::SslCtxPtr TlsPeer::MakeContext(int version, const std::string& certificateFile,
                                            const std::string& keyFile) {
  qel::mivera::SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context) return context;
  SSL_CTX* ctx = context.get();
  // TLS 1.0 needs security level 0 in OpenSSL 3.
  SSL_CTX_set_security_level(ctx, 0);
  if (SSL_CTX_set_min_proto_version(ctx, version) != 1 || SSL_CTX_set_max_proto_version(ctx, version) != 1) {
    context.reset();
    return context;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (!certificateFile.empty() &&
      (SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1 ||
       SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1)) {
    ERR_clear_error();
    context.reset();
  }
  return context;
}

void TlsPeer::Begin(MsgBuf& out) {
  tls_.reset(SSL_new(context_));
  in_ = out_ = nullptr;
  if (tls_) {
    qel::mivera::BioPtr in(BIO_new(BIO_s_mem()));
    qel::mivera::BioPtr outBio(BIO_new(BIO_s_mem()));
    if (in && outBio) {
      in_ = in.release();
      out_ = outBio.release();
      SSL_set_bio(tls_.get(), in_, out_);
      SSL_set_connect_state(tls_.get());
    } else {
      tls_.reset();
    }
  }
  serverBytes_.clear();
  flight_.clear();
  sent_ = 0;
  done_ = false;
  eap::beginPacket(out, identityCode_, 1, eap::typeIdentity);
  out.putString(user_);
  eap::finishPacket(out);
}

Step TlsPeer::OnPacket(std::span<const std::uint8_t> packet, MsgBuf& out) {
  if (packet.size() < eap::headerLength) return Step::Failed("unexpected packet");
  switch (packet[0]) {
    case eap::success:
      return done_ ? Step::Succeeded() : Step::Failed("success before the handshake ended");
    case eap::failure:
      return Step::Failed("failure");
    case eap::request:
      break;
    default:
      return Step::Failed("unexpected packet");
  }
  if (!tls_) return Step::Failed("no TLS connection");
  if (packet.size() < eap::tlsHeaderLength || packet[eap::typeOffset] != eap::typeTls) {
    return Step::Failed("not an EAP-TLS request");
  }
  const std::uint8_t id = packet[1];
  const std::uint8_t flags = packet[eap::tlsFlagsOffset];
  if ((flags & eap::tlsFlagStart) != 0) return Handshake(id, out);
  // An empty request while the client's flight is not all out acknowledges a fragment.
  if (flags == 0 && packet.size() == eap::tlsHeaderLength && sent_ < flight_.size()) {
    PutFragment(id, out);
    return Step::Send();
  }
  const unsigned header = eap::tlsHeaderLengthFor(flags);
  if (packet.size() < header) return Step::Failed("short EAP-TLS header");
  serverBytes_.insert(serverBytes_.end(), packet.begin() + header, packet.end());
  if (serverBytes_.size() > eap::maxTlsInput) return Step::Failed("server flight too long");
  if ((flags & eap::tlsFlagMore) != 0) {
    eap::beginPacket(out, eap::response, id, eap::typeTls);
    out.put8(0);
    eap::finishPacket(out);
    return Step::Send();
  }
  return Handshake(id, out);
}

Step TlsPeer::Handshake(std::uint8_t id, MsgBuf& out) {
  if (!serverBytes_.empty() &&
      BIO_write(in_, serverBytes_.data(), static_cast<int>(serverBytes_.size())) != static_cast<int>(serverBytes_.size())) {
    return Step::Failed("memory BIO");
  }
  serverBytes_.clear();
  ERR_clear_error();
  const int result = SSL_do_handshake(tls_.get());
  if (result == 1) {
    done_ = true;
  } else if (SSL_get_error(tls_.get(), result) != SSL_ERROR_WANT_READ) {
    ERR_clear_error();
    return Step::Failed("TLS handshake failed");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(out_, &data);
  flight_.assign(data, data + (length > 0 ? length : 0));
  (void)BIO_reset(out_);
  sent_ = 0;
  PutFragment(id, out);
  return Step::Send();
}

void TlsPeer::PutFragment(std::uint8_t id, MsgBuf& out) {
  eap::beginPacket(out, eap::response, id, eap::typeTls);
  const auto fragment = eap::putTlsFragment(out, flight_, sent_, maxPacket_ - eap::tlsHeaderLengthWithTlsLength);
  sent_ += fragment.dataLength;
  eap::finishPacket(out);
}

}  // namespace wyrload
