// The service manager's readiness and status channel: datagrams such as "READY=1" or
// "STOPPING=1" to the AF_UNIX datagram socket that systemd names in NOTIFY_SOCKET (a path,
// or an abstract name written with a leading '@').
#pragma once

#include <atomic>
#include <string>
#include <string_view>

class ServiceNotifier {
 public:
  static constexpr const char* addressVariable = "NOTIFY_SOCKET";

  ServiceNotifier() = default;
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;
  ~ServiceNotifier();

  // Connects to the address; false with the reason in error (nothing is then open).
  bool Open(const std::string& address, std::string& error);
  void Close();
  bool IsOpen() const { return fd_.load() >= 0; }
  // Sends one datagram; false when it could not be sent or nothing is open. Safe to call
  // from a signal handler while the channel is open.
  bool Send(std::string_view message) const;

 private:
  std::atomic<int> fd_{-1};
};
