/*
 * Answers questions about the machine and the running program from Linux sources: /proc, the
 * dynamic linker, uname, the DMI files under /sys, the resolver, and the environment or the user
 * account. Failures mostly become OsError, SharedLibError or UsageError. Lookups that only
 * describe, such as the firmware names or a process's executable name, give empty text instead.
 */
#include "pal/SystemInfo.h"

#include <dlfcn.h>
#include <link.h>
#include <netdb.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pal/Dir.h"
#include "pal/Environment.h"
#include "pal/FileSystem.h"
#include "pal/FsError.h"
#include "pal/OsError.h"
#include "pal/Path.h"
#include "pal/SharedLibError.h"
#include "pal/Text.h"
#include "pal/UserAccount.h"

namespace qel {
namespace {

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string homeDirectory() {
  std::string home;
  // An unset or empty HOME falls back on the user's account entry. When there is none, the
  // lookup's errno, or ENOENT if it set none, becomes the OsError.
  if (getEnv("HOME", home) && !home.empty()) {
    return fs::stripTrailingSeparators(home);
  }
  int err = 0;
  std::optional<UserAccount> account = findUserAccount(::getuid(), &err);
  if (!account) {
    throw OsError(setLastErrorFromErrno(err != 0 ? err : ENOENT, ErrnoContext::file));
  }
  return fs::stripTrailingSeparators(account->home);
}

// An absolute path from the environment variable, else home + fallback.
std::string xdgDirectory(const char* variable, const char* fallback) {
  std::string value;
  // A relative value is ignored, so XDG_CONFIG_HOME=config gives home plus "/.config".
  if (getEnv(variable, value) && fs::isAbsolute(value)) {
    return value;
  }
  return homeDirectory() + fallback;
}

std::string rawHostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer keeps its last byte back, so the name stays terminated even when it is
  // truncated.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) {
    raiseErrno();
  }
  return buffer;
}

std::string canonicalHostName(const std::string& host) {
  addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  // Any resolver failure keeps the plain host name instead of failing.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) {
    return host;
  }
  std::string name = result->ai_canonname != nullptr ? result->ai_canonname : host;
  ::freeaddrinfo(result);
  return name;
}

// The file name of the executable of a process, or empty when it cannot be seen.
std::string processExecutableName(const std::string& procDir) {
  char target[PATH_MAX];
  // readlink writes no terminating null, so one byte is kept for it.
  const ssize_t n = ::readlink((procDir + "/exe").c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    std::string path = target;
    // A replaced executable shows as "path (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    // For example, "/usr/bin/app (deleted)" becomes "/usr/bin/app" and then "app".
    if (path.size() > deleted.size() && path.ends_with(deleted)) {
      path.resize(path.size() - deleted.size());
    }
    return fs::fileName(path);
  }
  // Without the link, the first NUL-separated argument of the command line is used. Any read
  // failure gives empty text.
  try {
    const std::string commandLine = fs::readFile(procDir + "/cmdline");
    return fs::fileName(commandLine.substr(0, commandLine.find('\0')));
  } catch (const Exception&) {
    return {};
  }
}

}  // namespace

std::string getExecutablePath() {
  try {
    return fs::readLink("/proc/self/exe");
  } catch (const FsError& e) {
    // The file-system error is rethrown as an OsError with the same code.
    throw OsError(e.code());
  }
}

std::string getExecutableDir() {
  std::string path = getExecutablePath();
  return fs::directoryOf(fs::stripTrailingSeparators(path));
}

std::string getExecutableName() {
  const std::string name = fs::fileName(getExecutablePath());
  // Cut at the first '.', so an executable named tool.v2.bin gives "tool".
  return name.substr(0, name.find('.'));
}

std::string getModulePath(const std::string& moduleName) {
  // RTLD_NOLOAD gives a handle only for a library that is already loaded. It adds a reference,
  // which the dlclose below gives back.
  void* handle = ::dlopen(moduleName.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    throw SharedLibError();
  }
  link_map* map = nullptr;
  const bool found = ::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr;
  // The name is copied before dlclose, while the link map is still valid.
  std::string path = found && map->l_name != nullptr ? map->l_name : "";
  ::dlclose(handle);
  if (!found) {
    throw SharedLibError();
  }
  // The program itself has no name in its link map.
  return path.empty() ? getExecutablePath() : path;
}

int nativeArchitecture() {
  utsname names {};
  if (::uname(&names) != 0) {
    return 0;
  }
  const std::string machine = names.machine;
  if (machine == "x86_64") {
    return 62;
  }
  // Matches i386 to i686: four characters, an 'i', then "86". "aarch64" does not start with "arm",
  // so it gives 0.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
    return 3;
  }
  if (machine.starts_with("arm")) {
    return 40;
  }
  return machine == "ia64" ? 50 : 0;
}

