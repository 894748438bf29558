#include "qelwyr/service/StartServer.h"

#include <strings.h>

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "pki/QelPki.h"
#include "qelwyr/WyrConfigFile.h"
#include "qelwyr/WyrSrv.h"
#include "qelwyr/WyrUsers.h"
#include "qelwyr/service/WyrProgram.h"
#include "util/OsFile.h"
#include "x509/ConfigKeyFile.h"

namespace {

constexpr const char* general = "General";
constexpr const char* syslogGroup = "Syslog";
constexpr const char* certificateStoreType = "CSP-HW";
constexpr int pkcs12MediaType = 1;
constexpr int certificateStoreMediaType = 5;
// The server's certificate and key are the token's first entry.
constexpr int serverEntry = 0;
constexpr std::size_t maxCertificateLength = 4096;

// Every integer of "General" and "Syslog" reads as 0 when missing, whatever the server held.
int readInt(const IniFile& file, const char* group, const char* key) {
  int value = 0;
  file.GetInt(group, key, value, 0);
  return value;
}

std::string readText(const IniFile& file, const char* group, const char* key) {
  std::string value;
  file.GetString(group, key, value, "");
  return value;
}

bool openLogs(WyrSrv& server, const IniFile& file, const WyrProgram& program) {
  server.SetLogLevel(static_cast<unsigned>(readInt(file, general, "LogLevel")));
  const std::string dir = program.ResolvePath(readText(file, general, "LogPath"));
  if (OsMakeDirectories(dir.c_str()) == 0) {
    server.Log("Cant create log directory %s", dir.c_str());
    return false;
  }
  server.OpenLogs(dir);
  return true;
}

void readSyslogSettings(WyrSrv& server, const IniFile& file) {
  WyrSrv::SyslogSettings settings;
  settings.host = readText(file, syslogGroup, "Host");
  settings.port = readInt(file, syslogGroup, "Port");
  settings.logEnabled = readInt(file, syslogGroup, "LogEnabled");
  settings.logFacility = readInt(file, syslogGroup, "LogFacility");
  settings.traceEnabled = readInt(file, syslogGroup, "TraceEnabled");
  settings.traceFacility = readInt(file, syslogGroup, "TraceFacility");
  server.SetSyslog(settings);
}

// The secrets of the file are enciphered under the keys of the key file.
bool loadKeyFile(WyrSrv& server) {
  std::string error;
  if (ConfigKeyFile::load(&error)) return true;
  server.Log("%s", error.c_str());
  return false;
}

// A PKCS#12 (or PEM) file whose PIN the configuration holds. A session that opens stays in
// session, also when its PIN is wrong.
bool openPkcs12Session(WyrSrv& server, WyrConfigFile& file, const WyrProgram& program, WyrPkiSession& session) {
  const std::string path = program.ResolvePath(readText(file, general, "Pkcs12FileName"));
  if (OsFileExists(path.c_str()) == 0) {
    server.Log("PKCS12 file %s not found", path.c_str());
    return false;
  }
  int err = 0;
  session.reset(QelPkiOpenSession(pkcs12MediaType, path.c_str(), 0, 0, nullptr, &err));
  // A session comes back also when its interface cannot take the file; only its error
  // code tells, and the PIN check would then report a wrong PIN.
  if (!session || err != 0) {
    session.reset();
    server.Log("Cant open PKI Session");
    return false;
  }
  std::string pin;
  file.GetSecret(general, "Pkcs12Pin", pin);
  const int checked = QelPkiCheckPin(session.get(), serverEntry, pin.c_str(), &err);
  OPENSSL_cleanse(pin.data(), pin.size());
  if (checked == 0) {
    server.Log("Wrong PKCS#12 PIN ");
    return false;
  }
  return true;
}

// The machine's certificate store, searched by subject and issuer. No session when none
// matches; the certificate step reports that.
void openCertificateStoreSession(const WyrConfigFile& file, WyrPkiSession& session) {
  Mif block;
  block.AddInt(1, std::int32_t{1});  // the local machine's store, as a service uses it
  block.AddStr(2, readText(file, general, "CertSubject"));
  block.AddStr(3, readText(file, general, "CertIssuer"));
  int err = 0;
  session.reset(QelPkiOpenSession(certificateStoreMediaType, reinterpret_cast<const char*>(block.Data()),
                                  static_cast<int>(block.Length()), 0, nullptr, &err));
}

// The server's certificate (DER) from its PKI session; empty when it cannot be read.
std::vector<std::uint8_t> sessionCertificate(QelPkiSession* session) {
  std::vector<std::uint8_t> cert(maxCertificateLength);
  int length = static_cast<int>(cert.size());
  if (session == nullptr || QelPkiGetCert(session, serverEntry, cert.data(), &length) == 0 || length <= 0 ||
      length > static_cast<int>(cert.size())) {
    return {};
  }
  cert.resize(static_cast<std::size_t>(length));
  return cert;
}

// The server's certificate (DER) and private key from its PKI session.
bool loadCredentials(WyrSrv& server, QelPkiSession* session, std::vector<std::uint8_t>& cert, EVP_PKEY*& key) {
  cert = sessionCertificate(session);
  if (cert.empty()) {
    server.Log("Can't load Certificate");
    return false;
  }
  // Without its key the server would listen and fail every TLS handshake.
  key = QelPkiGetSigningKey(session, serverEntry);
  if (key == nullptr) {
    server.Log("Can't load Private Key");
    return false;
  }
  return true;
}

bool loadUsers(WyrSrv& server, WyrConfigFile& file) {
  std::string error;
  if (server.Users().Load(file, error) != 0) return true;
  server.Log("%s", error.c_str());
  return false;
}

}  // namespace

void WyrPkiSessionClose::operator()(QelPkiSession* session) const { QelPkiCloseSession(session); }

bool StartServer(WyrSrv& server, const WyrProgram& program, WyrPkiSession& session) {
  WyrConfigFile file;
  const std::string path = program.ConfigPath();
  if (!file.Load(path)) {
    std::fprintf(stderr, "Configuration file %s not found\n", path.c_str());
    return false;
  }
  if (!openLogs(server, file, program)) return false;
  readSyslogSettings(server, file);
  if (!loadKeyFile(server)) return false;
  const bool fromStore = ::strcasecmp(readText(file, general, "PkiType").c_str(), certificateStoreType) == 0;
  if (fromStore) {
    openCertificateStoreSession(file, session);
  } else if (!openPkcs12Session(server, file, program, session)) {
    return false;
  }
  std::vector<std::uint8_t> cert;
  EVP_PKEY* key = nullptr;
  if (!loadCredentials(server, session.get(), cert, key) || !loadUsers(server, file)) return false;
  if (fromStore) {
    // The store's certificate is renewed while the server runs.
    QelPkiSession* pki = session.get();
    server.SetCredentialSource({[pki] { return sessionCertificate(pki); },
                                [pki] { return QelPkiGetSigningKey(pki, serverEntry); }});
  }
  server.Listen(readText(file, general, "LocalIpAddr"), readInt(file, general, "Port"), cert, key);
  server.Log("Start WYR Listener");
  return true;
}
