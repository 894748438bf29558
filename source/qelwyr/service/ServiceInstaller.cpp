/*
 * Installs and removes the program as a systemd service by writing or deleting a unit file and
 * calling systemctl, and prints the outcome with an error code. The settings carry the unit
 * directory, the systemctl program, an optional executable path and an optional sleep, so the
 * environment or tests can redirect them. Install writes the unit only if none exists, then
 * reloads and enables it. Remove stops the unit, waits while it is deactivating, disables it,
 * deletes the file and reloads.
 */
#include "qelwyr/service/ServiceInstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "pal/Clock.h"
#include "pal/Exception.h"
#include "pal/FileSystem.h"
#include "pal/StreamFile.h"
#include "pal/SystemInfo.h"
#include "pal/Text.h"
#include "pal/WinError.h"
#include "util/OsProcess.h"

namespace {

using qel::WinErrorCode;

constexpr std::uint32_t stopPollMs = 1000;
constexpr mode_t unitFileMode = 0644;

std::string unitName() { return std::string(serviceName) + ".service"; }

std::string unitPath(const ServiceInstallerSettings& settings) { return settings.unitDir + "/" + unitName(); }

// A word of a unit's command line: '%' starts a specifier in every word, and a path with
// blanks, quotes or backslashes is quoted with C escapes.
std::optional<std::string> commandWord(const std::string& path) {
  bool needsQuotes = false;
  std::string escaped;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // A control byte rejects the whole path, and ServiceUnitText then returns no unit.
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
    if (c == ' ' || c == '"' || c == '\\' || c == '\'') needsQuotes = true;
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
    // Doubling '%' keeps systemd from reading it as a specifier; e.g. /opt/a b%/x becomes "/opt/a
    // b%%/x", quoted because of the blank.
    if (c == '%') escaped += '%';
  }
  return needsQuotes ? "\"" + escaped + "\"" : escaped;
}

WinErrorCode systemctl(const ServiceInstallerSettings& settings, const std::vector<std::string>& arguments,
                       std::string* output = nullptr) {
  unsigned exitCode = 0;
  // A program that could not be run gives the last OS error; otherwise the exit status of
  // systemctl is the code, so any nonzero exit counts as failure.
  if (OsRunProgram(settings.systemctl, arguments, output, &exitCode) == 0) return qel::lastError();
  return exitCode;
}

void sleepMs(const ServiceInstallerSettings& settings, std::uint32_t milliseconds) {
  if (settings.sleep) {
    settings.sleep(milliseconds);
  } else {
    qel::time::sleep(milliseconds);
  }
}

// Written beside the unit and moved to its name only when complete; an existing unit is
// never replaced (1073, as for a service that exists already).
WinErrorCode writeUnitFile(const std::string& path, const std::string& text) {
  std::string temporary = path + ".";
  qel::fs::StreamFile file;
  try {
    file.openTemp(temporary);
  } catch (const qel::Exception&) {
    return qel::lastError();
  }
  WinErrorCode code = qel::winerr::success;
  try {
    // The mode is set explicitly so the unit is readable by all, whatever the process umask is.
    if (::fchmod(file.handle(), unitFileMode) != 0) {
      code = qel::setLastErrorFromErrno();
    } else {
      // write may take fewer bytes than asked, so the loop goes on from the bytes written so far.
      for (std::size_t written = 0; written < text.size();) {
        written += file.write(text.data() + written, text.size() - written);
      }
      file.flush();
      file.close();
      qel::fs::move(temporary, path);
      return qel::winerr::success;
    }
  } catch (const qel::Exception&) {
    code = qel::lastError();
  }
  ::unlink(temporary.c_str());
  return code == qel::winerr::alreadyExists ? qel::winerr::serviceExists : code;
}

WinErrorCode install(const ServiceInstallerSettings& settings) {
  std::string executable = settings.executablePath;
  // Without a configured path, the path of the running executable is used.
  if (executable.empty()) {
    try {
      executable = qel::getExecutablePath();
    } catch (const qel::Exception&) {
      return qel::lastError();
    }
  }
  const auto text = ServiceUnitText(executable);
  if (!text) return qel::winerr::invalidParameter;
  const std::string path = unitPath(settings);
  // An existing unit stops the install before anything is written.
  if (::access(path.c_str(), F_OK) == 0) return qel::winerr::serviceExists;
  if (const WinErrorCode code = writeUnitFile(path, *text)) return code;
  // systemd has to reload its units before it can enable the new one.
  if (const WinErrorCode code = systemctl(settings, {"daemon-reload"})) return code;
  return systemctl(settings, {"enable", unitName()});
}

WinErrorCode remove(const ServiceInstallerSettings& settings) {
  const std::string path = unitPath(settings);
  // A missing unit reads as a service that does not exist; any other access failure keeps its
  // errno.
  if (::access(path.c_str(), F_OK) != 0) {
    return errno == ENOENT ? qel::winerr::serviceDoesNotExist : qel::winErrorFromErrno(errno);
  }
  // The wait happens only if the stop succeeded; is-active is polled once a second while its
  // output reads deactivating, and its exit status is ignored.
  if (systemctl(settings, {"stop", unitName()}) == 0) {
    std::string state;
    do {
      sleepMs(settings, stopPollMs);
      state.clear();
      systemctl(settings, {"is-active", unitName()}, &state);
    } while (qel::trim(state) == "deactivating");
  }
  if (const WinErrorCode code = systemctl(settings, {"disable", unitName()})) return code;
  // A unit that is already gone by now is no error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return qel::winErrorFromErrno(errno);
  return systemctl(settings, {"daemon-reload"});
}

}  // namespace

ServiceInstallerSettings ServiceInstallerSettings::FromEnvironment() {
  ServiceInstallerSettings settings;
  // An unset or empty variable keeps the default.
  if (const char* dir = std::getenv(unitDirVariable); dir != nullptr && *dir != '\0') settings.unitDir = dir;
  if (const char* program = std::getenv(systemctlVariable); program != nullptr && *program != '\0') {
    settings.systemctl = program;
  }
  return settings;
}

std::optional<std::string> ServiceUnitText(const std::string& executablePath) {
  // Only an absolute path is accepted; e.g. "qelwyr" or an empty path gives no unit, and install
  // then reports an invalid parameter.
  if (executablePath.empty() || executablePath[0] != '/') return std::nullopt;
  const auto command = commandWord(executablePath);
  if (!command) return std::nullopt;
  // The escaped command word goes into ExecStart, and the service name itself serves as the
  // description.
  return qel::format(
      "[Unit]\n"
      "Description=%s\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=%s\n"
      "Restart=on-failure\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      serviceName, command->c_str());
}

bool InstallService(const ServiceInstallerSettings& settings) {
  const WinErrorCode code = install(settings);
  if (code != qel::winerr::success) {
    std::printf("Service installed failed (Error %d)\n", static_cast<int>(code));
    return false;
  }
  std::printf("Service successfully installed\n");
  return true;
}

bool RemoveService(int argc, char** /*argv*/, const ServiceInstallerSettings& settings) {
  // The program entry calls this only when argc is at least 2, so this check matters only for
  // other callers.
  if (argc < 2) {
    std::printf("Wrong arguments ! \n");
    std::printf("  qelwyr -remove\n");
    return false;
  }
  const WinErrorCode code = remove(settings);
  if (code != qel::winerr::success) {
    std::printf("Service removing failed (Error %d)\n", static_cast<int>(code));
    return false;
  }
  std::printf("Service successfully removed\n");
  return true;
}
