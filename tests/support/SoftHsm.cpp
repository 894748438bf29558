/*
 * Gives each test its own SoftHSM2 token and direct access to it through the SoftHSM2 module.
 * SoftHsm writes a configuration into its temporary directory, points SOFTHSM2_CONF at it for the
 * whole process and runs softhsm2-util to initialise one token. Access must be built while a
 * SoftHsm exists, because the module finds its token through that variable. Access loads the
 * module, opens a read-write session on the first initialised token and logs the user in. It turns
 * OpenSSL keys and certificates into PKCS#11 objects through Attributes, and reads objects back by
 * class and CKA_ID.
 */
#include "support/SoftHsm.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>

#include "mivera/OpenSslPtr.h"
#include "support/OpenSslCli.h"

namespace qel::test {

namespace {

// Every failing PKCS#11 call becomes an exception whose text names the call and gives the return
// value in hex, such as "C_Login failed: 0xa0".
void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) {
    char text[32];
    std::snprintf(text, sizeof text, " failed: 0x%lx", rv);
    throw std::runtime_error(what + std::string(text));
  }
}

// Gives the big-endian bytes without leading zeros, as PKCS#11 big-integer attributes hold them. A
// value of zero gives an empty string.
std::string bignum(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) {
    throw std::runtime_error(std::string("key without ") + name);
  }
  // The BIGNUM is owned from here on, so it is freed on return.
  const qel::mivera::BignumPtr owned(value);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(value)), '\0');
  BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes;
}

// The DER OID of a named curve.
std::string curveDer(const EVP_PKEY* key) {
  char name[80] = {};
  std::size_t length = 0;
  // The named curve, e.g. "prime256v1", is turned into its OID, and the DER of that OID is what
  // CKA_EC_PARAMS carries.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) != 1) {
    throw std::runtime_error("EC key without a named curve");
  }
  const qel::mivera::OpenSslPtr<ASN1_OBJECT> oid(OBJ_txt2obj(name, 0));
  unsigned char* der = nullptr;
  const int size = i2d_ASN1_OBJECT(oid.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// The DER subject of a certificate; an empty name for bytes that are none.
std::string subjectOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const qel::mivera::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // 30 00 is an empty DER SEQUENCE, which is an empty Name.
  std::string subject("\x30\x00", 2);
  if (cert != nullptr) {
    unsigned char* name = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(cert.get()), &name);
    subject.assign(reinterpret_cast<char*>(name), static_cast<std::size_t>(length));
    OPENSSL_free(name);
  }
  // A failed parse leaves entries in OpenSSL's error queue. They are dropped here so that later
  // error checks do not pick them up.
  ERR_clear_error();
  return subject;
}

std::string ecPoint(const EVP_PKEY* key) {
  unsigned char point[200];
  std::size_t length = 0;
  // The public point is taken in the encoding the key reports. An uncompressed P-256 point is 65
  // bytes, well inside the 200-byte buffer.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1) {
    throw std::runtime_error("EC key without a point");
  }
  return std::string(reinterpret_cast<char*>(point), length);
}

