// The server's sessions, at most one per client address and UDP port.
//
// They are kept in the order they were made, which is the order expiry walks them in, and
// are found by address and port through an index whose cost does not grow with their number
// (a hash keyed with a random secret, so that chosen source addresses cannot pile up in one
// bucket). A second order ranks them by activity: the session idle longest is at hand when
// a limit needs room. The table also adds up the bytes its sessions hold in buffers, and
// ranks the sessions that hold bytes (holdingBytes or more) by activity in a third order,
// so that the one idle longest of them is at hand too when the bytes need room: evicting a
// session that holds next to nothing would free nothing. Every operation costs the same
// whatever the number of sessions.
//
// The table is the server's session-list lock: whoever uses it holds the lock (lock/unlock),
// and the handling of one datagram and the expiry each hold it for their whole work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

class QelIpAddr;
class WyrSession;

class WyrSessionTable {
 public:
  // A session that buffers this many bytes or more holds bytes. Below it (an EAP-MD5
  // session, a half-open EAP-TLS session with a few bytes of a ClientHello) the session
  // count bounds what such sessions hold together (the server's 200 000 less than 49 MiB).
  static constexpr std::size_t holdingBytes = 256;

  WyrSessionTable();
  WyrSessionTable(const WyrSessionTable&) = delete;
  WyrSessionTable& operator=(const WyrSessionTable&) = delete;
  // Deletes the sessions still listed.
  ~WyrSessionTable();

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // The session of the address and port, or null.
  WyrSession* Find(const QelIpAddr& peer, int port) const;
  // Appends the session as the most recently active one; it replaces nothing (the caller
  // removed a session of the same address and port before).
  void Add(std::unique_ptr<WyrSession> session);
  // Removes the listed session and deletes it.
  void Remove(WyrSession* session);
  // Marks the session as the most recently active one.
  void Touch(WyrSession* session);
  // Reads again how many bytes the session buffers and updates the sum; a session that
  // comes to hold bytes ranks as the most recently active of those that do.
  void Account(WyrSession* session);
  // Removes and deletes, in list order, the sessions for which expired says so.
  void RemoveIf(const std::function<bool(WyrSession&)>& expired);

  // The session idle longest, or null when there is none.
  WyrSession* LeastRecentlyActive() const;
  // The session idle longest of those that hold bytes, or null when none does.
  WyrSession* LeastRecentlyActiveHolding() const;
  std::size_t Count() const { return order_.size(); }
  // The sum of the sessions' buffered bytes, as last accounted.
  std::size_t BufferedBytes() const { return bufferedBytes_; }

 private:
  struct Key {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::uint32_t port = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::uint64_t secret;
    std::size_t operator()(const Key& key) const;
  };
  using Order = std::list<std::unique_ptr<WyrSession>>;
  using Activity = std::list<WyrSession*>;
  struct Entry {
    Order::iterator position;
    Activity::iterator activity;
    Activity::iterator holding;  // in holding_ while bufferedBytes >= holdingBytes
    std::size_t bufferedBytes = 0;
  };

  static Key KeyOf(const QelIpAddr& peer, int port);
  Entry& EntryOf(WyrSession* session);

  std::mutex mutex_;
  Order order_;
  Activity activity_;  // least recently active first
  Activity holding_;   // the sessions that hold bytes, least recently active first
  std::unordered_map<Key, Entry, KeyHash> index_;
  std::size_t bufferedBytes_ = 0;
};
