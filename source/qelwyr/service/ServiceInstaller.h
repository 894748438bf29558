// Installs and removes the server as a systemd service: the unit file qelwyr.service in
// the unit directory, and systemctl (run by its absolute path, never through a shell) to
// reload the units and to enable, stop and disable the service.
//
// Both print what they did on standard output: "Service successfully installed" or "Service
// installed failed (Error n)", "Service successfully removed" or "Service removing failed
// (Error n)". n is the system error code of a file operation or of a program that could
// not be started, the exit status of a systemctl that failed, 1060 when the service is
// not installed (on remove) and 1073 when it is (on install).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The service's name; its unit file is qelwyr.service.
inline constexpr const char* serviceName = "qelwyr";

struct ServiceInstallerSettings {
  static constexpr const char* unitDirVariable = "QEL_SYSTEMD_UNIT_DIR";
  static constexpr const char* systemctlVariable = "QEL_SYSTEMCTL";
  static constexpr const char* defaultUnitDir = "/etc/systemd/system";
  static constexpr const char* defaultSystemctl = "/usr/bin/systemctl";

  std::string unitDir = defaultUnitDir;
  // Must be an absolute path.
  std::string systemctl = defaultSystemctl;
  // The program the unit starts; empty: the running executable.
  std::string executablePath;
  // Waits between the polls of a stopping service; empty: really sleeps.
  std::function<void(std::uint32_t milliseconds)> sleep;

  // The unit directory and systemctl from QEL_SYSTEMD_UNIT_DIR and QEL_SYSTEMCTL where set.
  static ServiceInstallerSettings FromEnvironment();
};

// The unit file of the service that starts executablePath: Type=notify, restarted on
// failure, enabled for multi-user.target. Nothing for a path that a unit cannot hold
// (one with control characters, or a relative one).
std::optional<std::string> ServiceUnitText(const std::string& executablePath);

// Writes the unit file (never over an existing one), then runs "systemctl daemon-reload"
// and "systemctl enable qelwyr.service". True on success.
bool InstallService(const ServiceInstallerSettings& settings);
// Without a second argument prints the usage. Otherwise: "systemctl stop", then, when the
// stop was accepted, "systemctl is-active" once a second while the service is
// "deactivating"; "systemctl disable", the removal of the unit file and "systemctl
// daemon-reload". True on success.
bool RemoveService(int argc, char** argv, const ServiceInstallerSettings& settings);
