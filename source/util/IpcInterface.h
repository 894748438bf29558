// A transport of whole messages between two processes: either the server end (it waits for
// a client and hands every message it receives to its owner, who answers on the same
// connection) or the client end (it connects on demand, sends a request and reads the
// answer). IpcPipe is the one implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel {

class IpcInterface {
 public:
  // The levels of log lines about the transport and the calls it carries.
  static constexpr int logFailure = 1;     // a pipe cannot be created, a call fails
  static constexpr int logConnection = 2;  // a connection fails, a peer is refused
  static constexpr int logStep = 3;        // steps of the owner's work
  static constexpr int logCall = 4;        // each call made or served, and its result
  static constexpr int logMessage = 5;     // each message sent or received, and retries

  // What the owner of a transport provides.
  class IpcCallback {
   public:
    virtual ~IpcCallback() = default;
    // A line of the transport's own log, at one of the levels above.
    virtual void writeTransportLog(int level, const std::string& text) = 0;
    // One message received by the server end; the owner sends its answer on the same
    // transport before returning.
    virtual void dataRcvd(const std::vector<std::uint8_t>& data) = 0;
  };

  IpcInterface(bool server, IpcCallback* callback) : server_(server), callback_(callback) {}
  IpcInterface(const IpcInterface&) = delete;
  IpcInterface& operator=(const IpcInterface&) = delete;
  virtual ~IpcInterface() = default;

  virtual bool Init(const std::string& name) = 0;
  virtual bool Close() = 0;
  virtual bool MasterLoop() = 0;
  virtual void Cancel() = 0;
  // Sends one message; the payload bytes written, or -1. Timeouts are in seconds; a
  // negative one never runs out.
  virtual int Send(const std::vector<std::uint8_t>& data, int timeout) { return Send(data.data(), data.size(), timeout); }
  virtual int Send(const std::uint8_t* data, std::size_t length, int timeout) = 0;
  // Receives one message into data; the payload bytes read, or -1.
  virtual int Recv(std::vector<std::uint8_t>& data, int timeout) = 0;
  virtual bool Flush() = 0;

  bool isServer() const { return server_; }

 protected:
  IpcCallback* callback() const { return callback_; }

 private:
  bool server_;
  IpcCallback* callback_;
};

}  // namespace qel
