#include "qelwyr/service/StartServer.h"

#include <strings.h>
#include <sys/stat.h>

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "asn1/Mif.h"
#include "mivera/Mivera.h"
#include "pki/QelPki.h"
#include "qelwyr/WyrConfigFile.h"
#include "qelwyr/WyrSrv.h"
#include "pki/PkiErrors.h"
#include "qelwyr/WyrUsers.h"
#include "qelwyr/service/PkiLogForwarding.h"
#include "qelwyr/service/ServiceWrapper.h"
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

// A UDP port: 0 to 65535 in decimal digits, 0 when the key is missing or empty. Anything
// else stops the start: a port cut to 16 bits or read up to its first non-digit would bind
// or send to some other port without a word.
bool readPort(WyrSrv& server, const IniFile& file, const char* group, int& port) {
  const std::string text = readText(file, group, "Port");
  port = 0;
  const bool digits = !text.empty() && text.size() <= 5 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  if (digits && std::stoi(text) <= 65535) {
    port = std::stoi(text);
    return true;
  }
  if (text.empty()) return true;
  server.Log("Invalid Port (%s) in configuration group %s", text.c_str(), group);
  return false;
}

// Without its log files the server must not run silently: the message goes to the console
// (unless the console echo shows it already) and to the system log as well.
void reportWithoutLogFiles(WyrSrv& server, const std::string& text) {
  server.Log("%s", text.c_str());
  if (!server.LogsToConsole()) std::fprintf(stderr, "%s\n", text.c_str());
  ReportEventLogMessage(text.c_str());
}

bool openLogs(WyrSrv& server, const IniFile& file, const WyrProgram& program) {
  server.SetLogLevel(static_cast<unsigned>(readInt(file, general, "LogLevel")));
  const std::string dir = program.ResolvePath(readText(file, general, "LogPath"));
  if (OsMakeDirectories(dir.c_str()) == 0) {
    reportWithoutLogFiles(server, "Cant create log directory " + dir);
    return false;
  }
  if (server.OpenLogs(dir) == 0) {
    reportWithoutLogFiles(server, "Cant write log files in " + dir);
    return false;
  }
  return true;
}

// Each TLS session is charged what OpenSSL allocates for it, which only the allocator that
// OpenSSL's start-up installs can count. A program that used OpenSSL before that keeps
// OpenSSL's own allocator, or the one other code installed first (a preloaded library):
// every session would read 0 bytes and the byte limit would never make a TLS session give
// room, so the server does not run that way.
bool checkAllocationsCounted(WyrSrv& server) {
  if (qel::mivera::allocationsCounted()) return true;
  server.Log("OpenSSL was used before the server started it: the memory of TLS sessions cannot be counted");
  return false;
}

// Lines too long for the file's reader are not read: each is named, and one that holds a
// secret stops the start, as the secret would stay in the clear beside a misleading failure.
bool reportOverlongLines(WyrSrv& server, const IniFile& file) {
  bool secretSkipped = false;
  for (const auto& line : file.OverlongLines()) {
    server.Log("Line of %s in configuration group %s too long (%zu characters or more): not read", line.key.c_str(),
               line.section.c_str(), IniFile::maxLineLength);
    secretSkipped = secretSkipped || WyrConfigFile::IsSecretKey(line.section, line.key);
  }
  return !secretSkipped;
}

bool readSyslogSettings(WyrSrv& server, const IniFile& file) {
  WyrSrv::SyslogSettings settings;
  settings.host = readText(file, syslogGroup, "Host");
  if (!readPort(server, file, syslogGroup, settings.port)) return false;
  settings.logEnabled = readInt(file, syslogGroup, "LogEnabled");
  settings.logFacility = readInt(file, syslogGroup, "LogFacility");
  settings.traceEnabled = readInt(file, syslogGroup, "TraceEnabled");
  settings.traceFacility = readInt(file, syslogGroup, "TraceFacility");
  server.SetSyslog(settings);
  return true;
}

// The secrets of the file are enciphered under the keys of the key file.
bool loadKeyFile(WyrSrv& server) {
  std::string error;
  if (ConfigKeyFile::load(&error)) return true;
  server.Log("%s", error.c_str());
  return false;
}

// A "crypt:" value that the keys of the key file in use do not decipher (the key file was
// replaced after the value was written) reads as empty, and the step that needs it fails
// as if the value were wrong or missing: each is named first, with the key file.
void reportSecretsNotDeciphered(WyrSrv& server, WyrConfigFile& file) {
  for (const auto& secret : file.TakeSecretsNotDeciphered()) {
    server.Log("%s in configuration group %s cannot be deciphered with the keys of %s", secret.key.c_str(),
               secret.section.c_str(), ConfigKeyFile::path().c_str());
  }
}

