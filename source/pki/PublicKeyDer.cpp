#include "pki/PublicKeyDer.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace qel::pki {

x509::EvpPkeyPtr decodeTokenPublicKey(const std::uint8_t* der, int length) {
  if (der == nullptr || length <= 0) {
    return nullptr;
  }
  ERR_set_mark();
  const unsigned char* p = der;
  x509::EvpPkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length));
  if (!key) {
    p = der;
    key.reset(d2i_PUBKEY(nullptr, &p, length));
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
      key.reset();
    }
  }
  ERR_pop_to_mark();
  return key;
}

}  // namespace qel::pki
