// Messages between two processes over a Unix-domain socket of type SOCK_SEQPACKET, which
// keeps message boundaries as a message-mode pipe does.
//
// A pipe name is a socket file in the IPC directory: setDefaultDirectory (tests), else
// QEL_IPC_DIR, else /run/qel. A name may name a subdirectory ("1000/NAME"); ".." and
// absolute names are refused.
//
// Wire format of one message: the payload length as 4 bytes, little-endian, in one socket
// message, then the payload in a second one (an empty payload sends no second message).
// Each read takes exactly one socket message; a message longer than the read expects fails
// it, and a length above maxMessageSize() is refused before anything is allocated.
//
// Peers: every connection is checked with SO_PEERCRED. The server end accepts clients, and
// the client end servers, only of the expected user (setPeerUid; this process's effective
// user by default) and, when one is set, the expected process (setPeerPid); anyone else is
// logged and cut off, and a client does not wait for a server of the wrong peer to go away.
//
// Instances: a socket file takes one server, so each pair of processes that talk over a pipe
// of a given name uses an instance of its own, a name of its own ("NAME.<key>"); the peer
// checks make sure that only the intended process is at the other end.
//
// Server end: Init (first instance only: a live name fails, a socket file nobody listens on
// is taken over), MasterLoop on a thread of the owner, Close from any thread; with
// setOneConnection the loop also ends when its first client's connection ends. Client end:
// Init, then Send and Recv; the first Send connects, a failed write or a frame Recv cannot
// read whole disconnects so that the next one connects again. Reads on a connection wait until a message, the end of the
// connection or Cancel; the timeout of Recv counts only while no connection exists.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pal/UniqueFd.h"
#include "util/IpcInterface.h"

namespace qel {

class SecurityAttributes;

class IpcPipe : public IpcInterface {
 public:
  static constexpr std::size_t defaultMaxMessageSize = 1024 * 1024;
  // Between the retries of a server after a failed connection and of a client's open.
  static constexpr int retryDelayMs = 1000;
  static constexpr int openStepMs = 100;

  IpcPipe(bool server, IpcCallback* callback);
  ~IpcPipe() override;

  // Server end: creates the socket file, readable and writable by its owner only, or as
  // the attributes say. Client end: remembers the name; nothing is opened yet.
  bool Init(const std::string& name) override { return Init(name, nullptr); }
  bool Init(const std::string& name, const SecurityAttributes* attributes);
  // Init with the access the SDDL text grants; false (nothing created) for text that is
  // no valid SDDL.
  bool InitWithSddl(const std::string& name, const std::string& sddl);
  bool Close() override;
  bool MasterLoop() override;
  void Cancel() override;
  using IpcInterface::Send;
  int Send(const std::uint8_t* data, std::size_t length, int timeout) override;
  int Recv(std::vector<std::uint8_t>& data, int timeout) override;
  bool Flush() override;

  // The socket file's path; empty before Init.
  const std::string& name() const { return name_; }
  bool stopRequested() const { return stop_; }
  void setPeerUid(uid_t uid) { peerUid_ = uid; }
  uid_t peerUid() const { return peerUid_; }
  // The process at the other end of every connection; 0: any process of the peer user.
  void setPeerPid(pid_t pid) { peerPid_ = pid; }
  // Server end: MasterLoop serves one client and, when that client's connection ends, closes
  // the pipe (as Close does) and ends.
  void setOneConnection(bool one) { oneConnection_ = one; }
  void setMaxMessageSize(std::size_t size) { maxMessageSize_ = size; }
  std::size_t maxMessageSize() const { return maxMessageSize_; }

  // Whether a server listens on the socket file at path.
  static bool isServed(const std::string& path);

  // The setting of setDefaultDirectory, else QEL_IPC_DIR, else /run/qel.
  static std::string defaultDirectory();
  // For tests; empty goes back to the environment and the built-in default.
  static void setDefaultDirectory(std::string directory);

 private:
  enum class Wait { ready, stopped, timedOut, failed };

  bool initServer(const SecurityAttributes* attributes);
  bool openPipe(int timeout);
  bool connectOnce();
  bool acceptClient();
  bool peerAllowed(int fd, const char* where);
  // The connection a message goes over: the accepted client (server) or the open pipe.
  int connection() const;
  void disconnect();
  void closeHandle();
  // Exactly one socket message of expected bytes into buf; false with the thread's last
  // error set.
  bool readMessage(void* buf, std::size_t expected, std::size_t* got);
  bool writeMessage(const void* data, std::size_t length);
  Wait waitFor(int fd, short events, int timeoutMs) const;
  // Waits the delay unless Cancel comes first; false when cancelled.
  bool pause(int delayMs) const;
  void log(int level, const std::string& text) const;

  std::string name_;
  std::atomic<bool> stop_{false};
  UniqueFd handle_;      // the listening socket (server) or the connection (client)
  UniqueFd connected_;   // the accepted client of a server end
  UniqueFd cancelEvent_; // an eventfd Cancel signals; it stays signalled
  uid_t peerUid_;
  pid_t peerPid_ = 0;
  bool oneConnection_ = false;
  std::size_t maxMessageSize_ = defaultMaxMessageSize;
  // Held by the thread doing I/O, so that Close releases descriptors only once it is out.
  std::recursive_mutex busy_;
};

}  // namespace qel