// A PKCS#12 (or PEM) file whose PIN the configuration holds. A session that opens stays in
// session, also when its PIN is wrong.
bool openPkcs12Session(WyrSrv& server, WyrConfigFile& file, const WyrProgram& program, WyrPkiSession& session) {
  const std::string path = program.ResolvePath(readText(file, general, "Pkcs12FileName"));
  if (OsFileExists(path.c_str()) == 0) {
    server.Log("PKCS12 file %s not found", path.c_str());
    return false;
  }
  // Opening a FIFO or a device would block the start where no stop request reaches it.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    server.Log("PKCS12 file %s is no regular file", path.c_str());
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
  file.GetSecret(general, WyrConfigFile::pinKey, pin);
  reportSecretsNotDeciphered(server, file);
  err = 0;
  const int checked = QelPkiCheckPin(session.get(), serverEntry, pin.c_str(), &err);
  OPENSSL_cleanse(pin.data(), pin.size());
  if (checked == 0 && err == qel::pki::errPkcs12Unreadable) {
    server.Log("PKCS12 file %s is damaged or no PKCS#12 file", path.c_str());
    return false;
  }
  if (checked == 0) {
    server.Log("Wrong PKCS#12 PIN ");
    return false;
  }
  return true;
}

// The machine's certificate store, searched by subject and issuer. No session when none
// matches; the certificate step reports that. What the store's choice passed over, and why,
// goes to the message log from now on.
void openCertificateStoreSession(WyrSrv& server, const WyrConfigFile& file, WyrPkiSession& session) {
  ForwardPkiLog(&server);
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
  const int loaded = server.Users().Load(file, error);
  reportSecretsNotDeciphered(server, file);
  if (loaded != 0) return true;
  server.Log("%s", error.c_str());
  return false;
}

// The secrets read in the clear go back to the file enciphered now, not at some later save:
// a secret that stays in the clear must not go unnoticed.
bool storeSecretsEnciphered(WyrSrv& server, WyrConfigFile& file) {
  bool stored = true;
  for (const auto& secret : file.SecretsLeftPlain()) {
    server.Log("%s in configuration group %s cannot be stored enciphered", secret.key.c_str(),
               secret.section.c_str());
    stored = false;
  }
  if (file.IsDirty() && !file.Save()) {
    server.Log("Cant write configuration file %s: its secrets stay in clear", file.Path().c_str());
    stored = false;
  }
  return stored;
}

bool fromCertificateStore(const IniFile& file) {
  return ::strcasecmp(readText(file, general, "PkiType").c_str(), certificateStoreType) == 0;
}

// Steps up to the listener; false at the first that fails.
bool configure(WyrSrv& server, WyrConfigFile& file, const WyrProgram& program, WyrPkiSession& session,
               int& port) {
  if (!openLogs(server, file, program) || !checkAllocationsCounted(server) || !reportOverlongLines(server, file) ||
      !readSyslogSettings(server, file)) {
    return false;
  }
  if (!readPort(server, file, general, port) || !loadKeyFile(server)) return false;
  if (fromCertificateStore(file)) {
    openCertificateStoreSession(server, file, session);
  } else if (!openPkcs12Session(server, file, program, session)) {
    return false;
  }
  return true;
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
  int port = 0;
  std::vector<std::uint8_t> cert;
  EVP_PKEY* key = nullptr;
  bool started = configure(server, file, program, session, port) && loadCredentials(server, session.get(), cert, key) &&
                 loadUsers(server, file);
  // Also after a failed step: what was read in the clear is stored enciphered, or said.
  started = storeSecretsEnciphered(server, file) && started;
  if (!started) {
    ForwardPkiLog(nullptr);
    return false;
  }
  if (fromCertificateStore(file)) {
    // The store's certificate is renewed while the server runs.
    QelPkiSession* pki = session.get();
    server.SetCredentialSource({[pki] { return sessionCertificate(pki); },
                                [pki] { return QelPkiGetSigningKey(pki, serverEntry); }});
  }
  server.Listen(readText(file, general, "LocalIpAddr"), port, cert, key);
  if (server.SyslogTargetsListener()) {
    server.Log("Syslog host %s port %s is the server's own listening address", readText(file, syslogGroup, "Host").c_str(),
               readText(file, syslogGroup, "Port").c_str());
    return false;
  }
  server.Log("Start WYR Listener");
  return true;
}