// Wraps the point in a DER OCTET STRING, the form PointForm::octetString asks for CKA_EC_POINT.
std::string octetString(const std::string& content) {
  const qel::mivera::OpenSslPtr<ASN1_OCTET_STRING> s(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(s.get(), reinterpret_cast<const unsigned char*>(content.data()),
                        static_cast<int>(content.size()));
  unsigned char* der = nullptr;
  const int size = i2d_ASN1_OCTET_STRING(s.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// Attribute lists whose values live as long as the list.
class Attributes {
 public:
  // The CK_ULONG is stored as its bytes in host order, which is how PKCS#11 reads number
  // attributes.
  Attributes& number(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    return add(type, std::string(reinterpret_cast<const char*>(&value), sizeof value));
  }
  Attributes& flag(CK_ATTRIBUTE_TYPE type, bool value) {
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return add(type, std::string(1, static_cast<char>(b)));
  }
  Attributes& add(CK_ATTRIBUTE_TYPE type, const std::string& value) {
    types_.push_back(type);
    values_.push_back(value);
    return *this;
  }
  // The entries point into values_. So call list() only after the last add, and keep this object
  // alive until the list has been used; a later add may move the strings.
  std::vector<CK_ATTRIBUTE> list() {
    std::vector<CK_ATTRIBUTE> out;
    for (std::size_t i = 0; i < types_.size(); ++i) {
      out.push_back({types_[i], values_[i].data(), values_[i].size()});
    }
    return out;
  }

 private:
  std::vector<CK_ATTRIBUTE_TYPE> types_;
  std::vector<std::string> values_;
};

}  // namespace

SoftHsm::SoftHsm() {
  // The token directory and configuration live in dir_, so the token goes away with the temporary
  // directory. slots.removable false keeps the token reported as present.
  const std::string tokens = dir_.makeDir("tokens");
  const std::string conf = dir_.write("softhsm2.conf", "directories.tokendir = " + tokens +
                                                           "\nobjectstore.backend = file\nlog.level = ERROR\n"
                                                           "slots.removable = false\n");
  ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
  // --free puts the new token into the first free slot, and the PINs set here are the ones Access
  // logs in with.
  const CliResult init =
      runProgram("softhsm2-util", {"--init-token", "--free", "--label", label, "--pin", userPin, "--so-pin", soPin});
  if (!init.ok()) {
    throw std::runtime_error("softhsm2-util --init-token failed: " + init.out + init.err);
  }
}

SoftHsm::~SoftHsm() { ::unsetenv("SOFTHSM2_CONF"); }

// RTLD_LOCAL keeps the module's symbols out of the global namespace. The dlopen reference count
// lets the code under test load the same module alongside this one.
SoftHsm::Access::Access() : module_(::dlopen(modulePath, RTLD_NOW | RTLD_LOCAL)) {
  if (module_ == nullptr) {
    throw std::runtime_error(std::string("cannot load SoftHSM2: ") + ::dlerror());
  }
  auto* get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module_, "C_GetFunctionList"));
  // A missing C_GetFunctionList is reported as CKR_GENERAL_ERROR through the same exception.
  check(get != nullptr ? get(&functions_) : CKR_GENERAL_ERROR, "C_GetFunctionList");
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV rv = functions_->C_Initialize(&args);
  // Only an Access that did the initialising logs out and finalises later. If the module was
  // already initialised, it is left in that state for whoever initialised it.
  finalize_ = rv == CKR_OK;
  if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    check(rv, "C_Initialize");
  }
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  // Only slots with a token present are listed, at most eight. The first initialised one gets the
  // session.
  check(functions_->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO info{};
    if (functions_->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0) {
      check(functions_->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
            "C_OpenSession");
      break;
    }
  }
  if (session_ == CK_INVALID_HANDLE) {
    throw std::runtime_error("no initialised SoftHSM2 token");
  }
  const CK_RV login =
      functions_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(userPin)), 4);
  // The login state belongs to the application, not the session, so an earlier login by other code
  // in the process is accepted.
  if (login != CKR_USER_ALREADY_LOGGED_IN) {
    check(login, "C_Login");
  }
}

SoftHsm::Access::~Access() {
  if (finalize_) {
    // When the module was initialised elsewhere, the login stays, because logging out would end it
    // for every session.
    functions_->C_Logout(session_);
  }
  functions_->C_CloseSession(session_);
  if (finalize_) {
    functions_->C_Finalize(nullptr);
  }
  ::dlclose(module_);
}

CK_OBJECT_HANDLE SoftHsm::Access::create(std::vector<CK_ATTRIBUTE>& attributes) {
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  // Throws on failure. The object handle is returned only if it was created.
  check(functions_->C_CreateObject(session_, attributes.data(), attributes.size(), &object), "C_CreateObject");
  return object;
}

CK_OBJECT_HANDLE SoftHsm::Access::addCertificate(const std::string& id, const std::string& der,
                                                 const std::string& label) {
  Attributes a;
  a.number(CKA_CLASS, CKO_CERTIFICATE)
      .number(CKA_CERTIFICATE_TYPE, CKC_X_509)
      .flag(CKA_TOKEN, true)
      .add(CKA_ID, id)
      .add(CKA_LABEL, label)
      .add(CKA_SUBJECT, subjectOf(der))
      .add(CKA_VALUE, der);
  std::vector<CK_ATTRIBUTE> list = a.list();
  return create(list);
}

