// Facts about the machine and the running executable: paths, special folders, the host
// name, the hardware description and processes.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace qel {

struct SystemDescription {
  std::string manufacturer;
  std::string product;
};

enum HostNameKind : int {
  hostNameDns = 0,             // the host name
  hostNameFullyQualified = 1,  // the canonical name of the host, else the host name
  hostNameNetBios = 2,         // the host name up to its first '.', at most 15 characters
};

// Folder numbers of getSpecialFolder.
namespace folder {
inline constexpr int documents = 0x05;
inline constexpr int appData = 0x1A;
inline constexpr int commonAppData = 0x23;
inline constexpr int profile = 0x28;
}  // namespace folder

// Absolute path of the running executable; OsError when it cannot be read.
std::string getExecutablePath();
// Its directory, without trailing '/'.
std::string getExecutableDir();
// Its file name up to the first '.'.
std::string getExecutableName();
// Path of a shared library that is already loaded (by its name as given to the linker, e.g.
// "libcrypto.so.3"); SharedLibError when it is not loaded.
std::string getModulePath(const std::string& moduleName);
// ELF machine number of the processor: 3 x86, 40 ARM, 50 IA-64, 62 x86-64, else 0.
int nativeArchitecture();
// Maker and product name from the firmware tables; empty texts where they are not known.
SystemDescription getSystemDescription();

// OsError 234 for a NetBIOS name of 16 characters or more; UsageError for another kind.
std::string getHostName(int kind);
// Validates a host-name kind and gives the system's name-format number (0 -> 1, 1 -> 3,
// 2 -> 0); UsageError "windowsFormatFromType: Invalid type: <kind>" otherwise.
int windowsFormatFromType(int kind);

// False for a process that does not exist or has ended (a zombie).
bool isProcessRunning(pid_t pid);
// Processes whose executable file name equals name, ignoring case.
std::set<pid_t> findProcessesByName(const std::string& name);

// documents: $XDG_DOCUMENTS_DIR or ~/Documents; appData: $XDG_CONFIG_HOME or ~/.config;
// commonAppData: /var/lib; profile: the home directory. Other numbers: OsError 87.
std::string getSpecialFolder(int number);
std::string getCommonAppDataDirectory();
std::string getDocumentsDirectory();
std::string getProfileDirectory();
std::string getAppDataDirectory();
// $TMPDIR when set, else /tmp; without trailing '/'.
std::string getTempDirectory();
// The directory that stands for the system directory (the fallback place of qelpki.conf):
// $QEL_SYSTEM_DIR when set and not empty, else the build setting (default /etc).
std::string getSystemDirectory();

}  // namespace qel
