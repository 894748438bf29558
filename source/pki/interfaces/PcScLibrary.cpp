/*
 * Picks the PC/SC library to load. The name comes from the [PCSC] DLLName entry of the manager's
 * configuration, but only when a manager exists and the file loads; otherwise the default is used.
 */
#include "pki/interfaces/PcScLibrary.h"

#include <strings.h>

#include <algorithm>

#include "pki/QelPkiManager.h"
#include "util/IniFile.h"

namespace qel::pki {
namespace {

constexpr std::size_t maxLibraryName = 255;

}  // namespace

std::string ConfiguredPcScLibrary() {
  std::string library;
  if (const QelPkiManager* manager = QelPkiManager::Instance()) {
    IniFile conf;
    if (conf.Load(manager->GetConfigPath())) {
      conf.GetString("PCSC", "DLLName", library);
      library.resize(std::min(library.size(), maxLibraryName));
    }
  }
  // Compared without case, so "WINSCARD.DLL" also maps to the default.
  if (library.empty() || ::strcasecmp(library.c_str(), "winscard.dll") == 0) {
    return defaultPcScLibrary;
  }
  return library;
}

}  // namespace qel::pki