void SoftHsm::Access::addPrivateKey(const std::string& id, const Key& key) {
  Attributes a;
  a.number(CKA_CLASS, CKO_PRIVATE_KEY)
      .flag(CKA_TOKEN, true)
      .flag(CKA_PRIVATE, true)
      .flag(CKA_SIGN, true)
      .add(CKA_ID, id);
  const EVP_PKEY* k = key.get();
  // Every key that is not RSA goes through the EC path, and curveDer throws when it has no named
  // curve.
  if (EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA) {
    // The RSA object carries the CRT components too, so the token has a complete private key.
    a.number(CKA_KEY_TYPE, CKK_RSA)
        .flag(CKA_DECRYPT, true)
        .add(CKA_MODULUS, bignum(k, OSSL_PKEY_PARAM_RSA_N))
        .add(CKA_PUBLIC_EXPONENT, bignum(k, OSSL_PKEY_PARAM_RSA_E))
        .add(CKA_PRIVATE_EXPONENT, bignum(k, OSSL_PKEY_PARAM_RSA_D))
        .add(CKA_PRIME_1, bignum(k, OSSL_PKEY_PARAM_RSA_FACTOR1))
        .add(CKA_PRIME_2, bignum(k, OSSL_PKEY_PARAM_RSA_FACTOR2))
        .add(CKA_EXPONENT_1, bignum(k, OSSL_PKEY_PARAM_RSA_EXPONENT1))
        .add(CKA_EXPONENT_2, bignum(k, OSSL_PKEY_PARAM_RSA_EXPONENT2))
        .add(CKA_COEFFICIENT, bignum(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
  } else {
    // For EC, CKA_VALUE is the private scalar, big-endian, without leading zeros.
    a.number(CKA_KEY_TYPE, CKK_EC).add(CKA_EC_PARAMS, curveDer(k)).add(CKA_VALUE, bignum(k, OSSL_PKEY_PARAM_PRIV_KEY));
  }
  std::vector<CK_ATTRIBUTE> list = a.list();
  create(list);
}

void SoftHsm::Access::addKey(const std::string& id, const Key& key, PointForm form) {
  addPrivateKey(id, key);
  // RSA keys get only the private object, and EC keys also get a public object.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return;
  }
  const std::string point = ecPoint(key.get());
  Attributes a;
  a.number(CKA_CLASS, CKO_PUBLIC_KEY)
      .number(CKA_KEY_TYPE, CKK_EC)
      .flag(CKA_TOKEN, true)
      .add(CKA_ID, id)
      .add(CKA_EC_PARAMS, curveDer(key.get()))
      .add(CKA_EC_POINT, form == PointForm::raw ? point : octetString(point));
  std::vector<CK_ATTRIBUTE> list = a.list();
  create(list);
}

void SoftHsm::Access::addKeyWithoutPublicObject(const std::string& id, const Key& key) { addPrivateKey(id, key); }

void SoftHsm::Access::destroy(CK_OBJECT_HANDLE object) {
  check(functions_->C_DestroyObject(session_, object), "C_DestroyObject");
}

std::vector<SoftHsm::Object> SoftHsm::Access::objects(CK_OBJECT_CLASS objectClass) {
  CK_ATTRIBUTE what{CKA_CLASS, &objectClass, sizeof objectClass};
  // The template matches on CKA_CLASS only.
  check(functions_->C_FindObjectsInit(session_, &what, 1), "C_FindObjectsInit");
  CK_OBJECT_HANDLE found[100];
  CK_ULONG count = 0;
  // A single search returns at most 100 handles; objects beyond that are not listed.
  const CK_RV rv = functions_->C_FindObjects(session_, found, 100, &count);
  // The search is ended before the result is checked, so a failed search does not leave one
  // running in the session for the next C_FindObjectsInit.
  functions_->C_FindObjectsFinal(session_);
  check(rv, "C_FindObjects");
  std::vector<Object> out;
  for (CK_ULONG i = 0; i < count; ++i) {
    out.push_back({found[i], attribute(found[i], CKA_ID), attribute(found[i], CKA_LABEL)});
  }
  return out;
}

std::string SoftHsm::Access::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  // The first call with no buffer asks only for the length, and the second call fills a buffer of
  // that size.
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (functions_->C_GetAttributeValue(session_, object, &a, 1) != CKR_OK) {
    // A sensitive or missing attribute fails here and gives an empty string, the same as an
    // attribute whose value is empty.
    return {};
  }
  std::string value(a.ulValueLen, '\0');
  a.pValue = value.data();
  return functions_->C_GetAttributeValue(session_, object, &a, 1) == CKR_OK ? value : std::string();
}

std::string SoftHsm::Access::certificate(const std::string& id) {
  // The first certificate whose CKA_ID equals id wins.
  for (const Object& cert : objects(CKO_CERTIFICATE)) {
    if (cert.id == id) {
      return attribute(cert.handle, CKA_VALUE);
    }
  }
  return {};
}

}  // namespace qel::test