SystemDescription getSystemDescription() {
  SystemDescription description;
  const auto readField = [](const char* path) {
    try {
      std::string value = firstLine(fs::readFile(path));
      // Only the first line is kept, trimmed. A missing or unreadable file gives empty text.
      return trim(value);
    } catch (const Exception&) {
      return std::string();
    }
  };
  description.manufacturer = readField("/sys/class/dmi/id/sys_vendor");
  description.product = readField("/sys/class/dmi/id/product_name");
  return description;
}

std::string getHostName(int kind) {
  // Called only to reject an unknown kind with UsageError; the number it returns is not used.
  windowsFormatFromType(kind);
  const std::string host = rawHostName();
  if (kind == hostNameFullyQualified) {
    return canonicalHostName(host);
  }
  if (kind == hostNameNetBios) {
    // The NetBIOS name has room for 15 characters.
    std::string name = host.substr(0, host.find('.'));
    if (name.size() >= 16) {
      setLastError(winerr::moreData);
      throw OsError(winerr::moreData);
    }
    return name;
  }
  return host;
}

int windowsFormatFromType(int kind) {
  switch (kind) {
    case hostNameDns: return 1;
    case hostNameFullyQualified: return 3;
    case hostNameNetBios: return 0;
    default: throw UsageError("windowsFormatFromType: Invalid type: " + toString(static_cast<std::int32_t>(kind)));
  }
}

bool isProcessRunning(pid_t pid) {
  if (pid <= 0) {
    return false;
  }
  std::string stat;
  try {
    stat = fs::readFile("/proc/" + std::to_string(pid) + "/stat");
  } catch (const NoSuchFileError&) {
    return false;
  } catch (const FileAccessError&) {
    // An entry that exists but cannot be read still counts as a running process.
    return true;
  } catch (const FsError& e) {
    throw OsError(e.code());
  }
  // "pid (name) S ...": the state follows the last ')' (the name may hold parentheses).
  const std::size_t close = stat.rfind(')');
  // For example, "42 (a) b) Z 1 ..." ends its name at the last ')', two characters before the
  // state 'Z'. A text too short for that gives '?', which counts as running.
  const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
  return state != 'Z' && state != 'X';
}

std::set<pid_t> findProcessesByName(const std::string& name) {
  fs::Dir proc;
  proc.open("/proc");
  const std::string wanted = toLowerCopy(name);
  std::set<pid_t> found;
  while (proc.next()) {
    char* end = nullptr;
    const long pid = std::strtol(proc.name().c_str(), &end, 10);
    // Only entries whose whole name is a positive decimal number are processes, so "self" and
    // "12ab" are skipped.
    if (pid <= 0 || *end != '\0') {
      continue;
    }
    if (toLowerCopy(processExecutableName("/proc/" + proc.name())) == wanted) {
      found.insert(static_cast<pid_t>(pid));
    }
  }
  return found;
}

std::string getSpecialFolder(int number) {
  std::string path;
  switch (number) {
    case folder::documents: path = xdgDirectory("XDG_DOCUMENTS_DIR", "/Documents"); break;
    case folder::appData: path = xdgDirectory("XDG_CONFIG_HOME", "/.config"); break;
    case folder::commonAppData: path = "/var/lib"; break;
    case folder::profile: path = homeDirectory(); break;
    default:
      // An unknown number sets the thread's last error as well as throwing.
      setLastError(winerr::invalidParameter);
      throw OsError(winerr::invalidParameter);
  }
  return fs::stripTrailingSeparators(path);
}

std::string getCommonAppDataDirectory() { return getSpecialFolder(folder::commonAppData); }

std::string getDocumentsDirectory() { return getSpecialFolder(folder::documents); }

std::string getProfileDirectory() { return getSpecialFolder(folder::profile); }

std::string getAppDataDirectory() { return getSpecialFolder(folder::appData); }

std::string getTempDirectory() {
  std::string path;
  if (!getEnv("TMPDIR", path) || path.empty()) {
    path = "/tmp";
  }
  return fs::stripTrailingSeparators(path);
}

std::string getSystemDirectory() {
  std::string path;
  if (!getEnv("QEL_SYSTEM_DIR", path) || path.empty()) {
    // The build setting is used when the variable is unset or empty.
    path = QEL_SYSTEM_DIR;
  }
  return fs::stripTrailingSeparators(path);
}

}  // namespace qel
