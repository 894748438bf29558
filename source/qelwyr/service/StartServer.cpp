#include "qelwyr/service/StartServer.h"

#include <strings.h>

#include <cstdio>
#include <string>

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

// The server's certificate and private key from the configured PKI source. The PKI library
// is not linked yet, so no session opens.
bool openCertificate(WyrSrv& server, WyrConfigFile& file, const WyrProgram& program) {
  if (::strcasecmp(readText(file, general, "PkiType").c_str(), certificateStoreType) == 0) {
    server.Log("Can't load Certificate");
    return false;
  }
  const std::string path = program.ResolvePath(readText(file, general, "Pkcs12FileName"));
  if (OsFileExists(path.c_str()) == 0) {
    server.Log("PKCS12 file %s not found", path.c_str());
    return false;
  }
  server.Log("Cant open PKI Session");
  return false;
}

bool loadUsers(WyrSrv& server, WyrConfigFile& file) {
  std::string error;
  if (server.Users().Load(file, error) != 0) return true;
  server.Log("%s", error.c_str());
  return false;
}

}  // namespace

bool StartServer(WyrSrv& server, const WyrProgram& program) {
  WyrConfigFile file;
  const std::string path = program.ConfigPath();
  if (!file.Load(path)) {
    std::fprintf(stderr, "Configuration file %s not found\n", path.c_str());
    return false;
  }
  if (!openLogs(server, file, program)) return false;
  readSyslogSettings(server, file);
  if (!loadKeyFile(server) || !openCertificate(server, file, program) || !loadUsers(server, file)) return false;
  server.Listen(readText(file, general, "LocalIpAddr"), readInt(file, general, "Port"));
  server.Log("Start WYR Listener");
  return true;
}
